// The shared bandwidth pacer: one per QUIC connection and side, shared by every writer of the
// connection's extra streams (file data, terminal and command output, forwarded port data,
// clipboard and chat records). It is a virtual clock: each chunk is booked at the current
// rate and the writer is told how long to wait before writing it. The rate follows the
// connection's queueing delay (smoothed minus minimum round-trip time), adjusted at most once
// per 50 ms: down by a fifth when the delay is above min/2 + 40 ms, up by a quarter when it
// is below min/4 + 15 ms, and doubled when there is hardly a queue at all (below min/8 +
// 2 ms), so that a transfer reaches the path's pace in a few steps instead of the better part
// of a second; kept within 256 KiB/s and 2 GiB/s. Idle time is not saved up.
//
// Every paced writer calls wait once per chunk, immediately before writing it, and writes the
// chunk only when wait returns no error. Waits of 2 ms or less are not waited.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "base/clock.h"
#include "base/context.h"

namespace quic {
class Connection;
}

namespace attended {

// Timing and limits of the pacer.
inline constexpr double pacerStartRate = 8388608;  // bytes per second
inline constexpr double pacerMinRate = 262144;
inline constexpr double pacerMaxRate = 2147483648.0;
inline constexpr base::Duration pacerAdjustEvery = std::chrono::milliseconds(50);
// The queueing delay (beyond an eighth of the minimum round trip) below which the rate doubles.
inline constexpr base::Duration pacerNoQueue = std::chrono::milliseconds(2);
inline constexpr base::Duration pacerSkipWait = std::chrono::milliseconds(2);

class filePacer {
 public:
  // Minimum and smoothed round-trip time of the connection.
  using statsFunc = std::function<std::pair<base::Duration, base::Duration>()>;

  filePacer(statsFunc stats, base::Clock& clock = base::SystemClock());

  // Adjusts the rate when due, books the bytes and returns how long to wait before writing.
  base::Duration next(base::TimePoint now, int64_t bytes);
  // Books the bytes now and waits as next says; the context's error (none while it runs).
  base::Error wait(const base::Context& ctx, int64_t bytes);

  // The current rate in bytes per second.
  double rate();

 private:
  std::mutex mu_;
  statsFunc stats_;
  base::Clock& clock_;
  double rate_ = pacerStartRate;
  base::TimePoint due_{};
  base::TimePoint checked_{};
  bool adjusted_ = false;  // checked_ holds a real time (the first booking always adjusts)
};

// A pacer fed by the connection's round-trip statistics.
std::shared_ptr<filePacer> newFilePacer(const std::shared_ptr<quic::Connection>& conn,
                                        base::Clock& clock = base::SystemClock());

}  // namespace attended
