// What the POSIX and the Win32 side of the file system do alike, written
// once: only the sides, and the seam that joins them, include this;
// never the code above the seam.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/fs/file_system.h"

// What each side's UndoCutShortReplacement ends with, once the old file
// stands under `to` again: that made durable where it can be; the name
// stands, and the next run finds it, either way.
void SyncPutBackName(FileSystem& fs, const std::string& to);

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

// A side's file system, whose handles the store of the run's own files
// (platform/kept/) shares: made first, and the store joins it, so that
// the file system knows no store but by its seam. Its files' paths are
// kept for both.
class SideFileSystem : public FileSystem {
 public:
  KeptFileStore& Kept() override { return *kept_; }
  OpenFilePaths& Paths() { return paths_; }
  // The store that shares the handles, and what it holds beside one of
  // them (a kept file's folder) to let go of when the handle is closed.
  void Join(KeptFileStore& kept, std::function<void(FileHandle)> let_go) {
    kept_ = &kept;
    let_go_ = std::move(let_go);
  }

 protected:
  // Before `file` is closed: what the store holds beside it goes.
  void LetGoBeside(FileHandle file) {
    if (let_go_) let_go_(file);
  }
  std::string PathOf(FileHandle file, const char* unknown) const { return paths_.Of(file, unknown); }

  OpenFilePaths paths_;

 private:
  KeptFileStore* kept_ = nullptr;
  std::function<void(FileHandle)> let_go_;
};

// This system's side, made once; SystemFileSystem() (platform/seam/) is it
// joined by its store and watched.
SideFileSystem& SideOfThisSystem();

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
