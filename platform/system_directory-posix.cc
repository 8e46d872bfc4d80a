#include "platform/system_directory.h"

#include <cstdlib>

#include "platform/file_exception.h"

const char kPathSeparator = '/';

namespace {
std::string FromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}
}  // namespace

// There is no Windows here: an explicit directory, or the Wine prefix's.
std::string SystemDirectoryOfThisSystem() {
  std::string dir = FromEnvironment("TARNIVO_SYSTEM_DIR");
  if (dir.empty()) {
    std::string prefix = FromEnvironment("WINEPREFIX");
    if (prefix.empty()) {
      const std::string home = FromEnvironment("HOME");
      if (home.empty()) {
        throw CFileException("system directory",
                             "neither TARNIVO_SYSTEM_DIR, WINEPREFIX nor HOME is set");
      }
      prefix = home + "/.wine";
    }
    dir = prefix + "/drive_c/windows/system32";
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.size() + 1 > kSystemDirectoryBufferSize) {
    throw CFileException(dir.substr(0, 64) + "...", "system directory path too long");
  }
  return dir;
}
