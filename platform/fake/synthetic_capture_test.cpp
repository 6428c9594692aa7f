/*
 * Checks picture size scaling and drives the synthetic desktop through open, configure, wait and
 * copy. The timing tests step a fake clock by hand, so which frame is due depends on the advances
 * alone. Pictures are compared by their luma bytes or identified by the frame number stamped into
 * them.
 */
#include <gtest/gtest.h>

#include "platform/fake/synthetic_capture.h"
#include "platform/screen_capture.h"

namespace platform {
namespace {

TEST(ScaledSize, Table) {
  struct {
    int pw, ph, edge, w, h;
  } cases[] = {
      {1920, 1080, 1920, 1920, 1080}, {1920, 1080, 4000, 1920, 1080}, {1920, 1080, 1280, 1280, 720},
      {1921, 1081, 5000, 1920, 1080}, {1920, 1080, 0, 16, 16},        {1000, 3000, 1500, 500, 1500},
      {2560, 1600, 1001, 1000, 624},
  };
  // Both sides are expected even: 2560x1600 at edge 1001 gives 1001 x 625.6, hence 1000x624. An
  // edge above the display's size does not enlarge, and edge 0 ends at 16x16.
  for (auto c : cases) {
    int w, h;
    ScaledSize(c.pw, c.ph, c.edge, &w, &h);
    EXPECT_EQ(w, c.w) << c.pw << "x" << c.ph << "@" << c.edge;
    EXPECT_EQ(h, c.h) << c.pw << "x" << c.ph << "@" << c.edge;
  }
}

struct picture {
  int w = 0, h = 0;
  base::Bytes y, uv;
};

// Call after a Wait that returned 1, with the size it gave: Copy draws that frame and uses the
// width rounded up to even as the stride of both planes.
picture take(SyntheticCapture& c, int w, int h) {
  picture p;
  p.w = w;
  p.h = h;
  int E = (w + 1) & ~1;
  p.y.assign(size_t(E) * h, 0);
  p.uv.assign(size_t(E) * ((h + 1) / 2), 0);
  c.Copy(p.y.data(), p.uv.data());
  return p;
}

TEST(SyntheticCapture, NewestPictureAtTheConfiguredRateAndSize) {
  base::FakeClock clock;
  auto opened = clock.Now();
  SyntheticCapture c({.displays = {Display{7, 0, 0, 1280, 720, 1}},
                      .content = SyntheticContent::heavy,
                      .clock = &clock,
                      .stamp = true});
  Display shown;
  ASSERT_FALSE(c.Open(0, &shown));
  EXPECT_EQ(shown.id, 7u);
  int w, h;
  c.Configure(640, 10, false, &w, &h);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 360);
  ASSERT_EQ(c.Wait(std::chrono::milliseconds(0), &w, &h), 1);  // frame 0 is there at once
  uint32_t first = c.TakenFrame();
  EXPECT_EQ(c.Wait(std::chrono::milliseconds(0), &w, &h), 0);  // nothing newer yet
  // At 10 frames a second the interval is 100 ms, so 350 / 100 makes frame 3 due.
  clock.Advance(std::chrono::milliseconds(350));               // three more frames came
  ASSERT_EQ(c.Wait(std::chrono::milliseconds(0), &w, &h), 1);
  EXPECT_EQ(c.TakenFrame(), first + 3);  // only the newest is taken
  auto p = take(c, w, h);
  uint32_t stamped = 0;
  // Blocks of 24 display pixels shrink to 24 * 640 / 1280 = 12 here, and 32 of them need 384 of
  // the 640 columns.
  ASSERT_TRUE(ReadStamp(p.y.data(), p.w, p.w, p.h, 1280, &stamped));
  EXPECT_EQ(stamped, first + 3);
  base::TimePoint at;
  EXPECT_TRUE(c.TakenAt(first + 3, &at));
  EXPECT_EQ(at, clock.Now());
  // It was the desktop's content since its frame's time, 50 ms before it was taken.
  EXPECT_TRUE(c.DrawnAt(first + 3, &at));
  EXPECT_EQ(at, opened + std::chrono::milliseconds(100) * (first + 3));
  EXPECT_FALSE(c.DrawnAt(first + 2, &at));  // skipped, never taken
}

TEST(SyntheticCapture, ContentChangesByKind) {
  // Counts the luma bytes that differ between two successive frames.
  auto changed = [](SyntheticContent kind) {
    base::FakeClock clock;
    SyntheticCapture c(
        {.displays = {Display{1, 0, 0, 960, 540, 1}}, .content = kind, .clock = &clock});
    (void)c.Open(0, nullptr);
    int w, h;
    c.Configure(960, 60, false, &w, &h);
    c.Wait({}, &w, &h);
    auto a = take(c, w, h);
    // Just over the 16.67 ms interval, so exactly frame 1 follows frame 0.
    clock.Advance(std::chrono::milliseconds(17));
    c.Wait({}, &w, &h);
    auto b = take(c, w, h);
    size_t n = 0;
    for (size_t i = 0; i < a.y.size(); i++) n += a.y[i] != b.y[i];
    return double(n) / double(a.y.size());
  };
  double heavy = changed(SyntheticContent::heavy), light = changed(SyntheticContent::light);
  EXPECT_GT(heavy, 0.4);
  // Typing adds a character every other frame, so frames 0 and 1 differ only by the 120 x 76
  // window moving 2 pixels, under 2% of the picture.
  EXPECT_LT(light, 0.05);
  EXPECT_GT(light, 0.0);
}

TEST(SyntheticCapture, DisplaysStaleAndFailure) {
  base::FakeClock clock;
  SyntheticCapture c({.displays = {Display{1, 0, 0, 800, 600, 1}, Display{2, 800, 0, 1024, 768, 1}},
                      .clock = &clock});
  Display shown;
  ASSERT_FALSE(c.Open(9, &shown));  // unknown: the main display
  EXPECT_EQ(shown.id, 1u);
  EXPECT_FALSE(c.Stale(0));
  EXPECT_TRUE(c.Stale(2));
  ASSERT_FALSE(c.Open(2, &shown));
  EXPECT_EQ(shown.id, 2u);
  c.SetDisplays({Display{1, 0, 0, 800, 600, 1}, Display{2, 800, 0, 1280, 800, 1}});
  EXPECT_TRUE(c.Stale(2));  // its rectangle changed
  // The failure lasts until a successful Open clears it.
  c.Fail();
  int w, h;
  EXPECT_EQ(c.Wait({}, &w, &h), -1);
  c.RefuseOpen(true);
  EXPECT_TRUE(c.Open(0, &shown));
}

TEST(SyntheticCapture, CursorShapeScales) {
  SyntheticCapture c;
  std::vector<uint8_t> buf(384 * 384 * 4);
  CursorImage img;
  ASSERT_TRUE(c.CursorShape(buf.data(), buf.size(), 384, &img));
  // 384 / 19 is about 20, so the cap of 3 applies: 12 * 3 by 19 * 3.
  EXPECT_EQ(img.pw, 36);  // scaled at most 3 times
  EXPECT_EQ(img.ph, 57);
  EXPECT_EQ(img.w, 12);
  // The shape needs 36 * 57 * 4 = 8208 bytes; a smaller capacity is refused before anything is
  // written.
  EXPECT_FALSE(c.CursorShape(buf.data(), 16, 384, &img));
}

}  // namespace
}  // namespace platform
