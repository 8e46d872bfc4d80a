// Fails each file operation of a run in turn and checks that the services
// file is always whole, and that the result tells which content it holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "faulty_file_system.h"
#include "forms_util.h"
#include "services/services_file.h"
#include "test_util.h"

using testing_util::Remove;
using testing_util::Update;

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

// One way of failing each operation of a run in turn.
struct FaultCase {
  bool removal;     // the service taken out, else given its port
  Fault fault;
  bool every_pass;  // counted afresh in each pass, so that both fail; else once in the run
  bool up_to_date;  // the file already as the run would leave it, so that a pass leaves it be
};

std::string NameOf(const FaultCase& c) {
  const char* faults[] = {"FileError", "Held", "OutOfMemory", "OtherException", "Foreign"};
  return std::string(c.removal ? "Removal" : "Update") + faults[static_cast<int>(c.fault)] +
         (c.every_pass ? "InEachPass" : "Once") + (c.up_to_date ? "OnAFileUpToDate" : "");
}

// Each kind of fault in both runs, both passes only for file errors: an
// exception of another kind ends the run where it happens, and a hold in
// each pass is the bound's to end (HeldFile).
std::vector<FaultCase> FaultCases() {
  std::vector<FaultCase> cases;
  for (const bool removal : {false, true}) {
    for (const Fault fault : {Fault::kFileError, Fault::kHeld, Fault::kOutOfMemory, Fault::kOtherException}) {
      for (const bool every_pass : {false, true}) {
        if (every_pass && fault != Fault::kFileError) continue;
        for (const bool up_to_date : {false, true}) cases.push_back({removal, fault, every_pass, up_to_date});
      }
    }
  }
  return cases;
}

class FaultInjection : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultInjection, EachOperationFailingLeavesTheOldFileOrTheNewOne) {
  const FaultCase c = GetParam();
  const auto run = [&](FileSystem& fs, const std::string& path) {
    return c.removal ? Remove(ServicesFile(fs, path), ServiceName{"Kassa"})
                     : Update(ServicesFile(fs, path), ServiceName{"Kassa"}, Port{"4711"});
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
  if (c.up_to_date) {
    before = after;
    WriteBytes(path, before);
  }

  for (int n = 1;; ++n) {
    SCOPED_TRACE("operation " + std::to_string(n) + (c.every_pass ? " of each pass" : ""));
    WriteBytes(path, before);
    FaultyFileSystem faulty(SystemFileSystem());
    faulty.FailAt(n, c.every_pass, c.fault);

    const RunResult result = run(faulty, path);

    const std::string now = ReadBytes(path);
    EXPECT_TRUE(now == (result.ok ? after : before))
        << "failed at " << faulty.last_failed << (result.ok ? ", reported done" : ", reported failed")
        << "; the file holds " << (now == after ? "the new content" : now == before ? "the old content" : "neither");
    EXPECT_EQ(Beside(dir.path()), "") << "left behind after a fault at " << faulty.last_failed;
    for (const std::string& written : faulty.written()) EXPECT_EQ(written, path + ".tmp");
    if (!result.ok) {
      EXPECT_NE(result.error.find(c.fault == Fault::kOutOfMemory ? "out of memory" : "injected"), std::string::npos)
          << result.error;
    }
    // A hold that passes is waited out.
    if (c.fault == Fault::kHeld) {
      EXPECT_TRUE(result.ok) << "held once at " << faulty.last_failed << ": " << result.error;
    }
    // Whatever was left behind, a clean run goes through.
    ASSERT_TRUE(run(SystemFileSystem(), path).ok);
    EXPECT_EQ(ReadBytes(path), after);
    if (!faulty.failed()) break;
    ASSERT_LT(n, 1000) << "the run never went through untouched";
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, FaultInjection, ::testing::ValuesIn(FaultCases()),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return NameOf(info.param); });

TEST(FaultInjection, FirstPassFailingSecondUpdates) {
  TempDir dir;
  const std::string path = dir / "Services";
  WriteBytes(path, "echo 7/tcp\n");
  FaultyFileSystem faulty(SystemFileSystem());
  faulty.FailAt(1, false);  // the first pass cannot even open the file

  const RunResult result = Update(ServicesFile(faulty, path), ServiceName{"Kassa"}, Port{"4711"});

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

  ASSERT_TRUE(Update(ServicesFile(faulty, path), ServiceName{"Kassa"}, Port{"1"}).ok);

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

  ASSERT_TRUE(Update(ServicesFile(faulty, path), ServiceName{"Kassa"}, Port{"1"}).ok);

  EXPECT_EQ(ReadBytes(path), AsText("echo 7/tcp\nKassa 1/TCP\n"));
}

}  // namespace
