// Gives a service a TCP port in the system's services file.
#pragma once

#include <cstddef>
#include <string>

#include "platform/system.h"
#include "platform/file_system.h"
#include "platform/piece_reader.h"
#include "services/held_file_wait.h"
#include "services/transaction.h"

struct UpdateResult {
  bool ok = false;
  std::string error;  // why the last pass failed, when none completed
};

struct UpdateOptions {
  std::size_t buffer_size = PieceReader::kDefaultBufferSize;  // the reader's and the writer's
  Clock* clock = nullptr;  // the system's when null
};

// <system directory>\drivers\etc\Services, each name as the directory
// holds it in whatever case. Throws CFileException when the system
// directory cannot be obtained or a name is held in several cases.
std::string GetServicesFilePath();

// Rewrites the system's services file so that the service's entry lines
// read ServiceEntryLine, or the entry is appended. The name must pass
// IsValidServiceName and the port IsValidPort. Never throws.
UpdateResult UpdateServicesFile(const std::string& name, const std::string& port);

// Takes every line of the service out of the system's services file: the
// lines the update replaces or drops. A file without any is left as it
// stands. The name must pass IsValidServiceName. Never throws.
UpdateResult RemoveServiceFromServicesFile(const std::string& name);

// Makes UpdateServicesFile and RemoveServiceFromServicesFile work through `fs` from now on, for tests of a
// whole run; null gives the system's own again.
void UseFileSystemForTesting(FileSystem* fs);

// The same on a given file through a given seam: two passes, each of which
// may fail on its own; ok when one of them completed. A step that finds a
// file held by another process is tried again, within one bound for the
// whole run (kHeldFileWaitMilliseconds), until a pass has completed. Each
// pass first mends what a crash in the middle of a replacement left: no
// file under the name but the old one under the backup name, or a backup
// beside the file. Any other failure, of whatever kind, ends the update;
// the temporary file never outlives a pass that failed.
UpdateResult UpdateServicesFileAt(FileSystem& fs, const std::string& path, const std::string& name,
                                  const std::string& port, const UpdateOptions& options = {});
// The removal on a given file through a given seam, by the same passes.
UpdateResult RemoveServiceAt(FileSystem& fs, const std::string& path, const std::string& name,
                             const UpdateOptions& options = {});
