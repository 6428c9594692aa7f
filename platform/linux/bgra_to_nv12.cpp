#include "platform/linux/bgra_to_nv12.h"

#include <libyuv.h>

#include <algorithm>

namespace platform {
namespace {

// Rows converted at a time: the chroma of a stripe is made in two small planes and merged at
// once, so the scratch stays a few kilobytes (and in the cache) at any picture size.
constexpr int kStripeRows = 32;

// w x h pixels of src (stride bytes a row) into the luma plane y and the interleaved chroma
// plane uv (both yStride bytes a row), stripe by stripe. Stripes start at even rows, so each
// 2x2 chroma block lies in one stripe and the planes are those of one conversion of the whole.
void stripesToNV12(const uint8_t* src, int stride, int w, int h, uint8_t* y, uint8_t* uv,
                   int yStride, BgraScratch& scratch) {
  int cw = (w + 1) / 2;
  size_t room = size_t(cw) * (kStripeRows / 2);
  if (scratch.u.size() < room) scratch.u.resize(room);
  if (scratch.v.size() < room) scratch.v.resize(room);
  for (int r = 0; r < h; r += kStripeRows) {
    int n = std::min(kStripeRows, h - r), ch = (n + 1) / 2;
    libyuv::ARGBToJ420(src + size_t(r) * stride, stride, y + size_t(r) * yStride, yStride,
                       scratch.u.data(), cw, scratch.v.data(), cw, w, n);
    libyuv::MergeUVPlane(scratch.u.data(), cw, scratch.v.data(), cw, uv + size_t(r / 2) * yStride,
                         yStride, cw, ch);
  }
}

}  // namespace

void BgraToNV12(const uint8_t* src, int sw, int sh, int w, int h, uint8_t* y, uint8_t* uv,
                BgraScratch& scratch) {
  int stride = sw * 4;
  if (w != sw || h != sh) {
    scratch.scaled.resize(size_t(w) * h * 4);
    libyuv::ARGBScale(src, stride, sw, sh, scratch.scaled.data(), w * 4, w, h, libyuv::kFilterBox);
    src = scratch.scaled.data();
    stride = w * 4;
  }
  stripesToNV12(src, stride, w, h, y, uv, (w + 1) & ~1, scratch);
}

void BgraRectToNV12(const uint8_t* src, int stride, int x, int y, int w, int h, uint8_t* yPlane,
                    uint8_t* uvPlane, int e, BgraScratch& scratch) {
  BgraBlockToNV12(src + size_t(y) * stride + size_t(x) * 4, stride, x, y, w, h, yPlane, uvPlane, e,
                  scratch);
}

void BgraBlockToNV12(const uint8_t* block, int blockStride, int x, int y, int w, int h,
                     uint8_t* yPlane, uint8_t* uvPlane, int e, BgraScratch& scratch) {
  if (w <= 0 || h <= 0) return;
  stripesToNV12(block, blockStride, w, h, yPlane + size_t(y) * e + x,
                uvPlane + size_t(y / 2) * e + x, e, scratch);
}

}  // namespace platform
