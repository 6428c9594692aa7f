// Screen capture on X11: MIT-SHM grabs of one RandR monitor, converted to NV12 (BT.601 full
// range) and scaled with libyuv; the cursor from XFixes and the pointer from the core
// protocol.
//
// Beyond the ScreenCapture contract:
// - Pictures are grabbed at the configured rate whether or not the screen changed (X11 has
//   no "frame complete" signal; a grab costs one server round trip).
// - The cursor is drawn into the pictures by compositing the XFixes cursor image, since
//   grabs never contain it.
// - Without MIT-SHM (a remote display) the grab falls back to GetImage.
// - With damage reports (Damage and XFixes) only what was damaged since the last grab is
//   grabbed again. At the screen's own size that is bands of rows over their damaged columns,
//   in parts that take turns in a shared segment of a few parts (not the screen's size) and
//   are converted to NV12 into the kept NV12 picture, each as soon as the server has copied
//   it, its room then taking the next part; the rest of the picture comes from the kept NV12
//   picture, and the cursor is drawn over a grab of its own rectangle. A scaled picture is
//   made from the whole screen kept in a segment of the screen's size, damaged bands of whole
//   rows grabbed again into it. The whole screen is grabbed every 2 s.
// - While a capture is open the screen saver and display power saving are held off by
//   resetting the server's idle timer (at open and every 30 s of pictures).
#pragma once

#include <memory>
#include <string>

#include "platform/screen_capture.h"

namespace platform {

// display: an X display name; empty means $DISPLAY.
std::unique_ptr<ScreenCapture> NewX11ScreenCapture(const std::string& display = "");

}  // namespace platform
