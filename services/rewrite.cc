#include "services/rewrite.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

#include "platform/base/file_exception.h"

namespace {

using Piece = PieceReader::Piece;
using LineEnd = PieceReader::LineEnd;

// Whether a line read in pieces is byte for byte the entry line.
class SameBytesAs {
 public:
  explicit SameBytesAs(std::string_view text) : text_(text) {}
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

// Reads on to the end of the line whose last piece read is `piece`.
void SkipRestOfLine(PieceReader& in, Piece& piece) {
  while (!piece.ends_line) in.Read(piece);
}

// Reads on from the piece of a line last fed into `state` until it tells
// what the line is: whose it is (`whose_only`), or, for the service's own,
// of what kind, which takes all of it. True where it read past that piece.
bool ReadOnUntilTold(PieceReader& in, Piece& piece, const ServiceKey& key, LineState& state, bool whose_only) {
  bool read_on = false;
  while (!piece.ends_line && state.phase != LineState::kOther &&
         !(whose_only && state.phase == LineState::kService)) {
    in.Read(piece);
    key.Feed(state, piece.text);
    read_on = true;
  }
  return read_on;
}

// Gives `emit` each piece of the line that starts at `start`, whose last
// piece read is `piece`, as it stands: from its start again where it was
// read past its first piece.
template <typename Emit>
void EachPieceOfLine(PieceReader& in, Piece& piece, std::uint64_t start, bool read_on, Emit emit) {
  if (read_on) {
    in.SeekToLine(start);
    in.Read(piece);
  }
  for (;;) {
    emit(piece.text);
    if (piece.ends_line) break;
    in.Read(piece);
  }
}

// Writes that line as it is, and a CR LF.
void PassThrough(PieceReader& in, Piece& piece, std::uint64_t start, bool read_on, CStdioFile& out) {
  EachPieceOfLine(in, piece, start, read_on, [&](std::string_view text) { out.WriteString(text); });
  out.WriteString(CStdioFile::kLineEnd);
}

}  // namespace

std::uint64_t StartOfLines(CFile& file) {
  char head[3] = {};
  std::size_t got = 0;
  while (got < sizeof head) {
    const std::size_t n = file.Read(got, head + got, sizeof head - got);
    if (n == 0) break;
    got += n;
  }
  const std::string_view start(head, got);
  if (start.substr(0, 2) == "\xFF\xFE" || start.substr(0, 2) == "\xFE\xFF") {
    throw CFileException(file.path(), "UTF-16 text, which is left as it is: save it as ANSI text");
  }
  return start == "\xEF\xBB\xBF" ? 3 : 0;
}

UnchangedPart FindUnchangedPart(PieceReader& in, const ServiceKey& key, const EntryLine& entry) {
  UnchangedPart found;
  // In a removal, where the first line that does not end in CR LF starts.
  std::optional<std::uint64_t> first_change;
  Piece piece;
  while (in.Read(piece)) {
    found.size = first_change.value_or(in.LineStart());
    // A line stays as it is when it passes through and already ends in
    // CR LF, or when it is the entry itself and does.
    LineState state;
    SameBytesAs same(entry ? std::string_view(*entry) : std::string_view(""));
    for (;;) {
      key.Feed(state, piece.text);
      if (state.phase == LineState::kOther) break;
      same.Feed(piece.text);
      if (piece.ends_line) break;
      in.Read(piece);
    }
    const LineKind kind = key.Finish(state);
    if (kind != LineKind::kOther && !entry) return found;
    if (kind == LineKind::kDropped || (kind == LineKind::kEntry && !same.Whole())) return found;
    SkipRestOfLine(in, piece);
    if (in.line_end() != LineEnd::kCrLf) {
      if (entry) return found;
      if (!first_change) first_change = in.LineStart();
    }
    if (kind == LineKind::kEntry) found.entry_seen = true;
  }
  found.size = first_change.value_or(in.Position());
  // Without the service's lines, a removal leaves the file as it stands,
  // whatever its line ends; otherwise nothing may change but the entry to
  // append.
  found.up_to_date = entry ? !first_change && found.entry_seen : true;
  return found;
}

void Rewrite(PieceReader& in, CStdioFile& out, const ServiceKey& key, const EntryLine& entry, bool entry_seen) {
  Piece piece;
  while (in.Read(piece)) {
    const std::uint64_t start = in.LineStart();
    // Most lines are told by their first piece; a longer one is read on
    // until its first field has ended, and the service's to its end.
    LineState state;
    key.Feed(state, piece.text);
    if (state.phase == LineState::kOther && piece.ends_line) {
      out.WriteLine(piece.text);
      continue;
    }
    const bool read_on = ReadOnUntilTold(in, piece, key, state, false);
    switch (key.Finish(state)) {
      case LineKind::kEntry:
        SkipRestOfLine(in, piece);
        if (entry) {
          out.WriteLine(*entry);
          entry_seen = true;
        }
        break;
      case LineKind::kDropped:
        SkipRestOfLine(in, piece);
        break;
      case LineKind::kOther:
        PassThrough(in, piece, start, read_on, out);
        break;
    }
  }
  if (entry && !entry_seen) out.WriteLine(*entry);
}

namespace {

// Where a line stands once it is told whose it is: its last piece read,
// its start, and whether it was read past its first piece.
struct ToldLine {
  Piece& piece;
  std::uint64_t start;
  bool read_on;
};

// Goes through the lines from where `in` stands, reading each only as far
// as it takes to tell whose it is: `service(others, line)` for each of the
// service's, `other(others, line)` for each other one, with the number of
// other lines before it. Each reads its line on to its end.
template <typename Service, typename Other>
void EachLineTold(PieceReader& in, const ServiceKey& key, Service service, Other other) {
  std::uint64_t others = 0;
  Piece piece;
  while (in.Read(piece)) {
    const std::uint64_t start = in.LineStart();
    LineState state;
    key.Feed(state, piece.text);
    const bool read_on = ReadOnUntilTold(in, piece, key, state, true);
    ToldLine line{piece, start, read_on};
    if (key.IsServices(state)) {
      service(others, line);
    } else {
      other(others++, line);
    }
  }
}

// The LineDigest of a told line's bytes.
std::uint64_t DigestOf(PieceReader& in, ToldLine& line) {
  LineDigest digest;
  EachPieceOfLine(in, line.piece, line.start, line.read_on, [&](std::string_view text) { digest.Feed(text); });
  return digest.value();
}

void Skip(PieceReader& in, ToldLine& line) { SkipRestOfLine(in, line.piece); }

}  // namespace

std::vector<std::optional<std::uint64_t>> LinesFollowing(PieceReader& in, const ServiceKey& key) {
  std::vector<std::optional<std::uint64_t>> following;
  std::size_t told = 0;
  EachLineTold(
      in, key,
      [&](std::uint64_t, ToldLine& line) {
        Skip(in, line);
        following.emplace_back();
      },
      [&](std::uint64_t, ToldLine& line) {
        const std::uint64_t digest = DigestOf(in, line);
        for (; told < following.size(); ++told) following[told] = digest;
      });
  return following;
}

void RestoreKept(PieceReader& in, CStdioFile& out, const ServiceKey& key, KeptLinesReader& kept) {
  const std::vector<KeptLinesReader::Record>& records = kept.records();
  // Before which of the other lines each goes: by the count, unless the
  // line it stood before still stands, where the one nearest its old
  // place; one that none followed, at the end.
  std::vector<std::uint64_t> before(records.size());
  std::vector<std::uint64_t> off(records.size(), UINT64_MAX);
  std::multimap<std::uint64_t, std::size_t> by_next;
  for (std::size_t i = 0; i < records.size(); ++i) {
    before[i] = records[i].last ? UINT64_MAX : records[i].others_before;
    if (records[i].next) by_next.emplace(*records[i].next, i);
  }
  const std::uint64_t start = in.Position();
  if (!by_next.empty()) {
    EachLineTold(in, key, [&](std::uint64_t, ToldLine& line) { Skip(in, line); },
                 [&](std::uint64_t index, ToldLine& line) {
                   const auto [first, last] = by_next.equal_range(DigestOf(in, line));
                   for (auto it = first; it != last; ++it) {
                     const std::uint64_t was = records[it->second].others_before;
                     const std::uint64_t distance = index > was ? index - was : was - index;
                     if (distance < off[it->second]) {
                       off[it->second] = distance;
                       before[it->second] = index;
                     }
                   }
                 });
    in.SeekToLine(start);
  }
  // In that order, the kept lines' own among those bound for one place.
  std::vector<std::size_t> order(records.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return before[a] < before[b]; });
  std::size_t next = 0;
  EachLineTold(
      in, key,
      // The service's lines as they are now go; the kept ones take their
      // places.
      [&](std::uint64_t, ToldLine& line) { Skip(in, line); },
      [&](std::uint64_t others, ToldLine& line) {
        for (; next < order.size() && before[order[next]] <= others; ++next) kept.CopyLineTo(order[next], out);
        PassThrough(in, line.piece, line.start, line.read_on, out);
      });
  for (; next < order.size(); ++next) kept.CopyLineTo(order[next], out);
}

bool CopyServiceLines(PieceReader& in, const ServiceKey& key, const PlacedLineSink& out) {
  bool found = false;
  EachLineTold(
      in, key,
      [&](std::uint64_t others, ToldLine& line) {
        found = true;
        EachPieceOfLine(in, line.piece, line.start, line.read_on,
                        [&](std::string_view text) { out(others, text, false); });
        out(others, std::string_view(), true);
      },
      [&](std::uint64_t, ToldLine& line) { Skip(in, line); });
  return found;
}
