#include "platform/startup.h"

#include <ole2.h>

BOOL SystemOleInit() {
  // Balanced by the process's end: the run never outlives its OLE use.
  return SUCCEEDED(OleInitialize(nullptr)) ? TRUE : FALSE;
}
