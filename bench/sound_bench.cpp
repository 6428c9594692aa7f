// Remote sound end to end over QUIC on loopback: the delay from the host's source to the
// viewer's speaker (p50, p95), timed at a tone's onset on both ends, without loss and with 5 %
// of the datagrams dropped. The source delivers 20 ms frames in real time, as a capture does;
// the speaker's output renders 5 ms every 5 ms, as an audio device does. Each second the tone
// sounds for 200 ms after 800 ms of silence, so every onset also restarts the viewer's buffer.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/attended/extras/dispatcher.h"
#include "agent/attended/extras/pacer.h"
#include "agent/attended/live/sound_session.h"
#include "agent/attended/testing/sound.h"

using namespace attended;
using namespace std::chrono_literals;

namespace {

constexpr int kOnsets = 20;
constexpr uint64_t kPeriod = 50;  // frames: one onset a second
constexpr uint64_t kToneFrames = 10;
constexpr double kTargetP50Ms = 120;

double pct(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

struct result {
  std::vector<double> delays;  // ms
  int lost = 0, packets = 0, missed = 0;
};

result run(double loss) {
  result r;
  std::mutex mu;
  std::vector<base::TimePoint> sent;   // when each onset's first sample was captured
  std::vector<base::TimePoint> heard;  // when each onset's first sample played
  auto access = std::make_shared<SoundAccess>();
  access->Open = [&]() -> base::Result<std::unique_ptr<sound::Source>> {
    auto t = std::make_unique<testing::pacedTone>();
    t->loud = [](uint64_t f) { return f % kPeriod >= kPeriod - kToneFrames; };
    t->delivered = [&](uint64_t f, base::TimePoint at) {
      if (f % kPeriod != kPeriod - kToneFrames) return;
      std::lock_guard<std::mutex> l(mu);
      sent.push_back(at - 20ms);  // the frame's first sample came 20 ms before its delivery
    };
    return std::unique_ptr<sound::Source>(std::move(t));
  };
  testing::lossyPair pair(loss, 0us);
  if (pair.err) {
    std::fprintf(stderr, "no connection: %s\n", pair.err.Message().c_str());
    return r;
  }
  Extras extras;
  extras.Sound = access;
  auto [hostCtx, endHost] = base::WithCancel(base::Background());
  std::thread loop([&, c = hostCtx] { serveStreams(c, pair.hostConn, extras); });
  auto [viewerCtx, endViewer] = base::WithCancel(base::Background());
  Sound snd(peer{viewerCtx, pair.viewerConn, newFilePacer(pair.viewerConn)});
  soundStats stats;
  base::TimePoint lastLoud{};
  auto onChunk = [&](const float* lr, int frames, base::TimePoint at) {
    // The chunk's first sample plays now (the output has just rendered it).
    for (int i = 0; i < frames; i++) {
      if (std::fabs(lr[2 * i]) < 0.05f) continue;
      auto t = at + std::chrono::microseconds(int64_t(i) * 1000000 / sound::kRate);
      if (lastLoud == base::TimePoint{} || t - lastLoud > 400ms) {
        std::lock_guard<std::mutex> l(mu);
        heard.push_back(t);
      }
      lastLoud = t;
    }
  };
  std::thread play([&, s = snd, c = viewerCtx] {
    (void)s.Play(
        c, 0, [&] { return testing::clockedSpeaker(onChunk); }, &stats);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20 * kPeriod * (kOnsets + 1)));
  endViewer();
  play.join();
  endHost();
  loop.join();
  // Each onset heard belongs to the latest onset sent before it.
  std::lock_guard<std::mutex> l(mu);
  for (auto h : heard) {
    base::TimePoint best{};
    for (auto s : sent)
      if (s <= h) best = s;
    if (best == base::TimePoint{}) continue;
    double ms = std::chrono::duration<double, std::milli>(h - best).count();
    if (ms < 500) r.delays.push_back(ms);
  }
  r.missed = int(sent.size()) - int(r.delays.size());
  r.lost = stats.lost;
  r.packets = stats.packets;
  return r;
}

}  // namespace

int main() {
  std::printf(
      "sound delay, host source to viewer speaker over QUIC on loopback, %d onsets per run"
      " (target: p50 < %.0f ms without loss)\n",
      kOnsets, kTargetP50Ms);
  std::printf("%-10s %9s %9s %9s %8s %8s %7s\n", "loss", "p50 ms", "p95 ms", "max ms", "onsets",
              "packets", "lost");
  bool ok = true;
  for (double loss : {0.0, 0.05}) {
    result r = run(loss);
    double p50 = pct(r.delays, 0.5), p95 = pct(r.delays, 0.95);
    double mx = r.delays.empty() ? NAN : *std::max_element(r.delays.begin(), r.delays.end());
    std::printf("%-10s %9.1f %9.1f %9.1f %8zu %8d %7d\n", loss == 0 ? "none" : "5 %", p50, p95, mx,
                r.delays.size(), r.packets, r.lost);
    if (loss == 0 && !(p50 < kTargetP50Ms)) ok = false;
  }
  std::printf("%s\n", ok ? "target met" : "TARGET MISSED");
  return ok ? 0 : 1;
}
