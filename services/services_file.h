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
// holds it in whatever case, looked up through `fs`. Throws CFileException
// when the system directory cannot be obtained or a name is held in
// several cases.
std::string GetServicesFilePath(FileSystem& fs = SystemFileSystem());
// The same, or false and why it cannot be had. Never throws.
bool LocateServicesFile(std::string& path, std::string& error, FileSystem& fs = SystemFileSystem());
// Where the system's own lookups read the services file of another folder
// than `path`'s (ServicesDatabaseFolder): a warning that names that
// folder; else empty. A run still edits `path`. Never throws.
std::string ReadElsewhereWarning(const std::string& path);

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

// The services file at `path`, reached through `fs`: every form of a run
// and of a look on it. Each never throws: a failure is its result's.
//
// A run of a change (Run) makes two passes, each of which may fail on its
// own; ok when one of them completed. A step that finds a file held by
// another process is tried again, within one bound for the whole run
// (kHeldFileWaitMilliseconds), until a pass has completed. Each
// pass first mends what a crash in the middle of a replacement left: no
// file under the name but the old one under the backup name, or a backup
// beside the file. Any other failure, of whatever kind, ends the run; the
// temporary file never outlives a pass that failed.
//
// A look (Check, Query) opens the file sharing everything and reads it by
// the rule the passes use, writing, creating, locking and mending
// nothing. Where nothing stands under the name but the old file under the
// backup name, a run may be between the two moves of its replacement: the
// look is tried again, within the same bound as a run's waits, and once
// that is over it is a crash's leftover, which the next run puts back. A
// hold that keeps even readers out is waited for within that bound too.
class ServicesFile {
 public:
  ServicesFile(FileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}

  // A run of `change` (change.h: the update's and the removal's
  // EntryChange, the restore's RestoreChange), its lines kept first where
  // `options.keep` names where (KeepingChange).
  RunResult Run(Change& change, const ChangeOptions& options = {}) const;
  // A kept file of the service's removed, once the change it kept the
  // lines for stands for good (an installer's commit); any other file
  // refused.
  RunResult Discard(const ServiceName& name, const KeptFile& kept) const;
  // Whether a run of `change` would leave the file exactly as it is, by
  // its UpToDate alone (so not for a change that needs its Prepare, the
  // restore's); kWouldChange for a crash's leftover.
  CheckResult Check(Change& change, const RunOptions& options = {}) const;
  // Gives `out` the service's lines as they stand, in order: the lines
  // the removal would take out. Where only the old file stands under the backup
  // name once the bound is over, its lines are the ones given. A throw
  // from `out` ends the query as one that cannot tell, with its reason.
  QueryResult Query(const ServiceName& name, const LineSink& out, const RunOptions& options = {}) const;

  const std::string& path() const { return path_; }

 private:
  FileSystem& fs_;
  const std::string path_;
};
