// Finds a message box by its caption on the desktop a user sees, prints
// its text and closes it as its OK button does: close_box CAPTION SECONDS.
// Exits 1 when none appeared in time.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const DWORD deadline = GetTickCount() + static_cast<DWORD>(std::atoi(argv[2])) * 1000;
  HWND box = nullptr;
  while ((box = FindWindowA(nullptr, argv[1])) == nullptr) {
    if (static_cast<LONG>(GetTickCount() - deadline) > 0) return 1;
    Sleep(100);
  }
  // A message box's text is its static control 0xFFFF.
  char text[512] = "";
  GetDlgItemTextA(box, 0xFFFF, text, sizeof text);
  std::printf("%s\n", text);
  std::fflush(stdout);
  PostMessageA(box, WM_COMMAND, IDOK, 0);
  return 0;
}
