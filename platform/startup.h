// The start-up calls every run makes before it looks at its arguments.
#pragma once

#include "platform/types.h"

#ifdef _WIN32
#include <commctrl.h>
#else
void InitCommonControls();
#endif

// Nonzero when OLE is ready for use.
BOOL AfxOleInit();
void AfxEnableControlContainer(void* occurrence_manager = nullptr);

// Makes AfxOleInit fail from now on, for tests of a failed start-up.
void FailOleInitForTesting(bool fail);
