// Gives a service a TCP port in the system's services file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/system/system.h"
#include "platform/fs/file_system.h"
#include "platform/files/piece_reader.h"
#include "services/change.h"
#include "services/held_file_wait.h"
#include "services/rewrite.h"
#include "services/service_entry.h"
#include "services/transaction.h"

// What a run (the update, the removal, the restore, the discard) came to.
struct RunResult {
  bool ok = false;
  std::string error;  // why the last pass failed, when none completed
  // Where a pass completed but the directory could not be made durable
  // after its replacement: why a power loss may still bring back the old
  // file. The run has done its work all the same.
  std::string warning;
  // What the run found that its caller may want to know, where nothing
  // failed: a restore or a discard that found nothing kept at its path.
  std::string note;
};

// How a run or a look (the check, the query) goes about it.
struct RunOptions {
  std::size_t buffer_size = PieceReader::kDefaultBufferSize;  // the reader's and the writer's
  Clock* clock = nullptr;  // the system's when null
};

// An update's or a removal's, beside those: where it first keeps the
// service's lines as they stand (KeepingChange), for a restore to put
// back; none: nowhere.
struct ChangeOptions : RunOptions {
  ChangeOptions() = default;
  // Those of a run that keeps nothing.
  ChangeOptions(const RunOptions& run) : RunOptions(run) {}  // NOLINT: implicit on purpose
  std::optional<KeptFile> keep;
};

// <system directory>\drivers\etc\Services, each name as the directory
// holds it in whatever case. Throws CFileException when the system
// directory cannot be obtained or a name is held in several cases.
std::string GetServicesFilePath();
// The same, or false and why it cannot be had. Never throws.
bool LocateServicesFile(std::string& path, std::string& error);
// Where the system's own lookups read the services file of another folder
// than `path`'s (ServicesDatabaseFolder): a warning that names that
// folder; else empty. A run still edits `path`. Never throws.
std::string ReadElsewhereWarning(const std::string& path);

// Rewrites the system's services file so that the service's entry lines
// read ServiceEntryLine, or the entry is appended. The name must pass
// IsValidServiceName and the port IsValidPort. Never throws.
RunResult UpdateServicesFile(const ServiceName& name, const Port& port,
                             const std::optional<KeptFile>& keep = std::nullopt);

// Takes every line of the service out of the system's services file: the
// lines the update replaces or drops. A file without any is left as it
// stands. The name must pass IsValidServiceName. Never throws.
RunResult RemoveServiceFromServicesFile(const ServiceName& name, const std::optional<KeptFile>& keep = std::nullopt);

// Puts the service's lines kept in `kept` back in the system's services
// file, in place of the service's lines as they are now: each before the
// line of another service that it stood before, or where there were none
// takes the service's lines out. Every other line passes through. A kept
// file that is missing, not the process's own, not whole or of another
// service is refused, the services file untouched. Once they are back, the
// kept file is removed. Never throws.
RunResult RestoreServicesFile(const ServiceName& name, const KeptFile& kept);

// Removes a kept file of the service's, once the change it kept the lines
// for stands for good (an installer's commit); refuses any other file.
// Never throws.
RunResult DiscardKeptLines(const ServiceName& name, const KeptFile& kept);

// What a look at the file tells, without changing anything: whether the
// same update (or removal) would leave the file exactly as it is.
struct CheckResult {
  enum Answer {
    kInPlace,      // it would: the entry stands, or no line of the service is left
    kWouldChange,  // a run would rewrite the file (or put it back after a crash)
    kCannotTell,   // the file could not be read: `error` says why
  };
  Answer answer = kCannotTell;
  std::string error;
};

// Looks at the system's services file for UpdateServicesFile(name, port),
// or, with no port, for RemoveServiceFromServicesFile(name). Writes,
// creates, locks and mends nothing. Never throws.
CheckResult CheckServicesFile(const ServiceName& name, const std::optional<Port>& port);

// What a query of the service's lines came to.
struct QueryResult {
  enum Answer {
    kFound,      // the service has lines: `out` was given each
    kNone,       // it has none: `out` was given nothing
    kCannotTell, // the file could not be read: `error` says why
  };
  Answer answer = kCannotTell;
  std::string error;
};

// Gives `out` the service's lines in the system's services file as they
// stand, in order: the lines RemoveServiceFromServicesFile would take out.
// Looks as CheckServicesFile does. The name must pass IsValidServiceName.
// A throw from `out` ends the query as one that cannot tell, with its
// reason. Never throws.
QueryResult QueryServicesFile(const ServiceName& name, const LineSink& out);

// Makes every run and look on the system's services file work through
// `fs` from now on, for tests of a whole run; null gives the system's own
// again.
void UseFileSystemForTesting(FileSystem* fs);

// The same on a given file through a given seam: two passes, each of which
// may fail on its own; ok when one of them completed. A step that finds a
// file held by another process is tried again, within one bound for the
// whole run (kHeldFileWaitMilliseconds), until a pass has completed. Each
// pass first mends what a crash in the middle of a replacement left: no
// file under the name but the old one under the backup name, or a backup
// beside the file. Any other failure, of whatever kind, ends the update;
// the temporary file never outlives a pass that failed.
RunResult UpdateServicesFileAt(FileSystem& fs, const std::string& path, const ServiceName& name,
                               const Port& port, const ChangeOptions& options = {});
// The removal on a given file through a given seam, by the same passes.
RunResult RemoveServiceAt(FileSystem& fs, const std::string& path, const ServiceName& name,
                          const ChangeOptions& options = {});
// The restore on a given file through a given seam, by the same passes.
RunResult RestoreServiceAt(FileSystem& fs, const std::string& path, const ServiceName& name, const KeptFile& kept,
                           const RunOptions& options = {});
// The discard through a given seam, of the services file at `path`.
RunResult DiscardKeptLinesAt(FileSystem& fs, const std::string& path, const ServiceName& name, const KeptFile& kept);
// The look on a given file through a given seam: the file is opened
// sharing everything and read by the rule the passes use. Where nothing
// stands under the name but the old file under the backup name, a run may
// be between the two moves of its replacement: the look is tried again,
// within the same bound as a run's waits, and once that is over it is a
// crash's leftover, which the next run puts back: kWouldChange. A hold
// that keeps even readers out is waited for within that bound too.
CheckResult CheckAt(FileSystem& fs, const std::string& path, const ServiceName& name,
                    const std::optional<Port>& port, const RunOptions& options = {});
// The query on a given file through a given seam, by the same look. Where
// only the old file stands under the backup name once the bound is over,
// its lines are the ones given: the next run puts it back.
QueryResult QueryAt(FileSystem& fs, const std::string& path, const ServiceName& name, const LineSink& out,
                    const RunOptions& options = {});
