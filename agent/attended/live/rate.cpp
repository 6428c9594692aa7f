#include "agent/attended/live/rate.h"

#include <algorithm>
#include <chrono>

namespace attended {
namespace {

using namespace std::chrono_literals;

// Timing constants of the controller.
constexpr auto baseWindow = 8s;
constexpr auto spendWindow = 1s;
constexpr auto roomyFor = 1s;
constexpr auto raiseGap = 200ms;
constexpr auto cutGapMin = 250ms;
constexpr auto growHold = 4s;
constexpr auto shrinkHold = 1500ms;
constexpr double cutExcess = 45, raiseExcess = 18;
// Balanced runs at 60 frames a second while the encoder keeps within that rate's interval
// with room to spare (the host encodes one picture while it captures the next and sends the
// last, so the encode alone must fit): it leaves 60 once the smoothed encode, counted as at
// 60, passes sixtyLeave, and comes back under sixtyReturn. A frame encoded at a lower rate
// carries more change and takes longer; sixtyShare is how long the same content takes per
// frame at 60 against at 30 (measured on the benchmark's code page), so that the lower rate
// does not by itself keep the mode there.
constexpr auto sixtyLeave = 14ms, sixtyReturn = 12ms;
constexpr double sixtyShare = 0.75;
constexpr int lateFrames = 25;
// The encoder is behind when its smoothed encode time stays above this share of the frame
// interval: it then keeps the frame rate with no slack, and pictures start to wait for it.
constexpr double behindShare = 0.9;
constexpr int startKbps = 5000, startKbpsFar = 2200;

struct tuning {
  int floor, ceilingNear, ceilingFar, minQ, maxQ;
};
tuning tuningOf(const PictureMode& m) {
  if (m == modeSaver) return {120, 900, 900, 14, 60};
  if (m == modeDetail) return {160, 50000, 16000, 2, 44};
  if (m == modeMotion) return {160, 40000, 14000, 8, 58};
  return {160, 40000, 12000, 6, 56};
}

struct rung {
  int need, edge;
};
constexpr rung ladder[] = {{2600, 2560}, {1700, 1920}, {1100, 1600},
                           {620, 1280},  {340, 1024},  {220, 800}};

double ms(base::Duration d) {
  return double(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / 1e6;
}

}  // namespace

liveRate::liveRate(const PictureMode& mode, bool far, int viewerEdge, base::TimePoint now)
    : far_(far),
      kbps_(far ? startKbpsFar : startKbps),
      viewerEdge_(viewerEdge),
      spentSince_(now),
      edgeSince_(now) {
  use(mode);
  edge_ = edgeWant_ = allowed();
}

void liveRate::use(const PictureMode& mode) {
  mode_ = mode;
  auto t = tuningOf(mode);
  floor_ = t.floor;
  ceiling_ = far_ ? t.ceilingFar : t.ceilingNear;
  kbps_ = std::min(std::max(kbps_, floor_), ceiling_);
}

void liveRate::wish(const Wish& w) {
  prompt_ = true;
  viewerEdge_ = w.Edge;
  limit_ = w.Limit > 0 ? std::clamp(w.Limit, 640, 4096) : 2560;
  slow_ = 0;
  late_ = 0;
  calmSince_ = {};
  lifted_ = false;
  use(w.Picture);
}

base::Duration liveRate::delay() const {
  if (base_[0] == base::Duration::zero() ||
      (base_[1] > base::Duration::zero() && base_[1] < base_[0]))
    return base_[1];
  return base_[0];
}

int liveRate::largest() const {
  if (mode_ == modeSaver) return 1280;
  if (mode_ == modeMotion) return 1920;
  return limit_;
}

int liveRate::fps() const {
  if (mode_ == modeSaver) return 12;
  if (mode_ == modeDetail) return 24;
  if (mode_ == modeMotion) return 60;
  if (!far_ && excess_ < 12 && sixty_ && delay() < 25ms) return 60;
  return kbps_ >= 420 ? 30 : 20;
}

std::pair<int, int> liveRate::quantizers() const {
  auto t = tuningOf(mode_);
  return {t.minQ, t.maxQ};
}

bool liveRate::room(size_t pending) const {
  int64_t interval = 1000000000LL / fps();
  int64_t d = std::chrono::duration_cast<std::chrono::nanoseconds>(delay()).count();
  int64_t window = std::clamp<int64_t>((interval + d + 29999999) / interval + 1, 2, 14);
  return int64_t(flight_.size() + pending) < window;
}

void liveRate::sent(uint32_t seq, int64_t bytes, base::TimePoint now) {
  int64_t queued = bytes;
  for (const auto& f : flight_) queued += f.bytes;
  flight_.push_back({seq, bytes, queued, now});
  spend(now);
  spent_ += bytes;
}

void liveRate::spend(base::TimePoint now) {
  if (now - spentSince_ < spendWindow) return;
  double secs =
      double(std::chrono::duration_cast<std::chrono::nanoseconds>(now - spentSince_).count()) / 1e9;
  used_ = int(double(spent_) * 8 / secs / 1000);
  spent_ = 0;
  spentSince_ = now;
}

void liveRate::encoded(base::Duration d, base::TimePoint now) {
  int rate = fps();
  encode_ += (d - encode_) / 8;
  auto at60 = rate >= 60 ? d : std::chrono::duration_cast<base::Duration>(d * sixtyShare);
  encode60_ += (at60 - encode60_) / 8;
  if (sixty_ && encode60_ > sixtyLeave) sixty_ = false;
  if (!sixty_ && encode60_ < sixtyReturn) sixty_ = true;
  auto threshold = mode_ == modeDetail ? base::Duration(56ms) : base::Duration(28ms);
  if (d > threshold) {
    late_++;
    calmSince_ = {};
    if (late_ >= lateFrames && edge_ > 1600) {
      // Always below the current edge: a shrink never brings a larger key frame.
      slow_ = std::max(edge_ * 3 / 4, 1600) & ~1;
      late_ = 0;
    }
    return;
  }
  late_ = std::max(late_ - 2, 0);
  if (slow_ == 0) return;
  // Recovery: the next rung up, taken once encodes have been quick enough for it (the
  // encode time grows with the number of pixels) throughout the hold time. The cap is lifted
  // for good when the next rung reaches the mode's own largest edge.
  int next = 0;
  for (auto it = std::rbegin(ladder); it != std::rend(ladder); ++it) {
    if (it->edge > slow_) {
      next = it->edge;
      break;
    }
  }
  if (next == 0 || next >= largest()) next = largest();
  double grow = edge_ > 0 ? double(next) / edge_ : 1;
  if (double(encode_.count()) * grow * grow > double(threshold.count())) {
    calmSince_ = {};
    return;
  }
  if (calmSince_ == base::TimePoint{}) {
    calmSince_ = now;
    return;
  }
  if (now - calmSince_ < growHold) return;
  slow_ = next >= largest() ? 0 : next;
  lifted_ = true;
  calmSince_ = now;
}

bool liveRate::encoderBehind() const {
  return double(encode_.count()) > 1e9 / fps() * behindShare;
}

void liveRate::acked(uint32_t seq, base::TimePoint now) {
  bool removed = false;
  sentPicture last;
  while (!flight_.empty() && int32_t(seq - flight_.front().seq) >= 0) {
    last = flight_.front();
    flight_.pop_front();
    removed = true;
  }
  if (!removed) return;
  auto rtt = std::max<base::Duration>(now - last.at, 1us);
  if (now - baseTurn_ > baseWindow) {
    base_[1] = base_[0];
    base_[0] = base::Duration::zero();
    baseTurn_ = now;
  }
  if (base_[0] == base::Duration::zero() || rtt < base_[0]) base_[0] = rtt;
  double delayMs = ms(rtt - delay());
  double txMs = double(last.bytes) * 8 / kbps_;
  excess_ += (std::max(0.0, delayMs - txMs) - excess_) * 0.25;
  if (last.bytes > 6000 && delayMs < txMs * 0.7 + 4) roomy_ = now;
  spend(now);
  if (now < nextChange_) return;
  if (excess_ > cutExcess) {
    starting_ = false;
    int next = kbps_ * 78 / 100;
    int delivery = int(double(last.queued) * 8 / std::max(delayMs, 1.0) * 0.85);
    if (delivery < next) next = std::max(delivery, kbps_ * 30 / 100);
    kbps_ = std::max(next, floor_);
    nextChange_ = now + std::max<base::Duration>(2 * rtt, cutGapMin);
    excess_ *= 0.5;
  } else if (excess_ < raiseExcess && (now - roomy_ < roomyFor || used_ > kbps_ * 6 / 10)) {
    int step = starting_ ? kbps_ / 4 : kbps_ * 6 / 100;
    step = std::max(step, 8);
    kbps_ = std::min(kbps_ + step, ceiling_);
    nextChange_ = now + raiseGap;
  }
}

int liveRate::allowed() const {
  int cap = largest();
  if (slow_ > 0 && slow_ < cap) cap = slow_;
  int a = cap;
  if (viewerEdge_ > 0 && std::max(viewerEdge_, 640) < cap) a = std::max(viewerEdge_, 640);
  return a & ~1;
}

int liveRate::size(base::TimePoint now) {
  int a = allowed();
  int reference = prompt_ ? a : edge_;
  int want = a;
  if (mode_ != modeDetail) {
    for (const auto& r : ladder) {
      int need = r.edge < reference ? r.need * 3 / 4 : r.need;
      if (mode_ == modeSaver) need /= 2;
      if (kbps_ < need && r.edge < want) want = r.edge;
    }
  }
  if (prompt_) {
    prompt_ = false;
    edge_ = edgeWant_ = want;
    return want;
  }
  if (edge_ > a) {
    edge_ = edgeWant_ = a;
    return a;
  }
  if (lifted_) {
    // The hold was served while the encodes stayed quick: grow at once as far as the bit
    // rate allows.
    lifted_ = false;
    if (want > edge_) {
      edge_ = edgeWant_ = want;
      edgeSince_ = now;
      return edge_;
    }
  }
  if (want != edgeWant_) {
    edgeWant_ = want;
    edgeSince_ = now;
  }
  if (want != edge_ &&
      now - edgeSince_ >= (want > edge_ ? base::Duration(growHold) : base::Duration(shrinkHold))) {
    edge_ = want;
  }
  return edge_;
}

}  // namespace attended
