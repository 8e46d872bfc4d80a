/*
 * Serves one shared clock from the system's millisecond tick count.
 */
#include <windows.h>

#include "platform/clock.h"

namespace {

class Win32Clock : public Clock {
 public:
  std::uint64_t NowMilliseconds() override { return GetTickCount64(); }
  // Without the :: this would call itself.
  void Sleep(unsigned milliseconds) override { ::Sleep(milliseconds); }
};

}  // namespace

Clock& SystemClock() {
  static Win32Clock clock;
  return clock;
}
