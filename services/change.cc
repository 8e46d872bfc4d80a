#include "services/change.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "platform/base/file_exception.h"
#include "platform/files/stdio_file.h"
#include "platform/system/system.h"

void ExpectKeptElsewhere(FileSystem& fs, const std::string& services, const KeptFile& kept) {
  const FileIdentity folder = fs.Kept().IdentifyFolder(DirectoryOf(kept.path));
  const FileIdentity own = fs.Kept().IdentifyFolder(DirectoryOf(services));
  if (folder.SameFileAs(own)) {
    throw CFileException(kept.path, "stands in the services file's own folder, where nothing of a run's is kept");
  }
}

bool OpenKeptFileIfAny(std::optional<CFile>& file, FileSystem& fs, const std::string& services,
                       const KeptFile& kept) {
  try {
    file.emplace(fs, kept.path, CFile::Mode::kOwn);
  } catch (const CFileException& e) {
    // The file's own answer, in its folder once that was checked.
    if (e.IsFileNotFound()) return false;
    throw;
  }
  ExpectKeptElsewhere(fs, services, kept);
  return true;
}

namespace {

// Removes the kept file the run wrote, `made`, where the path still leads
// to that very file and it is still the run's own: opened as such, then
// removed through that handle. Throws CFileException.
void RemoveKeptFile(FileSystem& fs, const KeptFile& kept, const FileIdentity& made) {
  CFile file(fs, kept.path, CFile::Mode::kOwn);
  const FileIdentity now = file.Identify();
  if (!now.SameFileAs(made)) {
    throw CFileException(kept.path, "no longer the file this run kept its lines in, which is left as it is");
  }
  file.RemoveOpen();
}

// The same where the run fails: what cannot be removed stays, for a later
// keeping to refuse, or a later restore to find.
void RemoveKeptFileIfAny(FileSystem& fs, const KeptFile& kept, const std::optional<FileIdentity>& made) noexcept {
  if (!made.has_value()) return;
  try {
    RemoveKeptFile(fs, kept, *made);
  } catch (...) {
  }
}

}  // namespace

bool EntryChange::UpToDate(PieceReader& in) {
  unchanged_ = FindUnchangedPart(in, key(), entry_);
  return unchanged_.up_to_date;
}

void EntryChange::Write(CFile& services, PieceReader& in, ServicesFileTransaction& pass) {
  // What stays as it is (the whole file, where only the entry is missing)
  // is copied, not read again.
  services.CopyTo(pass.temporary(), unchanged_.size);
  in.SeekToLine(unchanged_.size);
  Rewrite(in, pass.out(), key(), entry_, unchanged_.entry_seen);
}

ServiceLines EntryChange::LinesLeft(std::uint64_t entries) const {
  ServiceLines left;
  for (std::uint64_t i = 0; entry_ && i < std::max<std::uint64_t>(entries, 1); ++i) left.Feed(*entry_, true);
  return left;
}

ServiceLines RestoreChange::LinesLeft(std::uint64_t) const {
  throw std::logic_error("a restore keeps no lines of its own");
}

void RestoreChange::Prepare(ServicesFileNames& names, CFile& services) {
  lines_.reset();
  file_.reset();
  nothing_kept_ = !OpenKeptFileIfAny(file_, names.fs(), names.path(), kept_);
  if (nothing_kept_) return;
  lines_.emplace(*file_, key());
  lines_->Validate();
  ExpectLinesLeft(services);
}

void RestoreChange::ExpectLinesLeft(CFile& services) const {
  if (!lines_->left().has_value()) return;  // kept by an older version, which recorded nothing of it
  PieceReader in(services, KeptLinesReader::kBufferSize);
  in.SeekToLine(StartOfLines(services));
  ServiceLines now;
  // The first of them, for the reason: enough to tell whose they are.
  std::string shown;
  constexpr std::size_t kShown = 200;
  CopyServiceLines(in, key(), [&](std::uint64_t, std::string_view piece, bool ends_line) {
    now.Feed(piece, ends_line);
    if (shown.size() < kShown) shown.append(ends_line ? std::string_view("; ") : piece.substr(0, kShown));
  });
  if (now == *lines_->left()) return;
  if (shown.size() > 2 && shown.compare(shown.size() - 2, 2, "; ") == 0) shown.resize(shown.size() - 2);
  throw CFileException(kept_.path, "not put back: the service's lines are no longer those its change left, but " +
                                       (now.count() == 0 ? std::string("none") : "\"" + shown + "\"") +
                                       ", which stay as they are");
}

std::string RestoreChange::Note() const {
  return nothing_kept_ ? kept_.path + ": nothing kept there, nothing to put back" : "";
}

void RestoreChange::Write(CFile& services, PieceReader& in, ServicesFileTransaction& pass) {
  // What stands before the lines (a byte order mark) stays.
  services.CopyTo(pass.temporary(), in.Position());
  RestoreKept(in, pass.out(), key(), *lines_);
}

void RestoreChange::Completed() {
  // Put back, the lines are kept no longer: removed through the handle
  // that was checked and read. Where it cannot be, it stays, and a later
  // restore finds it.
  lines_.reset();
  try {
    if (file_.has_value()) file_->RemoveOpen();
  } catch (...) {
  }
  file_.reset();
}

void KeepingChange::Prepare(ServicesFileNames& names, CFile& services) {
  if (!completed_) KeepLines(services);
  inner_.Prepare(names, services);
}

void KeepingChange::Completed() {
  completed_ = true;
  inner_.Completed();
}

void KeepingChange::Abandon() noexcept {
  // Lines kept for a change that was never made would put back nothing.
  RemoveKeptFileIfAny(names_.fs(), kept_, kept_file_);
  kept_file_.reset();
  inner_.Abandon();
}

void KeepingChange::KeepLines(CFile& services) {
  const FileIdentity now = services.Identify();
  if (kept_from_.has_value()) {
    if (*kept_from_ == now) return;
    RemoveKeptFile(names_.fs(), kept_, *kept_file_);
    kept_from_.reset();
    kept_file_.reset();
  }
  // What stood there first is not the run's: never written over.
  CFile kept(names_.fs(), kept_.path, CFile::Mode::kCreateNew);
  try {
    ExpectKeptElsewhere(names_.fs(), names_.path(), kept_);
    CStdioFile out(kept, CStdioFile::kLargestBuffer);
    KeptLinesWriter writer(out, service().name());
    PieceReader in(services, buffer_size_);
    const std::uint64_t first = StartOfLines(services);
    in.SeekToLine(first);
    // What each line stood before, and then the lines.
    const std::vector<std::optional<std::uint64_t>> following = LinesFollowing(in, key());
    in.SeekToLine(first);
    std::size_t line = 0;
    std::uint64_t entries = 0;
    LineState state;
    CopyServiceLines(in, key(), [&](std::uint64_t others_before, std::string_view piece, bool ends_line) {
      writer.Add(others_before, following.at(line), piece, ends_line);
      key().Feed(state, piece);
      if (ends_line) {
        if (key().Finish(state) == LineKind::kEntry) ++entries;
        state = LineState();
        ++line;
      }
    });
    writer.Finish(inner_.LinesLeft(entries));
    out.Flush();
    kept.Sync();
    warning_.clear();
    try {
      names_.fs().SyncDirectory(kept_.path);
    } catch (const CFileException& e) {
      // Another program holds the folder, sharing only reading: the file
      // stands and was put on the disk, only its name may not be yet.
      if (!e.IsSharingViolation()) throw;
      warning_ = e.Message() + "; the kept lines stand, but a power loss may still take them away";
    }
    kept_file_ = kept.Identify();
    kept.Close();
  } catch (...) {
    // Half a file of kept lines, or one whose name may not last, would be
    // refused or lost: none of the run's own is left.
    try {
      if (kept.IsOpen()) kept.RemoveOpen();
    } catch (...) {
    }
    // Let go of by a close that failed: found again as the file it was.
    if (!kept.IsOpen()) RemoveKeptFileIfAny(names_.fs(), kept_, kept_file_);
    kept_file_.reset();
    throw;
  }
  kept_from_ = now;
}
