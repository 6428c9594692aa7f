/*
 * Implements Clock on the steady and system clocks; a sleep waits on the context's done signal, so
 * the end of ctx cuts it short with its error.
 */
#include "base/clock.h"

#include <thread>

namespace base {
namespace {

class systemClock final : public Clock {
 public:
  TimePoint Now() override { return SteadyClock::now(); }
  Error SleepUntil(const Context& ctx, TimePoint t) override {
    if (ctx.WaitUntil(t)) return ctx.Err();
    return Error();
  }
  int64_t UnixMilli() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace

Clock& SystemClock() {
  static systemClock c;
  return c;
}

}  // namespace base
