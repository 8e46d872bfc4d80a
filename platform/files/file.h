// An open file of the seam's. It owns its handle, so that nothing else
// holds one beside it: every operation on the file goes through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/fs/file_system.h"
#include "platform/kept/kept_file_store.h"

class CFile {
 public:
  // The ways a file is opened, each one kind of open. Throws
  // CFileException.
  enum class Mode {
    // An existing regular file, to read, hold (Lock) and replace: on
    // Windows no other program may write it meanwhile; a read-only one is
    // refused (FileSystem::OpenToReplace).
    kToReplace,
    // An existing regular file, only to read, keeping nobody out
    // (FileSystem::OpenToLook).
    kToLook,
    // Created afresh for writing, in place of whatever file stood there
    // (FileSystem::Create).
    kCreate,
    // A kept file, created for writing only where nothing stands
    // (KeptFileStore::CreateNew).
    kCreateNew,
    // A kept file, read only where it is the process's own
    // (KeptFileStore::OpenOwn).
    kOwn,
  };

  CFile(FileSystem& fs, const std::string& path, Mode mode);
  // Closes a file still open; an error here, of whatever kind, is dropped,
  // as the file is abandoned anyway.
  ~CFile() { Abandon(); }
  CFile(const CFile&) = delete;
  CFile& operator=(const CFile&) = delete;

  const std::string& path() const { return path_; }
  // Holds the file, opened kToReplace, against other runs until it is
  // closed, and makes sure it is still the file under its path. Fails at
  // once, as a sharingViolation, where another run holds or has replaced
  // it; the file stays open either way.
  void Lock() { fs_.Lock(file_, path_); }
  // Reads up to `size` bytes from `offset` on; 0 only at the end.
  std::size_t Read(std::uint64_t offset, char* data, std::size_t size) {
    return fs_.Read(file_, offset, data, size);
  }
  // Writes at the end of what was written so far.
  void Write(const char* data, std::size_t size) { fs_.Write(file_, data, size); }
  // Writes this file's first `size` bytes to `to`, within the system where
  // it can.
  void CopyTo(CFile& to, std::uint64_t size) { fs_.CopyRange(file_, 0, size, to.file_); }
  void CopyAttributesTo(CFile& to) { fs_.CopyAttributes(file_, to.file_); }
  FileIdentity Identify() { return fs_.Identify(file_); }
  // Removes this file, opened kCreateNew or kOwn, through
  // its handle (KeptFileStore::RemoveOpen).
  void RemoveOpen() { fs_.Kept().RemoveOpen(file_); }
  // Puts what was written on the disk.
  void Sync() { fs_.Sync(file_); }
  void Close();
  // Lets go of the file; errors are dropped, as the file is given up.
  void Abandon() noexcept;
  // Puts the file at `from` in this one's place, the old one moved aside to
  // `backup` on the way where the system does so. Where the system cannot
  // do it while the file is open, it lets go of it first: IsOpen() tells.
  void ReplaceWith(const std::string& from, const std::string& backup) {
    fs_.Replace(from, path_, backup, file_);
  }
  bool IsOpen() const { return file_ != kNoFile; }

 private:
  FileSystem& fs_;
  const std::string path_;
  FileHandle file_ = kNoFile;
};
