// The benchmark's X client: what it puts on the screen is the whole frame, and a capture of the
// screen reads back which frame it shows and when that frame was drawn.
#include "bench/code_page.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "platform/fake/synthetic_capture.h"
#include "platform/linux/x11_capture.h"
#include "platform/linux/x11_testenv.h"
#include "platform/screen_capture.h"

namespace bench {
namespace {

using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

TEST(CodePage, ChangedRectanglesCoverEveryChange) {
  constexpr int W = 1280, H = 720;
  codePage page;
  std::string why;
  if (!page.prepare(W, H, &why)) GTEST_SKIP() << why;
  std::vector<uint32_t> screen(size_t(W) * H), full(size_t(W) * H);
  (void)page.draw(0, screen.data(), W, true);
  // Frame to frame, and across a skipped frame: the screen kept up to date through the
  // rectangles alone equals the frame drawn whole.
  for (int64_t n : {1, 2, 5, 6, 200, 201}) {
    auto before = screen;
    auto rects = page.draw(n, screen.data(), W, false);
    std::vector<bool> inRect(size_t(W) * H, false);
    for (auto r : rects) {
      ASSERT_TRUE(r.x >= 0 && r.y >= 0 && r.x + r.w <= W && r.y + r.h <= H);
      for (int y = r.y; y < r.y + r.h; y++)
        for (int x = r.x; x < r.x + r.w; x++) inRect[size_t(y) * W + x] = true;
    }
    size_t outside = 0, changed = 0;
    for (size_t i = 0; i < screen.size(); i++) {
      if (screen[i] != before[i]) changed++;
      if (screen[i] != before[i] && !inRect[i]) outside++;
    }
    EXPECT_EQ(outside, 0u) << "frame " << n << ": pixels changed outside the rectangles";
    EXPECT_GT(changed, screen.size() / 20) << "frame " << n << ": the page scrolls";
    codePage whole;
    ASSERT_TRUE(whole.prepare(W, H, &why));
    (void)whole.draw(n, full.data(), W, true);
    EXPECT_TRUE(screen == full) << "frame " << n;
    uint32_t stamped = 0;
    std::vector<uint8_t> luma(size_t(W) * H);
    for (size_t i = 0; i < luma.size(); i++) luma[i] = uint8_t(screen[i] >> 8 & 255);  // grey
    ASSERT_TRUE(platform::ReadStamp(luma.data(), W, W, H, W, &stamped));
    EXPECT_EQ(stamped, uint32_t(n));
  }
}

TEST(CodePage, CaptureReadsTheFrameAndItsDrawTime) {
  platform::TestX x;
  std::string why;
  if (!x.Start(&why)) GTEST_SKIP() << why;
  std::mutex mu;
  std::map<uint32_t, clk::time_point> drawn;
  std::atomic<bool> stop{false};
  bool shown = false;
  std::thread client([&] {
    shown = ShowCodePage(
        x.Display(), 60, 60s, &stop,
        [&](uint32_t n, clk::time_point at) {
          std::lock_guard<std::mutex> l(mu);
          drawn[n] = at;
        },
        &why);
  });
  struct joiner {  // a failed assertion below must not leave the client running
    std::atomic<bool>& stop;
    std::thread& t;
    ~joiner() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } joinLater{stop, client};
  auto cap = platform::NewX11ScreenCapture(x.Display());
  platform::Display d;
  ASSERT_FALSE(cap->Open(0, &d));
  cap->OnlyChanged(true);
  int w = 0, h = 0;
  cap->Configure(1920, 60, false, &w, &h);
  ASSERT_EQ(w, 1920);
  std::vector<uint8_t> y(size_t(w) * h), uv(size_t(w) * (h / 2));
  std::vector<uint32_t> frames;
  for (int i = 0; i < 2000 && frames.size() < 10; i++) {
    size_t drawnBefore = 0;  // frames reported before this grab could start
    {
      std::lock_guard<std::mutex> l(mu);
      drawnBefore = drawn.size();
    }
    int got = cap->Wait(100ms, &w, &h);
    ASSERT_GE(got, 0);
    if (got == 0) continue;
    // The screen may be read as late as the copy: a frame drawn after the wait ended and
    // before the copy finished may be the one in the picture.
    cap->Copy(y.data(), uv.data());
    auto grabbed = clk::now();
    uint32_t n = 0;
    if (!platform::ReadStamp(y.data(), w, w, h, 1920, &n)) {
      std::lock_guard<std::mutex> l(mu);
      // Only the desktop before the client's first frame is shown goes without a number (the
      // client reports a frame before the server shows it, and draws the next one after).
      ASSERT_LE(drawnBefore, 1u) << "every picture of the page carries its frame number";
      continue;
    }
    std::lock_guard<std::mutex> l(mu);
    auto it = drawn.find(n);
    ASSERT_NE(it, drawn.end()) << "frame " << n << " was shown but not reported";
    EXPECT_LE(it->second, grabbed) << "frame " << n << " was drawn before it was grabbed";
    // A grab between the requests of one frame may show the last frame's number again.
    if (!frames.empty()) {
      EXPECT_GE(n, frames.back());
    }
    frames.push_back(n);
  }
  stop = true;
  client.join();
  EXPECT_TRUE(shown) << why;
  ASSERT_EQ(frames.size(), 10u);
  EXPECT_GT(frames.back(), frames.front()) << "the pictures follow the page";
}

}  // namespace
}  // namespace bench
