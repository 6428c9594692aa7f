// Waitable sources and signals.
//
// A Waitable is something that base::Select can wait on: queues, signals and contexts' Done().
// A source calls NotifyWaiters() after every change that may make one of its cases ready;
// Select registers before its final readiness check, so no wake-up is lost.
//
// A Signal is a one-way flag: it starts unfired and is fired once (further Fire calls do
// nothing). It is what Context::Done() returns.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace base {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;
using Duration = SteadyClock::duration;

// One blocked thread. Used by Select and by the blocking calls built on it.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;

  void Wake() {
    std::lock_guard<std::mutex> l(mu);
    woken = true;
    cv.notify_all();
  }
  // Waits until woken or `until` (TimePoint::max() for no limit); clears the flag.
  void Wait(TimePoint until = TimePoint::max()) {
    std::unique_lock<std::mutex> l(mu);
    if (until == TimePoint::max()) {
      cv.wait(l, [&] { return woken; });
    } else {
      cv.wait_until(l, until, [&] { return woken; });
    }
    woken = false;
  }
};

class Waitable {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;
  // Waits for a wake-up that is under way (see NotifyWaitersLocked).
  virtual ~Waitable() { std::lock_guard<std::mutex> l(wmu_); }

  void AddWaiter(Waiter* w) {
    std::lock_guard<std::mutex> l(wmu_);
    waiters_.push_back(w);
  }
  // Waiters stay in the order they came (see NotifyOldest).
  void RemoveWaiter(Waiter* w) {
    std::lock_guard<std::mutex> l(wmu_);
    for (size_t i = 0; i < waiters_.size(); ++i) {
      if (waiters_[i] == w) {
        waiters_.erase(waiters_.begin() + ptrdiff_t(i));
        return;
      }
    }
  }

 protected:
  void NotifyWaiters() {
    std::lock_guard<std::mutex> l(wmu_);
    NotifyWaitersLocked();
  }
  // Wakes the n waiters that were added first, for a source that hands out n things each of
  // which only one waiter can take.
  void NotifyOldest(size_t n) {
    std::lock_guard<std::mutex> l(wmu_);
    for (size_t i = 0; i < waiters_.size() && i < n; ++i) waiters_[i]->Wake();
  }
  // For a source that makes its change while it holds WaitersMutex() and wakes the waiters
  // before it lets go: a thread that sees the change may then destroy the source at once, as
  // the destructor waits for the wake-up to end.
  std::mutex& WaitersMutex() { return wmu_; }
  void NotifyWaitersLocked() {
    for (Waiter* w : waiters_) w->Wake();
  }

 private:
  std::mutex wmu_;
  std::vector<Waiter*> waiters_;
};

class Signal final : public Waitable {
 public:
  // Fires the signal; returns true for the call that fired it.
  // A thread that sees the signal fired may destroy it while Fire still returns.
  bool Fire() {
    std::lock_guard<std::mutex> l(WaitersMutex());
    bool expected = false;
    if (!fired_.compare_exchange_strong(expected, true)) return false;
    NotifyWaitersLocked();
    return true;
  }
  bool Fired() const { return fired_.load(std::memory_order_acquire); }

  // Waits until fired or until the time point; returns Fired().
  bool WaitUntil(TimePoint until) {
    if (Fired()) return true;
    Waiter w;
    AddWaiter(&w);
    while (!Fired() && SteadyClock::now() < until) w.Wait(until);
    RemoveWaiter(&w);
    return Fired();
  }
  void Wait() { WaitUntil(TimePoint::max()); }

 private:
  std::atomic<bool> fired_{false};
};

}  // namespace base
