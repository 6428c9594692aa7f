// The still-picture protocol's events and pacing: the event check, the JSON form, the
// viewer's adaptation for older hosts, the picture-mode tuning and the frame pacer.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "agent/attended/live/still.h"
#include "base/json.h"

namespace attended {
namespace {

constexpr int pressSlop = 8;  // points an "up" may be away from its press to click
constexpr int panStep = 24;   // pan pixels per scroll step
constexpr int saverBudget = 5000;
constexpr int slowRun = 3;     // slow sends in a row that add a tick
constexpr int fastRun = 15;    // fast sends in a row that take one away
constexpr int shrinkOver = 6;  // budgets a frame may take before the edge shrinks
constexpr int growUnder = 3;   // budgets under which frames count toward a larger edge
constexpr int growRun = 12;
constexpr int growBy = 120;
constexpr int edgeFloor = 480;

const char* const stillKeys[] = {"up",     "down",   "left",     "right",  "home",
                                 "end",    "pageup", "pagedown", "tab",    "enter",
                                 "return", "space",  "delete",   "escape", "backspace"};

// Valid UTF-8 without control characters (C0, DEL, C1).
bool plainText(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    char32_t c = base::DecodeUtf8(s, i, &n);
    // A bad byte decodes to U+FFFD with length 1. A real U+FFFD in the text is three bytes long
    // and passes.
    if (c == 0xFFFD && n == 1) return false;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
    i += n;
  }
  return true;
}

bool inside(const input::Event& e, int width, int height) {
  return e.X >= 0 && e.X < width && e.Y >= 0 && e.Y < height;
}

// Clamps instead of cutting bits off: an x of 4294967296 cut to 32 bits would read as 0, a valid
// position, while here it becomes 2147483647, which inside refuses.
int saturate(int64_t v) {
  return int(
      std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

// The rows are filled by position and must follow the field order of stillTuning. An empty or
// unknown mode gets the last row.
stillTuning tuningFor(const PictureMode& mode) {
  if (mode == modeSaver) return {50, 36, 54, 5000, 480, 960, true};
  if (mode == modeDetail) return {86, 68, 88, 25000, 1080, 0, false};
  if (mode == modeMotion) return {56, 40, 60, 20000, 640, 1280, false};
  return {68, 44, 70, 12500, 720, 1280, false};
}

framePacer framePacer::of(const stillTuning& t) {
  framePacer p;
  p.saver = t.saver;
  p.edge = t.edge;
  p.budget = t.budget;
  p.minEdge = t.minEdge;
  return p;
}

// Gives the larger of two tick counts: base plus extra, which follows how long sends take, and the
// number of budgets the frame fills. Size 0 leaves the counters alone.
int framePacer::ticks(int size, base::Duration elapsed) {
  int base = saver ? 2 : 1;
  if (size == 0) return base;
  if (elapsed >= stillSlowSend) {
    fast = 0;
    if (++slow == slowRun) {
      // Keeps base + extra at 6 or less, so extra stops at 5, or at 4 for saver.
      extra = std::min(extra + 1, 6 - base);
      slow = 0;
    }
  } else if (elapsed < stillFastSend) {
    slow = 0;
    if (++fast == fastRun) {
      extra = std::max(extra - 1, 0);
      fast = 0;
    }
  } else {
    slow = fast = 0;
  }
  int total = base + extra;
  int b = saver ? saverBudget : budget;
  if (b <= 0) return total;
  // An average of 0 means no sample yet. With budget and average at 12500, a frame of 25000 moves
  // the average to 15625 and needs 2 ticks; a next frame of 5000 leaves it at 12968 and still
  // needs 2. A big frame thus counts at once and fades slowly.
  average = average == 0 ? size : (3 * average + size) / 4;
  int need = (std::max(size, average) + b - 1) / b;
  return std::max(total, need);
}

// Steers the edge by frame size. With a budget of 12500, frames above 75000 bytes shrink it, 12 in
// a row of at most 37500 enlarge it, and sizes between clear both runs.
void framePacer::adaptEdge(int size, int longest) {
  int b = saver ? saverBudget : budget;
  if (b == 0 || size <= 0 || longest <= 0) return;
  int low = std::max(minEdge, edgeFloor);
  int current = edge ? edge : stillEdge;
  longest = std::min(longest, current);
  if (size > shrinkOver * b) {
    grow = 0;
    if (saver || over) {
      over = false;
      if (longest > low) {
        // Bytes grow roughly with area, hence the square root; the aim of 4 budgets lies between
        // the two limits. A long side of 1280 with 100000 bytes and budget 12500 gives 1280 x
        // sqrt(0.5) = 905, made even as 904.
        int to = int(double(longest) * std::sqrt(4.0 * b / size)) & ~1;
        edge = std::max(low, to);
        // The old sizes belong to the larger edge and would keep ticks high.
        average = 0;
      }
    } else {
      over = true;  // the first oversized frame only arms the shrink
    }
    return;
  }
  over = false;
  if (size <= growUnder * b && current < stillEdge) {
    if (++grow == growRun) {
      edge = std::min(current + growBy, stillEdge);
      grow = 0;
    }
  } else {
    grow = 0;
  }
}

// Actions not named here are refused, among them down, up, pan and keydown. Modifiers fail with
// any action, and the size must be positive even for key and text.
bool validEvent(const input::Event& e, int width, int height) {
  if (!e.Modifiers.empty() || width <= 0 || height <= 0) return false;
  const std::string& a = e.Action;
  if (a == "key") {
    return std::find(std::begin(stillKeys), std::end(stillKeys), e.Key) != std::end(stillKeys);
  }
  if (a == "text") {
    return !e.Text.empty() && e.Text.size() <= stillTextMax && plainText(e.Text);
  }
  if (a == "move") return inside(e, width, height);
  if (a == "click" || a == "double_click") {
    return inside(e, width, height) && (e.Button == "left" || e.Button == "right");
  }
  if (a == "scroll") {
    return inside(e, width, height) && std::abs(e.Dx) <= stillScrollMax &&
           std::abs(e.Dy) <= stillScrollMax;
  }
  return false;
}

base::Result<input::Event> readEvent(base::ByteView json) {
  auto [doc, err] = base::ParseJson(base::AsString(json));
  if (err) return ErrInvalidDesktopData;
  input::Event e;
  int64_t x = 0, y = 0, dx = 0, dy = 0;
  base::JsonFields f(doc);
  f.String("action", e.Action)
      .Int("x", x)
      .Int("y", y)
      .Int("dx", dx)
      .Int("dy", dy)
      .String("button", e.Button)
      .String("key", e.Key)
      .String("text", e.Text)
      .Strings("modifiers", e.Modifiers);
  if (f.err()) return ErrInvalidDesktopData;
  e.X = saturate(x);
  e.Y = saturate(y);
  e.Dx = saturate(dx);
  e.Dy = saturate(dy);
  return e;
}

std::string writeEvent(const input::Event& e) {
  base::Json j = base::Json::object();
  base::PutString(j, "action", e.Action);
  base::PutInt(j, "x", e.X);
  base::PutInt(j, "y", e.Y);
  base::PutInt(j, "dx", e.Dx);
  base::PutInt(j, "dy", e.Dy);
  base::PutString(j, "button", e.Button);
  base::PutString(j, "key", e.Key);
  base::PutString(j, "text", e.Text);
  base::PutStrings(j, "modifiers", e.Modifiers);
  return base::DumpJson(j);
}

// An empty result means the event cannot be sent: it is too long and not text, or one character
// alone does not fit. Pieces keep the text's order and split between characters.
std::vector<std::string> eventPackets(const input::Event& e, size_t limit) {
  std::string whole = writeEvent(e);
  if (whole.size() <= limit) return {std::move(whole)};
  if (e.Action != "text" || e.Text.empty()) return {};
  // Each character costs what its escaped form adds to the event's JSON.
  input::Event piece = e;
  piece.Text.clear();
  size_t bare = writeEvent(piece).size();
  std::vector<std::string> out;
  size_t start = 0, cost = 0;
  const std::string& t = e.Text;
  auto flush = [&](size_t end) {
    piece.Text = t.substr(start, end - start);
    out.push_back(writeEvent(piece));
    start = end;
    cost = 0;
  };
  for (size_t i = 0; i < t.size();) {
    size_t n = 0;
    (void)base::DecodeUtf8(t, i, &n);
    std::string lit;
    base::AppendJsonString(lit, std::string_view(t).substr(i, n));
    // Leaves out the two enclosing quotes: a plain letter costs 1, a quotation mark 2 with its
    // backslash.
    size_t c = lit.size() - 2;
    if (bare + c > limit) return {};
    // With bare 100 and limit 110, 25 plain letters go out as 10, 10 and 5. The check above keeps
    // pieces from being empty.
    if (bare + cost + c > limit) flush(i);
    cost += c;
    i += n;
  }
  if (start < t.size()) flush(t.size());
  return out;
}

// The flag tells whether to send the returned event. A press is only remembered, and becomes a
// click when its "up" arrives close enough.
std::pair<input::Event, bool> olderInput::translate(input::Event e) {
  const std::string& a = e.Action;
  if (a == "down" || a == "grab") {
    pressX_ = e.X;
    pressY_ = e.Y;
    return {std::move(e), false};
  }
  if (a == "up") {
    // The larger axis distance counts: after a press at 100,100 an "up" at 108,95 clicks and one
    // at 109,100 does not.
    if (std::max(std::abs(e.X - pressX_), std::abs(e.Y - pressY_)) > pressSlop ||
        e.Button == "middle")
      return {std::move(e), false};
    e.Action = "click";
    if (e.Button.empty()) e.Button = "left";
    return {std::move(e), true};
  }
  if (a == "pan") {
    panX_ += e.Dx;
    panY_ += e.Dy;
    int sx = std::clamp(panX_ / panStep, -stillScrollMax, stillScrollMax);
    int sy = std::clamp(panY_ / panStep, -stillScrollMax, stillScrollMax);
    if (sx == 0 && sy == 0) return {std::move(e), false};
    // Takes off only the steps sent. A pan of 30 scrolls 1 step and keeps 6; 20 more make 26,
    // another step, and 2 stay.
    panX_ -= panStep * sx;
    panY_ -= panStep * sy;
    input::Event s;
    s.Action = "scroll";
    s.X = e.X;
    s.Y = e.Y;
    s.Dx = sx;
    s.Dy = sy;
    return {std::move(s), true};
  }
  if (a == "keydown") e.Action = "key";
  // stillKeys holds delete but not forward_delete, which validEvent would refuse.
  if (e.Key == "forward_delete") e.Key = "delete";
  return {std::move(e), true};
}

}  // namespace attended
