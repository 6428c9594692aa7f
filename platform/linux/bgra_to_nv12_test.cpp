#include "platform/linux/bgra_to_nv12.h"

#include <gtest/gtest.h>
#include <libyuv.h>

#include <cstring>
#include <random>
#include <vector>

namespace platform {
namespace {

// The planes of one conversion of the whole picture, for comparison.
void wholeNV12(const uint8_t* src, int stride, int w, int h, uint8_t* y, uint8_t* uv, int e) {
  int cw = (w + 1) / 2, ch = (h + 1) / 2;
  std::vector<uint8_t> u(size_t(cw) * ch), v(size_t(cw) * ch);
  libyuv::ARGBToJ420(src, stride, y, e, u.data(), cw, v.data(), cw, w, h);
  libyuv::MergeUVPlane(u.data(), cw, v.data(), cw, uv, e, cw, ch);
}

// Converted a few rows at a time, a picture (or a rectangle of it) comes out byte for byte as
// from one conversion of the whole, at sizes that are no multiple of the rows done at once,
// odd sides included, and the scratch stays small whatever the size.
TEST(BgraToNV12, PiecesMakeTheWholePicture) {
  std::mt19937 rnd(7);
  struct kase {
    int w, h;
  };
  for (auto [w, h] : {kase{16, 2}, kase{101, 77}, kase{640, 33}, kase{1920, 1080}}) {
    std::vector<uint8_t> px(size_t(w) * h * 4);
    for (auto& b : px) b = uint8_t(rnd());
    int e = (w + 1) & ~1, ch = (h + 1) / 2;
    std::vector<uint8_t> y(size_t(e) * h), uv(size_t(e) * ch), wy(y.size()), wuv(uv.size());
    wholeNV12(px.data(), w * 4, w, h, wy.data(), wuv.data(), e);
    BgraScratch scratch;
    BgraToNV12(px.data(), w, h, w, h, y.data(), uv.data(), scratch);
    for (int r = 0; r < h; r++)
      ASSERT_EQ(0, std::memcmp(&y[size_t(r) * e], &wy[size_t(r) * e], size_t(w)))
          << w << "x" << h << " luma row " << r;
    for (int r = 0; r < ch; r++)
      ASSERT_EQ(0, std::memcmp(&uv[size_t(r) * e], &wuv[size_t(r) * e], size_t((w + 1) / 2) * 2))
          << w << "x" << h << " chroma row " << r;
    EXPECT_LE(scratch.u.size() + scratch.v.size(), size_t(w + 1) * 16) << w << "x" << h;

    // A rectangle at even corners reaching the bottom edge: only its pixels change, converted
    // in place or from a packed copy of its own.
    if (w < 16 || h < 8) continue;
    int rx = 2 * (w / 8), ry = 2 * (h / 8), rw = w - rx, rh = h - ry;
    for (bool packed : {false, true}) {
      std::vector<uint8_t> ry0(y.size(), 1), ruv(uv.size(), 1);
      if (packed) {
        std::vector<uint8_t> block(size_t(rw) * rh * 4);
        for (int r = 0; r < rh; r++)
          std::memcpy(&block[size_t(r) * rw * 4], &px[(size_t(ry + r) * w + rx) * 4],
                      size_t(rw) * 4);
        BgraBlockToNV12(block.data(), rw * 4, rx, ry, rw, rh, ry0.data(), ruv.data(), e, scratch);
      } else {
        BgraRectToNV12(px.data(), w * 4, rx, ry, rw, rh, ry0.data(), ruv.data(), e, scratch);
      }
      for (int r = 0; r < h; r++)
        for (int x = 0; x < w; x++) {
          bool in = r >= ry && r < ry + rh && x >= rx && x < rx + rw;
          ASSERT_EQ(ry0[size_t(r) * e + x], in ? wy[size_t(r) * e + x] : 1)
              << w << "x" << h << " at " << x << "," << r;
        }
      for (int r = 0; r < ch; r++)
        for (int x = 0; x < 2 * ((w + 1) / 2); x++) {
          bool in = r >= ry / 2 && r < (ry + rh + 1) / 2 && x >= rx && x < rx + 2 * ((rw + 1) / 2);
          ASSERT_EQ(ruv[size_t(r) * e + x], in ? wuv[size_t(r) * e + x] : 1)
              << w << "x" << h << " chroma at " << x << "," << r;
        }
    }
  }
}

}  // namespace
}  // namespace platform
