// The start-up scene's render time per frame over its 2-second animation at 60 frames a second
// (p50, p95, max over three passes), at 1440 × 900 and 1280 × 800, beside the one-time build of
// the sky for that size. Target: p95 under 12 ms, so the UI thread keeps 60 frames a second.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "client/internal/ui/startup/vision_scene.h"

namespace {

using clk = std::chrono::steady_clock;
constexpr int kFrames = 120;  // 2 s at 60 per second
constexpr int kPasses = 3;

double ms(clk::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct row {
  double sky = 0, first = 0, p50 = 0, p95 = 0, max = 0;
};

row measure(int w, int h) {
  row r;
  auto t0 = clk::now();
  ui::picture sky = ui::visionBackground(w, h);
  r.sky = ms(clk::now() - t0);
  ui::visionScene scene;
  t0 = clk::now();
  (void)scene.render(w, h, 0);
  r.first = ms(clk::now() - t0);
  std::vector<double> times;
  for (int pass = 0; pass < kPasses; ++pass) {
    for (int i = 0; i < kFrames; ++i) {
      auto t = clk::now();
      (void)scene.render(w, h, i / 60.0);
      times.push_back(ms(clk::now() - t));
    }
  }
  std::sort(times.begin(), times.end());
  r.p50 = times[times.size() / 2];
  r.p95 = times[times.size() * 95 / 100];
  r.max = times.back();
  (void)sky;
  return r;
}

}  // namespace

int main() {
  // The fixed pictures (mark, card, stars) are made once per process, before any timing.
  (void)ui::markSprite();
  (void)ui::markSpriteHalf();
  (void)ui::plateSprite();
  (void)ui::starField();
  std::printf("start-up scene, %d frames (2 s at 60 fps) x %d passes per size\n", kFrames, kPasses);
  std::printf("%-12s %10s %12s %10s %10s %10s\n", "size", "sky ms", "1st frame", "p50 ms", "p95 ms",
              "max ms");
  bool ok = true;
  for (auto [w, h] : {std::pair{1440, 900}, std::pair{1280, 800}}) {
    row r = measure(w, h);
    std::printf("%4dx%-7d %10.2f %12.2f %10.2f %10.2f %10.2f\n", w, h, r.sky, r.first, r.p50, r.p95,
                r.max);
    ok = ok && r.p95 < 12;
  }
  std::printf("target: p95 under 12 ms per frame: %s\n", ok ? "met" : "NOT met");
  return 0;
}
