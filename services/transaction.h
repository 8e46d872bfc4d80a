// The services file's replacement, one pass at a time, as a transaction of
// its own: the file held against other runs, the new content written
// beside it, then put in its place in one step, durable, with nothing left
// beside it. The calling sequence:
//
//   ServicesFileTransaction pass(names, wait);
//   pass.Hold();                          // mends what a crash left, opens, locks
//   ... read pass.held() ...
//   pass.BeginRewrite(buffer_size);       // the temporary file, created beside
//   pass.held().CopyAttributesTo(pass.temporary());  // before its content
//   pass.held().CopyTo(pass.temporary(), n); ... write pass.out() ...
//   const Committed done = pass.Commit(); // in place, durable, nothing beside
//
// However else the pass ends (a throw, a return before Commit), the
// transaction lets go of both files and removes the temporary one. Each
// step is waited out in place where another process holds a file for a
// moment (held_file_wait.h says which steps are, and which are not).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "platform/files/file.h"
#include "platform/base/file_exception.h"
#include "platform/fs/file_system.h"
#include "platform/files/stdio_file.h"
#include "services/held_file_wait.h"

// Where a replacement that moves the old file aside first (Windows')
// puts it meanwhile, beside the services file.
constexpr char kBackupSuffix[] = ".tmp.bak";
// Where the new content is written before it takes the file's place.
constexpr char kTemporarySuffix[] = ".tmp";

// The services file's name and the names beside it, as its directory
// spells them, for a whole run: a mend may give the file its name anew.
class ServicesFileNames {
 public:
  ServicesFileNames(FileSystem& fs, const std::string& path);

  FileSystem& fs() { return fs_; }
  const std::string& path() const { return path_; }

  // Takes the file's name as the directory spells it now, where nothing
  // stands under the spelling held so far: another run's replacement may
  // have been moving it just when the name was looked up. True where that
  // gives another name that stands.
  bool Respell();
  // Where `e` says that nothing stands under the file's name: whether the
  // old file stands under the backup name. Then a replacement is between
  // its two moves, or a crash cut it short. A run tells which by holding
  // the backup (ServicesFileTransaction::Hold mends only what no run
  // holds); a look, which holds nothing, waits within the bound and then
  // takes it for a crash's.
  bool OnlyBackupStands(const CFileException& e) const;
  // The file's name with `suffix`, as the directory spells it at this
  // moment: what a run of either build left may be spelt either way.
  std::string Beside(const char* suffix) const;
  // The file's name where the old file under `backup` was put back.
  void PutBackAs(const std::string& path) { path_ = path; }
  // The temporary file's and the backup's names, in one look at the
  // directory.
  std::pair<std::string, std::string> TemporaryAndBackup() const;

  // <system directory>\drivers\etc\Services, each name as the directory
  // holds it in whatever case, so that a replacement keeps the file's own
  // name. Throws CFileException where a name is held in several cases.
  static std::string Locate(FileSystem& fs, const std::string& system_directory);

 private:
  // The file's own name, without its directory.
  std::string Name() const;

  FileSystem& fs_;
  std::string path_;
  const std::string dir_;
};

// What a commit leaves.
struct Committed {
  FileIdentity file;     // what the services file is now
  std::string warning;   // why the replacement may not survive a power loss, when it may not
};

class ServicesFileTransaction {
 public:
  ServicesFileTransaction(ServicesFileNames& names, HeldFileWait& wait);
  ~ServicesFileTransaction();
  ServicesFileTransaction(const ServicesFileTransaction&) = delete;
  ServicesFileTransaction& operator=(const ServicesFileTransaction&) = delete;

  // Opens the services file, then locks it against other runs. Where
  // nothing stands under the name and the old file stands under the backup
  // name, held by no run, a replacement was cut short: the old file is put
  // back first, under the name the backup's spelling shows. Then removes a
  // backup left beside the file. Throws CFileException.
  void Hold();
  // The services file, once held.
  CFile& held() { return *held_; }

  // Creates the temporary file beside the held one, empty, written
  // through a buffer of up to `buffer_size` bytes. Throws CFileException.
  void BeginRewrite(std::size_t buffer_size);
  CFile& temporary() { return *temporary_; }
  CStdioFile& out() { return *out_; }

  // Puts what was written whole on the disk and then in the place of the
  // held file, which stays held until then, so that no other run can
  // rewrite it from what it was; then makes that durable, lets go of the
  // held file and removes the old one wherever the replacement left it.
  // Throws CFileException, leaving the file as it was.
  Committed Commit();

 private:
  // Opens the services file; where nothing stands under its name, first
  // mends what a replacement cut short left (the old file under the backup
  // name) or finds the name another run's replacement gave it meanwhile.
  void OpenOrMend();
  // Removes the old file that a replacement left under the backup name.
  // What cannot be removed now stays for the next run: the services file
  // stands either way.
  void RemoveBackup();
  // Lets go of the temporary file and removes it, whatever that meets.
  void RemoveTemporary() noexcept;

  ServicesFileNames& names_;
  FileSystem& fs_;
  HeldFileWait& wait_;
  // Spelt as the directory spelt them when the file was held: while it
  // is, no other run can leave either under another spelling.
  std::string temporary_path_;
  std::string backup_path_;
  std::optional<CFile> held_;
  std::optional<CFile> temporary_;
  std::optional<CStdioFile> out_;
};
