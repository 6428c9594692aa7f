#include "platform/input_poster.h"

#include "platform/linux/wayland_capture.h"
#include "platform/linux/x11_link.h"
#include "platform/linux/x11_poster.h"

namespace platform {

// GNOME's remote desktop on a Wayland session; XTest when a display answers (nullptr when it
// lacks XTest), else a recording poster (PickedBackend logs the choice).
std::unique_ptr<InputPoster> NewInputPoster() {
  if (PickedBackend() == "wayland") return NewWaylandInputPoster();
  if (PickedBackend() == "x11") return NewX11InputPoster();
  return std::make_unique<RecordingPoster>();
}

}  // namespace platform
