// A DLL that stands for one dropped beside a program under a system DLL's
// name: when it is loaded, it says so by adding its file name to
// C:\planted.log. Copied under each name the test plants.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  char name[MAX_PATH + 2];
  const DWORD length = GetModuleFileNameA(self, name, MAX_PATH);
  name[length] = '\r';
  name[length + 1] = '\n';
  const HANDLE log = CreateFileA("C:\\planted.log", FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (log != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(log, name, length + 2, &written, nullptr);
    CloseHandle(log);
  }
  return TRUE;
}
