// Remote input on the host: the viewer's input events, the key vocabulary, and Hands, the
// host's input state that turns input records into posts on a platform InputPoster.
//
// Hands counts clicks, remembers held buttons and keys, presses the modifiers a shortcut
// needs, and lets everything go at the end of a session. Positions are global display
// points. Every public operation holds the Hands' mutex for its whole run and returns the
// first error of the poster calls it made.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "platform/input_poster.h"

namespace input {

// 0 left, 1 right, 2 middle.
using Button = uint8_t;
// 1 shift, 2 control, 4 option, 8 command.
using Mods = uint8_t;

inline constexpr Mods modShift = 1, modControl = 2, modOption = 4, modCommand = 8;

// One input event of a viewer. On the live path X and Y are points of the shown display from
// its top-left corner; for the usage actions X carries the HID usage.
struct Event {
  std::string Action;
  int X = 0, Y = 0;
  int Dx = 0, Dy = 0;
  std::string Button;
  std::string Key;
  std::string Text;
  std::vector<std::string> Modifiers;
};

// The HID usage of a key name ("return", "f5", "command", ...), if it is one.
std::optional<uint16_t> KeyUsage(std::string_view name);
// The modifier bit of a HID usage (224..231), 0 for other keys.
Mods UsageMods(uint16_t usage);
// The modifier bits of a list of modifier names; unknown names set nothing.
Mods ModsOf(const std::vector<std::string>& names);
// "right" 1, "middle" 2, anything else 0.
Button ButtonOf(std::string_view name);

// The US-ANSI key for a character the keyboard layout does not give.
struct AnsiKey {
  uint16_t usage = 0;
  Mods mods = 0;
  bool ok = false;
};
AnsiKey ansiKey(char32_t c);

// Errors of injectPlatform.
inline const base::Error ErrNotTrusted =
    base::NewError("local Accessibility permission is required");
inline const base::Error ErrEmptyKey = base::NewError("empty key");

// Applies one event directly on the poster, for the still-picture path: "move", "down", "up",
// "click", "double_click" (no click count), "scroll" (dx, dy in wheel steps), "text", and
// "key" (a named key, pressed with the modifiers "shift", "ctrl"/"control", "alt"/"option" and
// "cmd"; without modifiers any other key is typed as text). trusted tells whether posting is
// permitted (none: the system's accessibility permission); when it is not, nothing is posted
// and the result is ErrNotTrusted.
base::Error injectPlatform(platform::InputPoster& out, const Event& e,
                           const std::function<bool()>& trusted = {});

class Hands {
 public:
  // out receives every post. real switches lending on (pressing the modifiers an event asks
  // for on the viewer's behalf); the host switches it on for a poster that needs modifier
  // keys (NeedsModifierKeys), since the viewer sends modifiers as event state, not as keys.
  explicit Hands(std::shared_ptr<platform::InputPoster> out,
                 base::Clock& clock = base::SystemClock(),
                 std::function<void(base::Duration)> pause = {}, bool real = false);

  base::Error Move(int x, int y, Mods mods);
  base::Error Press(Button b, int x, int y, Mods mods);
  base::Error Lift(Button b, int x, int y, Mods mods);
  base::Error Click(Button b, int x, int y, int count, Mods mods);
  base::Error Wheel(int x, int y, int dx, int dy, bool lines, Mods mods);
  base::Error Key(uint16_t usage, bool down, Mods mods);
  base::Error Tap(uint16_t usage, Mods mods);
  base::Error Chord(char32_t c, Mods mods);
  base::Error Type(const std::string& text);
  void Release();
  void Restart();

 private:
  base::Error place(int x, int y, Mods mods);
  base::Error press(Button b, int x, int y, Mods mods);
  base::Error lift(Button b, int x, int y, Mods mods);
  base::Error tap(uint16_t usage, Mods mods);
  base::Error lend(Mods eventMods, bool pressing);
  base::Error releaseLent(Mods keep);

  std::mutex mu_;
  std::shared_ptr<platform::InputPoster> out_;
  int x_ = 0, y_ = 0;
  bool placed_ = false;
  std::array<bool, 3> buttons_{};
  std::set<uint16_t> keys_;
  Mods mods_ = 0;
  Mods lent_ = 0;
  bool real_ = false;
  Button clickButton_ = 0;
  base::TimePoint clickAt_{};
  int clickX_ = 0, clickY_ = 0;
  int clicks_ = 0;
  base::Clock& clock_;
  std::function<void(base::Duration)> pause_;
};

}  // namespace input
