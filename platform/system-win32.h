// What only the Win32 side needs of Windows: its error codes as the file
// operations report them, and its own DLLs from the system directory.
#pragma once

#include <windows.h>

#include <string>

#include "platform/file_exception.h"

// Windows' error codes as the file operations report them.

// The system's text for `error`, without its final full stop.
std::string SystemReason(DWORD error);

// What `error` tells of a file: another process holding it for a moment
// (a sharing or lock violation), nothing under its name, or else.
CFileException::Kind KindOfError(DWORD error);

// Throws CFileException for `path`, of the kind that `error` tells, or of
// `kind` where the caller knows better.
[[noreturn]] void FailWithSystemError(const std::string& path, DWORD error = GetLastError());
[[noreturn]] void FailWithSystemError(const std::string& path, DWORD error, CFileException::Kind kind);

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
