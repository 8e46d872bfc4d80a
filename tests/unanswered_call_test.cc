// A call that the file system never answers: the watch ends the run by
// its bound, on POSIX with the run's own files removed, on Windows by
// cancelling the call first, through each side's table.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "forms_util.h"
#include "platform/system/system.h"
#include "platform/watch/unanswered_calls.h"
#include "services/services_file.h"
#include "test_util.h"

#ifdef _WIN32
#include "platform/syscalls/system_calls-win32.h"
#else
#include <fcntl.h>
#include <unistd.h>

#include "platform/stop/end_now.h"
#include "platform/syscalls/system_calls-posix.h"
#endif

namespace {

using testing_util::ReadBytes;
using testing_util::TempDir;
using testing_util::Update;
using testing_util::WriteBytes;

constexpr unsigned kBound = 300;
constexpr unsigned kGrace = 200;
const char kOriginal[] = "echo 7/tcp\r\nKassa 5000/tcp\r\n";

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

#ifndef _WIN32

// The temporary file's open, held up once the file is made, as a
// fanotify permission event nobody answers holds it.
int HeldUpOpen(const char* path, int flags, mode_t mode) {
  const int fd = RealSystemCalls().open(path, flags, mode);
  if (fd >= 0 && EndsWith(path, ".tmp")) {
    for (;;) ::pause();
  }
  return fd;
}

void EndAsTheProgramDoes(const char* path) {
  WriteStandardError(std::string(path) + ": " + UnansweredReason() + "\n");
  EndNow(1);
}

TEST(UnansweredCall, EndsTheRunWithItsOwnFilesRemoved) {
  // Forked, so that parent and child share the folder; the child starts
  // a watch of its own.
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir dir;
  const std::string path = dir / "Services";
  WriteBytes(path, kOriginal);
  EXPECT_EXIT(
      {
        PosixSystemCalls calls = RealSystemCalls();
        calls.open = HeldUpOpen;
        const testing_util::StandInCalls stand_ins(SystemCalls(), RealSystemCalls(), calls);
        WatchCalls(kBound, kGrace, EndAsTheProgramDoes);
        Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"4711"});
      },
      testing::ExitedWithCode(1), "Services.tmp: did not answer within 1 seconds");
  EXPECT_EQ(ReadBytes(path), kOriginal);
  EXPECT_FALSE(testing_util::fs::exists(path + ".tmp"));
}

#else

// The services file's open, held up as an oplock whose break nobody
// acknowledges holds it; let go with `g_error` once `g_release` is set.
HANDLE g_release;
DWORD g_error;
std::atomic<int> g_given_up{0};
std::atomic<int> g_held_opens{0};
std::string g_given_up_on;

HANDLE WINAPI HeldUpOpen(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                         DWORD flags, HANDLE model) {
  if (disposition == OPEN_EXISTING && (access & GENERIC_READ) && EndsWith(path, "Services")) {
    ++g_held_opens;
    WaitForSingleObject(g_release, INFINITE);
    SetLastError(g_error);
    return INVALID_HANDLE_VALUE;
  }
  return RealSystemCalls().create_file(path, access, share, security, disposition, flags, model);
}

// What Windows' CancelSynchronousIo may do with such an open.
BOOL WINAPI NothingToCancel(HANDLE) {
  SetLastError(ERROR_NOT_FOUND);
  return FALSE;
}
BOOL WINAPI Cancels(HANDLE) {
  g_error = ERROR_OPERATION_ABORTED;
  SetEvent(g_release);
  return TRUE;
}
BOOL WINAPI CancelsToNoEffect(HANDLE) { return TRUE; }

// A test's end of the run: told, and the open let go of.
void GiveUp(const char* path) {
  g_given_up_on = path;
  ++g_given_up;
  g_error = ERROR_GEN_FAILURE;
  SetEvent(g_release);
}

struct Case {
  const char* what;
  BOOL(WINAPI* cancel)(HANDLE);
  bool given_up;  // else cancelled: the run's own failure
};

TEST(UnansweredCall, CancelledWhereWindowsCanElseGivenUp) {
  const Case kCases[] = {
      {"nothing to cancel", NothingToCancel, true},
      {"cancelled", Cancels, false},
      {"cancelled to no effect", CancelsToNoEffect, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir / "Services";
    WriteBytes(path, kOriginal);
    // Each open is held anew, as an oplock holds every one.
    g_release = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    g_given_up = 0;
    g_held_opens = 0;
    Win32SystemCalls calls = RealSystemCalls();
    calls.create_file = HeldUpOpen;
    calls.cancel_synchronous_io = c.cancel;
    RunResult result;
    const std::uint64_t start = SystemClock().NowMilliseconds();
    {
      const testing_util::StandInCalls stand_ins(SystemCalls(), RealSystemCalls(), calls);
      WatchCalls(kBound, kGrace, GiveUp);
      result = Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"4711"});
      StopWatchingCalls();
    }
    const std::uint64_t took = SystemClock().NowMilliseconds() - start;
    CloseHandle(g_release);
    EXPECT_FALSE(result.ok);
    EXPECT_GE(took, kBound);
    // Given up on, the program ends; here each of the two passes is, and
    // a cancelled call ends the run without a second pass.
    EXPECT_EQ(g_given_up.load(), c.given_up ? 2 : 0);
    EXPECT_EQ(g_held_opens.load(), c.given_up ? 2 : 1);
    if (c.given_up) {
      EXPECT_EQ(g_given_up_on, path);
    } else {
      EXPECT_EQ(result.error, path + ": did not answer within 1 seconds: another program holds it and does not "
                                     "let go, or its disk does not answer");
    }
    EXPECT_EQ(ReadBytes(path), kOriginal);
  }
}

#endif

// A call that returns within the bound is never given up on, however
// long the run goes on: here the runs together outlast the bound, which
// a loaded machine's slowest single call stays far within.
constexpr unsigned kLongBound = 5000;
int g_unexpected = 0;
void CountUnexpected(const char*) { ++g_unexpected; }

TEST(UnansweredCall, CallsThatAnswerGoOn) {
  TempDir dir;
  const std::string path = dir / "Services";
  WriteBytes(path, kOriginal);
  WatchCalls(kLongBound, kGrace, CountUnexpected);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(
        Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{std::to_string(4700 + i)}).ok);
    SystemClock().Sleep(kLongBound / 16);
  }
  StopWatchingCalls();
  EXPECT_EQ(g_unexpected, 0);
}

}  // namespace
