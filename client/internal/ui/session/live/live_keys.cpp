/*
 * Names keys in two steps, from a Qt key event to a toolkit name and from there to the live
 * protocol's name, and finds the Latin letter behind an X key code in a keymap that is cached
 * under a lock. The rest is a queue between the callers of add() and the one task in run(). add()
 * merges or appends under the mutex and then wakes the task; run() takes events through next() and
 * sleeps when there is nothing to send yet. There is one slot for a waker, so only one task may be
 * in run() at a time.
 */
#include "client/internal/ui/session/live/live_keys.h"

#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <QGuiApplication>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

namespace ui {

namespace {

// X keysyms of the left and right modifier keys.
constexpr uint32_t symShiftR = 0xffe2, symControlR = 0xffe4, symAltR = 0xffea, symMetaR = 0xffe8,
                   symSuperR = 0xffec, symHyperR = 0xffee;

// Both Return and the keypad's Enter travel as "return". Letters, digits, punctuation and
// modifiers are left out, so remoteKeyName() gives nothing for them. The array's length has to be
// changed along with its entries.
constexpr std::array<std::pair<std::string_view, std::string_view>, 30> remoteKeys{{
    {"Escape", "escape"},
    {"Return", "return"},
    {"KP_Enter", "return"},
    {"Tab", "tab"},
    {"BackSpace", "backspace"},
    {"Insert", "insert"},
    {"Delete", "forward_delete"},
    {"Space", "space"},
    {"Prior", "pageup"},
    {"Next", "pagedown"},
    {"Home", "home"},
    {"End", "end"},
    {"F1", "f1"},
    {"F2", "f2"},
    {"F3", "f3"},
    {"F4", "f4"},
    {"F5", "f5"},
    {"F6", "f6"},
    {"F7", "f7"},
    {"F8", "f8"},
    {"F9", "f9"},
    {"F10", "f10"},
    {"F11", "f11"},
    {"F12", "f12"},
    {"PrintScreen", "printscreen"},
    {"Menu", "menu"},
    {"Left", "left"},
    {"Right", "right"},
    {"Up", "up"},
    {"Down", "down"},
}};

constexpr std::array<std::string_view, 9> modifierKeys{"LeftShift",    "RightShift", "LeftControl",
                                                       "RightControl", "LeftAlt",    "RightAlt",
                                                       "LeftSuper",    "RightSuper", "CapsLock"};

}  // namespace

std::string toolkitKeyName(int k) {
  // Qt's codes for letters, digits and function keys are consecutive, so the offset gives the
  // name: Key_C is 2 after Key_A and becomes "C". The letter is upper case whether Shift is held
  // or not.
  if (k >= Qt::Key_A && k <= Qt::Key_Z) return std::string(1, char('A' + (k - Qt::Key_A)));
  if (k >= Qt::Key_0 && k <= Qt::Key_9) return std::string(1, char('0' + (k - Qt::Key_0)));
  if (k >= Qt::Key_F1 && k <= Qt::Key_F12) return "F" + std::to_string(k - Qt::Key_F1 + 1);
  switch (k) {
    case Qt::Key_Escape:
      return "Escape";
    case Qt::Key_Return:
      return "Return";
    case Qt::Key_Enter:
      return "KP_Enter";
    case Qt::Key_Tab:
    // Qt reports Tab with Shift held as Backtab; it is the same key.
    case Qt::Key_Backtab:
      return "Tab";
    case Qt::Key_Backspace:
      return "BackSpace";
    case Qt::Key_Insert:
      return "Insert";
    case Qt::Key_Delete:
      return "Delete";
    case Qt::Key_Space:
      return "Space";
    case Qt::Key_PageUp:
      return "Prior";
    case Qt::Key_PageDown:
      return "Next";
    case Qt::Key_Home:
      return "Home";
    case Qt::Key_End:
      return "End";
    case Qt::Key_Print:
      return "PrintScreen";
    case Qt::Key_Menu:
      return "Menu";
    case Qt::Key_Left:
      return "Left";
    case Qt::Key_Right:
      return "Right";
    case Qt::Key_Up:
      return "Up";
    case Qt::Key_Down:
      return "Down";
    case Qt::Key_Shift:
      return "LeftShift";
    case Qt::Key_Control:
      return "LeftControl";
    case Qt::Key_Alt:
      return "LeftAlt";
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Hyper_L:
      return "LeftSuper";
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_R:
      return "RightSuper";
    case Qt::Key_CapsLock:
      return "CapsLock";
    case Qt::Key_Minus:
      return "Minus";
    case Qt::Key_Equal:
      return "Equal";
    case Qt::Key_BracketLeft:
      return "LeftBracket";
    case Qt::Key_BracketRight:
      return "RightBracket";
    case Qt::Key_Semicolon:
      return "Semicolon";
    case Qt::Key_Apostrophe:
      return "Apostrophe";
    case Qt::Key_Comma:
      return "Comma";
    case Qt::Key_Period:
      return "Period";
    case Qt::Key_Slash:
      return "Slash";
    case Qt::Key_Backslash:
      return "BackSlash";
    case Qt::Key_QuoteLeft:
      return "BackTick";
  }
  return {};
}

std::string toolkitKeyName(const QKeyEvent& e) {
  std::string name = toolkitKeyName(e.key());
  // The right-hand modifiers are told apart by their X key symbols.
  uint32_t sym = e.nativeVirtualKey();
  // The Qt code alone gives the left-hand name, which also stands when the symbol is none of those
  // known here. A right Alt key counts as such when the layout gives it Meta_R too.
  if (name == "LeftShift" && sym == symShiftR) return "RightShift";
  if (name == "LeftControl" && sym == symControlR) return "RightControl";
  if (name == "LeftAlt" && (sym == symAltR || sym == symMetaR)) return "RightAlt";
  if (name == "LeftSuper" && (sym == symSuperR || sym == symHyperR)) return "RightSuper";
  return name;
}

std::optional<std::string_view> remoteKeyName(std::string_view name) {
  for (const auto& [from, to] : remoteKeys) {
    if (from == name) return to;
  }
  return std::nullopt;
}

bool isModifierKey(std::string_view name) {
  return std::find(modifierKeys.begin(), modifierKeys.end(), name) != modifierKeys.end();
}

char latinLetter(xkb_keymap* keymap, uint32_t keycode) {
  // Without a keymap, as when there is no X11 display, the answer is 0.
  if (!keymap || !xkb_keycode_is_legal_x11(keycode)) return 0;
  xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(keymap, keycode);
  // Layouts are tried in order at level 0, the one without Shift. With a Russian layout first and
  // a US one second, the key that gives a Cyrillic letter in the first still yields 'c' from the
  // second.
  for (xkb_layout_index_t l = 0; l < layouts; l++) {
    const xkb_keysym_t* syms = nullptr;
    int n = xkb_keymap_key_get_syms_by_level(keymap, keycode, l, 0, &syms);
    for (int i = 0; i < n; i++) {
      if (syms[i] >= XKB_KEY_a && syms[i] <= XKB_KEY_z) return char('a' + (syms[i] - XKB_KEY_a));
      if (syms[i] >= XKB_KEY_A && syms[i] <= XKB_KEY_Z) return char('a' + (syms[i] - XKB_KEY_A));
    }
  }
  return 0;
}

latinKeys& latinKeys::Get() {
  static latinKeys* k = new latinKeys;  // lives as long as the process
  return *k;
}

void latinKeys::Reload() {
  std::lock_guard<std::mutex> l(mu_);
  // Only marks the keymap as stale; the next Letter() frees it and reads a new one.
  loaded_ = false;
}

char latinKeys::Letter(uint32_t keycode) {
  std::lock_guard<std::mutex> l(mu_);
  if (!loaded_) {
    // Set before the attempt, so a failed read isn't repeated on each key; Letter() then gives 0
    // until Reload().
    loaded_ = true;
    if (keymap_) xkb_keymap_unref(keymap_);
    keymap_ = nullptr;
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* c = x11 ? x11->connection() : nullptr;
    if (c) {
      int32_t device = xkb_x11_get_core_keyboard_device_id(c);
      xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
      if (ctx && device >= 0)
        keymap_ = xkb_x11_keymap_new_from_device(ctx, c, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
      // The keymap holds its own reference to the context, so this one can go.
      if (ctx) xkb_context_unref(ctx);
    }
  }
  // Still under the lock, so that another thread can't free the keymap during the lookup.
  return latinLetter(keymap_, keycode);
}

// ---- input queue ----

void inputQueue::add(input::Event e) {
  // Called only after the lock is released, because the woken task takes the same mutex.
  std::function<void()> wake;
  {
    std::lock_guard<std::mutex> l(mu_);
    bool merged = false;
    // Only the last waiting event is merged into, which keeps the order: a move, a button press
    // and a move stay three events.
    if (!waiting_.empty() && waiting_.back().Action == e.Action) {
      input::Event& last = waiting_.back();
      if (e.Action == "move") {
        last = std::move(e);
        merged = true;
      } else if (e.Action == "pan") {
        int dx = last.Dx + e.Dx, dy = last.Dy + e.Dy;
        // Turns add up while both sums stay below the limit: 2000 and 900 merge into 2900, but
        // 2000 and 1000 reach 3000 and stay two events. Different modifiers are kept apart too.
        if (last.Modifiers == e.Modifiers && std::max(std::abs(dx), std::abs(dy)) < inputPanLimit) {
          last = std::move(e);
          last.Dx = dx;
          last.Dy = dy;
          merged = true;
        }
      } else if (e.Action == "text") {
        if (last.Text.size() + e.Text.size() <= inputTextLimit) {
          last.Text += e.Text;
          merged = true;
        }
      }
    }
    // A full queue drops new events except releases; losing one would leave a button or key held
    // down on the other side.
    if (!merged && (waiting_.size() < inputLimit || e.Action == "up" || e.Action == "keyup")) {
      waiting_.push_back(std::move(e));
    }
    // A waker serves once. With nobody waiting, woken_ keeps the signal until run() is about to
    // sleep.
    if (waker_) {
      wake = std::move(waker_);
      waker_ = nullptr;
    } else {
      woken_ = true;
    }
  }
  if (wake) wake();
}

inputQueue::step inputQueue::next(base::Duration sinceMove) {
  std::lock_guard<std::mutex> l(mu_);
  if (waiting_.empty()) return {};
  // Only a move that waits alone is held back, so that later moves can merge into it: 3 ms after
  // the last one it gets a wait of 5 ms. With another event behind it, it goes out at once.
  if (waiting_.front().Action == "move" && waiting_.size() == 1 && sinceMove < moveSpacing)
    return {std::nullopt, moveSpacing - sinceMove};
  step s{std::move(waiting_.front()), {}};
  waiting_.pop_front();
  return s;
}

size_t inputQueue::size() const {
  std::lock_guard<std::mutex> l(mu_);
  return waiting_.size();
}

void inputQueue::run(const base::Context& ctx, base::Queue<input::Event>& out) {
  base::TimePoint lastMove{};  // the zero time: the first move is never held back
  while (!ctx.IsDone()) {
    base::TimePoint now = clock_.Now();
    // Before the first move the full spacing is passed as elapsed, so next() doesn't hold it.
    step s = next(lastMove == base::TimePoint{} ? moveSpacing : now - lastMove);
    if (s.event) {
      if (s.event->Action == "move") lastMove = now;
      if (out.Send(ctx, std::move(*s.event))) return;
      continue;
    }
    // Wait for a new event, for the held move's time, or for the end.
    auto [wctx, cancel] = base::WithCancel(ctx);
    {
      std::lock_guard<std::mutex> l(mu_);
      // The signal is checked and the waker stored under one lock. An event added since next()
      // looked has set woken_, so the loop goes round again and doesn't sleep past it.
      if (woken_) {
        woken_ = false;
        cancel();
        continue;
      }
      waker_ = cancel;
    }
    (void)clock_.SleepUntil(
        wctx, s.wait > base::Duration::zero() ? now + s.wait : base::TimePoint::max());
    {
      std::lock_guard<std::mutex> l(mu_);
      // The waker may still be set if the time ran out, and woken_ may come from a further add().
      // Both can be cleared, since the loop looks at the queue next anyway.
      waker_ = nullptr;
      woken_ = false;
    }
    cancel();
  }
}

}  // namespace ui
