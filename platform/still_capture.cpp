#include "platform/still_capture.h"

#include <libyuv.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace platform {

StillCapture::StillCapture(std::shared_ptr<ScreenCapture> capture) : cap_(std::move(capture)) {}

StillCapture::~StillCapture() {
  Close();
  if (tj_) tjDestroy(tj_);
}

base::Error StillCapture::Open(int* w, int* h) {
  Close();
  stopped_ = false;
  if (!cap_) return ErrNoDisplay;
  Display shown;
  if (auto err = cap_->Open(0, &shown); err) return err;
  int pw = int(shown.w), ph = int(shown.h);  // whole points
  if (pw <= 0 || ph <= 0) {
    cap_->Close();
    return ErrNoDisplay;
  }
  if (!tj_) tj_ = tjInitCompress();
  if (!tj_) {
    cap_->Close();
    return ErrNoDisplay;
  }
  int ow, oh;
  cap_->Configure(kStillEdge, kStillFps, true, &ow, &oh);
  open_ = true;
  *w = pw;
  *h = ph;
  return {};
}

namespace {

// Fills the spare column and row of a luma plane of stride (w+1)&~1 and (h+1)&~1 rows.
void padLuma(uint8_t* y, int stride, int w, int h) {
  if (w & 1)
    for (int r = 0; r < h; r++) y[size_t(r) * stride + w] = y[size_t(r) * stride + w - 1];
  if (h & 1) std::memcpy(y + size_t(h) * stride, y + size_t(h - 1) * stride, size_t(stride));
}

}  // namespace

int StillCapture::Next(int quality, int edge, std::vector<uint8_t>* out) {
  if (!open_ || stopped_) return kStillGone;
  int w = 0, h = 0;
  int r = cap_->Wait(base::Duration::zero(), &w, &h);
  if (r < 0) {
    stopped_ = true;  // never reopened: the session ends
    return kStillGone;
  }
  if (r == 0) return 0;

  // The picture as NV12 (luma and chroma rows of E bytes), then as I420 for the encoder.
  // The encoder reads 4:2:0 luma padded to an even width and height, so the planes carry
  // one spare row (and column) that repeats the last one.
  int e = (w + 1) & ~1, cw = (w + 1) / 2, ch = (h + 1) / 2;
  y_.resize(size_t(e) * ch * 2);
  uv_.resize(size_t(e) * ch);
  cap_->Copy(y_.data(), uv_.data());
  padLuma(y_.data(), e, w, h);
  u_.resize(size_t(cw) * ch);
  v_.resize(size_t(cw) * ch);
  libyuv::SplitUVPlane(uv_.data(), e, u_.data(), cw, v_.data(), cw, cw, ch);

  const uint8_t* planes[3] = {y_.data(), u_.data(), v_.data()};
  int strides[3] = {e, cw, cw};
  int tw = w, th = h;
  int a = std::max(w, h);
  if (edge > 0 && edge < a) {
    double s = double(edge) / a;
    tw = std::max(1, int(std::floor(w * s)));
    th = std::max(1, int(std::floor(h * s)));
    int tcw = (tw + 1) / 2, tch = (th + 1) / 2, te = tcw * 2;
    sy_.resize(size_t(te) * tch * 2);
    su_.resize(size_t(tcw) * tch);
    sv_.resize(size_t(tcw) * tch);
    libyuv::I420Scale(y_.data(), e, u_.data(), cw, v_.data(), cw, w, h, sy_.data(), te, su_.data(),
                      tcw, sv_.data(), tcw, tw, th, libyuv::kFilterBox);
    padLuma(sy_.data(), te, tw, th);
    planes[0] = sy_.data();
    planes[1] = su_.data();
    planes[2] = sv_.data();
    strides[0] = te;
    strides[1] = strides[2] = tcw;
  }

  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  int q = std::clamp(quality, 1, 100);
  int rc = tjCompressFromYUVPlanes(tj_, planes, tw, strides, th, TJSAMP_420, &jpeg, &size, q, 0);
  int result = kStillFailed;
  if (rc == 0 && size >= 1 && size <= max_) {
    out->assign(jpeg, jpeg + size);
    result = int(size);
  }
  tjFree(jpeg);
  return result;
}

void StillCapture::Close() {
  if (open_ && cap_) cap_->Close();
  open_ = false;
}

std::unique_ptr<StillCapture> NewStillCapture() {
  return std::make_unique<StillCapture>(NewScreenCapture());
}

}  // namespace platform
