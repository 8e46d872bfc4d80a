#include "services/transaction.h"

#include <algorithm>
#include <tuple>
#include <vector>

#include "platform/system/system.h"

ServicesFileNames::ServicesFileNames(FileSystem& fs, const std::string& path)
    : fs_(fs), path_(path), dir_(DirectoryOf(path)) {}

std::string ServicesFileNames::Name() const { return path_.substr(path_.rfind(kPathSeparator) + 1); }

std::string ServicesFileNames::Beside(const char* suffix) const {
  return dir_ + kPathSeparator + fs_.SpellingIn(dir_, Name() + suffix);
}

std::pair<std::string, std::string> ServicesFileNames::TemporaryAndBackup() const {
  const std::vector<std::string> spelt = fs_.SpellingsIn(dir_, {Name() + kTemporarySuffix, Name() + kBackupSuffix});
  return {dir_ + kPathSeparator + spelt[0], dir_ + kPathSeparator + spelt[1]};
}

std::string ServicesFileNames::Locate(FileSystem& fs, const std::string& system_directory) {
  std::string path = system_directory;
  for (const char* name : {"drivers", "etc", "Services"}) {
    const std::string spelt = fs.SpellingIn(path, name);
    path += kPathSeparator;
    path += spelt;
  }
  return path;
}

bool ServicesFileNames::OnlyBackupStands(const CFileException& e) const {
  return e.IsFileNotFound() && fs_.Exists(Beside(kBackupSuffix));
}

bool ServicesFileNames::Respell() {
  const std::string now = dir_ + kPathSeparator + fs_.SpellingIn(dir_, Name());
  if (now == path_ || !fs_.Exists(now)) return false;
  path_ = now;
  return true;
}

ServicesFileTransaction::ServicesFileTransaction(ServicesFileNames& names, HeldFileWait& wait)
    : names_(names), fs_(names.fs()), wait_(wait) {}

ServicesFileTransaction::~ServicesFileTransaction() {
  if (temporary_.has_value()) RemoveTemporary();
}

void ServicesFileTransaction::OpenOrMend() {
  try {
    held_.emplace(fs_, names_.path(), CFile::Mode::kToReplace);
    return;
  } catch (const CFileException& e) {
    if (!e.IsFileNotFound()) throw;
  }
  if (!names_.Respell()) {
    // Only the backup standing (ServicesFileNames::OnlyBackupStands), held
    // by no run: put back. Held by the run that is replacing it: a sharing
    // violation, waited out by Hold. Asked of the backup itself, which
    // tells what a look at its name might not.
    const std::string backup = names_.Beside(kBackupSuffix);
    const std::string restored = backup.substr(0, backup.size() - (sizeof kBackupSuffix - 1));
    // No backup either: another run's replacement, between its two moves
    // when the name was missing, is over since, and the file it left
    // stands; a file that is truly missing is told by the open below.
    if (fs_.UndoCutShortReplacement(backup, restored)) names_.PutBackAs(restored);
  }
  held_.emplace(fs_, names_.path(), CFile::Mode::kToReplace);
}

void ServicesFileTransaction::Hold() {
  wait_.Retry([&] {
    OpenOrMend();
    try {
      held_->Lock();
    } catch (...) {
      held_.reset();  // not kept open while another run is waited out
      throw;
    }
  });
  // One look at the directory for both names; the mend above needed one
  // of its own, as there was no file to hold yet.
  std::tie(temporary_path_, backup_path_) = names_.TemporaryAndBackup();
  // Left by a crash after both renames of a replacement, or by an earlier
  // pass that could not remove it.
  RemoveBackup();
}

void ServicesFileTransaction::RemoveBackup() {
  // Most runs find none: no failure to throw and catch for it.
  if (!fs_.Exists(backup_path_)) return;
  try {
    wait_.Retry([&] { fs_.Remove(backup_path_); });
  } catch (...) {
  }
}

void ServicesFileTransaction::BeginRewrite(std::size_t buffer_size) {
  // A scanner may still hold the last one, which must go first.
  wait_.Retry([&] { temporary_.emplace(fs_, temporary_path_, CFile::Mode::kCreate); });
  out_.emplace(*temporary_, std::min(buffer_size, CStdioFile::kLargestBuffer));
}

Committed ServicesFileTransaction::Commit() {
  out_->Flush();
  temporary_->Sync();
  Committed done;
  done.file = temporary_->Identify();
  temporary_->Close();
  // Once it has been let go of, a replacement that fails is not tried
  // again in place: the pass is, from holding the file.
  wait_.Retry([&] { held_->ReplaceWith(temporary_path_, backup_path_); }, [&] { return held_->IsOpen(); });
  out_.reset();
  temporary_.reset();
  // The new content stands under the path, and what follows cannot undo
  // it: the run has done its work, but must say that a power loss may
  // still bring back the old file.
  try {
    wait_.Retry([&] { fs_.SyncDirectory(names_.path()); });
  } catch (const CFileException& e) {
    try {
      done.warning = e.Message() + "; the new file stands, but a power loss may still bring back the old one";
    } catch (...) {
    }
  } catch (...) {
  }
  // Let go of before the backup goes, as on Windows it is that file.
  held_->Abandon();
  RemoveBackup();
  return done;
}

void ServicesFileTransaction::RemoveTemporary() noexcept {
  out_.reset();
  temporary_->Abandon();
  temporary_.reset();
  try {
    wait_.Retry([&] { fs_.Remove(temporary_path_); });
  } catch (...) {
  }
}
