#include "platform/syscalls/system_calls-posix.h"

#include <acl/libacl.h>
#include <attr/libattr.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

int Open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int OpenAt(int dir, const char* path, int flags, mode_t mode) { return ::openat(dir, path, flags, mode); }
int FcntlLock(int fd, int command, struct flock* lock) { return ::fcntl(fd, command, lock); }
int FcntlFlags(int fd, int command, int flags) { return ::fcntl(fd, command, flags); }

// Filled by member: several calls share a signature, and a swap of two of
// them would still compile in a list by position.
PosixSystemCalls SystemsOwn() {
  PosixSystemCalls calls = {};
  calls.open = Open;
  calls.openat = OpenAt;
  calls.fstatat = ::fstatat;
  calls.unlinkat = ::unlinkat;
  calls.close = ::close;
  calls.fstat = ::fstat;
  calls.stat = ::stat;
  calls.lstat = ::lstat;
  calls.faccessat = ::faccessat;
  calls.opendir = ::opendir;
  calls.readdir = ::readdir;
  calls.closedir = ::closedir;
  calls.fcntl_lock = FcntlLock;
  calls.fcntl_flags = FcntlFlags;
  calls.pread = ::pread;
  calls.write = ::write;
  calls.copy_file_range = ::copy_file_range;
  calls.fsync = ::fsync;
  calls.unlink = ::unlink;
  calls.rename = ::rename;
  calls.renameat2 = ::renameat2;
  calls.link = ::link;
  calls.fchown = ::fchown;
  calls.geteuid = ::geteuid;
  calls.fchmod = ::fchmod;
  calls.fstatfs = ::fstatfs;
  calls.fgetxattr = ::fgetxattr;
  calls.fsetxattr = ::fsetxattr;
  calls.acl_extended_fd = ::acl_extended_fd;
  calls.perm_copy_fd = ::perm_copy_fd;
  calls.attr_copy_fd = ::attr_copy_fd;
  return calls;
}

}  // namespace

// Made on first use, as the Win32 side's: whatever file's statics ask
// first.
PosixSystemCalls& SystemCalls() {
  static PosixSystemCalls calls = RealSystemCalls();
  return calls;
}

const PosixSystemCalls& RealSystemCalls() {
  static const PosixSystemCalls real = SystemsOwn();
  return real;
}
