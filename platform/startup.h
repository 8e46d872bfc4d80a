// The start-up calls every run makes before it looks at its arguments.
#pragma once

#include "platform/types.h"

// Common controls are ready for use where the system has them.
void InitCommonControls();

// Nonzero when OLE is ready for use.
BOOL AfxOleInit();
void AfxEnableControlContainer(void* occurrence_manager = nullptr);

// Makes AfxOleInit fail from now on, for tests of a failed start-up.
void FailOleInitForTesting(bool fail);
