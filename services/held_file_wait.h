// Waiting out another process's brief hold on a file: a virus scanner's or
// indexer's look at a fresh file, or another run's rewrite. One bound for
// the whole run, polled at growing intervals.
#pragma once

#include <algorithm>
#include <cstdint>

#include "platform/system.h"
#include "platform/file_exception.h"

// How long a run waits in all for files that other processes hold, and how
// often it looks again meanwhile: at growing intervals up to the longest.
constexpr unsigned kHeldFileWaitMilliseconds = 10000;
constexpr unsigned kFirstPollMilliseconds = 5;
constexpr unsigned kLongestPollMilliseconds = 100;

class HeldFileWait {
 public:
  explicit HeldFileWait(Clock& clock)
      : clock_(clock), deadline_(clock.NowMilliseconds() + kHeldFileWaitMilliseconds) {}

  // Sleeps until the next look; false, without sleeping, once the bound is
  // over.
  bool Wait() {
    const std::uint64_t now = clock_.NowMilliseconds();
    if (now >= deadline_) return false;
    clock_.Sleep(static_cast<unsigned>(std::min<std::uint64_t>(poll_, deadline_ - now)));
    poll_ = std::min(2 * poll_, kLongestPollMilliseconds);
    return true;
  }
  // No more waiting: the run has done its work.
  void Stop() { deadline_ = 0; }

  // Runs `operation`, and runs it again after each look while it fails on
  // a file that another process holds and `again()` allows, until the
  // bound is over; then its failure stands.
  template <typename Operation, typename Again>
  void Retry(Operation operation, Again again) {
    // The polls keep growing across the steps of the run: a pass that is
    // begun again after each look must not be begun every 5 ms.
    for (;;) {
      try {
        operation();
        return;
      } catch (const CFileException& e) {
        if (!e.IsSharingViolation() || !again() || !Wait()) throw;
      }
    }
  }
  template <typename Operation>
  void Retry(Operation operation) {
    Retry(operation, [] { return true; });
  }

 private:
  Clock& clock_;
  std::uint64_t deadline_;
  unsigned poll_ = kFirstPollMilliseconds;
};
