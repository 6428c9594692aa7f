#include "platform/screen_capture.h"

#include "platform/linux/x11_capture.h"
#include "platform/linux/x11_link.h"

namespace platform {

// X11 when a display answers, else the synthetic desktop (PickedBackend logs the choice).
std::unique_ptr<ScreenCapture> NewScreenCapture() {
  if (PickedBackend() == "x11") return NewX11ScreenCapture();
  return std::make_unique<SyntheticCapture>();
}

}  // namespace platform
