// The one seam between the update logic and the operating system's files.
// Each operation either does its whole job or throws CFileException, of
// kind sharingViolation where another process holds a file for a moment and
// fileNotFound where nothing stands under a name; a POSIX
// and a Win32 implementation stand behind it, and tests wrap it to make any
// single operation fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/file_exception.h"

// An open file as the operating system hands it out: a descriptor on
// POSIX, a HANDLE on Windows.
using FileHandle = std::intptr_t;
constexpr FileHandle kNoFile = -1;

// What tells an open file's content apart without reading it: which file
// it is (the volume, and the file's number on it: an inode on POSIX, a file
// index on Windows), how long, and when it was last written (in the
// system's own ticks).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  std::uint64_t size = 0;
  std::uint64_t last_write = 0;

  bool operator==(const FileIdentity& other) const {
    return device == other.device && index == other.index && size == other.size && last_write == other.last_write;
  }
};

// The byte of the services file that a run locks while it has the file,
// on every system and in both builds, so that runs of either keep one
// another out. Far beyond any real data, so that the lock never gets in
// the way of a reader.
constexpr std::uint64_t kRunLockByte = std::uint64_t{1} << 62;

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens an existing regular file for reading, kept from other writers
  // while it is open; other programs may still read it.
  virtual FileHandle Open(const std::string& path) = 0;
  // Opens an existing regular file for reading only, keeping nobody out:
  // readers, writers, runs and a replacement may all go on meanwhile. No
  // lock is taken; a read-only file opens as any other.
  virtual FileHandle OpenShared(const std::string& path) = 0;
  // Holds the opened file against other runs until it is closed (a lock on
  // kRunLockByte), and makes sure it is still the file that stands under
  // `path`. Fails at once, with sharingViolation, when another run holds
  // it or has replaced it meanwhile.
  virtual void Lock(FileHandle file, const std::string& path) = 0;
  // Creates `path` afresh for writing, held exclusively. A regular file that
  // stands there is removed first; anything else there makes it fail, and
  // nothing is ever written through a link.
  virtual FileHandle Create(const std::string& path) = 0;
  // Creates `path` for writing where nothing at all stands under it, never
  // through a link or reparse point: whatever another process put there
  // first makes it fail. For files that must be the run's own.
  virtual FileHandle CreateNew(const std::string& path) = 0;
  // Opens `path` for reading where it is a regular file, no link or
  // reparse point, that the process's own user or the system's
  // administrators own, and that no other user may write: a file that
  // someone else may have put or changed there is refused, unread.
  virtual FileHandle OpenOwn(const std::string& path) = 0;
  // Reads up to `size` bytes from `offset` on; 0 only at the end of the file.
  virtual std::size_t Read(FileHandle file, std::uint64_t offset, char* data, std::size_t size) = 0;
  // Writes at the end of what was written so far.
  virtual void Write(FileHandle file, const char* data, std::size_t size) = 0;
  // Writes `size` bytes of `from`, from `offset` on, as Write would; within
  // the system where it can.
  virtual void CopyRange(FileHandle from, std::uint64_t offset, std::uint64_t size, FileHandle to) = 0;
  // Gives `to` the permissions and attributes of `from`, where the process
  // may.
  virtual void CopyAttributes(FileHandle from, FileHandle to) = 0;
  virtual FileIdentity Identify(FileHandle file) = 0;
  // Puts what was written on the disk.
  virtual void Sync(FileHandle file) = 0;
  virtual void Close(FileHandle file) = 0;
  // Deletes a file that is not open.
  virtual void Remove(const std::string& path) = 0;
  // Whether anything stands under `path`; false also where that cannot be
  // told. Never throws.
  virtual bool Exists(const std::string& path) = 0;
  // Puts `from` in the place of `to`: afterwards `to` holds either its old
  // content or that of `from`. A system that moves the old file aside
  // first puts it at `backup` and leaves it there for the caller; a crash
  // in between may leave the old file there and nothing under `to`.
  // `held` is the open file under `to`; where the system cannot replace a
  // file while it is held, the replacement closes it and sets it to kNoFile.
  virtual void Replace(const std::string& from, const std::string& to, const std::string& backup,
                       FileHandle& held) = 0;
  // Gives the file at `from` the name `to` and makes that durable, where no
  // process holds `from` and nothing stands at `to`: what a replacement cut
  // short left is put back. False when nothing stands at `from`; true, and
  // nothing moved, when something stands at `to`. Throws sharingViolation
  // while another process holds `from`.
  virtual bool Restore(const std::string& from, const std::string& to) = 0;
  // Makes the last replacement in the directory of `path` durable.
  virtual void SyncDirectory(const std::string& path) = 0;
  // The names under which directory `dir` holds each of `names`, in one
  // look, as Windows matches names, without regard to case: a name itself
  // where it stands as spelt or nothing matches, else the one entry that
  // differs from it only in ASCII case. Throws CFileException where
  // several such entries stand (a directory whose names have case).
  virtual std::vector<std::string> SpellingsIn(const std::string& dir, const std::vector<std::string>& names) = 0;

  std::string SpellingIn(const std::string& dir, const std::string& name) { return SpellingsIn(dir, {name}).front(); }

 protected:
  // What each side's Restore ends with, once the old file stands under
  // `to` again: that made durable where it can be; the name stands, and
  // the next run finds it, either way.
  bool RestoredTo(const std::string& to) {
    try {
      SyncDirectory(to);
    } catch (const CFileException&) {
    }
    return true;
  }
};

// What each side's Lock checks once it has the lock: that the file held
// is still the one `path` names (device and file alike), as whoever held
// it before may have replaced it meanwhile. Throws sharingViolation where
// it is not.
void ExpectStillNamed(const std::string& path, const FileIdentity& held, const FileIdentity& named);

// Writes all `size` bytes of `data` through `write_some`, which writes
// some of them and gives how many (or throws). A write that takes nothing
// would be tried for ever: `nothing_written` throws instead.
template <typename WriteSome, typename NothingWritten>
void WriteAll(const char* data, std::size_t size, WriteSome write_some, NothingWritten nothing_written) {
  while (size > 0) {
    const std::size_t n = write_some(data, size);
    if (n == 0) nothing_written();
    data += n;
    size -= n;
  }
}

// Each side's SyncDirectory: the directory of `path` opened by `open`
// (which throws where it cannot be), flushed by `flush` (which gives
// whether it was, and keeps its error), and closed by `close` whatever
// came of it; then `fail` throws where the flush failed.
template <typename Open, typename Flush, typename Close, typename Fail>
void SyncDirectoryBy(Open open, Flush flush, Close close, Fail fail) {
  const auto handle = open();
  const bool flushed = flush(handle);
  close(handle);
  if (!flushed) fail();
}

// The paths of the files a side has open: errors name the file, which a
// descriptor or a handle does not know.
class OpenFilePaths {
 public:
  // Remembers `path` for `file`, just opened; where even that cannot be
  // had, `let_go` closes the file before the failure goes on.
  template <typename LetGo>
  FileHandle Add(FileHandle file, const std::string& path, LetGo let_go) {
    try {
      paths_[file] = path;
    } catch (...) {
      let_go();
      throw;
    }
    return file;
  }
  // The path of `file`, or `unknown`.
  std::string Of(FileHandle file, const char* unknown) const {
    const auto it = paths_.find(file);
    return it == paths_.end() ? std::string(unknown) : it->second;
  }
  // Closes `file` by `close`, which gives whether it was closed; its path
  // is forgotten whatever `close` answers, as the file is let go of either
  // way, and given to `fail`, which throws, where it was not.
  template <typename CloseCall, typename Fail>
  void Close(FileHandle file, CloseCall close, Fail fail) {
    const bool closed = close();
    const std::string path = Forget(file);
    if (!closed) fail(path);
  }
  // Forgets `file`, closed, and gives its path.
  std::string Forget(FileHandle file) {
    std::string path;
    const auto it = paths_.find(file);
    if (it != paths_.end()) {
      path.swap(it->second);
      paths_.erase(it);
    }
    return path;
  }

 private:
  std::map<FileHandle, std::string> paths_;
};

// The operating system's own files.
FileSystem& SystemFileSystem();

// What both sides' SpellingsIn make of one listing of `dir`, for the
// `names` that do not stand as spelt: `list` calls its argument with each
// entry's name, and returns false where the directory cannot be listed,
// which leaves the names as they are (the open that follows tells why).
std::vector<std::string> SpellingsInListing(const std::string& dir, char separator,
                                            const std::vector<std::string>& names,
                                            const std::function<bool(const std::function<void(const char*)>&)>& list);

// CopyRange by reading and writing through a buffer of the program's own,
// for systems and files where nothing copies within the system.
void CopyRangeThroughBuffer(FileSystem& fs, FileHandle from, std::uint64_t offset, std::uint64_t size,
                            FileHandle to, const std::string& from_path);
