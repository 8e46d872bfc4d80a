// Gives a service a TCP port in the system's services file.
#pragma once

#include <string>

#include "platform/file_system.h"

struct UpdateResult {
  bool ok = false;
  std::string error;  // why the last pass failed, when none completed
};

// <system directory>\drivers\etc\Services, each name as the directory
// holds it in whatever case. Throws CFileException when the system
// directory cannot be obtained or a name is held in several cases.
std::string GetServicesFilePath();

// Rewrites the system's services file so that the service's entry lines
// read ServiceEntryLine, or the entry is appended. The name must pass
// IsValidServiceName and the port IsValidPort.
UpdateResult UpdateServicesFile(const std::string& name, const std::string& port);

// The same on a given file through a given seam: two passes, each of which
// may fail on its own; ok when one of them completed.
UpdateResult UpdateServicesFileAt(FileSystem& fs, const std::string& path,
                                  const std::string& name, const std::string& port);

// One complete rewrite of `path` through `temp_path`. Throws CFileException,
// leaving `path` as it was.
void RunUpdatePass(FileSystem& fs, const std::string& path, const std::string& temp_path,
                   const std::string& name, const std::string& port);
