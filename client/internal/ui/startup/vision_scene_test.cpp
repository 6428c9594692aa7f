/*
 * Checks the start-up scene by its numbers and its pixels: repeatable frames, size limits, the
 * settling of camera and card, comet timing, quad clipping, blending and the card's width. Some
 * tests go through render, which prepares sky, frame and camera itself. Others call a single layer
 * on a scene from blank, which must supply the frame and camera that render would have set. The
 * last test is about the random number generator alone.
 */
#include "client/internal/ui/startup/vision_scene.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "client/internal/ui/startup/vision_random.h"

namespace ui {
namespace {

constexpr double kPi = 3.14159265358979323846;

// A scene whose frame is a black W × H picture and whose camera stands as at time t.
visionScene blank(int W, int H, double t) {
  visionScene sc;
  sc.frame = picture{W, H, std::vector<uint8_t>(static_cast<size_t>(W) * H * 4, 0)};
  // Only the alpha bytes are raised, which makes the black frame opaque.
  for (size_t i = 3; i < sc.frame.rgba.size(); i += 4) sc.frame.rgba[i] = 255;
  // The layers project through this member, and without render nothing else sets it.
  sc.camera = visionCameraAt(W, H, t);
  return sc;
}

// Alpha is left out of the test, since blank sets it to 255 everywhere.
bool anyLit(const picture& p) {
  for (size_t i = 0; i < p.rgba.size(); i += 4) {
    if (p.rgba[i] || p.rgba[i + 1] || p.rgba[i + 2]) return true;
  }
  return false;
}

TEST(VisionScene, SameSizeAndTimeGiveTheSameBytesAndTheSkyIsKeptPerSize) {
  visionScene a, b;
  // A copy is needed: render returns a reference to the frame that the next call overwrites.
  std::vector<uint8_t> first = a.render(320, 200, 0.8).rgba;
  // Another time in between must not leave anything behind.
  (void)a.render(320, 200, 1.9);
  EXPECT_EQ(a.render(320, 200, 0.8).rgba, first);
  // A scene without any earlier frames must agree, which shows that the bytes do not depend on
  // history.
  EXPECT_EQ(b.render(320, 200, 0.8).rgba, first);
  EXPECT_EQ(a.skyBuilds, 1) << "the same size reuses the sky";
  (void)a.render(321, 200, 0.8);
  EXPECT_EQ(a.skyBuilds, 2) << "a new size builds a new sky";
  EXPECT_EQ(a.frame.width, 321);
  (void)a.render(321, 200, 0.2);
  EXPECT_EQ(a.skyBuilds, 2);
  // Returning to the first size builds a sky again, as only the latest size is kept; the
  // difference tested here comes from the time.
  EXPECT_NE(a.render(320, 200, 0.3).rgba, first) << "the picture moves with time";
}

// The rows cover a limit set by the width (2880 / 1440 = 2), one set by the height (1920 / 960 =
// 2), sizes that pass unchanged, and zero or negative sides, which become 1.
TEST(VisionScene, InternalSizeIsCapped) {
  struct row {
    int w, h, W, H;
  } rows[] = {
      {2880, 1800, 1440, 900}, {10, 0, 10, 1}, {1440, 960, 1440, 960},
      {1000, 1920, 500, 960},  {0, 0, 1, 1},   {-5, 30, 1, 30},
      {330, 310, 330, 310},
  };
  for (const row& r : rows) {
    int W = 0, H = 0;
    visionScene::internalSize(r.w, r.h, W, H);
    EXPECT_EQ(W, r.W) << r.w << "x" << r.h;
    EXPECT_EQ(H, r.H) << r.w << "x" << r.h;
  }
  visionScene sc;
  const picture& p = sc.render(2880, 1800, 2);
  EXPECT_EQ(p.width, 1440);
  EXPECT_EQ(p.height, 900);
  EXPECT_EQ(p.rgba.size(), 1440u * 900 * 4);
}

// 1.72 s is the boundary itself, where the ease must already be exactly 0, not merely close to it.
TEST(VisionScene, CameraAndCardSettleAt172Seconds) {
  for (double t : {1.72, 2.0, 5.0}) {
    visionCamera c = visionCameraAt(800, 600, t);
    EXPECT_DOUBLE_EQ(c.eye.x, 0) << t;
    EXPECT_DOUBLE_EQ(c.eye.y, 0.25);
    EXPECT_DOUBLE_EQ(c.eye.z, 8);
    EXPECT_DOUBLE_EQ(c.forward.z, -1);
    EXPECT_DOUBLE_EQ(c.right.x, 1);
    EXPECT_DOUBLE_EQ(c.up.y, 1);
    visionPoseAt p = visionPose(t);
    EXPECT_DOUBLE_EQ(p.P.x, 0);
    EXPECT_DOUBLE_EQ(p.P.y, 0.25);
    EXPECT_DOUBLE_EQ(p.P.z, 0);
    EXPECT_DOUBLE_EQ(p.X.x, 1);
    EXPECT_DOUBLE_EQ(p.Y.y, 1);
    EXPECT_DOUBLE_EQ(p.Z.z, 1) << "the card faces the camera squarely";
    EXPECT_DOUBLE_EQ(p.X.y + p.X.z + p.Y.x + p.Y.z + p.Z.x + p.Z.y, 0);
  }
  // At the start the camera stands left and the card lies back, turned.
  visionCamera c0 = visionCameraAt(800, 600, 0);
  EXPECT_DOUBLE_EQ(c0.eye.x, -0.48);
  // The focal length comes from half the height, 600 / 2 = 300, and not from the width.
  EXPECT_DOUBLE_EQ(c0.f, 300 / std::tan(25 * kPi / 180));
  visionPoseAt p0 = visionPose(0);
  EXPECT_DOUBLE_EQ(p0.P.z, -3.2);
  EXPECT_NEAR(p0.P.y, 0.25 - 0.64, 1e-12);
  // The normal's z starts at cos 0.43 · cos 0.21 ≈ 0.89, since the roll about z does not move it.
  EXPECT_LT(p0.Z.z, 1);
  // The ease falls monotonically to 0 and stays there.
  EXPECT_DOUBLE_EQ(visionEase(0), 1);
  // Half of the settling time leaves a share of 0.5, and 0.5 cubed is 0.125.
  EXPECT_DOUBLE_EQ(visionEase(0.86), 0.125);
  EXPECT_DOUBLE_EQ(visionEase(1.72), 0);
  EXPECT_DOUBLE_EQ(visionEase(3), 0);
}

// Each comet is drawn alone on a black frame, so any light found belongs to it.
TEST(VisionScene, OnlyTheFirstCometAppearsInTheFirstTwoSeconds) {
  bool seen = false;
  for (int step = 0; step <= 200; ++step) {
    double t = step * 0.01;
    for (int i = 0; i < 3; ++i) {
      visionScene sc = blank(400, 300, t);
      sc.comet(t, i);
      bool lit = anyLit(sc.frame);
      if (i > 0 || t < 0.27) {
        EXPECT_FALSE(lit) << "comet " << i << " at " << t;
      } else if (lit) {
        // One lit frame is enough: the comet fades at both ends of its pass and rests between
        // passes.
        seen = true;
      }
    }
  }
  EXPECT_TRUE(seen) << "comet 0 crosses the picture after 0.27 s";
  // Comets 1 and 2 begin at 2.87 s and 5.47 s.
  for (auto [i, start] : {std::pair{1, 2.87}, std::pair{2, 5.47}}) {
    visionScene before = blank(400, 300, start - 0.011);
    before.comet(start - 0.011, i);
    EXPECT_FALSE(anyLit(before.frame)) << i;
    bool later = false;
    // A pass lasts at most 0.9 + 0.6 = 1.5 s, so this window spans the whole first one.
    for (double t = start; t < start + 1.5 && !later; t += 0.01) {
      visionScene sc = blank(400, 300, t);
      sc.comet(t, i);
      later = anyLit(sc.frame);
    }
    EXPECT_TRUE(later) << "comet " << i << " shows after " << start;
  }
}

// The second axis leans in depth, so the quad's edges lie 0.5 nearer and 0.5 farther than its
// centre. With the centre at z = 7.5 the near edge meets the eye at z = 8; at 7.49 it is 0.01 in
// front.
TEST(VisionScene, AQuadAtOrBehindTheCameraDrawsNothing) {
  visionScene sc = blank(200, 150, 2);  // eye at (0, 0.25, 8) looking down −z
  int calls = 0;
  auto count = [&calls](uint8_t*, double u, double v) {
    ++calls;
    EXPECT_LE(std::fabs(u), 0.5 + 1e-9);
    EXPECT_LE(std::fabs(v), 0.5 + 1e-9);
  };
  struct row {
    const char* name;
    visionVec C;
    bool draws;
  } rows[] = {
      {"in front", {0, 0.25, 0}, true},
      {"behind", {0, 0.25, 9}, false},
      // The near corners lie exactly in the camera's plane (depth 0).
      {"corner at the camera", {0, 0.25, 7.5}, false},
      {"just in front of it", {0, 0.25, 7.49}, true},
      {"off to the side", {40, 0.25, 0}, false},
  };
  for (const row& r : rows) {
    calls = 0;
    sc.plane(count, r.C, {1, 0, 0}, {0, 1, 1});
    EXPECT_EQ(calls > 0, r.draws) << r.name;
  }
  // A face-on quad covers a centred box and tells where each pixel meets it.
  calls = 0;
  double minU = 1, maxU = -1, topV = 1;
  // Starts below the 150 rows of the picture, so the first shaded pixel replaces it.
  int topRow = 1000;
  sc.plane(
      [&](uint8_t* px, double u, double v) {
        ++calls;
        minU = std::min(minU, u);
        maxU = std::max(maxU, u);
        // Turns the pixel's address back into its row: 4 bytes to a pixel, 200 pixels to a row.
        int row = static_cast<int>((px - sc.frame.rgba.data()) / 4 / 200);
        if (row < topRow) {
          topRow = row;
          topV = v;
        }
      },
      {0, 0.25, 0}, {2, 0, 0}, {0, 2, 0});
  // At depth 8 the quad is about 40 pixels wide and high, so its outermost pixel centres come
  // within 0.05 of the edges.
  EXPECT_GT(calls, 100);
  EXPECT_LT(minU, -0.45);
  EXPECT_GT(maxU, 0.45);
  EXPECT_LT(topV, -0.45) << "v runs against the second axis: the top row has v near −0.5";
}

// The expected bytes show the fraction being dropped, 200 + 54.4 giving 254, and the stop at 255.
TEST(VisionScene, LightSaturatesAndPicturesGoOver) {
  struct row {
    uint8_t start;
    double value, alpha;
    uint8_t want;
  } rows[] = {
      {0, 100, 0.5, 50},   {200, 54.4, 1, 254},  {200, 55, 1, 255},
      {250, 1000, 1, 255}, {255, 300, 0.9, 255}, {17, 0, 1, 17},
  };
  for (const row& r : rows) {
    uint8_t px[4] = {r.start, r.start, r.start, 77};
    addVision(px, r.value, r.value, r.value, r.alpha);
    EXPECT_EQ(px[0], r.want) << int(r.start) << " + " << r.value << " × " << r.alpha;
    EXPECT_EQ(px[2], r.want);
    EXPECT_EQ(px[3], 77) << "alpha is untouched";
  }
  // A bright sprite on a white frame stays white: no channel wraps.
  visionScene white = blank(100, 100, 2);
  std::fill(white.frame.rgba.begin(), white.frame.rgba.end(), 255);
  white.sprite(255, 255, 255, {0, 0.25, 0}, {3, 0, 0}, {0, 3, 0});
  for (uint8_t c : white.frame.rgba) ASSERT_EQ(c, 255);

  // "Over" with premultiplied colour: opaque replaces, half-covered mixes, alpha is kept.
  picture opaque{2, 2, {}}, half{2, 2, {}};
  for (int i = 0; i < 4; ++i) {
    opaque.rgba.insert(opaque.rgba.end(), {100, 50, 25, 255});
    half.rgba.insert(half.rgba.end(), {50, 25, 12, 128});
  }
  // The frame holds 200 throughout. Half cover keeps 200 · 127 / 255 ≈ 99.6 of it, so red becomes
  // 50 + 99.6, rounded to 150.
  for (auto [pic, want] : {std::pair{&opaque, std::array<int, 3>{100, 50, 25}},
                           std::pair{&half, std::array<int, 3>{150, 125, 112}}}) {
    visionScene sc = blank(60, 40, 2);
    std::fill(sc.frame.rgba.begin(), sc.frame.rgba.end(), 200);
    // A quad of 40 units overfills the view, and the picture has a single colour, so the middle
    // pixel does not depend on where it is sampled.
    sc.texture(*pic, {0, 0.25, 0}, {40, 0, 0}, {0, 40, 0}, 2);
    const uint8_t* c = sc.frame.at(30, 20);
    EXPECT_EQ(c[0], want[0]);
    EXPECT_EQ(c[1], want[1]);
    EXPECT_EQ(c[2], want[2]);
    EXPECT_EQ(c[3], 200);
  }
}

// The limit takes over at W / H ≈ 0.899: 810 × 900 still gets 5.9, while 790 × 900 gets about
// 5.76.
TEST(VisionScene, CardWidthFollowsNarrowFrames) {
  // min(5.9, 14.08 · tan 25° · W / H)
  struct row {
    int w, h;
  } rows[] = {{900, 900}, {810, 900}, {790, 900}, {720, 900}, {330, 600}, {1440, 900}};
  for (const row& r : rows) {
    visionScene sc;
    (void)sc.render(r.w, r.h, 2);
    double want = std::min(5.9, 14.08 * std::tan(25 * kPi / 180) * r.w / r.h);
    EXPECT_NEAR(sc.cardWidth, want, 1e-9) << r.w << "x" << r.h;
  }
  visionScene wide, narrow;
  (void)wide.render(900, 900, 2);
  (void)narrow.render(720, 900, 2);
  EXPECT_DOUBLE_EQ(wide.cardWidth, 5.9);
  EXPECT_LT(narrow.cardWidth, 5.9);
  // A small frame draws the mark from its half-size copy, a large one from the full picture.
  visionScene small, large;
  (void)small.render(200, 150, 2);
  (void)large.render(1440, 900, 2);
  // The choice compares the mark's projected height with the logo's own, so it follows the frame
  // size.
  EXPECT_TRUE(small.usedHalfMark);
  EXPECT_FALSE(large.usedHalfMark);
}

TEST(VisionScene, SkyAndMarkLookRight) {
  picture sky = visionBackground(64, 40);
  for (size_t i = 3; i < sky.rgba.size(); i += 4) ASSERT_EQ(sky.rgba[i], 255);
  // A dark blue night: blue above red everywhere.
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 64; ++x) EXPECT_GT(sky.at(x, y)[2], sky.at(x, y)[0]) << x << "," << y;
  }
  // At rest the card's centre is lit by the mark or the glass, brighter than the sky there.
  visionScene sc;
  const picture& p = sc.render(480, 300, 2);
  const uint8_t* c = p.at(240, 150);
  // The scene's sky stays free of stars and card, so it serves as the unlit reference for the same
  // pixel.
  const uint8_t* s = sc.sky.at(240, 150);
  EXPECT_GT(c[0] + c[1] + c[2], s[0] + s[1] + s[2]);
}

TEST(VisionRandom, FirstValues) {
  // Worked out by hand from the seed 161803397 (55 slots, modulus 2^31 − 1).
  visionRandom r;
  EXPECT_DOUBLE_EQ(r(), 534011718.0 / 2147483647.0);
  EXPECT_DOUBLE_EQ(r(), 237820880.0 / 2147483647.0);
  EXPECT_DOUBLE_EQ(r(), 1002897798.0 / 2147483647.0);
  // Far more draws than the generator has slots, so its table is gone through many times.
  for (int i = 0; i < 10000; ++i) {
    double v = r();
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 1);
  }
}

}  // namespace
}  // namespace ui
