// Files held in memory, read back in chunks of a chosen size, so that a
// fuzzer can run many updates a second and cross every buffer boundary.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "platform/file_system.h"

class MemoryFileSystem : public FileSystem {
 public:
  explicit MemoryFileSystem(std::size_t read_chunk) : read_chunk_(read_chunk) {}

  std::map<std::string, std::string> files;

  FileId Open(const std::string& path) override {
    if (files.count(path) == 0) throw CFileException(path, "No such file");
    return Add(path);
  }
  void Lock(FileId, const std::string&) override {}
  FileId Create(const std::string& path) override {
    files[path].clear();
    return Add(path);
  }
  std::size_t Read(FileId file, char* data, std::size_t size) override {
    Handle& h = open_.at(file);
    const std::string& content = files.at(h.path);
    const std::size_t n = std::min({size, read_chunk_, content.size() - h.offset});
    std::memcpy(data, content.data() + h.offset, n);
    h.offset += n;
    return n;
  }
  void Write(FileId file, const char* data, std::size_t size) override {
    files.at(open_.at(file).path).append(data, size);
  }
  void Rewind(FileId file) override { open_.at(file).offset = 0; }
  void CopyAttributes(FileId, FileId) override {}
  void Sync(FileId) override {}
  void Close(FileId file) override { open_.erase(file); }
  void Replace(const std::string& from, const std::string& to, FileId&) override {
    files[to] = files.at(from);
    files.erase(from);
  }
  void SyncDirectory(const std::string&) override {}

 private:
  struct Handle {
    std::string path;
    std::size_t offset = 0;
  };
  FileId Add(const std::string& path) {
    open_[next_] = Handle{path, 0};
    return next_++;
  }

  std::size_t read_chunk_;
  FileId next_ = 3;
  std::map<FileId, Handle> open_;
};
