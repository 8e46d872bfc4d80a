// A services file that another process holds: the second pass waits for it
// to be let go, at growing intervals and no longer than the bound.
#include <gtest/gtest.h>

#include <numeric>

#include "faulty_file_system.h"
#include "services/services_file.h"
#include "test_util.h"

namespace {

using testing_util::AsText;
using testing_util::FakeClock;
using testing_util::ReadBytes;
using testing_util::TempDir;
using testing_util::WriteBytes;

class HeldFile : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteBytes(path_, "echo 7/tcp\n");
    options_.clock = &clock_;
  }
  UpdateResult Update() { return UpdateServicesFileAt(faulty_, path_, "Kassa", "1", options_); }
  unsigned Waited() const { return std::accumulate(clock_.sleeps.begin(), clock_.sleeps.end(), 0u); }

  TempDir dir_;
  const std::string path_ = dir_ / "Services";
  FakeClock clock_;
  UpdateOptions options_;
  FaultyFileSystem faulty_{SystemFileSystem()};
};

TEST_F(HeldFile, LetGoSoonIsWaitedFor) {
  faulty_.HeldForOpens(1, 5);  // the first pass and four looks of the second

  const UpdateResult result = Update();

  EXPECT_TRUE(result.ok) << result.error;
  EXPECT_EQ(ReadBytes(path_), AsText("echo 7/tcp\nKassa 1/TCP\n"));
  EXPECT_EQ(clock_.sleeps, (std::vector<unsigned>{5, 10, 20, 40}));
}

TEST_F(HeldFile, HeldLongerThanTheBoundFailsWhenItIsOver) {
  faulty_.HeldForOpens(1, 1000000);

  const UpdateResult result = Update();

  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.error.find("held"), std::string::npos) << result.error;
  EXPECT_EQ(ReadBytes(path_), "echo 7/tcp\n");
  EXPECT_EQ(Waited(), kHeldFileWaitMilliseconds);
  ASSERT_GE(clock_.sleeps.size(), 5u);
  for (std::size_t i = 1; i < clock_.sleeps.size(); ++i) {
    EXPECT_LE(clock_.sleeps[i], kLongestPollMilliseconds);
    if (i + 1 < clock_.sleeps.size()) {
      EXPECT_GE(clock_.sleeps[i], clock_.sleeps[i - 1]);  // the last is what the bound leaves
    }
  }
}

TEST_F(HeldFile, OtherFailuresAreNotWaitedFor) {
  faulty_.FailAt(1, true);  // each pass fails at its opening, not held

  EXPECT_FALSE(Update().ok);
  EXPECT_EQ(Waited(), 0u);
}

TEST_F(HeldFile, SecondPassHeldAfterTheFirstCompletedDoesNotWait) {
  faulty_.HeldForOpens(2, 1000000);

  const UpdateResult result = Update();

  EXPECT_TRUE(result.ok) << result.error;
  EXPECT_EQ(ReadBytes(path_), AsText("echo 7/tcp\nKassa 1/TCP\n"));
  EXPECT_EQ(Waited(), 0u);
}

}  // namespace
