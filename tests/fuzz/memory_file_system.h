// Files held in memory, read back in chunks of a chosen size, so that a
// fuzzer can run many updates a second and cross every buffer boundary.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "platform/fs/file_system.h"
#include "platform/kept/kept_file_store.h"

class MemoryFileSystem : public FileSystem {
 public:
  explicit MemoryFileSystem(std::size_t read_chunk) : read_chunk_(read_chunk) {}

  std::map<std::string, std::string> files;
  // Counts the changes to each file, as a system's time of last writing.
  std::map<std::string, std::uint64_t> versions;

  KeptFileStore& Kept() override { return kept_; }

  FileHandle OpenToReplace(const std::string& path) override {
    if (files.count(path) == 0) throw CFileException(path, "No such file", CFileException::fileNotFound);
    return Add(path);
  }
  FileHandle OpenToLook(const std::string& path) override { return OpenToReplace(path); }
  void Lock(FileHandle, const std::string&) override {}
  FileHandle Create(const std::string& path) override {
    files[path].clear();
    ++versions[path];
    inodes_[path] = ++last_inode_;
    return Add(path);
  }
  std::size_t Read(FileHandle file, std::uint64_t offset, char* data, std::size_t size) override {
    const std::string& content = files.at(open_.at(file));
    if (offset >= content.size()) return 0;
    const std::size_t n = std::min({size, read_chunk_, content.size() - static_cast<std::size_t>(offset)});
    std::memcpy(data, content.data() + offset, n);
    return n;
  }
  void Write(FileHandle file, const char* data, std::size_t size) override {
    files.at(open_.at(file)).append(data, size);
    ++versions[open_.at(file)];
  }
  void CopyRange(FileHandle from, std::uint64_t offset, std::uint64_t size, FileHandle to) override {
    const std::string content = files.at(open_.at(from));
    if (offset + size > content.size()) throw CFileException(open_.at(from), "shorter than it was");
    files.at(open_.at(to)).append(content, static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
    ++versions[open_.at(to)];
  }
  void CopyAttributes(FileHandle, FileHandle) override {}
  FileIdentity Identify(FileHandle file) override {
    const std::string& path = open_.at(file);
    FileIdentity identity;
    identity.index = inodes_[path];
    identity.size = files.at(path).size();
    identity.last_write = versions[path];
    return identity;
  }
  void Sync(FileHandle) override {}
  void Close(FileHandle file) override { open_.erase(file); }
  void Remove(const std::string& path) override {
    if (files.erase(path) == 0) throw CFileException(path, "No such file", CFileException::fileNotFound);
  }
  bool Exists(const std::string& path) override { return files.count(path) != 0; }
  bool UndoCutShortReplacement(const std::string& from, const std::string& to) override {
    if (files.count(from) == 0) return false;
    FileHandle none = kNoFile;
    if (files.count(to) == 0) Replace(from, to, "", none);
    return true;
  }
  void Replace(const std::string& from, const std::string& to, const std::string&, FileHandle&) override {
    files[to] = files.at(from);
    versions[to] = versions[from];
    inodes_[to] = inodes_[from];
    files.erase(from);
  }
  void SyncDirectory(const std::string&) override {}
  // Names here have no case: each stands as spelt or not at all.
  std::vector<std::string> SpellingsIn(const std::string&, const std::vector<std::string>& names) override {
    return names;
  }

 private:
  // The run's own files: in memory, nobody else's to plant.
  class MemoryKeptFileStore : public KeptFileStore {
   public:
    explicit MemoryKeptFileStore(MemoryFileSystem& fs) : fs_(fs) {}
    FileHandle CreateNew(const std::string& path) override {
      if (fs_.files.count(path) != 0) throw CFileException(path, "already exists");
      return fs_.Create(path);
    }
    FileHandle OpenOwn(const std::string& path) override { return fs_.OpenToReplace(path); }
    void RemoveOpen(FileHandle file) override { fs_.files.erase(fs_.open_.at(file)); }
    FileIdentity IdentifyFolder(const std::string& dir) override {
      FileIdentity identity;
      identity.index = std::hash<std::string>()(dir);
      return identity;
    }

   private:
    MemoryFileSystem& fs_;
  };

  FileHandle Add(const std::string& path) {
    open_[next_] = path;
    return next_++;
  }

  std::size_t read_chunk_;
  // Which file stands under a name: files given by hand are 0.
  std::map<std::string, std::uint64_t> inodes_;
  std::uint64_t last_inode_ = 0;
  FileHandle next_ = 3;
  std::map<FileHandle, std::string> open_;
  MemoryKeptFileStore kept_{*this};
};
