// Still-picture capture: the main display as JPEG pictures, for the older picture protocol.
//
// A StillCapture captures the main display at up to 30 pictures a second, scaled so that its
// long side is at most 1440 pixels, with the cursor drawn in; only the newest picture is
// kept. Next encodes that picture as JPEG at a quality and a long edge.
//
// Contract:
// - Open reports the main display's size in whole points; it fails with ErrNoDisplay when
//   the display cannot be captured (or its size is 0).
// - Next(quality, edge, out): quality 0..100 (0 counts as 1), edge <= 0 or at least the
//   picture's long side means unscaled, else the picture is scaled by edge / long side to
//   max(1, floor(w * s)) x max(1, floor(h * s)). Returns the JPEG's length (stored in out),
//   0 when no new picture came since the last call, kStillGone when the capture is gone, and
//   kStillFailed when this picture could not be encoded or its JPEG is larger than
//   kStillMaxJPEG (that picture is lost; the next call waits for a new one). Once the capture
//   is gone every call gives kStillGone; nothing reopens it.
// - A picture is encoded at most once; a call with nothing new costs no encoding.
// - One task uses a capture at a time; Close may be called more than once.
//
// The capture runs on any ScreenCapture backend (X11, the synthetic desktop); the JPEG is
// made by libturbojpeg straight from the captured 4:2:0 planes (full-range BT.601, which is
// JPEG's own colour space).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "platform/screen_capture.h"

namespace platform {

inline constexpr int kStillEdge = 1440;  // long side of the captured pictures
inline constexpr int kStillFps = 30;     // pictures a second at most
inline constexpr size_t kStillMaxJPEG = 3000000;
inline constexpr int kStillGone = -1;    // Next: the capture is gone
inline constexpr int kStillFailed = -2;  // Next: one picture could not be made

class StillCapture {
 public:
  explicit StillCapture(std::shared_ptr<ScreenCapture> capture);
  ~StillCapture();
  StillCapture(const StillCapture&) = delete;
  StillCapture& operator=(const StillCapture&) = delete;

  base::Error Open(int* w, int* h);
  int Next(int quality, int edge, std::vector<uint8_t>* out);
  void Close();
  // Lowers the largest JPEG Next hands over (tests).
  void LimitForTesting(size_t maxJPEG) { max_ = maxJPEG; }

 private:
  std::shared_ptr<ScreenCapture> cap_;
  void* tj_ = nullptr;  // libturbojpeg compressor
  bool open_ = false, stopped_ = false;
  size_t max_ = kStillMaxJPEG;
  std::vector<uint8_t> y_, uv_, u_, v_, sy_, su_, sv_;
};

// A still capture on the system's screen capture backend (NewScreenCapture).
std::unique_ptr<StillCapture> NewStillCapture();

}  // namespace platform
