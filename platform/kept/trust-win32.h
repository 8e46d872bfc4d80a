// Whom the Win32 side trusts with a kept file and its folder: the
// Administrators, the system, TrustedInstaller and the process's own user.
// Only the kept files include this.
#pragma once

#include <windows.h>

#include <string>

// What may change a kept file, or what a folder holds: a folder made
// under the kept file's name keeps it from being made or read.
constexpr ACCESS_MASK kWritingTheFile = FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | DELETE;
constexpr ACCESS_MASK kChangingTheFolder =
    FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER | DELETE;

// Why the object open as `handle` may be changed by someone other than the
// trusted (its owner, or its DACL's `rights`), or, where `own_access` asks
// for a DACL of its own, takes any of its access from a folder above; or
// null. ERROR_SUCCESS, or why its security or the process's user could not
// be had.
DWORD WhoMayChange(HANDLE handle, ACCESS_MASK rights, const char*& refused, bool own_access = false);

// The security a kept file is made with: owned by the Administrators, a
// DACL of its own, protected, that lets the system and the Administrators
// in and nobody else, whatever its folder passes on to new files, and
// where the process runs at high integrity, a high no-write-up label.
// Let go of with the struct.
struct OwnSecurity {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ~OwnSecurity() { LocalFree(descriptor); }
};
void MakeOwnSecurity(OwnSecurity& security, const std::string& path);

// Where `file`, opened by `path`, really is, as Windows resolved every part
// of its way: the path asked for, or where a link, a junction or a short
// name on it led instead. Empty where it is the path asked for.
std::string ReachedElsewhere(HANDLE file, const std::string& path);
