// Key names, the Latin letter of a key, and the input queue.
#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>

#include "client/internal/ui/session/live/live_keys.h"
#include "client/internal/ui/testing/harness.h"

namespace ui {
namespace {

using namespace std::chrono_literals;

input::Event ev(std::string action, int x = 0, int y = 0) {
  input::Event e;
  e.Action = std::move(action);
  e.X = x;
  e.Y = y;
  return e;
}
input::Event pan(int dy, std::vector<std::string> mods = {}, int dx = 0) {
  input::Event e = ev("pan");
  e.Dx = dx;
  e.Dy = dy;
  e.Modifiers = std::move(mods);
  return e;
}
input::Event text(std::string t) {
  input::Event e = ev("text");
  e.Text = std::move(t);
  return e;
}

// Everything waiting, taken with no move held back.
std::vector<input::Event> drain(inputQueue& q) {
  std::vector<input::Event> out;
  for (auto s = q.next(1h); s.event; s = q.next(1h)) out.push_back(*s.event);
  return out;
}

TEST(LiveKeys, RemoteKeyTable) {
  // 30 keys travel as key presses: of every name a Qt key has (and the keypad's Enter), those
  // the table knows.
  std::set<std::string> names{"KP_Enter"};
  for (int k = 0x20; k <= 0xff; ++k) names.insert(toolkitKeyName(k));
  for (int k = 0x01000000; k <= 0x0100ffff; ++k) names.insert(toolkitKeyName(k));
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return remoteKeyName(n).has_value(); }),
            30);
  struct row {
    const char* toolkit;
    const char* remote;
  };
  for (row r : std::initializer_list<row>{{"Escape", "escape"},
                                          {"KP_Enter", "return"},
                                          {"Delete", "forward_delete"},
                                          {"Prior", "pageup"},
                                          {"Next", "pagedown"},
                                          {"F1", "f1"},
                                          {"F12", "f12"},
                                          {"PrintScreen", "printscreen"},
                                          {"Space", "space"}}) {
    auto got = remoteKeyName(r.toolkit);
    ASSERT_TRUE(got) << r.toolkit;
    EXPECT_EQ(*got, r.remote);
  }
  for (const char* other : {"A", "1", "F13", "LeftShift", "Minus", ""})
    EXPECT_FALSE(remoteKeyName(other)) << other;
  EXPECT_TRUE(isModifierKey("RightSuper"));
  EXPECT_TRUE(isModifierKey("CapsLock"));
  EXPECT_FALSE(isModifierKey("Tab"));
}

TEST(LiveKeys, ToolkitNamesOfQtKeys) {
  ui::testing::qtApp();  // key events take their device from the application
  struct row {
    int key;
    uint32_t sym;
    Qt::KeyboardModifiers mods;
    const char* name;
  };
  for (row r : std::initializer_list<row>{
           {Qt::Key_Return, 0, {}, "Return"},
           {Qt::Key_Enter, 0, Qt::KeypadModifier, "KP_Enter"},
           {Qt::Key_Backtab, 0, Qt::ShiftModifier, "Tab"},
           {Qt::Key_PageUp, 0, {}, "Prior"},
           {Qt::Key_Print, 0, {}, "PrintScreen"},
           {Qt::Key_F5, 0, {}, "F5"},
           {Qt::Key_A, 0, {}, "A"},
           {Qt::Key_7, 0, {}, "7"},
           {Qt::Key_Shift, 0xffe1, {}, "LeftShift"},
           {Qt::Key_Shift, 0xffe2, {}, "RightShift"},
           {Qt::Key_Control, 0xffe4, {}, "RightControl"},
           {Qt::Key_Alt, 0xffea, {}, "RightAlt"},
           {Qt::Key_Super_L, 0xffeb, {}, "LeftSuper"},
           {Qt::Key_Super_R, 0xffec, {}, "RightSuper"},
           {Qt::Key_Meta, 0, {}, "LeftSuper"},
           {Qt::Key_AltGr, 0xfe03, {}, ""},
       }) {
    QKeyEvent e(QEvent::KeyPress, r.key, r.mods, 0, r.sym, 0);
    EXPECT_EQ(toolkitKeyName(e), r.name) << r.name;
  }
}

// Control+C on a Russian layout is the Latin "c" of the same key: the first layout that gives
// a Latin letter for it.
TEST(LiveKeys, LatinLetterOfTheSameKey) {
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  ASSERT_TRUE(ctx);
  xkb_rule_names names{"evdev", "pc105", "ru,us", "", ""};
  xkb_keymap* km = xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!km) {
    xkb_context_unref(ctx);
    GTEST_SKIP() << "no XKB data";
  }
  constexpr uint32_t keyC = 54, keyA = 38, key1 = 10, keyZ = 52;  // X key codes (evdev + 8)
  EXPECT_EQ(latinLetter(km, keyC), 'c');
  EXPECT_EQ(latinLetter(km, keyA), 'a');
  EXPECT_EQ(latinLetter(km, keyZ), 'z');
  EXPECT_EQ(latinLetter(km, key1), 0);  // a digit is no letter
  EXPECT_EQ(latinLetter(nullptr, keyC), 0);
  xkb_keymap_unref(km);
  // French AZERTY: the key of Q on a US keyboard gives "a".
  xkb_rule_names fr{"evdev", "pc105", "fr", "", ""};
  km = xkb_keymap_new_from_names(ctx, &fr, XKB_KEYMAP_COMPILE_NO_FLAGS);
  ASSERT_TRUE(km);
  EXPECT_EQ(latinLetter(km, 24), 'a');
  xkb_keymap_unref(km);
  xkb_context_unref(ctx);
}

TEST(InputQueue, MergesOnlyWithTheLastEvent) {
  struct row {
    const char* name;
    std::vector<input::Event> in;
    std::vector<input::Event> out;
  };
  std::string a1500(1500, 'a'), b600(600, 'b');
  std::vector<row> rows = {
      {"moves", {ev("move", 1, 1), ev("move", 2, 2), ev("move", 3, 3)}, {ev("move", 3, 3)}},
      {"move then down",
       {ev("move", 1, 1), ev("down", 1, 1)},
       {ev("move", 1, 1), ev("down", 1, 1)}},
      {"pans", {pan(10), pan(20)}, {pan(30)}},
      {"pans with other modifiers", {pan(10), pan(20, {"shift"})}, {pan(10), pan(20, {"shift"})}},
      {"pans past the limit", {pan(2000), pan(1000)}, {pan(2000), pan(1000)}},
      {"pans below the limit", {pan(2000), pan(999)}, {pan(2999)}},
      {"negative pans", {pan(-2000), pan(-1000)}, {pan(-2000), pan(-1000)}},
      {"text", {text("ab"), text("c")}, {text("abc")}},
      {"long text", {text(a1500), text(b600)}, {text(a1500), text(b600)}},
      {"key presses", {ev("keydown"), ev("keydown")}, {ev("keydown"), ev("keydown")}},
      {"not across others",
       {ev("move", 1, 1), ev("down"), ev("move", 2, 2)},
       {ev("move", 1, 1), ev("down"), ev("move", 2, 2)}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    inputQueue q;
    for (const auto& e : r.in) q.add(e);
    auto got = drain(q);
    ASSERT_EQ(got.size(), r.out.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].Action, r.out[i].Action);
      EXPECT_EQ(got[i].X, r.out[i].X);
      EXPECT_EQ(got[i].Dy, r.out[i].Dy);
      EXPECT_EQ(got[i].Text, r.out[i].Text);
      EXPECT_EQ(got[i].Modifiers, r.out[i].Modifiers);
    }
  }
}

TEST(InputQueue, BoundKeepsReleases) {
  inputQueue q;
  for (int i = 0; i < 2000; i++) q.add(ev(i % 2 ? "down" : "keydown"));
  EXPECT_EQ(q.size(), 2000u);
  q.add(ev("down"));
  EXPECT_EQ(q.size(), 2000u);  // dropped
  q.add(ev("up"));
  q.add(ev("keyup"));
  EXPECT_EQ(q.size(), 2002u);  // releases always get in
  auto all = drain(q);
  EXPECT_EQ(all[2000].Action, "up");
  EXPECT_EQ(all[2001].Action, "keyup");
}

TEST(InputQueue, LoneMoveWaitsForItsTurn) {
  inputQueue q;
  q.add(ev("move", 1, 1));
  auto s = q.next(3ms);
  EXPECT_FALSE(s.event);
  EXPECT_EQ(s.wait, 5ms);
  q.add(ev("move", 2, 2));  // replaces the waiting one
  s = q.next(8ms);
  ASSERT_TRUE(s.event);
  EXPECT_EQ(s.event->X, 2);
  // A move followed by a click leaves at once.
  q.add(ev("move", 3, 3));
  q.add(ev("down", 3, 3));
  s = q.next(0ms);
  ASSERT_TRUE(s.event);
  EXPECT_EQ(s.event->Action, "move");
  EXPECT_EQ(q.next(0ms).event->Action, "down");
  EXPECT_FALSE(q.next(0ms).event);
  EXPECT_EQ(q.next(0ms).wait, base::Duration::zero());
}

// The input task on a fake clock: the first move leaves at once, a move 3 ms after it waits
// the 5 ms left, and whatever arrives meanwhile replaces it.
TEST(InputQueue, RunHoldsMovesOnTheClock) {
  base::FakeClock clock;
  inputQueue q(clock);
  base::Queue<input::Event> out(0);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread task([&] { q.run(ctx, out); });
  q.add(ev("move", 1, 1));
  auto first = out.Recv(ctx);
  ASSERT_FALSE(first.err);
  EXPECT_EQ(first.value.X, 1);
  clock.Advance(3ms);
  q.add(ev("move", 2, 2));
  ASSERT_TRUE(clock.WaitForSleepers(1));  // the task holds the move back on the clock
  auto [early, cancelEarly] = base::WithTimeout(ctx, 50ms);
  EXPECT_TRUE(out.Recv(early).err);  // nothing before the 5 ms pass
  q.add(ev("move", 3, 3));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(5ms);
  auto second = out.Recv(ctx);
  ASSERT_FALSE(second.err);
  EXPECT_EQ(second.value.X, 3);
  // A key press does not wait.
  q.add(ev("keydown"));
  auto third = out.Recv(ctx);
  ASSERT_FALSE(third.err);
  EXPECT_EQ(third.value.Action, "keydown");
  cancel();
  cancelEarly();
}

}  // namespace
}  // namespace ui
