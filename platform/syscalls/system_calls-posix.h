// The system calls through which the POSIX side reaches its files, in one
// table, as SQLite's os_unix.c keeps its own: tests put their stand-ins in
// it, to make any call answer as a real system may (refused with an
// errno, short, interrupted, or not supported where a fallback follows).
// Nothing but tests ever changes it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <dirent.h>

#include <cstddef>

struct error_context;
struct statfs;

struct PosixSystemCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  // Relative to a folder already open: a kept file's, walked to part by part.
  int (*openat)(int dir, const char* path, int flags, mode_t mode);
  int (*fstatat)(int dir, const char* path, struct stat* st, int flags);
  int (*unlinkat)(int dir, const char* path, int flags);
  int (*close)(int fd);
  int (*fstat)(int fd, struct stat* st);
  int (*stat)(const char* path, struct stat* st);
  int (*lstat)(const char* path, struct stat* st);
  int (*faccessat)(int dir, const char* path, int mode, int flags);
  DIR* (*opendir)(const char* path);
  struct dirent* (*readdir)(DIR* dir);
  int (*closedir)(DIR* dir);
  // fcntl with a struct flock, and with an int (F_GETFL, F_SETFL).
  int (*fcntl_lock)(int fd, int command, struct flock* lock);
  int (*fcntl_flags)(int fd, int command, int flags);
  ssize_t (*pread)(int fd, void* data, std::size_t size, off_t offset);
  ssize_t (*write)(int fd, const void* data, std::size_t size);
  ssize_t (*copy_file_range)(int from, off_t* from_offset, int to, off_t* to_offset, std::size_t size,
                             unsigned flags);
  int (*fsync)(int fd);
  int (*unlink)(const char* path);
  int (*rename)(const char* from, const char* to);
  int (*renameat2)(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
  int (*link)(const char* from, const char* to);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  // Whose the process's files are: the owner a kept file and its folders
  // may have beside root.
  uid_t (*geteuid)();
  int (*fchmod)(int fd, mode_t mode);
  int (*fstatfs)(int fd, struct statfs* st);
  ssize_t (*fgetxattr)(int fd, const char* name, void* value, std::size_t size);
  int (*fsetxattr)(int fd, const char* name, const void* value, std::size_t size, int flags);
  // libacl's test for an ACL beyond the mode, and libacl's and libattr's
  // copies of a file's ACL and listed attributes.
  int (*acl_extended_fd)(int fd);
  int (*perm_copy_fd)(const char* from_path, int from, const char* to_path, int to, struct error_context* context);
  int (*attr_copy_fd)(const char* from_path, int from, const char* to_path, int to,
                      int (*check)(const char*, struct error_context*), struct error_context* context);
};

// The table in use; its entries start as the system's own.
PosixSystemCalls& SystemCalls();
// The system's own, to put back or to call from a stand-in.
const PosixSystemCalls& RealSystemCalls();
