// Wraps a file system so that a chosen operation fails, and records what
// was written where.
#pragma once

#include <functional>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/fs/file_system.h"
#include "platform/kept/kept_file_store.h"

class FaultyFileSystem : public FileSystem {
 public:
  enum class Fault {
    kFileError,       // CFileException
    kHeld,            // CFileException: another process holds the file
    kOutOfMemory,     // std::bad_alloc
    kOtherException,  // some other exception
    kForeign,         // something that is no exception class at all
  };

  explicit FaultyFileSystem(FileSystem& real) : real_(real) {}

  // Fails operation `n` (1-based) counted over the whole run, or, with
  // `every_pass`, counted afresh from each opening of a file for reading.
  void FailAt(int n, bool every_pass, Fault fault = Fault::kFileError) {
    fail_at_ = n;
    every_pass_ = every_pass;
    fault_ = fault;
  }
  // Fails the first operation whose description starts with `what`.
  void FailAtFirst(const std::string& what, Fault fault) {
    fail_what_ = what;
    fault_ = fault;
  }
  // The first `times` operations whose description starts with `what`
  // find a file held by another process.
  void HeldAt(const std::string& what, int times) {
    held_what_ = what;
    held_times_ = times;
  }
  // Openings `first` to `last` (1-based) find the file held by another
  // process.
  void HeldForOpens(int first, int last) {
    held_from_ = first;
    held_to_ = last;
  }

  // Called at each opening for reading, with its number (1-based), before
  // the file is opened: another process's doing between passes.
  std::function<void(int)> before_open;
  // Called before each read, with its offset: another writer's doing
  // between two reads of one file.
  std::function<void(std::uint64_t)> before_read;
  // Called before a file is removed through its handle.
  std::function<void()> before_remove_open;
  int reads() const { return reads_; }

  int operations() const { return count_; }
  int opens() const { return opens_; }
  int creates() const { return creates_; }
  bool failed() const { return failed_; }
  const std::set<std::string>& written() const { return written_; }
  std::string last_failed;
  // Every operation asked for, in order, as described above.
  std::vector<std::string> steps;

  KeptFileStore& Kept() override { return kept_; }

  FileHandle OpenToReplace(const std::string& path) override {
    if (every_pass_) count_ = 0;
    if (before_open) before_open(opens_ + 1);
    if (++opens_ >= held_from_ && opens_ <= held_to_) {
      throw CFileException(path, "held", CFileException::sharingViolation);
    }
    Step("open " + path);
    return real_.OpenToReplace(path);
  }
  FileHandle OpenToLook(const std::string& path) override {
    if (before_open) before_open(opens_ + 1);
    if (++opens_ >= held_from_ && opens_ <= held_to_) {
      throw CFileException(path, "held", CFileException::sharingViolation);
    }
    Step("open shared " + path);
    return real_.OpenToLook(path);
  }
  void Lock(FileHandle file, const std::string& path) override {
    Step("lock");
    real_.Lock(file, path);
  }
  FileHandle Create(const std::string& path) override {
    Step("create " + path);
    written_.insert(path);
    const FileHandle file = real_.Create(path);
    ++creates_;
    created_ = file;
    created_path_ = path;
    return file;
  }
  std::size_t Read(FileHandle file, std::uint64_t offset, char* data, std::size_t size) override {
    if (before_read) before_read(offset);
    Step("read");
    ++reads_;
    return real_.Read(file, offset, data, size);
  }
  void Write(FileHandle file, const char* data, std::size_t size) override {
    Step("write");
    if (file != created_) written_.insert("a file not created as the temporary one");
    real_.Write(file, data, size);
  }
  void CopyRange(FileHandle from, std::uint64_t offset, std::uint64_t size, FileHandle to) override {
    Step("copy range");
    if (to != created_) written_.insert("a file not created as the temporary one");
    real_.CopyRange(from, offset, size, to);
  }
  void CopyAttributes(FileHandle from, FileHandle to) override {
    Step("copy attributes");
    real_.CopyAttributes(from, to);
  }
  FileIdentity Identify(FileHandle file) override {
    Step("identify");
    return real_.Identify(file);
  }
  void Sync(FileHandle file) override {
    Step("sync");
    real_.Sync(file);
  }
  void Close(FileHandle file) override {
    // A failed close still lets go of the file, as the systems' own do.
    real_.Close(file);
    Step("close");
  }
  void Remove(const std::string& path) override {
    Step("remove");
    // The temporary file, or what a replacement left beside the file.
    if (path != created_path_ && !EndsWith(path, ".tmp.bak")) written_.insert("removed " + path);
    real_.Remove(path);
  }
  void Replace(const std::string& from, const std::string& to, const std::string& backup,
               FileHandle& held) override {
    Step("replace");
    if (from != created_path_) written_.insert("replaced from " + from);
    real_.Replace(from, to, backup, held);
  }
  bool Exists(const std::string& path) override { return real_.Exists(path); }
  bool UndoCutShortReplacement(const std::string& from, const std::string& to) override {
    Step("restore");
    if (!EndsWith(from, ".tmp.bak")) written_.insert("restored from " + from);
    return real_.UndoCutShortReplacement(from, to);
  }
  void SyncDirectory(const std::string& path) override {
    Step("sync directory");
    real_.SyncDirectory(path);
  }
  std::vector<std::string> SpellingsIn(const std::string& dir, const std::vector<std::string>& names) override {
    Step("find entries");
    return real_.SpellingsIn(dir, names);
  }

 private:
  // The run's own files, through the same steps.
  class FaultyKeptFileStore : public KeptFileStore {
   public:
    explicit FaultyKeptFileStore(FaultyFileSystem& outer) : outer_(outer) {}
    FileHandle CreateNew(const std::string& path) override {
      outer_.Step("create new " + path);
      outer_.written_.insert(path);
      return outer_.real_.Kept().CreateNew(path);
    }
    FileHandle OpenOwn(const std::string& path) override {
      outer_.Step("open own " + path);
      return outer_.real_.Kept().OpenOwn(path);
    }
    void RemoveOpen(FileHandle file) override {
      if (outer_.before_remove_open) outer_.before_remove_open();
      outer_.Step("remove open");
      outer_.real_.Kept().RemoveOpen(file);
    }
    FileIdentity IdentifyFolder(const std::string& dir) override {
      outer_.Step("identify folder");
      return outer_.real_.Kept().IdentifyFolder(dir);
    }

   private:
    FaultyFileSystem& outer_;
  };

  static bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
  }
  void Step(const std::string& what) {
    steps.push_back(what);
    if (held_times_ > 0 && what.rfind(held_what_, 0) == 0) {
      --held_times_;
      throw CFileException("injected", "held at " + what, CFileException::sharingViolation);
    }
    const bool named = !fail_what_.empty() && !failed_ && what.rfind(fail_what_, 0) == 0;
    if (++count_ != fail_at_ && !named) return;
    failed_ = true;
    last_failed = what;
    switch (fault_) {
      case Fault::kFileError:
        throw CFileException("injected", "fault at " + what);
      case Fault::kHeld:
        throw CFileException("injected", "held at " + what, CFileException::sharingViolation);
      case Fault::kOutOfMemory:
        throw std::bad_alloc();
      case Fault::kOtherException:
        throw std::runtime_error("injected exception at " + what);
      case Fault::kForeign:
        throw 42;
    }
  }

  FileSystem& real_;
  FaultyKeptFileStore kept_{*this};
  int fail_at_ = 0;
  std::string fail_what_;
  bool every_pass_ = false;
  Fault fault_ = Fault::kFileError;
  std::string held_what_;
  int held_times_ = 0;
  int held_from_ = 0;
  int held_to_ = -1;
  int opens_ = 0;
  int creates_ = 0;
  int reads_ = 0;
  int count_ = 0;
  bool failed_ = false;
  FileHandle created_ = kNoFile;
  std::string created_path_;
  std::set<std::string> written_;
};
