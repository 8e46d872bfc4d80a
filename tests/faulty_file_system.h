// Wraps a file system so that a chosen operation fails, and records what
// was written where.
#pragma once

#include <set>
#include <string>

#include "platform/file_system.h"

class FaultyFileSystem : public FileSystem {
 public:
  explicit FaultyFileSystem(FileSystem& real) : real_(real) {}

  // Fails operation `n` (1-based) counted over the whole run, or, with
  // `every_pass`, counted afresh from each opening of a file for reading.
  void FailAt(int n, bool every_pass) {
    fail_at_ = n;
    every_pass_ = every_pass;
  }
  int operations() const { return count_; }
  bool failed() const { return failed_; }
  const std::set<std::string>& written() const { return written_; }

  FileId Open(const std::string& path) override {
    if (every_pass_) count_ = 0;
    Step("open " + path);
    return real_.Open(path);
  }
  void Lock(FileId file, const std::string& path) override {
    Step("lock");
    real_.Lock(file, path);
  }
  FileId Create(const std::string& path) override {
    Step("create " + path);
    written_.insert(path);
    const FileId file = real_.Create(path);
    created_ = file;
    created_path_ = path;
    return file;
  }
  std::size_t Read(FileId file, char* data, std::size_t size) override {
    Step("read");
    return real_.Read(file, data, size);
  }
  void Write(FileId file, const char* data, std::size_t size) override {
    Step("write");
    if (file != created_) written_.insert("a file not created as the temporary one");
    real_.Write(file, data, size);
  }
  void Rewind(FileId file) override {
    Step("rewind");
    real_.Rewind(file);
  }
  void CopyAttributes(FileId from, FileId to) override {
    Step("copy attributes");
    real_.CopyAttributes(from, to);
  }
  void Sync(FileId file) override {
    Step("sync");
    real_.Sync(file);
  }
  void Close(FileId file) override {
    // A failed close still lets go of the file, as the systems' own do.
    real_.Close(file);
    Step("close");
  }
  void Replace(const std::string& from, const std::string& to, FileId& held) override {
    Step("replace");
    if (from != created_path_) written_.insert("replaced from " + from);
    real_.Replace(from, to, held);
  }
  void SyncDirectory(const std::string& path) override {
    Step("sync directory");
    real_.SyncDirectory(path);
  }

  std::string last_failed;

 private:
  void Step(const std::string& what) {
    if (++count_ == fail_at_) {
      failed_ = true;
      last_failed = what;
      throw CFileException("injected", "fault at " + what);
    }
  }

  FileSystem& real_;
  int fail_at_ = 0;
  bool every_pass_ = false;
  int count_ = 0;
  bool failed_ = false;
  FileId created_ = kNoFile;
  std::string created_path_;
  std::set<std::string> written_;
};
