// Gives a service a TCP port in the system's services file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/stdio_file.h"

struct UpdateResult {
  bool ok = false;
  std::string error;  // why the last pass failed, when none completed
};

// How long a second pass waits for a services file that another process
// holds, and how often it looks again meanwhile: at growing intervals up
// to the longest.
constexpr unsigned kHeldFileWaitMilliseconds = 10000;
constexpr unsigned kFirstPollMilliseconds = 5;
constexpr unsigned kLongestPollMilliseconds = 100;

struct UpdateOptions {
  std::size_t buffer_size = CStdioFile::kDefaultBufferSize;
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

// Makes UpdateServicesFile work through `fs` from now on, for tests of a
// whole run; null gives the system's own again.
void UseFileSystemForTesting(FileSystem* fs);

// The same on a given file through a given seam: two passes, each of which
// may fail on its own; ok when one of them completed. When the first finds
// the file held by another process, the second waits for it to let go, up
// to kHeldFileWaitMilliseconds. Any other failure, of whatever kind, ends
// the update; the temporary file never outlives a pass that failed.
UpdateResult UpdateServicesFileAt(FileSystem& fs, const std::string& path, const std::string& name,
                                  const std::string& port, const UpdateOptions& options = {});

// One complete rewrite of `path` through `temp_path`. Throws CFileException,
// leaving `path` as it was. `left`, where given, tells what an earlier pass
// left the file as: a file that is still so needs no rewrite. Once the pass
// is through, it tells what this one left.
void RunUpdatePass(FileSystem& fs, const std::string& path, const std::string& temp_path,
                   const std::string& name, const std::string& port,
                   std::size_t buffer_size = CStdioFile::kDefaultBufferSize,
                   std::optional<FileIdentity>* left = nullptr);
