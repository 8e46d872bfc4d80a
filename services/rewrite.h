// The rule by which the update rewrites the services file for one
// service, read and written in pieces: first a look at how much of the
// file stays as it is, then the rewrite of the rest.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/piece_reader.h"
#include "platform/files/stdio_file.h"
#include "services/kept_lines.h"
#include "services/service_entry.h"

// Where the lines of a services file begin: after a UTF-8 byte order
// mark, which stays where it stands, else at its start. A file in UTF-16
// (its byte order mark first) holds no lines of 8-bit text and is refused:
// a line written into it would be read by nobody. Every reader of the
// services file starts there. Throws CFileException.
std::uint64_t StartOfLines(CFile& file);

// What the service's lines become: its entry line, or nothing at all where
// the service is taken out of the file.
using EntryLine = std::optional<std::string>;

// What the look at the file found: how much of it, from its start, the
// rewrite leaves as it is, and whether that part holds the entry.
struct UnchangedPart {
  std::uint64_t size = 0;
  bool entry_seen = false;
  bool up_to_date = false;  // the file needs no rewrite at all
};

// Reads the file from its first line up to the first line that the rewrite
// would change: one that passes through but does not end in CR LF, one of
// the service's that is not already the entry line ending in CR LF. A
// removal changes nothing in a file that holds none of the service's
// lines, so it reads on to see whether there is one.
UnchangedPart FindUnchangedPart(PieceReader& in, const ServiceKey& key, const EntryLine& entry);

// The rule, from where `in` stands (at a line's start): the service's
// entry lines become `entry` (or go, in a removal), its other lines go,
// every other line passes through with a CR LF after it, and the entry is
// appended at the end where neither this part nor the one before
// (`entry_seen`) held it.
void Rewrite(PieceReader& in, CStdioFile& out, const ServiceKey& key, const EntryLine& entry, bool entry_seen);

// Where the lines a query finds go: each line's bytes, in pieces, then an
// empty piece with `ends_line` set.
using LineSink = std::function<void(std::string_view piece, bool ends_line)>;
// The same, with how many lines of other services stand before the line.
using PlacedLineSink = std::function<void(std::uint64_t others_before, std::string_view piece, bool ends_line)>;

// Gives `out` every line of the service from where `in` stands (at the
// first line), in order, with its own bytes and without its line end:
// the lines that Rewrite takes out in a removal. True where there was one.
bool CopyServiceLines(PieceReader& in, const ServiceKey& key, const PlacedLineSink& out);

// For each line of the service from where `in` stands (at the first
// line), in order: the LineDigest of the first line after it that is not
// the service's, or none where none follows. What a kept line stood before.
std::vector<std::optional<std::uint64_t>> LinesFollowing(PieceReader& in, const ServiceKey& key);

// The rule of a restore, from where `in` stands (at the first line): the
// service's lines as they are go; each kept one stands again before the
// line it stood before, where one that reads so still stands (the one
// nearest its old place), else after as many lines as stood before it
// then (at the end, after the last); every other line passes through with
// a CR LF after it. Reads the file twice.
void RestoreKept(PieceReader& in, CStdioFile& out, const ServiceKey& key, KeptLinesReader& kept);
