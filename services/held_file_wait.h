// Waiting out another process's brief hold on a file: a virus scanner's or
// indexer's look at a fresh file, or another run's rewrite. One bound for
// the whole run, polled at growing intervals.
//
// A hold is waited out by one of two rules, and only ever within the bound:
//  - in place (Retry): where a failed step leaves the pass as it was, the
//    step is asked again. Holding the file (its open, its lock and the
//    mend of a replacement cut short), creating the temporary file, the
//    replacement while the file is still held, the directory's sync, and
//    removing the temporary file or the backup.
//  - the whole pass, from holding the file on (the loop of the run): where
//    the pass cannot go on from where it was. A replacement that had to
//    let go of the file first (another run may have rewritten it since),
//    a hold met while the file is read or copied, and one met by a
//    change's own steps: keeping the lines (the kept file's creation,
//    sync and removal) and the restore's open and read of its kept file.
// A look (the check, the query) holds nothing, and waits in place
// (RetryWhile) for a hold that keeps readers out and for a replacement
// between its two moves. The discard is not waited for: its one step
// (open the kept file, check it, remove it) fails with its reason where
// another process holds the file, which stays for a later discard. Any
// other failure is no hold, and is never waited for.
#pragma once

#include <algorithm>
#include <cstdint>

#include "platform/system/system.h"
#include "platform/base/file_exception.h"

// How long a run waits in all for files that other processes hold, and how
// often it looks again meanwhile: at growing intervals up to the longest,
// each drawn from 0.75 to 1.25 times its interval, so that runs started
// together do not all look again at the same moment.
constexpr unsigned kHeldFileWaitMilliseconds = 10000;
constexpr unsigned kFirstPollMilliseconds = 5;
constexpr unsigned kLongestPollMilliseconds = 100;

// How long a run lets one call of the file system go unanswered before it
// ends (platform/watch/unanswered_calls.h): the wait's bound, and a margin
// that a loaded machine's slowest honest call (a sync of a large file)
// stays within. A call the system could cancel is given a moment more to
// return and fail.
constexpr unsigned kUnansweredCallMilliseconds = kHeldFileWaitMilliseconds + 50000;
constexpr unsigned kCancelledCallGraceMilliseconds = 5000;

class HeldFileWait {
 public:
  // `seed` draws the run's polls; RunSeed() differs from run to run.
  explicit HeldFileWait(Clock& clock, std::uint64_t seed = RunSeed())
      : clock_(clock), deadline_(clock.NowMilliseconds() + kHeldFileWaitMilliseconds), state_(seed) {}

  // Sleeps until the next look; false, without sleeping, once the bound is
  // over.
  bool Wait() {
    const std::uint64_t now = clock_.NowMilliseconds();
    if (now >= deadline_) return false;
    const std::uint64_t drawn = std::max<std::uint64_t>(1, poll_ * (750 + Next() % 501) / 1000);
    clock_.Sleep(static_cast<unsigned>(std::min<std::uint64_t>(drawn, deadline_ - now)));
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
    RetryWhile(operation, [&](const CFileException& e) { return e.IsSharingViolation() && again(); });
  }
  // The same for failures that `passing(e)` says may pass: the one loop
  // of every wait.
  template <typename Operation, typename Passing>
  void RetryWhile(Operation operation, Passing passing) {
    // The polls keep growing across the steps of the run: a pass that is
    // begun again after each look must not be begun every 5 ms.
    for (;;) {
      try {
        operation();
        return;
      } catch (const CFileException& e) {
        if (!passing(e) || !Wait()) throw;
      }
    }
  }
  template <typename Operation>
  void Retry(Operation operation) {
    Retry(operation, [] { return true; });
  }

  // The rule of the whole pass: one that failed on a file another process
  // holds is begun again from holding the file, after a look, within the
  // bound. Any other failure ends it for good.
  bool BeginPassAgain(const CFileException& e) { return e.IsSharingViolation() && Wait(); }

 private:
  // SplitMix64: enough to spread the polls, and the same on every system.
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }

  Clock& clock_;
  std::uint64_t deadline_;
  std::uint64_t state_;
  unsigned poll_ = kFirstPollMilliseconds;
};
