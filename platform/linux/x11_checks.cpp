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

void fakeKey(X11Link& l, uint8_t type, xcb_keycode_t code) {
  xcb_test_fake_input(l.conn(), type, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_flush(l.conn());
}

bool keyDown(X11Link& l, xcb_keycode_t code) {
  auto* r = xcb_query_keymap_reply(l.conn(), xcb_query_keymap(l.conn()), nullptr);
  if (!r) return false;
  bool down = (r->keys[code / 8] >> (code % 8)) & 1;
  free(r);
  return down;
}

// The lowest keycode that has no symbols in the core mapping (the poster binds spare keycodes
// from the highest down); 0 when every one has some.
xcb_keycode_t spareKeycode(X11Link& l) {
  auto* c = l.conn();
  auto* setup = xcb_get_setup(c);
  uint8_t first = setup->min_keycode, count = uint8_t(setup->max_keycode - setup->min_keycode + 1);
  auto* r = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, first, count), nullptr);
  if (!r) return 0;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
  int per = r->keysyms_per_keycode;
  xcb_keycode_t found = 0;
  for (int i = 0; i < count && found == 0 && per > 0; i++) {
    bool empty = true;
    for (int k = 0; k < per; k++) empty &= syms[i * per + k] == 0;
    if (empty) found = xcb_keycode_t(first + i);
  }
  free(r);
  return found;
}

// Polls cond until it holds or the check's time is up.
template <class F>
bool waitFor(F cond) {
  auto until = std::chrono::steady_clock::now() + kInputWait;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

bool X11ScreenGranted(const std::string& display) {
  X11Link l;
  if (!l.Connect(display)) return false;
  auto* r = xcb_get_image_reply(
      l.conn(), xcb_get_image(l.conn(), XCB_IMAGE_FORMAT_Z_PIXMAP, l.root(), 0, 0, 1, 1, ~0u),
      nullptr);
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
  auto* c = l.conn();
  free(xcb_test_get_version_reply(c, xcb_test_get_version(c, 2, 2), nullptr));
  // A key without symbols: pressing it types nothing and moves nothing, yet the server's key
  // state shows it down once the posted event went through the input path.
  if (xcb_keycode_t code = spareKeycode(l)) {
    fakeKey(l, XCB_KEY_PRESS, code);
    bool seen = waitFor([&] { return keyDown(l, code); });
    fakeKey(l, XCB_KEY_RELEASE, code);
    waitFor([&] { return !keyDown(l, code); });
    return seen;
  }
  // Every keycode has symbols: a one-pixel pointer motion, put back afterwards.
  int x0, y0;
  if (!pointerAt(l, &x0, &y0)) return false;
  int tx = x0 > 0 ? x0 - 1 : x0 + 1;  // one pixel, inside the screen
  motion(l, tx, y0);
  bool seen = waitFor([&] {
    int x, y;
    return pointerAt(l, &x, &y) && x == tx && y == y0;
  });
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
