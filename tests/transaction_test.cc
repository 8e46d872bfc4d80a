// One pass's replacement by its calling sequence: committed, the new
// content stands with nothing beside it; ended any other way, the file is
// as it was, nothing is left beside it, and the next pass holds it at
// once; a crash's leftover mended by the hold.
#include "services/transaction.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

#include "test_util.h"

namespace {

using testing_util::ReadBytes;
using testing_util::TempDir;
using testing_util::WriteBytes;

std::set<std::string> Listing(const TempDir& dir) {
  std::set<std::string> names;
  for (const auto& entry : testing_util::fs::directory_iterator(dir.path())) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// How a pass may end.
enum class End { kCommitted, kReturned, kThrown };

void Pass(ServicesFileNames& names, HeldFileWait& wait, End end) {
  ServicesFileTransaction pass(names, wait);
  pass.Hold();
  pass.BeginRewrite(16);
  pass.held().CopyAttributesTo(pass.temporary());
  pass.out().WriteLine("echo 7/tcp");
  pass.out().WriteLine("Kassa 4711/TCP");
  if (end == End::kThrown) throw std::runtime_error("a step of the change failed");
  if (end == End::kCommitted) {
    EXPECT_EQ(pass.Commit().warning, "");
  }
}

TEST(Transaction, CommittedTheNewContentStandsElseTheOldWithNothingBeside) {
  for (const End end : {End::kCommitted, End::kReturned, End::kThrown}) {
    SCOPED_TRACE(static_cast<int>(end));
    TempDir dir;
    const std::string path = dir / "Services";
    WriteBytes(path, "echo 7/tcp\r\n");
    ServicesFileNames names(SystemFileSystem(), path);
    HeldFileWait wait(SystemClock());
    try {
      Pass(names, wait, end);
    } catch (const std::runtime_error&) {
      EXPECT_EQ(end, End::kThrown);
    }
    EXPECT_EQ(ReadBytes(path), end == End::kCommitted ? "echo 7/tcp\r\nKassa 4711/TCP\r\n" : "echo 7/tcp\r\n");
    EXPECT_EQ(Listing(dir), std::set<std::string>{"Services"});
    // Let go of: the next pass holds it at once, without a wait.
    HeldFileWait none(SystemClock());
    none.Stop();
    ServicesFileTransaction next(names, none);
    EXPECT_NO_THROW(next.Hold());
  }
}

// A replacement that moves the old file aside, cut short between its two
// moves: only the old file stands, under the backup name.
TEST(Transaction, TheHoldPutsBackWhatACrashBetweenTheMovesLeft) {
  TempDir dir;
  const std::string path = dir / "Services";
  WriteBytes(path + kBackupSuffix, "echo 7/tcp\r\n");
  WriteBytes(path + kTemporarySuffix, "half");
  ServicesFileNames names(SystemFileSystem(), path);
  HeldFileWait wait(SystemClock());
  {
    ServicesFileTransaction pass(names, wait);
    pass.Hold();
    EXPECT_EQ(pass.held().Identify().size, 12u);
  }
  EXPECT_EQ(ReadBytes(path), "echo 7/tcp\r\n");
  EXPECT_EQ(Listing(dir), (std::set<std::string>{"Services", "Services.tmp"}));
  Pass(names, wait, End::kCommitted);
  EXPECT_EQ(Listing(dir), std::set<std::string>{"Services"});
}

}  // namespace
