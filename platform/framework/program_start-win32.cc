#include <stdlib.h>
#include <windows.h>

#include "platform/framework/framework.h"
#include "platform/system/system-win32.h"

// Before any other code of the program, the application object's
// construction included: from here on no DLL is looked for beside it.
__attribute__((constructor(101))) static void RestrictDllSearchFirst() {
  RestrictDllSearchToSystemDirectory();
}

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  // Run unattended, so no box of Windows' own may wait for somebody: a
  // missing disk, a crash or an unopenable file is left to the program.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  // Run elevated on paths an installer names: no user's junction on them
  // is followed, where Windows can see to it.
  TrustNoRedirection();
  // The C runtime's own split of the command line, quotes and backslashes
  // by its standard rules.
  SetArguments(__argc, __argv);
  return AfxWinMain();
}
