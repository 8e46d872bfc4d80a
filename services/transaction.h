// The services file's replacement, as a transaction of its own: the file
// held against other runs, the new content written beside it, then put in
// its place in one step, durable, and nothing left beside it; what a crash
// in the middle of Windows' replacement left is mended first. Every step
// that finds a file held by another process for a moment is waited out in
// place, within the run's one bound.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/stdio_file.h"
#include "services/held_file_wait.h"

// Where a replacement that moves the old file aside first (Windows')
// puts it meanwhile, beside the services file.
constexpr char kBackupSuffix[] = ".tmp.bak";

// The services file and the names beside it, on one file system, with the
// run's wait for passing holds.
class ServicesFileTransaction {
 public:
  ServicesFileTransaction(FileSystem& fs, const std::string& path, HeldFileWait& wait);

  FileSystem& fs() { return fs_; }
  HeldFileWait& wait() { return wait_; }
  // As the directory spells it; a mend may give it the spelling anew.
  const std::string& path() const { return path_; }

  // Opens the services file held. Where nothing stands under the name and
  // the old file stands under the backup name, held by no run, a
  // replacement was cut short: the old file is put back first, under the
  // name the backup's spelling shows. Then removes a backup left beside
  // the file. Throws CFileException.
  void Hold(std::optional<CFile>& services);

  // Takes the file's name as the directory spells it now, where nothing
  // stands under the spelling held so far: another run's replacement may
  // have been moving it just when the name was looked up. True where that
  // gives another name that stands.
  bool Respell();

  // The file's name with `suffix`, as the directory spells it at this
  // moment: what a run of either build left may be spelt either way.
  std::string Beside(const char* suffix) const;
  // The temporary file's and the backup's names as the directory spelt
  // them when the file was last held: once per pass, as while the file is
  // held no other run can leave either under another spelling.
  const std::string& temporary_path() const { return temporary_path_; }
  const std::string& backup_path() const { return backup_path_; }

  // Removes the old file that a replacement left under the backup name.
  // What cannot be removed now stays for the next run: the services file
  // stands either way.
  void RemoveBackup();

 private:
  // The file's own name, without its directory.
  std::string Name() const;

  FileSystem& fs_;
  std::string path_;
  const std::string dir_;
  HeldFileWait& wait_;
  std::string temporary_path_;
  std::string backup_path_;
};

// The new content of one pass: created afresh beside the services file,
// written, and then either put in its place in one call or removed again,
// however the pass ends.
class TemporaryFile {
 public:
  TemporaryFile(ServicesFileTransaction& transaction, std::size_t buffer_size);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  CFile& file() { return *file_; }
  CStdioFile& out() { return *out_; }

  // Puts the content written whole on the disk and then in the place of
  // `services`, which stays held until then, so that no other run can
  // rewrite it from what it was; then makes that durable and removes the
  // old file wherever the replacement left it. Returns what the services
  // file is now. Throws CFileException, leaving it as it was.
  FileIdentity CommitOver(CFile& services);

 private:
  void Discard();

  ServicesFileTransaction& transaction_;
  const std::string path_;
  std::optional<CFile> file_;
  std::optional<CStdioFile> out_;
  bool placed_ = false;
};
