#include "platform/watch/unanswered_calls_sides.h"

#include <windows.h>

#include "platform/syscalls/system_calls-win32.h"

namespace {

void (*g_watch)() = nullptr;
bool g_watching = false;
HANDLE g_thread = nullptr;
HANDLE g_wake = nullptr;
HANDLE g_watched = nullptr;

DWORD WINAPI RunWatch(LPVOID) {
  g_watch();
  return 0;
}

}  // namespace

bool StartWatchThread(void (*watch)()) {
  if (g_watching) return true;
  g_watch = watch;
  if (g_wake == nullptr) g_wake = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (g_wake == nullptr) return false;
  g_thread = CreateThread(nullptr, 64 * 1024, RunWatch, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (g_thread == nullptr) return false;
  g_watching = true;
  return true;
}

void EndWatchThread() {
  if (!g_watching) return;
  SetEvent(g_wake);
  // A thread that Wine lets run while the process ends writes "wine client
  // error" to standard error once it wakes.
  if (WaitForSingleObject(g_thread, 1000) != WAIT_OBJECT_0) return;
  CloseHandle(g_thread);
  ResetEvent(g_wake);
  g_watching = false;
}

void RememberWatchedThread() {
  if (g_watched != nullptr) return;
  // CancelSynchronousIo asks for THREAD_TERMINATE on the thread.
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &g_watched, THREAD_TERMINATE, FALSE, 0);
}

// An open that waits for an oplock's break, a read on a network file:
// Windows completes the request as cancelled, and the call fails.
bool CancelWatchedCall() { return g_watched != nullptr && SystemCalls().cancel_synchronous_io(g_watched); }

std::uint64_t WatchClockMilliseconds() { return GetTickCount64(); }

bool WatchSleep(unsigned milliseconds) { return WaitForSingleObject(g_wake, milliseconds) != WAIT_OBJECT_0; }
