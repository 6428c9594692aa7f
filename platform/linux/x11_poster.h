// Input posting on X11 with XTest.
//
// Beyond the InputPoster contract:
// - Keys are HID usages mapped to X keycodes by their XKB key names ("AC01" for the A key) in
//   the server's current keymap, so a usage always presses the same physical key whatever the
//   layout.
// - Char and Text read the current XKB layout (effective group) again when it is more than
//   2 s old. A character on the first two levels of a key types with that key (and Shift); any
//   other character is typed by binding its keysym to a spare keycode (one without symbols),
//   which stays bound while the poster lives and is cleared when it ends. Line breaks, tabs
//   and backspaces in text press the Return, Tab and Backspace keys.
// - Wheel steps are X buttons 4/5 (vertical) and 6/7 (horizontal); pixel amounts are
//   accumulated into steps of kWheelPixelsPerStep.
// - X events carry no click count and no user data: the receiving client counts clicks by
//   their timing, and posted events can be told apart only by their XTest source device.
//   Modifier arguments are not applied to events: X takes modifier state from the modifier
//   keys that are held, which the caller presses (NeedsModifierKeys is true).
#pragma once

#include <memory>
#include <string>

#include "platform/input_poster.h"

namespace platform {

inline constexpr int kWheelPixelsPerStep = 40;

// display: an X display name; empty means $DISPLAY. nullptr when the display cannot be reached
// or has no XTest.
std::unique_ptr<InputPoster> NewX11InputPoster(const std::string& display = "");

}  // namespace platform
