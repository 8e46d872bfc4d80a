// Putting a new file in the place of the services file on Windows, with
// every outcome that ReplaceFile documents brought to a whole file.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

using ReplaceFileFunction = BOOL(WINAPI*)(LPCSTR replaced, LPCSTR replacement, LPCSTR backup,
                                         DWORD flags, LPVOID exclude, LPVOID reserved);

// Where the old file of `target` stands while it is moved aside. While it
// is there and `target` is not, another process is replacing the file.
std::string BackupPathFor(const std::string& target);

// Puts `temp` in the place of `target`. Afterwards `target` holds the new
// content, or, when this throws CFileException, its old one; `temp` is left
// to the caller, and nothing else stays behind. `holding` tells whether the
// process has `target` open; `let_go` closes it, for systems that cannot
// move an open file aside.
void ReplaceHeldFile(const std::string& temp, const std::string& target, bool holding,
                     const std::function<void()>& let_go, ReplaceFileFunction replace);
