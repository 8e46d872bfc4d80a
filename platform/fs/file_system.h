// The one seam between the update logic and the operating system's files:
// reading, writing, locking and replacing them, with the run's own files
// behind a seam of their own, Kept(). Each operation either does its whole
// job or throws CFileException, of kind sharingViolation where another
// process holds a file for a moment and fileNotFound where nothing stands
// under a name; a POSIX and a Win32 implementation stand behind it, and
// tests wrap it to make any single operation fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/file_exception.h"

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
    return SameFileAs(other) && size == other.size && last_write == other.last_write;
  }
  // Whether both are the one file (or folder), whatever its content.
  bool SameFileAs(const FileIdentity& other) const { return device == other.device && index == other.index; }
};

// The byte of the services file that a run locks while it has the file,
// on every system and in both builds, so that runs of either keep one
// another out. Far beyond any real data, so that the lock never gets in
// the way of a reader.
constexpr std::uint64_t kRunLockByte = std::uint64_t{1} << 62;

class KeptFileStore;

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The files of the run's own, whose handles are this file system's
  // (platform/kept/kept_file_store.h).
  virtual KeptFileStore& Kept() = 0;

  // Opens an existing regular file to read, hold (Lock) and replace: a
  // read-only one is refused, as it is never replaced however long one
  // waits. On Windows no other program may write it while it is open
  // (readers, and the replacement's move, may go on); on POSIX nothing
  // keeps a writer out but Lock's advisory lock, which only other runs ask
  // for.
  virtual FileHandle OpenToReplace(const std::string& path) = 0;
  // Opens an existing regular file only to read it, keeping nobody out:
  // readers, writers, runs and a replacement may all go on meanwhile. No
  // lock is taken; a read-only file opens as any other.
  virtual FileHandle OpenToLook(const std::string& path) = 0;
  // Holds the opened file against other runs until it is closed (a lock on
  // kRunLockByte), and makes sure it is still the file that stands under
  // `path`. Fails at once, with sharingViolation, when another run holds
  // it or has replaced it meanwhile.
  virtual void Lock(FileHandle file, const std::string& path) = 0;
  // Creates `path` afresh for writing: on Windows no other program may
  // open it meanwhile, on POSIX it is the creator's alone (mode 0600). A
  // regular file that stands there is removed first; anything else there
  // makes it fail, and nothing is ever written through a link.
  virtual FileHandle Create(const std::string& path) = 0;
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
  virtual bool UndoCutShortReplacement(const std::string& from, const std::string& to) = 0;
  // Makes the last replacement in the directory of `path` durable.
  virtual void SyncDirectory(const std::string& path) = 0;
  // The names under which directory `dir` holds each of `names`, in one
  // look, as Windows matches names, without regard to case: a name itself
  // where it stands as spelt or nothing matches, else the one entry that
  // differs from it only in ASCII case. Throws CFileException where
  // several such entries stand (a directory whose names have case).
  virtual std::vector<std::string> SpellingsIn(const std::string& dir, const std::vector<std::string>& names) = 0;

  std::string SpellingIn(const std::string& dir, const std::string& name) { return SpellingsIn(dir, {name}).front(); }
};

// The operating system's own files.
FileSystem& SystemFileSystem();
