#include "platform/stop/end_now.h"

#include <windows.h>

void EndNow(int status) {
  // No DLL is told: the thread that would wait for the loader's lock may
  // be the one that holds it.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  ExitProcess(static_cast<UINT>(status));
}
