#include "platform/still_capture.h"

#include <libyuv.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace platform {

StillCapture::StillCapture(std::unique_ptr<ScreenCapture> capture) : cap_(std::move(capture)) {}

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

int StillCapture::Next(int quality, int edge, std::vector<uint8_t>* out) {
  if (!open_ || stopped_) return -1;
  int w = 0, h = 0;
  int r = cap_->Wait(base::Duration::zero(), &w, &h);
  if (r < 0) {
    stopped_ = true;  // never reopened: the session ends
    return -1;
  }
  if (r == 0) return 0;

  // The picture as NV12 (luma and chroma rows of E bytes), then as I420 for the encoder.
  int e = (w + 1) & ~1, cw = (w + 1) / 2, ch = (h + 1) / 2;
  y_.resize(size_t(e) * h);
  uv_.resize(size_t(e) * ch);
  cap_->Copy(y_.data(), uv_.data());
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
    int tcw = (tw + 1) / 2, tch = (th + 1) / 2;
    sy_.resize(size_t(tw) * th);
    su_.resize(size_t(tcw) * tch);
    sv_.resize(size_t(tcw) * tch);
    libyuv::I420Scale(y_.data(), e, u_.data(), cw, v_.data(), cw, w, h, sy_.data(), tw, su_.data(), tcw,
                      sv_.data(), tcw, tw, th, libyuv::kFilterBox);
    planes[0] = sy_.data();
    planes[1] = su_.data();
    planes[2] = sv_.data();
    strides[0] = tw;
    strides[1] = strides[2] = tcw;
  }

  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  int q = std::clamp(quality, 1, 100);
  int rc = tjCompressFromYUVPlanes(tj_, planes, tw, strides, th, TJSAMP_420, &jpeg, &size, q, 0);
  int result = -1;
  if (rc == 0 && size >= 1 && size <= kStillMaxJPEG) {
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
