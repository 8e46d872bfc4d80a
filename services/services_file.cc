#include "services/services_file.h"

#include <new>
#include <optional>

#include "platform/file.h"
#include "platform/piece_reader.h"
#include "platform/stdio_file.h"
#include "platform/system.h"
#include "services/kept_lines.h"
#include "services/rewrite.h"
#include "services/service_entry.h"
#include "services/transaction.h"

namespace {
FileSystem* g_file_system = nullptr;

FileSystem& FileSystemInUse() { return g_file_system ? *g_file_system : SystemFileSystem(); }
}  // namespace

void UseFileSystemForTesting(FileSystem* fs) { g_file_system = fs; }

std::string GetServicesFilePath() { return ServicesFileNames::Locate(FileSystemInUse(), SystemDirectory()); }

namespace {

// What one run of the update or the removal works with, pass after pass.
struct UpdateRun {
  ServicesFileNames names;
  HeldFileWait& wait;
  const std::string name;
  const ServiceKey key;
  const EntryLine entry;
  const std::size_t buffer_size;
  // Where the service's lines are kept before the change (empty: they are
  // not), which file they were kept from, and the kept file itself.
  const std::string keep;
  std::optional<FileIdentity> kept_from;
  std::optional<FileIdentity> kept_file;
  // Where the lines to put back were kept, for a restore (empty: none).
  const std::string restore;
  // What the last completed pass left the file as: a file that is still
  // so needs no rewrite.
  std::optional<FileIdentity> last_written;
  // Why what a pass replaced may not survive a power loss.
  std::string warning;
};

// Refuses a kept file in the services file's own folder, however the two
// are spelt: a run's own names there (Services.tmp, its .bak) are
// removed by every run, and nothing else of a run's stays there.
void ExpectKeptElsewhere(ServicesFileNames& names, const std::string& kept) {
  const FileIdentity folder = names.fs().IdentifyFolder(DirectoryOf(kept));
  const FileIdentity services = names.fs().IdentifyFolder(DirectoryOf(names.path()));
  if (folder.device == services.device && folder.index == services.index) {
    throw CFileException(kept, "stands in the services file's own folder, where nothing of a run's is kept");
  }
}

// Removes the kept file the run wrote, `made`, where the path still leads
// to that very file and it is still the run's own: opened as such, then
// removed through that handle. Throws CFileException.
void RemoveKeptFile(FileSystem& fs, const std::string& path, const FileIdentity& made) {
  CFile kept(fs, path, CFile::modeRead | CFile::modeReadOwn);
  const FileIdentity now = kept.Identify();
  if (now.device != made.device || now.index != made.index) {
    throw CFileException(path, "no longer the file this run kept its lines in, which is left as it is");
  }
  kept.RemoveOpen();
}

// The same where the run fails: what cannot be removed stays, for a later
// keeping to refuse, or a later restore to find.
void RemoveKeptFileIfAny(FileSystem& fs, const std::string& path, const std::optional<FileIdentity>& made) noexcept {
  if (!made.has_value()) return;
  try {
    RemoveKeptFile(fs, path, *made);
  } catch (...) {
  }
}

// Keeps the service's lines as they stand in the held file, durable, in a
// file of the run's own, before anything changes. Kept anew only where
// another process changed the file after an earlier pass kept them and
// before any pass completed: once one has, the file holds the run's own
// change, and the lines kept before it are the ones to put back.
void KeepLines(UpdateRun& run, CFile& services) {
  if (run.kept_from.has_value() && run.last_written.has_value()) return;
  const FileIdentity now = services.Identify();
  if (run.kept_from.has_value()) {
    if (*run.kept_from == now) return;
    RemoveKeptFile(run.names.fs(), run.keep, *run.kept_file);
    run.kept_from.reset();
    run.kept_file.reset();
  }
  // What stood there first is not the run's: never written over.
  CFile kept(run.names.fs(), run.keep, CFile::modeCreate | CFile::modeCreateNew | CFile::modeWrite);
  try {
    ExpectKeptElsewhere(run.names, run.keep);
    CStdioFile out(kept, 64 * 1024);
    KeptLinesWriter writer(out, run.name);
    PieceReader in(services, run.buffer_size);
    // What each line stood before, and then the lines.
    const std::vector<std::optional<std::uint64_t>> following = LinesFollowing(in, run.key);
    in.SeekToLine(0);
    std::size_t line = 0;
    CopyServiceLines(in, run.key, [&](std::uint64_t others_before, std::string_view piece, bool ends_line) {
      writer.Add(others_before, following.at(line), piece, ends_line);
      if (ends_line) ++line;
    });
    writer.Finish();
    out.Flush();
    kept.Sync();
    run.names.fs().SyncDirectory(run.keep);
    run.kept_file = kept.Identify();
    kept.Close();
  } catch (...) {
    // Half a file of kept lines, or one whose name may not last, would be
    // refused or lost: none of the run's own is left.
    try {
      if (kept.IsOpen()) kept.RemoveOpen();
    } catch (...) {
    }
    // Let go of by a close that failed: found again as the file it was.
    if (!kept.IsOpen()) RemoveKeptFileIfAny(run.names.fs(), run.keep, run.kept_file);
    run.kept_file.reset();
    throw;
  }
  run.kept_from = now;
}

// The restore's rewrite: the kept lines read whole first, so that a file
// that is none is refused before anything is written.
void RestorePass(UpdateRun& run, ServicesFileTransaction& pass) {
  CFile kept(run.names.fs(), run.restore, CFile::modeRead | CFile::modeReadOwn);
  ExpectKeptElsewhere(run.names, run.restore);
  KeptLinesReader lines(kept, run.key);
  lines.Validate();
  CFile& services = pass.held();
  PieceReader in(services, run.buffer_size);
  pass.BeginRewrite(run.buffer_size);
  services.CopyAttributesTo(pass.temporary());
  RestoreKept(in, pass.out(), run.key, lines);
  Committed done = pass.Commit();
  run.last_written = done.file;
  run.warning = std::move(done.warning);
  // Put back, the lines are kept no longer: removed through the handle
  // that was checked and read. Where it cannot be, it stays, and a later
  // restore finds it.
  try {
    kept.RemoveOpen();
  } catch (...) {
  }
}

// One complete rewrite of the services file through the temporary file.
// Throws CFileException, leaving the file as it was.
void RunUpdatePass(UpdateRun& run) {
  ServicesFileTransaction pass(run.names, run.wait);
  pass.Hold();
  CFile& services = pass.held();
  // What a pass left is what the rewrite makes, and the rewrite of that
  // changes nothing: a file still as it was left needs not be read again.
  if (run.last_written.has_value() && services.Identify() == *run.last_written) return;
  if (!run.restore.empty()) {
    RestorePass(run, pass);
    return;
  }
  if (!run.keep.empty()) KeepLines(run, services);

  PieceReader in(services, run.buffer_size);
  const UnchangedPart unchanged = FindUnchangedPart(in, run.key, run.entry);
  // A file that already reads as the rewrite would make it is left as it
  // stands, as after a completed pass.
  if (unchanged.up_to_date) {
    run.last_written = services.Identify();
    return;
  }
  pass.BeginRewrite(run.buffer_size);
  services.CopyAttributesTo(pass.temporary());
  // What stays as it is (the whole file, where only the entry is missing)
  // is copied, not read again.
  services.CopyTo(pass.temporary(), unchanged.size);
  in.SeekToLine(unchanged.size);
  Rewrite(in, pass.out(), run.key, run.entry, unchanged.entry_seen);
  Committed done = pass.Commit();
  run.last_written = done.file;
  run.warning = std::move(done.warning);
}

}  // namespace

namespace {

// The update or the removal: two passes, each of which may fail on its own.
RunResult RunAt(FileSystem& fs, const std::string& path, const std::string& name, const EntryLine& entry,
                const RunOptions& options, const std::string& restore = std::string()) {
  RunResult result;
  // Made before it may be needed: when memory has run out, it may no
  // longer be made.
  std::string out_of_memory;
  try {
    out_of_memory = path + ": out of memory";
    HeldFileWait wait(options.clock != nullptr ? *options.clock : SystemClock());
    UpdateRun run{ServicesFileNames(fs, path), wait, name, ServiceKey(name), entry, options.buffer_size,
                  options.keep, std::nullopt, std::nullopt, restore, std::nullopt, {}};
    // Two passes, as the program always ran: the second runs whatever
    // became of the first, so that an obstacle the first met and that has
    // passed since still ends in the change; one that finds the file as
    // the first left it reads nothing more.
    for (int pass = 0; pass < 2; ++pass) {
      for (;;) {
        try {
          RunUpdatePass(run);
          result.ok = true;
          result.error.clear();
          result.warning = run.warning;
          wait.Stop();
          break;
        } catch (const CFileException& e) {
          if (!result.ok) result.error = e.Message();
          // Held at a step that is not tried again on its own: the pass is.
          if (result.ok || !wait.BeginPassAgain(e)) break;
        }
      }
    }
    // Lines kept for a change that was never made would put back nothing.
    if (!result.ok) RemoveKeptFileIfAny(fs, run.keep, run.kept_file);
  } catch (const std::bad_alloc&) {
    if (!result.ok) result.error.swap(out_of_memory);
  } catch (const std::exception& e) {
    if (!result.ok) result.error = path + ": " + e.what();
  } catch (...) {
    if (!result.ok) result.error = path + ": unexpected error";
  }
  return result;
}

// The file's path, or why it cannot be had.
bool LocateServicesFile(std::string& path, std::string& error) {
  try {
    path = GetServicesFilePath();
    return true;
  } catch (const CFileException& e) {
    error = e.Message();
  } catch (...) {
    error = "services file: cannot be located";
  }
  return false;
}

// The same on the system's services file, wherever it is.
RunResult RunOnServicesFile(const std::string& name, const EntryLine& entry, const std::string& keep) {
  RunResult result;
  std::string path;
  if (!LocateServicesFile(path, result.error)) return result;
  RunOptions options;
  options.keep = keep;
  return RunAt(FileSystemInUse(), path, name, entry, options);
}

}  // namespace

RunResult UpdateServicesFileAt(FileSystem& fs, const std::string& path, const std::string& name,
                               const std::string& port, const RunOptions& options) {
  return RunAt(fs, path, name, ServiceEntryLine(name, port), options);
}

RunResult RemoveServiceAt(FileSystem& fs, const std::string& path, const std::string& name,
                          const RunOptions& options) {
  return RunAt(fs, path, name, std::nullopt, options);
}

RunResult RestoreServiceAt(FileSystem& fs, const std::string& path, const std::string& name,
                           const std::string& kept, const RunOptions& options) {
  RunOptions restoring = options;
  restoring.keep.clear();
  return RunAt(fs, path, name, std::nullopt, restoring, kept);
}


namespace {

// Runs a look (a check's or a query's): false where it failed, with why,
// naming the file, in `error`.
template <typename Body>
bool Looked(const std::string& path, std::string& error, Body body) noexcept {
  // Made before it may be needed: when memory has run out, it may no
  // longer be made.
  std::string out_of_memory;
  try {
    out_of_memory = path + ": out of memory";
    body();
    error.clear();
    return true;
  } catch (const CFileException& e) {
    try {
      error = e.Message();
      return false;
    } catch (...) {
    }
  } catch (const std::bad_alloc&) {
  } catch (const std::exception& e) {
    try {
      error = path + ": " + e.what();
      return false;
    } catch (...) {
    }
  } catch (...) {
    try {
      error = path + ": unexpected error";
      return false;
    } catch (...) {
    }
  }
  error.swap(out_of_memory);
  return false;
}

// The look of a check or a query: the file is opened sharing everything
// and given to `look`. Where nothing stands under the name but the old
// file under the backup name, a run may be between the two moves of its
// replacement: the look is tried again, within the same bound as a run's
// waits, and once that is over it is a crash's leftover, which the next
// run puts back: `leftover` is given the backup's name instead. A hold
// that keeps even readers out is waited for within that bound too, while
// `again()` allows it. Throws CFileException.
template <typename Look, typename Leftover, typename Again>
void LookAtServicesFile(FileSystem& fs, const std::string& path, const RunOptions& options, Look look,
                        Leftover leftover, Again again) {
  HeldFileWait wait(options.clock != nullptr ? *options.clock : SystemClock());
  // Nothing of it is held or mended.
  ServicesFileNames names(fs, path);
  for (;;) {
    try {
      CFile services(fs, names.path(), CFile::modeRead | CFile::shareDenyNone);
      look(services);
      return;
    } catch (const CFileException& e) {
      // Spelt otherwise by a replacement that was moving it meanwhile.
      if (e.IsFileNotFound() && names.Respell()) continue;
      const std::string backup = e.IsFileNotFound() ? names.Beside(kBackupSuffix) : std::string();
      if (!backup.empty() && fs.Exists(backup)) {
        // Between a replacement's two moves, or left so by a crash.
        if (wait.Wait()) continue;
        leftover(backup);
        return;
      }
      if (!e.IsSharingViolation() || !again() || !wait.Wait()) throw;
    }
  }
}

}  // namespace

RunResult DiscardKeptLinesAt(FileSystem& fs, const std::string& kept, const std::string& name) {
  RunResult result;
  result.ok = Looked(kept, result.error, [&] {
    CFile file(fs, kept, CFile::modeRead | CFile::modeReadOwn);
    const ServiceKey key(name);
    KeptLinesReader(file, key).Validate();
    // The file checked, through the handle it was checked by.
    file.RemoveOpen();
    file.Close();
  });
  return result;
}

CheckResult CheckAt(FileSystem& fs, const std::string& path, const std::string& name,
                    const std::optional<std::string>& port, const RunOptions& options) {
  CheckResult result;
  const bool looked = Looked(path, result.error, [&] {
    const EntryLine entry = port ? EntryLine(ServiceEntryLine(name, *port)) : std::nullopt;
    const ServiceKey key(name);
    LookAtServicesFile(
        fs, path, options,
        [&](CFile& services) {
          PieceReader in(services, options.buffer_size);
          result.answer =
              FindUnchangedPart(in, key, entry).up_to_date ? CheckResult::kInPlace : CheckResult::kWouldChange;
        },
        [&](const std::string&) { result.answer = CheckResult::kWouldChange; }, [] { return true; });
  });
  if (!looked) result.answer = CheckResult::kCannotTell;
  return result;
}

QueryResult QueryAt(FileSystem& fs, const std::string& path, const std::string& name, const LineSink& out,
                    const RunOptions& options) {
  QueryResult result;
  // Once a line was given, a look begun again would give it twice.
  bool given = false;
  const PlacedLineSink counted = [&](std::uint64_t, std::string_view piece, bool ends_line) {
    given = true;
    out(piece, ends_line);
  };
  const bool looked = Looked(path, result.error, [&] {
    const ServiceKey key(name);
    const auto copy = [&](CFile& file) {
      PieceReader in(file, options.buffer_size);
      result.answer = CopyServiceLines(in, key, counted) ? QueryResult::kFound : QueryResult::kNone;
    };
    LookAtServicesFile(
        fs, path, options, copy,
        [&](const std::string& backup) {
          CFile old(fs, backup, CFile::modeRead | CFile::shareDenyNone);
          copy(old);
        },
        [&] { return !given; });
  });
  if (!looked) result.answer = QueryResult::kCannotTell;
  return result;
}

CheckResult CheckServicesFile(const std::string& name, const std::optional<std::string>& port) {
  CheckResult result;
  std::string path;
  if (!LocateServicesFile(path, result.error)) return result;
  return CheckAt(FileSystemInUse(), path, name, port, RunOptions());
}

RunResult UpdateServicesFile(const std::string& name, const std::string& port, const std::string& keep) {
  return RunOnServicesFile(name, ServiceEntryLine(name, port), keep);
}

RunResult RemoveServiceFromServicesFile(const std::string& name, const std::string& keep) {
  return RunOnServicesFile(name, std::nullopt, keep);
}

RunResult RestoreServicesFile(const std::string& name, const std::string& kept) {
  RunResult result;
  std::string path;
  if (!LocateServicesFile(path, result.error)) return result;
  return RestoreServiceAt(FileSystemInUse(), path, name, kept, RunOptions());
}

RunResult DiscardKeptLines(const std::string& kept, const std::string& name) {
  return DiscardKeptLinesAt(FileSystemInUse(), kept, name);
}

QueryResult QueryServicesFile(const std::string& name, const LineSink& out) {
  QueryResult result;
  std::string path;
  if (!LocateServicesFile(path, result.error)) return result;
  return QueryAt(FileSystemInUse(), path, name, out, RunOptions());
}
