/*
 * Turns live emulator cells and stored scroll-back lines into drawable rows and plain text. cellAt
 * picks the source by line index and gives both the same cell form; line merges cells of equal
 * look into runs for View, and text joins characters for Text and All. The public calls take the
 * screen's lock, while the state's methods here take none and rely on it being held.
 */
#include <algorithm>

#include "agent/terminal/screen_state.h"
#include "agent/terminal/terminal.h"
#include "base/json.h"

namespace terminal {

namespace {

constexpr int basePalette[16] = {
    0x1D2733, 0xE5534B, 0x3FB950, 0xD29922, 0x4C9BF5, 0xB083F0, 0x2FB7C0, 0xC8D1DB,
    0x66727F, 0xFF7B72, 0x6FDC82, 0xF0C04C, 0x7CB8FF, 0xD2A8FF, 0x56D4DD, 0xFFFFFF,
};

// Entries 16 to 255 of the xterm 256-colour palette: a 6x6x6 cube, then 24 greys.
int xtermColour(int i) {
  if (i >= 232) {
    int v = 8 + 10 * (i - 232);
    return v << 16 | v << 8 | v;
  }
  i -= 16;
  // The levels are 0, 95, 135, 175, 215 and 255. Entry 110 leaves 94, which splits into 2, 3 and 4
  // and gives 0x87AFD7.
  auto level = [](int v) { return v == 0 ? 0 : 55 + 40 * v; };
  return level(i / 36) << 16 | level(i / 6 % 6) << 8 | level(i % 6);
}

void fromStored(const storedLine& line, const storedCell& d, cellData& out) {
  out = cellData();
  if (d.ch != 0) {
    out.chars[0] = d.ch;
    out.count = 1;
    if (d.more) {
      // more is an index into extra plus one, so 0 can mean no further characters. The entry there
      // is a count, with the characters after it.
      size_t at = d.more - 1;
      size_t n = std::min<size_t>(line.extra[at], VTERM_MAX_CHARS_PER_CELL - 1);
      for (size_t k = 0; k < n; ++k) out.chars[out.count++] = line.extra[at + 1 + k];
    }
  }
  out.width = d.width;
  out.attrs = d.attrs;
  out.fg = d.fg;
  out.bg = d.bg;
}

void fromLive(const VTermScreenCell& v, cellData& out) {
  out = cellData();
  // A cell's list of characters ends at the first 0; the second column of a wide character
  // holds a marker instead of characters.
  if (v.chars[0] != 0 && v.chars[0] != 0xFFFFFFFFu) {
    while (out.count < VTERM_MAX_CHARS_PER_CELL && v.chars[out.count]) {
      out.chars[out.count] = v.chars[out.count];
      ++out.count;
    }
  }
  out.width = std::max(1, int(v.width));
  out.attrs = packAttrs(v.attrs);
  out.fg = v.fg;
  out.bg = v.bg;
}

void trimSpaces(std::string& s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
}

}  // namespace

// Wraps any index into the table, negative ones too: -1 gives entry 15.
int PaletteColour(int i) { return basePalette[((i % 16) + 16) % 16]; }

int shade(const VTermColor& c) {
  // Tested first, because a default colour also carries an RGB or palette value that would
  // otherwise be used.
  if (VTERM_COLOR_IS_DEFAULT_FG(&c) || VTERM_COLOR_IS_DEFAULT_BG(&c)) return -1;
  if (VTERM_COLOR_IS_INDEXED(&c)) {
    int i = c.indexed.idx;
    return i < 16 ? basePalette[i] : xtermColour(i);
  }
  return c.rgb.red << 16 | c.rgb.green << 8 | c.rgb.blue;
}

cellLook look(const cellData& c) {
  cellLook l;
  l.fg = shade(c.fg);
  l.bg = shade(c.bg);
  if (c.attrs & attrBold) l.style |= StyleBold;
  if (c.attrs & attrFaint) l.style |= StyleFaint;
  if (c.attrs & attrItalic) l.style |= StyleItalic;
  if ((c.attrs >> attrUnderlineShift) & 3) l.style |= StyleUnderline;
  if (c.attrs & attrStrike) l.style |= StyleStrike;
  // A swapped -1 would mean the other default, so defaults become fixed colours: red on default
  // turns into DefaultBackground on red.
  if (c.attrs & attrReverse) {
    int fg = l.bg == -1 ? DefaultBackground : l.bg;
    int bg = l.fg == -1 ? DefaultForeground : l.fg;
    l.fg = fg;
    l.bg = bg;
  }
  // Comes after the swap, so that reversed text is hidden in the background it is drawn on.
  if (c.attrs & attrConceal) l.fg = l.bg == -1 ? DefaultBackground : l.bg;
  return l;
}

void appendChars(std::string& out, const cellData& c) {
  for (int i = 0; i < c.count; ++i) base::AppendUtf8(out, char32_t(c.chars[i]));
}

// With 6 scroll-back lines, index 8 is live row 2. Outside the cells, also past the end of a short
// stored line, it returns false and leaves out unchanged.
bool Screen::state::cellAt(int index, int col, cellData& out) const {
  if (index < 0 || col < 0) return false;
  int p = past();
  if (index < p) {
    const storedLine& line = sb[size_t(index)];
    if (size_t(col) >= line.cells.size()) return false;
    fromStored(line, line.cells[size_t(col)], out);
    return true;
  }
  int row = index - p;
  if (row >= rows() || col >= cols()) return false;
  VTermScreenCell v;
  if (!vterm_screen_get_cell(vs, VTermPos{row, col}, &v)) return false;
  fromLive(v, out);
  return true;
}

std::vector<Run> Screen::state::line(int index) const {
  std::vector<Run> runs;
  const int width = cols();
  cellData cd;
  std::string text;
  for (int col = 0; col < width;) {
    cellLook l;
    int cells = 1;
    text.clear();
    size_t firstJoined = 0;  // characters from this one on share the cell of the first
    if (cellAt(index, col, cd)) {
      l = look(cd);
      // A wide character cut by the right edge counts only the columns that are left.
      cells = std::min(cd.width, width - col);
      if (cd.count == 0) {
        text = " ";
      } else {
        base::AppendUtf8(text, char32_t(cd.chars[0]));
        firstJoined = text.size();
        for (int i = 1; i < cd.count; ++i) base::AppendUtf8(text, char32_t(cd.chars[i]));
      }
    } else {
      text = " ";
    }
    if (runs.empty() || runs.back().Fg != l.fg || runs.back().Bg != l.bg ||
        runs.back().Style != l.style) {
      Run r;
      r.Fg = l.fg;
      r.Bg = l.bg;
      r.Style = l.style;
      runs.push_back(std::move(r));
    }
    Run& r = runs.back();
    if (cd.count > 1 && firstJoined) {
      // Offsets of the characters after the first of this cell.
      std::string_view rest(text);
      size_t at = firstJoined;
      while (at < rest.size()) {
        // The cell's text is appended only later, so offsets start from the run's present length.
        r.joined.push_back(uint32_t(r.Text.size() + at));
        size_t n = 1;
        base::DecodeUtf8(rest, at, &n);
        at += n;
      }
    }
    r.Text += text;
    r.Cells += cells;
    col += cells;
    cd = cellData();
  }
  if (!runs.empty()) {
    Run& last = runs.back();
    // Only blanks that would show nothing are cut. Each is one byte and one column, so "hi there"
    // in 20 columns goes from 20 cells to 8, and a blank row ends without runs.
    if (last.Bg == -1 && !(last.Style & (StyleUnderline | StyleStrike))) {
      size_t before = last.Text.size();
      trimSpaces(last.Text);
      last.Cells -= int(before - last.Text.size());
      while (!last.joined.empty() && last.joined.back() >= last.Text.size()) last.joined.pop_back();
      if (last.Text.empty()) runs.pop_back();
    }
  }
  return runs;
}

std::string Screen::state::text(Point from, Point to) const {
  Point start = from, end = to;
  if (to.Y < from.Y || (to.Y == from.Y && to.X < from.X)) std::swap(start, end);
  const int width = cols();
  const int limit = past() + rows();
  std::string out;
  cellData cd;
  for (int i = std::max(start.Y, 0); i <= end.Y && i < limit; ++i) {
    int first = (i == start.Y && start.X >= 0) ? start.X : 0;
    int last = i == end.Y ? end.X : width - 1;
    // Beyond the cells of the line there are only spaces, which are trimmed anyway.
    int cellsHere = width;
    if (i < past()) cellsHere = std::max(width, int(sb[size_t(i)].cells.size()));
    last = std::min(last, cellsHere - 1);
    std::string s;
    for (int c = first; c <= last;) {
      if (cellAt(i, c, cd) && cd.count > 0) {
        appendChars(s, cd);
        // Steps over the second column of a wide character, which would otherwise add a space.
        c += std::max(1, cd.width);
      } else {
        s += ' ';
        ++c;
      }
    }
    trimSpaces(s);
    if (i != std::max(start.Y, 0)) out += '\n';
    out += s;
  }
  return out;
}

View Screen::View() {
  std::unique_lock<std::mutex> l = s_->hold();
  state& s = *s_;
  terminal::View v;
  v.Past = s.past();
  // The alternate screen has no scroll-back, so back drops to 0 there. The clamp stays in the
  // state after this call.
  s.back = std::min(s.back, v.Past);
  v.Back = s.back;
  v.Cols = s.cols();
  v.Rows = s.rows();
  v.Top = v.Past - v.Back;
  v.Lines.reserve(size_t(v.Rows));
  for (int r = 0; r < v.Rows; ++r) v.Lines.push_back(s.line(v.Top + r));
  VTermPos pos;
  vterm_state_get_cursorpos(s.vst, &pos);
  // Scrolling back pushes the live rows down: 3 lines back, live row 4 is view row 7, outside a
  // view of 5 rows.
  v.Cursor = Point{std::min(pos.col, v.Cols - 1), v.Back + pos.row};
  v.CursorOn = s.cursorVisible && v.Cursor.Y < v.Rows;
  v.Title = s.title;
  return v;
}

std::string Screen::Text(Point from, Point to) {
  std::unique_lock<std::mutex> l = s_->hold();
  return s_->text(from, to);
}

std::string Screen::All() {
  std::unique_lock<std::mutex> l = s_->hold();
  // Screen::Text would lock the non-recursive mutex again. Blank rows below the output leave
  // trailing line feeds, which are removed next.
  std::string out = s_->text(Point{0, 0}, Point{s_->cols() - 1, s_->past() + s_->rows() - 1});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace terminal
