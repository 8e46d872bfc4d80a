#include "services/services_file.h"

#include <new>
#include <optional>

#include "platform/file.h"
#include "platform/piece_reader.h"
#include "platform/stdio_file.h"
#include "platform/system.h"
#include "services/rewrite.h"
#include "services/service_entry.h"
#include "services/transaction.h"

namespace {
FileSystem* g_file_system = nullptr;

FileSystem& FileSystemInUse() { return g_file_system ? *g_file_system : SystemFileSystem(); }
}  // namespace

void UseFileSystemForTesting(FileSystem* fs) { g_file_system = fs; }

std::string GetServicesFilePath() {
  std::string path = SystemDirectory();
  for (const char* name : {"drivers", "etc", "Services"}) {
    // Found as the directory spells it, so that the replacement keeps the
    // file's own name.
    const std::string spelt = FileSystemInUse().SpellingIn(path, name);
    path += kPathSeparator;
    path += spelt;
  }
  return path;
}

namespace {

// What one run of the update or the removal works with, pass after pass.
struct UpdateRun {
  ServicesFileNames names;
  HeldFileWait& wait;
  const ServiceKey key;
  const EntryLine entry;
  const std::size_t buffer_size;
  // What the last completed pass left the file as: a file that is still
  // so needs no rewrite.
  std::optional<FileIdentity> last_written;
  // Why what a pass replaced may not survive a power loss.
  std::string warning;
};

// One complete rewrite of the services file through the temporary file.
// Throws CFileException, leaving the file as it was.
void RunUpdatePass(UpdateRun& run) {
  ServicesFileTransaction pass(run.names, run.wait);
  pass.Hold();
  CFile& services = pass.held();
  // What a pass left is what the rewrite makes, and the rewrite of that
  // changes nothing: a file still as it was left needs not be read again.
  if (run.last_written.has_value() && services.Identify() == *run.last_written) return;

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
                const RunOptions& options) {
  RunResult result;
  // Made before it may be needed: when memory has run out, it may no
  // longer be made.
  std::string out_of_memory;
  try {
    out_of_memory = path + ": out of memory";
    HeldFileWait wait(options.clock != nullptr ? *options.clock : SystemClock());
    UpdateRun run{ServicesFileNames(fs, path), wait, ServiceKey(name), entry, options.buffer_size, std::nullopt, {}};
    // The second pass runs whatever became of the first.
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
RunResult RunOnServicesFile(const std::string& name, const EntryLine& entry) {
  RunResult result;
  std::string path;
  if (!LocateServicesFile(path, result.error)) return result;
  return RunAt(FileSystemInUse(), path, name, entry, RunOptions());
}

// One look: how the passes would find the file as it stands.
CheckResult::Answer LookAt(CFile& services, const ServiceKey& key, const EntryLine& entry,
                           std::size_t buffer_size) {
  PieceReader in(services, buffer_size);
  return FindUnchangedPart(in, key, entry).up_to_date ? CheckResult::kInPlace : CheckResult::kWouldChange;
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

CheckResult CheckAt(FileSystem& fs, const std::string& path, const std::string& name,
                    const std::optional<std::string>& port, const RunOptions& options) {
  CheckResult result;
  std::string out_of_memory;
  try {
    out_of_memory = path + ": out of memory";
    const EntryLine entry = port ? EntryLine(ServiceEntryLine(name, *port)) : std::nullopt;
    const ServiceKey key(name);
    HeldFileWait wait(options.clock != nullptr ? *options.clock : SystemClock());
    // Nothing of it is held or mended.
    ServicesFileNames names(fs, path);
    for (;;) {
      try {
        CFile services(fs, names.path(), CFile::modeRead | CFile::shareDenyNone);
        result.answer = LookAt(services, key, entry, options.buffer_size);
        result.error.clear();
        return result;
      } catch (const CFileException& e) {
        result.error = e.Message();
        // Spelt otherwise by a replacement that was moving it meanwhile.
        if (e.IsFileNotFound() && names.Respell()) continue;
        if (e.IsFileNotFound() && fs.Exists(names.Beside(kBackupSuffix))) {
          // Between a replacement's two moves, or left so by a crash.
          if (wait.Wait()) continue;
          result.answer = CheckResult::kWouldChange;
          result.error.clear();
          return result;
        }
        if (!e.IsSharingViolation() || !wait.Wait()) return result;
      }
    }
  } catch (const std::bad_alloc&) {
    result.error.swap(out_of_memory);
  } catch (const std::exception& e) {
    result.error = path + ": " + e.what();
  } catch (...) {
    result.error = path + ": unexpected error";
  }
  result.answer = CheckResult::kCannotTell;
  return result;
}

CheckResult CheckServicesFile(const std::string& name, const std::optional<std::string>& port) {
  CheckResult result;
  std::string path;
  if (!LocateServicesFile(path, result.error)) return result;
  return CheckAt(FileSystemInUse(), path, name, port, RunOptions());
}

RunResult UpdateServicesFile(const std::string& name, const std::string& port) {
  return RunOnServicesFile(name, ServiceEntryLine(name, port));
}

RunResult RemoveServiceFromServicesFile(const std::string& name) { return RunOnServicesFile(name, std::nullopt); }
