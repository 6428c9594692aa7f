/*
 * Maps characters to US keyboard keys and makes the input poster of this process. A factory
 * installed with SetInputPosterFactory goes first; without one PickedBackend decides, and an
 * answer other than wayland or x11 gives nullptr.
 */
#include "platform/input_poster.h"

#include <mutex>
#include <utility>

#include "platform/linux/wayland_capture.h"
#include "platform/linux/x11_link.h"
#include "platform/linux/x11_poster.h"

namespace platform {

KeyFor AnsiKeyFor(char32_t c) {
  if (c >= 'a' && c <= 'z') return {uint16_t(4 + (c - 'a')), 0, true};
  if (c >= 'A' && c <= 'Z') return {uint16_t(4 + (c - 'A')), 1, true};
  if (c >= '1' && c <= '9') return {uint16_t(30 + (c - '1')), 0, true};
  if (c == '0') return {39, 0, true};
  if (c == ' ') return {44, 0, true};
  const char32_t* a = U"-=[]\\";
  // The position in the string gives the usage: '-' is 45 and the backslash at index 4 is 49; the
  // second run starts at 51.
  for (int i = 0; a[i]; i++)
    if (a[i] == c) return {uint16_t(45 + i), 0, true};
  const char32_t* b = U";'`,./";
  for (int i = 0; b[i]; i++)
    if (b[i] == c) return {uint16_t(51 + i), 0, true};
  return {};
}

namespace {

std::mutex factoryMu;
std::function<std::unique_ptr<InputPoster>()>& factory() {
  static std::function<std::unique_ptr<InputPoster>()> f;
  return f;
}

}  // namespace

void SetInputPosterFactory(std::function<std::unique_ptr<InputPoster>()> make) {
  std::lock_guard lock(factoryMu);
  factory() = std::move(make);
}

// GNOME's remote desktop on a Wayland session; XTest when a display answers (nullptr when it
// lacks XTest), else none (PickedBackend logs the choice).
std::unique_ptr<InputPoster> NewInputPoster() {
  std::function<std::unique_ptr<InputPoster>()> make;
  {
    // Copied under the lock but called outside it, so a factory may itself call
    // SetInputPosterFactory without deadlock.
    std::lock_guard lock(factoryMu);
    make = factory();
  }
  if (make) return make();
  if (PickedBackend() == "wayland") return NewWaylandInputPoster();
  if (PickedBackend() == "x11") return NewX11InputPoster();
  return nullptr;
}

}  // namespace platform
