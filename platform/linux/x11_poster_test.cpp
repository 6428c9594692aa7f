/*
 * Tests the poster from the receiving side: a private Xvfb server runs for the whole suite, a
 * second X client covers its screen and writes each event down as a short string, and the tests
 * compare those strings with what they posted. Server and client are shared, while each test gets
 * its own poster and first drains events left in the client's queue. A base::Error converts to
 * true on failure, hence ASSERT_FALSE around the calls.
 */
#include "platform/linux/x11_poster.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/linux/x11_checks.h"
#include "platform/linux/x11_link.h"
#include "platform/linux/x11_testenv.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// A small X client: one window over the whole screen, focused, that writes down the input
// it receives.
class client {
 public:
  bool open(const std::string& display) {
    if (!link.Connect(display)) return false;
    auto* c = link.conn();
    auto* s = link.screen();
    win = xcb_generate_id(c);
    // The values must follow the bit order of the mask: background, override-redirect, then
    // events. Override-redirect lets the window map at once without a window manager, and it must
    // be viewable before it can take the focus.
    uint32_t values[] = {s->white_pixel, 1,
                         XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                             XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                             XCB_EVENT_MASK_POINTER_MOTION};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, s->root, 0, 0, s->width_in_pixels,
                      s->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c, win);
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, win, XCB_CURRENT_TIME);
    // Waiting for a reply makes sure the server has handled the requests before it, so the window
    // is ready before any input is posted.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return true;
  }

  // The keysym of a key event as the core mapping gives it now.
  std::string charOf(xcb_keycode_t code, uint16_t state) {
    auto* c = link.conn();
    auto* r = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, code, 1), nullptr);
    if (!r) return "?";
    auto* syms = xcb_get_keyboard_mapping_keysyms(r);
    xcb_keysym_t sym = syms[0];
    if ((state & XCB_MOD_MASK_SHIFT) && r->keysyms_per_keycode > 1 && syms[1]) sym = syms[1];
    free(r);
    // Letters: the second level of a one-letter binding is its capital.
    if ((state & XCB_MOD_MASK_SHIFT) && sym >= 'a' && sym <= 'z') sym -= 32;
    // Stays an empty string when the keysym has no character, which is how read tells modifier
    // keys apart.
    char buf[8] = {};
    xkb_keysym_to_utf8(sym, buf, sizeof buf);
    return buf;
  }

  // Reads events until want are written down or 3 s pass.
  std::vector<std::string> read(size_t want, bool motion = false, base::Duration limit = 3s) {
    std::vector<std::string> got;
    auto until = std::chrono::steady_clock::now() + limit;
    auto* c = link.conn();
    while (got.size() < want && std::chrono::steady_clock::now() < until) {
      xcb_generic_event_t* e = xcb_poll_for_event(c);
      if (!e) {
        pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
        // The short wait keeps the loop checking its deadline when no event comes.
        poll(&p, 1, 20);
        continue;
      }
      // The mask removes the top bit, which marks events sent by another client with SendEvent.
      switch (e->response_type & 0x7F) {
        case XCB_BUTTON_PRESS:
        case XCB_BUTTON_RELEASE: {
          auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
          got.push_back(
              std::string((e->response_type & 0x7F) == XCB_BUTTON_PRESS ? "press " : "release ") +
              std::to_string(b->detail) + " " + std::to_string(b->event_x) + "," +
              std::to_string(b->event_y));
          break;
        }
        case XCB_KEY_PRESS: {
          auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
          auto ch = charOf(k->detail, k->state);
          if (!ch.empty()) got.push_back("key " + ch);  // modifier keys type nothing
          break;
        }
        case XCB_MOTION_NOTIFY:
          if (motion) {
            auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(e);
            got.push_back("move " + std::to_string(m->event_x) + "," + std::to_string(m->event_y));
          }
          break;
      }
      free(e);
    }
    return got;
  }

  X11Link link;
  xcb_window_t win = 0;
};

// why_ doubles as the suite's state: empty means server and client are up, anything else is the
// reason each test is skipped.
class X11Poster : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    x_ = new TestX;
    if (!x_->Start(&why_)) return;
    app_ = new client;
    if (!app_->open(x_->Display())) why_ = "cannot open the test client";
  }
  static void TearDownTestSuite() {
    // The client goes first, so that its connection closes while the server still runs.
    delete app_;
    delete x_;
    app_ = nullptr;
    x_ = nullptr;
  }
  void SetUp() override {
    if (!why_.empty()) GTEST_SKIP() << why_;
    poster_ = NewX11InputPoster(x_->Display());
    ASSERT_TRUE(poster_);
    // Asks for far more events than are expected, so normally the 100 ms limit ends the read.
    app_->read(1000, false, 100ms);  // drop what earlier tests left
  }

  static TestX* x_;
  static client* app_;
  static std::string why_;
  std::unique_ptr<InputPoster> poster_;
};
TestX* X11Poster::x_ = nullptr;
client* X11Poster::app_ = nullptr;
std::string X11Poster::why_;

// Four press and release pairs make the 8 entries. Buttons 0, 1 and 2 must arrive as X buttons 1,
// 3 and 2, and a click count of 2 must add no extra events, since the caller posts each click
// itself.
TEST_F(X11Poster, ClicksAndDoubleClickArriveInOrder) {
  auto& p = *poster_;
  ASSERT_FALSE(p.Move(100, 200, 0, false, 0));
  ASSERT_FALSE(p.Button(0, true, 100, 200, 1, 0));
  ASSERT_FALSE(p.Button(0, false, 100, 200, 1, 0));
  ASSERT_FALSE(p.Button(1, true, 300, 40, 1, 0));  // moves there first
  ASSERT_FALSE(p.Button(1, false, 300, 40, 1, 0));
  for (int clicks : {1, 2}) {
    ASSERT_FALSE(p.Button(2, true, 50, 60, clicks, 0));
    ASSERT_FALSE(p.Button(2, false, 50, 60, clicks, 0));
  }
  EXPECT_EQ(app_->read(8),
            (std::vector<std::string>{"press 1 100,200", "release 1 100,200", "press 3 300,40",
                                      "release 3 300,40", "press 2 50,60", "release 2 50,60",
                                      "press 2 50,60", "release 2 50,60"}));
}

// Two steps up, one right and one down, each a press and a release, make 8 entries. The first -30
// must add nothing, which the exact order of the list proves.
TEST_F(X11Poster, WheelStepsAndPixelPans) {
  auto& p = *poster_;
  ASSERT_FALSE(p.Move(10, 10, 0, false, 0));
  ASSERT_FALSE(p.Wheel(0, 2, true, 0));     // two lines up
  ASSERT_FALSE(p.Wheel(-1, 0, true, 0));    // one line right
  ASSERT_FALSE(p.Wheel(0, -30, false, 0));  // 30 pixels down: no step yet
  ASSERT_FALSE(p.Wheel(0, -30, false, 0));  // 60 in all: one step, 20 kept
  EXPECT_EQ(app_->read(8),
            (std::vector<std::string>{"press 4 10,10", "release 4 10,10", "press 4 10,10",
                                      "release 4 10,10", "press 7 10,10", "release 7 10,10",
                                      "press 5 10,10", "release 5 10,10"}));
}

// Covers the three ways to a character: by usage, through the layout with or without Shift, and
// through a spare keycode for é and €. The second é checks that its binding is reused after
// another character was bound.
TEST_F(X11Poster, KeysAndTextIncludingCharactersTheLayoutLacks) {
  auto& p = *poster_;
  ASSERT_FALSE(p.Key(4, true, 0));  // a
  ASSERT_FALSE(p.Key(4, false, 0));
  ASSERT_FALSE(p.Key(225, true, 0));  // shift + b
  ASSERT_FALSE(p.Key(5, true, 0));
  ASSERT_FALSE(p.Key(5, false, 0));
  ASSERT_FALSE(p.Key(225, false, 0));
  ASSERT_FALSE(p.Key(9999, true, 0));  // no such key: nothing, no error
  ASSERT_FALSE(p.Text("Hi! é€é\nx"));
  // Two entries from the Key calls and nine from the text; Shift presses have no character and are
  // not counted. The line break shows up as "\r" because it is typed with the Return key.
  auto got = app_->read(11);
  EXPECT_EQ(got, (std::vector<std::string>{"key a", "key B", "key H", "key i", "key !", "key  ",
                                           "key é", "key €", "key é", "key \r", "key x"}))
      << ::testing::PrintToString(got);
}

// The expected usages are those of a US layout: '!' is Shift on usage 30, the 1 key. é is on no
// key there, so the result has ok false, although Text can still type it.
TEST_F(X11Poster, CharFollowsTheLayout) {
  auto& p = *poster_;
  struct Case {
    char32_t c;
    KeyFor want;
  } cases[] = {
      {U'a', {4, 0, true}},  {U'A', {4, 1, true}},  {U'!', {30, 1, true}},
      {U'7', {36, 0, true}}, {U'é', {0, 0, false}},
  };
  for (auto& k : cases) {
    auto got = p.Char(k.c);
    EXPECT_EQ(got.ok, k.want.ok) << uint32_t(k.c);
    EXPECT_EQ(got.usage, k.want.usage) << uint32_t(k.c);
    EXPECT_EQ(got.mods, k.want.mods) << uint32_t(k.c);
  }
}

// Runs the checks against the live test server, where all four must pass, and then two of them
// against a display name that must fail.
TEST_F(X11Poster, ChecksProveInputAndScreen) {
  EXPECT_TRUE(X11ControlGranted(x_->Display()));
  EXPECT_TRUE(X11ScreenGranted(x_->Display()));
  EXPECT_TRUE(X11InputWorks(x_->Display()));
  EXPECT_TRUE(X11ScreenWorks(x_->Display()));
  EXPECT_FALSE(X11ControlGranted(":999"));  // no such display
  EXPECT_FALSE(X11InputWorks(":999"));
}

}  // namespace
}  // namespace platform
