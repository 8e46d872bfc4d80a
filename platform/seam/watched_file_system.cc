#include "platform/seam/watched_file_system.h"

#include "platform/watch/unanswered_calls.h"

namespace {

// Runs `call` watched under `path`.
template <typename Call>
auto Watched(const std::string& path, Call call) {
  const WatchedCall watched(path);
  return call();
}

}  // namespace

FileHandle WatchedFileSystem::OpenToReplace(const std::string& path) {
  return Watched(path, [&] { return side_.OpenToReplace(path); });
}

FileHandle WatchedFileSystem::OpenToLook(const std::string& path) {
  return Watched(path, [&] { return side_.OpenToLook(path); });
}

void WatchedFileSystem::Lock(FileHandle file, const std::string& path) {
  Watched(path, [&] { side_.Lock(file, path); });
}

FileHandle WatchedFileSystem::Create(const std::string& path) {
  return Watched(path, [&] { return side_.Create(path); });
}

std::size_t WatchedFileSystem::Read(FileHandle file, std::uint64_t offset, char* data, std::size_t size) {
  return Watched(PathOf(file), [&] { return side_.Read(file, offset, data, size); });
}

void WatchedFileSystem::Write(FileHandle file, const char* data, std::size_t size) {
  Watched(PathOf(file), [&] { side_.Write(file, data, size); });
}

void WatchedFileSystem::CopyRange(FileHandle from, std::uint64_t offset, std::uint64_t size, FileHandle to) {
  Watched(PathOf(from), [&] { side_.CopyRange(from, offset, size, to); });
}

void WatchedFileSystem::CopyAttributes(FileHandle from, FileHandle to) {
  Watched(PathOf(to), [&] { side_.CopyAttributes(from, to); });
}

FileIdentity WatchedFileSystem::Identify(FileHandle file) {
  return Watched(PathOf(file), [&] { return side_.Identify(file); });
}

void WatchedFileSystem::Sync(FileHandle file) {
  Watched(PathOf(file), [&] { side_.Sync(file); });
}

void WatchedFileSystem::Close(FileHandle file) {
  Watched(PathOf(file), [&] { side_.Close(file); });
}

void WatchedFileSystem::Remove(const std::string& path) {
  Watched(path, [&] { side_.Remove(path); });
}

bool WatchedFileSystem::Exists(const std::string& path) {
  return Watched(path, [&] { return side_.Exists(path); });
}

void WatchedFileSystem::Replace(const std::string& from, const std::string& to, const std::string& backup,
                                FileHandle& held) {
  Watched(to, [&] { side_.Replace(from, to, backup, held); });
}

bool WatchedFileSystem::UndoCutShortReplacement(const std::string& from, const std::string& to) {
  return Watched(to, [&] { return side_.UndoCutShortReplacement(from, to); });
}

void WatchedFileSystem::SyncDirectory(const std::string& path) {
  Watched(path, [&] { side_.SyncDirectory(path); });
}

std::vector<std::string> WatchedFileSystem::SpellingsIn(const std::string& dir, const std::vector<std::string>& names) {
  return Watched(dir, [&] { return side_.SpellingsIn(dir, names); });
}

FileHandle WatchedFileSystem::CreateNew(const std::string& path) {
  return Watched(path, [&] { return side_.Kept().CreateNew(path); });
}

FileHandle WatchedFileSystem::OpenOwn(const std::string& path) {
  return Watched(path, [&] { return side_.Kept().OpenOwn(path); });
}

void WatchedFileSystem::RemoveOpen(FileHandle file) {
  Watched(PathOf(file), [&] { side_.Kept().RemoveOpen(file); });
}

FileIdentity WatchedFileSystem::IdentifyFolder(const std::string& dir) {
  return Watched(dir, [&] { return side_.Kept().IdentifyFolder(dir); });
}
