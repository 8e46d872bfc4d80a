// The look at the file before any rewrite: bytes in, how much of them
// stays as it is out.
#include "services/rewrite.h"

#include <gtest/gtest.h>

#include <ostream>

#include "test_util.h"

namespace {

using testing_util::TempDir;
using testing_util::WriteBytes;

struct LookCase {
  const char* what;
  std::string bytes;
  std::uint64_t unchanged;  // bytes from the start that stay as they are
  bool entry_seen;
  bool whole_file;  // nothing to change, but perhaps the entry to append
};

void PrintTo(const LookCase& c, std::ostream* out) { *out << c.what; }

class LookTable : public ::testing::TestWithParam<LookCase> {};

TEST_P(LookTable, FindsHowMuchStaysAsItIs) {
  const LookCase& c = GetParam();
  for (const std::size_t buffer : {2, 3, 7, 256 * 1024}) {
    SCOPED_TRACE("buffer of " + std::to_string(buffer));
    TempDir dir;
    WriteBytes(dir / "Services", c.bytes);
    CFile file(SystemFileSystem(), dir / "Services", CFile::Mode::kToReplace);
    PieceReader in(file, buffer);

    const UnchangedPart found = FindUnchangedPart(in, ServiceKey("Kassa"), "Kassa 9/TCP");

    EXPECT_EQ(found.size, c.unchanged);
    EXPECT_EQ(found.entry_seen, c.entry_seen);
    EXPECT_EQ(found.up_to_date, c.whole_file && c.entry_seen);
  }
}

const std::string kLong(20, 'c');

const LookCase kLookCases[] = {
    {"empty", "", 0, false, true},
    {"CR LF lines, no entry: all stays, the entry to append", "a\r\nb 1/tcp\r\n", 12, false, true},
    {"up to date", "a\r\nKassa 9/TCP\r\nb\r\n", 19, true, true},
    {"a line ending in LF alone is the first change", "a\r\nb\nc\r\n", 3, false, false},
    {"a last line without a line end is changed", "a\r\nb", 3, false, false},
    {"the entry with another port", "a\r\nkassa 1/tcp\r\nKassa 9/TCP\r\n", 3, false, false},
    {"the entry in another case", "KASSA 9/TCP\r\n", 0, false, false},
    {"the entry, then a line to change", "Kassa 9/TCP\r\nx\n", 13, true, false},
    {"the name alone is dropped", "a\r\nkassa\r\n", 3, false, false},
    {"the entry ending in LF alone", "Kassa 9/TCP\n", 0, false, false},
    {"a line's own CR stays: unchanged", "x\r\r\nKassa 9/TCP\r\n", 17, true, true},
    {"lines longer than the buffers, up to date", "# " + kLong + "\r\n" + kLong + " 1/tcp\r\nKassa 9/TCP\r\n",
     2 + 20 + 2 + 20 + 6 + 2 + 13, true, true},
    {"the service's line longer than the buffers", "kassa 9/tcp # " + kLong + "\r\n", 0, false, false},
    {"a name like the service's", "kassandra 1/tcp\r\n", 17, false, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, LookTable, ::testing::ValuesIn(kLookCases),
                         [](const ::testing::TestParamInfo<LookCase>& info) {
                           return "case" + std::to_string(info.index);
                         });

}  // namespace
