// The synthetic desktop: the tests' screen capture (library platform_fakes).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "platform/screen_capture.h"

namespace platform {

// What the synthetic desktop shows.
enum class SyntheticContent {
  desktop,  // a still background, a page of text scrolling 1 pixel a frame, a window moving
  heavy,    // a page of text scrolling 4 pixels a frame over half the screen, a moving box
  light,    // typing into a still page, a small window moving
  code,     // the heavy layout as a code editor: anti-aliased, coloured text of several sizes
            // on a light background scrolling 4 pixels a frame, a textured 160 x 120 box
};

struct SyntheticOptions {
  std::vector<Display> displays = {Display{1, 0, 0, 1920, 1080, 1}};
  SyntheticContent content = SyntheticContent::desktop;
  int scroll = 0;                // pixels a frame; 0 = the content's own
  base::Clock* clock = nullptr;  // nullptr = the system clock
  bool stamp = false;            // write the frame number into each picture
};

// A synthetic desktop: draws desktop-like content at any size and rate. Pictures come at the
// configured rate from the clock; the content is a function of the frame number, so a
// picture is drawn only when taken. Test controls let a test change the displays, fail the
// capture and move the pointer.
class SyntheticCapture final : public ScreenCapture {
 public:
  explicit SyntheticCapture(SyntheticOptions o = {});
  ~SyntheticCapture() override;

  std::vector<Display> Displays() override;
  base::Error Open(uint32_t wanted, Display* shown) override;
  void Configure(int edge, int fps, bool cursor, int* w, int* h) override;
  int Wait(base::Duration wait, int* w, int* h) override;
  void Copy(uint8_t* y, uint8_t* uv) override;
  bool Stale(uint32_t wanted) override;
  void Close() override;
  bool CursorAt(int* x, int* y) override;
  bool CursorShape(uint8_t* rgba, size_t capacity, int edge, CursorImage* out) override;

  // Test controls.
  void SetDisplays(std::vector<Display> d);
  void SetPointer(int x, int y);
  void Fail();                   // the open capture fails
  void RefuseOpen(bool refuse);  // Open fails while set
  uint32_t Opened();             // display of the open capture, 0 when closed
  int Opens();                   // number of successful opens
  // Frame number of the picture taken by the last Wait, and when it was taken.
  uint32_t TakenFrame();
  // When the picture with this frame number was taken; false when unknown (only the last
  // 4096 are kept).
  bool TakenAt(uint32_t frame, base::TimePoint* at);
  // When the picture with this frame number became the desktop's content (its frame's time on
  // the frame clock, at or before its take); false when unknown, as for TakenAt.
  bool DrawnAt(uint32_t frame, base::TimePoint* at);

  struct state;

 private:
  std::unique_ptr<state> s_;
};

// The stamp a picture carries: StampBits blocks of StampBlock x StampBlock display pixels in a
// row from the top-left corner, block i light (luma 235) when bit 31 - i of StampWord(frame) is
// set, dark (luma 16) otherwise. Other sources (the benchmark's X client) draw the same stamp.
inline constexpr int StampBits = 32;   // 24 bits of frame number, 8 bits of check
inline constexpr int StampBlock = 24;  // display pixels per bit
uint32_t StampWord(uint32_t frame);

// Reads the frame number that a stamped synthetic picture carries, from a luma plane of
// w x h pixels with stride `stride` whose display was nativeWidth pixels wide. False when the
// stamp cannot be read.
bool ReadStamp(const uint8_t* y, int stride, int w, int h, int nativeWidth, uint32_t* frame);

}  // namespace platform
