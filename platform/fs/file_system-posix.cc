#include "platform/fs/file_system.h"
#include "platform/fs/file_system_sides.h"
#include "platform/fs/identity-posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "platform/fs/error_kind-posix.h"
#include "platform/fs/file_metadata-posix.h"
#include "platform/stop/removed_on_stop-posix.h"
#include "platform/syscalls/system_calls-posix.h"
#include "platform/system/system.h"

namespace {

int Fd(FileHandle file) { return static_cast<int>(file); }

// Takes the one byte that runs of both builds lock, as an open file
// description's lock: it conflicts with the record locks through which
// Wine carries out LockFileEx, and goes with the descriptor. Needs a
// descriptor open for writing, as only a write lock keeps Wine's out.
void LockRunByte(int fd, const std::string& path) {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(kRunLockByte);
  lock.l_len = 1;
  if (SystemCalls().fcntl_lock(fd, F_OFD_SETLK, &lock) != 0) {
    if (KindOfErrno(errno, PosixFailedStep::kLock) == CFileException::sharingViolation) {
      FailAsHeld(path, "in use by another process");
    }
    Fail(path);
  }
}

class PosixFileSystem : public SideFileSystem {
 public:
  FileHandle OpenToReplace(const std::string& path) override {
    // For writing too, which the lock needs, though nothing is written here.
    struct stat st;
    const int fd = OpenRegular(path, O_RDWR, st);
    // Never replaced, however long one waits, as on Windows.
    bool read_only;
    try {
      read_only = MarkedReadOnly(fd, st, path);
    } catch (...) {
      SystemCalls().close(fd);
      throw;
    }
    if (read_only) {
      SystemCalls().close(fd);
      throw CFileException(path, kReadOnlyReason);
    }
    const int flags = SystemCalls().fcntl_flags(fd, F_GETFL, 0);
    if (flags < 0 || SystemCalls().fcntl_flags(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      const int error = errno;
      SystemCalls().close(fd);
      Fail(path, error);
    }
    return Add(fd, path);
  }

  FileHandle OpenToLook(const std::string& path) override {
    struct stat st;
    return Add(OpenRegular(path, O_RDONLY, st), path);
  }

  void Lock(FileHandle file, const std::string& path) override {
    LockRunByte(Fd(file), path);
    struct stat held, named;
    if (SystemCalls().fstat(Fd(file), &held) != 0) Fail(path);
    if (SystemCalls().stat(path.c_str(), &named) != 0) Fail(path);
    // Whoever held it before may have replaced it meanwhile.
    if (!IdentityOf(held).SameFileAs(IdentityOf(named))) FailAsHeld(path, "replaced by another process");
  }

  FileHandle Create(const std::string& path) override {
    struct stat st;
    if (SystemCalls().lstat(path.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) throw CFileException(path, "exists and is not a regular file");
      if (SystemCalls().unlink(path.c_str()) != 0) Fail(path);
    } else if (errno != ENOENT) {
      Fail(path);
    }
    // Created and marked for removal on a stop as one step. Marked first:
    // an open that a file system holds up once the file is made must not
    // leave it behind when the run is ended meanwhile, and while the run
    // holds the services file, the name is no other run's.
    const StopSignalsHeld held;
    RemoveOnStop(path.c_str());
    const int fd = SystemCalls().open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      const int error = errno;
      LeaveOnStop(path.c_str());
      Fail(path, error);
    }
    return Add(fd, path);
  }

  std::size_t Read(FileHandle file, std::uint64_t offset, char* data, std::size_t size) override {
    for (;;) {
      const ssize_t n = SystemCalls().pread(Fd(file), data, size, static_cast<off_t>(offset));
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) Fail(PathOf(file));
    }
  }

  void Write(FileHandle file, const char* data, std::size_t size) override {
    WriteAll(
        data, size,
        [&](const char* part, std::size_t left) {
          for (;;) {
            const ssize_t n = SystemCalls().write(Fd(file), part, left);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) Fail(PathOf(file));
          }
        },
        [&] { Fail(PathOf(file), EIO); });
  }

  void CopyRange(FileHandle from, std::uint64_t offset, std::uint64_t size, FileHandle to) override {
    // In the kernel, without passing the bytes through the program.
    off_t in = static_cast<off_t>(offset);
    while (size > 0) {
      const ssize_t n = SystemCalls().copy_file_range(Fd(from), &in, Fd(to), nullptr, size, 0);
      if (n > 0) {
        size -= static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) throw CFileException(PathOf(from), "shorter than it was");
      if (errno == EINTR) continue;
      // Not between these files or on this kernel: by hand instead.
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
      Fail(errno == EFBIG || errno == ENOSPC ? PathOf(to) : PathOf(from));
    }
    if (size > 0) CopyRangeThroughBuffer(*this, from, static_cast<std::uint64_t>(in), size, to, PathOf(from));
  }

  void CopyAttributes(FileHandle from, FileHandle to) override {
    CopyFileMetadata(Fd(from), PathOf(from), Fd(to), PathOf(to));
  }

  FileIdentity Identify(FileHandle file) override {
    struct stat st;
    if (SystemCalls().fstat(Fd(file), &st) != 0) Fail(PathOf(file));
    return IdentityOf(st);
  }

  void Sync(FileHandle file) override {
    if (SystemCalls().fsync(Fd(file)) != 0) Fail(PathOf(file));
  }

  void Close(FileHandle file) override {
    LetGoBeside(file);
    int error = 0;
    // Interrupted, Linux has let go of it all the same, and what was
    // written to keep is synced before.
    paths_.Close(
        file, [&] { return SystemCalls().close(Fd(file)) == 0 || (error = errno) == EINTR; },
        [&](const std::string& path) { Fail(path, error); });
  }

  void Remove(const std::string& path) override {
    const StopSignalsHeld held;
    if (SystemCalls().unlink(path.c_str()) != 0) Fail(path);
    LeaveOnStop(path.c_str());
  }

  bool Exists(const std::string& path) override {
    struct stat st;
    return SystemCalls().lstat(path.c_str(), &st) == 0;
  }

  // rename() replaces in one step: no backup is ever made.
  void Replace(const std::string& from, const std::string& to, const std::string&, FileHandle&) override {
    // Once in place, it is no longer a stop's to remove: one step.
    const StopSignalsHeld held;
    if (SystemCalls().rename(from.c_str(), to.c_str()) != 0) Fail(to);
    // The replacement is the last step of a run's change: whatever the run
    // made for it (the temporary file, a kept file the undoing needs) is
    // in place now, and a stop leaves it be.
    LeaveEveryFileOnStop();
  }

  bool UndoCutShortReplacement(const std::string& from, const std::string& to) override {
    const int fd = SystemCalls().open(from.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
      if (errno == ENOENT) return false;
      Fail(from);
    }
    struct Closer {
      int fd;
      ~Closer() { SystemCalls().close(fd); }
    } closer{fd};
    // A run in the middle of its replacement holds it so.
    LockRunByte(fd, from);
    // Never over a file that another run put under the name meanwhile.
    if (SystemCalls().renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) return true;
      if (errno != EINVAL && errno != ENOSYS) Fail(to);
      // A file system without it: a second name, then the first one goes.
      if (SystemCalls().link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) return true;
        Fail(to);
      }
      // The name stands: a backup left beside it goes with the pass.
      SystemCalls().unlink(from.c_str());
    }
    SyncPutBackName(*this, to);
    return true;
  }

  void SyncDirectory(const std::string& path) override {
    const std::string dir = DirectoryOf(path);
    const int fd = SystemCalls().open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) Fail(dir);
    const bool flushed = SystemCalls().fsync(fd) == 0;
    const int error = errno;
    // Its close has nothing to lose: the fsync told.
    SystemCalls().close(fd);
    if (!flushed) Fail(dir, error);
  }

  std::vector<std::string> SpellingsIn(const std::string& dir, const std::vector<std::string>& names) override {
    bool all_as_spelt = true;
    for (const std::string& name : names) {
      const std::string path = dir + "/" + name;
      all_as_spelt = all_as_spelt && SystemCalls().faccessat(AT_FDCWD, path.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0;
    }
    if (all_as_spelt) return names;
    return SpellingsInListing(dir, '/', names, [&](const std::function<void(const char*)>& each) {
      DIR* listing = SystemCalls().opendir(dir.c_str());
      if (listing == nullptr) return false;
      // An error in the middle, as none at all: the names as they are.
      bool whole = true;
      try {
        for (;;) {
          errno = 0;
          const dirent* entry = SystemCalls().readdir(listing);
          if (entry == nullptr) break;
          each(entry->d_name);
        }
        whole = errno == 0;
      } catch (...) {
        SystemCalls().closedir(listing);
        throw;
      }
      SystemCalls().closedir(listing);
      return whole;
    });
  }

 private:
  // Opens `path` with `flags`, non-blocking so that a FIFO planted there
  // cannot stall the run, and makes sure it is a regular file, whose
  // status `st` then holds. A directory fails to open for writing already.
  int OpenRegular(const std::string& path, int flags, struct stat& st) {
    const int fd = SystemCalls().open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) {
      const int error = errno;
      // Refused for writing to a user other than root, who may read it,
      // where nobody may write it: the read-only mark (Wine's), as root is
      // told. One the user may not even read is denied.
      struct stat named;
      if (error == EACCES && (flags & O_ACCMODE) != O_RDONLY && SystemCalls().stat(path.c_str(), &named) == 0 &&
          S_ISREG(named.st_mode) && (named.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        const int readable = SystemCalls().open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
        if (readable >= 0) {
          SystemCalls().close(readable);
          throw CFileException(path, kReadOnlyReason);
        }
      }
      Fail(path, error);
    }
    if (SystemCalls().fstat(fd, &st) != 0) {
      const int error = errno;
      SystemCalls().close(fd);
      Fail(path, error);
    }
    if (!S_ISREG(st.st_mode)) {
      SystemCalls().close(fd);
      throw CFileException(path, "not a regular file");
    }
    return fd;
  }

  FileHandle Add(int fd, const std::string& path) {
    return paths_.Add(fd, path, [fd] { SystemCalls().close(fd); });
  }
  std::string PathOf(FileHandle file) const { return SideFileSystem::PathOf(file, "a file descriptor"); }
};

}  // namespace

SideFileSystem& SideOfThisSystem() {
  static PosixFileSystem side;
  return side;
}
