// The viewer's terminal screen model: between the remote terminal's byte stream and the
// terminal window.
//
// A Screen wraps a VT emulator (libvterm) with 5000 lines of scroll-back of its own. It is fed
// the remote output (Write, Follow), turns the user's keys, typed text, pastes, clicks and
// wheel turns into the bytes the remote program expects (handed to the send callback), keeps
// a scroll-back position that stays on the same text while output arrives, and hands out
// drawable snapshots (View) and plain text (Text, All).
//
// Threads: every operation may be called from any thread; one lock serialises the feeding,
// the input and the snapshots. The send callback runs on the screen's own delivery thread,
// with all bytes gathered since the last call; the change callback runs after every
// operation that may change the screen or sends input, on the thread that made it. Neither
// runs under the screen's lock, so both may call back into the Screen. The Screen must not be
// destroyed from its send callback.
//
// Line indexes (Text, View.Top): 0 is the oldest scroll-back line of the main screen, the live
// rows follow from Past to Past + Rows - 1. The alternate screen has no scroll-back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/result.h"

namespace terminal {

// Key modifiers: other bits are ignored.
using Mods = uint8_t;
inline constexpr Mods ModShift = 1, ModCtrl = 2, ModAlt = 4;

// Text style bits of a run.
using Style = uint8_t;
inline constexpr Style StyleBold = 1, StyleFaint = 2, StyleItalic = 4, StyleUnderline = 8,
                       StyleStrike = 16;

inline constexpr int ScrollBack = 5000;  // lines kept above the main screen

// A cell position (column, row of the view) or, for Text, (column, line index).
struct Point {
  int X = 0;
  int Y = 0;
  bool operator==(const Point&) const = default;
};

// A placed part of a run: its characters start at column Col of the run and cover Cells.
struct Piece {
  std::string Text;
  int Col = 0;
  int Cells = 0;
  bool operator==(const Piece&) const = default;
};

// Equally styled adjacent cells of one row. Colours are 0xRRGGBB, or -1 for the default.
struct Run {
  std::string Text;  // the cells' characters; a cell without content gives one space
  int Cells = 0;     // columns covered
  int Fg = -1;
  int Bg = -1;
  terminal::Style Style = 0;
  // Byte offsets in Text of the characters the emulator stored in the cell of the character
  // before them (combining marks): they are drawn with that character and take no column.
  std::vector<uint32_t> joined;

  // Splits the run for drawing: characters trusted to be one cell wide stay together, every
  // other character stands alone at its exact column.
  std::vector<Piece> Pieces() const;

  bool operator==(const Run& o) const {
    return Text == o.Text && Cells == o.Cells && Fg == o.Fg && Bg == o.Bg && Style == o.Style;
  }
};

// A snapshot of the visible rows.
struct View {
  int Cols = 0;
  int Rows = 0;
  std::vector<std::vector<Run>> Lines;  // one list per visible row, top to bottom
  Point Cursor;                         // column, row of the view
  bool CursorOn = false;                // shown by the remote program and inside the view
  int Top = 0;                          // line index of the first visible row
  int Back = 0;                         // rows scrolled back
  int Past = 0;                         // scroll-back lines (0 on the alternate screen)
  std::string Title;                    // the title last set by the remote program
};

// The colour of base-palette entry i (0..15), used for the 16 basic colours.
int PaletteColour(int i);
inline constexpr int DefaultBackground = 0x0D1420, DefaultForeground = 0xD7DEE7;

class Screen : public base::Writer {
 public:
  using SendFunc = std::function<void(base::ByteView)>;
  using ChangeFunc = std::function<void()>;

  // A screen of cols x rows cells, clamped to 2..1000 x 1..500. send receives the bytes for the
  // remote terminal; change (may be empty) is told after every change.
  static std::unique_ptr<Screen> New(int cols, int rows, SendFunc send, ChangeFunc change);
  ~Screen() override;
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Ends the delivery of outgoing bytes: send is not called after it returns, except by a
  // call already under way.
  void Close();

  // Feeds remote output; always accepts everything.
  base::Result<size_t> Write(base::ByteView data) override;
  // Feeds what r gives, in blocks of 32 KiB, until a read fails; returns that error (also
  // the end of the stream).
  base::Error Follow(base::Reader& r);

  // Resizes (clamped as in New); false, and nothing changes, when the size is already that.
  // A resize shows the live screen.
  bool Resize(int cols, int rows);
  // Moves the view n lines back in time (negative: forward), within the scroll-back.
  void Scroll(int n);

  // Sends a named key ("enter", "tab", "backspace", "escape", "space", "up", "down", "left",
  // "right", "home", "end", "pageup", "pagedown", "insert", "delete", "f1".."f12") or one
  // printable character; false for anything else, and then nothing is sent.
  bool Key(std::string_view name, Mods mods);
  // Sends typed text (line feeds as carriage returns).
  void Type(std::string_view text);
  // Sends pasted text: line breaks as carriage returns, other control characters removed,
  // between bracketed-paste markers when the remote program asked for them.
  void Paste(std::string_view text);
  // Whether the remote program asked for mouse reports.
  bool Mouse();
  // A left-button press or release at a cell, reported while mouse reporting is on.
  void Click(bool down, Point at);
  // n wheel steps (positive: up): mouse reports when the program asked for them, else the
  // scroll-back on the main screen, else cursor keys (full-screen programs).
  void Wheel(int n, Point at);

  terminal::View View();
  // The text between two cells, given as (column, line index) in either order; lines end in
  // "\n" (but the last), without trailing spaces.
  std::string Text(Point from, Point to);
  // The whole text, scroll-back included, without trailing line feeds.
  std::string All();

  struct state;

 private:
  explicit Screen(std::unique_ptr<state> s);
  std::unique_ptr<state> s_;
};

}  // namespace terminal
