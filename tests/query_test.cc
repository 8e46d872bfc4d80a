// The query: it gives the service's lines as they stand, exactly the lines
// a removal takes out, and changes nothing, as a check does.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "faulty_file_system.h"
#include "forms_util.h"
#include "services/services_file.h"
#include "test_util.h"

using testing_util::Check;
using testing_util::Remove;

namespace {

using testing_util::FakeClock;
using testing_util::LinesOf;
using testing_util::Printable;
using testing_util::ReadBytes;
using testing_util::TempDir;
using testing_util::WriteBytes;
namespace stdfs = testing_util::fs;

// What a query gave, one string a line.
struct Given {
  std::vector<std::string> lines;
  bool open = false;  // a line begun and not yet ended
  LineSink sink() {
    return [this](std::string_view piece, bool ends_line) {
      if (!open) lines.emplace_back();
      open = !ends_line;
      lines.back().append(piece);
    };
  }
};

struct QueryCase {
  const char* what;
  std::string file;
  std::vector<std::string> lines;
};

void PrintTo(const QueryCase& c, std::ostream* out) { *out << c.what; }

class QueryTable : public ::testing::TestWithParam<QueryCase> {};

// Each line of the service, with its own bytes, however the reader cuts
// it into pieces; the file as it was.
TEST_P(QueryTable, GivesTheServicesLinesAsTheyStand) {
  const QueryCase& c = GetParam();
  for (const std::size_t buffer_size : {PieceReader::kDefaultBufferSize, std::size_t{2}, std::size_t{3}, std::size_t{7}}) {
    SCOPED_TRACE("buffer of " + std::to_string(buffer_size));
    TempDir dir;
    const std::string path = dir / "Services";
    WriteBytes(path, c.file);
    const auto written_before = stdfs::last_write_time(path);
    Given given;
    RunOptions options;
    options.buffer_size = buffer_size;
    const QueryResult result =
        ServicesFile(SystemFileSystem(), path).Query(ServiceName{"Kassa"}, given.sink(), options);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.answer, c.lines.empty() ? QueryResult::kNone : QueryResult::kFound);
    EXPECT_FALSE(given.open) << "a line given without its end";
    EXPECT_EQ(given.lines, c.lines);
    EXPECT_EQ(ReadBytes(path), c.file);
    EXPECT_EQ(stdfs::last_write_time(path), written_before);
  }
}

const QueryCase kQueryCases[] = {
    {"no line of the service", "echo 7/tcp\r\n# kassa\r\nkassandra 1/tcp\r\nfoo 1/tcp kassa\r\n", {}},
    {"empty file", "", {}},
    {"the entry, as it stands", "echo 7/tcp\r\nkassa 5000/tcp # alt\r\n", {"kassa 5000/tcp # alt"}},
    {"lines in several places, in order",
     "Kassa 4711/TCP\r\necho 7/tcp\r\nKASSA\t1/udp\r\nftp 21/tcp\r\nkassa 2/tcp\n",
     {"Kassa 4711/TCP", "KASSA\t1/udp", "kassa 2/tcp"}},
    {"name-only lines, white space before and after kept", "a\r\n  kassa  \r\n\f KASSA\r\nkassa\r\nb\r\n",
     {"  kassa  ", "\f KASSA", "kassa"}},
    {"a comment right after the name", "kassa#x\r\n", {"kassa#x"}},
    {"the last line without a line end", "a\r\nkassa 1/tcp", {"kassa 1/tcp"}},
    {"LF line ends", "a\nkassa 1/tcp\nb\n", {"kassa 1/tcp"}},
    {"a lone CR and NUL bytes are the line's own", std::string("kassa 1\r/tcp \0x\r\n", 17),
     {std::string("kassa 1\r/tcp \0x", 15)}},
    {"a long line of white space before the name",
     std::string(40, ' ') + "kassa 1/tcp\r\n" + std::string(40, ' ') + "kassandra\r\n",
     {std::string(40, ' ') + "kassa 1/tcp"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, QueryTable, ::testing::ValuesIn(kQueryCases),
                         [](const ::testing::TestParamInfo<QueryCase>& info) {
                           return "case" + std::to_string(info.index);
                         });

// A services file drawn from pieces that the rule tells apart: the name in
// any case, names that start like it, white space, comments, line ends of
// every kind.
std::string RandomServicesFile(std::mt19937& random) {
  static const char* const kFirst[] = {"Kassa", "kassa", "KASSA", "kassandra", "xkassa", "echo", "", "#", "# kassa"};
  static const char* const kLead[] = {"", "", " ", "\t", "\f "};
  static const char* const kRest[] = {"", " 4711/tcp", "\t1/udp", " ", "  ", "# x", " kassa", "\r", " 1/tcp # kassa"};
  static const char* const kEnd[] = {"\r\n", "\r\n", "\n", "\r\r\n"};
  const auto pick = [&](const auto& options) {
    return std::string(options[random() % (sizeof options / sizeof options[0])]);
  };
  std::string file;
  const unsigned lines = random() % 8;
  for (unsigned i = 0; i < lines; ++i) file += pick(kLead) + pick(kFirst) + pick(kRest) + pick(kEnd);
  if (random() % 3 == 0) file += pick(kFirst) + pick(kRest);  // a last line without a line end
  return file;
}

// On files drawn at random: the lines given are those the removal takes
// out, in order, and none are given exactly where the removal's check
// finds nothing to change.
TEST(Query, GivesExactlyTheLinesTheRemovalTakesOut) {
  std::mt19937 random(4711);
  for (int round = 0; round < 300; ++round) {
    TempDir dir;
    const std::string path = dir / "Services";
    const std::string file = RandomServicesFile(random);
    SCOPED_TRACE(Printable(file));
    WriteBytes(path, file);
    Given given;
    const QueryResult query = ServicesFile(SystemFileSystem(), path).Query(ServiceName{"Kassa"}, given.sink());
    ASSERT_NE(query.answer, QueryResult::kCannotTell) << query.error;
    const CheckResult check = Check(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, std::nullopt);
    EXPECT_EQ(given.lines.empty(), check.answer == CheckResult::kInPlace);

    const RunResult removal = Remove(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"});
    ASSERT_TRUE(removal.ok) << removal.error;
    // The removal only takes lines out: what it took is what is missing.
    const std::vector<std::string> before = LinesOf(file), after = LinesOf(ReadBytes(path));
    std::vector<std::string> taken;
    std::size_t kept = 0;
    for (const std::string& line : before) {
      if (kept < after.size() && after[kept] == line) {
        ++kept;
      } else {
        taken.push_back(line);
      }
    }
    ASSERT_EQ(kept, after.size()) << "the removal changed a line it kept";
    EXPECT_EQ(given.lines, taken);
  }
}

// Through the seam: nothing but opening to look, reading and closing.
TEST(Query, MakesNoOperationThatChangesOrHoldsAnything) {
  TempDir dir;
  const std::string path = dir / "Services";
  WriteBytes(path, "kassa 1/tcp\nKassa 4711/TCP\r\n");
  FaultyFileSystem recording(SystemFileSystem());
  Given given;
  EXPECT_EQ(ServicesFile(recording, path).Query(ServiceName{"Kassa"}, given.sink()).answer, QueryResult::kFound);
  EXPECT_EQ(recording.opens(), 1);
  EXPECT_EQ(recording.creates(), 0);
  EXPECT_TRUE(recording.written().empty());
  EXPECT_EQ(recording.operations(), 1 + recording.reads() + 1) << "open shared, reads, close";
}

TEST(Query, MissingFileCannotTellAndGivesNothing) {
  TempDir dir;
  const std::string path = dir / "Services";
  FakeClock clock;
  RunOptions options;
  options.clock = &clock;
  Given given;
  const QueryResult result = ServicesFile(SystemFileSystem(), path).Query(ServiceName{"Kassa"}, given.sink(), options);
  EXPECT_EQ(result.answer, QueryResult::kCannotTell);
  EXPECT_EQ(result.error.rfind(path + ": ", 0), 0u) << result.error;
  EXPECT_TRUE(given.lines.empty());
  EXPECT_TRUE(clock.sleeps.empty()) << "nothing to wait for";
  EXPECT_TRUE(stdfs::is_empty(dir.path()));
}

// A hold that keeps even readers out is waited for within the bound, as
// for a check; one that lasts longer cannot be looked past.
TEST(Query, HoldThatKeepsReadersOutIsWaitedForWithinTheBound) {
  TempDir dir;
  const std::string path = dir / "Services";
  WriteBytes(path, "Kassa 4711/TCP\r\n");
  for (const int held_opens : {3, 1000}) {
    FaultyFileSystem faulty(SystemFileSystem());
    faulty.HeldForOpens(1, held_opens);
    FakeClock clock;
    RunOptions options;
    options.clock = &clock;
    Given given;
    const QueryResult result = ServicesFile(faulty, path).Query(ServiceName{"Kassa"}, given.sink(), options);
    if (held_opens == 3) {
      EXPECT_EQ(result.answer, QueryResult::kFound) << result.error;
      EXPECT_EQ(given.lines, std::vector<std::string>{"Kassa 4711/TCP"});
    } else {
      EXPECT_EQ(result.answer, QueryResult::kCannotTell);
      EXPECT_EQ(result.error, path + ": held");
      EXPECT_EQ(clock.NowMilliseconds() - 1000, kHeldFileWaitMilliseconds);
      EXPECT_TRUE(given.lines.empty());
    }
  }
}

// A look begun again after a line was given would give it twice: a hold
// met after that is a failure, not waited for.
TEST(Query, HoldMetAfterALineWasGivenIsNotLookedAtAgain) {
  TempDir dir;
  const std::string path = dir / "Services";
  WriteBytes(path, "kassa 1/tcp\r\n" + std::string(100, 'x') + "\r\nKassa 2/tcp\r\n");
  FaultyFileSystem faulty(SystemFileSystem());
  faulty.FailAtFirst("read", FaultyFileSystem::Fault::kHeld);
  FakeClock clock;
  RunOptions options;
  options.clock = &clock;
  options.buffer_size = 16;
  Given given;
  // Held at the first read: nothing given yet, so waited for.
  QueryResult result = ServicesFile(faulty, path).Query(ServiceName{"Kassa"}, given.sink(), options);
  EXPECT_EQ(result.answer, QueryResult::kFound) << result.error;
  EXPECT_EQ(given.lines, (std::vector<std::string>{"kassa 1/tcp", "Kassa 2/tcp"}));

  // A brief hold, met just after the first line was given.
  FaultyFileSystem later(SystemFileSystem());
  Given once;
  bool held = false;
  const LineSink held_after_the_first_line = [&](std::string_view piece, bool ends_line) {
    once.sink()(piece, ends_line);
    if (ends_line && !held) later.HeldAt("read", 1);
    held = held || ends_line;
  };
  result = ServicesFile(later, path).Query(ServiceName{"Kassa"}, held_after_the_first_line, options);
  EXPECT_EQ(result.answer, QueryResult::kCannotTell);
  EXPECT_EQ(result.error, "injected: held at read");
  EXPECT_EQ(once.lines, std::vector<std::string>{"kassa 1/tcp"}) << "given once, and the failure said";
}

// Where the lines cannot be given (standard output gone), the query fails
// with that reason.
TEST(Query, SinkThatFailsEndsItWithItsReason) {
  TempDir dir;
  const std::string path = dir / "Services";
  WriteBytes(path, "kassa 1/tcp\r\n");
  const QueryResult result =
      ServicesFile(SystemFileSystem(), path).Query(ServiceName{"Kassa"}, [](std::string_view, bool) {
        throw CFileException("standard output", "cannot be written");
      });
  EXPECT_EQ(result.answer, QueryResult::kCannotTell);
  EXPECT_EQ(result.error, "standard output: cannot be written");
}

// Only the old file under the backup name once the bound is over: its
// lines are those that will stand once the next run has put it back.
TEST(Query, OnlyABackupLeftByACrashGivesItsLines) {
  TempDir dir;
  const std::string path = dir / "Services";
  WriteBytes(path + ".tmp.bak", "echo 7/tcp\r\nkassa 5000/tcp\r\n");
  FakeClock clock;
  RunOptions options;
  options.clock = &clock;
  Given given;
  const QueryResult result = ServicesFile(SystemFileSystem(), path).Query(ServiceName{"Kassa"}, given.sink(), options);
  EXPECT_EQ(result.answer, QueryResult::kFound) << result.error;
  EXPECT_EQ(given.lines, std::vector<std::string>{"kassa 5000/tcp"});
  EXPECT_EQ(clock.NowMilliseconds() - 1000, kHeldFileWaitMilliseconds);
  EXPECT_EQ(stdfs::exists(path), false) << "nothing mended";
}

}  // namespace
