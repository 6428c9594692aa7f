/*
 * Chooses the capture backend anew on each call, an installed factory before Wayland and Wayland
 * before X11, and works out the output size for a long-edge limit.
 */
#include "platform/screen_capture.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "platform/linux/wayland_capture.h"
#include "platform/linux/x11_capture.h"
#include "platform/linux/x11_link.h"

namespace platform {

namespace {

std::mutex factoryMu;
std::function<std::unique_ptr<ScreenCapture>()>& factory() {
  static std::function<std::unique_ptr<ScreenCapture>()> f;
  return f;
}

}  // namespace

void ScaledSize(int pw, int ph, int edge, int* w, int* h) {
  double s = 1;
  int longest = std::max(pw, ph);
  // A 1000x750 display with edge 500 gives s = 0.5 and 500x375, which clearing the low bit makes
  // 500x374. A negative edge counts as 0, so both sides end at 16.
  if (longest > 0) s = std::min(1.0, double(std::max(edge, 0)) / longest);
  *w = std::max(16, int(std::floor(pw * s)) & ~1);
  *h = std::max(16, int(std::floor(ph * s)) & ~1);
}

void SetScreenCaptureFactory(std::function<std::unique_ptr<ScreenCapture>()> make) {
  std::lock_guard lock(factoryMu);
  factory() = std::move(make);
}

// GNOME's remote desktop on a Wayland session, X11 when a display answers, else nothing to
// share, which is then logged.
std::unique_ptr<ScreenCapture> NewScreenCapture() {
  std::function<std::unique_ptr<ScreenCapture>()> make;
  {
    // Only the copy is made under the lock; the factory runs after its release, so it may itself
    // call SetScreenCaptureFactory without deadlock.
    std::lock_guard lock(factoryMu);
    make = factory();
  }
  if (make) return make();
  if (PickedBackend() == "wayland") return NewWaylandScreenCapture();
  if (PickedBackend() == "x11") return NewX11ScreenCapture();
  BackendLog("no X display reachable (DISPLAY not set or refused): no screen to share");
  return nullptr;
}

}  // namespace platform
