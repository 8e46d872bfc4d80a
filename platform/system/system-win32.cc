#include "platform/system/system.h"

#include <windows.h>

#include <string>

#include "platform/base/file_exception.h"
#include "platform/system/system-win32.h"
#include "platform/syscalls/system_calls-win32.h"

const char kPathSeparator = '\\';

const char kSystemDirectoryOrigin[] = "Windows' own (GetSystemDirectory)";

std::string SystemDirectoryOfThisSystem() {
  char buffer[kSystemDirectoryBufferSize];
  const UINT length = SystemCalls().get_system_directory(buffer, kSystemDirectoryBufferSize);
  // 0 is a failure; a length at or past the size is what the call needs.
  if (length == 0 || length >= kSystemDirectoryBufferSize) {
    throw CFileException("system directory", "cannot be obtained");
  }
  return std::string(buffer, length);
}

std::string ServicesDatabaseFolderOfThisSystem() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", 0,
                    KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return "";
  }
  char value[MAX_PATH] = {};
  DWORD type = 0, size = sizeof value - 1;
  const LONG read = RegQueryValueExA(key, "DataBasePath", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  if (read != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return "";
  value[size < sizeof value ? size : sizeof value - 1] = '\0';
  char expanded[MAX_PATH];
  const DWORD length = ExpandEnvironmentStringsA(value, expanded, sizeof expanded);
  if (length == 0 || length > sizeof expanded) return "";
  return expanded;
}

const char kTextLineEnd[] = "\r\n";

void UpperCase(char* data, std::size_t size) {
  // The ANSI code page's rules, as the rest of the system compares names.
  CharUpperBuffA(data, static_cast<DWORD>(size));
}

namespace {

class Win32Clock : public Clock {
 public:
  std::uint64_t NowMilliseconds() override { return GetTickCount64(); }
  void Sleep(unsigned milliseconds) override { ::Sleep(milliseconds); }
};

}  // namespace

Clock& SystemClock() {
  static Win32Clock clock;
  return clock;
}

std::uint64_t RunSeed() {
  LARGE_INTEGER now = {};
  QueryPerformanceCounter(&now);
  return (static_cast<std::uint64_t>(GetCurrentProcessId()) << 32) ^ static_cast<std::uint64_t>(now.QuadPart);
}

// A graphical program has a standard error only when its caller handed it
// one, as a batch file's "2>file" does.
namespace {

// All of `text` to the standard handle `which`: true where it took it, or
// where the process has no such handle.
bool WriteAllTo(DWORD which, std::string_view text) {
  const HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return true;
  while (!text.empty()) {
    DWORD written = 0;
    if (!WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written == 0) {
      return false;
    }
    text.remove_prefix(written);
  }
  return true;
}

}  // namespace

// Nowhere else to say it where standard error is gone.
void WriteStandardError(std::string_view text) { WriteAllTo(STD_ERROR_HANDLE, text); }

bool WriteStandardOutput(std::string_view text) { return WriteAllTo(STD_OUTPUT_HANDLE, text); }

namespace {

// Whether LoadLibraryEx knows the LOAD_LIBRARY_SEARCH_* flags: the same
// systems (Windows 8, or 7 with KB2533623) that have
// SetDefaultDllDirectories.
bool g_search_flags = false;

template <typename Function>
Function Find(HMODULE module, const char* name) {
  // Through the generic function type, which converts to any other.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(SystemCalls().get_proc_address(module, name)));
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
  SystemCalls().set_dll_directory("");
}

bool TrustNoRedirection() {
  // Windows 11's Redirection Guard: a junction that a user made is not
  // followed by this process. SetProcessMitigationPolicy is Windows 8's,
  // the policy Windows 11's; elsewhere (7, 10, Wine) it goes on without.
  using SetProcessMitigationPolicyFunction = BOOL(WINAPI*)(PROCESS_MITIGATION_POLICY, PVOID, SIZE_T);
  const auto set_policy =
      Find<SetProcessMitigationPolicyFunction>(GetModuleHandleA("kernel32.dll"), "SetProcessMitigationPolicy");
  if (set_policy == nullptr) return false;
  PROCESS_MITIGATION_REDIRECTION_TRUST_POLICY policy = {};
  policy.EnforceRedirectionTrust = 1;
  return set_policy(ProcessRedirectionTrustPolicy, &policy, sizeof policy) != FALSE;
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
