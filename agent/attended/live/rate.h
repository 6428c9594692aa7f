// Live rate control: the host's per-frame decisions on bit rate, frame rate, quantisers,
// picture size and whether another frame may be sent, made from the viewer's
// acknowledgements alone.
//
// Each acknowledged frame's round-trip time, against the smallest round-trip time seen
// recently, tells how much queuing delay the path has built up: rising delay cuts the rate
// at once, low delay with evidence of headroom raises it in small steps. The picture's long
// edge follows the bit rate along a fixed ladder with hold times, bounded by the picture
// mode, the viewer's wishes and the host's encoding speed.
//
// No lock of its own: the host session calls it under its session mutex. Time comes in as
// arguments, so tests drive it with a fake clock.
#pragma once

#include <cstdint>
#include <deque>

#include "agent/attended/live/records.h"
#include "base/signal.h"

namespace attended {

// One frame in flight.
struct sentPicture {
  uint32_t seq = 0;
  int64_t bytes = 0;   // the frame record on the wire, header, kind byte and length included
  int64_t queued = 0;  // bytes in flight when it was sent, itself included
  base::TimePoint at{};
};

class liveRate {
 public:
  liveRate(const PictureMode& mode, bool far, int viewerEdge, base::TimePoint now);

  void use(const PictureMode& mode);
  void wish(const Wish& w);
  base::Duration delay() const;
  int largest() const;
  int fps() const;
  std::pair<int, int> quantizers() const;
  bool room(size_t pending = 0) const;  // pending: frames about to be sent
  void sent(uint32_t seq, int64_t bytes, base::TimePoint now);
  void spend(base::TimePoint now);
  void acked(uint32_t seq, base::TimePoint now);
  // Records one frame's encode time. Slow encodes cap the long edge; once encodes have stayed
  // within budget for the ladder's hold time, the cap steps back up one rung at a time.
  void encoded(base::Duration d, base::TimePoint now);
  int size(base::TimePoint now);

  // Read-outs for the session and for tests.
  int kbps() const { return kbps_; }
  const PictureMode& mode() const { return mode_; }
  int edge() const { return edge_; }
  int slow() const { return slow_; }
  double excess() const { return excess_; }
  bool starting() const { return starting_; }
  size_t inFlight() const { return flight_.size(); }
  int used() const { return used_; }
  int limit() const { return limit_; }
  int viewerEdge() const { return viewerEdge_; }
  base::Duration encodeTime() const { return encode_; }
  // The smoothed encode time leaves the encoder no slack at the frame rate: pictures wait
  // for it.
  bool encoderBehind() const;

 private:
  friend struct liveRateProbe;  // tests set the state directly
  int allowed() const;

  PictureMode mode_;
  bool far_;
  int kbps_;
  int floor_ = 0, ceiling_ = 0;
  int viewerEdge_;
  int limit_ = 2560;
  int slow_ = 0;
  int late_ = 0;
  std::deque<sentPicture> flight_;
  base::Duration base_[2]{};
  base::TimePoint baseTurn_{};
  double excess_ = 0;
  bool starting_ = true;
  base::TimePoint nextChange_{};
  base::TimePoint roomy_{};
  int64_t spent_ = 0;
  base::TimePoint spentSince_;
  int used_ = 0;
  int edge_ = 0;
  bool prompt_ = false;
  int edgeWant_ = 0;
  base::TimePoint edgeSince_;
  base::Duration encode_{};
  base::Duration encode60_{};  // smoothed encode time, counted as at 60 frames a second
  bool sixty_ = true;          // balanced: the encoder keeps up with 60 frames a second
  base::TimePoint calmSince_{};  // encodes within budget since then; {} = not now
  bool lifted_ = false;          // the slow cap rose; the next size takes it at once
};

}  // namespace attended
