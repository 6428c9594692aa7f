// Screen capture: the display list, pictures of one display, and the cursor.
//
// A ScreenCapture captures one display at a time as NV12 pictures (8-bit, full range, BT.601:
// a luma plane, then one plane of interleaved Cb,Cr pairs at half size in both directions).
//
// Contract:
// - Displays() lists the active displays that do not mirror another and are at least one
//   point on each side, in the system's order, with their rectangles in global points (origin
//   at the top-left corner of the main display, whose corner is (0, 0)).
// - Open(wanted) captures the asked display when it is listed, otherwise the main display,
//   and reports the display it captures. It fails when no display can be captured.
// - Configure(edge, fps, cursor) sets the output: its long edge at most `edge` pixels and never
//   larger than the display's own pixel size, each side even and at least 16; a new picture at
//   most `fps` times a second; the cursor drawn into the pictures or not. It reports the size
//   the pictures will have; pictures of the old size may still arrive for a short while.
// - Wait(wait) takes the newest picture that was not taken yet, waiting at most `wait` for
//   one: 1 a picture was taken (its size reported), 0 none came, -1 the capture failed (it
//   must then be closed and opened again). Only the newest picture is ever kept.
// - Copy(y, uv) copies the picture taken by the last Wait: its h luma rows of w bytes to
//   y + row*E and its ceil(h/2) chroma rows of E bytes to uv + row*E, E = w rounded up to even.
// - OnlyChanged(on): with on, Wait takes a picture only once the screen changed since the last
//   one was taken, where the backend can tell (X11 with the Damage extension); off (the start)
//   every wait past the frame interval takes one.
// - Stale(wanted) is true when the capture shows another display than Open would now pick for
//   wanted, or the shown display's rectangle changed.
// - CursorAt gives the pointer position in global points; CursorShape draws the current cursor
//   image as RGBA (stride pw*4) scaled by min(edge / its long side in points, 3), and reports
//   its size in points and its hot spot.
// - One task uses a capture at a time; Close may be called more than once.
//
// Backends: X11 and GNOME's remote desktop on Wayland come with the Linux backends. The
// synthetic desktop (SyntheticCapture, platform/fake/synthetic_capture.h) is the tests': it
// lives in their library platform_fakes, and a test installs it with SetScreenCaptureFactory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"

namespace platform {

inline const base::Error ErrNoDisplay = base::NewError("no display to capture");

struct Display {
  uint32_t id = 0;
  double x = 0, y = 0, w = 0, h = 0;  // global points
  double scale = 1;                   // pixels per point
  bool operator==(const Display&) const = default;
};

struct CursorImage {
  int pw = 0, ph = 0;         // pixel size of the drawn image
  double w = 0, h = 0;        // size in points
  double hotX = 0, hotY = 0;  // hot spot in points from the top-left corner
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  virtual std::vector<Display> Displays() = 0;
  virtual base::Error Open(uint32_t wanted, Display* shown) = 0;
  virtual void Configure(int edge, int fps, bool cursor, int* w, int* h) = 0;
  virtual int Wait(base::Duration wait, int* w, int* h) = 0;
  virtual void Copy(uint8_t* y, uint8_t* uv) = 0;
  virtual bool Stale(uint32_t wanted) = 0;
  virtual void OnlyChanged(bool) {}
  virtual void Close() = 0;
  virtual bool CursorAt(int* x, int* y) = 0;
  virtual bool CursorShape(uint8_t* rgba, size_t capacity, int edge, CursorImage* out) = 0;
};

// The capture of this system, or nullptr when the system has no capture backend.
std::unique_ptr<ScreenCapture> NewScreenCapture();
// Makes the captures NewScreenCapture returns instead of the system's, for the whole process
// (tests); an empty function restores the system's.
void SetScreenCaptureFactory(std::function<std::unique_ptr<ScreenCapture>()> make);

// Output size for a long edge: the display's pixel size scaled down (never up) so that its
// long side is at most edge, each side rounded down to even and at least 16.
void ScaledSize(int pixelsWide, int pixelsHigh, int edge, int* w, int* h);

}  // namespace platform
