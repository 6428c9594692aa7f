// Input posting: the operating system's event output for remote input.
//
// An InputPoster turns pointer, button, wheel, key and text requests into system events on
// the host. Positions are global display points with the origin at the top-left corner of
// the main display. Buttons: 0 left, 1 right, 2 middle. Modifier bits: 1 shift, 2 control,
// 4 option, 8 command. Keys are USB HID keyboard usages.
//
// Contract:
// - Every posting operation returns ErrInputUnavailable when the event could not be posted
//   (no permission, no display connection). A key usage the backend cannot map posts nothing
//   and is no error.
// - Char answers which key (HID usage and modifiers) gives a character on the current
//   keyboard layout; ok is false when no key does.
// - An InputPoster is used by one task at a time (its owner serialises the calls).
//
// Backends: the X11 and Wayland posters come with the Linux backends. The recording poster
// (RecordingPoster, platform/fake/recording_poster.h) is the tests': it lives in their library
// platform_fakes, and a test installs it with SetInputPosterFactory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace platform {

inline const base::Error ErrInputUnavailable = base::NewError("input unavailable");

struct KeyFor {
  uint16_t usage = 0;
  uint8_t mods = 0;
  bool ok = false;
};

// The key of a character on a US-ANSI keyboard (with Shift where it needs it), for characters a
// backend's layout does not give; not ok for characters that keyboard lacks.
KeyFor AnsiKeyFor(char32_t c);

class InputPoster {
 public:
  virtual ~InputPoster() = default;
  virtual base::Error Button(uint8_t button, bool down, int x, int y, int clicks, uint8_t mods) = 0;
  virtual KeyFor Char(char32_t c) = 0;
  virtual base::Error Key(uint16_t usage, bool down, uint8_t mods) = 0;
  virtual base::Error Move(int x, int y, uint8_t button, bool dragging, uint8_t mods) = 0;
  virtual base::Error Text(const std::string& text) = 0;
  virtual base::Error Wheel(int dx, int dy, bool lines, uint8_t mods) = 0;
  // True when events take their modifier state from the modifier keys that are down rather
  // than from the mods argument, so the caller has to press (lend) the keys an event asks for.
  virtual bool NeedsModifierKeys() const { return false; }
};

// The poster of this system, or nullptr when the system has no input backend.
std::unique_ptr<InputPoster> NewInputPoster();
// Makes the posters NewInputPoster returns instead of the system's, for the whole process
// (tests); an empty function restores the system's.
void SetInputPosterFactory(std::function<std::unique_ptr<InputPoster>()> make);

}  // namespace platform
