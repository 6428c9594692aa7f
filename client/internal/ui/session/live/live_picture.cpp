/*
 * Turns YCbCr pictures into RGBA on the calling thread and a few lasting workers, and keeps
 * finished RGBA buffers for reuse. A conversion takes a buffer from the pool, splits the rows into
 * bands, publishes the job under jobMu_ and wakes the workers, converts the first band itself,
 * then waits until pending_ reaches zero. The pool has its own mutex, mu_, so giving a buffer back
 * doesn't wait for a running job. The job fields hold one job, so convert calls on one object must
 * not overlap.
 */
#include "client/internal/ui/session/live/live_picture.h"

#include "agent/attended/live/viewer.h"
#include "base/processors.h"


#include <algorithm>
#include <cstring>

namespace ui {

using attended::Picture;

// The factor 0x10101 stretches 0..255 onto 0..0xffffff, so that full white stays 255 after the
// shift by 16. For Y 76, Cb 85, Cr 255 red is 76 * 65793 + 91881 * 127 = 16669155, which shifts
// down to 254.
rgb8 ycbcrToRGB(uint8_t Y, uint8_t Cb, uint8_t Cr) {
  int32_t y = int32_t(Y) * 0x10101;
  int32_t cb = int32_t(Cb) - 128, cr = int32_t(Cr) - 128;
  auto clamp = [](int32_t v) { return uint8_t(std::clamp(v, 0, 0xffffff) >> 16); };
  return {clamp(y + 91881 * cr), clamp(y - 22554 * cb - 46802 * cr), clamp(y + 116130 * cb)};
}

std::vector<std::pair<int, int>> bands(int h, int n) {
  std::vector<std::pair<int, int>> out;
  if (h <= 0) return out;
  n = std::max(n, 1);
  // Adding 2 and clearing the lowest bit gives an even height above h / n: 1080 rows and 4 workers
  // give 272, 3 rows and 4 workers give 2. Being even, a band never shares a 4:2:0 chroma row with
  // its neighbour.
  int b = (h / n + 2) & ~1;
  for (int first = 0; first < h; first += b) out.emplace_back(first, std::min(first + b, h));
  return out;
}

int conversionWorkers(int processors) { return std::clamp(processors / 2, 1, 6); }

bool convertible(const Picture& p) {
  return p.kind != Picture::rgba && p.x0 == 0 && p.y0 == 0 && p.w > 0 && p.h > 0;
}

void convertBand(const Picture& src, Picture& dst, int first, int end) {
  const int w = src.w;
  // With a shift of 1 two neighbouring pixels share a sample: pixel 7 reads chroma column 3.
  const int sx = src.kind == Picture::ycbcr444 ? 0 : 1;  // chroma shift across
  const int sy = src.kind == Picture::ycbcr420 ? 1 : 0;  // chroma shift down
  const uint8_t* Y = src.Y();
  const uint8_t* Cb = src.Cb();
  const uint8_t* Cr = src.Cr();
  for (int row = first; row < end; row++) {
    const uint8_t* yr = Y + size_t(row) * src.yStride;
    const uint8_t* cbr = Cb + size_t(row >> sy) * src.cStride;
    const uint8_t* crr = Cr + size_t(row >> sy) * src.cStride;
    uint8_t* out = dst.buf.data() + dst.yOff + size_t(row) * dst.yStride;
    for (int x = 0; x < w; x++, out += 4) {
      int32_t y = int32_t(yr[x]) * 0x10101;
      int32_t cb = int32_t(cbr[x >> sx]) - 128, cr = int32_t(crr[x >> sx]) - 128;
      int32_t r = y + 91881 * cr, g = y - 22554 * cb - 46802 * cr, b = y + 116130 * cb;
      // Clamp to 0 .. 0xffffff, then keep the integer part.
      out[0] = uint8_t((r < 0 ? 0 : r > 0xffffff ? 0xffffff : r) >> 16);
      out[1] = uint8_t((g < 0 ? 0 : g > 0xffffff ? 0xffffff : g) >> 16);
      out[2] = uint8_t((b < 0 ? 0 : b > 0xffffff ? 0xffffff : b) >> 16);
      out[3] = 255;
    }
  }
}

pictures::pictures(int workers)
    : workers_(workers > 0 ? workers : conversionWorkers(base::UsableProcessors())) {}

pictures::~pictures() {
  {
    // Set under the lock, or a worker that has just tested stop_ could miss the wake-up and sleep
    // on. The lock is released before the threads are joined, as they need it to leave.
    std::lock_guard<std::mutex> l(jobMu_);
    stop_ = true;
  }
  jobCv_.notify_all();
  threads_.clear();
}

void pictures::work(int index) {
  uint64_t seen = 0;
  for (;;) {
    const Picture* src;
    Picture* dst;
    std::pair<int, int> band;
    {
      std::unique_lock<std::mutex> l(jobMu_);
      // The generation tells a new job from a spurious wake-up and lets a worker take each job
      // once. A thread started inside convert begins with seen 0 and so still finds the job being
      // published.
      jobCv_.wait(l, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      // A low picture can have fewer bands than workers. These workers aren't counted in pending_
      // and just wait again.
      if (size_t(index) >= bands_.size()) continue;
      src = src_;
      dst = dst_;
      band = bands_[index];
    }
    convertBand(*src, *dst, band.first, band.second);
    std::lock_guard<std::mutex> l(jobMu_);
    if (--pending_ == 0) doneCv_.notify_all();
  }
}

std::optional<Picture> pictures::convert(const Picture& p) {
  if (!convertible(p)) return std::nullopt;
  Picture dst = take(p.w, p.h);
  auto plan = bands(p.h, workers_);
  if (plan.size() == 1) {
    convertBand(p, dst, 0, p.h);
    return dst;
  }
  {
    std::lock_guard<std::mutex> l(jobMu_);
    // The workers are started once, one per band beside the caller's.
    while (threads_.size() + 1 < size_t(workers_)) {
      int index = int(threads_.size()) + 1;
      threads_.emplace_back([this, index] { work(index); });
    }
    // Both pointers refer to objects of this call. They stay valid because convert returns only
    // after the last worker has counted down.
    src_ = &p;
    dst_ = &dst;
    bands_ = std::move(plan);
    pending_ = int(bands_.size()) - 1;
    generation_++;
  }
  jobCv_.notify_all();
  convertBand(p, dst, bands_[0].first, bands_[0].second);
  std::unique_lock<std::mutex> l(jobMu_);
  doneCv_.wait(l, [&] { return pending_ == 0; });
  src_ = nullptr;
  dst_ = nullptr;
  return dst;
}

Picture pictures::take(int w, int h) {
  {
    std::lock_guard<std::mutex> l(mu_);
    while (!free_.empty()) {
      Picture p = std::move(free_.back());
      free_.pop_back();
      if (p.x0 == 0 && p.y0 == 0 && p.w == w && p.h == h) return p;
    }
  }
  Picture p;
  p.kind = Picture::rgba;
  p.w = w;
  p.h = h;
  p.yStride = w * 4;
  p.buf.assign(size_t(w) * h * 4, 255);
  return p;
}

void pictures::give(Picture p) {
  if (p.kind != Picture::rgba || p.buf.empty()) return;
  std::lock_guard<std::mutex> l(mu_);
  free_.push_back(std::move(p));
}

size_t pictures::free() const {
  std::lock_guard<std::mutex> l(mu_);
  return free_.size();
}

QImage wrapRGBA(const Picture& p) {
  if (p.kind != Picture::rgba || p.w <= 0 || p.h <= 0) return {};
  // The end of the last pixel, not of a full last stride. A 4 x 4 picture with a stride of 16
  // needs 3 * 16 + 16 = 64 bytes.
  size_t need = p.yOff + size_t(p.y0 + p.h - 1) * p.yStride + size_t(p.x0 + p.w) * 4;
  if (p.yStride < p.w * 4 || p.buf.size() < need) return {};
  const uint8_t* first = p.buf.data() + p.yOff + size_t(p.y0) * p.yStride + size_t(p.x0) * 4;
  return QImage(first, p.w, p.h, p.yStride, QImage::Format_RGBA8888);
}

QImage toImage(const Picture& p) {
  // The copy owns its pixels, so unlike the wrapped image it may outlive p.
  if (p.kind == Picture::rgba) return wrapRGBA(p).copy();
  if (p.w <= 0 || p.h <= 0) return {};
  Picture planar;
  const Picture* src = &p;
  if (!convertible(p)) {
    attended::planar(p, &planar);
    src = &planar;
  }
  QImage out(src->w, src->h, QImage::Format_RGBA8888);
  Picture dst;
  dst.kind = Picture::rgba;
  dst.w = src->w;
  dst.h = src->h;
  dst.yStride = src->w * 4;
  dst.buf.assign(size_t(dst.yStride) * src->h, 0);
  convertBand(*src, dst, 0, src->h);
  for (int row = 0; row < src->h; row++)
    std::memcpy(out.scanLine(row), dst.buf.data() + size_t(row) * dst.yStride, size_t(dst.yStride));
  return out;
}

}  // namespace ui
