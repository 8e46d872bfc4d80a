// Windows' error codes as the file operations report them.
#pragma once

#include <windows.h>

#include <string>

// The system's text for `error`, without its final full stop.
std::string SystemReason(DWORD error);

// Throws CFileException for `path`; a sharing or lock violation is one.
[[noreturn]] void FailWithSystemError(const std::string& path, DWORD error = GetLastError());
