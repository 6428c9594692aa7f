// Screen capture and input posting on a Wayland session, through the desktop portal's remote
// desktop (portal_session.h) or GNOME's own remote-desktop and screen-cast interfaces
// (mutter_session.h), and a PipeWire stream.
//
// Beyond the ScreenCapture contract:
// - The stream gives pictures in the compositor's 32-bit RGB format, in linear DMA-BUF buffers
//   when the compositor offers them (mapped for reading), else in shared memory (memfd). The
//   newest picture stays in its buffer until a newer one is taken, and is converted from there
//   to NV12 (BT.601 full range) and scaled with libyuv when taken (through a copy when the
//   cursor is drawn in).
// - The compositor sends a picture only when the monitor changed, with the rectangles that
//   changed as stream metadata where it gives them: a buffer that changed nothing is no
//   picture. OnlyChanged(true) takes a picture only when one arrived; with it off the newest
//   picture is taken again once the frame interval passed.
// - The cursor comes as stream metadata (position, hot spot, image): CursorAt and
//   CursorShape read it, and the capture draws it into the pictures when asked; with it
//   drawn, a pointer move is a new picture.
// - Displays are the compositor's logical monitors in logical pixels, with the primary
//   monitor's corner at (0, 0); a display's ID is a hash of its connector name. On the
//   desktop portal's session they are the session's streams (the monitors the user shared),
//   so a desktop without GNOME's display list has its displays too; before the first session
//   the last one's are listed.
// - Pointer motion goes to the stream of the display the point is on.
//
// Beyond the InputPoster contract:
// - Pointer motion is absolute on the stream of the shared session; positions outside the
//   streamed monitor are clamped onto it by the compositor.
// - Keys are HID usages sent as evdev key codes, so a usage presses the same physical key
//   whatever the layout; text is typed by keysym, which the compositor resolves against its
//   own keymap. Char answers from the US-ANSI layout.
// - Modifier state comes from the keys that are held (NeedsModifierKeys is true), as on X11.
#pragma once

#include <chrono>
#include <memory>

#include "platform/input_poster.h"
#include "platform/screen_capture.h"

namespace platform {

// nullptr when the compositor's interfaces do not answer.
std::unique_ptr<ScreenCapture> NewWaylandScreenCapture();
// A capture of this session's stream (tests: any PipeWire video source).
class WaylandSession;
std::unique_ptr<ScreenCapture> NewWaylandScreenCapture(std::shared_ptr<WaylandSession> session);
std::unique_ptr<InputPoster> NewWaylandInputPoster();

// What a Wayland capture's stream brought so far.
struct WaylandStreamStats {
  uint64_t buffers = 0;   // buffers with pixels
  uint64_t pictures = 0;  // of those, the ones that changed something
  uint64_t pixels = 0;    // pixels they changed (all of each where the stream does not say)
  bool damage = false;    // the compositor says what changed
  bool dmabuf = false;    // the buffers are DMA-BUFs
  std::chrono::steady_clock::time_point taken{};  // when the last taken picture arrived
};
// The stats of a capture made by NewWaylandScreenCapture; false for any other capture.
bool WaylandCaptureStats(ScreenCapture* capture, WaylandStreamStats* out);

// The evdev key code of a HID keyboard usage; 0 when none.
int EvdevKeyForUsage(uint16_t usage);

}  // namespace platform
