#include "platform/fs/file_system.h"

#include "platform/fs/file_system_sides.h"
#include "platform/kept/kept_file_store-posix.h"
#include "platform/seam/watched_file_system.h"

namespace {

// The side, joined by the store that shares its handles.
SideFileSystem& Joined() {
  SideFileSystem& side = SideOfThisSystem();
  static PosixKeptFileStore kept(side.Paths());
  side.Join(kept, [](FileHandle file) { kept.LetGoOfFolder(static_cast<int>(file)); });
  return side;
}

}  // namespace

FileSystem& SystemFileSystem() {
  static WatchedFileSystem fs(Joined());
  return fs;
}
