// Direct application of input events, for the still-picture path.
#include <map>

#include "agent/internal/input/input.h"
#include "platform/permissions.h"

namespace input {
namespace {

// Named keys of this path and their HID usages; "delete" is the backspace key here.
const std::map<std::string, uint16_t, std::less<>>& namedKeys() {
  // Differs from KeyUsage, where "delete" is 76. Function keys are absent here, so "f5" without
  // modifiers is typed as text. The table is built on the first call.
  static const std::map<std::string, uint16_t, std::less<>> t = {
      {"up", 82},        {"down", 81},           {"left", 80},     {"right", 79},  {"home", 74},
      {"end", 77},       {"pageup", 75},         {"pagedown", 78}, {"enter", 40},  {"return", 40},
      {"tab", 43},       {"space", 44},          {"esc", 41},      {"escape", 41}, {"delete", 42},
      {"backspace", 42}, {"forward_delete", 76},
  };
  return t;
}

// The modifiers this path knows, as (bit, usage) in pressing order.
struct heldKey {
  Mods bit;
  uint16_t usage;
};
// The order matters to key(), which walks the array forwards to press and backwards to lift.
constexpr heldKey heldKeys[] = {
    {modShift, 225}, {modControl, 224}, {modOption, 226}, {modCommand, 227}};

// Unknown names set nothing, and that includes "command", which ModsOf does accept. Repeated names
// are harmless because bits are only or-ed in.
Mods flagsOf(const std::vector<std::string>& names) {
  Mods m = 0;
  for (const auto& n : names) {
    if (n == "shift") m |= modShift;
    if (n == "ctrl" || n == "control") m |= modControl;
    if (n == "alt" || n == "option") m |= modOption;
    if (n == "cmd") m |= modCommand;
  }
  return m;
}

// The key in double quotes, with quotes and backslashes escaped and control bytes as \xNN.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  // The bytes are read as unsigned so that those from 0x80 up, such as parts of UTF-8 characters,
  // do not turn negative and pass the c < 0x20 test. A tab comes out as \x09.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c == 0x7f) {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

base::Error mouse(platform::InputPoster& out, const Event& e) {
  Button b = e.Button == "right" ? 1 : e.Button == "middle" ? 2 : 0;
  auto post = [&](bool down) { return out.Button(b, down, e.X, e.Y, 0, 0); };
  // Zero presses means a plain "down" or "up", which is a single post. A double click is down, up,
  // down, up, and the first error ends the run.
  int presses = e.Action == "click" ? 1 : e.Action == "double_click" ? 2 : 0;
  if (presses == 0) return post(e.Action == "down");
  for (int i = 0; i < presses; i++) {
    if (auto err = post(true)) return err;
    if (auto err = post(false)) return err;
  }
  return {};
}

base::Error key(platform::InputPoster& out, const Event& e) {
  if (e.Key.empty()) return ErrEmptyKey;
  auto named = namedKeys().find(e.Key);
  if (named == namedKeys().end()) {
    // Text cannot carry modifiers, so a key without a usage is refused here instead of being typed
    // without them.
    if (!e.Modifiers.empty())
      return base::NewError("key " + quoted(e.Key) + " not mapped for modifier combo");
    return out.Text(e.Key);
  }
  Mods flags = flagsOf(e.Modifiers);
  base::Error first;
  // Remembers only the first error and lets the caller go on, so modifiers are lifted even after a
  // failed post.
  auto keep = [&first](base::Error err) {
    if (!first) first = std::move(err);
  };
  Mods held = 0;
  // The state grows with each press: shift and cmd are posted with 1 and then 9.
  for (const auto& k : heldKeys) {
    if (!(flags & k.bit)) continue;
    held |= k.bit;
    keep(out.Key(k.usage, true, held));
  }
  // If a modifier could not be pressed, the key is left out, since it would mean something else
  // without it.
  if (!first) {
    keep(out.Key(named->second, true, flags));
    keep(out.Key(named->second, false, flags));
  }
  for (auto it = std::rbegin(heldKeys); it != std::rend(heldKeys); ++it) {
    if (!(held & it->bit)) continue;
    // The bit is cleared before the post, so a lift carries the state after it: 9 becomes 1, then
    // 0.
    held &= Mods(~it->bit);
    keep(out.Key(it->usage, false, held));
  }
  return first;
}

}  // namespace

base::Error injectPlatform(platform::InputPoster& out, const Event& e,
                           const std::function<bool()>& trusted) {
  // Permission is checked before the action is looked at, so even an unknown action gives
  // ErrNotTrusted without it.
  bool ok = trusted ? trusted() : platform::SystemPermissions().AccessibilityGranted();
  if (!ok) return ErrNotTrusted;
  const std::string& a = e.Action;
  if (a == "move") return out.Move(e.X, e.Y, 0, false, 0);
  if (a == "down" || a == "up" || a == "click" || a == "double_click") return mouse(out, e);
  // The event's X and Y are not used for scrolling; the steps go out as lines.
  if (a == "scroll") return out.Wheel(e.Dx, e.Dy, true, 0);
  if (a == "text") return e.Text.empty() ? base::Error() : out.Text(e.Text);
  if (a == "key") return key(out, e);
  return base::NewError("unknown action " + a);
}

}  // namespace input
