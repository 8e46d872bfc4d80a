#include "platform/watch/unanswered_calls_sides.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

namespace {

void (*g_watch)() = nullptr;
pid_t g_watching_process = 0;

void* RunWatch(void*) {
  g_watch();
  return nullptr;
}

}  // namespace

bool StartWatchThread(void (*watch)()) {
  if (g_watching_process == ::getpid()) return true;
  g_watch = watch;
  // Born with every signal held back: a stop is the watched thread's, and
  // its handler runs there.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  pthread_t thread;
  const bool started = pthread_create(&thread, nullptr, RunWatch, nullptr) == 0;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (started) {
    pthread_detach(thread);
    g_watching_process = ::getpid();
  }
  return started;
}

// Nothing of the thread outlives the process's end, nor writes anything.
void EndWatchThread() {}

void RememberWatchedThread() {}

// A call that waits in the kernel for an answer (a fanotify permission
// event, a hung mount) is ended by nothing but the end of the process.
bool CancelWatchedCall() { return false; }

std::uint64_t WatchClockMilliseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

bool WatchSleep(unsigned milliseconds) {
  timespec left = {static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  return true;
}
