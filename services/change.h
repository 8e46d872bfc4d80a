// What a pass of a run makes of the held services file: each form of a run
// (the update, the removal, the restore) is a Change of its own, and
// keeping the lines first wraps any of them. The run's loop of passes
// (services_file.cc) calls, on each pass, with the file held:
//
//   change.Prepare(names, held);        // before the pass reads the file
//   PieceReader in(held, ...);
//   if (!change.UpToDate(in)) {         // as the change would leave it?
//     pass.BeginRewrite(...);           // the temporary file
//     held.CopyAttributesTo(pass.temporary());
//     change.Write(held, in, pass);     // the new content, through pass.out()
//     pass.Commit();
//   }
//   change.Completed();                 // the pass completed
//
// and, where no pass completed, change.Abandon() once. A pass that finds
// the file as an earlier one left it calls none of them. The check and
// the query ask the same UpToDate, with nothing held.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/files/file.h"
#include "platform/fs/file_system.h"
#include "platform/files/piece_reader.h"
#include "services/kept_lines.h"
#include "services/rewrite.h"
#include "services/service_entry.h"
#include "services/transaction.h"

// A kept file's path: a type of its own, so that it and a service's name,
// both strings, cannot stand in each other's place.
struct KeptFile {
  std::string path;
};

class Change {
 public:
  // A change of `service`'s lines, which must outlive it.
  explicit Change(const Service& service) : service_(service) {}
  virtual ~Change() = default;
  const Service& service() const { return service_; }
  // Before the pass reads anything for the change, with the names of the
  // services file it holds. Throws CFileException.
  virtual void Prepare(ServicesFileNames&, CFile&) {}
  // Whether the file, read from its start, already reads as the change
  // would leave it. Reads as much as it needs to tell; Write goes on from
  // where it stopped. Throws CFileException.
  virtual bool UpToDate(PieceReader& in) = 0;
  // Writes what the file becomes to the pass's temporary file, the held
  // file `services` read through `in`. Throws CFileException.
  virtual void Write(CFile& services, PieceReader& in, ServicesFileTransaction& pass) = 0;
  // After a pass that completed, whether it wrote or found the file up to
  // date.
  virtual void Completed() {}
  // The run failed: no pass completed. Never throws.
  virtual void Abandon() noexcept {}
  // After a completed run, what its caller may want to know; empty as a
  // rule.
  virtual std::string Note() const { return ""; }
  // After a completed run, why what it did may not last; empty as a rule.
  virtual std::string Warning() const { return ""; }
  // What the change leaves of the service's lines in a file that holds
  // `entries` lines of the service that are entries (LineKind::kEntry):
  // what keeping the lines first records, for a restore to find again.
  virtual ServiceLines LinesLeft(std::uint64_t entries) const = 0;

 protected:
  const ServiceKey& key() const { return service_.key(); }

 private:
  const Service& service_;
};

// The update (an entry line) or the removal (none): the rule of rewrite.h.
class EntryChange : public Change {
 public:
  EntryChange(const Service& service, EntryLine entry) : Change(service), entry_(std::move(entry)) {}
  // The update's: the entry with `port`.
  static EntryChange Update(const Service& service, const Port& port) {
    return EntryChange(service, service.EntryLineWith(port));
  }
  // The removal's: no entry.
  static EntryChange Removal(const Service& service) { return EntryChange(service, std::nullopt); }
  bool UpToDate(PieceReader& in) override;
  void Write(CFile& services, PieceReader& in, ServicesFileTransaction& pass) override;
  // The entry in each entry's place, or once where there was none; none
  // at all in a removal.
  ServiceLines LinesLeft(std::uint64_t entries) const override;

 private:
  const EntryLine entry_;
  UnchangedPart unchanged_;  // what UpToDate found, for Write
};

// Puts the lines kept in a kept file back (RestoreKept), in place of the
// service's lines as they are now: each before the line of another
// service that it stood before, or where there were none takes the
// service's lines out; every other line passes through. Then removes the
// kept file. Read whole first, so that a kept file that is not the
// process's own, not whole, of another service, or whose change no longer
// stands, is refused before anything is written; where none stands, there
// is nothing to do.
class RestoreChange : public Change {
 public:
  RestoreChange(const Service& service, KeptFile kept) : Change(service), kept_(std::move(kept)) {}
  void Prepare(ServicesFileNames& names, CFile& services) override;
  // A restore always writes: the kept lines go back whatever stands; with
  // nothing kept, there is nothing to put back.
  bool UpToDate(PieceReader&) override { return nothing_kept_; }
  void Write(CFile& services, PieceReader& in, ServicesFileTransaction& pass) override;
  void Completed() override;
  std::string Note() const override;
  // A restore keeps nothing of its own.
  ServiceLines LinesLeft(std::uint64_t) const override;

 private:
  // Refuses where the service's lines in `services` are not those that
  // the keeping's change left. Throws CFileException.
  void ExpectLinesLeft(CFile& services) const;

  const KeptFile kept_;
  std::optional<CFile> file_;
  std::optional<KeptLinesReader> lines_;
  bool nothing_kept_ = false;  // no file stood under the kept path
};

// Any change, with the service's lines kept first, durable, in a file of
// the run's own that it creates and never writes over, for a restore to
// put back. The lines are kept only before the run's first completed
// pass: after it, the file holds the run's own change. Kept anew where
// another process changed the file after an earlier pass kept them and
// before any pass completed. Removed again where the run fails.
class KeepingChange : public Change {
 public:
  KeepingChange(Change& inner, ServicesFileNames& names, KeptFile kept, std::size_t buffer_size)
      : Change(inner.service()), inner_(inner), names_(names), kept_(std::move(kept)), buffer_size_(buffer_size) {}
  void Prepare(ServicesFileNames& names, CFile& services) override;
  bool UpToDate(PieceReader& in) override { return inner_.UpToDate(in); }
  void Write(CFile& services, PieceReader& in, ServicesFileTransaction& pass) override {
    inner_.Write(services, in, pass);
  }
  void Completed() override;
  void Abandon() noexcept override;
  std::string Note() const override { return inner_.Note(); }
  std::string Warning() const override { return warning_; }
  ServiceLines LinesLeft(std::uint64_t entries) const override { return inner_.LinesLeft(entries); }

 private:
  void KeepLines(CFile& services);

  Change& inner_;
  ServicesFileNames& names_;
  const KeptFile kept_;
  const std::size_t buffer_size_;
  bool completed_ = false;
  std::optional<FileIdentity> kept_from_;  // the services file the lines were kept from
  std::optional<FileIdentity> kept_file_;  // the kept file itself
  std::string warning_;                    // where its folder could not be put on the disk
};

// Refuses a kept file in the services file's own folder, however the two
// are spelt: a run's own names there (Services.tmp, its .bak) are removed
// by every run, and nothing else of a run's stays there. Throws
// CFileException.
void ExpectKeptElsewhere(FileSystem& fs, const std::string& services, const KeptFile& kept);
// Opens a kept file for the restore or the discard, into `file`: only one
// that is the run's own (CFile::Mode::kOwn), and not in the services
// file's own folder. False, `file` left empty, where nothing stands under
// its name in a folder where one may be kept: an installer's rollback or
// commit of a keeping that never began has nothing to do. Throws
// CFileException.
bool OpenKeptFileIfAny(std::optional<CFile>& file, FileSystem& fs, const std::string& services,
                       const KeptFile& kept);
