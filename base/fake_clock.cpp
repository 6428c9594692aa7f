// The tests' clock, in a file of its own so that a program that never makes one does not
// link it.
#include "base/clock.h"

#include <thread>

namespace base {

FakeClock::FakeClock()
    : now_(TimePoint(std::chrono::hours(1000))),
      unixBase_(1767225600000),  // 2026-01-01T00:00:00Z
      unixAt_(now_) {}

TimePoint FakeClock::Now() {
  std::lock_guard<std::mutex> l(mu_);
  return now_;
}

int64_t FakeClock::UnixMilli() {
  std::lock_guard<std::mutex> l(mu_);
  // Wall time is the base plus the fake time passed since it was set: two seconds advanced after
  // construction give 1767225602000.
  return unixBase_ + std::chrono::duration_cast<std::chrono::milliseconds>(now_ - unixAt_).count();
}

// Registers with the clock and the context before the first check, so either can wake the loop.
// Time is tested first: once t is reached the result is success, even if the context is done too.
Error FakeClock::SleepUntil(const Context& ctx, TimePoint t) {
  Waiter w;
  AddWaiter(&w);
  ctx.Done().AddWaiter(&w);
  {
    std::lock_guard<std::mutex> l(mu_);
    ++sleepers_;
  }
  NotifyWaiters();  // lets WaitForSleepers see the new sleeper
  Error err;
  for (;;) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (now_ >= t) break;
    }
    if (ctx.IsDone()) {
      err = ctx.Err();
      break;
    }
    w.Wait();
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    --sleepers_;
  }
  // w lives on this stack, so both lists must drop it before returning.
  ctx.Done().RemoveWaiter(&w);
  RemoveWaiter(&w);
  return err;
}

void FakeClock::Advance(Duration d) {
  {
    std::lock_guard<std::mutex> l(mu_);
    now_ += d;
  }
  // Notified after mu_ is released, because woken sleepers take it to read the time.
  NotifyWaiters();
}

void FakeClock::Set(TimePoint t) {
  {
    std::lock_guard<std::mutex> l(mu_);
    now_ = t;
  }
  NotifyWaiters();
}

void FakeClock::SetUnixMilli(int64_t ms) {
  std::lock_guard<std::mutex> l(mu_);
  unixBase_ = ms;
  unixAt_ = now_;
}

size_t FakeClock::Sleepers() {
  std::lock_guard<std::mutex> l(mu_);
  return sleepers_;
}

bool FakeClock::WaitForSleepers(size_t n, Duration limit) {
  // The limit runs on the real clock; the fake one moves only when told to.
  TimePoint until = SteadyClock::now() + limit;
  Waiter w;
  AddWaiter(&w);
  bool ok = false;
  for (;;) {
    if (Sleepers() >= n) {
      ok = true;
      break;
    }
    if (SteadyClock::now() >= until) break;
    w.Wait(std::min(until, SteadyClock::now() + std::chrono::milliseconds(5)));
  }
  RemoveWaiter(&w);
  return ok;
}

}  // namespace base
