/*
 * Checks the picture functions on tiny inputs whose results can be worked out by hand, and the
 * finished plate at chosen pixels. The star field is tested by its ranges and by drawing its first
 * star again from a fresh visionRandom. The last test covers lightenGrey, whose colour threshold
 * resembles the one in litMark.
 */
#include "client/internal/ui/startup/startup_pictures.h"

#include <gtest/gtest.h>

#include <QImage>

#include "client/internal/ui/look/assets.h"
#include "client/internal/ui/testing/harness.h"
#include "client/internal/ui/startup/vision_random.h"

namespace ui {
namespace {

// Widened to int, so a failed comparison prints numbers and not characters.
std::vector<int> px(const picture& p, int x, int y) {
  const uint8_t* v = p.at(x, y);
  return {v[0], v[1], v[2], v[3]};
}

TEST(StartupPictures, MarkSpriteRamps) {
  // Top row: transparent, light, blue, light at half alpha; then a light pixel at the bottom.
  picture src{4, 2, {0, 0, 0, 0, 231, 246, 253, 255, 22, 121, 223, 255, 231, 246, 253, 128,
                     0, 0, 0, 0, 231, 246, 253, 255, 0,  0,   0,   0,   0,   0,   0,   0}};
  picture lit = litMark(src);
  EXPECT_EQ(px(lit, 0, 0), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(px(lit, 1, 0), (std::vector<int>{253, 255, 255, 255}));
  // Green is 121 - 22 = 99 above red, so the blue ramp applies, at its top values.
  EXPECT_EQ(px(lit, 2, 0), (std::vector<int>{143, 239, 255, 255}));
  // The colour is scaled by 128 / 255: 253 becomes 126.996, stored as 127.
  EXPECT_EQ(px(lit, 3, 0), (std::vector<int>{127, 128, 128, 128}));
  // t = 1/2 on the second row of two.
  EXPECT_EQ(px(lit, 1, 1), (std::vector<int>{234, 243, 255, 255}));
  // Exactly 28 takes the light ramp.
  picture edge{1, 1, {10, 38, 38, 255}};
  EXPECT_EQ(px(litMark(edge), 0, 0), (std::vector<int>{253, 255, 255, 255}));
}

TEST(StartupPictures, HalfSize) {
  picture src{3, 1, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120}};
  picture half = halfSize(src);
  ASSERT_EQ(half.width, 2);
  ASSERT_EQ(half.height, 1);
  EXPECT_EQ(px(half, 1, 0), px(src, 2, 0)) << "the odd edge counts its last column twice";
  // The single row also counts twice: (10 + 50) * 2 = 120 and (120 + 2) / 4 = 30.
  EXPECT_EQ(px(half, 0, 0), (std::vector<int>{30, 40, 50, 60}));
  // The Qt application is set up before markSprite first asks for the logo.
  testing::qtApp();
  EXPECT_EQ(markSprite().width, 600);
  EXPECT_EQ(markSprite().height, 159);
  EXPECT_EQ(markSpriteHalf().width, 300);
  EXPECT_EQ(markSpriteHalf().height, 80);
}

TEST(StartupPictures, Plate) {
  const picture& p = plateSprite();
  ASSERT_EQ(p.width, 800);
  ASSERT_EQ(p.height, 336);
  // At the centre there is almost no light, so the alpha is 255 * 0.65 = 165.75, stored as 166.
  EXPECT_EQ(px(p, 400, 168), (std::vector<int>{18, 31, 54, 166}));
  // Row 28 is the plate's first row, with its centre half a pixel inside the edge; row 27 lies
  // half a pixel outside and holds shadow alone.
  EXPECT_EQ(px(p, 400, 28), (std::vector<int>{162, 186, 207, 228}));
  EXPECT_EQ(px(p, 400, 27), (std::vector<int>{0, 0, 0, 111}));
  // The shadow has run out at the top row but still shows 12.5 pixels below the plate.
  EXPECT_EQ(px(p, 400, 0), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(px(p, 400, 320), (std::vector<int>{0, 0, 0, 67}));
  EXPECT_EQ(px(p, 0, 0), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(px(p, 799, 335), (std::vector<int>{0, 0, 0, 0}));
}

TEST(StartupPictures, Stars) {
  const auto& stars = starField();
  ASSERT_EQ(stars.size(), 2800u);
  int big = 0;
  for (auto& s : stars) {
    EXPECT_GE(s.phase, 0);
    EXPECT_LT(s.phase, 1);
    EXPECT_LE(s.pos.z, -4);
    // R stays below 150, so z can't pass -150 - 4.
    EXPECT_GE(s.pos.z, -154);
    if (s.size >= 3) ++big;
  }
  // 6% of 2800 gives about 168 large stars; the bounds leave room for chance.
  EXPECT_GT(big, 100);
  EXPECT_LT(big, 250);
  // The same on every run: a fresh generator gives the numbers the field was drawn from.
  visionRandom r;
  // The declarators are evaluated left to right, in the order starField draws them.
  double R = 30 + 120 * r(), z = 2 * r() - 1, a = 6.2831 * r();
  double s = std::sqrt(1 - z * z) * R;
  (void)r();
  // Drawn only to keep the sequence in step: the phase is the sixth number.
  double r5 = r();
  EXPECT_DOUBLE_EQ(stars[0].pos.x, std::cos(a) * s);
  EXPECT_DOUBLE_EQ(stars[0].phase, r());
  (void)r5;
  visionRandom a1, a2;
  for (int i = 0; i < 100; ++i) EXPECT_EQ(a1(), a2());
}

// Pixels whose green is less than 28 above red turn light, even a red one, while transparent ones
// stay untouched. Exactly 28 keeps its colour here, whereas litMark gives it the light ramp.
TEST(StartupPictures, LogoOnDark) {
  QImage img(5, 1, QImage::Format_ARGB32);
  img.setPixel(0, 0, qRgba(10, 30, 36, 255));
  img.setPixel(1, 0, qRgba(10, 40, 200, 255));
  img.setPixel(2, 0, qRgba(200, 10, 10, 255));
  img.setPixel(3, 0, qRgba(10, 30, 36, 0));
  img.setPixel(4, 0, qRgba(10, 38, 20, 255));  // green exactly 28 above red keeps its colour
  QImage out = lightenGrey(img);
  EXPECT_EQ(out.pixel(0, 0), qRgba(231, 246, 253, 255));
  EXPECT_EQ(out.pixel(1, 0), qRgba(10, 40, 200, 255));
  EXPECT_EQ(out.pixel(2, 0), qRgba(231, 246, 253, 255));
  EXPECT_EQ(out.pixel(3, 0), img.pixel(3, 0));
  EXPECT_EQ(out.pixel(4, 0), qRgba(10, 38, 20, 255));
}

}  // namespace
}  // namespace ui
