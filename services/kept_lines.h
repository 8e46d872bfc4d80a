// The service's lines as a run found them, kept in a file of their own
// before the run changes the services file, so that an installer that
// rolls back can put exactly those lines back where they stood.
//
// The file, in lines that end in CR LF:
//
//   Tarnivo kept lines 3
//   service <name>
//   line <others before> <next> <the line's bytes, in hex>   (one each)
//   left <count> <FNV-1a 64 of the service's lines the change leaves>
//   end <count of lines> <FNV-1a 64 of all before "end", in hex>
//
// "left" is what the run's own change leaves of the service's lines (each
// line's bytes and a CR LF, hashed in order): a restore puts the kept
// lines back only where the service's lines are still those, so that it
// never undoes another's change, nor puts back what an older transaction
// left behind.
// "others before" counts the lines not the service's before it; <next> is
// the FNV-1a 64 (in hex) of the bytes of the first such line after it, or
// "-" where none followed. A line goes back before the line that followed
// it, where one that reads so still stands (the one nearest its old
// place); where none does, after as many lines as stood before it then.
// A line that none followed goes back at the end of the file. Files of
// version 1, without <next>, go back by the count alone; those of versions
// 1 and 2, without "left", over whatever lines stand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/file.h"
#include "platform/files/piece_reader.h"
#include "platform/files/stdio_file.h"
#include "services/service_entry.h"

// The FNV-1a 64 of a line's bytes, fed in pieces: what tells the line a
// kept line stood before.
class LineDigest {
 public:
  // FNV-1a's offset basis, where every hash of a kept file starts.
  static constexpr std::uint64_t kStart = 0xcbf29ce484222325u;

  void Feed(std::string_view piece);
  std::uint64_t value() const { return hash_; }

 private:
  std::uint64_t hash_ = kStart;
};

// The service's lines, fed in pieces: how many, and their hash as "left"
// records them.
class ServiceLines {
 public:
  ServiceLines() = default;
  // As a kept file records them.
  ServiceLines(std::uint64_t count, std::uint64_t digest) : count_(count), digest_(digest) {}
  void Feed(std::string_view piece, bool ends_line);
  std::uint64_t count() const { return count_; }
  std::uint64_t digest() const { return digest_; }
  bool operator==(const ServiceLines& other) const { return count_ == other.count_ && digest_ == other.digest_; }

 private:
  std::uint64_t count_ = 0;
  std::uint64_t digest_ = LineDigest::kStart;
};

// Writes a kept file's records as the lines arrive.
class KeptLinesWriter {
 public:
  KeptLinesWriter(CStdioFile& out, const std::string& name);
  // A piece of the line that stands after `others_before` other lines and
  // before the line whose LineDigest is `next` (none: the last);
  // `ends_line` after its last piece.
  void Add(std::uint64_t others_before, std::optional<std::uint64_t> next, std::string_view piece, bool ends_line);
  // What the change leaves of the service's lines, and the trailer;
  // nothing may follow.
  void Finish(const ServiceLines& left);

 private:
  void Put(std::string_view text);

  CStdioFile& out_;
  std::uint64_t hash_;
  std::uint64_t count_ = 0;
  bool in_line_ = false;
};

// Reads a kept file, first whole to see that it is one and of the service
// asked for (Validate), then record by record in any order. Each record
// is checked again as it is read for the copy, against what Validate
// read, so that a file changed in between is refused before anything it
// gave is committed.
class KeptLinesReader {
 public:
  // Large enough for any record's start in its first piece.
  static constexpr std::size_t kBufferSize = 64 * 1024;

  struct Record {
    std::uint64_t others_before = 0;
    std::optional<std::uint64_t> next;  // the LineDigest of the line it stood before
    bool last = false;                  // none followed it: it goes back at the end
    std::uint64_t offset = 0;           // where it starts in the file
    std::uint64_t hash = 0;             // of its whole line, as Validate read it
  };

  KeptLinesReader(CFile& file, const ServiceKey& key);
  // Throws CFileException naming the file where it is not a whole kept
  // file of the service: each record one line, no LF in it, that the
  // removal would take out.
  void Validate();
  // What Validate found, in the file's order.
  const std::vector<Record>& records() const { return records_; }
  // What the keeping's change left of the service's lines; none in a file
  // of version 1 or 2.
  const std::optional<ServiceLines>& left() const { return left_; }
  // Writes record `index`'s line, and a line end. Only after Validate;
  // throws CFileException where the record is not what Validate read.
  void CopyLineTo(std::size_t index, CStdioFile& out);

 private:
  [[noreturn]] void Garbled(const char* why) const;
  // Reads the next line whole up to its record's data, in `head`; false at
  // the end of the file.
  bool ReadHead(std::string_view& head);
  // Hashes a piece of the record or the file read.
  void HashPiece(std::string_view text);
  // Hashes the rest of a line, or its CR LF, which it must end in.
  void HashRestOfLine();
  void EndOfLine();
  // Reads a record's head into `record`; false at the end record, which it
  // checks against what was read.
  bool Next(Record& record);
  // Checks the record Next read and gives `bytes` its line in pieces.
  template <typename Bytes>
  void DecodeLine(Bytes bytes);

  CFile& file_;
  const ServiceKey& key_;
  PieceReader in_;
  PieceReader::Piece piece_;
  int version_ = 0;
  std::vector<Record> records_;
  std::optional<ServiceLines> left_;
  std::uint64_t hash_ = 0;         // of all read so far
  std::uint64_t record_hash_ = 0;  // of the record being read
  bool validated_ = false;
  std::string_view data_;  // what of the record's hex the current piece holds
};
