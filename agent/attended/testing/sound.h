// Test and benchmark support for remote sound: a source that hears a tone in real time, an
// output that takes samples like an audio device does, and a QUIC session pair whose path
// can drop and delay datagrams.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/attended/link/lan.h"
#include "agent/sound/packets.h"
#include "agent/sound/sound.h"
#include "quic/quic.h"
#include "quic/relay.h"
#include "quic/testutil.h"

namespace attended::testing {

// A source that delivers 20 ms of a tone every 20 ms of real time. loud(frame) tells whether a
// frame has the tone (else silence); heard(frame) when it was captured at all. Each Read
// reports when it returned its frame's first sample. `closed` is shared so that a test can
// watch it after the host has let go of the source.
class pacedTone final : public sound::Source {
 public:
  std::function<bool(uint64_t)> loud = [](uint64_t) { return true; };
  std::function<bool(uint64_t)> heard = [](uint64_t) { return true; };
  std::function<void(uint64_t, base::TimePoint)> delivered;
  double hz = 440;
  float amplitude = 0.3f;

  void Close() override { *closed = true; }
  std::pair<bool, base::Error> Read(std::span<float> buf) override {
    if (*closed) return {false, sound::ErrNoSound};
    if (start_ == base::TimePoint{}) start_ = base::SteadyClock::now();
    auto due = start_ + std::chrono::milliseconds(20 * (frame_ + 1));
    std::this_thread::sleep_until(due);
    uint64_t f = frame_++;
    bool on = loud(f);
    for (size_t i = 0; i + 1 < buf.size(); i += 2) {
      double t = double(f * sound::kFrameSamples + i / 2) / sound::kRate;
      float v = on ? float(amplitude * std::sin(2 * M_PI * hz * t)) : 0.0f;
      buf[i] = buf[i + 1] = v;
    }
    if (delivered) delivered(f, base::SteadyClock::now());
    return {heard(f), {}};
  }
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);

 private:
  base::TimePoint start_{};
  uint64_t frame_ = 0;
};

// An output whose own thread renders 5 ms of samples every 5 ms of real time, as an audio
// device would; what it played is kept (interleaved) and handed to onChunk.
class clockedOutput final : public platform::SpeakerOutput {
 public:
  clockedOutput(platform::RenderFunc render, void* ctx,
                std::function<void(const float*, int, base::TimePoint)> onChunk = {})
      : render_(render), ctx_(ctx), onChunk_(std::move(onChunk)) {
    t_ = std::thread([this] { run(); });
  }
  ~clockedOutput() override {
    stop_ = true;
    t_.join();
  }
  bool Broken() override { return false; }

 private:
  void run() {
    constexpr int frames = 240;
    std::vector<float> l(frames), r(frames), lr(2 * frames);
    auto next = base::SteadyClock::now();
    while (!stop_) {
      next += std::chrono::milliseconds(5);
      std::this_thread::sleep_until(next);
      render_(ctx_, l.data(), r.data(), frames);
      for (int i = 0; i < frames; i++) {
        lr[size_t(2 * i)] = l[size_t(i)];
        lr[size_t(2 * i + 1)] = r[size_t(i)];
      }
      if (onChunk_) onChunk_(lr.data(), frames, base::SteadyClock::now());
    }
  }
  platform::RenderFunc render_;
  void* ctx_;
  std::function<void(const float*, int, base::TimePoint)> onChunk_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// A speaker on a clockedOutput.
inline base::Result<std::unique_ptr<sound::Speaker>> clockedSpeaker(
    std::function<void(const float*, int, base::TimePoint)> onChunk = {}) {
  return sound::SpeakerWith([onChunk](platform::RenderFunc f, void* ctx) {
    return std::unique_ptr<platform::SpeakerOutput>(
        std::make_unique<clockedOutput>(f, ctx, onChunk));
  });
}

// A host and a viewer connection over QUIC on loopback with the session's settings, the
// viewer reaching the host through a relay that drops and delays datagrams.
struct lossyPair {
  std::shared_ptr<quic::Transport> hostTransport, viewerTransport;
  std::shared_ptr<quic::Listener> listener;
  std::unique_ptr<quic::testutil::Relay> relay;
  std::shared_ptr<quic::Connection> hostConn, viewerConn;
  base::Error err;

  lossyPair(double loss, std::chrono::microseconds maxDelay, bool viewerDatagrams = true) {
    auto cert = quic::testutil::makeCert();
    quic::Config cfg = sessionConfig();
    cfg.maxIdleTimeout = std::chrono::seconds(30);
    auto [listening, lerr] = quic::ListenAddr(quic::testutil::loopback(),
                                              quic::testutil::serverTLS(cert, {"sound-test"}), cfg);
    if (lerr) {
      err = lerr;
      return;
    }
    hostTransport = listening.transport;
    listener = listening.listener;
    relay = std::make_unique<quic::testutil::Relay>(listener->Addr(), loss, maxDelay);
    quic::Config vcfg = cfg;
    vcfg.enableDatagrams = viewerDatagrams;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
    auto [dialed, derr] =
        quic::DialAddr(ctx, relay->addr(), quic::testutil::clientTLS(cert, {"sound-test"}), vcfg);
    if (derr) {
      err = derr;
      cancel();
      return;
    }
    viewerTransport = dialed.transport;
    viewerConn = dialed.conn;
    auto [hc, aerr] = listener->Accept(ctx);
    cancel();
    if (aerr) {
      err = aerr;
      return;
    }
    hostConn = hc;
  }
  ~lossyPair() {
    if (viewerConn) (void)viewerConn->CloseWithError(0, "end");
    if (hostConn) (void)hostConn->CloseWithError(0, "end");
    if (listener) (void)listener->Close();
  }
};

// The main frequency of interleaved stereo samples (left channel), from its zero crossings.
inline double crossingsHz(const std::vector<float>& lr, int rate = sound::kRate) {
  int crossings = 0;
  size_t pairs = lr.size() / 2;
  for (size_t i = 1; i < pairs; i++) {
    if ((lr[2 * (i - 1)] < 0) != (lr[2 * i] < 0)) crossings++;
  }
  return pairs ? double(crossings) / 2.0 / (double(pairs) / rate) : 0;
}

// The tone's frequency as the median of crossingsHz over windows of 100 ms: a glitch of a real
// sound server (a late buffer played as silence, a concealed frame) changes a window or two,
// not the median.
inline double steadyHz(const std::vector<float>& lr, int rate = sound::kRate) {
  size_t window = size_t(rate / 10) * 2;
  std::vector<double> each;
  for (size_t at = 0; at + window <= lr.size(); at += window) {
    each.push_back(
        crossingsHz(std::vector<float>(lr.begin() + at, lr.begin() + at + window), rate));
  }
  if (each.empty()) return crossingsHz(lr, rate);
  std::nth_element(each.begin(), each.begin() + each.size() / 2, each.end());
  return each[each.size() / 2];
}

}  // namespace attended::testing
