#include <stdlib.h>
#include <windows.h>

#include "platform/command_line.h"
#include "platform/win_app.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  // The C runtime's own split of the command line, quotes and backslashes
  // by its standard rules.
  SetArguments(__argc, __argv);
  return AfxWinMain();
}
