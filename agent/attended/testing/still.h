// Test and benchmark support for still pictures: JPEG sequences of the synthetic desktop, JPEGs
// of any size, and the picture comparison.
#pragma once

#include <turbojpeg.h>

#include <cmath>
#include <memory>
#include <vector>

#include "agent/attended/live/vp9.h"
#include "base/clock.h"
#include "base/io.h"
#include "platform/fake/synthetic_capture.h"
#include "platform/screen_capture.h"
#include "platform/still_capture.h"

namespace attended::testing {

// count pictures of the synthetic desktop showing content, one every 1/30 s, as the still
// capture makes them (long side at most edge).
inline std::vector<base::Bytes> stillPictures(platform::SyntheticContent content, int count,
                                              int edge = 1440, int quality = 68, double w = 1920,
                                              double h = 1080) {
  base::FakeClock clock;
  platform::SyntheticOptions o;
  o.displays = {platform::Display{1, 0, 0, w, h, 1}};
  o.content = content;
  o.clock = &clock;
  platform::StillCapture still(std::make_shared<platform::SyntheticCapture>(o));
  int sw = 0, sh = 0;
  std::vector<base::Bytes> out;
  if (still.Open(&sw, &sh)) return out;
  while (int(out.size()) < count) {
    clock.Advance(std::chrono::nanoseconds(33333334));
    base::Bytes j;
    if (still.Next(quality, edge, &j) > 0) out.push_back(std::move(j));
  }
  return out;
}

// A JPEG of w x h with 4:2:0 chroma showing a smooth pattern that moves with phase.
inline base::Bytes jpegOf(int w, int h, int phase = 0, int samp = TJSAMP_420, int quality = 80) {
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
      p[0] = uint8_t((x + phase) * 255 / std::max(1, w));
      p[1] = uint8_t((y * 3 + phase) & 0xff);
      p[2] = uint8_t(((x / 16 + y / 16) & 1) ? 200 : 40);
    }
  }
  tjhandle t = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  base::Bytes j;
  if (tjCompress2(t, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, samp, quality, 0) == 0)
    j.assign(out, out + size);
  tjFree(out);
  tjDestroy(t);
  return j;
}

// The luma plane of a picture (4:2:0, 4:2:2 or 4:4:4) as rows of w bytes.
inline std::vector<uint8_t> lumaOf(const Picture& p) {
  std::vector<uint8_t> y(size_t(p.w) * p.h);
  for (int r = 0; r < p.h; r++)
    std::copy(p.Y() + size_t(r + p.y0) * p.yStride + p.x0,
              p.Y() + size_t(r + p.y0) * p.yStride + p.x0 + p.w, y.begin() + long(r) * p.w);
  return y;
}

// The peak signal-to-noise ratio of two luma planes, in dB (99 when equal).
inline double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  for (size_t i = 0; i < a.size(); i++) {
    double d = double(a[i]) - double(b[i]);
    se += d * d;
  }
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

}  // namespace attended::testing
