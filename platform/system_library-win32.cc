#include "platform/system_library-win32.h"

#include <string>

#include "platform/system_directory.h"

namespace {

// Whether LoadLibraryEx knows the LOAD_LIBRARY_SEARCH_* flags: the same
// systems (Windows 8, or 7 with KB2533623) that have
// SetDefaultDllDirectories.
bool g_search_flags = false;

template <typename Function>
Function Find(HMODULE module, const char* name) {
  // Through the generic function type, which converts to any other.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

}  // namespace

void RestrictDllSearchToSystemDirectory() {
  using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD);
  const auto set_default_directories =
      Find<SetDefaultDllDirectoriesFunction>(GetModuleHandleA("kernel32.dll"), "SetDefaultDllDirectories");
  // On Vista, with the update that brings it, it breaks the shell's own
  // loading (CoCreateInstance of shell objects).
  const DWORD version = GetVersion();
  const bool vista = LOBYTE(LOWORD(version)) == 6 && HIBYTE(LOWORD(version)) == 0;
  if (set_default_directories != nullptr && !vista &&
      set_default_directories(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    g_search_flags = true;
  }
  // Where the above is missing, at least not the current directory.
  SetDllDirectoryA("");
}

HMODULE LoadSystemLibrary(const char* name) {
  if (g_search_flags) {
    if (const HMODULE module = LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) return module;
  }
  // By its full path; what it needs in turn is looked for beside it.
  std::string path;
  try {
    path = SystemDirectoryOfThisSystem() + '\\' + name;
  } catch (...) {
    return nullptr;
  }
  return LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}
