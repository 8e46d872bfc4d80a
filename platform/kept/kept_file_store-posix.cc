#include "platform/kept/kept_file_store-posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs/error_kind-posix.h"
#include "platform/fs/identity-posix.h"
#include "platform/kept/kept_path.h"
#include "platform/stop/removed_on_stop-posix.h"
#include "platform/syscalls/system_calls-posix.h"

namespace {

// Opens the folder of `path` part by part from the root, following no
// link at any part, and makes sure that nobody but root or this user can
// change what it holds or what any part of the path names: every folder
// on the way owned by root or this user; the folder itself writable by
// neither group nor others; one above it only where it is sticky (/tmp),
// as there only an entry's owner may rename or remove it. Gives the
// folder, open, and the file's name in it.
int OpenCheckedFolder(const std::string& path, std::string& name) {
  if (const char* refused = RefusedAsKeptPath(path, PathStyle::kPosix)) throw CFileException(path, refused);
  const std::size_t slash = path.find_last_of('/');
  name = path.substr(slash + 1);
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
      throw CFileException(path, kKeptFolderOthersMayChange + walked + refused);
    }
    if (own_folder) return dir;
    const std::size_t end = path.find('/', at);
    const std::string part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty()) continue;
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

}  // namespace

FileHandle PosixKeptFileStore::CreateNew(const std::string& path) {
  std::string name;
  const int dir = OpenCheckedFolder(path, name);
  // Created and marked for removal on a stop as one step: half of it
  // would be refused, and left for somebody to delete by hand. Marked
  // first, for a run ended while a file system holds up the open of the
  // file it has made; what stood there before is answered at once, and
  // let be.
  const StopSignalsHeld held;
  RemoveOnStop(path.c_str());
  const int fd = SystemCalls().openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    LeaveOnStop(path.c_str());
    SystemCalls().close(dir);
    if (error == EEXIST) throw CFileException(path, kKeptExistsReason);
    Fail(path, error);
  }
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
  return Add(fd, dir, name, st, path);
}

FileHandle PosixKeptFileStore::OpenOwn(const std::string& path) {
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
  Add(fd, dir, name, st, path);
  const char* refused = nullptr;
  if (!S_ISREG(st.st_mode)) {
    refused = "not a regular file";
  } else if (st.st_uid != SystemCalls().geteuid() && st.st_uid != 0) {
    refused = kOwnedByAnotherUser;
  } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    refused = kWritableByOtherUsers;
  }
  if (refused != nullptr) {
    LetGo(fd);
    throw CFileException(path, refused);
  }
  return fd;
}

void PosixKeptFileStore::RemoveOpen(FileHandle file) {
  const auto own = own_.find(static_cast<int>(file));
  const std::string path = paths_.Of(file, "a file descriptor");
  if (own == own_.end()) throw CFileException(path, "not opened as a file of the run's own");
  struct stat named;
  if (SystemCalls().fstatat(own->second.dir, own->second.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) Fail(path);
  // Nobody else may change the folder: the name cannot be swapped
  // between this look and the removal.
  if (!FileOf(named).SameFileAs(own->second.file)) {
    throw CFileException(path, "no longer the file under its name, which is left as it is");
  }
  const StopSignalsHeld stop_held;
  if (SystemCalls().unlinkat(own->second.dir, own->second.name.c_str(), 0) != 0) Fail(path);
  LeaveOnStop(path.c_str());
}

FileIdentity PosixKeptFileStore::IdentifyFolder(const std::string& dir) {
  struct stat st;
  if (SystemCalls().stat(dir.c_str(), &st) != 0) Fail(dir);
  return FileOf(st);
}

void PosixKeptFileStore::LetGoOfFolder(int fd) {
  const auto own = own_.find(fd);
  if (own == own_.end()) return;
  SystemCalls().close(own->second.dir);
  own_.erase(own);
}

FileHandle PosixKeptFileStore::Add(int fd, int dir, const std::string& name, const struct stat& st,
                                   const std::string& path) {
  try {
    own_[fd] = OwnFile{dir, name, FileOf(st)};
  } catch (...) {
    SystemCalls().close(fd);
    SystemCalls().close(dir);
    throw;
  }
  return paths_.Add(fd, path, [&] { LetGo(fd); });
}

void PosixKeptFileStore::LetGo(int fd) {
  LetGoOfFolder(fd);
  paths_.Forget(fd);
  SystemCalls().close(fd);
}
