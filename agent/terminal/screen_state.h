// The inside of a Screen: the emulator, our scroll-back, the outgoing bytes.
#pragma once

#include <vterm.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/terminal/pen_filter.h"
#include "agent/terminal/terminal.h"

namespace terminal {

// Attribute bits of a stored cell.
inline constexpr uint8_t attrBold = 1, attrItalic = 2, attrReverse = 4, attrStrike = 8,
                         attrFaint = 16, attrConceal = 32;
inline constexpr int attrUnderlineShift = 6;  // two bits: the underline kind, 0 for none

// One cell as the view reads it, live or from the scroll-back.
struct cellData {
  uint32_t chars[VTERM_MAX_CHARS_PER_CELL] = {};
  int count = 0;  // characters in chars; 0 for a cell without content
  int width = 1;
  uint8_t attrs = 0;
  VTermColor fg{}, bg{};
};

// The attribute bits of an emulator cell.
uint8_t packAttrs(const VTermScreenCellAttrs& a);

// A scroll-back cell, kept small: the first character here, further (combining) characters
// in the line's extra list.
struct storedCell {
  uint32_t ch = 0;
  uint16_t more = 0;  // 1 + index in extra of [count, characters...]; 0 for none
  uint8_t width = 1;
  uint8_t attrs = 0;
  VTermColor fg{}, bg{};
};

struct storedLine {
  std::vector<storedCell> cells;  // without the blank default cells at its end
  std::vector<uint32_t> extra;
};

// The look of a cell as the view draws it.
struct cellLook {
  int fg = -1, bg = -1;
  Style style = 0;
};
int shade(const VTermColor& c);
cellLook look(const cellData& c);

struct Screen::state {
  // Guards everything below but the outgoing bytes.
  std::mutex mu;
  VTerm* vt = nullptr;
  VTermScreen* vs = nullptr;
  VTermState* vst = nullptr;
  ChangeFunc change;
  std::string title;
  int mouse = VTERM_PROP_MOUSE_NONE;  // the mouse reporting the remote program asked for
  bool alt = false;                   // the alternate screen is shown
  bool cursorVisible = true;
  int back = 0;
  std::deque<storedLine> sb;  // oldest first
  penFilter filter;
  std::string filtered;

  // The outgoing bytes, with a lock of their own: the emulator hands them over while mu is
  // held, the deliverer sends them after taking them here.
  std::mutex readyMu;
  std::condition_variable ready;
  std::string waiting;
  bool closed = false;
  SendFunc send;
  std::thread deliverer;

  // Callers waiting for mu. The remote output takes mu block after block; it first lets
  // these in, so that the view and the keys never wait behind a flood (a mutex is not fair).
  std::atomic<int> waiters{0};
  std::unique_lock<std::mutex> hold() {
    waiters.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock<std::mutex> l(mu);
    waiters.fetch_sub(1, std::memory_order_relaxed);
    return l;
  }
  void letOthersIn() const {
    while (waiters.load(std::memory_order_relaxed) > 0) std::this_thread::yield();
  }

  int past() const { return alt ? 0 : int(sb.size()); }
  bool mouseOn() const { return mouse != VTERM_PROP_MOUSE_NONE; }
  void queue(std::string_view bytes);
  // Runs f under mu, then tells change.
  void act(const std::function<void()>& f);

  int cols() const;
  int rows() const;
  // The cell at (line index, column); false where there is none.
  bool cellAt(int line, int col, cellData& out) const;
  std::vector<Run> line(int index) const;
  std::string text(Point from, Point to) const;
};

// The characters of a cell as UTF-8.
void appendChars(std::string& out, const cellData& c);

}  // namespace terminal
