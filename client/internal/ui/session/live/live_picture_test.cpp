// The live view's picture converter, its RGBA pool and the video meter.
#include <gtest/gtest.h>

#include <random>

#include "client/internal/ui/session/live/live_picture.h"
#include "client/internal/ui/session/video_meter.h"

namespace ui {
namespace {

using attended::Picture;
using namespace std::chrono_literals;

// A YCbCr picture of the kind with random samples, its rows padded to the strides.
Picture randomPicture(Picture::Kind kind, int w, int h, int yPad, int cPad, uint32_t seed) {
  Picture p;
  p.kind = kind;
  p.w = w;
  p.h = h;
  int cw = kind == Picture::ycbcr444 ? w : (w + 1) / 2;
  int ch = kind == Picture::ycbcr420 ? (h + 1) / 2 : h;
  p.yStride = w + yPad;
  p.cStride = cw + cPad;
  p.cbOff = size_t(p.yStride) * h;
  p.crOff = p.cbOff + size_t(p.cStride) * ch;
  p.buf.resize(p.crOff + size_t(p.cStride) * ch);
  std::mt19937 rng(seed);
  for (auto& b : p.buf) b = uint8_t(rng());
  return p;
}

TEST(LivePicture, BandsFollowTheWorkers) {
  struct row {
    int processors, height;
    std::vector<std::pair<int, int>> bands;
  };
  std::vector<row> rows = {
      {8, 1080, {{0, 272}, {272, 544}, {544, 816}, {816, 1080}}},
      {2, 1080, {{0, 1080}}},
      {3, 1080, {{0, 1080}}},
      {16, 1080, {{0, 182}, {182, 364}, {364, 546}, {546, 728}, {728, 910}, {910, 1080}}},
      {64, 1080, {{0, 182}, {182, 364}, {364, 546}, {546, 728}, {728, 910}, {910, 1080}}},
      {1, 7, {{0, 7}}},
      {8, 3, {{0, 2}, {2, 3}}},  // a band of 2 rows at least: no split chroma row
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.processors) + " processors, " + std::to_string(r.height));
    int n = conversionWorkers(r.processors);
    EXPECT_EQ(bands(r.height, n), r.bands);
    EXPECT_LE(bands(r.height, n).size(), size_t(n));
  }
  EXPECT_TRUE(bands(0, 4).empty());
}

TEST(LivePicture, SampleColours) {
  EXPECT_EQ(ycbcrToRGB(128, 128, 128), (rgb8{128, 128, 128}));
  EXPECT_EQ(ycbcrToRGB(255, 128, 255).r, 255);  // clamped
  EXPECT_EQ(ycbcrToRGB(0, 128, 0).r, 0);        // clamped below
  EXPECT_EQ(ycbcrToRGB(255, 128, 128), (rgb8{255, 255, 255}));
  EXPECT_EQ(ycbcrToRGB(0, 128, 128), (rgb8{0, 0, 0}));
  // Pure red in full-range BT.601.
  rgb8 red = ycbcrToRGB(76, 85, 255);
  EXPECT_NEAR(red.r, 254, 1);
  EXPECT_NEAR(red.g, 0, 1);
  EXPECT_NEAR(red.b, 0, 1);
}

// Every pixel of a converted picture is its covering chroma sample converted, for each
// subsampling, with padded strides and odd sizes, whichever number of bands does it.
TEST(LivePicture, ConvertsEveryPixelInBands) {
  for (auto kind : {Picture::ycbcr420, Picture::ycbcr422, Picture::ycbcr444}) {
    for (int workers : {1, 4, 6}) {
      SCOPED_TRACE(std::to_string(int(kind)) + " with " + std::to_string(workers));
      Picture src = randomPicture(kind, 193, 107, 13, 7, uint32_t(workers * 10 + kind));
      pictures pool(workers);
      auto out = pool.convert(src);
      ASSERT_TRUE(out);
      ASSERT_EQ(out->kind, Picture::rgba);
      ASSERT_EQ(out->w, 193);
      ASSERT_EQ(out->h, 107);
      int sx = kind == Picture::ycbcr444 ? 0 : 1, sy = kind == Picture::ycbcr420 ? 1 : 0;
      int bad = 0;
      for (int y = 0; y < src.h; y++) {
        for (int x = 0; x < src.w; x++) {
          rgb8 want = ycbcrToRGB(src.Y()[size_t(y) * src.yStride + x],
                                 src.Cb()[size_t(y >> sy) * src.cStride + (x >> sx)],
                                 src.Cr()[size_t(y >> sy) * src.cStride + (x >> sx)]);
          const uint8_t* got = out->buf.data() + size_t(y) * out->yStride + size_t(x) * 4;
          if (got[0] != want.r || got[1] != want.g || got[2] != want.b || got[3] != 255) bad++;
        }
      }
      EXPECT_EQ(bad, 0);
    }
  }
}

TEST(LivePicture, OtherPicturesStayAsTheyAre) {
  pictures pool(2);
  Picture rgba;
  rgba.kind = Picture::rgba;
  rgba.w = rgba.h = 4;
  rgba.yStride = 16;
  rgba.buf.assign(64, 7);
  EXPECT_FALSE(pool.convert(rgba));  // an RGBA (grey, still) picture is shown as it is
  Picture moved = randomPicture(Picture::ycbcr420, 16, 16, 0, 0, 1);
  moved.x0 = 2;
  EXPECT_FALSE(pool.convert(moved));  // not at (0, 0)
  Picture empty;
  EXPECT_FALSE(pool.convert(empty));
  EXPECT_EQ(pool.free(), 0u);
  pool.give(randomPicture(Picture::ycbcr420, 16, 16, 0, 0, 2));  // not RGBA: ignored
  EXPECT_EQ(pool.free(), 0u);
}

TEST(LivePicture, PoolReusesOneSizeAndLetsOthersGo) {
  pictures pool(1);
  Picture a = pool.take(4, 4);
  const uint8_t* aPixels = a.buf.data();
  Picture b = pool.take(8, 8);
  pool.give(std::move(a));
  pool.give(std::move(b));  // the most recently given is taken first
  EXPECT_EQ(pool.free(), 2u);
  Picture again = pool.take(4, 4);  // passes the 8 x 8 buffer and lets it go
  EXPECT_EQ(again.buf.data(), aPixels);
  EXPECT_EQ(pool.free(), 0u);
  Picture fresh = pool.take(8, 8);
  EXPECT_EQ(fresh.w, 8);
  EXPECT_EQ(fresh.yStride, 32);
  // A steady session: each frame takes one buffer and gives one back.
  pool.give(std::move(again));
  for (int i = 0; i < 10; i++) {
    auto out = pool.convert(randomPicture(Picture::ycbcr420, 4, 4, 0, 0, uint32_t(i)));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->buf.data(), aPixels);
    pool.give(std::move(*out));
  }
  EXPECT_EQ(pool.free(), 1u);
}

TEST(LivePicture, ImagesOfPictures) {
  Picture src = randomPicture(Picture::ycbcr420, 9, 5, 3, 1, 5);
  QImage img = toImage(src);
  ASSERT_EQ(img.size(), QSize(9, 5));
  rgb8 want = ycbcrToRGB(src.Y()[2 * src.yStride + 7], src.Cb()[1 * src.cStride + 3],
                         src.Cr()[1 * src.cStride + 3]);
  QRgb got = img.pixel(7, 2);
  EXPECT_EQ(qRed(got), want.r);
  EXPECT_EQ(qGreen(got), want.g);
  EXPECT_EQ(qBlue(got), want.b);
  // An RGBA picture with a short buffer gives no image rather than reading past it.
  Picture rgba;
  rgba.kind = Picture::rgba;
  rgba.w = 4;
  rgba.h = 4;
  rgba.yStride = 16;
  rgba.buf.assign(60, 1);
  EXPECT_TRUE(wrapRGBA(rgba).isNull());
  rgba.buf.assign(64, 1);
  EXPECT_EQ(wrapRGBA(rgba).size(), QSize(4, 4));
}

TEST(VideoMeter, TextsOnceASecond) {
  videoMeter m;
  base::TimePoint t0 = base::TimePoint(std::chrono::hours(10));
  EXPECT_FALSE(m.sample(t0));  // before the first frame
  m.since = t0;
  m.frames = 60;
  m.received = 750000;
  EXPECT_FALSE(m.sample(t0 + 999ms));
  EXPECT_EQ(m.sample(t0 + 1s), "60.0 FPS  ·  ↓ 6.00 Mb/s  ·  0.8 MB");
  // 50,000 bytes a second, no frames: the text still changes each second.
  m.received += 50000;
  EXPECT_EQ(m.sample(t0 + 2s), "0.0 FPS  ·  ↓ 400 kb/s  ·  0.8 MB");
  m.received += 1000000000;
  EXPECT_EQ(m.sample(t0 + 3s), "0.0 FPS  ·  ↓ 8000.00 Mb/s  ·  1.00 GB");
  EXPECT_EQ(meterText(29.97, 999999, 999999999), "30.0 FPS  ·  ↓ 1000 kb/s  ·  1000.0 MB");
}

}  // namespace
}  // namespace ui
