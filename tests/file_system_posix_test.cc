// What the POSIX side guarantees beyond what every system's side does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "forms_util.h"
#include "platform/files/stdio_file.h"
#include "platform/fs/file_system.h"
#include "platform/fs/file_system_sides.h"
#include "platform/stop/removed_on_stop-posix.h"
#include "platform/syscalls/system_calls-posix.h"
#include "platform/system/system.h"
#include "services/services_file.h"
#include "test_util.h"

namespace {

using testing_util::ReadBytes;
using testing_util::TempDir;
using testing_util::WriteBytes;

class PosixUpdate : public ::testing::Test {
 protected:
  void SetUp() override { WriteBytes(path_, "echo 7/tcp\n"); }
  RunResult Update() {
    return testing_util::Update(ServicesFile(SystemFileSystem(), path_), ServiceName{"Kassa"}, Port{"1"});
  }

  TempDir dir_;
  const std::string path_ = dir_ / "Services";
  const std::string temp_ = path_ + ".tmp";
};

TEST_F(PosixUpdate, SymlinkAtTemporaryPathIsNeverWrittenThrough) {
  const std::string outside = dir_ / "outside";
  WriteBytes(outside, "not yours\n");
  ASSERT_EQ(symlink(outside.c_str(), temp_.c_str()), 0);

  const RunResult result = Update();

  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.error.find(temp_), std::string::npos) << result.error;
  EXPECT_EQ(ReadBytes(outside), "not yours\n");
  EXPECT_EQ(ReadBytes(path_), "echo 7/tcp\n");
}

TEST_F(PosixUpdate, FifoAtEitherPathFailsWithoutWaiting) {
  ASSERT_EQ(mkfifo(temp_.c_str(), 0600), 0);
  EXPECT_FALSE(Update().ok);
  EXPECT_EQ(ReadBytes(path_), "echo 7/tcp\n");

  unlink(temp_.c_str());
  unlink(path_.c_str());
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  const RunResult result = Update();
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.error.find("not a regular file"), std::string::npos) << result.error;
}

TEST_F(PosixUpdate, KeepsPermissionBits) {
  ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
  ASSERT_TRUE(Update().ok);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(PosixUpdate, FileAlreadyUpToDateIsLeftAsItStands) {
  WriteBytes(path_, "echo 7/tcp\r\nKassa 1/TCP\r\n");
  struct stat before, after;
  ASSERT_EQ(stat(path_.c_str(), &before), 0);
  ASSERT_TRUE(Update().ok);
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_FALSE(testing_util::fs::exists(temp_));
}

TEST_F(PosixUpdate, LockOnAFileNoLongerUnderThePathFails) {
  // Another run had the file open, and replaced it while this one waited.
  const FileHandle old_file = SystemFileSystem().OpenToReplace(path_);
  WriteBytes(temp_, "echo 7/tcp\nOther 2/TCP\n");
  ASSERT_EQ(rename(temp_.c_str(), path_.c_str()), 0);

  EXPECT_THROW(SystemFileSystem().Lock(old_file, path_), CFileException);
  SystemFileSystem().Close(old_file);
}

TEST_F(PosixUpdate, ReadOnlyDirectoryFailsAndKeepsTheFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  ASSERT_EQ(chmod(dir_.path().c_str(), 0555), 0);
  EXPECT_FALSE(Update().ok);
  chmod(dir_.path().c_str(), 0755);
  EXPECT_EQ(ReadBytes(path_), "echo 7/tcp\n");
}

// A copy by hand from a file that ends sooner than the size asked for
// fails, saying so, instead of asking for ever.
TEST(CopyThroughBuffer, FromAFileShorterThanItWasFails) {
  TempDir dir;
  WriteBytes(dir / "from", "ten bytes!");
  FileSystem& fs = SystemFileSystem();
  const FileHandle from = fs.OpenToLook(dir / "from");
  const FileHandle to = fs.Create(dir / "to");
  try {
    CopyRangeThroughBuffer(fs, from, 0, 20, to, dir / "from");
    ADD_FAILURE() << "copied 20 bytes from a file of 10";
  } catch (const CFileException& e) {
    EXPECT_EQ(e.Message(), dir / "from" + ": shorter than it was");
  }
  fs.Close(from);
  fs.Close(to);
  EXPECT_EQ(ReadBytes(dir / "to"), "ten bytes!");
}

}  // namespace

namespace {

TEST(DirectoryOf, IsWhatComesBeforeTheLastSeparator) {
  const struct {
    const char* path;
    const char* dir;
  } cases[] = {{"/w/etc/Services", "/w/etc"}, {"/Services", "/"}, {"Services", "."}, {"etc/Services", "etc"}};
  for (const auto& c : cases) EXPECT_EQ(DirectoryOf(c.path), c.dir) << c.path;
}

// Told a descriptor's flags cannot be had, the open fails rather than set
// flags made of the error.
int g_flags_calls;
int FlagsRefused(int fd, int command, int flags) {
  ++g_flags_calls;
  if (command == F_GETFL) {
    errno = EIO;
    return -1;
  }
  return RealSystemCalls().fcntl_flags(fd, command, flags);
}

TEST(PosixOpen, FlagsThatCannotBeHadFailTheOpen) {
  TempDir dir;
  WriteBytes(dir / "Services", "echo 7/tcp\n");
  PosixSystemCalls calls = RealSystemCalls();
  calls.fcntl_flags = FlagsRefused;
  const testing_util::StandInCalls stand_ins(SystemCalls(), RealSystemCalls(), calls);
  g_flags_calls = 0;
  std::string error;
  try {
    SystemFileSystem().Close(SystemFileSystem().OpenToReplace(dir / "Services"));
  } catch (const CFileException& e) {
    error = e.Message();
  }
  EXPECT_EQ(error, dir / "Services" + ": Input/output error");
  EXPECT_EQ(g_flags_calls, 1) << "flags set after they could not be had";
}

// Without a standard error to write to, a report gives up at once: it
// neither waits for ever nor fails the run.
TEST(StandardError, ClosedIsGivenUpAtOnce) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(STDERR_FILENO);
    alarm(5);  // what loops for ever is ended here
    WriteStandardError("Tarnivo: a reason\n");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// Runs `body` in a child process that then stops itself as Ctrl-C's
// SIGTERM would, and expects it to end by that signal.
template <typename Body>
void StoppedAfter(Body body) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    body();
    raise(SIGTERM);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
}

// The run's temporary file written and put in place.
void Replaced(const std::string& temporary, const std::string& target) {
  FileSystem& fs = SystemFileSystem();
  const FileHandle out = fs.Create(temporary);
  fs.Write(out, "new\r\n", 5);
  fs.Close(out);
  FileHandle held = kNoFile;
  fs.Replace(temporary, target, target + ".bak", held);
}

// A name too long to keep (none that can be opened is) marks nothing, and
// nothing beyond the kept name is written: the names marked before and
// after still go.
TEST(RemovedOnStop, ANameTooLongToKeepIsLeftToTheNextRun) {
  TempDir dir;
  const std::string before = dir / "Services.tmp", after = dir / "kassa.kept";
  WriteBytes(before, "half");
  WriteBytes(after, "half");
  StoppedAfter([&] {
    RemoveOnStop(before.c_str());
    for (const std::size_t size : {std::size_t{4096}, std::size_t{5000}}) {
      const std::string long_name(size, 'x');
      RemoveOnStop(long_name.c_str());
    }
    RemoveOnStop(after.c_str());
  });
  EXPECT_FALSE(testing_util::fs::exists(before));
  EXPECT_FALSE(testing_util::fs::exists(after));
}

// A file made new for a run (a kept file): a stop while it is written
// leaves none of it; once the run's change is in place, it stays for
// whoever undoes the change.
TEST(RemovedOnStop, AFileMadeNewGoesUntilTheChangeIsInPlace) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "after the replacement" : "while it is written");
    TempDir dir;
    const std::string made = dir / "kassa.kept", target = dir / "Services", temporary = dir / "Services.tmp";
    WriteBytes(target, "old\r\n");
    StoppedAfter([&] {
      const FileHandle kept = SystemFileSystem().Kept().CreateNew(made);
      SystemFileSystem().Write(kept, "half", 4);
      if (replaced) Replaced(temporary, target);
    });
    EXPECT_EQ(testing_util::fs::exists(made), replaced);
    EXPECT_FALSE(testing_util::fs::exists(temporary));
  }
}

// Once the temporary file is in place, its name is free for the next
// run's: a stop that comes after the replacement leaves whatever stands
// there then.
TEST(RemovedOnStop, TheTemporaryNameIsLeftOnceItIsInPlace) {
  TempDir dir;
  const std::string target = dir / "Services", temporary = dir / "Services.tmp";
  WriteBytes(target, "old\r\n");
  StoppedAfter([&] {
    Replaced(temporary, target);
    // Another run's temporary file, under the same name.
    WriteBytes(temporary, "another run's\r\n");
  });
  EXPECT_EQ(ReadBytes(target), "new\r\n");
  ASSERT_TRUE(testing_util::fs::exists(temporary));
  EXPECT_EQ(ReadBytes(temporary), "another run's\r\n");
}

}  // namespace
