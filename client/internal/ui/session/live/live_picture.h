// Picture conversion for the live view: YCbCr pictures of a session turned into RGBA in
// parallel bands of rows, and a pool of RGBA buffers for reuse.
//
// The conversion is the full-range BT.601 one of JPEG files, in integers with 16 fractional
// bits, the chroma sample that covers each pixel taken as it is (no interpolation). The live
// surface's shader computes the same numbers; this converter serves the view without OpenGL,
// the screenshot and the shader's tests.
//
// RGBA pictures are attended::Picture values of kind rgba (the pixels in buf, yStride bytes a
// row, alpha 255).
#pragma once

#include <QImage>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "agent/attended/live/vp9.h"

namespace ui {

// The colour of one sample, as the converter computes it.
struct rgb8 {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const rgb8&) const = default;
};
rgb8 ycbcrToRGB(uint8_t y, uint8_t cb, uint8_t cr);

// The rows a conversion of a picture of height h splits into with n workers: [first, end) per
// band, at most n bands, each band (but the last) of the smallest even height above h / n.
std::vector<std::pair<int, int>> bands(int h, int n);
// The workers of a conversion for a number of processors: half of them, 1 to 6.
int conversionWorkers(int processors);

// Converts rows [first, end) of a YCbCr picture at (0, 0) into an RGBA picture of its size,
// replacing the pixels.
void convertBand(const attended::Picture& src, attended::Picture& dst, int first, int end);

// Whether a picture is one the converter turns into RGBA: YCbCr, at (0, 0), not empty.
bool convertible(const attended::Picture& p);

class pictures {
 public:
  // workers: the number of bands (0: from the processors this program may use).
  explicit pictures(int workers = 0);
  ~pictures();
  pictures(const pictures&) = delete;
  pictures& operator=(const pictures&) = delete;

  // The RGBA picture of a convertible picture, else nothing (the caller keeps its picture).
  std::optional<attended::Picture> convert(const attended::Picture& p);
  // An RGBA picture of exactly w x h at (0, 0), reused from the pool when one fits; pictures
  // of another size met on the way are let go.
  attended::Picture take(int w, int h);
  // Puts an RGBA picture back; any other picture is ignored.
  void give(attended::Picture p);
  // Pictures waiting for reuse.
  size_t free() const;
  int workers() const { return workers_; }

 private:
  void work(int index);
  mutable std::mutex mu_;
  std::vector<attended::Picture> free_;
  int workers_;
  // The band workers: the caller converts the first band, these the others.
  std::mutex jobMu_;
  std::condition_variable jobCv_, doneCv_;
  uint64_t generation_ = 0;
  int pending_ = 0;
  bool stop_ = false;
  const attended::Picture* src_ = nullptr;
  attended::Picture* dst_ = nullptr;
  std::vector<std::pair<int, int>> bands_;
  std::vector<std::jthread> threads_;
};

// A picture as a QImage: an RGBA picture is wrapped (the picture must outlive the image) and a
// YCbCr one converted into a new image; empty when neither works.
QImage wrapRGBA(const attended::Picture& p);
QImage toImage(const attended::Picture& p);

}  // namespace ui
