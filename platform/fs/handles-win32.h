// What the Win32 side's file system and kept files share: handles as the
// seam hands them out, a file's identity, and how a path is opened.
#pragma once

#include <windows.h>

#include <cstdint>

#include "platform/fs/file_system.h"

inline HANDLE Handle(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

inline FileHandle HandleOf(HANDLE handle) { return reinterpret_cast<FileHandle>(handle); }

inline FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& info) {
  FileIdentity identity;
  identity.device = info.dwVolumeSerialNumber;
  identity.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  identity.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  identity.last_write = (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                        info.ftLastWriteTime.dwLowDateTime;
  return identity;
}

// What every open of a path from the command line carries: where it ends
// at a named pipe, its server may only identify this process, never act
// as it (as LocalSystem, in an installer's action).
constexpr DWORD kNoImpersonation = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
