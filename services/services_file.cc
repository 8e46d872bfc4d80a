#include "services/services_file.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

#include "platform/path_lookup.h"
#include "platform/system_directory.h"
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

// Whether a line read in pieces is byte for byte the entry line.
class SameAs {
 public:
  explicit SameAs(std::string_view text) : text_(text) {}
  void Feed(std::string_view piece) {
    same_ = same_ && piece.size() <= text_.size() - at_ &&
            std::memcmp(piece.data(), text_.data() + at_, piece.size()) == 0;
    at_ += piece.size();
  }
  bool Whole() const { return same_ && at_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  bool same_ = true;
};

bool EndsInCr(std::string_view text, bool before) {
  return text.empty() ? before : text.back() == '\r';
}

// Reads the services file on from where it stands and gives the service its
// entry, writing each line as the rewrite makes it to `temp`. Without
// `temp` it only looks: it stops at the first line the rewrite would
// change and sets the file back to where that line starts. Returns whether
// the rewrite differs from the file.
bool Rewrite(CStdioFile& services, CStdioFile* temp, const ServiceKey& key, const std::string& entry,
             bool& entry_written) {
  bool changed = false;
  CStdioFile::Piece piece;
  while (services.ReadPiece(piece)) {
    const std::uint64_t start = services.LineOffset();
    LineState state;
    SameAs same(entry);
    bool ends_in_cr = false;
    bool one_piece = true;
    // Most lines are told by their first piece; a longer one is read on
    // until its first field has ended, and the service's to its end.
    for (;;) {
      key.Feed(state, piece.text);
      if (temp == nullptr && state.phase != LineState::kOther) same.Feed(piece.text);
      ends_in_cr = EndsInCr(piece.text, ends_in_cr);
      if (piece.ends_line || state.phase == LineState::kOther) break;
      services.ReadPiece(piece);
      one_piece = false;
    }
    const LineKind kind = key.Finish(state);

    if (kind == LineKind::kOther && piece.ends_line && one_piece) {
      // Most lines: read whole, passed through whole. Line ends are "",
      // "\n" or "\r\n", told apart by their sizes.
      if (!changed && services.LineEnd().size() != CStdioFile::LineEndAfter(ends_in_cr).size()) {
        changed = true;
        if (temp == nullptr) break;
      }
      if (temp != nullptr) temp->WriteLine(piece.text);
      continue;
    }
    if (kind == LineKind::kOther) {
      // Passed through in pieces, from its start.
      if (temp != nullptr && !one_piece) {
        services.SeekToLine(start);
        services.ReadPiece(piece);
      }
      for (;;) {
        ends_in_cr = EndsInCr(piece.text, ends_in_cr);
        if (temp != nullptr) temp->Write(piece.text);
        if (piece.ends_line) break;
        services.ReadPiece(piece);
      }
      const std::string_view line_end = CStdioFile::LineEndAfter(ends_in_cr);
      if (!changed && services.LineEnd().size() != line_end.size()) {
        changed = true;
        if (temp == nullptr) break;
      }
      if (temp != nullptr) temp->Write(line_end);
      continue;
    }

    if (!changed && (kind == LineKind::kDropped || !same.Whole() ||
                     services.LineEnd().size() != CStdioFile::LineEndAfter(false).size())) {
      changed = true;
      if (temp == nullptr) break;
    }
    if (kind == LineKind::kEntry) {
      entry_written = true;
      if (temp != nullptr) temp->WriteLine(entry);
    }
  }
  if (changed && temp == nullptr) {
    services.SeekToLine(services.LineOffset());
    return true;
  }
  if (!entry_written) {
    if (temp != nullptr) temp->WriteLine(entry);
    changed = true;
  }
  return changed;
}

// What one run of the update works with, pass after pass.
struct UpdateRun {
  FileSystem& fs;
  const std::string& path;
  const std::string temp_path;
  const ServiceKey key;
  const std::string entry;
  const std::size_t buffer_size;
  HeldFileWait& wait;
  // What the last completed pass left the file as: a file that is still
  // so needs no rewrite.
  std::optional<FileIdentity> left;

  // Where the old file stands while Windows' replacement moves it aside,
  // in whatever case the directory holds the name.
  std::string BackupPath() const {
    const std::string dir = DirectoryOf(path);
    return dir + kPathSeparator + FindEntry(dir, path.substr(dir.size() + 1) + kBackupSuffix);
  }
};

// The temporary file of one pass: created afresh, and removed again unless
// it has taken the services file's place.
class TemporaryFile {
 public:
  explicit TemporaryFile(UpdateRun& run) : run_(run) {
    // A scanner may still hold the last one, which must go first.
    run.wait.Retry(
        [&] { file_.emplace(run.fs, run.temp_path, CFile::modeCreate | CFile::modeWrite, run.buffer_size); });
  }
  ~TemporaryFile() {
    if (placed_) return;
    file_->Abandon();
    try {
      run_.wait.Retry([&] { run_.fs.Remove(run_.temp_path); });
    } catch (...) {
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  CStdioFile& file() { return *file_; }
  void Placed() { placed_ = true; }

 private:
  UpdateRun& run_;
  std::optional<CStdioFile> file_;
  bool placed_ = false;
};

// Opens the services file for the pass, held. Where the name is empty and
// the old file stands under the backup name, unheld, a replacement was cut
// short: the old file is put back first.
void OpenServices(UpdateRun& run, const std::string& backup, std::optional<CStdioFile>& services) {
  run.wait.Retry([&] {
    try {
      services.emplace(run.fs, run.path, CFile::modeRead, run.buffer_size);
    } catch (const CFileException& e) {
      if (!e.IsFileNotFound() || !run.fs.Restore(backup, run.path)) throw;
      services.emplace(run.fs, run.path, CFile::modeRead, run.buffer_size);
    }
  });
}

// Removes the old file that a replacement left under the backup name. What
// cannot be removed now stays for the next run: the services file stands
// either way.
void RemoveBackup(UpdateRun& run, const std::string& backup) {
  try {
    run.wait.Retry([&] { run.fs.Remove(backup); });
  } catch (...) {
  }
}

// One complete rewrite of the services file through the temporary file.
// Throws CFileException, leaving the file as it was.
void RunUpdatePass(UpdateRun& run) {
  FileSystem& fs = run.fs;
  const std::string backup = run.BackupPath();
  std::optional<CStdioFile> services;
  OpenServices(run, backup, services);
  // Left by a crash after both renames of a replacement, or by an earlier
  // pass that could not remove it.
  RemoveBackup(run, backup);
  // What a pass left is what the rewrite makes, and the rewrite of that
  // changes nothing: a file still as it was left needs not be read again.
  if (run.left.has_value() && fs.Identify(services->m_hFile) == *run.left) return;
  // A file that already reads as the rewrite would make it is left as it
  // stands, as after a completed pass.
  bool entry_written = false;
  if (!Rewrite(*services, nullptr, run.key, run.entry, entry_written)) {
    run.left = fs.Identify(services->m_hFile);
    return;
  }

  TemporaryFile temp(run);
  fs.CopyAttributes(services->m_hFile, temp.file().m_hFile);
  // What comes before the first change (the whole file, where only the
  // entry is missing) is copied as it is, not read again.
  temp.file().CopyPrefix(*services, services->Position());
  Rewrite(*services, &temp.file(), run.key, run.entry, entry_written);

  // The new content is whole on the disk before it takes the old one's
  // place, and the services file stays held until then, so that no other
  // run can rewrite it from what it was. Once it has been let go, a
  // replacement that fails is not tried again: the pass is, from the start.
  temp.file().Sync();
  const FileIdentity written = fs.Identify(temp.file().m_hFile);
  temp.file().Close();
  FileId& held = services->m_hFile;
  run.wait.Retry([&] { fs.Replace(run.temp_path, run.path, backup, held); }, [&] { return held != kNoFile; });
  temp.Placed();
  run.left = written;
  // The new content now stands under the path, so the pass has done its
  // work: what follows cannot undo it, and failing here would tell the
  // caller the file were as it was.
  try {
    run.wait.Retry([&] { fs.SyncDirectory(run.path); });
    services->Close();
  } catch (...) {
  }
  RemoveBackup(run, backup);
}

}  // namespace

UpdateResult UpdateServicesFileAt(FileSystem& fs, const std::string& path, const std::string& name,
                                  const std::string& port, const UpdateOptions& options) {
  UpdateResult result;
  // Made before it may be needed: when memory has run out, it may no
  // longer be made.
  std::string out_of_memory;
  try {
    out_of_memory = path + ": out of memory";
    HeldFileWait wait(options.clock != nullptr ? *options.clock : SystemClock());
    UpdateRun run{fs, path, path + ".tmp", ServiceKey(name), ServiceEntryLine(name, port),
                  options.buffer_size, wait, std::nullopt};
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

UpdateResult UpdateServicesFile(const std::string& name, const std::string& port) {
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
  return UpdateServicesFileAt(g_file_system ? *g_file_system : SystemFileSystem(), path, name, port);
}
