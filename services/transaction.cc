#include "services/transaction.h"

#include <algorithm>
#include <vector>

#include "platform/system.h"

ServicesFileTransaction::ServicesFileTransaction(FileSystem& fs, const std::string& path, HeldFileWait& wait)
    : fs_(fs), path_(path), dir_(DirectoryOf(path)), wait_(wait) {}

std::string ServicesFileTransaction::Name() const { return path_.substr(path_.rfind(kPathSeparator) + 1); }

std::string ServicesFileTransaction::Beside(const char* suffix) const {
  return dir_ + kPathSeparator + FindEntry(dir_, Name() + suffix);
}

bool ServicesFileTransaction::Respell() {
  const std::string now = dir_ + kPathSeparator + FindEntry(dir_, Name());
  if (now == path_ || !fs_.Exists(now)) return false;
  path_ = now;
  return true;
}

void ServicesFileTransaction::Hold(std::optional<CFile>& services) {
  wait_.Retry([&] {
    try {
      services.emplace(fs_, path_, CFile::modeRead);
    } catch (const CFileException& e) {
      if (!e.IsFileNotFound()) throw;
      if (Respell()) {
        services.emplace(fs_, path_, CFile::modeRead);
        return;
      }
      const std::string backup = Beside(kBackupSuffix);
      const std::string restored = backup.substr(0, backup.size() - (sizeof kBackupSuffix - 1));
      if (!fs_.Restore(backup, restored)) throw;
      path_ = restored;
      services.emplace(fs_, path_, CFile::modeRead);
    }
  });
  // One look at the directory for both names; the mend above needed one
  // of its own, as there was no file to hold yet.
  const std::vector<std::string> names = FindEntries(dir_, {Name() + ".tmp", Name() + kBackupSuffix});
  temporary_path_ = dir_ + kPathSeparator + names[0];
  backup_path_ = dir_ + kPathSeparator + names[1];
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

TemporaryFile::TemporaryFile(ServicesFileTransaction& transaction, std::size_t buffer_size)
    : transaction_(transaction), path_(transaction.temporary_path()) {
  // A scanner may still hold the last one, which must go first.
  transaction.wait().Retry([&] { file_.emplace(transaction.fs(), path_, CFile::modeCreate | CFile::modeWrite); });
  try {
    // Writes of this size already cost little beside their bytes.
    out_.emplace(*file_, std::min<std::size_t>(buffer_size, 64 * 1024));
  } catch (...) {
    Discard();  // no destructor runs for what was never made whole
    throw;
  }
}

TemporaryFile::~TemporaryFile() {
  if (!placed_) Discard();
}

FileIdentity TemporaryFile::CommitOver(CFile& services) {
  out_->Flush();
  file_->Sync();
  const FileIdentity written = file_->Identify();
  file_->Close();
  // Once it has been let go of, a replacement that fails is not tried
  // again in place: the pass is, from reading the file.
  transaction_.wait().Retry([&] { services.ReplaceWith(path_, transaction_.backup_path()); },
                            [&] { return services.IsOpen(); });
  placed_ = true;
  // The new content stands under the path: what follows cannot undo it,
  // and failing here would tell the caller the file were as it was.
  try {
    transaction_.wait().Retry([&] { transaction_.fs().SyncDirectory(transaction_.path()); });
  } catch (...) {
  }
  // Let go of before the backup goes, as on Windows it is that file.
  services.Abandon();
  transaction_.RemoveBackup();
  return written;
}

void TemporaryFile::Discard() {
  file_->Abandon();
  try {
    transaction_.wait().Retry([&] { transaction_.fs().Remove(path_); });
  } catch (...) {
  }
}
