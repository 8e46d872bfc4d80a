#include "platform/fs/file_metadata-posix.h"

#include <acl/libacl.h>
#include <attr/error_context.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/base/file_exception.h"
#include "platform/syscalls/system_calls-posix.h"

namespace {

// The names under which ntfs-3g and the kernel's ntfs3 driver give a
// file's security descriptor and attributes; listxattr lists none of them.
const char* const kNtfsNames[] = {"system.ntfs_acl", "system.ntfs_security", "system.ntfs_attrib_be",
                                  "system.ntfs_attrib"};

constexpr std::uint32_t kReadOnly = 0x1;  // FILE_ATTRIBUTE_READONLY

bool Unknown(int error) { return error == ENODATA || error == ENOTSUP || error == EOPNOTSUPP; }

// Whether the file lies where Windows' security and attributes can be
// kept under the NTFS names: ntfs-3g (FUSE) or the kernel's own driver.
// Elsewhere asking for them costs a call each and always finds nothing.
bool MayHoldNtfsNames(int fd) {
  constexpr long kFuse = 0x65735546;  // FUSE_SUPER_MAGIC
  constexpr long kNtfs = 0x5346544e;  // NTFS_SB_MAGIC, ntfs3's too
  struct statfs fs;
  if (SystemCalls().fstatfs(fd, &fs) != 0) return true;  // cannot tell: ask
  return static_cast<long>(fs.f_type) == kFuse || static_cast<long>(fs.f_type) == kNtfs;
}

// libacl's and libattr's way of telling what went wrong: the first message.
struct Context {
  error_context base;
  char message[512];
};

void Record(error_context* context, const char* format, ...) {
  Context* mine = reinterpret_cast<Context*>(context);
  if (mine->message[0] != '\0' || format == nullptr) return;
  const int error = errno;
  va_list args;
  va_start(args, format);
  std::vsnprintf(mine->message, sizeof mine->message, format, args);
  va_end(args);
  const std::size_t used = std::strlen(mine->message);
  std::snprintf(mine->message + used, sizeof mine->message - used, ": %s", std::strerror(error));
}

const char* Quote(error_context*, const char* name) { return name; }
void Unquote(error_context*, const char*) {}

// The value of `name`, of at most `size` bytes; -1 where there is none.
ssize_t Get(int fd, const char* name, char* value, std::size_t size) {
  return SystemCalls().fgetxattr(fd, name, value, size);
}

// The same for an attribute that says whether the file may be replaced:
// -1 where there is none of the kind asked for (a value too long is none),
// and a failure where it cannot be told.
ssize_t Get(int fd, const char* name, char* value, std::size_t size, const std::string& path) {
  const ssize_t got = Get(fd, name, value, size);
  if (got < 0 && !Unknown(errno) && errno != ERANGE) {
    throw CFileException(path, std::string(name) + ": " + std::strerror(errno));
  }
  return got;
}

}  // namespace

void CopyFileMetadata(int from, const std::string& from_path, int to, const std::string& to_path) {
  struct stat st;
  if (SystemCalls().fstat(from, &st) != 0) throw CFileException(from_path, std::strerror(errno));
  // The owner only where the process may give it; an ordinary user
  // rewriting a file it may write keeps its own ownership.
  if (SystemCalls().fchown(to, st.st_uid, st.st_gid) != 0 && errno != EPERM) {
    throw CFileException(to_path, std::strerror(errno));
  }
  Context context = {{Record, Quote, Unquote}, ""};
  // The mode alone where neither file has an ACL beyond it, as most have
  // not: libacl would write the mode's three entries as an ACL. The new
  // file may have one from its directory's default, which must go.
  const bool acl = SystemCalls().acl_extended_fd(from) != 0 || SystemCalls().acl_extended_fd(to) != 0;
  if (!acl && SystemCalls().fchmod(to, st.st_mode & 07777) != 0) {
    throw CFileException(to_path, std::strerror(errno));
  }
  // The mode with the ACL, then every listed attribute but the ACL's.
  if ((acl && SystemCalls().perm_copy_fd(from_path.c_str(), from, to_path.c_str(), to, &context.base) != 0) ||
      SystemCalls().attr_copy_fd(from_path.c_str(), from, to_path.c_str(), to, nullptr, &context.base) != 0) {
    const int error = errno;
    throw CFileException(to_path, context.message[0] ? context.message
                                                     : std::string("its attributes cannot be kept: ") + std::strerror(error));
  }
  if (!MayHoldNtfsNames(from)) return;
  for (const char* name : kNtfsNames) {
    char value[64 * 1024];  // the most a value may hold (the kernel's XATTR_SIZE_MAX)
    const ssize_t size = Get(from, name, value, sizeof value);
    if (size < 0) {
      if (Unknown(errno)) continue;
      throw CFileException(from_path, std::string(name) + ": " + std::strerror(errno));
    }
    if (SystemCalls().fsetxattr(to, name, value, static_cast<std::size_t>(size), 0) != 0) {
      throw CFileException(to_path, std::string("cannot keep ") + name + ": " + std::strerror(errno));
    }
  }
}

bool MarkedReadOnly(int fd, const struct stat& st, const std::string& path) {
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return true;
  unsigned char value[64];
  ssize_t size;
  if (MayHoldNtfsNames(fd)) {
    // Big-endian where ntfs-3g gives it so, else in the machine's order.
    size = Get(fd, "system.ntfs_attrib_be", reinterpret_cast<char*>(value), sizeof value, path);
    if (size == 4) return (value[3] & kReadOnly) != 0;
    size = Get(fd, "system.ntfs_attrib", reinterpret_cast<char*>(value), sizeof value, path);
    if (size == 4) {
      std::uint32_t attributes;
      std::memcpy(&attributes, value, sizeof attributes);
      return (attributes & kReadOnly) != 0;
    }
  }
  // Wine writes the attributes it cannot keep in the mode as "0x..." text.
  size = Get(fd, "user.DOSATTRIB", reinterpret_cast<char*>(value), sizeof value - 1, path);
  if (size > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
    value[size] = '\0';
    return (std::strtoul(reinterpret_cast<const char*>(value) + 2, nullptr, 16) & kReadOnly) != 0;
  }
  return false;
}
