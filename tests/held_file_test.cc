// Files that another process holds for a moment are waited for, at growing
// intervals and no longer than one bound for the whole run; what a crash in
// the middle of a replacement left is mended before the update.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <set>

#include "faulty_file_system.h"
#include "forms_util.h"
#include "services/services_file.h"
#include "test_util.h"

using testing_util::Remove;

namespace {

using testing_util::AsText;
using testing_util::FakeClock;
using testing_util::ReadBytes;
using testing_util::TempDir;
using testing_util::WriteBytes;
namespace stdfs = testing_util::fs;

class HeldFile : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteBytes(path_, "echo 7/tcp\n");
    options_.clock = &clock_;
  }
  RunResult Update() {
    return testing_util::Update(ServicesFile(faulty_, path_), ServiceName{"Kassa"}, Port{"1"}, options_);
  }
  unsigned Waited() const { return std::accumulate(clock_.sleeps.begin(), clock_.sleeps.end(), 0u); }
  // What the directory holds besides the services file.
  std::vector<std::string> Beside() const {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(dir_.path())) {
      if (entry.path().filename() != "Services") names.push_back(entry.path().filename().string());
    }
    return names;
  }
  // Polite to whoever holds the file: the first look comes soonest, none
  // so late that a let-go goes long unnoticed, and all of them within the
  // run's bound.
  void ExpectPolite() const {
    ASSERT_FALSE(clock_.sleeps.empty());
    for (const unsigned sleep : clock_.sleeps) {
      EXPECT_GT(sleep, 0u);
      EXPECT_LE(clock_.sleeps.front(), sleep);
      EXPECT_LE(sleep, kHeldFileWaitMilliseconds / 50);
    }
    EXPECT_LT(Waited(), kHeldFileWaitMilliseconds);
  }

  TempDir dir_;
  const std::string path_ = dir_ / "Services";
  FakeClock clock_;
  RunOptions options_;
  FaultyFileSystem faulty_{SystemFileSystem()};
};

// A scanner's look at each file the update touches, at each step in turn.
TEST_F(HeldFile, EachStepHeldForAMomentIsWaitedOutInPlace) {
  for (const char* step : {"open", "create", "replace", "sync directory", "remove"}) {
    SCOPED_TRACE(step);
    WriteBytes(path_, "echo 7/tcp\n");
    // What a replacement left beside it, for the removal to find held.
    if (std::string(step) == "remove") WriteBytes(path_ + kBackupSuffix, "echo 7/tcp\n");
    clock_.sleeps.clear();
    FaultyFileSystem faulty(SystemFileSystem());
    faulty.HeldAt(step, 4);

    const RunResult result =
        testing_util::Update(ServicesFile(faulty, path_), ServiceName{"Kassa"}, Port{"1"}, options_);

    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(ReadBytes(path_), AsText("echo 7/tcp\nKassa 1/TCP\n"));
    EXPECT_TRUE(Beside().empty());
    ExpectPolite();
    // Tried again where it was held: the temporary file is made once, so
    // that a scanner does not find a fresh one to look at each time.
    EXPECT_EQ(faulty.creates(), 1);
  }
}

TEST_F(HeldFile, HeldLongerThanTheBoundFailsWhenItIsOver) {
  faulty_.HeldForOpens(1, 1000000);

  const RunResult result = Update();

  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.error.find("held"), std::string::npos) << result.error;
  EXPECT_EQ(ReadBytes(path_), "echo 7/tcp\n");
  EXPECT_EQ(Waited(), kHeldFileWaitMilliseconds);
  ASSERT_GE(clock_.sleeps.size(), 5u);
  // Each look at 0.75 to 1.25 times an interval that doubles up to the
  // longest, in whole milliseconds; the last is what the bound leaves.
  unsigned interval = kFirstPollMilliseconds;
  for (std::size_t i = 0; i + 1 < clock_.sleeps.size(); ++i) {
    EXPECT_GE(clock_.sleeps[i], interval * 3 / 4) << i;
    EXPECT_LE(clock_.sleeps[i], interval * 5 / 4) << i;
    interval = std::min(2 * interval, kLongestPollMilliseconds);
  }
}

// Runs started together look again at moments of their own, not in step:
// their waits are drawn apart, and every one of them is.
TEST(HeldFileWait, RunsStartedTogetherLookAgainApart) {
  std::vector<std::vector<unsigned>> runs;
  for (std::uint64_t seed = 1; seed <= 16; ++seed) {
    FakeClock clock;
    HeldFileWait wait(clock, seed);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(wait.Wait());
    runs.push_back(clock.sleeps);
  }
  // From the second look on: the first has only 3 to 6 ms to choose from.
  for (std::size_t i = 1; i < 8; ++i) {
    std::set<unsigned> at;
    for (const auto& run : runs) at.insert(run[i]);
    EXPECT_GE(at.size(), 4u) << "look " << i << " comes at once in most runs";
  }
}

TEST_F(HeldFile, OtherFailuresAreNotWaitedFor) {
  faulty_.FailAt(1, true);  // each pass fails at its opening, not held

  EXPECT_FALSE(Update().ok);
  EXPECT_EQ(Waited(), 0u);
}

TEST_F(HeldFile, SecondPassHeldAfterTheFirstCompletedDoesNotWait) {
  faulty_.HeldForOpens(2, 1000000);

  const RunResult result = Update();

  EXPECT_TRUE(result.ok) << result.error;
  EXPECT_EQ(ReadBytes(path_), AsText("echo 7/tcp\nKassa 1/TCP\n"));
  EXPECT_EQ(Waited(), 0u);
}

// A replacement that had to let go of the services file is not tried
// again blindly: another run may have rewritten the file meanwhile, so the
// pass starts over from reading it.
class LettingGo : public FaultyFileSystem {
 public:
  using FaultyFileSystem::FaultyFileSystem;
  void Replace(const std::string& from, const std::string& to, const std::string& backup,
               FileHandle& held) override {
    if (!let_go_) {
      let_go_ = true;
      Close(held);
      held = kNoFile;
      WriteBytes(to, "echo 7/tcp\nother 2/tcp\n");  // another run's meanwhile
      throw CFileException(to, "held", CFileException::sharingViolation);
    }
    FaultyFileSystem::Replace(from, to, backup, held);
  }

 private:
  bool let_go_ = false;
};

TEST_F(HeldFile, HeldReplacementAfterLettingGoStartsThePassOver) {
  LettingGo letting_go(SystemFileSystem());

  const RunResult result =
      testing_util::Update(ServicesFile(letting_go, path_), ServiceName{"Kassa"}, Port{"1"}, options_);

  EXPECT_TRUE(result.ok) << result.error;
  EXPECT_EQ(ReadBytes(path_), AsText("echo 7/tcp\nother 2/tcp\nKassa 1/TCP\n"));
  EXPECT_EQ(letting_go.creates(), 2);
  EXPECT_TRUE(Beside().empty());
}

// What a crash may leave between and after the two renames of a
// replacement that moves the old file aside: the next run puts a whole
// file back under the name, at once, makes its entry, and leaves nothing
// beside.
// Other runs' replacements, each between its two moves as this run looks:
// the name missing, and no backup beside it once the replacement is over.
// Each pass looks at the file once more before it takes it for missing,
// so that the two passes' first looks missing it do not fail the run.
TEST(HeldFileName, MissingWhileAnotherRunReplacesItIsLookedAtAgain) {
  TempDir dir;
  const std::string path = dir / "Services", away = dir / "elsewhere";
  WriteBytes(path, "echo 7/tcp\r\n");
  FaultyFileSystem faulty(SystemFileSystem());
  faulty.before_open = [&](int open) {
    if (open == 1) testing_util::fs::rename(path, away);
    if (open == 3) testing_util::fs::rename(away, path);
  };
  FakeClock clock;
  RunOptions options;
  options.clock = &clock;
  const RunResult result =
      testing_util::Update(ServicesFile(faulty, path), ServiceName{"Kassa"}, Port{"4711"}, options);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(ReadBytes(path), "echo 7/tcp\r\nKassa 4711/TCP\r\n");
  EXPECT_TRUE(clock.sleeps.empty());
  // And a file that is truly missing is told so, at once.
  testing_util::fs::remove(path);
  const RunResult missing =
      testing_util::Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"4711"}, options);
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error.rfind(path + ": ", 0), 0u) << missing.error;
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST_F(HeldFile, CrashStatesOfAReplacementAreMended) {
  const std::string old_content = "echo 7/tcp\nkassa 5/tcp\n";
  const std::string new_content = AsText("echo 7/tcp\nKassa 1/TCP\n");
  struct State {
    const char* what;
    const char* services;  // null: nothing under the name
    const char* backup;
    const char* temp;
  };
  const State states[] = {
      {"between the renames", nullptr, "old", "new"},
      {"after the first rename, the new file gone", nullptr, "old", nullptr},
      {"after both renames, the backup left", "new", "old", nullptr},
  };
  const auto content = [&](const char* which) { return std::string(which) == "old" ? old_content : new_content; };
  for (const State& state : states) {
    SCOPED_TRACE(state.what);
    stdfs::remove(path_);
    if (state.services) WriteBytes(path_, content(state.services));
    WriteBytes(path_ + kBackupSuffix, content(state.backup));
    if (state.temp) WriteBytes(path_ + ".tmp", content(state.temp));
    clock_.sleeps.clear();

    const RunResult result =
        testing_util::Update(ServicesFile(SystemFileSystem(), path_), ServiceName{"Kassa"}, Port{"1"}, options_);

    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(ReadBytes(path_), new_content);
    EXPECT_EQ(Beside(), std::vector<std::string>());
    EXPECT_EQ(Waited(), 0u);
  }
}

// The removal goes through the same passes: a crash's leftover mended
// first, a passing hold waited out in place.
TEST_F(HeldFile, RemovalMendsACrashAndWaitsOutAHold) {
  stdfs::remove(path_);
  WriteBytes(path_ + kBackupSuffix, "echo 7/tcp\nkassa 5/tcp\n");
  WriteBytes(path_ + ".tmp", "echo 7/tcp\nKassa 1/TCP\n");
  faulty_.HeldAt("create", 3);

  const RunResult result = Remove(ServicesFile(faulty_, path_), ServiceName{"Kassa"}, options_);

  EXPECT_TRUE(result.ok) << result.error;
  EXPECT_EQ(ReadBytes(path_), AsText("echo 7/tcp\n"));
  EXPECT_TRUE(Beside().empty());
  ExpectPolite();
}

// A backup that another run holds is its replacement under way, not a
// leftover: it is waited for, and never put back while held.
TEST_F(HeldFile, BackupHeldByALiveReplacementIsNotTakenForALeftover) {
  stdfs::remove(path_);
  WriteBytes(path_ + kBackupSuffix, "echo 7/tcp\n");
  {
    CFile live(SystemFileSystem(), path_ + kBackupSuffix, CFile::Mode::kToReplace);
    live.Lock();

    const RunResult result =
        testing_util::Update(ServicesFile(SystemFileSystem(), path_), ServiceName{"Kassa"}, Port{"1"}, options_);

    EXPECT_FALSE(result.ok);
    EXPECT_EQ(Waited(), kHeldFileWaitMilliseconds);
    EXPECT_FALSE(stdfs::exists(path_));
  }
  EXPECT_TRUE(testing_util::Update(ServicesFile(SystemFileSystem(), path_), ServiceName{"Kassa"}, Port{"1"}).ok);
  EXPECT_EQ(ReadBytes(path_), AsText("echo 7/tcp\nKassa 1/TCP\n"));
}

}  // namespace

namespace {

// The system's clock sleeps for the poll asked for: a poll that came back
// at once would spin a core for the whole bound while a file is held.
TEST(SystemClock, SleepsForThePollAskedFor) {
  Clock& clock = SystemClock();
  const std::uint64_t start = clock.NowMilliseconds();
  for (int i = 0; i < 4; ++i) clock.Sleep(25);
  // Windows' tick is 15.6 ms; the four polls take at least 100 ms.
  EXPECT_GE(clock.NowMilliseconds() - start, 84u);
}

}  // namespace
