// The terminal view: a terminal Screen drawn as monospace cells, with its selection, keys,
// clicks and wheel.
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "client/internal/ui/kit/kit.h"
#include "client/internal/ui/session/live/live_keys.h"
#include "client/internal/ui/terminal/terminal_window.h"

namespace ui {

namespace {

// The delay from the first unreported change to its redraw, which limits output-driven redraws to
// about 60 a second.
constexpr auto redrawEvery = std::chrono::milliseconds(16);
const QColor background(13, 20, 32);
const QColor defaultInk(215, 222, 231);
const QColor selectionColour(43, 92, 148);
const QColor cursorColour(20, 200, 138);
const QColor barColour(255, 255, 255, 90);

// Splits 0xRRGGBB, so 0x2B5C94 becomes (43, 92, 148). The value −1 stands for a default colour and
// is handled by build before it gets here.
QColor rgb(int c) { return QColor((c >> 16) & 0xff, (c >> 8) & 0xff, c & 0xff); }

// Super has no counterpart here and is dropped; keyPressEvent keeps its combinations from the
// shell.
terminal::Mods held(Qt::KeyboardModifiers m) {
  terminal::Mods out = 0;
  if (m & Qt::ShiftModifier) out |= terminal::ModShift;
  if (m & Qt::ControlModifier) out |= terminal::ModCtrl;
  if (m & Qt::AltModifier) out |= terminal::ModAlt;
  return out;
}

// Translates the two key names that the Screen spells differently from remoteKeyName; others pass
// unchanged.
std::string alias(std::string_view remote) {
  if (remote == "return") return "enter";
  if (remote == "forward_delete") return "delete";
  return std::string(remote);
}

// Decides what a double click gathers into one word. The ASCII punctuation listed lets paths and
// web addresses be taken whole; beyond ASCII, Unicode letters and digits count.
bool wordChar(const std::string& s) {
  if (s.empty()) return false;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c >= 0x80) {
    QString q = QString::fromUtf8(s.data(), qsizetype(s.size()));
    return !q.isEmpty() && q.at(0).isLetterOrNumber();
  }
  return std::isalnum(c) || std::string_view("_-./~:@%+=").find(char(c)) != std::string_view::npos;
}

}  // namespace

// The life block is shared with delayed redraws and can outlive the view, so they ask it whether
// the view still exists.
terminalView::terminalView(float t) : text(t), life_(std::make_shared<life>()) {
  life_->view = this;
  setObjectName("terminalView");
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::IBeamCursor);
  // Promises Qt that every pixel is painted, which paintEvent keeps by filling the whole rectangle
  // first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_InputMethodEnabled, false);
  // Cells run left to right whatever the interface's language.
  setLayoutDirection(Qt::LeftToRight);
  measure();
}

// A redraw still waiting in the queue sees this flag and leaves the destroyed view alone.
terminalView::~terminalView() { life_->gone = true; }

// Must run again whenever the text size changes, since layout, hit testing and fit all divide or
// multiply by the cell size.
void terminalView::measure() {
  QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  f.setPointSizeF(text);
  f.setStyleHint(QFont::Monospace);
  for (int i = 0; i < 4; i++) {
    fonts_[i] = f;
    // Bit 0 of the index means bold and bit 1 italic; build computes its font numbers the same
    // way.
    fonts_[i].setBold(i & 1);
    fonts_[i].setItalic(i & 2);
    // Resolved now, so that the first bold or italic output does not wait for its font.
    (void)QFontMetricsF(fonts_[i]).ascent();
  }
  QFontMetricsF fm(f);
  // Averaging over 100 letters keeps the fraction of a pixel: 843 pixels give a cell of 8.43,
  // where rounding to 8 would shift column 80 by 34 pixels.
  cell = QSizeF(fm.horizontalAdvance(QString(100, QLatin1Char('M'))) / 100.0, fm.height());
}

// Does nothing until there is a screen and a size. When Resize reports no change, the selection
// stays and the callback is not called.
void terminalView::fit() {
  if (!screen || (width() == 0 && height() == 0)) return;
  int cols = int((width() - 2 * margin) / cell.width());
  int rows = int((height() - 2 * margin) / cell.height());
  if (!screen->Resize(cols, rows)) return;
  // The selection's ends are line and column numbers of the old layout.
  marked = false;
  if (resized) resized(std::max(cols, 2), std::max(rows, 1));
}

// A step of 0 restores the default size; other steps are added in points and clamped. The cell
// must be measured before fit counts how many fit, and the refresh then lays out with both.
void terminalView::zoom(int step) {
  text = step == 0 ? defaultText : std::clamp(text + float(step), minText, maxText);
  measure();
  fit();
  refresh();
}

// Merges bursts of output: the first call claims the pending flag and schedules one redraw, and
// further calls return at once until it runs. The atomic exchange lets only one of several
// simultaneous callers schedule it.
void terminalView::changed() {
  bool expected = false;
  if (!life_->pending.compare_exchange_strong(expected, true)) return;
  // The tasks capture this pointer and not the view, which may be destroyed while they wait.
  std::shared_ptr<life> l = life_;
  (void)base::RunAt(base::SteadyClock::now() + redrawEvery, [l] {
    kit::DoOnMain([l] {
      // Cleared before the snapshot is taken, so a change that arrives during the refresh
      // schedules another redraw.
      l->pending = false;
      if (l->gone || !l->view) return;
      l->view->refresh();
    });
  });
}

// Ends the delayed redraws while the view itself still exists.
void terminalView::close() { life_->gone = true; }

// Takes one snapshot that painting, hit testing and selection then share, so they agree with each
// other even if the screen has moved on.
void terminalView::refresh() {
  if (!screen) return;
  shown = screen->View();
  redraws.fetch_add(1, std::memory_order_relaxed);
  build();
  update();
}

// Lays the snapshot out into the reused boxes and texts.
void terminalView::build() {
  // Only the counts go back to zero. The lists keep their old entries for reuse, so paintEvent
  // must stop at the counts and not at the list sizes.
  backN_ = foreN_ = textN_ = 0;
  auto addBox = [](std::vector<box>& list, size_t& n, QRectF r, QColor c) {
    if (n == list.size()) list.push_back({});
    list[n].r = r;
    list[n].c = c;
    n++;
  };
  double cw = cell.width(), ch = cell.height();
  for (int j = 0; j < int(shown.Lines.size()); j++) {
    double y = margin + ch * j;
    // The column reached so far, advanced by each run's cells and not by its characters.
    int s = 0;
    for (const auto& run : shown.Lines[j]) {
      double x = margin + cw * s;
      double w = cw * run.Cells;
      // A default background needs no box, because the base fill already shows it.
      if (run.Bg != -1) addBox(back_, backN_, QRectF(x, y, w, ch), rgb(run.Bg));
      QColor ink = run.Fg == -1 ? defaultInk : rgb(run.Fg);
      if (run.Style & terminal::StyleFaint) ink.setAlpha(150);
      // A blank run skips only its text; its background, underline and strike are still drawn.
      if (!base::TrimSpace(run.Text).empty()) {
        for (const auto& piece : run.Pieces()) {
          if (base::TrimSpace(piece.Text).empty()) continue;
          if (textN_ == texts_.size()) texts_.push_back({});
          text_& t = texts_[textN_++];
          // Every piece is placed at its own column, so differences between glyph and cell widths
          // do not add up along the line.
          t.at = QPointF(x + cw * piece.Col, y);
          // The slot may hold the same bytes from the last layout, and then its decoded string is
          // kept.
          if (t.bytes != piece.Text) {
            t.bytes = piece.Text;
            t.s = QString::fromUtf8(piece.Text.data(), qsizetype(piece.Text.size()));
          }
          t.c = ink;
          t.font = ((run.Style & terminal::StyleBold) ? 1 : 0) |
                   ((run.Style & terminal::StyleItalic) ? 2 : 0);
        }
      }
      if (run.Style & terminal::StyleUnderline) {
        addBox(fore_, foreN_, QRectF(x, y + 0.9 * ch, w, 1), ink);
      }
      if (run.Style & terminal::StyleStrike) {
        addBox(fore_, foreN_, QRectF(x, y + 0.52 * ch, w, 1), ink);
      }
      s += run.Cells;
    }
  }
  // Added after the runs' backgrounds so that it covers them, yet in the list painted before the
  // text, which stays readable.
  if (marked) {
    terminal::Point a = from, b = to;
    // An upward or leftward drag leaves the end before the start, so local copies are put in
    // reading order.
    if (b.Y < a.Y || (b.Y == a.Y && b.X < a.X)) std::swap(a, b);
    for (int r = 0; r < shown.Rows; r++) {
      int line = shown.Top + r;
      if (line < a.Y || line > b.Y) continue;
      int c0 = line == a.Y ? a.X : 0;
      int c1 = line == b.Y ? b.X + 1 : shown.Cols;
      addBox(back_, backN_, QRectF(margin + cw * c0, margin + ch * r, cw * (c1 - c0), ch),
             selectionColour);
    }
  }
}

// Paints from the bottom up: backgrounds and selection, text, underlines and strikes, cursor,
// scroll bar. It reads only the prepared lists and the snapshot, never the screen.
void terminalView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setLayoutDirection(Qt::LeftToRight);
  p.fillRect(rect(), background);
  for (size_t i = 0; i < backN_; i++) p.fillRect(back_[i].r, back_[i].c);
  // Text is drawn from its baseline, and one ascent for all four fonts keeps bold and italic on
  // the same line as the rest.
  double ascent = QFontMetricsF(fonts_[0]).ascent();
  int font = -1;
  for (size_t i = 0; i < textN_; i++) {
    const text_& t = texts_[i];
    // The font is set only when it changes between pieces.
    if (t.font != font) {
      font = t.font;
      p.setFont(fonts_[font]);
    }
    p.setPen(t.c);
    p.drawText(QPointF(t.at.x(), t.at.y() + ascent), t.s);
  }
  for (size_t i = 0; i < foreN_; i++) p.fillRect(fore_[i].r, fore_[i].c);
  if (shown.CursorOn) {
    QRectF c(margin + cell.width() * shown.Cursor.X, margin + cell.height() * shown.Cursor.Y,
             cell.width(), cell.height());
    // With focus the cursor is filled, translucent so the character shows through; without it only
    // the outline remains.
    if (focused) {
      QColor f = cursorColour;
      f.setAlpha(150);
      p.fillRect(c, f);
    }
    p.setPen(QPen(cursorColour, 1));
    // The inset by half a pixel keeps the one-pixel outline inside the cell.
    p.drawRect(c.adjusted(0.5, 0.5, -0.5, -0.5));
  }
  if (shown.Back > 0) {
    // The bar's share of the height is that of the visible rows: 24 rows with 76 past lines in 500
    // pixels give 120. The floor of 24 pixels keeps it visible in a long history.
    double h = std::max(double(shown.Rows) * height() / double(shown.Past + shown.Rows), 24.0);
    double y = (height() - h) * shown.Top / double(std::max(shown.Past, 1));
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(barColour);
    p.drawRoundedRect(QRectF(width() - 6, y, 4, h), 2, 2);
  }
}

void terminalView::resizeEvent(QResizeEvent*) {
  fit();
  refresh();
}

// Gives a cell of the visible area, so callers add shown.Top for a line of the whole history.
// Positions outside are clamped to the edge cells, which lets a drag leave the view.
terminal::Point terminalView::cellAt(QPointF p) const {
  int cols = std::max(shown.Cols, 1), rows = std::max(shown.Rows, 1);
  int c = std::clamp(int((p.x() - margin) / cell.width()), 0, cols - 1);
  int r = std::clamp(int((p.y() - margin) / cell.height()), 0, rows - 1);
  return {c, r};
}

std::string terminalView::selected() {
  if (!marked || !screen) return {};
  return screen->Text(from, to);
}

void terminalView::selectAll() {
  from = {0, 0};
  to = {shown.Cols - 1, shown.Rows + shown.Past - 1};
  marked = true;
  refresh();
}

void terminalView::copy() {
  std::string s = selected();
  if (!s.empty() && copied) copied(s);
}

void terminalView::insert() {
  std::string s = paste ? paste() : std::string();
  if (s.empty() || !screen) return;
  clearSelection();
  screen->Paste(s);
}

void terminalView::clearSelection() {
  if (!marked) return;
  marked = false;
  refresh();
}

// False tells keyPressEvent that the key was not taken, and it goes on to treat it as a character.
bool terminalView::press(const std::string& name, Qt::KeyboardModifiers mods) {
  auto remote = remoteKeyName(name);
  if (!remote || !screen) return false;
  clearSelection();
  return screen->Key(alias(*remote), held(mods));
}

// The order decides who gets a key: lone modifiers are ignored, then come paste, the window's
// commands, named keys, control characters and finally typed text.
void terminalView::keyPressEvent(QKeyEvent* e) {
  if (!screen) return;
  // Drops other flags, such as the keypad's, which would spoil the exact comparison with Shift
  // below.
  Qt::KeyboardModifiers m = e->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier |
                                              Qt::AltModifier | Qt::MetaModifier);
  int key = e->key();
  std::string name = toolkitKeyName(*e);
  if (isModifierKey(name)) return;
  // Shift+Insert pastes.
  if (key == Qt::Key_Insert && m == Qt::ShiftModifier) {
    insert();
    return;
  }
  // The window's commands: Ctrl+Shift (or Super) with a key.
  bool command = (m & Qt::MetaModifier) ||
                 ((m & Qt::ControlModifier) && (m & Qt::ShiftModifier) && !(m & Qt::AltModifier));
  if (command) {
    switch (key) {
      // With Shift held the key may arrive as its shifted symbol, so both forms are accepted here
      // and for the other zoom keys.
      case Qt::Key_Minus:
      case Qt::Key_Underscore:
        zoom(-1);
        return;
      case Qt::Key_Plus:
      case Qt::Key_Equal:
        zoom(1);
        return;
      case Qt::Key_0:
      case Qt::Key_ParenRight:
        zoom(0);
        return;
      case Qt::Key_A:
        selectAll();
        return;
      case Qt::Key_C:
        copy();
        return;
      case Qt::Key_N:
      case Qt::Key_T:
        if (again) again();
        return;
      case Qt::Key_V:
        insert();
        return;
      default:
        break;
    }
    // Super combinations end here even when unknown, while an unknown Ctrl+Shift key goes on to
    // the shell.
    if (m & Qt::MetaModifier) return;
  }
  // Named keys go to the shell (Space arrives as a typed character).
  if (name != "Space" && press(name, m)) return;
  // Control with a character: a control character.
  if ((m & Qt::ControlModifier) && !(m & Qt::AltModifier)) {
    std::string c;
    // Taken from the key code, because the event's text for Control with a letter is already a
    // control character.
    if (key >= Qt::Key_A && key <= Qt::Key_Z) {
      c = std::string(1, char('a' + (key - Qt::Key_A)));
    } else if (key >= 0x20 && key < 0x7f) {
      c = std::string(1, char(std::tolower(key)));
    }
    if (!c.empty()) {
      clearSelection();
      screen->Key(c, held(m));
    }
    return;
  }
  QString t = e->text();
  if (t.isEmpty()) return;
  std::string typedText;
  for (QChar ch : t) {
    if (ch.unicode() < 32 || ch.unicode() == 127) continue;
    typedText += kit::Utf8(QString(ch));
  }
  if (typedText.empty()) return;
  clearSelection();
  // Alt must travel with the character, so it goes through Key; plain text needs no modifiers.
  if (m & Qt::AltModifier) {
    screen->Key(typedText, held(m));
  } else {
    screen->Type(typedText);
  }
}

void terminalView::mousePressEvent(QMouseEvent* e) {
  if (focus) focus();
  if (e->button() != Qt::LeftButton || !screen) return;
  terminal::Point c = cellAt(e->position());
  // A program that asked for the mouse gets the click, unless Shift is held to select text
  // instead.
  if (screen->Mouse() && !(e->modifiers() & Qt::ShiftModifier)) {
    mouse = true;
    screen->Click(true, c);
    return;
  }
  marked = false;
  // Stored as a line of the whole history, so the selection stays on its text when the view
  // scrolls. Nothing is marked until the mouse moves, so a plain click just clears.
  from = {c.X, shown.Top + c.Y};
  drag = true;
  refresh();
}

void terminalView::mouseMoveEvent(QMouseEvent* e) {
  if (!drag || !screen) return;
  // Each move above or below the view scrolls by one line. The new snapshot must come before the
  // cell is worked out, because shown.Top has changed.
  if (e->position().y() < 0) {
    screen->Scroll(1);
    shown = screen->View();
  } else if (e->position().y() > height()) {
    screen->Scroll(-1);
    shown = screen->View();
  }
  terminal::Point c = cellAt(e->position());
  to = {c.X, shown.Top + c.Y};
  marked = true;
  refresh();
}

void terminalView::mouseReleaseEvent(QMouseEvent* e) {
  // The flag set by the press decides, so the program gets its release even if Shift was pressed
  // in the meantime.
  if (mouse && screen) {
    mouse = false;
    screen->Click(false, cellAt(e->position()));
  }
  drag = false;
}

// Grows the selection from the clicked cell both ways, one cell at a time, while word characters
// follow. It stops at the line's ends, and a click on anything else selects nothing.
void terminalView::mouseDoubleClickEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || !screen) return;
  terminal::Point c = cellAt(e->position());
  int line = shown.Top + c.Y;
  auto at = [&](int col) { return wordChar(screen->Text({col, line}, {col, line})); };
  if (!at(c.X)) return;
  from = to = {c.X, line};
  while (from.X > 0 && at(from.X - 1)) from.X--;
  while (to.X < shown.Cols - 1 && at(to.X + 1)) to.X++;
  marked = true;
  // Small movements before the button is released must not replace the word by a drag selection.
  drag = false;
  refresh();
}

void terminalView::contextMenuEvent(QContextMenuEvent* e) {
  if (menu) menu(e->globalPos());
}

void terminalView::wheelEvent(QWheelEvent* e) {
  if (!screen) return;
  // Touchpads report pixels; a wheel notch reports 120 units and counts as three lines.
  double dy = !e->pixelDelta().isNull() ? e->pixelDelta().y()
                                        : e->angleDelta().y() / 120.0 * 3 * cell.height();
  // Parts of a line are carried over: three events of 0.4 lines add up to 1.2, which scrolls one
  // line and keeps 0.2. Truncation towards zero treats both directions alike.
  rest += float(dy / cell.height());
  int n = int(rest);
  if (n == 0) return;
  rest -= float(n);
  terminal::Point c = cellAt(e->position());
  screen->Wheel(n, c);
  e->accept();
}

void terminalView::focusInEvent(QFocusEvent*) {
  // Only the cursor's look depends on focus, so a repaint without a new snapshot is enough.
  focused = true;
  update();
}

void terminalView::focusOutEvent(QFocusEvent*) {
  focused = false;
  update();
}

}  // namespace ui
