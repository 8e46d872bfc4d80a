// The service's lines as a run found them, kept in a file of their own
// before the run changes the services file, so that an installer that
// rolls back can put exactly those lines back where they stood.
//
// The file, in lines that end in CR LF:
//
//   Tarnivo kept lines 1
//   service <name>
//   line <others before> <the line's bytes, in hex>     (one for each line)
//   end <count of lines> <FNV-1a 64 of all before "end", in hex>
//
// "others before" counts the lines of other services before it: where the
// line goes back, also once the service has no line left.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "platform/piece_reader.h"
#include "platform/stdio_file.h"
#include "services/service_entry.h"

// Writes a kept file's records as the lines arrive.
class KeptLinesWriter {
 public:
  KeptLinesWriter(CStdioFile& out, const std::string& name);
  // A piece of the line that stands after `others_before` other lines;
  // `ends_line` after its last piece.
  void Add(std::uint64_t others_before, std::string_view piece, bool ends_line);
  // The trailer; nothing may follow.
  void Finish();

 private:
  void Put(std::string_view text);

  CStdioFile& out_;
  std::uint64_t hash_;
  std::uint64_t count_ = 0;
  bool in_line_ = false;
};

// Reads a kept file, first whole to see that it is one and of the service
// asked for (Validate), then record by record. The second read checks
// every record as the first did, and the end against it, so that a file
// changed in between is refused before anything it gave is committed.
class KeptLinesReader {
 public:
  // Large enough for any record's start in its first piece.
  static constexpr std::size_t kBufferSize = 64 * 1024;

  KeptLinesReader(CFile& file, const ServiceKey& key);
  // Throws CFileException naming the file where it is not a whole kept
  // file of the service: each record one line, no LF in it, that the
  // removal would take out. Then stands before the first record.
  void Validate();
  // The next record's position; false after the last. Only after
  // Validate; throws CFileException where the record or the end is not
  // what Validate found.
  bool Next();
  std::uint64_t others_before() const { return others_before_; }
  // Writes the record's line, and a line end; throws as Next does.
  void CopyLineTo(CStdioFile& out);

 private:
  [[noreturn]] void Garbled(const char* why) const;
  // Reads the next line whole up to its record's data, in `head`; false at
  // the end of the file.
  bool ReadHead(std::string_view& head);
  // Hashes the rest of a line, or its CR LF, which it must end in.
  void HashRestOfLine();
  void EndOfLine();
  // Checks the record Next stands at and gives `bytes` its line in pieces.
  template <typename Bytes>
  void DecodeLine(Bytes bytes);

  CFile& file_;
  const ServiceKey& key_;
  PieceReader in_;
  PieceReader::Piece piece_;
  std::uint64_t records_start_ = 0;
  std::uint64_t others_before_ = 0;
  std::uint64_t hash_ = 0;   // of all read so far
  std::uint64_t count_ = 0;  // records read so far
  bool reading_ = false;     // Validate has begun
  bool validated_ = false;   // and found the file whole: what it read
  std::uint64_t validated_hash_ = 0, validated_count_ = 0;
  std::string_view data_;  // what of the record's hex the current piece holds
};
