// The agent tools at 3840 x 2160 over loopback: the screenshot tool's call time, its scaling
// and JPEG encoding (with the processor time of its caller and of all threads) beside turbojpeg
// encoding the same scaled picture directly, and the delay from a click call to the host's
// poster.
//
// The application runs offscreen with agents allowed; its session runs over QUIC on loopback
// against the synthetic desktop (3840 x 2160) with a recording poster; the agent is our MCP
// client on the real agent link.
#include <libyuv/convert.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "client/internal/ui/agents/agent_tools.h"
#include "client/internal/ui/agents/agent_screen.h"
#include "client/internal/ui/testing/agent_world.h"
#include "platform/fake/recording_poster.h"
#include "platform/fake/synthetic_capture.h"

namespace {

using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

double ms(clk::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Processor time so far, ms: the calling thread's (CLOCK_THREAD_CPUTIME_ID) or the process's.
double cpuMs(clockid_t which) {
  timespec t{};
  clock_gettime(which, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

struct stats {
  double p50 = 0, p95 = 0;
};
stats of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  auto at = [&](double q) {
    return v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))];
  };
  return {at(0.5), at(0.95)};
}

// A 3840 x 2160 picture of the synthetic desktop, as 4:2:0 planes and as RGBA.
attended::Picture desktop(bool rgba) {
  platform::SyntheticCapture cap;
  cap.SetDisplays({{1, 0, 0, 3840, 2160, 1}});
  platform::Display shown;
  (void)cap.Open(1, &shown);
  int w = 0, h = 0;
  cap.Configure(3840, 30, false, &w, &h);
  while (cap.Wait(100ms, &w, &h) == 0) {
  }
  std::vector<uint8_t> y(size_t(w) * h), uv(size_t(w) * ((h + 1) / 2) + 2);
  cap.Copy(y.data(), uv.data());
  attended::Picture p;
  p.w = w;
  p.h = h;
  int cw = (w + 1) / 2, ch = (h + 1) / 2;
  if (!rgba) {
    p.kind = attended::Picture::ycbcr420;
    p.yStride = w;
    p.cStride = cw;
    p.cbOff = size_t(w) * h;
    p.crOff = p.cbOff + size_t(cw) * ch;
    p.buf.resize(attended::i420Size(w, h));
    libyuv::NV12ToI420(y.data(), w, uv.data(), cw * 2, p.buf.data(), w, p.buf.data() + p.cbOff, cw,
                       p.buf.data() + p.crOff, cw, w, h);
    return p;
  }
  p.kind = attended::Picture::rgba;
  p.yStride = w * 4;
  p.buf.resize(size_t(w) * h * 4);
  // libyuv's "ABGR" is R, G, B, A in memory.
  libyuv::NV12ToABGR(y.data(), w, uv.data(), cw * 2, p.buf.data(), w * 4, w, h);
  return p;
}

}  // namespace

int main() {
  const int rounds = 40;
  std::printf("agent tools at 3840 x 2160 over loopback (%d rounds each)\n\n", rounds);

  // Scale and encode beside the direct encode of the same scaled picture, both picture kinds.
  std::printf("%-34s %10s %10s\n", "step (1568 x 882, JPEG quality 85)", "p50 ms", "p95 ms");
  bool scaleMet = true;
  for (bool rgba : {false, true}) {
    attended::Picture p = desktop(rgba);
    std::vector<double> both, direct, scaled, callerCpu, allCpu;
    for (int i = 0; i < rounds; i++) {
      // The screenshot tool's path (scaling and encoding overlapped), beside turbojpeg
      // encoding the picture scaled already (made outside both timings).
      auto t0 = clk::now();
      double c0 = cpuMs(CLOCK_THREAD_CPUTIME_ID), a0 = cpuMs(CLOCK_PROCESS_CPUTIME_ID);
      auto [jpeg, err] = ui::scaleAndEncodeJpeg(p, 1568, 882, 85);
      callerCpu.push_back(cpuMs(CLOCK_THREAD_CPUTIME_ID) - c0);
      allCpu.push_back(cpuMs(CLOCK_PROCESS_CPUTIME_ID) - a0);
      auto t1 = clk::now();
      ui::scaledPicture s = ui::scalePicture(p, 1568, 882);
      auto t2s = clk::now();
      auto [again, err2] = ui::encodeJpeg(s, 85);
      auto t2 = clk::now();
      if (err || err2 || jpeg.empty() || again.empty()) {
        std::printf("encoding failed\n");
        return 1;
      }
      if (jpeg != again) {
        std::printf("the overlapped encoding differs from turbojpeg's\n");
        return 1;
      }
      both.push_back(ms(t1 - t0));
      direct.push_back(ms(t2 - t2s));
      scaled.push_back(ms(t2s - t1));
    }
    stats b = of(both), d = of(direct), sc = of(scaled), cc = of(callerCpu),
          ac = of(allCpu);
    const char* kind = rgba ? "RGBA" : "4:2:0";
    std::printf("%-34s %10.2f %10.2f\n", (std::string("scale + encode, ") + kind).c_str(), b.p50,
                b.p95);
    // The processor time of the caller, which entropy-codes, and of all threads (the helpers
    // scale and make the DCT blocks beside it).
    std::printf("%-34s %10.2f %10.2f\n", "  CPU of the caller", cc.p50, cc.p95);
    std::printf("%-34s %10.2f %10.2f\n", "  CPU of all threads", ac.p50, ac.p95);
    std::printf("%-34s %10.2f %10.2f\n", (std::string("encode only, ") + kind).c_str(), d.p50,
                d.p95);
    std::printf("%-34s %10.2f %10.2f\n", (std::string("scale only, ") + kind).c_str(), sc.p50,
                sc.p95);
    double ratio = b.p50 / d.p50;
    std::printf("%-34s %10.2fx  (target at most 1.30x: %s)\n\n",
                (std::string("ratio, ") + kind).c_str(), ratio, ratio <= 1.3 ? "met" : "NOT MET");
    if (ratio > 1.3) scaleMet = false;
  }

  ui::testing::agentWorld w;
  if (w.connectError) {
    std::printf("no agent link: %s\n", w.connectError.Message().c_str());
    return 1;
  }
  base::Json dev = base::Json::object();
  dev["device"] = ui::testing::agentWorld::saved;
  auto z = w.call("zeduvor", dev);
  if (z.err || z.value.isError) {
    std::printf("zeduvor failed: %s\n",
                z.err ? z.err.Message().c_str() : z.value.FirstText().c_str());
    return 1;
  }

  std::vector<double> shots;
  for (int i = 0; i < rounds; i++) {
    auto t0 = clk::now();
    auto r = w.call("screenshot", dev);
    auto t1 = clk::now();
    if (r.err || r.value.isError) {
      std::printf("screenshot failed\n");
      return 1;
    }
    shots.push_back(ms(t1 - t0));
  }

  std::mutex mu;
  clk::time_point pressed{};
  w.engine.poster->OnEvent([&] {
    auto ev = w.engine.poster->Events();
    if (!ev.empty() && ev.back().kind == platform::PostedEvent::buttonEvent && ev.back().down) {
      std::lock_guard l(mu);
      if (pressed == clk::time_point{}) pressed = clk::now();
    }
  });
  std::vector<double> clicks;
  for (int i = 0; i < rounds; i++) {
    base::Json in = dev;
    in["action"] = "click";
    in["x"] = 100 + (i % 20) * 40;
    in["y"] = 100 + (i % 10) * 40;
    {
      std::lock_guard l(mu);
      pressed = {};
    }
    auto t0 = clk::now();
    auto r = w.call("mouse", in);
    if (r.err || r.value.isError) {
      std::printf("click failed\n");
      return 1;
    }
    w.pumpUntil(
        [&] {
          std::lock_guard l(mu);
          return pressed != clk::time_point{};
        },
        5s);
    std::lock_guard l(mu);
    if (pressed != clk::time_point{}) clicks.push_back(ms(pressed - t0));
  }
  w.engine.poster->OnEvent(nullptr);

  stats s = of(shots), c = of(clicks);
  std::printf("%-34s %10s %10s\n", "tool call", "p50 ms", "p95 ms");
  std::printf("%-34s %10.2f %10.2f  (target p95 under 250 ms: %s)\n", "screenshot", s.p50, s.p95,
              s.p95 < 250 ? "met" : "NOT MET");
  std::printf("%-34s %10.2f %10.2f  (target p95 under 50 ms: %s)\n", "click to the poster's press",
              c.p50, c.p95, c.p95 < 50 ? "met" : "NOT MET");
  std::printf("\n%s\n",
              scaleMet && s.p95 < 250 && c.p95 < 50 ? "all targets met" : "some targets NOT MET");
  return 0;
}
