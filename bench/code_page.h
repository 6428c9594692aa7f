// The benchmark's X client: a code editor's page drawn on an X display the way a real client
// draws it, for the live session over real X11 capture.
//
// The page has the layout of the synthetic code page: monospace text (a TrueType font from
// fontconfig, anti-aliased by FreeType), syntax-coloured, in several line sizes, on a light
// background over 56 % of the screen, scrolling 4 pixels a frame; a textured 160 x 120 box
// bouncing 8 pixels a frame over the whole screen; a desktop behind. Frame n is composed in a
// shared-memory image and put into a full-screen window at start + n / fps, in one request
// for the rectangle around what changed (the page, the box's old and new place), so that a
// grab never shows half a frame; a late frame is skipped, as a real client would. Every frame
// carries its number in the synthetic desktop's stamp (platform::StampWord) in the top-left corner,
// so that a viewer can read which frame it shows.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bench {

struct pageRect {
  int x = 0, y = 0, w = 0, h = 0;
};

// The page's pixels (0x00RRGGBB), independent of any display.
class codePage {
 public:
  codePage();
  ~codePage();
  // Lays the page out for a w x h screen and renders its text; false (with why) when no
  // monospace font can be loaded.
  bool prepare(int w, int h, std::string* why);
  // Draws frame n into px (stride in pixels) over frame n - 1 (or anything, when full), and
  // gives the rectangles it changed.
  std::vector<pageRect> draw(int64_t n, uint32_t* px, int stride, bool full);

  struct state;

 private:
  std::unique_ptr<state> s_;
};

using drawnFn = std::function<void(uint32_t frame, std::chrono::steady_clock::time_point at)>;

// Shows the page on display (empty: $DISPLAY) at fps until `length` has passed or *stop is
// set; drawn(n, at) for each frame as its picture is composed and its drawing goes to the
// server (at: then), before the server can show it; shown(n, at), when given, once the server
// answered a request sent after the drawing (at: then), so that the frame is on the screen.
// False (with why) when the display, MIT-SHM or the font is missing.
bool ShowCodePage(const std::string& display, int fps, std::chrono::steady_clock::duration length,
                  const std::atomic<bool>* stop, const drawnFn& drawn, std::string* why,
                  const drawnFn& shown = nullptr);

}  // namespace bench
