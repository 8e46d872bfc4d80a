#include "platform/startup.h"

namespace {
bool g_fail_ole_init = false;
}  // namespace

// The system's own initialisation, in startup-posix.cc and startup-win32.cc.
BOOL SystemOleInit();

void FailOleInitForTesting(bool fail) { g_fail_ole_init = fail; }

BOOL AfxOleInit() {
  if (g_fail_ole_init) return FALSE;
  return SystemOleInit();
}

// Controls are never hosted: nothing opens a window.
void AfxEnableControlContainer(void*) {}
