/*
 * Keeps time by the monotonic clock, which setting the date does not move, in one object built on
 * first use.
 */
#include <time.h>

#include <cerrno>

#include "platform/clock.h"

namespace {

class PosixClock : public Clock {
 public:
  std::uint64_t NowMilliseconds() override {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
  }
  void Sleep(unsigned milliseconds) override {
    timespec left = {static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000};
    // An interrupted nanosleep writes the unslept time back to left, so a signal does not shorten
    // the wait.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
};

}  // namespace

Clock& SystemClock() {
  static PosixClock clock;
  return clock;
}
