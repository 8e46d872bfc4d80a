#include "platform/system_calls-posix.h"

#include <acl/libacl.h>
#include <attr/libattr.h>
#include <stdio.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

int Open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int FcntlLock(int fd, int command, struct flock* lock) { return ::fcntl(fd, command, lock); }
int FcntlFlags(int fd, int command, int flags) { return ::fcntl(fd, command, flags); }

constexpr PosixSystemCalls kReal = {
    Open,   ::close,  ::fstat, ::stat,      ::lstat,     FcntlLock, FcntlFlags, ::pread,  ::write, ::copy_file_range,
    ::fsync, ::unlink, ::rename, ::renameat2, ::link, ::fchown, ::fgetxattr, ::fsetxattr, perm_copy_fd, attr_copy_fd,
};

}  // namespace

PosixSystemCalls g_system_calls = kReal;

const PosixSystemCalls& RealSystemCalls() { return kReal; }
