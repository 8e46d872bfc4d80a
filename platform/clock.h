// Time, as waiting for a file that another process holds needs it.
#pragma once

#include <cstdint>

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds from some fixed moment; never goes back.
  virtual std::uint64_t NowMilliseconds() = 0;
  virtual void Sleep(unsigned milliseconds) = 0;
};

// The system's own.
Clock& SystemClock();
