// Input of the live view: the names of keys as the toolkit and the live protocol write them,
// the Latin letter of a key for shortcuts, and the input queue between the producers of input
// events (the live surface, the shortcut menu, the agent tools) and the engine's writer.
#pragma once

#include <QKeyEvent>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/internal/input/input.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/queue.h"

struct xkb_keymap;

namespace ui {

// ---- key names ----

// The toolkit's name of the key of an event: "Escape", "Return", "KP_Enter", "F5", "Left",
// "LeftShift", "RightSuper", "A", "1", ... ; empty for a key without one.
std::string toolkitKeyName(const QKeyEvent& e);
// The same for a Qt key code alone (left-hand modifiers, no keypad).
std::string toolkitKeyName(int qtKey);

// The 30 keys that travel as key presses: toolkit name -> live protocol name; nothing for
// other keys.
std::optional<std::string_view> remoteKeyName(std::string_view toolkitName);

// The modifier keys by their toolkit names.
bool isModifierKey(std::string_view toolkitName);

// ---- the Latin letter of a key ----

// The Latin letter (lower case) of an X key code in the first layout of the keymap that
// gives one for it; 0 when none does.
char latinLetter(xkb_keymap* keymap, uint32_t keycode);
// The same for the keyboard of the display the application runs on (the keymap is read from
// the X server once and again after Reload). 0 without an X11 display.
class latinKeys {
 public:
  static latinKeys& Get();
  char Letter(uint32_t keycode);
  void Reload();

 private:
  latinKeys() = default;
  std::mutex mu_;
  xkb_keymap* keymap_ = nullptr;
  bool loaded_ = false;
};

// ---- the input queue ----

inline constexpr size_t inputLimit = 2000;      // events waiting
inline constexpr size_t inputTextLimit = 2000;  // bytes of merged text
inline constexpr int inputPanLimit = 3000;      // a merged wheel turn stays below
inline constexpr base::Duration moveSpacing = std::chrono::milliseconds(8);

class inputQueue {
 public:
  explicit inputQueue(base::Clock& clock = base::SystemClock()) : clock_(clock) {}

  // Queues one event, merging it into the last waiting one where their effects combine; never
  // blocks.
  void add(input::Event e);

  struct step {
    std::optional<input::Event> event;  // taken
    base::Duration wait{};              // > 0: a lone move held back this long
  };
  // The next event to hand on, given the time since the last move was handed on.
  step next(base::Duration sinceMove);

  // Hands the events on to out, one by one, until ctx ends.
  void run(const base::Context& ctx, base::Queue<input::Event>& out);

  size_t size() const;

 private:
  base::Clock& clock_;
  mutable std::mutex mu_;
  std::deque<input::Event> waiting_;
  // The wake-up of the input task: one pending signal at most.
  bool woken_ = false;
  std::function<void()> waker_;
};

}  // namespace ui
