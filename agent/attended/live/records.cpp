/*
 * Converts the records of a live session between structs and bodies: JSON for greetings, wishes
 * and screen lists, fixed byte layouts for cursors, frame headers and input. Decoders check sizes
 * and ranges and return nothing for a body that fails, so a caller gets a whole record or none.
 * Encoders clamp or refuse some values but leave most limits to the decoding side. encodeInput
 * turns a user event into a record kind and body, and applyInput plays such a body onto a
 * liveHands, so their byte offsets and action numbers must change together. The functions share
 * constants but no mutable state.
 */
#include "agent/attended/live/records.h"

#include <algorithm>
#include <cmath>

#include "base/bytes.h"
#include "base/json.h"

namespace attended {
namespace {

constexpr int maxEdge = 16384;
constexpr int maxLimit = 65536;
constexpr size_t maxScreens = 16;
constexpr int maxScreenSide = 16384;
// Eight bytes of sizes and hot spot plus at least one image byte make 9 the smallest body.
constexpr size_t cursorMin = 9, cursorMax = 61440;
constexpr double cursorMaxPoints = 512;
constexpr int maxScroll = 4000;
// Bounds line scrolling when it is applied; encodeInput clamps both kinds of scrolling to
// maxScroll.
constexpr int maxLines = 32;
constexpr size_t maxText = 32768;

bool isControl(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// Characters that are not printable although they are no control characters: spaces other
// than the ASCII space, line and paragraph separators, format characters, private use,
// surrogates and noncharacters.
bool unprintable(char32_t c) {
  if (isControl(c)) return true;
  if (c == 0x00a0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200f) || (c >= 0x2028 && c <= 0x202f) ||
      (c >= 0x205f && c <= 0x206f) || c == 0x3000 || c == 0x00ad || c == 0x061c || c == 0x180e ||
      c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb))
    return true;
  if (c >= 0xd800 && c <= 0xdfff) return true;
  if ((c >= 0xe000 && c <= 0xf8ff) || c >= 0xf0000) return true;
  // The mask drops the lowest bit and the plane, so the last two code points of each plane match:
  // 0x1fffe and 0x1ffff both give 0xfffe.
  if ((c & 0xfffe) == 0xfffe || (c >= 0xfdd0 && c <= 0xfdef)) return true;
  if (c >= 0xe0000 && c <= 0xe007f) return true;  // tags
  return c > 0x10ffff;
}

// One character that decodes without error and is not a control character.
std::optional<char32_t> oneChar(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t n = 0;
  char32_t c = base::DecodeUtf8(s, 0, &n);
  // The decoded length must cover the whole string, so a letter followed by a separate combining
  // accent is refused. A genuine U+FFFD is refused too, as it looks the same as a decoding error.
  if (n != s.size() || c == 0xfffd || isControl(c)) return std::nullopt;
  return c;
}

// Text that base::ValidUtf8 would hand back changed counts as invalid.
bool validUtf8(std::string_view s) { return base::ValidUtf8(s) == s; }

// Clamps before narrowing, because a bare cast would wrap: 70000 becomes 65535 here, not 4464, and
// -5 becomes 0.
uint16_t clampU16(int v) { return uint16_t(std::clamp(v, 0, 65535)); }

// Valid JSON whose top level is an array, a number or null is refused as well, so callers can look
// up fields right away.
std::optional<base::Json> parseObject(base::ByteView body) {
  auto [doc, err] = base::ParseJson(base::AsString(body));
  if (err || !doc.is_object()) return std::nullopt;
  return doc;
}

std::string dump(const base::Json& j) { return base::DumpJson(j); }

}  // namespace

bool validMode(std::string_view m) {
  return m == modeBalanced || m == modeSaver || m == modeDetail || m == modeMotion;
}

// Name and OS go out as given; decodeHello cleans and shortens them on arrival. The keys must
// match the ones read there.
std::string encodeHello(const Hello& h) {
  base::Json j = base::Json::object();
  base::PutString(j, "name", h.Name, true);
  base::PutString(j, "os", h.OS, true);
  base::PutBool(j, "view_only", h.ViewOnly, true);
  base::PutInt(j, "files", h.Files, true);
  base::PutInt(j, "tools", h.Tools, true);
  base::PutInt(j, "clipboard", h.Clipboard, true);
  base::PutInt(j, "sound", h.Sound, true);
  base::PutInt(j, "chat", h.Chat, true);
  return dump(j);
}

// Checks no ranges: a wish with an edge of 20000 is encoded, but decodeWish refuses it.
std::string encodeWish(const Wish& w) {
  base::Json j = base::Json::object();
  base::PutInt(j, "edge", w.Edge, true);
  base::PutString(j, "picture", w.Picture, true);
  base::PutBool(j, "cursor", w.Cursor, true);
  base::PutInt(j, "limit", w.Limit, true);
  base::PutUint(j, "screen", w.Screen, true);
  return dump(j);
}

// Does not call valid(), so a list that breaks its rules is still encoded and then refused by
// decodeScreens.
std::string encodeScreens(const Screens& s) {
  base::Json j = base::Json::object();
  base::Json all = base::Json::array();
  for (const auto& d : s.All) {
    base::Json e = base::Json::object();
    base::PutUint(e, "id", d.ID);
    base::PutInt(e, "x", d.X);
    base::PutInt(e, "y", d.Y);
    base::PutInt(e, "w", d.Width);
    base::PutInt(e, "h", d.Height);
    base::PutBool(e, "main", d.Main, true);
    all.push_back(std::move(e));
  }
  j["all"] = std::move(all);
  base::PutUint(j, "shown", s.Shown);
  return dump(j);
}

base::Bytes encodeCursor(const Cursor& c) {
  base::Bytes out;
  out.reserve(8 + c.PNG.size());
  for (double v : {c.Width, c.Height, c.HotX, c.HotY}) {
    // Sizes travel in sixteenths of a point: 12.3 gives 196.8, is sent as 197 and comes back as
    // 12.3125.
    double s = std::round(v * 16);  // halves away from zero
    // The clamp must precede the cast, since converting an out-of-range double to uint16_t is
    // undefined. The largest value that fits is 4095.9375.
    base::AppendU16(out, uint16_t(std::clamp(s, 0.0, 65535.0)));
  }
  base::AppendBytes(out, c.PNG);
  return out;
}

std::optional<Hello> decodeHello(base::ByteView body) {
  auto doc = parseObject(body);
  if (!doc) return std::nullopt;
  Hello h;
  base::JsonFields f(*doc);
  f.String("name", h.Name).String("os", h.OS).Bool("view_only", h.ViewOnly);
  f.Int("files", h.Files).Int("tools", h.Tools).Int("clipboard", h.Clipboard);
  f.Int("sound", h.Sound).Int("chat", h.Chat);
  if (f.err()) return std::nullopt;
  // The limits count characters, not bytes, so the stored strings can be longer than 64 and 32
  // bytes.
  h.Name = cleanName(h.Name, 64);
  h.OS = cleanName(h.OS, 32);
  return h;
}

std::optional<Wish> decodeWish(base::ByteView body) {
  auto doc = parseObject(body);
  if (!doc) return std::nullopt;
  Wish w;
  // Read as 64-bit values so that the range check sees the full number; narrowed first, 4294967396
  // would pass as 100.
  int64_t edge = 0, limit = 0;
  base::JsonFields f(*doc);
  f.Int("edge", edge).String("picture", w.Picture).Bool("cursor", w.Cursor).Int("limit", limit);
  f.Int("screen", w.Screen);
  if (f.err()) return std::nullopt;
  // One bad value, an unknown picture mode included, refuses the whole wish rather than being
  // replaced by a default.
  if (edge < 0 || edge > maxEdge || limit < 0 || limit > maxLimit || !validMode(w.Picture))
    return std::nullopt;
  w.Edge = int(edge);
  w.Limit = int(limit);
  return w;
}

// Accepts 1 to 16 screens with nonzero ids and sides of 1 to 16384, one of which must be the shown
// one. As id 0 is refused, a Shown of 0 fails too.
bool valid(const Screens& s) {
  if (s.All.empty() || s.All.size() > maxScreens) return false;
  bool shown = false;
  for (const auto& d : s.All) {
    if (d.ID == 0 || d.Width <= 0 || d.Width > maxScreenSide || d.Height <= 0 ||
        d.Height > maxScreenSide)
      return false;
    shown = shown || d.ID == s.Shown;
  }
  return shown;
}

std::optional<Screens> decodeScreens(base::ByteView body) {
  auto doc = parseObject(body);
  if (!doc) return std::nullopt;
  Screens s;
  base::JsonFields f(*doc);
  f.Int("shown", s.Shown);
  if (f.err()) return std::nullopt;
  const base::Json* all = f.Get("all");
  // A missing or null list is no error at this point; it leaves s.All empty, which valid() refuses
  // below.
  if (all && !all->is_null()) {
    // Checked before the loop, so an overlong array is refused before any entry is copied.
    if (!all->is_array() || all->size() > maxScreens) return std::nullopt;
    for (const auto& e : *all) {
      if (!e.is_object()) return std::nullopt;
      Screen d;
      base::JsonFields g(e);
      g.Int("id", d.ID)
          .Int("x", d.X)
          .Int("y", d.Y)
          .Int("w", d.Width)
          .Int("h", d.Height)
          .Bool("main", d.Main);
      if (g.err()) return std::nullopt;
      s.All.push_back(d);
    }
  }
  if (!valid(s)) return std::nullopt;
  return s;
}

std::optional<Cursor> decodeCursor(base::ByteView body) {
  // The lower bound also makes the four fixed reads below stay inside the body.
  if (body.size() < cursorMin || body.size() > cursorMax) return std::nullopt;
  Cursor c;
  c.Width = base::GetU16(body.data()) / 16.0;
  c.Height = base::GetU16(body.data() + 2) / 16.0;
  c.HotX = base::GetU16(body.data() + 4) / 16.0;
  c.HotY = base::GetU16(body.data() + 6) / 16.0;
  // A raw width of 8192 is exactly 512 points and passes; 8193 does not.
  if (c.Width <= 0 || c.Height <= 0 || c.Width > cursorMaxPoints || c.Height > cursorMaxPoints)
    return std::nullopt;
  c.PNG.assign(body.begin() + 8, body.end());
  return c;
}

// Sorts left to right, then top to bottom. The id settles ties, so screens at the same position
// keep one order whatever order they came in.
std::vector<Screen> inOrder(std::vector<Screen> list) {
  std::sort(list.begin(), list.end(), [](const Screen& a, const Screen& b) {
    if (a.X != b.X) return a.X < b.X;
    if (a.Y != b.Y) return a.Y < b.Y;
    return a.ID < b.ID;
  });
  // Cut after sorting, so the screens dropped are the last in that order, not the last in the
  // input.
  if (list.size() > maxScreens) list.resize(maxScreens);
  return list;
}

// Collects the printable characters as views into text, trims spaces at both ends, then keeps at
// most n characters. The views need text to stay alive until out is built.
std::string cleanName(std::string_view text, size_t n) {
  std::vector<std::string_view> chars;
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    char32_t c = base::DecodeUtf8(text, i, &len);
    // A genuine U+FFFD takes three bytes in UTF-8, so a length of one marks a malformed byte,
    // which is dropped.
    bool invalid = c == 0xfffd && len == 1;
    if (!invalid && (c == ' ' || !unprintable(c))) chars.push_back(text.substr(i, len));
    i += len;
  }
  size_t b = 0, e = chars.size();
  while (b < e && chars[b] == " ") b++;
  while (e > b && chars[e - 1] == " ") e--;
  // Comes after trimming, so leading spaces do not use up the allowance, and cuts between whole
  // characters, never inside a UTF-8 sequence.
  if (e - b > n) e = b + n;
  std::string out;
  for (size_t i = b; i < e; i++) out += chars[i];
  return out;
}

// Writes 13 bytes, with the last field at offsets 11 and 12; out must have room for them.
// parseFrameHeader reads the same offsets.
void putFrameHeader(uint8_t* out, const frameHeader& h) {
  base::PutU32(out, h.seq);
  out[4] = h.key ? 1 : 0;
  base::PutU16(out + 5, h.sourceW);
  base::PutU16(out + 7, h.sourceH);
  base::PutU16(out + 9, h.pictureW);
  base::PutU16(out + 11, h.pictureH);
}

std::optional<frameHeader> parseFrameHeader(base::ByteView body) {
  // A body that ends with the header is refused too: at least one byte of picture data must
  // follow.
  if (body.size() <= frameHeaderSize) return std::nullopt;
  frameHeader h;
  h.seq = base::GetU32(body.data());
  // Looks at the lowest bit alone; the other bits of this byte are ignored.
  h.key = body[4] & 1;
  h.sourceW = base::GetU16(body.data() + 5);
  h.sourceH = base::GetU16(body.data() + 7);
  h.pictureW = base::GetU16(body.data() + 9);
  h.pictureH = base::GetU16(body.data() + 11);
  auto inside = [](int v, int lo, int hi) { return v >= lo && v <= hi; };
  if (!inside(h.sourceW, 1, 16384) || !inside(h.sourceH, 1, 16384) ||
      !inside(h.pictureW, 16, 4096) || !inside(h.pictureH, 16, 4096))
    return std::nullopt;
  return h;
}

base::Bytes pointerBody(int x, int y, bool visible) {
  base::Bytes b;
  base::AppendU16(b, clampU16(x));
  base::AppendU16(b, clampU16(y));
  b.push_back(visible ? 1 : 0);
  return b;
}

std::optional<inputRecord> encodeInput(const input::Event& e) {
  input::Mods mods = input::ModsOf(e.Modifiers);
  input::Button button = input::ButtonOf(e.Button);
  // Builds the 12-byte pointer body: action, button, count, modifiers, then x, y, dx and dy with
  // two bytes each. applyInput refuses any other length.
  auto pointer = [&](uint8_t action, uint8_t count) {
    inputRecord r{kindPointerInput, {}};
    r.body = {action, button, count, mods};
    base::AppendU16(r.body, clampU16(e.X));
    base::AppendU16(r.body, clampU16(e.Y));
    // Negative scrolling travels as two's complement: -3 is sent as 65533, and the int16_t cast in
    // applyInput restores it.
    base::AppendU16(r.body, uint16_t(int16_t(std::clamp(e.Dx, -maxScroll, maxScroll))));
    base::AppendU16(r.body, uint16_t(int16_t(std::clamp(e.Dy, -maxScroll, maxScroll))));
    return r;
  };
  // Prefers the key's usage number. A key without one can only be sent as a complete stroke (op
  // 0), as a chord when modifiers are held or else as plain text; separate down and up events for
  // it yield nothing.
  auto key = [&](uint8_t op) -> std::optional<inputRecord> {
    if (auto usage = input::KeyUsage(e.Key)) {
      inputRecord r{kindKeyInput, {op, mods}};
      base::AppendU16(r.body, *usage);
      return r;
    }
    if (op != 0) return std::nullopt;
    auto c = oneChar(e.Key);
    if (!c) return std::nullopt;
    if (mods) {
      inputRecord r{kindKeyInput, {3, mods}};
      base::AppendBytes(r.body, e.Key);
      return r;
    }
    inputRecord r{kindTextInput, {}};
    base::AppendBytes(r.body, e.Key);
    return r;
  };
  // Here e.X carries the usage number itself, not a coordinate; 3 and 232 are refused.
  auto usage = [&](uint8_t op) -> std::optional<inputRecord> {
    if (e.X < 4 || e.X > 231) return std::nullopt;
    inputRecord r{kindKeyInput, {op, mods}};
    base::AppendU16(r.body, uint16_t(e.X));
    return r;
  };
  const std::string& a = e.Action;
  if (a == "move") return pointer(0, 0);
  if (a == "down") return pointer(1, 0);
  // The same press action as "down", but the count of 1 makes applyInput call Restart() before
  // pressing.
  if (a == "grab") return pointer(1, 1);
  if (a == "up") return pointer(2, 0);
  if (a == "click") return pointer(3, 1);
  if (a == "double_click") return pointer(3, 2);
  // Pan and scroll share a layout but differ in action number, which decides whether applyInput
  // passes the distances to Wheel as lines.
  if (a == "pan") return pointer(4, 0);
  if (a == "scroll") return pointer(5, 0);
  if (a == "key") return key(0);
  if (a == "keydown") return key(1);
  if (a == "keyup") return key(2);
  if (a == "usage") return usage(0);
  if (a == "usagedown") return usage(1);
  if (a == "usageup") return usage(2);
  if (a == "text") {
    // The size limit counts bytes, so text outside ASCII reaches it with fewer characters.
    if (e.Text.empty() || e.Text.size() > maxText || !validUtf8(e.Text)) return std::nullopt;
    inputRecord r{kindTextInput, {}};
    base::AppendBytes(r.body, e.Text);
    return r;
  }
  return std::nullopt;
}

// min is inside the target area and max just outside it. Errors from hands are passed on; an
// unknown kind does nothing and reports no error.
base::Error applyInput(uint8_t kind, base::ByteView body, point min, point max, liveHands& hands) {
  if (kind == kindPointerInput) {
    if (body.size() != 12 || body[1] > 2 || min.x >= max.x || min.y >= max.y)
      return ErrInvalidDesktopData;
    uint8_t action = body[0], count = body[2];
    input::Button b = body[1];
    input::Mods mods = body[3] & 15;
    // Positions are offsets from min, held inside the area: with min.x 1920 and max.x 3840, an
    // offset of 5000 lands on 3839.
    int x = min.x + std::min<int>(base::GetU16(body.data() + 4), max.x - min.x - 1);
    int y = min.y + std::min<int>(base::GetU16(body.data() + 6), max.y - min.y - 1);
    int dx = std::clamp<int>(int16_t(base::GetU16(body.data() + 8)), -maxScroll, maxScroll);
    int dy = std::clamp<int>(int16_t(base::GetU16(body.data() + 10)), -maxScroll, maxScroll);
    switch (action) {
      case 0:
        return hands.Move(x, y, mods);
      case 1:
        if (count == 1) hands.Restart();
        return hands.Press(b, x, y, mods);
      case 2:
        return hands.Lift(b, x, y, mods);
      case 3:
        return hands.Click(b, x, y, std::min<int>(count, 3), mods);
      case 4:
        return hands.Wheel(x, y, dx, dy, false, mods);
      case 5:
        return hands.Wheel(x, y, std::clamp(dx, -maxLines, maxLines),
                           std::clamp(dy, -maxLines, maxLines), true, mods);
    }
    return {};
  }
  if (kind == kindKeyInput) {
    if (body.size() <= 2) return ErrInvalidDesktopData;
    uint8_t op = body[0];
    input::Mods mods = body[1] & 15;
    // Handled before the length check below, because a chord carries a UTF-8 character of one to
    // four bytes instead of a two-byte usage.
    if (op == 3) {
      auto c = oneChar(base::AsString(body.subspan(2)));
      if (!c) return ErrInvalidDesktopData;
      return hands.Chord(*c, mods);
    }
    if (body.size() != 4) return ErrInvalidDesktopData;
    uint16_t usage = base::GetU16(body.data() + 2);
    switch (op) {
      case 0:
        return hands.Tap(usage, mods);
      case 1:
        return hands.Key(usage, true, mods);
      case 2:
        return hands.Key(usage, false, mods);
    }
    return {};
  }
  if (kind == kindTextInput) {
    std::string_view s = base::AsString(body);
    if (s.empty() || !validUtf8(s)) return ErrInvalidDesktopData;
    std::string text;
    text.reserve(s.size());
    for (char c : s) {
      auto u = static_cast<unsigned char>(c);
      // Testing single bytes is enough, since every byte of a multi-byte UTF-8 character is 0x80
      // or higher. Carriage returns are dropped, so CR LF becomes a plain newline.
      if ((u < 0x20 || u == 0x7f) && c != '\n' && c != '\t') continue;
      text.push_back(c);
    }
    // C1 controls are two-byte sequences C2 80..C2 9F.
    std::string clean;
    clean.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
      // C2 85 is removed while C2 A0, the no-break space, stays. C2 occurs only as a first byte in
      // valid UTF-8, so this cannot match in the middle of another character.
      if (uint8_t(text[i]) == 0xc2 && i + 1 < text.size() && uint8_t(text[i + 1]) >= 0x80 &&
          uint8_t(text[i + 1]) <= 0x9f) {
        i++;
        continue;
      }
      clean.push_back(text[i]);
    }
    // Text made up of dropped characters alone still gets here, as an empty string.
    return hands.Type(clean);
  }
  return {};
}

}  // namespace attended
