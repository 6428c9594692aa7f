/*
 * Feeds remote output to a terminal emulator and turns keys, text and mouse events into bytes for
 * the remote program. Write sends output through the pen filter to the emulator, which calls back
 * during that call to store scroll-back lines, note modes and queue answers. Emulator work runs
 * under mu, mostly through act, which calls change after unlocking. Outgoing bytes gather under a
 * second lock, readyMu, which may be taken while mu is held, and one deliverer thread sends them
 * holding neither. Keys, typed text and pastes set back to 0, the live screen.
 */
#include <algorithm>
#include <array>
#include <cstring>

#include "agent/terminal/screen_state.h"
#include "agent/terminal/terminal.h"
#include "base/json.h"

namespace terminal {

namespace {

constexpr size_t feedPiece = 2048;     // bytes per emulator write
constexpr size_t followBlock = 32768;  // bytes per read of the remote output
constexpr int wheelMax = 50;           // wheel events sent for one turn
// Sizes: at least 2 x 1; at most what the host's terminal takes, so that a wrong size cannot
// make the emulator allocate without bound.
constexpr int minCols = 2, maxCols = 1000, minRows = 1, maxRows = 500;

// The text without its invalid UTF-8.
std::string validText(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    char32_t c = base::DecodeUtf8(s, i, &n);
    // U+FFFD of length one marks a byte that did not decode. A real U+FFFD in the text takes three
    // bytes and stays.
    if (!(c == 0xFFFD && n == 1)) out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

// The underline kind fills the top two bits, so bold with underline kind 2 gives 1 + (2 << 6) =
// 129. All eight bits are in use; another attribute needs a wider field in the stored cells.
uint8_t packAttrs(const VTermScreenCellAttrs& a) {
  uint8_t bits = 0;
  if (a.bold) bits |= attrBold;
  if (a.italic) bits |= attrItalic;
  if (a.reverse) bits |= attrReverse;
  if (a.strike) bits |= attrStrike;
  if (a.font & penFilter::fontFaint) bits |= attrFaint;
  if (a.font & penFilter::fontConceal) bits |= attrConceal;
  bits |= uint8_t((a.underline & 3) << attrUnderlineShift);
  return bits;
}

namespace {

// Reverses packAttrs and leaves the other fields of a alone, so the caller has to zero them first.
void unpackAttrs(uint8_t bits, VTermScreenCellAttrs& a) {
  a.bold = (bits & attrBold) != 0;
  a.italic = (bits & attrItalic) != 0;
  a.reverse = (bits & attrReverse) != 0;
  a.strike = (bits & attrStrike) != 0;
  a.font = ((bits & attrFaint) ? penFilter::fontFaint : 0) |
           ((bits & attrConceal) ? penFilter::fontConceal : 0);
  a.underline = (bits >> attrUnderlineShift) & 3;
}

// The emulator marks the right half of a wide character with 0xFFFFFFFF in chars[0]; like 0, that
// is no character to store.
bool hasContent(uint32_t first) { return first != 0 && first != 0xFFFFFFFFu; }

// Called by the emulator when a line leaves the top of the screen, with mu already held. The
// emulator callbacks here must not lock mu themselves, as a std::mutex is not recursive.
int onPushLine(int cols, const VTermScreenCell* cells, void* user) {
  auto* s = static_cast<Screen::state*>(user);
  // The blank default cells at the line's end are not kept.
  int n = cols;
  while (n > 0) {
    const VTermScreenCell& v = cells[n - 1];
    if (hasContent(v.chars[0]) || packAttrs(v.attrs) != 0 || !VTERM_COLOR_IS_DEFAULT_BG(&v.bg))
      break;
    --n;
  }
  // A full scroll-back hands its oldest line over for the new one: a flood of output scrolls
  // without allocating.
  storedLine line;
  if (s->sb.size() >= size_t(ScrollBack)) {
    line = std::move(s->sb.front());
    s->sb.pop_front();
  }
  line.cells.resize(size_t(n));
  // A recycled line may have been much longer. With n = 10, a capacity above 52 cells is given
  // back; smaller surpluses are kept for reuse.
  if (line.cells.capacity() > 2 * size_t(n) + 32) line.cells.shrink_to_fit();
  line.extra.clear();
  for (int c = 0; c < n; ++c) {
    const VTermScreenCell& v = cells[c];
    storedCell& d = line.cells[size_t(c)];
    d.ch = 0;
    d.more = 0;
    if (hasContent(v.chars[0])) {
      d.ch = v.chars[0];
      int k = 1;
      while (k < VTERM_MAX_CHARS_PER_CELL && v.chars[k]) ++k;
      // For an e with U+0301 as the line's first such cell, ch is the e, extra becomes [1, 0x301]
      // and more is 1. The index is stored plus one so that 0 can mean none. At 1000 columns with
      // up to six entries each, it fits 16 bits.
      if (k > 1) {
        d.more = uint16_t(line.extra.size() + 1);
        line.extra.push_back(uint32_t(k - 1));
        line.extra.insert(line.extra.end(), v.chars + 1, v.chars + k);
      }
    }
    d.width = uint8_t(std::max(1, int(v.width)));
    d.attrs = packAttrs(v.attrs);
    d.fg = v.fg;
    d.bg = v.bg;
  }
  s->sb.push_back(std::move(line));
  return 1;
}

// Gives the newest stored line back when the emulator needs one, as when Resize adds rows;
// returning 0 says there is none. The emulator's buffer is filled for all cols columns, whatever
// the stored length.
int onPopLine(int cols, VTermScreenCell* cells, void* user) {
  auto* s = static_cast<Screen::state*>(user);
  if (s->sb.empty()) return 0;
  const storedLine& line = s->sb.back();
  VTermColor fg, bg;
  vterm_state_get_default_colors(s->vst, &fg, &bg);
  for (int c = 0; c < cols; ++c) {
    VTermScreenCell& v = cells[c];
    std::memset(&v, 0, sizeof v);
    v.width = 1;
    v.fg = fg;
    v.bg = bg;
    // Columns trimmed by onPushLine, or beyond the old width, stay blank in the default colours.
    if (size_t(c) >= line.cells.size()) continue;
    const storedCell& d = line.cells[size_t(c)];
    v.chars[0] = d.ch;
    if (d.more) {
      // At most five more, so the emulator always finds the list's end.
      size_t at = d.more - 1;
      size_t n = std::min<size_t>(line.extra[at], VTERM_MAX_CHARS_PER_CELL - 2);
      for (size_t k = 0; k < n; ++k) v.chars[1 + k] = line.extra[at + 1 + k];
    }
    // A wide character cut by a narrower screen keeps inside the line.
    v.width = char(c == cols - 1 ? 1 : d.width);
    unpackAttrs(d.attrs, v.attrs);
    v.fg = d.fg;
    v.bg = d.bg;
  }
  // The reference line ends here, so the cells must be copied out before this.
  s->sb.pop_back();
  return 1;
}

int onProp(VTermProp prop, VTermValue* val, void* user) {
  auto* s = static_cast<Screen::state*>(user);
  switch (prop) {
    case VTERM_PROP_TITLE:
      s->title = validText(val->string ? val->string : "");
      break;
    case VTERM_PROP_MOUSE:
      s->mouse = val->number;
      break;
    case VTERM_PROP_ALTSCREEN:
      s->alt = val->boolean != 0;
      break;
    case VTERM_PROP_CURSORVISIBLE:
      s->cursorVisible = val->boolean != 0;
      break;
    default:
      break;
  }
  return 1;
}

void onOutput(const char* bytes, size_t len, void* user) {
  static_cast<Screen::state*>(user)->queue(std::string_view(bytes, len));
}

// Filled by position: the entries must keep the order of the library's struct.
const VTermScreenCallbacks screenCallbacks = {
    nullptr,     // damage
    nullptr,     // moverect
    nullptr,     // movecursor
    onProp,      // settermprop
    nullptr,     // bell
    nullptr,     // resize
    onPushLine,  // sb_pushline
    onPopLine,   // sb_popline
};

struct namedKey {
  std::string_view name;
  VTermKey key;  // VTERM_KEY_NONE for space, which is sent as its character
};
// Keep the count equal to the number of rows. A spare entry would have an empty name and
// VTERM_KEY_NONE, so Key would accept an empty name and send a space.
constexpr std::array<namedKey, 27> namedKeys = {{
    {"enter", VTERM_KEY_ENTER},
    {"tab", VTERM_KEY_TAB},
    {"backspace", VTERM_KEY_BACKSPACE},
    {"escape", VTERM_KEY_ESCAPE},
    {"space", VTERM_KEY_NONE},
    {"up", VTERM_KEY_UP},
    {"down", VTERM_KEY_DOWN},
    {"left", VTERM_KEY_LEFT},
    {"right", VTERM_KEY_RIGHT},
    {"home", VTERM_KEY_HOME},
    {"end", VTERM_KEY_END},
    {"pageup", VTERM_KEY_PAGEUP},
    {"pagedown", VTERM_KEY_PAGEDOWN},
    {"insert", VTERM_KEY_INS},
    {"delete", VTERM_KEY_DEL},
    {"f1", VTermKey(VTERM_KEY_FUNCTION(1))},
    {"f2", VTermKey(VTERM_KEY_FUNCTION(2))},
    {"f3", VTermKey(VTERM_KEY_FUNCTION(3))},
    {"f4", VTermKey(VTERM_KEY_FUNCTION(4))},
    {"f5", VTermKey(VTERM_KEY_FUNCTION(5))},
    {"f6", VTermKey(VTERM_KEY_FUNCTION(6))},
    {"f7", VTermKey(VTERM_KEY_FUNCTION(7))},
    {"f8", VTermKey(VTERM_KEY_FUNCTION(8))},
    {"f9", VTermKey(VTERM_KEY_FUNCTION(9))},
    {"f10", VTermKey(VTERM_KEY_FUNCTION(10))},
    {"f11", VTermKey(VTERM_KEY_FUNCTION(11))},
    {"f12", VTermKey(VTERM_KEY_FUNCTION(12))},
}};

VTermModifier vtermMods(Mods m) {
  int v = VTERM_MOD_NONE;
  if (m & ModShift) v |= VTERM_MOD_SHIFT;
  if (m & ModCtrl) v |= VTERM_MOD_CTRL;
  if (m & ModAlt) v |= VTERM_MOD_ALT;
  return VTermModifier(v);
}

// Callers add in long long, so a huge turn cannot overflow before it is clamped: back 10 and a
// turn of -1000 give 0.
int clampBack(long long back, int past) { return int(std::clamp<long long>(back, 0, past)); }

// Pasted text as it is sent: line breaks as carriage returns, no other control characters.
std::string pasteText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += '\r';
    } else if (c == '\n') {
      // A CR LF pair was joined above, so "a\r\nb" sends one return, not two. Bytes from 128 up
      // pass below, which keeps UTF-8 whole; ESC is dropped, so an end-of-paste marker within the
      // text arrives as plain "[201~".
      out += '\r';
    } else if ((c >= 32 && c != 127) || c == '\t') {
      out += char(c);
    }
  }
  return out;
}

}  // namespace

// Callable with or without mu. Bytes queued during a slow send gather in waiting and leave
// together in the next one.
void Screen::state::queue(std::string_view bytes) {
  std::lock_guard<std::mutex> l(readyMu);
  waiting.append(bytes);
  ready.notify_one();
}

// change runs after the unlock so that it may call back into the screen, for instance for a new
// view. It runs even when f altered nothing. f itself must not call act or hold.
void Screen::state::act(const std::function<void()>& f) {
  {
    std::unique_lock<std::mutex> l = hold();
    f();
  }
  if (change) change();
}

// Call with mu held, as for rows; the emulator reports rows first, then columns.
int Screen::state::cols() const {
  int r, c;
  vterm_get_size(vt, &r, &c);
  return c;
}

int Screen::state::rows() const {
  int r, c;
  vterm_get_size(vt, &r, &c);
  return r;
}

Screen::Screen(std::unique_ptr<state> s) : s_(std::move(s)) {}

std::unique_ptr<Screen> Screen::New(int cols, int rows, SendFunc send, ChangeFunc change) {
  auto s = std::make_unique<state>();
  // The callbacks and the thread keep this raw pointer. It stays valid because moving the
  // unique_ptr into the Screen does not move the state.
  state* st = s.get();
  st->vt = vterm_new(std::clamp(rows, minRows, maxRows), std::clamp(cols, minCols, maxCols));
  vterm_set_utf8(st->vt, 1);
  st->vs = vterm_obtain_screen(st->vt);
  st->vst = vterm_obtain_state(st->vt);
  vterm_screen_set_callbacks(st->vs, &screenCallbacks, st);
  vterm_screen_enable_altscreen(st->vs, 1);
  vterm_output_set_callback(st->vt, onOutput, st);
  vterm_screen_reset(st->vs, 1);
  st->send = std::move(send);
  st->change = std::move(change);
  // Started last, once send is set, since the thread reads it without a lock.
  st->deliverer = std::thread([st] {
    for (;;) {
      std::string take;
      {
        std::unique_lock<std::mutex> l(st->readyMu);
        st->ready.wait(l, [&] { return !st->waiting.empty() || st->closed; });
        // Closing wins over waiting bytes: whatever is still queued is dropped.
        if (st->closed) return;
        take.swap(st->waiting);
      }
      // Sent outside the lock, so a slow send holds up neither the emulator nor queue, and send
      // may itself call the screen.
      if (st->send) st->send(base::AsBytes(take));
    }
  });
  return std::unique_ptr<Screen>(new Screen(std::move(s)));
}

// The thread must end before the state it uses is freed. Never destroy the Screen from within
// send: the thread would then join itself.
Screen::~Screen() {
  Close();
  s_->deliverer.join();
  vterm_free(s_->vt);
}

void Screen::Close() {
  std::lock_guard<std::mutex> l(s_->readyMu);
  s_->closed = true;
  s_->ready.notify_all();
}

// The filter and its buffer are shared between writes, so they are used under mu. Sequences cut by
// the end of data or by a piece boundary continue with the next bytes.
base::Result<size_t> Screen::Write(base::ByteView data) {
  s_->letOthersIn();
  s_->act([&] {
    state& s = *s_;
    int before = s.past();
    s.filtered.clear();
    s.filter.Feed(base::AsString(data), s.filtered);
    for (size_t at = 0; at < s.filtered.size(); at += feedPiece) {
      size_t n = std::min(feedPiece, s.filtered.size() - at);
      vterm_input_write(s.vt, s.filtered.data() + at, n);
    }
    int after = s.past();
    // Keep the view on the same lines while new ones scroll into the scroll-back.
    if (s.back > 0 && after > before) s.back = std::min(after, s.back + (after - before));
  });
  return data.size();
}

base::Error Screen::Follow(base::Reader& r) {
  std::vector<uint8_t> buf(followBlock);
  for (;;) {
    auto [n, err] = r.Read(base::MutableByteView(buf.data(), buf.size()));
    // Bytes that come together with an error are still written before the error, or the end of
    // input, is returned.
    if (n > 0) (void)Write(base::ByteView(buf.data(), n));
    if (err) return err;
  }
}

bool Screen::Resize(int cols, int rows) {
  cols = std::clamp(cols, minCols, maxCols);
  rows = std::clamp(rows, minRows, maxRows);
  bool resized = false;
  s_->act([&] {
    if (s_->cols() == cols && s_->rows() == rows) return;
    vterm_set_size(s_->vt, rows, cols);
    // The emulator may have pushed or popped scroll-back lines during the size change, so the old
    // position no longer fits.
    s_->back = 0;
    resized = true;
  });
  return resized;
}

void Screen::Scroll(int n) {
  s_->act([&] { s_->back = clampBack((long long)s_->back + n, s_->past()); });
}

// Takes a name from the table or exactly one character; anything else returns false and sends
// nothing. Names match by case, so "Enter" is refused.
bool Screen::Key(std::string_view name, Mods mods) {
  VTermModifier m = vtermMods(mods);
  for (const auto& k : namedKeys) {
    if (k.name != name) continue;
    s_->act([&] {
      s_->back = 0;
      if (k.key == VTERM_KEY_NONE) {
        vterm_keyboard_unichar(s_->vt, ' ', m);
      } else {
        vterm_keyboard_key(s_->vt, k.key, m);
      }
    });
    return true;
  }
  if (name.empty()) return false;
  size_t size = 0;
  char32_t c = base::DecodeUtf8(name, 0, &size);
  // The size test refuses "ab", where one character leaves a byte over. Control characters have to
  // come by name or with ModCtrl.
  if (size != name.size() || c == 0xFFFD || c < 32) return false;
  if (mods & ModCtrl) {
    // The emulator encodes the control combination of the letter itself; no text goes out.
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
  } else {
    // The character is the text; shift is already in it.
    m = VTermModifier(m & ~VTERM_MOD_SHIFT);
  }
  s_->act([&] {
    s_->back = 0;
    vterm_keyboard_unichar(s_->vt, uint32_t(c), m);
  });
  return true;
}

void Screen::Type(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\n', '\r');
  s_->act([&] {
    s_->back = 0;
    if (!out.empty()) s_->queue(out);
  });
}

void Screen::Paste(std::string_view text) {
  std::string out = pasteText(text);
  s_->act([&] {
    s_->back = 0;
    // The markers go out only when the remote program enabled bracketed paste.
    vterm_keyboard_start_paste(s_->vt);
    // Start, text and end all land in the same queue while mu is held, so no emulator answer or
    // other input gets between the markers.
    if (!out.empty()) s_->queue(out);
    vterm_keyboard_end_paste(s_->vt);
  });
}

bool Screen::Mouse() {
  std::unique_lock<std::mutex> l = s_->hold();
  return s_->mouseOn();
}

namespace {
// Call with mu held and before the button event, which the emulator reports at the last position
// set. Points count from 0: {2, 1} is reported as column 3, row 2.
void pointAt(Screen::state& s, Point at) {
  int row = std::clamp(at.Y, 0, s.rows() - 1);
  int col = std::clamp(at.X, 0, s.cols() - 1);
  vterm_mouse_move(s.vt, row, col, VTERM_MOD_NONE);
}
}  // namespace

void Screen::Click(bool down, Point at) {
  s_->act([&] {
    if (!s_->mouseOn()) return;
    pointAt(*s_, at);
    vterm_mouse_button(s_->vt, 1, down, VTERM_MOD_NONE);
  });
}

// A positive n turns up. With mouse reporting it sends button 4 or 5, on the alternate screen
// cursor keys, and otherwise it moves the scroll-back.
void Screen::Wheel(int n, Point at) {
  s_->act([&] {
    // Limits only what is sent: a turn of 200 gives 50 events, but scrolls the full 200 lines if
    // there are as many. Widening first keeps the absolute value of the smallest int in range.
    int count = int(std::min<long long>(std::llabs((long long)n), wheelMax));
    if (s_->mouseOn()) {
      pointAt(*s_, at);
      for (int i = 0; i < count; ++i)
        vterm_mouse_button(s_->vt, n > 0 ? 4 : 5, true, VTERM_MOD_NONE);
    } else if (!s_->alt) {
      s_->back = clampBack((long long)s_->back + n, s_->past());
    } else {
      for (int i = 0; i < count; ++i) {
        vterm_keyboard_key(s_->vt, n > 0 ? VTERM_KEY_UP : VTERM_KEY_DOWN, VTERM_MOD_NONE);
      }
    }
  });
}

}  // namespace terminal
