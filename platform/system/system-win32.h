// What only the Win32 side needs of Windows: its own DLLs from the system
// directory.
#pragma once

#include <windows.h>


// Windows' own DLLs, taken from the system directory only. Windows looks
// for any DLL that is not one of its known ones in the program's folder
// first, and an elevated program run from a Downloads folder would run
// whatever was dropped there.

// Takes the program's folder and the current directory out of every later
// search for a DLL by name, as far as the system allows.
void RestrictDllSearchToSystemDirectory();

// Turns Redirection Guard on where Windows has it: no junction made by a
// user is followed by this process. False where it could not be.
bool TrustNoRedirection();

// Loads one of Windows' own DLLs from the system directory, never from
// beside the program; null where it cannot.
HMODULE LoadSystemLibrary(const char* name);
