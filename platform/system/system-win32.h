// What only the Win32 side needs of Windows: its error codes as the file
// operations report them, and its own DLLs from the system directory.
#pragma once

#include <windows.h>

#include <string>

#include "platform/files/file_exception.h"

// Windows' error codes as the file operations report them.

// The system's text for `error`, without its final full stop.
std::string SystemReason(DWORD error);

// What was asked when a call failed, where that changes what its error
// tells.
enum class FailedStep {
  kAny,
  // ReplaceFile and its moves, once the process has shown that it may
  // write the file and its directory.
  kReplacement,
  // The held file opened again by its name, to see it is still the same.
  kNameOfHeld,
  // A file created afresh where the last one of its name was deleted
  // (`deleted`) or may still be delete-pending.
  kCreation,
};

// What `error` tells of `path`, decided here alone: another process
// holding the file for a moment (sharingViolation: a sharing or lock
// violation; in a replacement, a scanner's handle that shares deleting,
// which gives access denied, and ReplaceFile's "could not remove" and
// "could not rename", which leave both files as they were; the held
// file's name gone or delete-pending, in the middle of another run's
// replacement; a name created afresh that is still delete-pending), nothing
// under its name, or else.
CFileException::Kind KindOfError(DWORD error, FailedStep step = FailedStep::kAny, const std::string& path = {},
                                 bool deleted = false);

// A file deleted while another process still has it open stays under its
// name, delete-pending, until that process lets go; meanwhile it can be
// neither created nor looked at: access denied.
bool DeletePending(const std::string& path);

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
