#include "services/services_file.h"

#include <algorithm>
#include <cstring>
#include <new>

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

// The temporary file of one pass: created afresh, and removed again unless
// it has taken the services file's place.
class TemporaryFile {
 public:
  TemporaryFile(FileSystem& fs, const std::string& path, std::size_t buffer_size)
      : fs_(fs), path_(path), file_(fs, path, CFile::modeCreate | CFile::modeWrite, buffer_size) {}
  ~TemporaryFile() {
    if (placed_) return;
    file_.Abandon();
    try {
      fs_.Remove(path_);
    } catch (...) {
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  CStdioFile& file() { return file_; }
  void Placed() { placed_ = true; }

 private:
  FileSystem& fs_;
  const std::string& path_;
  CStdioFile file_;
  bool placed_ = false;
};

}  // namespace

void RunUpdatePass(FileSystem& fs, const std::string& path, const std::string& temp_path,
                   const std::string& name, const std::string& port, std::size_t buffer_size,
                   std::optional<FileIdentity>* left) {
  CStdioFile services(fs, path, CFile::modeRead, buffer_size);
  // What a pass left is what the rewrite makes, and the rewrite of that
  // changes nothing: a file still as it was left needs not be read again.
  if (left != nullptr && left->has_value() && fs.Identify(services.m_hFile) == **left) return;
  const ServiceKey key(name);
  const std::string entry = ServiceEntryLine(name, port);
  // A file that already reads as the rewrite would make it is left as it
  // stands, as after a completed pass.
  bool entry_written = false;
  if (!Rewrite(services, nullptr, key, entry, entry_written)) {
    if (left != nullptr) *left = fs.Identify(services.m_hFile);
    return;
  }

  TemporaryFile temp(fs, temp_path, buffer_size);
  fs.CopyAttributes(services.m_hFile, temp.file().m_hFile);
  // What comes before the first change (the whole file, where only the
  // entry is missing) is copied as it is, not read again.
  temp.file().CopyPrefix(services, services.Position());
  Rewrite(services, &temp.file(), key, entry, entry_written);

  // The new content is whole on the disk before it takes the old one's
  // place, and the services file stays held until then, so that no other
  // run can rewrite it from what it was.
  temp.file().Sync();
  const FileIdentity written = fs.Identify(temp.file().m_hFile);
  temp.file().Close();
  fs.Replace(temp_path, path, services.m_hFile);
  temp.Placed();
  if (left != nullptr) *left = written;
  // The new content now stands under the path, so the pass has done its
  // work: what follows cannot undo it, and failing here would tell the
  // caller the file were as it was.
  try {
    fs.SyncDirectory(path);
    services.Close();
  } catch (...) {
  }
}

UpdateResult UpdateServicesFileAt(FileSystem& fs, const std::string& path, const std::string& name,
                                  const std::string& port, const UpdateOptions& options) {
  UpdateResult result;
  // Made before it may be needed: when memory has run out, it may no
  // longer be made.
  std::string out_of_memory;
  try {
    out_of_memory = path + ": out of memory";
    Clock& clock = options.clock != nullptr ? *options.clock : SystemClock();
    const std::string temp_path = path + ".tmp";
    std::optional<FileIdentity> left;
    bool held = false;
    try {
      RunUpdatePass(fs, path, temp_path, name, port, options.buffer_size, &left);
      result.ok = true;
    } catch (const CFileException& e) {
      result.error = e.Message();
      held = e.IsSharingViolation();
    }
    // The second pass runs whatever became of the first. Where another
    // process held the file, it waits for it to let go.
    const std::uint64_t deadline = clock.NowMilliseconds() + kHeldFileWaitMilliseconds;
    for (unsigned poll = kFirstPollMilliseconds;; poll = std::min(2 * poll, kLongestPollMilliseconds)) {
      try {
        RunUpdatePass(fs, path, temp_path, name, port, options.buffer_size, &left);
        result.ok = true;
        result.error.clear();
        break;
      } catch (const CFileException& e) {
        if (!result.ok) result.error = e.Message();
        const std::uint64_t now = clock.NowMilliseconds();
        if (!held || !e.IsSharingViolation() || now >= deadline) break;
        clock.Sleep(static_cast<unsigned>(std::min<std::uint64_t>(poll, deadline - now)));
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
