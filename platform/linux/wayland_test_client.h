// A small Wayland client for tests: one full-screen xdg-shell window of wl_shm pixels that
// shows a known picture, and a record of the pointer and keyboard input it receives (typed
// text through the compositor's keymap with xkbcommon). It runs on a thread of its own.
//
// The picture: the left half in one colour, the right half in another, a box over them, and
// the frame stamp of screen_capture.h at the top-left corner. A change to the box or the
// stamp tells the compositor only the rectangles it changed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// The cursor the client sets over its window.
inline constexpr int TestCursorSide = 16;
inline constexpr int TestCursorHotX = 3, TestCursorHotY = 5;
inline constexpr uint32_t TestCursorColour = 0xffff00ff;  // opaque magenta

struct ClientInput {
  enum Kind { motion, button, axis, axisDiscrete, key } kind = motion;
  int x = 0, y = 0;   // motion: surface position; axis, axisDiscrete: axis and amount
  uint32_t code = 0;  // button: evdev button; key: evdev key code
  bool down = false;  // button, key
  uint32_t mods = 0;  // key: depressed modifier mask (1 Shift, 4 Control, 8 Mod1)
};

class TestClient {
 public:
  TestClient();
  ~TestClient();
  // Connects to $WAYLAND_DISPLAY and maps the window; false (with why) when it cannot or the
  // window was not shown full screen within the time.
  bool Start(std::string* why);
  void Stop();
  int Width() const;
  int Height() const;
  // The halves in these colours (0xRRGGBB), without box and stamp; all of it changed.
  void Show(uint32_t left, uint32_t right);
  // The box at this place (the only change).
  void Box(int x, int y, int w, int h, uint32_t rgb);
  // The stamp of this frame number (the only change).
  void Stamp(uint32_t frame);
  // Draws a new frame each time the compositor asks for one (about its refresh rate): the
  // next stamp (1, 2, ...) and a 200 x 200 box moving 8 pixels a frame, and calls committed
  // with its number once it is committed and flushed. nullptr stops.
  void Animate(std::function<void(uint32_t frame)> committed);
  std::vector<ClientInput> Input() const;
  std::string Typed() const;  // the text its key presses gave
  void Clear();
  // True once the window has keyboard and pointer focus.
  bool Focused() const;

  struct state;

 private:
  std::unique_ptr<state> s_;
};

}  // namespace platform
