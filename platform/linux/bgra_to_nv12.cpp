#include "platform/linux/bgra_to_nv12.h"

#include <libyuv.h>

namespace platform {

void BgraToNV12(const uint8_t* src, int sw, int sh, int w, int h, uint8_t* y, uint8_t* uv,
                BgraScratch& scratch) {
  int stride = sw * 4;
  if (w != sw || h != sh) {
    scratch.scaled.resize(size_t(w) * h * 4);
    libyuv::ARGBScale(src, stride, sw, sh, scratch.scaled.data(), w * 4, w, h, libyuv::kFilterBox);
    src = scratch.scaled.data();
    stride = w * 4;
  }
  int e = (w + 1) & ~1, cw = (w + 1) / 2, ch = (h + 1) / 2;
  scratch.u.resize(size_t(cw) * ch);
  scratch.v.resize(size_t(cw) * ch);
  libyuv::ARGBToJ420(src, stride, y, e, scratch.u.data(), cw, scratch.v.data(), cw, w, h);
  libyuv::MergeUVPlane(scratch.u.data(), cw, scratch.v.data(), cw, uv, e, cw, ch);
}

void BgraRectToNV12(const uint8_t* src, int stride, int x, int y, int w, int h, uint8_t* yPlane,
                    uint8_t* uvPlane, int e, BgraScratch& scratch) {
  if (w <= 0 || h <= 0) return;
  int cw = (w + 1) / 2, ch = (h + 1) / 2;
  scratch.u.resize(size_t(cw) * ch);
  scratch.v.resize(size_t(cw) * ch);
  libyuv::ARGBToJ420(src + size_t(y) * stride + size_t(x) * 4, stride, yPlane + size_t(y) * e + x,
                     e, scratch.u.data(), cw, scratch.v.data(), cw, w, h);
  libyuv::MergeUVPlane(scratch.u.data(), cw, scratch.v.data(), cw, uvPlane + size_t(y / 2) * e + x,
                       e, cw, ch);
}

}  // namespace platform
