// Test helper: waiting for a condition without an event loop (threads, sockets, processes).
// Interface tests wait through ui::testing::waitFor, which runs the toolkit's events as well.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

using WaitClock = std::chrono::steady_clock;

// Checks ok() every `step` until it holds or `limit` has passed; answers ok(), checked once
// more at the limit. WaitClock::duration::max() waits without a limit.
template <class F>
bool WaitUntil(F&& ok, WaitClock::duration limit,
               WaitClock::duration step = std::chrono::milliseconds(5)) {
  const bool unlimited = limit == WaitClock::duration::max();
  const auto end = unlimited ? WaitClock::time_point::max() : WaitClock::now() + limit;
  while (!ok()) {
    if (WaitClock::now() >= end) return ok();
    std::this_thread::sleep_for(step);
  }
  return true;
}

// Waits until ok() holds, for as long as it takes (the test's own time-out ends a hang).
template <class F>
void WaitUntil(F&& ok) {
  (void)WaitUntil(ok, WaitClock::duration::max());
}

}  // namespace testsupport
