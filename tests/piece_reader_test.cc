// The reader every rule reads the services file through: each line whole
// again from its pieces, with its own bytes, its line end and where it
// starts, whatever the buffer; a line end split across two reads of the
// file; reading on from a line's start.
#include "platform/files/piece_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace {

using LineEnd = PieceReader::LineEnd;
using testing_util::TempDir;
using testing_util::WriteBytes;

struct Line {
  std::string text;
  LineEnd end;
  std::uint64_t start;
  bool operator==(const Line& other) const { return text == other.text && end == other.end && start == other.start; }
};

void PrintTo(const Line& line, std::ostream* out) {
  *out << line.start << ":\"" << line.text << "\"/" << static_cast<int>(line.end);
}

// The lines of `bytes` from `from` on, as a reader must find them: split
// at each LF, a CR right before it the line end's.
std::vector<Line> LinesOf(const std::string& bytes, std::size_t from = 0) {
  std::vector<Line> lines;
  while (from < bytes.size()) {
    const std::size_t lf = bytes.find('\n', from);
    if (lf == std::string::npos) {
      lines.push_back({bytes.substr(from), LineEnd::kNone, from});
      break;
    }
    const bool cr = lf > from && bytes[lf - 1] == '\r';
    lines.push_back({bytes.substr(from, lf - from - (cr ? 1 : 0)), cr ? LineEnd::kCrLf : LineEnd::kLf, from});
    from = lf + 1;
  }
  return lines;
}

// What the reader gives, its pieces put together, from where it stands.
std::vector<Line> ReadLines(PieceReader& in, std::size_t buffer) {
  std::vector<Line> lines;
  PieceReader::Piece piece;
  std::string text;
  while (in.Read(piece)) {
    EXPECT_LE(piece.text.size(), buffer) << "a piece longer than the buffer";
    text += piece.text;
    if (!piece.ends_line) continue;
    lines.push_back({text, in.line_end(), in.LineStart()});
    text.clear();
  }
  EXPECT_EQ(text, "") << "a last piece that did not end its line";
  return lines;
}

const std::string kFiles[] = {
    "",
    "echo 7/tcp\r\n",
    "echo 7/tcp\nftp 21/tcp\r\nlast",
    "\r\n\n\r\r\n",                           // empty lines; a lone CR before a CR LF
    "a\rb\r\n\rc\n",                          // lone CRs are the lines' own
    std::string("nul\0in it\r\n\x1a\r\n", sizeof "nul\0in it\r\n\x1a\r\n" - 1),  // NUL and 0x1A pass through
    "ends in a lone CR\r",
    std::string(1000, 'x') + "\r\n" + std::string(999, 'y') + "\n" + std::string(1001, 'z'),
};

TEST(PieceReader, GivesEachLineWithItsEndAndStartWhateverTheBuffer) {
  for (const std::string& bytes : kFiles) {
    for (const std::size_t buffer : {std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{7},
                                     std::size_t{64}, PieceReader::kDefaultBufferSize}) {
      SCOPED_TRACE(testing::PrintToString(bytes) + ", buffer of " + std::to_string(buffer));
      TempDir dir;
      WriteBytes(dir / "Services", bytes);
      CFile file(SystemFileSystem(), dir / "Services", CFile::Mode::kToLook);
      PieceReader in(file, buffer);
      EXPECT_EQ(ReadLines(in, buffer), LinesOf(bytes));
      EXPECT_EQ(in.Position(), bytes.size());
    }
  }
}

TEST(PieceReader, ReadsOnFromAnyLinesStart) {
  for (const std::string& bytes : kFiles) {
    const std::vector<Line> lines = LinesOf(bytes);
    for (const std::size_t buffer : {std::size_t{2}, std::size_t{5}, std::size_t{64}}) {
      TempDir dir;
      WriteBytes(dir / "Services", bytes);
      CFile file(SystemFileSystem(), dir / "Services", CFile::Mode::kToLook);
      PieceReader in(file, buffer);
      // Backwards, so that each seek leaves what was buffered behind.
      for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        SCOPED_TRACE(testing::PrintToString(bytes) + ", buffer of " + std::to_string(buffer) + ", from " +
                     std::to_string(line->start));
        in.SeekToLine(line->start);
        EXPECT_EQ(ReadLines(in, buffer), LinesOf(bytes, line->start));
      }
    }
  }
}

}  // namespace
