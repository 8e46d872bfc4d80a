#include "platform/watch/unanswered_calls.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "platform/watch/unanswered_calls_sides.h"

namespace {

// Milliseconds are counted from the watch's start in 32 bits, which an
// i686 process reads and writes in one step; 0 is no call.
std::atomic<unsigned> g_started{0};
std::atomic<unsigned> g_serial{0};
std::atomic<bool> g_cancelled{false};
std::atomic<OnUnanswered> g_on_unanswered{nullptr};
std::atomic<unsigned> g_bound{0};
std::atomic<unsigned> g_grace{0};
// Written by the watched thread before its call's start is published.
char g_path[4096];
std::uint64_t g_epoch = 0;

unsigned Now() { return static_cast<unsigned>(WatchClockMilliseconds() - g_epoch) + 1; }

bool SameCall(unsigned serial) {
  return g_serial.load(std::memory_order_acquire) == serial && g_started.load(std::memory_order_acquire) != 0;
}

void Watch() {
  for (;;) {
    const unsigned bound = g_bound.load();
    const unsigned poll = std::clamp(bound / 20, 5u, 250u);
    if (!WatchSleep(poll)) return;
    const OnUnanswered on_unanswered = g_on_unanswered.load();
    const unsigned serial = g_serial.load(std::memory_order_acquire);
    const unsigned started = g_started.load(std::memory_order_acquire);
    if (on_unanswered == nullptr || started == 0 || Now() - started < bound) continue;
    g_cancelled = true;
    if (CancelWatchedCall()) {
      const unsigned cancelled = Now();
      while (SameCall(serial) && Now() - cancelled < g_grace.load()) {
        if (!WatchSleep(poll)) return;
      }
    }
    if (!SameCall(serial)) continue;
    on_unanswered(g_path);
    // Where the handler let the process live on (a test's), once.
    while (SameCall(serial)) {
      if (!WatchSleep(poll)) return;
    }
  }
}

}  // namespace

WatchedCall::WatchedCall(const std::string& path) : outer_(g_started.load(std::memory_order_relaxed) == 0) {
  if (!outer_ || g_on_unanswered.load() == nullptr) return;
  const std::size_t size = std::min(path.size(), sizeof g_path - 1);
  std::memcpy(g_path, path.data(), size);
  g_path[size] = '\0';
  g_cancelled = false;
  g_serial.fetch_add(1, std::memory_order_release);
  g_started.store(Now(), std::memory_order_release);
}

WatchedCall::~WatchedCall() {
  if (outer_) g_started.store(0, std::memory_order_release);
}

void WatchCalls(unsigned bound_milliseconds, unsigned grace_milliseconds, OnUnanswered on_unanswered) {
  g_bound = bound_milliseconds;
  g_grace = grace_milliseconds;
  if (g_epoch == 0) g_epoch = WatchClockMilliseconds();
  RememberWatchedThread();
  // Without a thread to watch from, calls go as they always went.
  StartWatchThread(Watch);
  g_on_unanswered = on_unanswered;
}

void StopWatchingCalls() { g_on_unanswered = nullptr; }

void EndWatchingCalls() {
  StopWatchingCalls();
  EndWatchThread();
}

bool CallWasCancelled() { return g_cancelled.load(); }

std::string UnansweredReason() {
  return "did not answer within " + std::to_string((g_bound.load() + 999) / 1000) +
         " seconds: another program holds it and does not let go, or its disk does not answer";
}
