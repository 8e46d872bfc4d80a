// What an errno tells of a file on the POSIX side, decided here alone:
// another run holding it for a moment (sharingViolation), nothing under
// its name (fileNotFound), or else. Every failure that an errno tells
// goes through here; one the side finds itself (a file that is no regular
// file, one that changed under it) is thrown where it is found.
#pragma once

#include <string>

#include "platform/base/file_exception.h"

// What was asked when a call failed, where that changes what its error
// tells.
enum class PosixFailedStep { kAny, kLock };

// Another run holding its lock for now (a lock refused), nothing under
// its name, or else.
CFileException::Kind KindOfErrno(int error, PosixFailedStep step = PosixFailedStep::kAny);

// Throws CFileException for `path`, of the kind and with the text that
// `error` tells (errno where none is given).
[[noreturn]] void Fail(const std::string& path, int error);
[[noreturn]] void Fail(const std::string& path);
// The same, for a folder on the way to `path`.
[[noreturn]] void FailOnTheWay(const std::string& path, const std::string& folder, int error);
// Another run has the file for now: its lock, or a replacement of it
// since it was opened.
[[noreturn]] void FailAsHeld(const std::string& path, const char* how);
