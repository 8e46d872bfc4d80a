#include "platform/fs/file_system.h"
#include "platform/fs/file_system_sides.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "platform/fs/file_metadata-posix.h"
#include "platform/stop/removed_on_stop-posix.h"
#include "platform/syscalls/system_calls-posix.h"
#include "platform/system/system.h"

namespace {

// What was asked when a call failed, where that changes what its error
// tells.
enum class FailedStep { kAny, kLock };

// What `error` tells of a file, decided here alone: another run holding
// its lock for now (a lock refused), nothing under its name, or else.
CFileException::Kind KindOfErrno(int error, FailedStep step = FailedStep::kAny) {
  if (step == FailedStep::kLock && (error == EAGAIN || error == EACCES)) return CFileException::sharingViolation;
  return error == ENOENT ? CFileException::fileNotFound : CFileException::genericException;
}

[[noreturn]] void Fail(const std::string& path, int error) {
  throw CFileException(path, std::strerror(error), KindOfErrno(error));
}

[[noreturn]] void FailAsHeld(const std::string& path, const char* how) {
  throw CFileException(path, how, CFileException::sharingViolation);
}

[[noreturn]] void Fail(const std::string& path) { Fail(path, errno); }

int Fd(FileHandle file) { return static_cast<int>(file); }

FileIdentity IdentityOf(const struct stat& st) {
  FileIdentity identity;
  identity.device = static_cast<std::uint64_t>(st.st_dev);
  identity.index = static_cast<std::uint64_t>(st.st_ino);
  identity.size = static_cast<std::uint64_t>(st.st_size);
  identity.last_write = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                        static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  return identity;
}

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
    if (KindOfErrno(errno, FailedStep::kLock) == CFileException::sharingViolation) {
      FailAsHeld(path, "in use by another process");
    }
    Fail(path);
  }
}

// Fails naming the file, and the folder on its way that failed.
[[noreturn]] void FailOnTheWay(const std::string& path, const std::string& folder, int error) {
  throw CFileException(path, folder + ": " + std::strerror(error),
                       error == ENOENT ? CFileException::fileNotFound : CFileException::genericException);
}

// Opens the folder of `path` part by part from the root, following no
// link at any part, and makes sure that nobody but root or this user can
// change what it holds or what any part of the path names: every folder
// on the way owned by root or this user; the folder itself writable by
// neither group nor others; one above it only where it is sticky (/tmp),
// as there only an entry's owner may rename or remove it. Gives the
// folder, open, and the file's name in it.
int OpenCheckedFolder(const std::string& path, std::string& name) {
  const std::size_t slash = path.find_last_of('/');
  if (path.empty() || path[0] != '/') throw CFileException(path, "not a whole path");
  name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") throw CFileException(path, "names no file");
  const uid_t me = SystemCalls().geteuid();
  int dir = SystemCalls().open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dir < 0) FailOnTheWay(path, "/", errno);
  std::string walked = "/";
  for (std::size_t at = 1;;) {
    struct stat st;
    if (SystemCalls().fstat(dir, &st) != 0) {
      const int error = errno;
      SystemCalls().close(dir);
      FailOnTheWay(path, walked, error);
    }
    const bool own_folder = at > slash;
    const char* refused = nullptr;
    if (st.st_uid != 0 && st.st_uid != me) {
      refused = " is owned by another user";
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (own_folder || (st.st_mode & S_ISVTX) == 0)) {
      refused = " is writable by other users";
    }
    if (refused != nullptr) {
      SystemCalls().close(dir);
      throw CFileException(path, "in a folder that others may change: " + walked + refused);
    }
    if (own_folder) return dir;
    const std::size_t end = path.find('/', at);
    const std::string part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty()) continue;
    if (part == "." || part == "..") {
      SystemCalls().close(dir);
      throw CFileException(path, "has . or .. in its path");
    }
    walked += (walked.size() > 1 ? "/" : "") + part;
    const int next = SystemCalls().openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    const int error = errno;
    SystemCalls().close(dir);
    if (next < 0) {
      if (error == ELOOP || error == ENOTDIR) {
        throw CFileException(path, "has a link or a file in its path, which is never followed: " + walked);
      }
      FailOnTheWay(path, walked, error);
    }
    dir = next;
  }
}

class PosixFileSystem : public FileSystem {
 public:
  FileHandle Open(const std::string& path) override {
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
      throw CFileException(path, "read-only");
    }
    const int flags = SystemCalls().fcntl_flags(fd, F_GETFL, 0);
    if (flags < 0 || SystemCalls().fcntl_flags(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      const int error = errno;
      SystemCalls().close(fd);
      Fail(path, error);
    }
    return Add(fd, path);
  }

  FileHandle OpenShared(const std::string& path) override {
    struct stat st;
    return Add(OpenRegular(path, O_RDONLY, st), path);
  }

  void Lock(FileHandle file, const std::string& path) override {
    LockRunByte(Fd(file), path);
    struct stat held, named;
    if (SystemCalls().fstat(Fd(file), &held) != 0) Fail(path);
    if (SystemCalls().stat(path.c_str(), &named) != 0) Fail(path);
    ExpectStillNamed(path, IdentityOf(held), IdentityOf(named));
  }

  FileHandle Create(const std::string& path) override {
    struct stat st;
    if (SystemCalls().lstat(path.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) throw CFileException(path, "exists and is not a regular file");
      if (SystemCalls().unlink(path.c_str()) != 0) Fail(path);
    } else if (errno != ENOENT) {
      Fail(path);
    }
    // Created and marked for removal on a stop as one step.
    const StopSignalsHeld held;
    const int fd = SystemCalls().open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) Fail(path);
    RemoveOnStop(path.c_str());
    return Add(fd, path);
  }

  FileHandle CreateNew(const std::string& path) override {
    std::string name;
    const int dir = OpenCheckedFolder(path, name);
    // Created and marked for removal on a stop as one step: half of it
    // would be refused, and left for somebody to delete by hand.
    const StopSignalsHeld held;
    const int fd = SystemCalls().openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      const int error = errno;
      SystemCalls().close(dir);
      if (error == EEXIST) throw CFileException(path, "already exists, and is never written over");
      Fail(path, error);
    }
    RemoveOnStop(path.c_str(), StopSlot::kMadeNew);
    made_new_ = path;
    struct stat st;
    if (SystemCalls().fstat(fd, &st) != 0) {
      // Just made, in a folder nobody else may change: its name is its own.
      const int error = errno;
      SystemCalls().unlinkat(dir, name.c_str(), 0);
      LeaveOnStop(path.c_str());
      SystemCalls().close(fd);
      SystemCalls().close(dir);
      Fail(path, error);
    }
    return AddOwn(fd, dir, name, st, path);
  }

  FileHandle OpenOwn(const std::string& path) override {
    std::string name;
    const int dir = OpenCheckedFolder(path, name);
    const int fd = SystemCalls().openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) {
      const int error = errno;
      SystemCalls().close(dir);
      if (error == ELOOP) throw CFileException(path, "is a link, which is never followed");
      Fail(path, error);
    }
    struct stat st;
    if (SystemCalls().fstat(fd, &st) != 0) {
      const int error = errno;
      SystemCalls().close(fd);
      SystemCalls().close(dir);
      Fail(path, error);
    }
    AddOwn(fd, dir, name, st, path);
    const char* refused = nullptr;
    if (!S_ISREG(st.st_mode)) {
      refused = "not a regular file";
    } else if (st.st_uid != SystemCalls().geteuid() && st.st_uid != 0) {
      refused = "owned by another user";
    } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
      refused = "writable by other users";
    }
    if (refused != nullptr) {
      LetGo(fd);
      throw CFileException(path, refused);
    }
    return fd;
  }

  void RemoveOpen(FileHandle file) override {
    const auto own = own_.find(Fd(file));
    const std::string path = PathOf(file);
    if (own == own_.end()) throw CFileException(path, "not opened as a file of the run's own");
    struct stat named;
    if (SystemCalls().fstatat(own->second.dir, own->second.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) Fail(path);
    // Nobody else may change the folder: the name cannot be swapped
    // between this look and the removal.
    if (named.st_dev != own->second.device || named.st_ino != own->second.inode) {
      throw CFileException(path, "no longer the file under its name, which is left as it is");
    }
    const StopSignalsHeld stop_held;
    if (SystemCalls().unlinkat(own->second.dir, own->second.name.c_str(), 0) != 0) Fail(path);
    LeaveOnStop(path.c_str());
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

  FileIdentity IdentifyFolder(const std::string& dir) override {
    struct stat st;
    if (SystemCalls().stat(dir.c_str(), &st) != 0) Fail(dir);
    FileIdentity identity;
    identity.device = static_cast<std::uint64_t>(st.st_dev);
    identity.index = static_cast<std::uint64_t>(st.st_ino);
    return identity;
  }

  void Sync(FileHandle file) override {
    if (SystemCalls().fsync(Fd(file)) != 0) Fail(PathOf(file));
  }

  void Close(FileHandle file) override {
    ForgetFolder(Fd(file));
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
    LeaveOnStop(from.c_str());
    // What it was made for is done: a stop leaves it for the undoing.
    if (!made_new_.empty()) LeaveOnStop(made_new_.c_str());
    made_new_.clear();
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
          throw CFileException(path, "read-only");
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
  // A file of the run's own, with the folder it was reached through.
  FileHandle AddOwn(int fd, int dir, const std::string& name, const struct stat& st, const std::string& path) {
    try {
      own_[fd] = OwnFile{dir, name, st.st_dev, st.st_ino};
    } catch (...) {
      SystemCalls().close(fd);
      SystemCalls().close(dir);
      throw;
    }
    return paths_.Add(fd, path, [&] { LetGo(fd); });
  }
  void ForgetFolder(int fd) {
    const auto own = own_.find(fd);
    if (own == own_.end()) return;
    SystemCalls().close(own->second.dir);
    own_.erase(own);
  }
  // Closes a file refused on opening, and its folder.
  void LetGo(int fd) {
    ForgetFolder(fd);
    paths_.Forget(fd);
    SystemCalls().close(fd);
  }
  std::string PathOf(FileHandle file) const { return paths_.Of(file, "a file descriptor"); }

  OpenFilePaths paths_;
  struct OwnFile {
    int dir;
    std::string name;
    dev_t device;  // the file it is, as it was opened
    ino_t inode;
  };
  std::map<int, OwnFile> own_;
  // The file CreateNew last made, until a replacement puts a file in place.
  std::string made_new_;
};

}  // namespace

FileSystem& SystemFileSystem() {
  static PosixFileSystem fs;
  return fs;
}
