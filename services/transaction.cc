#include "services/transaction.h"

#include <algorithm>

#include "platform/system.h"

ServicesFileTransaction::ServicesFileTransaction(FileSystem& fs, const std::string& path, HeldFileWait& wait)
    : fs_(fs), path_(path), dir_(DirectoryOf(path)), wait_(wait) {}

std::string ServicesFileTransaction::Beside(const char* suffix) const {
  return dir_ + kPathSeparator + FindEntry(dir_, path_.substr(path_.rfind(kPathSeparator) + 1) + suffix);
}

void ServicesFileTransaction::Hold(std::optional<CFile>& services) {
  wait_.Retry([&] {
    try {
      services.emplace(fs_, path_, CFile::modeRead);
    } catch (const CFileException& e) {
      if (!e.IsFileNotFound()) throw;
      const std::string backup = Beside(kBackupSuffix);
      const std::string restored = backup.substr(0, backup.size() - (sizeof kBackupSuffix - 1));
      if (!fs_.Restore(backup, restored)) throw;
      path_ = restored;
      services.emplace(fs_, path_, CFile::modeRead);
    }
  });
  // Left by a crash after both renames of a replacement, or by an earlier
  // pass that could not remove it.
  RemoveBackup();
}

void ServicesFileTransaction::RemoveBackup() {
  const std::string backup = Beside(kBackupSuffix);
  // Most runs find none: no failure to throw and catch for it.
  if (!fs_.Exists(backup)) return;
  try {
    wait_.Retry([&] { fs_.Remove(backup); });
  } catch (...) {
  }
}

TemporaryFile::TemporaryFile(ServicesFileTransaction& transaction, std::size_t buffer_size)
    : transaction_(transaction), path_(transaction.Beside(".tmp")) {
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
  const std::string backup = transaction_.Beside(kBackupSuffix);
  transaction_.wait().Retry([&] { services.ReplaceWith(path_, backup); }, [&] { return services.IsOpen(); });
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
