#include "services/services_file.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

#include "platform/file.h"
#include "platform/path_lookup.h"
#include "platform/piece_reader.h"
#include "platform/stdio_file.h"
#include "platform/system_directory.h"
#include "services/rewrite.h"
#include "services/service_entry.h"

std::string GetServicesFilePath() {
  std::string path = SystemDirectory();
  for (const char* name : {"drivers", "etc", "Services"}) {
    // Found as the directory spells it, so that the replacement keeps the
    // file's own name.
    const std::string entry = FindEntry(path, name);
    path += kPathSeparator;
    path += entry;
  }
  return path;
}

namespace {
FileSystem* g_file_system = nullptr;
}  // namespace

void UseFileSystemForTesting(FileSystem* fs) { g_file_system = fs; }

namespace {

// What one run of the update works with, pass after pass.
struct UpdateRun {
  FileSystem& fs;
  // As the directory spells it; a mend may give it the spelling anew.
  std::string path;
  const std::string dir;
  const ServiceKey key;
  const EntryLine entry;
  const std::size_t buffer_size;
  HeldFileWait& wait;
  // What the last completed pass left the file as: a file that is still
  // so needs no rewrite.
  std::optional<FileIdentity> left;

  // The file's name with `suffix`, as the directory spells it at this
  // moment: what a run of either build left may be spelt either way.
  std::string Beside(const char* suffix) const {
    return dir + kPathSeparator + FindEntry(dir, path.substr(path.rfind(kPathSeparator) + 1) + suffix);
  }
  // Where the old file stands while Windows' replacement moves it aside.
  std::string BackupPath() const { return Beside(kBackupSuffix); }
};

// Removes the old file that a replacement left under the backup name. What
// cannot be removed now stays for the next run: the services file stands
// either way.
void RemoveBackup(UpdateRun& run) {
  const std::string backup = run.BackupPath();
  // Most runs find none: no failure to throw and catch for it.
  if (!run.fs.Exists(backup)) return;
  try {
    run.wait.Retry([&] { run.fs.Remove(backup); });
  } catch (...) {
  }
}

// The temporary file of one pass: created afresh, written, and then either
// put in the services file's place in one call or removed again.
class TemporaryFile {
 public:
  explicit TemporaryFile(UpdateRun& run) : run_(run), path_(run.Beside(".tmp")) {
    // A scanner may still hold the last one, which must go first.
    run.wait.Retry([&] { file_.emplace(run.fs, path_, CFile::modeCreate | CFile::modeWrite); });
    try {
      // Writes of this size already cost little beside their bytes.
      out_.emplace(*file_, std::min<std::size_t>(run.buffer_size, 64 * 1024));
    } catch (...) {
      Discard();  // no destructor runs for what was never made whole
      throw;
    }
  }
  ~TemporaryFile() {
    if (!placed_) Discard();
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  CFile& file() { return *file_; }
  CStdioFile& out() { return *out_; }

  // Puts the content written whole on the disk and then in the place of
  // `services`, which stays held until then, so that no other run can
  // rewrite it from what it was; then makes that durable and removes the
  // old file wherever the replacement left it. Returns what the services
  // file is now. Throws CFileException, leaving it as it was.
  FileIdentity CommitOver(CFile& services) {
    out_->Flush();
    file_->Sync();
    const FileIdentity written = file_->Identify();
    file_->Close();
    // Once it has been let go of, a replacement that fails is not tried
    // again in place: the pass is, from reading the file.
    const std::string backup = run_.BackupPath();
    run_.wait.Retry([&] { services.ReplaceWith(path_, backup); }, [&] { return services.IsOpen(); });
    placed_ = true;
    // The new content stands under the path: what follows cannot undo it,
    // and failing here would tell the caller the file were as it was.
    try {
      run_.wait.Retry([&] { run_.fs.SyncDirectory(run_.path); });
    } catch (...) {
    }
    // Let go of before the backup goes, as on Windows it is that file.
    services.Abandon();
    RemoveBackup(run_);
    return written;
  }

 private:
  void Discard() {
    file_->Abandon();
    try {
      run_.wait.Retry([&] { run_.fs.Remove(path_); });
    } catch (...) {
    }
  }

  UpdateRun& run_;
  const std::string path_;
  std::optional<CFile> file_;
  std::optional<CStdioFile> out_;
  bool placed_ = false;
};

// Opens the services file for the pass, held. Where the name is empty and
// the old file stands under the backup name, unheld, a replacement was cut
// short: the old file is put back first, under the name that the backup's
// spelling shows.
void OpenServices(UpdateRun& run, std::optional<CFile>& services) {
  run.wait.Retry([&] {
    try {
      services.emplace(run.fs, run.path, CFile::modeRead);
    } catch (const CFileException& e) {
      if (!e.IsFileNotFound()) throw;
      const std::string backup = run.BackupPath();
      const std::string restored = backup.substr(0, backup.size() - (sizeof kBackupSuffix - 1));
      if (!run.fs.Restore(backup, restored)) throw;
      run.path = restored;
      services.emplace(run.fs, run.path, CFile::modeRead);
    }
  });
}

// One complete rewrite of the services file through the temporary file.
// Throws CFileException, leaving the file as it was.
void RunUpdatePass(UpdateRun& run) {
  std::optional<CFile> services;
  OpenServices(run, services);
  // Left by a crash after both renames of a replacement, or by an earlier
  // pass that could not remove it.
  RemoveBackup(run);
  // What a pass left is what the rewrite makes, and the rewrite of that
  // changes nothing: a file still as it was left needs not be read again.
  if (run.left.has_value() && services->Identify() == *run.left) return;

  PieceReader in(*services, run.buffer_size);
  const Unchanged unchanged = Look(in, run.key, run.entry);
  // A file that already reads as the rewrite would make it is left as it
  // stands, as after a completed pass.
  if (unchanged.up_to_date) {
    run.left = services->Identify();
    return;
  }
  TemporaryFile temp(run);
  services->CopyAttributesTo(temp.file());
  // What stays as it is (the whole file, where only the entry is missing)
  // is copied, not read again.
  services->CopyTo(temp.file(), unchanged.size);
  in.SeekToLine(unchanged.size);
  Rewrite(in, temp.out(), run.key, run.entry, unchanged.entry_seen);
  run.left = temp.CommitOver(*services);
}

}  // namespace

namespace {

// The update or the removal: two passes, each of which may fail on its own.
UpdateResult RunAt(FileSystem& fs, const std::string& path, const std::string& name, const EntryLine& entry,
                   const UpdateOptions& options) {
  UpdateResult result;
  // Made before it may be needed: when memory has run out, it may no
  // longer be made.
  std::string out_of_memory;
  try {
    out_of_memory = path + ": out of memory";
    HeldFileWait wait(options.clock != nullptr ? *options.clock : SystemClock());
    UpdateRun run{fs, path, DirectoryOf(path), ServiceKey(name), entry, options.buffer_size, wait, std::nullopt};
    // The second pass runs whatever became of the first.
    for (int pass = 0; pass < 2; ++pass) {
      for (;;) {
        try {
          RunUpdatePass(run);
          result.ok = true;
          result.error.clear();
          wait.Stop();
          break;
        } catch (const CFileException& e) {
          if (!result.ok) result.error = e.Message();
          // Held at a step that is not tried again on its own: the pass is.
          if (result.ok || !e.IsSharingViolation() || !wait.Wait()) break;
        }
      }
    }
  } catch (const std::bad_alloc&) {
    if (!result.ok) result.error.swap(out_of_memory);
  } catch (const std::exception& e) {
    if (!result.ok) result.error = path + ": " + e.what();
  } catch (...) {
    if (!result.ok) result.error = path + ": unexpected error";
  }
  return result;
}

// The same on the system's services file, wherever it is.
UpdateResult RunOnServicesFile(const std::string& name, const EntryLine& entry) {
  std::string path;
  try {
    path = GetServicesFilePath();
  } catch (const CFileException& e) {
    UpdateResult result;
    result.error = e.Message();
    return result;
  } catch (...) {
    UpdateResult result;
    result.error = "services file: cannot be located";
    return result;
  }
  return RunAt(g_file_system ? *g_file_system : SystemFileSystem(), path, name, entry, UpdateOptions());
}

}  // namespace

UpdateResult UpdateServicesFileAt(FileSystem& fs, const std::string& path, const std::string& name,
                                  const std::string& port, const UpdateOptions& options) {
  return RunAt(fs, path, name, ServiceEntryLine(name, port), options);
}

UpdateResult RemoveServiceAt(FileSystem& fs, const std::string& path, const std::string& name,
                             const UpdateOptions& options) {
  return RunAt(fs, path, name, std::nullopt, options);
}

UpdateResult UpdateServicesFile(const std::string& name, const std::string& port) {
  return RunOnServicesFile(name, ServiceEntryLine(name, port));
}

UpdateResult RemoveServiceFromServicesFile(const std::string& name) { return RunOnServicesFile(name, std::nullopt); }
