// Which file a stat names, as the POSIX side's file system and its kept
// store both tell it.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "platform/fs/file_system.h"

inline FileIdentity IdentityOf(const struct stat& st) {
  FileIdentity identity;
  identity.device = static_cast<std::uint64_t>(st.st_dev);
  identity.index = static_cast<std::uint64_t>(st.st_ino);
  identity.size = static_cast<std::uint64_t>(st.st_size);
  identity.last_write = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                        static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  return identity;
}

// Which file `st` is, whatever its content: size and time 0.
inline FileIdentity FileOf(const struct stat& st) {
  FileIdentity identity = IdentityOf(st);
  identity.size = 0;
  identity.last_write = 0;
  return identity;
}
