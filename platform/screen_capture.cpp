#include "platform/screen_capture.h"

#include <cstdlib>
#include <string>

#include "platform/linux/wayland_capture.h"
#include "platform/linux/x11_capture.h"
#include "platform/linux/x11_link.h"

namespace platform {

// GNOME's remote desktop on a Wayland session, X11 when a display answers, else the synthetic
// desktop, which is then logged: it is what a session shares.
std::unique_ptr<ScreenCapture> NewScreenCapture() {
  if (PickedBackend() == "wayland") return NewWaylandScreenCapture();
  if (PickedBackend() == "x11") return NewX11ScreenCapture();
  const char* forced = std::getenv("VZ_PLATFORM_BACKEND");
  if (forced && std::string(forced) == "fake") {
    BackendLog("VZ_PLATFORM_BACKEND=fake: sharing the synthetic desktop and recorded input");
  } else {
    BackendLog(
        "no X display reachable (DISPLAY not set or refused): sharing the synthetic desktop and "
        "recorded input");
  }
  return std::make_unique<SyntheticCapture>();
}

}  // namespace platform
