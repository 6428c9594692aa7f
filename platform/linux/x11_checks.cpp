#include "platform/linux/x11_checks.h"

#include <xcb/xtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/linux/x11_capture.h"
#include "platform/linux/x11_link.h"

namespace platform {
namespace {

constexpr auto kInputWait = std::chrono::milliseconds(600);
constexpr auto kScreenWait = std::chrono::seconds(4);

bool pointerAt(X11Link& l, int* x, int* y) {
  auto* r = xcb_query_pointer_reply(l.conn(), xcb_query_pointer(l.conn(), l.root()), nullptr);
  if (!r) return false;
  *x = r->root_x;
  *y = r->root_y;
  free(r);
  return true;
}

void motion(X11Link& l, int x, int y) {
  xcb_test_fake_input(l.conn(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, l.root(), int16_t(x),
                      int16_t(y), 0);
  xcb_flush(l.conn());
}

}  // namespace

bool X11ScreenGranted(const std::string& display) {
  X11Link l;
  if (!l.Connect(display)) return false;
  auto* r = xcb_get_image_reply(
      l.conn(), xcb_get_image(l.conn(), XCB_IMAGE_FORMAT_Z_PIXMAP, l.root(), 0, 0, 1, 1, ~0u), nullptr);
  bool ok = r != nullptr;
  free(r);
  return ok;
}

bool X11ControlGranted(const std::string& display) {
  X11Link l;
  return l.Connect(display) && l.HasExtension("XTEST");
}

bool X11InputWorks(const std::string& display) {
  X11Link l;
  if (!l.Connect(display) || !l.HasExtension("XTEST")) return false;
  int x0, y0;
  if (!pointerAt(l, &x0, &y0)) return false;
  int tx = x0 > 0 ? x0 - 1 : x0 + 1;  // one pixel, inside the screen
  motion(l, tx, y0);
  bool seen = false;
  auto until = std::chrono::steady_clock::now() + kInputWait;
  while (!seen && std::chrono::steady_clock::now() < until) {
    int x, y;
    if (!pointerAt(l, &x, &y)) break;
    seen = x == tx && y == y0;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  motion(l, x0, y0);
  return seen;
}

bool X11ScreenWorks(const std::string& display) {
  auto cap = NewX11ScreenCapture(display);
  Display shown;
  if (cap->Open(0, &shown)) return false;
  int w = 0, h = 0;
  cap->Configure(640, 10, true, &w, &h);
  auto until = std::chrono::steady_clock::now() + kScreenWait;
  bool ok = false;
  while (std::chrono::steady_clock::now() < until) {
    int r = cap->Wait(std::chrono::milliseconds(200), &w, &h);
    if (r == 1) {
      std::vector<uint8_t> y(size_t(w) * h), uv(size_t(w) * ((h + 1) / 2));
      cap->Copy(y.data(), uv.data());
      ok = true;
      break;
    }
    if (r < 0) break;
  }
  cap->Close();
  return ok;
}

}  // namespace platform
