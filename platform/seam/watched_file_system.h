// A file system whose every call is watched (platform/watch/
// unanswered_calls.h) under the name of the file it is about: what
// SystemFileSystem() hands out on both sides, over the side joined by its
// store (system_file_system-*.cc).
#pragma once

#include <string>
#include <vector>

#include "platform/fs/file_system.h"
#include "platform/fs/file_system_sides.h"
#include "platform/kept/kept_file_store.h"

class WatchedFileSystem : public FileSystem, private KeptFileStore {
 public:
  explicit WatchedFileSystem(SideFileSystem& side) : side_(side) {}

  KeptFileStore& Kept() override { return *this; }

  FileHandle OpenToReplace(const std::string& path) override;
  FileHandle OpenToLook(const std::string& path) override;
  void Lock(FileHandle file, const std::string& path) override;
  FileHandle Create(const std::string& path) override;
  std::size_t Read(FileHandle file, std::uint64_t offset, char* data, std::size_t size) override;
  void Write(FileHandle file, const char* data, std::size_t size) override;
  void CopyRange(FileHandle from, std::uint64_t offset, std::uint64_t size, FileHandle to) override;
  void CopyAttributes(FileHandle from, FileHandle to) override;
  FileIdentity Identify(FileHandle file) override;
  void Sync(FileHandle file) override;
  void Close(FileHandle file) override;
  void Remove(const std::string& path) override;
  bool Exists(const std::string& path) override;
  void Replace(const std::string& from, const std::string& to, const std::string& backup, FileHandle& held) override;
  bool UndoCutShortReplacement(const std::string& from, const std::string& to) override;
  void SyncDirectory(const std::string& path) override;
  std::vector<std::string> SpellingsIn(const std::string& dir, const std::vector<std::string>& names) override;

 private:
  FileHandle CreateNew(const std::string& path) override;
  FileHandle OpenOwn(const std::string& path) override;
  void RemoveOpen(FileHandle file) override;
  FileIdentity IdentifyFolder(const std::string& dir) override;

  // The path of `file`, as the side keeps it for its own errors.
  std::string PathOf(FileHandle file) { return side_.Paths().Of(file, "a file"); }

  SideFileSystem& side_;
};
