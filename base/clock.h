// Clock: time as seen by code whose behaviour is a function of time.
//
// Production code takes a Clock& (SystemClock() by default); tests pass a FakeClock and move it
// forward with Advance, so no test sleeps to see a timer fire.
//
// - Now(): a steady time point.
// - SleepUntil(ctx, t): waits until the clock reaches t; returns ctx.Err() when ctx ends first.
// - UnixMilli(): wall-clock Unix milliseconds, for the wire.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "base/context.h"

namespace base {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  virtual Error SleepUntil(const Context& ctx, TimePoint t) = 0;
  virtual int64_t UnixMilli() = 0;
  Error Sleep(const Context& ctx, Duration d) { return SleepUntil(ctx, Now() + d); }
};

Clock& SystemClock();

// A clock that moves only when told. Now() starts at an arbitrary fixed point.
class FakeClock final : public Clock, public Waitable {
 public:
  FakeClock();
  TimePoint Now() override;
  Error SleepUntil(const Context& ctx, TimePoint t) override;
  int64_t UnixMilli() override;

  void Advance(Duration d);
  void Set(TimePoint t);
  void SetUnixMilli(int64_t ms);
  // Number of threads blocked in SleepUntil.
  size_t Sleepers();
  // Waits (in real time, up to `limit`) until at least n threads sleep; true when they do.
  bool WaitForSleepers(size_t n, Duration limit = std::chrono::seconds(10));

 private:
  std::mutex mu_;
  TimePoint now_;
  int64_t unixBase_;
  TimePoint unixAt_;
  size_t sleepers_ = 0;
};

}  // namespace base
