#include "platform/startup.h"

// Nothing to initialise without Windows; the stand-ins succeed.
void InitCommonControls() {}

BOOL SystemOleInit() { return TRUE; }
