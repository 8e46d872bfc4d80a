// Modal message boxes captioned with the application's title.
#pragma once

#include "platform/types.h"

// Shows `text` and returns once the user has closed the box.
int AfxMessageBox(const char* text, UINT type = MB_OK, UINT help_context = 0);
// Shows string resource `id`.
int AfxMessageBox(UINT id, UINT type = MB_OK, UINT help_context = static_cast<UINT>(-1));
