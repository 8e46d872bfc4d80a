#include "services/services_file.h"

#include <new>
#include <optional>

#include "platform/files/file.h"
#include "platform/files/piece_reader.h"
#include "platform/files/stdio_file.h"
#include "platform/system/system.h"
#include "services/change.h"
#include "services/kept_lines.h"
#include "services/rewrite.h"
#include "services/service_entry.h"
#include "services/transaction.h"

std::string GetServicesFilePath(FileSystem& fs) { return ServicesFileNames::Locate(fs, SystemDirectory()); }

namespace {

// Runs `body`; where it throws, `error` says why, naming `what` (the file
// it was about) where the exception does not, and false. The one rule by
// which every run and look turns a failure into its reason line.
template <typename Body>
bool Attempt(const std::string& what, std::string& error, Body body) noexcept {
  // Made before it may be needed: when memory has run out, it may no
  // longer be made.
  std::string out_of_memory;
  try {
    out_of_memory = what + ": out of memory";
    body();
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
      error = what + ": " + e.what();
      return false;
    } catch (...) {
    }
  } catch (...) {
    try {
      error = what + ": unexpected error";
      return false;
    } catch (...) {
    }
  }
  error.swap(out_of_memory);
  return false;
}

HeldFileWait WaitOf(const RunOptions& options) {
  return HeldFileWait(options.clock != nullptr ? *options.clock : SystemClock());
}

// What a run's passes share.
struct Passes {
  ServicesFileNames& names;
  HeldFileWait& wait;
  Change& change;
  const std::size_t buffer_size;
  // What the last completed pass left the file as: a file that is still
  // so needs no rewrite.
  std::optional<FileIdentity> last_written;
  // Why what a pass replaced may not survive a power loss.
  std::string warning;
};

// One complete pass: the file held, the change made through the temporary
// file, or the file found as the change would leave it. Throws
// CFileException, leaving the file as it was.
void RunPass(Passes& run) {
  ServicesFileTransaction pass(run.names, run.wait);
  pass.Hold();
  CFile& services = pass.held();
  // What a pass left is what the change makes, and the change of that
  // changes nothing: a file still as it was left needs not be read again.
  if (run.last_written.has_value() && services.Identify() == *run.last_written) return;
  run.change.Prepare(run.names, services);
  PieceReader in(services, run.buffer_size);
  in.SeekToLine(StartOfLines(services));
  if (run.change.UpToDate(in)) {
    run.last_written = services.Identify();
  } else {
    pass.BeginRewrite(run.buffer_size);
    services.CopyAttributesTo(pass.temporary());
    run.change.Write(services, in, pass);
    Committed done = pass.Commit();
    run.last_written = done.file;
    run.warning = std::move(done.warning);
  }
  run.change.Completed();
}

}  // namespace

RunResult ServicesFile::Run(Change& made, const ChangeOptions& options) const {
  RunResult result;
  Attempt(path_, result.error, [&] {
    HeldFileWait wait = WaitOf(options);
    ServicesFileNames names(fs_, path_);
    std::optional<KeepingChange> keeping;
    if (options.keep.has_value()) keeping.emplace(made, names, *options.keep, options.buffer_size);
    Change& change = keeping.has_value() ? static_cast<Change&>(*keeping) : made;
    Passes run{names, wait, change, options.buffer_size, std::nullopt, {}};
    try {
      // Two passes, as the program always ran: the second runs whatever
      // became of the first, so that an obstacle the first met and that
      // has passed since still ends in the change; one that finds the file
      // as the first left it reads nothing more. A call nobody answered
      // ends the run: a second pass would only wait as long again.
      bool unanswered = false;
      for (int round = 0; round < 2 && !unanswered; ++round) {
        for (;;) {
          try {
            RunPass(run);
            result.ok = true;
            result.warning = run.warning.empty() ? change.Warning() : run.warning;
            result.note = change.Note();
            wait.Stop();
            break;
          } catch (const CFileException& e) {
            if (!result.ok) result.error = e.Message();
            unanswered = e.IsUnanswered();
            // Held at a step that is not tried again on its own: the pass is.
            if (result.ok || !wait.BeginPassAgain(e)) break;
          }
        }
      }
    } catch (...) {
      if (!result.ok) change.Abandon();
      throw;
    }
    if (!result.ok) change.Abandon();
  });
  // What failed after a pass completed cannot undo it.
  if (result.ok) result.error.clear();
  return result;
}

bool LocateServicesFile(std::string& path, std::string& error, FileSystem& fs) {
  return Attempt("services file", error, [&] { path = GetServicesFilePath(fs); });
}

std::string ReadElsewhereWarning(const std::string& path) {
  try {
    std::string folder = ServicesDatabaseFolder();
    while (folder.size() > 1 && folder.back() == kPathSeparator) folder.pop_back();
    if (folder.empty() || SameIgnoringAsciiCase(folder, DirectoryOf(path))) return "";
    return path + ": the system's own lookups read the services file in " + folder + " instead";
  } catch (...) {
    return "";  // out of memory: the run goes on without the warning
  }
}

namespace {

// A look of a check's or a query's: the file is opened sharing everything
// and given to `read`, holding and mending nothing. Where nothing stands
// under the name but the old file under the backup name, a run may be
// between the two moves of its replacement: the look is waited for within
// the same bound as a run's waits, and once that is over it is a crash's
// leftover, which the next run puts back: `leftover` is given the backup's
// name instead. A hold that keeps even readers out is waited for within
// that bound too, while `again()` allows it. Throws CFileException.
template <typename Read, typename Leftover, typename Again>
void ReadUnheld(FileSystem& fs, const std::string& path, const RunOptions& options, Read read, Leftover leftover,
                Again again) {
  HeldFileWait wait = WaitOf(options);
  ServicesFileNames names(fs, path);
  try {
    wait.RetryWhile(
        [&] {
          std::optional<CFile> services;
          try {
            services.emplace(fs, names.path(), CFile::Mode::kToLook);
          } catch (const CFileException& e) {
            // Spelt otherwise by a replacement that was moving it meanwhile.
            if (!e.IsFileNotFound() || !names.Respell()) throw;
            services.emplace(fs, names.path(), CFile::Mode::kToLook);
          }
          read(*services);
        },
        [&](const CFileException& e) {
          // Missing, then standing again: a replacement that finished
          // between the open and the look for its backup.
          return names.OnlyBackupStands(e) || (e.IsFileNotFound() && again() && fs.Exists(names.path())) ||
                 (e.IsSharingViolation() && again());
        });
  } catch (const CFileException& e) {
    if (!names.OnlyBackupStands(e)) throw;
    leftover(names.Beside(kBackupSuffix));
  }
}

}  // namespace

RunResult ServicesFile::Discard(const ServiceName& name, const KeptFile& kept) const {
  RunResult result;
  result.ok = Attempt(kept.path, result.error, [&] {
    std::optional<CFile> opened;
    if (!OpenKeptFileIfAny(opened, fs_, path_, kept)) {
      result.note = kept.path + ": nothing kept there, nothing to discard";
      return;
    }
    CFile& file = *opened;
    const Service service(name);
    KeptLinesReader(file, service.key()).Validate();
    // The file checked, through the handle it was checked by.
    file.RemoveOpen();
    file.Close();
    // Where the system could only mark it (another program had it open),
    // its name still stands, and a later keep would be refused: not done.
    if (fs_.Exists(kept.path)) {
      throw CFileException(kept.path, "still stands while another program has it open, and goes once that one lets go");
    }
  });
  return result;
}

CheckResult ServicesFile::Check(Change& change, const RunOptions& options) const {
  CheckResult result;
  const bool looked = Attempt(path_, result.error, [&] {
    ReadUnheld(
        fs_, path_, options,
        [&](CFile& services) {
          PieceReader in(services, options.buffer_size);
          in.SeekToLine(StartOfLines(services));
          result.answer = change.UpToDate(in) ? CheckResult::kInPlace : CheckResult::kWouldChange;
        },
        [&](const std::string&) { result.answer = CheckResult::kWouldChange; }, [] { return true; });
  });
  if (!looked) result.answer = CheckResult::kCannotTell;
  return result;
}

QueryResult ServicesFile::Query(const ServiceName& name, const LineSink& out, const RunOptions& options) const {
  QueryResult result;
  // Once a line was given, a look begun again would give it twice.
  bool given = false;
  const PlacedLineSink counted = [&](std::uint64_t, std::string_view piece, bool ends_line) {
    given = true;
    out(piece, ends_line);
  };
  const bool looked = Attempt(path_, result.error, [&] {
    const Service service(name);
    const auto copy = [&](CFile& file) {
      PieceReader in(file, options.buffer_size);
      in.SeekToLine(StartOfLines(file));
      result.answer = CopyServiceLines(in, service.key(), counted) ? QueryResult::kFound : QueryResult::kNone;
    };
    ReadUnheld(
        fs_, path_, options, copy,
        [&](const std::string& backup) {
          CFile old(fs_, backup, CFile::Mode::kToLook);
          copy(old);
        },
        [&] { return !given; });
  });
  if (!looked) result.answer = QueryResult::kCannotTell;
  return result;
}
