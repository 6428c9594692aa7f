#include "agent/attended/extras/pacer.h"

#include <algorithm>

#include "quic/quic.h"

namespace attended {

filePacer::filePacer(statsFunc stats, base::Clock& clock)
    : stats_(std::move(stats)), clock_(clock) {}

base::Duration filePacer::next(base::TimePoint now, int64_t bytes) {
  using std::chrono::nanoseconds;
  std::lock_guard<std::mutex> l(mu_);
  if (!adjusted_ || now - checked_ >= pacerAdjustEvery) {
    adjusted_ = true;
    checked_ = now;
    auto [minRTT, smoothed] = stats_ ? stats_() : std::pair<base::Duration, base::Duration>{};
    int64_t m = std::chrono::duration_cast<nanoseconds>(minRTT).count();
    int64_t s = std::chrono::duration_cast<nanoseconds>(smoothed).count();
    int64_t q = s - m;
    if (q > m / 2 + 40000000) {
      rate_ = std::max(0.8 * rate_, pacerMinRate);
    } else if (q < m / 8 + std::chrono::duration_cast<nanoseconds>(pacerNoQueue).count()) {
      // No queue to speak of: the path takes more than is booked, so the rate doubles rather
      // than creeping up by a quarter, and a long transfer is not held for most of a second
      // below what the path takes. Once a queue shows, the quarter steps take over.
      rate_ = std::min(2 * rate_, pacerMaxRate);
    } else if (q < m / 4 + 15000000) {
      rate_ = std::min(1.25 * rate_, pacerMaxRate);
    }
  }
  if (due_ < now) due_ = now;
  base::Duration w = due_ - now;
  due_ += nanoseconds(int64_t(double(bytes) / rate_ * 1000000000.0));
  return w;
}

base::Error filePacer::wait(const base::Context& ctx, int64_t bytes) {
  auto now = clock_.Now();
  base::Duration w = next(now, bytes);
  if (w > pacerSkipWait) {
    if (auto err = clock_.SleepUntil(ctx, now + w)) return err;
  }
  return ctx.Err();
}

double filePacer::rate() {
  std::lock_guard<std::mutex> l(mu_);
  return rate_;
}

std::shared_ptr<filePacer> newFilePacer(const std::shared_ptr<quic::Connection>& conn,
                                        base::Clock& clock) {
  std::weak_ptr<quic::Connection> weak = conn;
  return std::make_shared<filePacer>(
      [weak]() -> std::pair<base::Duration, base::Duration> {
        auto c = weak.lock();
        if (!c) return {};
        auto st = c->Stats();
        return {st.minRTT, st.smoothedRTT};
      },
      clock);
}

}  // namespace attended
