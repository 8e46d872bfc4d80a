// The framework's basic types, from Windows where there is Windows.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
typedef int BOOL;
typedef unsigned int UINT;
#define TRUE 1
#define FALSE 0
#define MB_OK 0x00000000U
#define IDOK 1
#endif
