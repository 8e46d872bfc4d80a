// Every outcome that ReplaceFile documents, produced by a stand-in for it,
// ends with the services path holding the old or the new content, and
// nothing but the two files behind.
#include "platform/fs/replace-win32.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/base/file_exception.h"
#include "platform/syscalls/system_calls-win32.h"
#include "test_util.h"

namespace {

using testing_util::ReadBytes;
using testing_util::TempDir;
using testing_util::WriteBytes;

enum class Outcome {
  kReplaced,              // the real call
  kNotRemoved,            // 1175: both keep their names
  kNotRenamed,            // 1176: with a backup name, both keep their names
  kNotMoved,              // 1177: the old one stands under the backup name
  kHeldOnceThenReplaced,  // a system that cannot move an open file aside
  kMadeReadOnly,          // the file turned read-only after its open: access denied
};
Outcome g_outcome;
int g_calls;

BOOL WINAPI StandIn(LPCSTR replaced, LPCSTR replacement, LPCSTR backup, DWORD flags, LPVOID exclude,
                    LPVOID reserved) {
  ++g_calls;
  switch (g_outcome) {
    case Outcome::kReplaced:
      return ReplaceFileA(replaced, replacement, backup, flags, exclude, reserved);
    case Outcome::kNotRemoved:
      SetLastError(ERROR_UNABLE_TO_REMOVE_REPLACED);
      return FALSE;
    case Outcome::kNotRenamed:
      SetLastError(ERROR_UNABLE_TO_MOVE_REPLACEMENT);
      return FALSE;
    case Outcome::kNotMoved:
      if (!MoveFileA(replaced, backup)) return FALSE;
      SetLastError(ERROR_UNABLE_TO_MOVE_REPLACEMENT_2);
      return FALSE;
    case Outcome::kMadeReadOnly:
      SetFileAttributesA(replaced, FILE_ATTRIBUTE_READONLY);
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    case Outcome::kHeldOnceThenReplaced:
      if (g_calls == 1) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
      }
      return ReplaceFileA(replaced, replacement, backup, flags, exclude, reserved);
  }
  return FALSE;
}

std::set<std::string> Names(const testing_util::fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : testing_util::fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

class ReplaceOutcome : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stored in lower case, as Wine's prefixes hold it, and asked for as
    // Windows names it; replaced under the directory's spelling.
    WriteBytes(dir_ / "services", "old\r\n");
    WriteBytes(temp_, "new\r\n");
    held_ = CreateFileA((dir_ / "services").c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
    ASSERT_NE(held_, INVALID_HANDLE_VALUE);
    g_calls = 0;
  }
  void TearDown() override { LetGo(); }

  // Replaces as the update does; true when it reports success.
  bool Replace(Outcome outcome) {
    g_outcome = outcome;
    Win32SystemCalls calls = RealSystemCalls();
    calls.replace_file = StandIn;
    try {
      {
        const testing_util::StandInCalls stand_ins(SystemCalls(), RealSystemCalls(), calls);
        ReplaceHeldFile(temp_, target_, dir_ / "services", backup_, true, [this] { LetGo(); ++let_go_; });
      }
      LetGo();
      return true;
    } catch (const CFileException& e) {
      reason_ = e.Message();
      held_by_another_ = e.IsSharingViolation();
      LetGo();
      return false;
    }
  }
  void LetGo() {
    if (held_ != INVALID_HANDLE_VALUE) CloseHandle(held_);
    held_ = INVALID_HANDLE_VALUE;
  }

  TempDir dir_;
  const std::string target_ = dir_ / "Services";
  const std::string temp_ = dir_ / "Services.tmp";
  const std::string backup_ = dir_ / "Services.tmp.bak";
  bool held_by_another_ = false;
  HANDLE held_ = INVALID_HANDLE_VALUE;
  int let_go_ = 0;
  std::string reason_;
};

// A replacement that succeeds leaves the old file under the backup name,
// for the update to remove once it has let go of it.
const std::set<std::string> kReplaced = {"services", "Services.tmp.bak"};

TEST_F(ReplaceOutcome, ReplacedWhileHeldLeavesTheOldFileAsTheBackup) {
  EXPECT_TRUE(Replace(Outcome::kReplaced)) << reason_;
  EXPECT_EQ(ReadBytes(target_), "new\r\n");
  EXPECT_EQ(ReadBytes(backup_), "old\r\n");
  EXPECT_EQ(Names(dir_.path()), kReplaced);
  EXPECT_EQ(let_go_, 0);
}

TEST_F(ReplaceOutcome, NotRemovedOrNotRenamedKeepsTheOldContent) {
  for (const Outcome outcome : {Outcome::kNotRemoved, Outcome::kNotRenamed}) {
    EXPECT_FALSE(Replace(outcome));
    EXPECT_NE(reason_.find(target_), std::string::npos) << reason_;
    EXPECT_EQ(ReadBytes(target_), "old\r\n");
    EXPECT_EQ(Names(dir_.path()), (std::set<std::string>{"services", "Services.tmp"}));
  }
}

TEST_F(ReplaceOutcome, NotMovedPutsTheNewContentUnderTheName) {
  EXPECT_TRUE(Replace(Outcome::kNotMoved)) << reason_;
  EXPECT_EQ(ReadBytes(target_), "new\r\n");
  EXPECT_EQ(Names(dir_.path()), kReplaced);
}

TEST_F(ReplaceOutcome, NotMovedAndTheNewFileHeldPutsTheOldOneBack) {
  // Another program holds the new file, so it cannot take the name.
  const HANDLE other =
      CreateFileA(temp_.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  const bool replaced = Replace(Outcome::kNotMoved);
  CloseHandle(other);

  EXPECT_FALSE(replaced);
  EXPECT_EQ(ReadBytes(target_), "old\r\n");
  EXPECT_EQ(Names(dir_.path()), (std::set<std::string>{"services", "Services.tmp"}));
}

TEST_F(ReplaceOutcome, HeldFileThatCannotBeMovedAsideIsLetGoOf) {
  EXPECT_TRUE(Replace(Outcome::kHeldOnceThenReplaced)) << reason_;
  EXPECT_EQ(let_go_, 1);
  EXPECT_EQ(g_calls, 2);
  EXPECT_EQ(ReadBytes(target_), "new\r\n");
  EXPECT_EQ(Names(dir_.path()), kReplaced);
}

// Turned read-only between its open and its replacement: refused as
// such, in the native build's words, at once: no hold, never let go of and
// asked again.
TEST_F(ReplaceOutcome, AFileTurnedReadOnlyIsRefusedAsSuch) {
  EXPECT_FALSE(Replace(Outcome::kMadeReadOnly));
  SetFileAttributesA(target_.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(reason_, target_ + ": read-only");
  EXPECT_FALSE(held_by_another_);
  EXPECT_EQ(let_go_, 0);
  EXPECT_EQ(g_calls, 1);
  EXPECT_EQ(ReadBytes(target_), "old\r\n");
}

// A scanner's look at the new file is a passing hold, to be waited out
// with the services file still held: letting go of it would let another
// run rewrite it from its old content meanwhile.
TEST_F(ReplaceOutcome, NewFileHeldByAScannerIsAPassingHoldAndNotLetGoOf) {
  const HANDLE scanner = CreateFileA(temp_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(scanner, INVALID_HANDLE_VALUE);
  const bool replaced = Replace(Outcome::kHeldOnceThenReplaced);
  CloseHandle(scanner);

  EXPECT_FALSE(replaced);
  EXPECT_TRUE(held_by_another_) << reason_;
  EXPECT_EQ(let_go_, 0);
  EXPECT_EQ(ReadBytes(target_), "old\r\n");
  EXPECT_EQ(Names(dir_.path()), (std::set<std::string>{"services", "Services.tmp"}));
}

}  // namespace
