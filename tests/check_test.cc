// The look-only check: its answer is whether the same run would change the
// file, and it changes nothing itself, waits only where a run may be in the
// middle of its replacement, and says why when it cannot tell.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "faulty_file_system.h"
#include "forms_util.h"
#include "services/services_file.h"
#include "test_util.h"

using testing_util::Check;
using testing_util::Remove;
using testing_util::Update;

namespace {

using testing_util::FakeClock;
using testing_util::ReadBytes;
using testing_util::TempDir;
using testing_util::WriteBytes;
namespace stdfs = testing_util::fs;

struct CheckCase {
  const char* what;
  std::string file;                 // bytes as stored
  std::optional<std::string> port;  // none: the removal's check
  CheckResult::Answer answer;
};

void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.what; }

std::vector<std::string> Listing(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  return names;
}

class CheckTable : public ::testing::TestWithParam<CheckCase> {};

// The check's answer, then the run itself: the run changes the file
// exactly where the check said it would.
TEST_P(CheckTable, AnswersWhetherTheRunWouldChangeTheFile) {
  const CheckCase& c = GetParam();
  TempDir dir;
  const std::string path = dir / "Services";
  WriteBytes(path, c.file);
  const auto written_before = stdfs::last_write_time(path);

  const CheckResult result = Check(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, PortIfAny(c.port));

  EXPECT_EQ(result.answer, c.answer) << result.error;
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(ReadBytes(path), c.file);
  EXPECT_EQ(stdfs::last_write_time(path), written_before);
  EXPECT_EQ(Listing(dir), std::vector<std::string>{"Services"});

  const RunResult run = c.port ? Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{*c.port})
                               : Remove(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"});
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(ReadBytes(path) != c.file, c.answer == CheckResult::kWouldChange);
  // And after the run, nothing is left to change.
  EXPECT_EQ(Check(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, PortIfAny(c.port)).answer,
            CheckResult::kInPlace);
}

const CheckCase kCheckCases[] = {
    {"entry in place", "echo 7/tcp\r\nKassa 4711/TCP\r\n", "4711", CheckResult::kInPlace},
    {"removal: the entry in another case", "kassa 4711/TCP\r\nx 1/tcp\r\n", std::nullopt,
     CheckResult::kWouldChange},
    {"another port", "echo 7/tcp\r\nKassa 5000/TCP\r\n", "4711", CheckResult::kWouldChange},
    {"the port in another case, as a user may write it", "Kassa 4711/tcp\r\n", "4711", CheckResult::kWouldChange},
    {"the name in another case", "kassa 4711/TCP\r\n", "4711", CheckResult::kWouldChange},
    {"several lines, all the entry", "Kassa 4711/TCP\r\nx 1/tcp\r\nKassa 4711/TCP\r\n", "4711",
     CheckResult::kInPlace},
    {"several lines, one of them another", "Kassa 4711/TCP\r\nkassa 4711/udp\r\n", "4711",
     CheckResult::kWouldChange},
    {"a name-only line beside the entry", "Kassa 4711/TCP\r\nkassa\r\n", "4711", CheckResult::kWouldChange},
    {"no entry", "echo 7/tcp\r\n", "4711", CheckResult::kWouldChange},
    {"empty file", "", "4711", CheckResult::kWouldChange},
    {"entry in place, but LF line ends", "echo 7/tcp\nKassa 4711/TCP\n", "4711", CheckResult::kWouldChange},
    {"entry in place, last line without a line end", "Kassa 4711/TCP", "4711", CheckResult::kWouldChange},
    {"an alias or comment naming it is no entry", "x 1/tcp kassa # kassa\r\n", "4711", CheckResult::kWouldChange},
    {"removal: no line of the service left", "echo 7/tcp\r\n# kassa\r\nkassandra 1/tcp\r\n", std::nullopt,
     CheckResult::kInPlace},
    {"removal: none left, LF line ends stay as they are", "echo 7/tcp\nftp 21/tcp", std::nullopt,
     CheckResult::kInPlace},
    {"removal: the entry is there", "echo 7/tcp\r\nKassa 4711/TCP\r\n", std::nullopt, CheckResult::kWouldChange},
    {"removal: only a name-only line", "kassa\r\n", std::nullopt, CheckResult::kWouldChange},
};

INSTANTIATE_TEST_SUITE_P(Cases, CheckTable, ::testing::ValuesIn(kCheckCases),
                         [](const ::testing::TestParamInfo<CheckCase>& info) {
                           return "case" + std::to_string(info.index);
                         });

// Through the seam: nothing but opening to look, reading and closing.
TEST(Check, MakesNoOperationThatChangesOrHoldsAnything) {
  for (const bool in_place : {true, false}) {
    TempDir dir;
    const std::string path = dir / "Services";
    WriteBytes(path, in_place ? "Kassa 4711/TCP\r\n" : "kassa 1/tcp\n");
    FaultyFileSystem recording(SystemFileSystem());
    Check(ServicesFile(recording, path), ServiceName{"Kassa"}, Port{"4711"});
    EXPECT_EQ(recording.opens(), 1);
    EXPECT_EQ(recording.creates(), 0);
    EXPECT_TRUE(recording.written().empty());
    EXPECT_EQ(recording.operations(), 1 + recording.reads() + 1) << "open shared, reads, close";
  }
}

TEST(Check, MissingFileCannotTellAndCreatesNothing) {
  TempDir dir;
  const std::string path = dir / "Services";
  FakeClock clock;
  RunOptions options;
  options.clock = &clock;
  for (const std::optional<std::string>& port : {std::optional<std::string>("4711"), std::optional<std::string>()}) {
    const CheckResult result =
        Check(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, PortIfAny(port), options);
    EXPECT_EQ(result.answer, CheckResult::kCannotTell);
    EXPECT_EQ(result.error.rfind(path + ": ", 0), 0u) << result.error;
    EXPECT_TRUE(clock.sleeps.empty()) << "nothing to wait for";
  }
  EXPECT_TRUE(Listing(dir).empty());
}

// Only the old file under the backup name: a run between the two moves
// of its replacement, looked at again until the new file stands...
TEST(Check, FileMissingBesideABackupIsLookedAtAgainUntilItStands) {
  TempDir dir;
  const std::string path = dir / "Services";
  WriteBytes(path + ".tmp.bak", "kassa 1/tcp\r\n");
  FaultyFileSystem faulty(SystemFileSystem());
  faulty.before_open = [&](int open) {
    if (open == 3) {
      WriteBytes(path, "Kassa 4711/TCP\r\n");
      stdfs::remove(path + ".tmp.bak");
    }
  };
  FakeClock clock;
  RunOptions options;
  options.clock = &clock;
  const CheckResult result = Check(ServicesFile(faulty, path), ServiceName{"Kassa"}, Port{"4711"}, options);
  EXPECT_EQ(result.answer, CheckResult::kInPlace) << result.error;
  EXPECT_EQ(result.error, "") << "an answer with the reason of a look before it";
  EXPECT_EQ(faulty.opens(), 3);
  EXPECT_EQ(clock.sleeps.size(), 2u);
}

// A replacement that finished between the look's open and its look for
// the backup: the name gone for a moment and back, and the backup gone
// too. The look looks again, at the new file, for the check and the query.
class GoneForAMoment : public FaultyFileSystem {
 public:
  using FaultyFileSystem::FaultyFileSystem;
  FileHandle OpenToLook(const std::string& path) override {
    if (gone_ > 0) {
      --gone_;
      throw CFileException(path, "File not found", CFileException::fileNotFound);
    }
    return FaultyFileSystem::OpenToLook(path);
  }

 private:
  int gone_ = 1;
};

TEST(Check, ANameGoneForAMomentAndBackIsLookedAtAgain) {
  TempDir dir;
  const std::string path = dir / "Services";
  WriteBytes(path, "Kassa 4711/TCP\r\n");
  FakeClock clock;
  RunOptions options;
  options.clock = &clock;
  GoneForAMoment checked(SystemFileSystem());
  const CheckResult check = Check(ServicesFile(checked, path), ServiceName{"Kassa"}, Port{"4711"}, options);
  EXPECT_EQ(check.answer, CheckResult::kInPlace) << check.error;
  GoneForAMoment queried(SystemFileSystem());
  std::string lines;
  const QueryResult query = ServicesFile(queried, path).Query(
      ServiceName{"Kassa"}, [&](std::string_view piece, bool ends_line) { lines += ends_line ? "\n" : piece; },
      options);
  EXPECT_EQ(query.answer, QueryResult::kFound) << query.error;
  EXPECT_EQ(lines, "Kassa 4711/TCP\n");
}

// ...and once the run's bound is over, a crash's leftover: the next run
// puts it back, so a run would change what stands.
TEST(Check, OnlyABackupLeftByACrashIsAChangeToMake) {
  TempDir dir;
  const std::string path = dir / "Services";
  WriteBytes(path + ".tmp.bak", "Kassa 4711/TCP\r\n");
  FakeClock clock;
  RunOptions options;
  options.clock = &clock;
  const CheckResult result = Check(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"4711"}, options);
  EXPECT_EQ(result.answer, CheckResult::kWouldChange) << result.error;
  EXPECT_EQ(clock.NowMilliseconds() - 1000, kHeldFileWaitMilliseconds);
  EXPECT_EQ(Listing(dir), std::vector<std::string>{"Services.tmp.bak"}) << "nothing mended";
}

// A hold that keeps even readers out is waited for within the bound; one
// that lasts longer cannot be looked past.
TEST(Check, HoldThatKeepsReadersOutIsWaitedForWithinTheBound) {
  TempDir dir;
  const std::string path = dir / "Services";
  WriteBytes(path, "Kassa 4711/TCP\r\n");
  for (const int held_opens : {3, 1000}) {
    FaultyFileSystem faulty(SystemFileSystem());
    faulty.HeldForOpens(1, held_opens);
    FakeClock clock;
    RunOptions options;
    options.clock = &clock;
    const CheckResult result = Check(ServicesFile(faulty, path), ServiceName{"Kassa"}, Port{"4711"}, options);
    if (held_opens == 3) {
      EXPECT_EQ(result.answer, CheckResult::kInPlace) << result.error;
    } else {
      EXPECT_EQ(result.answer, CheckResult::kCannotTell);
      EXPECT_EQ(result.error, path + ": held");
      EXPECT_EQ(clock.NowMilliseconds() - 1000, kHeldFileWaitMilliseconds);
    }
  }
}

TEST(Check, ReadErrorCannotTell) {
  TempDir dir;
  const std::string path = dir / "Services";
  WriteBytes(path, "Kassa 4711/TCP\r\n");
  for (const auto fault : {FaultyFileSystem::Fault::kFileError, FaultyFileSystem::Fault::kOutOfMemory}) {
    FaultyFileSystem faulty(SystemFileSystem());
    faulty.FailAtFirst("read", fault);
    const CheckResult result = Check(ServicesFile(faulty, path), ServiceName{"Kassa"}, Port{"4711"});
    EXPECT_EQ(result.answer, CheckResult::kCannotTell);
    EXPECT_EQ(result.error, fault == FaultyFileSystem::Fault::kOutOfMemory ? path + ": out of memory"
                                                                           : "injected: fault at read");
  }
}

// A name looked up while another run's replacement had the file missing
// keeps the spelling asked for; the file then stands under its own.
TEST(Check, FileUnderAnotherSpellingThanLookedUpIsFound) {
  TempDir dir;
  WriteBytes(dir / "services", "Kassa 4711/TCP\r\n");
  const std::string asked = dir / "Services";
  const CheckResult check = Check(ServicesFile(SystemFileSystem(), asked), ServiceName{"Kassa"}, Port{"4711"});
  EXPECT_EQ(check.answer, CheckResult::kInPlace) << check.error;
  const RunResult run = Update(ServicesFile(SystemFileSystem(), asked), ServiceName{"Kassa"}, Port{"4712"});
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(ReadBytes(dir / "services"), "Kassa 4712/TCP\r\n");
  EXPECT_EQ(Listing(dir), std::vector<std::string>{"services"});
}

}  // namespace
