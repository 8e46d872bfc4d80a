// What a Windows error code tells of a file, decided here alone: another
// process holding it for a moment (sharingViolation), nothing under its
// name (fileNotFound), or else. Every failure that a Windows error code
// tells goes through here; one the side finds itself (a file that is no
// disk file, a read-only one) is thrown where it is found.
#pragma once

#include <windows.h>

#include <string>

#include "platform/base/file_exception.h"

// The system's text for `error`, without its final full stop.
std::string SystemReason(DWORD error);

// What was asked when a call failed, where that changes what its error
// tells.
enum class Win32FailedStep {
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
CFileException::Kind KindOfError(DWORD error, Win32FailedStep step = Win32FailedStep::kAny, const std::string& path = {},
                                 bool deleted = false);

// A file deleted while another process still has it open stays under its
// name, delete-pending, until that process lets go; meanwhile it can be
// neither created nor looked at: access denied.
bool DeletePending(const std::string& path);

// Throws CFileException for `path`, of the kind that `error` tells, or of
// `kind` where the caller knows better.
[[noreturn]] void FailWithSystemError(const std::string& path, DWORD error = GetLastError());
[[noreturn]] void FailWithSystemError(const std::string& path, DWORD error, CFileException::Kind kind);
