#include "services/services_file.h"

#include <gtest/gtest.h>

#include <cctype>
#include <iterator>
#include <ostream>
#include <tuple>
#include <vector>

#include "faulty_file_system.h"
#include "forms_util.h"
#include "platform/files/file.h"
#include "test_util.h"

using testing_util::Check;
using testing_util::Remove;
using testing_util::Update;

namespace {

using testing_util::AsText;
using testing_util::ReadBytes;
using testing_util::TempDir;
using testing_util::WriteBytes;

struct UpdateCase {
  const char* what;
  std::string before;  // bytes as stored
  const char* name;
  const char* port;
  std::string after;  // "\n" stands for CR LF, the line end both builds write
};

// Named by what the case shows, not by its bytes, in test listings.
void PrintTo(const UpdateCase& c, std::ostream* out) { *out << c.what; }

class UpdateTable : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(UpdateTable, RewritesTheServicesLinesOnly) {
  const UpdateCase& c = GetParam();
  TempDir dir;
  const std::string path = dir / "Services";
  WriteBytes(path, c.before);

  const RunResult result = Update(ServicesFile(SystemFileSystem(), path), ServiceName{c.name}, Port{c.port});

  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(ReadBytes(path), AsText(c.after));
  EXPECT_FALSE(testing_util::fs::exists(path + ".tmp"));

  // A further run finds its own entry and changes nothing.
  ASSERT_TRUE(Update(ServicesFile(SystemFileSystem(), path), ServiceName{c.name}, Port{c.port}).ok);
  EXPECT_EQ(ReadBytes(path), AsText(c.after));
}

const UpdateCase kUpdateCases[] = {
    {"no entry: appended once", "echo 7/tcp\n", "Kassa", "4711", "echo 7/tcp\nKassa 4711/TCP\n"},
    {"entry replaced in place, old port and comment gone",
     "echo 7/tcp\nkassa 5000/tcp # alt\nftp 21/tcp\n", "Kassa", "4711",
     "echo 7/tcp\nKassa 4711/TCP\nftp 21/tcp\n"},
    {"every entry line of the service replaced", "kassa 5000/tcp\nx 1/tcp\nkassa 5000/udp\n",
     "Kassa", "4711", "Kassa 4711/TCP\nx 1/tcp\nKassa 4711/TCP\n"},
    {"name alone dropped, entry appended", "kassa\nx 1/tcp\n", "Kassa", "4711",
     "x 1/tcp\nKassa 4711/TCP\n"},
    {"name and port only tab-separated: dropped", "kassa\t5000/tcp\nx 1/tcp\n", "Kassa", "4711",
     "x 1/tcp\nKassa 4711/TCP\n"},
    {"a dropped line and a kept one", "kassa\nkassa 1/tcp\n", "Kassa", "4711", "Kassa 4711/TCP\n"},
    {"name upper case matches, its case is written", "kassa 5000/tcp\n", "KASSA", "4711",
     "KASSA 4711/TCP\n"},
    {"name lower case matches", "KASSA 5000/tcp\n", "kassa", "4711", "kassa 4711/TCP\n"},
    {"leading white space before the entry", "  \tkassa 5000/tcp\n", "Kassa", "1",
     "Kassa 1/TCP\n"},
    {"first field ends at '#'", "kassa# note\n", "Kassa", "1", "Kassa 1/TCP\n"},
    {"blank, comment and unterminated last line pass", "\n# services\n   \necho 7/tcp", "Kassa",
     "4711", "\n# services\n   \necho 7/tcp\nKassa 4711/TCP\n"},
    {"empty file", "", "Kassa", "4711", "Kassa 4711/TCP\n"},
    {"port is text", "", "Kassa", "abc", "Kassa abc/TCP\n"},
    {"leading form feed and vertical tab", "\f\vkassa 5/tcp\n\v\fkassa\n", "Kassa", "1", "Kassa 1/TCP\n"},
    {"CR LF line ends read as line ends", "echo 7/tcp\r\nkassa 5/tcp\r\n", "Kassa", "4711",
     "echo 7/tcp\nKassa 4711/TCP\n"},
    {"other names that contain the name pass through",
     "kassandra 1/tcp\n# kassa lives here\nfoo 2/tcp kassa\nmykassa 3/tcp\n", "Kassa", "4711",
     "kassandra 1/tcp\n# kassa lives here\nfoo 2/tcp kassa\nmykassa 3/tcp\nKassa 4711/TCP\n"},
    {"names beyond ASCII compare byte for byte", "k\xe4sse 1/tcp\n", "k\xe4sse", "2",
     "k\xe4sse 2/TCP\n"},
    {"a UTF-8 byte order mark stays, the first line judged after it", "\xEF\xBB\xBFkassa 5000/tcp\nx 1/tcp\n",
     "Kassa", "4711", "\xEF\xBB\xBFKassa 4711/TCP\nx 1/tcp\n"},
    {"a UTF-8 byte order mark and no entry", "\xEF\xBB\xBF# services\n", "Kassa", "4711",
     "\xEF\xBB\xBF# services\nKassa 4711/TCP\n"},
    {"a UTF-8 byte order mark alone", "\xEF\xBB\xBF", "Kassa", "4711", "\xEF\xBB\xBFKassa 4711/TCP\n"},
    {"a name-only first line after the byte order mark: dropped", "\xEF\xBB\xBFkassa\nx 1/tcp\n", "Kassa", "4711",
     "\xEF\xBB\xBFx 1/tcp\nKassa 4711/TCP\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, UpdateTable, ::testing::ValuesIn(kUpdateCases),
                         [](const ::testing::TestParamInfo<UpdateCase>& info) {
                           return "case" + std::to_string(info.index);
                         });

struct RemovalCase {
  const char* what;
  std::string before;  // bytes as stored
  const char* name;
  std::string after;  // bytes expected; `before` itself where nothing is to go
};

void PrintTo(const RemovalCase& c, std::ostream* out) { *out << c.what; }

class RemovalTable : public ::testing::TestWithParam<RemovalCase> {};

// Every line of the service goes, every other passes through with CR LF;
// a file without any is not written at all. Through buffers small enough
// that lines cross their ends, and the program's own.
TEST_P(RemovalTable, TakesOutTheServicesLinesOnly) {
  const RemovalCase& c = GetParam();
  for (const std::size_t buffer : {2, 3, 5, 7, 13, 256 * 1024}) {
    SCOPED_TRACE("buffer of " + std::to_string(buffer));
    TempDir dir;
    const std::string path = dir / "Services";
    WriteBytes(path, c.before);
    RunOptions options;
    options.buffer_size = buffer;
    FaultyFileSystem watched(SystemFileSystem());

    const RunResult result = Remove(ServicesFile(watched, path), ServiceName{c.name}, options);

    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(testing_util::Printable(ReadBytes(path)), testing_util::Printable(c.after));
    EXPECT_EQ(watched.creates(), c.after == c.before ? 0 : 1) << "written once, or not at all";
    EXPECT_FALSE(testing_util::fs::exists(path + ".tmp"));

    // Nothing of the service is left to take out.
    FaultyFileSystem again(SystemFileSystem());
    ASSERT_TRUE(Remove(ServicesFile(again, path), ServiceName{c.name}, options).ok);
    EXPECT_EQ(again.creates(), 0) << "a file without the service's lines was written again";
  }
}

const std::string kLongComment = "# " + std::string(40, 'c');

const RemovalCase kRemovalCases[] = {
    {"entry line taken out, old port and comment with it", "echo 7/tcp\nkassa 5000/tcp # alt\nftp 21/tcp\n",
     "Kassa", "echo 7/tcp\r\nftp 21/tcp\r\n"},
    {"every line of the service, dropped ones too", "kassa 1/tcp\nx 1/tcp\nKASSA 2/udp\nkassa\nkassa\t3/tcp\n",
     "Kassa", "x 1/tcp\r\n"},
    {"comments and other services' names and aliases stay",
     "# kassa lives here\nfoo 2/tcp kassa\nkassandra 1/tcp\nmykassa 3/tcp\nkassa 4/tcp\n", "kassa",
     "# kassa lives here\r\nfoo 2/tcp kassa\r\nkassandra 1/tcp\r\nmykassa 3/tcp\r\n"},
    {"CR LF lines, the service's in the middle", "a 1/tcp\r\nKassa 4711/TCP\r\nb 2/tcp\r\n", "KASSA",
     "a 1/tcp\r\nb 2/tcp\r\n"},
    {"LF lines before the service's get CR LF", "a\nb\r\nkassa 1/tcp\r\nc\r\n", "Kassa", "a\r\nb\r\nc\r\n"},
    {"last line without a line end, after the service's", "kassa 1/tcp\nlast", "Kassa", "last\r\n"},
    {"the service's line last, without a line end", "a\r\nkassa 1/tcp", "Kassa", "a\r\n"},
    {"the service's line longer than the buffers", "x\r\nkassa 1/tcp " + kLongComment + "\r\n" + kLongComment + "\n",
     "Kassa", "x\r\n" + kLongComment + "\r\n"},
    {"indented by white space of every kind", " \t\f\vkassa 1/tcp\r\n\vkassa\r\n\f x\r\n", "Kassa", "\f x\r\n"},
    {"names beyond ASCII in code page 1252's case", "k\xe4sse 1/tcp\r\nx\r\n", "K\xc4SSE", "x\r\n"},
    {"only the service's lines: an empty file", "kassa 1/tcp\r\n", "Kassa", ""},
    {"none of the service's lines, LF ends: left as it stands", "a\nkassandra 1/tcp\n# kassa\nlast", "Kassa",
     "a\nkassandra 1/tcp\n# kassa\nlast"},
    {"none of the service's lines, CR LF: left as it stands", "a\r\nb\r\n", "Kassa", "a\r\nb\r\n"},
    {"empty file: left as it stands", "", "Kassa", ""},
    {"a UTF-8 byte order mark stays before the first line left", "\xEF\xBB\xBFkassa 1/tcp\r\nx\r\n", "Kassa",
     "\xEF\xBB\xBFx\r\n"},
    {"a UTF-8 byte order mark stays where no line is left", "\xEF\xBB\xBFkassa 1/tcp\r\n", "Kassa", "\xEF\xBB\xBF"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RemovalTable, ::testing::ValuesIn(kRemovalCases),
                         [](const ::testing::TestParamInfo<RemovalCase>& info) {
                           return "case" + std::to_string(info.index);
                         });

// A file in UTF-16 holds no lines of 8-bit text: every form refuses it,
// says why, and leaves it as it stands, in either byte order.
TEST(Utf16, EveryFormRefusesItAndLeavesItAsItStands) {
  for (const std::string mark : {"\xFF\xFE", "\xFE\xFF"}) {
    const std::string bytes = mark + std::string("k\0a\0s\0s\0a\0 \0\x31\0/\0t\0c\0p\0\r\0\n\0", 26);
    TempDir dir;
    const std::string path = dir / "Services";
    WriteBytes(path, bytes);
    const std::string why = path + ": UTF-16 text, which is left as it is: save it as ANSI text";
    ChangeOptions keeping;
    testing_util::fs::create_directories(dir.path() / "kept");
    keeping.keep = KeptFile{(dir.path() / "kept" / "kassa").string()};
    EXPECT_EQ(Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"4711"}).error, why);
    EXPECT_EQ(Remove(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}).error, why);
    EXPECT_EQ(Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"4711"}, keeping).error, why);
    EXPECT_FALSE(testing_util::fs::exists(keeping.keep->path)) << "nothing kept of a change never made";
    const CheckResult check = Check(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"4711"});
    EXPECT_EQ(check.answer, CheckResult::kCannotTell);
    EXPECT_EQ(check.error, why);
    const QueryResult query =
        ServicesFile(SystemFileSystem(), path).Query(ServiceName{"Kassa"}, [](std::string_view, bool) {
          ADD_FAILURE() << "a line given";
        });
    EXPECT_EQ(query.answer, QueryResult::kCannotTell);
    EXPECT_EQ(query.error, why);
    EXPECT_EQ(ReadBytes(path), bytes);
    EXPECT_FALSE(testing_util::fs::exists(path + ".tmp"));
  }
}

TEST(RemovalFailure, MissingFileFailsAndCreatesNothing) {
  TempDir dir;
  const std::string path = dir / "Services";

  const RunResult result = Remove(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"});

  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.error.find(path), std::string::npos) << result.error;
  EXPECT_TRUE(testing_util::fs::is_empty(dir.path()));
}

// Bytes that are not line ends pass through as they are, however the
// line looks.
TEST(UpdateBytes, OtherLinesPassByteForByte) {
  const std::string odd_lines[] = {
      std::string("nul\0inside 1/tcp", 16),
      "ctrl-z \x1a stays",
      "lone\rcr",
      "high \xff\x80\xe4 bytes",
      "ends in cr\r",
      "ends in two crs\r\r",
      std::string(5 * 1024 * 1024 + 17, 'x'),
  };
  std::string before, after;
  for (const std::string& line : odd_lines) {
    before += line + "\r\n";  // a CR before it belongs to the line end
    after += line + "\r\n";
  }
  TempDir dir;
  const std::string path = dir / "Services";
  WriteBytes(path, before);

  ASSERT_TRUE(Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"1"}).ok);

  EXPECT_EQ(ReadBytes(path), after + AsText("Kassa 1/TCP\n"));
}

TEST(UpdateFailure, MissingFileCreatesNothing) {
  TempDir dir;
  const std::string path = dir / "Services";

  const RunResult result = Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"1"});

  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.error.find(path), std::string::npos) << result.error;
  EXPECT_FALSE(testing_util::fs::exists(path));
  EXPECT_FALSE(testing_util::fs::exists(path + ".tmp"));
}

TEST(UpdateFailure, StaleTemporaryFileIsReplaced) {
  TempDir dir;
  const std::string path = dir / "Services";
  WriteBytes(path, "echo 7/tcp\n");
  WriteBytes(path + ".tmp", "left over from an interrupted run, longer than the new content\n");

  ASSERT_TRUE(Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"1"}).ok);

  EXPECT_EQ(ReadBytes(path), AsText("echo 7/tcp\nKassa 1/TCP\n"));
  EXPECT_FALSE(testing_util::fs::exists(path + ".tmp"));
}

TEST(UpdateFailure, DirectoryAtTemporaryPathFailsAndKeepsTheFile) {
  TempDir dir;
  const std::string path = dir / "Services";
  WriteBytes(path, "echo 7/tcp\n");
  testing_util::fs::create_directory(path + ".tmp");

  const RunResult result = Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"1"});

  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.error.find(path + ".tmp"), std::string::npos) << result.error;
  EXPECT_EQ(ReadBytes(path), "echo 7/tcp\n");
  EXPECT_TRUE(testing_util::fs::is_directory(path + ".tmp"));
}

TEST(UpdateFailure, FileHeldByAnotherFailsOnceTheWaitIsOver) {
  TempDir dir;
  const std::string path = dir / "Services";
  WriteBytes(path, "echo 7/tcp\n");
  CFile holder(SystemFileSystem(), path, CFile::Mode::kToReplace);
  holder.Lock();
  testing_util::FakeClock clock;
  RunOptions options;
  options.clock = &clock;

  const RunResult result = Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"1"}, options);

  EXPECT_FALSE(result.ok);
  EXPECT_EQ(clock.NowMilliseconds() - 1000, kHeldFileWaitMilliseconds);
  holder.Close();  // on Windows nobody else may even read it until then
  EXPECT_EQ(ReadBytes(path), "echo 7/tcp\n");
  EXPECT_FALSE(testing_util::fs::exists(path + ".tmp"));
  EXPECT_TRUE(Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"1"}).ok);
}

// The same cases read through buffers so small that every line crosses
// their ends: a CR LF split between two reads, a lone CR at the end of
// one, a line that ends exactly with it, the service's own line and its
// first field in pieces.
std::vector<UpdateCase> BufferCases() {
  std::vector<UpdateCase> cases(std::begin(kUpdateCases), std::end(kUpdateCases));
  cases.push_back({"lone CR and CR LF at every offset", "a\rb\r\nkassa\r5/tcp\r\n\r\n\rkassa 1\r", "Kassa",
                   "9", "a\rb\n\nKassa 9/TCP\n"});
  // The CR of a line's own text, then its CR LF: wherever the buffer
  // splits the two CRs, the first stays in the line.
  cases.push_back({"a line's own last CR before its CR LF", "x\r\r\nkassa 1/tcp\r\n", "Kassa", "9",
                   "x\r\nKassa 9/TCP\n"});
  // After the first change, so that it is rewritten rather than copied.
  cases.push_back({"long white space before a field like the name",
                   "kassa 1/tcp\n" + std::string(40, ' ') + "kassandra 1/tcp\n" + std::string(40, '\t') +
                       "kassa 2/tcp\n" + std::string(40, ' ') + "\n",
                   "Kassa", "9",
                   "Kassa 9/TCP\n" + std::string(40, ' ') + "kassandra 1/tcp\nKassa 9/TCP\n" +
                       std::string(40, ' ') + "\n"});
  cases.push_back({"the service's line longer than the buffers",
                   "kassa 1/tcp # " + std::string(100, 'c') + "\nkassa" + std::string(50, '\t') + "\n", "Kassa",
                   "9", "Kassa 9/TCP\n"});
  cases.push_back({"an entry already up to date, then one that is not",
                   "Kassa 9/TCP\r\nx 1/tcp\nkassa 2/tcp", "Kassa", "9", "Kassa 9/TCP\nx 1/tcp\nKassa 9/TCP\n"});
  cases.push_back({"lines longer than the buffers, up to date but for the entry",
                   "# " + std::string(30, 'c') + "\r\n" + std::string(20, ' ') + "x 1/tcp\r\n", "Kassa", "9",
                   "# " + std::string(30, 'c') + "\n" + std::string(20, ' ') + "x 1/tcp\nKassa 9/TCP\n"});
  return cases;
}

class UpdateBuffers : public ::testing::TestWithParam<std::tuple<std::size_t, UpdateCase>> {};

TEST_P(UpdateBuffers, SmallBuffersGiveTheSameResult) {
  const auto& [buffer, c] = GetParam();
  TempDir dir;
  const std::string path = dir / "Services";
  WriteBytes(path, c.before);
  RunOptions options;
  options.buffer_size = buffer;

  ASSERT_TRUE(Update(ServicesFile(SystemFileSystem(), path), ServiceName{c.name}, Port{c.port}, options).ok);
  const std::string after = ReadBytes(path);
  EXPECT_EQ(testing_util::Printable(after), testing_util::Printable(AsText(c.after)));

  // Up to date now, whatever its lines' lengths: read, and not written again.
  FaultyFileSystem watched(SystemFileSystem());
  ASSERT_TRUE(Update(ServicesFile(watched, path), ServiceName{c.name}, Port{c.port}, options).ok);
  EXPECT_EQ(watched.creates(), 0) << "an up-to-date file was written again";
  EXPECT_EQ(ReadBytes(path), after);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, UpdateBuffers,
    ::testing::Combine(::testing::Values(2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13),
                       ::testing::ValuesIn(BufferCases())),
    [](const ::testing::TestParamInfo<UpdateBuffers::ParamType>& info) {
      std::string name = "buffer" + std::to_string(std::get<0>(info.param)) + "_";
      for (const char* p = std::get<1>(info.param).what; *p; ++p) {
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      }
      return name;
    });

}  // namespace
