#include "platform/path_lookup.h"

#include <windows.h>

// Windows matches names without regard to case; the directory's own
// spelling is what a rename onto the name keeps.
std::string FindEntry(const std::string& dir, const std::string& name) {
  WIN32_FIND_DATAA found;
  const HANDLE search = FindFirstFileA((dir + '\\' + name).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return name;
  FindClose(search);
  return found.cFileName;
}
