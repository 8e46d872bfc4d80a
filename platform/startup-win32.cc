#include "platform/startup.h"

#include <ole2.h>

#include "platform/system_library-win32.h"

void InitCommonControls() {
  // Loaded here rather than imported: COMCTL32 is not one of Windows'
  // known DLLs, so an import would be looked for beside the program.
  const HMODULE comctl32 = LoadSystemLibrary("comctl32.dll");
  if (comctl32 == nullptr) return;  // no window is ever made with them
  using InitFunction = void(WINAPI*)();
  const auto init = reinterpret_cast<InitFunction>(
      reinterpret_cast<void (*)()>(GetProcAddress(comctl32, "InitCommonControls")));
  if (init != nullptr) init();
}

BOOL SystemOleInit() {
  // Balanced by the process's end: the run never outlives its OLE use.
  return SUCCEEDED(OleInitialize(nullptr)) ? TRUE : FALSE;
}
