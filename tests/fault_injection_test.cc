// Fails each file operation of a run in turn and checks that the services
// file is always whole, and that the result tells which content it holds.
#include <gtest/gtest.h>

#include "faulty_file_system.h"
#include "services/services_file.h"
#include "test_util.h"

namespace {

using testing_util::AsText;
using testing_util::ReadBytes;
using testing_util::TempDir;
using testing_util::WriteBytes;

using Fault = FaultyFileSystem::Fault;

// What the directory holds besides the services file.
std::string Beside(const testing_util::fs::path& dir) {
  std::string names;
  for (const auto& entry : testing_util::fs::directory_iterator(dir)) {
    if (entry.path().filename() != "Services") names += entry.path().filename().string() + " ";
  }
  return names;
}

// `up_to_date`: the file already holds the entry, so a pass leaves it be.
// `removal`: the service is taken out instead.
void FailEachOperation(bool every_pass, bool up_to_date, Fault fault = Fault::kFileError, bool removal = false) {
  const auto run = [&](FileSystem& fs, const std::string& path) {
    return removal ? RemoveServiceAt(fs, path, "Kassa") : UpdateServicesFileAt(fs, path, "Kassa", "4711");
  };
  // Large enough for several reads, with an entry to replace.
  std::string before;
  for (int i = 0; i < 20000; ++i) before += "svc" + std::to_string(i) + " " + std::to_string(i) + "/tcp\n";
  before += "kassa 5000/tcp\r\ntail 1/udp";
  TempDir dir;
  const std::string path = dir / "Services";
  WriteBytes(path, before);
  ASSERT_TRUE(run(SystemFileSystem(), path).ok);
  const std::string after = ReadBytes(path);
  ASSERT_NE(after, before);
  if (up_to_date) {
    before = after;
    WriteBytes(path, before);
  }

  for (int n = 1;; ++n) {
    SCOPED_TRACE("operation " + std::to_string(n) + (every_pass ? " of each pass" : ""));
    WriteBytes(path, before);
    FaultyFileSystem faulty(SystemFileSystem());
    faulty.FailAt(n, every_pass, fault);

    const RunResult result = run(faulty, path);

    const std::string now = ReadBytes(path);
    EXPECT_TRUE(now == (result.ok ? after : before))
        << "failed at " << faulty.last_failed << (result.ok ? ", reported done" : ", reported failed")
        << "; the file holds " << (now == after ? "the new content" : now == before ? "the old content" : "neither");
    EXPECT_EQ(Beside(dir.path()), "") << "left behind after a fault at " << faulty.last_failed;
    for (const std::string& written : faulty.written()) EXPECT_EQ(written, path + ".tmp");
    if (!result.ok) {
      EXPECT_NE(result.error.find(fault == Fault::kOutOfMemory ? "out of memory" : "injected"),
                std::string::npos)
          << result.error;
    }
    // Whatever was left behind, a clean run goes through.
    ASSERT_TRUE(run(SystemFileSystem(), path).ok);
    EXPECT_EQ(ReadBytes(path), after);
    if (!faulty.failed()) break;
    ASSERT_LT(n, 1000) << "the run never went through untouched";
  }
}

TEST(FaultInjection, EachOperationFailingOnce) { FailEachOperation(false, false); }

TEST(FaultInjection, EachOperationFailingInBothPasses) { FailEachOperation(true, false); }

TEST(FaultInjection, EachOperationFailingOnAFileUpToDate) {
  FailEachOperation(false, true);
  FailEachOperation(true, true);
}

// Exceptions that are not file errors end the update where they happen;
// what was begun is undone all the same.
TEST(FaultInjection, OutOfMemoryAtEachOperation) { FailEachOperation(false, false, Fault::kOutOfMemory); }

TEST(FaultInjection, OtherExceptionAtEachOperation) {
  FailEachOperation(false, false, Fault::kOtherException);
}

TEST(FaultInjection, EachOperationFailingInARemoval) {
  FailEachOperation(false, false, Fault::kFileError, true);
  FailEachOperation(true, false, Fault::kFileError, true);
}

TEST(FaultInjection, EachOperationHeldOnceInARemoval) { FailEachOperation(false, false, Fault::kHeld, true); }

TEST(FaultInjection, OutOfMemoryAtEachOperationOfARemoval) {
  FailEachOperation(false, false, Fault::kOutOfMemory, true);
}

TEST(FaultInjection, FirstPassFailingSecondUpdates) {
  TempDir dir;
  const std::string path = dir / "Services";
  WriteBytes(path, "echo 7/tcp\n");
  FaultyFileSystem faulty(SystemFileSystem());
  faulty.FailAt(1, false);  // the first pass cannot even open the file

  const RunResult result = UpdateServicesFileAt(faulty, path, "Kassa", "4711");

  EXPECT_TRUE(faulty.failed());
  EXPECT_TRUE(result.ok) << result.error;
  EXPECT_EQ(ReadBytes(path), AsText("echo 7/tcp\nKassa 4711/TCP\n"));
}

// The second pass finds the file as the first left it and need not read
// it; changed by another meanwhile, it is read and rewritten.
TEST(SecondPass, LeavesTheFileAsTheFirstLeftItUnread) {
  TempDir dir;
  const std::string path = dir / "Services";
  WriteBytes(path, "echo 7/tcp\n");
  FaultyFileSystem faulty(SystemFileSystem());
  int reads_in_first = -1;
  faulty.before_open = [&](int open) {
    if (open == 2) reads_in_first = faulty.reads();
  };

  ASSERT_TRUE(UpdateServicesFileAt(faulty, path, "Kassa", "1").ok);

  EXPECT_GT(reads_in_first, 0);
  EXPECT_EQ(faulty.reads(), reads_in_first) << "the second pass read the file";
  EXPECT_EQ(ReadBytes(path), AsText("echo 7/tcp\nKassa 1/TCP\n"));
}

TEST(SecondPass, RewritesAFileChangedSinceTheFirst) {
  TempDir dir;
  const std::string path = dir / "Services";
  WriteBytes(path, "echo 7/tcp\n");
  FaultyFileSystem faulty(SystemFileSystem());
  faulty.before_open = [&](int open) {
    // Another program puts an old entry back, keeping the size.
    if (open == 2) WriteBytes(path, AsText("echo 7/tcp\nkassa 9/tcp\n"));
  };

  ASSERT_TRUE(UpdateServicesFileAt(faulty, path, "Kassa", "1").ok);

  EXPECT_EQ(ReadBytes(path), AsText("echo 7/tcp\nKassa 1/TCP\n"));
}

}  // namespace
