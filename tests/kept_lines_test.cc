// A kept file's records, written as a keeping's lines arrive and read
// back by a restore: the lines come back byte for byte with where they
// stood, whatever the pieces they arrived in; any byte changed or cut off
// and a line that is not the service's are refused.
#include "services/kept_lines.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/base/file_exception.h"
#include "test_util.h"

namespace {

using testing_util::ReadBytes;
using testing_util::TempDir;
using testing_util::WriteBytes;

struct Kept {
  std::string line;  // without its line end
  std::uint64_t others_before;
  std::optional<std::uint64_t> next;
};

const std::vector<Kept> kLines = {
    {"Kassa 5000/tcp # alt", 0, 0x1234u},
    {"kassa\t5001/udp", 3, std::nullopt},
    {"Kassa " + std::string(300, 'k'), 7, 0xffffffffffffffffu},
    {std::string("Kassa 1/tcp \0\x1a\r", sizeof "Kassa 1/tcp \0\x1a\r" - 1), 7, 0u},
};
const ServiceLines kLeft(1, 0x0123456789abcdefu);

// Writes `lines` to `path` as a keeping does, each line fed in pieces of
// `piece` bytes.
void WriteKept(const std::string& path, const std::vector<Kept>& lines, std::size_t piece) {
  CFile file(SystemFileSystem(), path, CFile::Mode::kCreate);
  CStdioFile out(file, 16);
  KeptLinesWriter writer(out, "Kassa");
  for (const Kept& kept : lines) {
    std::size_t at = 0;
    do {
      const std::string_view part = std::string_view(kept.line).substr(at, piece);
      at += part.size();
      writer.Add(kept.others_before, kept.next, part, at >= kept.line.size());
    } while (at < kept.line.size());
  }
  writer.Finish(kLeft);
  out.Flush();
  file.Close();
}

// What a restore reads back: each record's place and line, or the reason
// the file is refused.
std::string ReadKept(const std::string& path) {
  try {
    CFile file(SystemFileSystem(), path, CFile::Mode::kToLook);
    const ServiceKey key("Kassa");
    KeptLinesReader reader(file, key);
    reader.Validate();
    std::string told;
    const std::string copy_path = path + ".copy";
    CFile copy(SystemFileSystem(), copy_path, CFile::Mode::kCreate);
    CStdioFile out(copy, 16);
    for (std::size_t i = 0; i < reader.records().size(); ++i) {
      const KeptLinesReader::Record& record = reader.records()[i];
      told += std::to_string(record.others_before) + " " +
              (record.last ? std::string("last") : std::to_string(record.next.value_or(0))) + "\n";
      reader.CopyLineTo(i, out);
    }
    out.Flush();
    copy.Close();
    if (!reader.left() || !(*reader.left() == kLeft)) told += "left differs\n";
    return told + ReadBytes(copy_path);
  } catch (const CFileException& e) {
    return "refused: " + e.Message();
  }
}

std::string Expected(const std::vector<Kept>& lines) {
  std::string told, bytes;
  for (const Kept& kept : lines) {
    told += std::to_string(kept.others_before) + " " + (kept.next ? std::to_string(*kept.next) : "last") + "\n";
    bytes += kept.line + "\r\n";
  }
  return told + bytes;
}

TEST(KeptLines, ComeBackByteForByteWhateverTheirPieces) {
  for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    TempDir dir;
    WriteKept(dir / "kassa.kept", kLines, piece);
    EXPECT_EQ(ReadKept(dir / "kassa.kept"), Expected(kLines));
  }
}

TEST(KeptLines, AnyByteChangedOrCutOffIsRefused) {
  TempDir dir;
  WriteKept(dir / "whole", kLines, 1000);
  const std::string whole = ReadBytes(dir / "whole");
  for (std::size_t at = 0; at < whole.size(); ++at) {
    SCOPED_TRACE("byte " + std::to_string(at));
    std::string changed = whole;
    // Another byte of the same sort: a hex digit for a hex digit, a
    // letter for a letter, where there is one.
    changed[at] = changed[at] == '0' ? '1' : changed[at] == 'a' ? 'b' : static_cast<char>(changed[at] ^ 0x01);
    WriteBytes(dir / "changed", changed);
    EXPECT_EQ(ReadKept(dir / "changed").rfind("refused: ", 0), 0u);
    WriteBytes(dir / "cut", whole.substr(0, at));
    EXPECT_EQ(ReadKept(dir / "cut").rfind("refused: ", 0), 0u);
  }
}

TEST(KeptLines, ALineThatIsNotTheServicesIsRefused) {
  TempDir dir;
  WriteKept(dir / "kassa.kept", {{"ftp 21/tcp", 0, std::nullopt}}, 1000);
  EXPECT_EQ(ReadKept(dir / "kassa.kept"),
            "refused: " + (dir / "kassa.kept") + ": not a whole file of kept lines (a record that is not a line of the service's)");
}

}  // namespace
