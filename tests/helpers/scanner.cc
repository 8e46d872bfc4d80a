// Looks at files as an on-access virus scanner or an indexer does: each
// named file of DIR that is created, written or renamed is opened for
// reading, sharing reading and writing but not deleting, as soon as it can
// be (a file still being written is tried again every millisecond), and
// held for HOLD_MS. scanner DIR READY LOG HOLD_MS NAME...: creates READY
// once it watches, adds each name it held to LOG, and runs until killed.
#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <set>
#include <string>

namespace {

void Append(const std::wstring& log, const std::wstring& line) {
  const HANDLE file = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const std::string text(line.begin(), line.end());
  DWORD written = 0;
  WriteFile(file, (text + "\r\n").data(), static_cast<DWORD>(text.size() + 2), &written, nullptr);
  CloseHandle(file);
}

// Holds `path` for `hold` ms once it can be opened; gives up when it is
// gone, or not to be had within two seconds.
bool Look(const std::wstring& path, DWORD hold) {
  const DWORD start = GetTickCount();
  for (;;) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      Sleep(hold);
      CloseHandle(file);
      return true;
    }
    const DWORD error = GetLastError();
    if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) || GetTickCount() - start > 2000) {
      return false;
    }
    Sleep(1);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 6) return 2;
  const std::wstring dir = argv[1];
  const std::wstring log = argv[3];
  const DWORD hold = static_cast<DWORD>(std::wcstoul(argv[4], nullptr, 10));
  const HANDLE watch = CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (watch == INVALID_HANDLE_VALUE) return 1;
  alignas(DWORD) static char changes[64 * 1024];
  bool ready = false;
  for (;;) {
    // The first call starts the watch; READY follows it, so that nothing
    // the test does afterwards is missed.
    DWORD got = 0;
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ReadDirectoryChangesW(watch, changes, sizeof changes, FALSE,
                               FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE |
                                   FILE_NOTIFY_CHANGE_SIZE,
                               nullptr, &overlapped, nullptr)) {
      return 1;
    }
    if (!ready) {
      CloseHandle(CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
      ready = true;
    }
    if (!GetOverlappedResult(watch, &overlapped, &got, TRUE)) return 1;
    CloseHandle(overlapped.hEvent);
    std::set<std::wstring> seen;
    for (const char* at = changes; got > 0;) {
      const auto* change = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(at);
      const std::wstring name(change->FileName, change->FileNameLength / sizeof(WCHAR));
      if (change->Action != FILE_ACTION_REMOVED && change->Action != FILE_ACTION_RENAMED_OLD_NAME) {
        for (int i = 5; i < argc; ++i) {
          if (_wcsicmp(name.c_str(), argv[i]) == 0) seen.insert(argv[i]);
        }
      }
      if (change->NextEntryOffset == 0) break;
      at += change->NextEntryOffset;
    }
    for (const std::wstring& name : seen) {
      if (Look(dir + L"\\" + name, hold)) Append(log, name);
    }
  }
}
