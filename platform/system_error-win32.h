// Windows' error codes as the file operations report them.
#pragma once

#include <windows.h>

#include <string>

#include "platform/file_exception.h"

// The system's text for `error`, without its final full stop.
std::string SystemReason(DWORD error);

// What `error` tells of a file: another process holding it for a moment
// (a sharing or lock violation), nothing under its name, or else.
CFileException::Kind KindOfError(DWORD error);

// Throws CFileException for `path`, of the kind that `error` tells, or of
// `kind` where the caller knows better.
[[noreturn]] void FailWithSystemError(const std::string& path, DWORD error = GetLastError());
[[noreturn]] void FailWithSystemError(const std::string& path, DWORD error, CFileException::Kind kind);
