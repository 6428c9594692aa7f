// injectPlatform through the X11 poster on a private Xvfb, seen by a small X client.
#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/internal/input/input.h"
#include "platform/linux/x11_link.h"
#include "platform/linux/x11_poster.h"
#include "platform/linux/x11_testenv.h"

namespace input {
namespace {

using namespace std::chrono_literals;

// One window over the whole screen that writes down pointer and key events: "press 3
// 300,40", "release 3", "move 10,20", "key Left+shift".
class watcher {
 public:
  // Connects as a separate client and returns false if the display cannot be reached. On success
  // the window is mapped and has the focus, so events may be injected right away.
  bool open(const std::string& display) {
    if (!link.Connect(display)) return false;
    auto* c = link.conn();
    auto* s = link.screen();
    win = xcb_generate_id(c);
    // The values must stand in the order of the mask bits: back pixel, override-redirect, event
    // mask. Override-redirect keeps a window manager from moving the window; at 0,0 without a
    // border, its event coordinates equal screen coordinates.
    uint32_t values[] = {s->white_pixel, 1,
                         XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS |
                             XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, s->root, 0, 0, s->width_in_pixels,
                      s->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c, win);
    // Key events go to the focused window, so the focus is set explicitly.
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, win, XCB_CURRENT_TIME);
    // Waiting for a reply makes sure the server has handled the earlier requests. Without it,
    // input could be injected before the window is there to receive it.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return true;
  }

  std::string keyName(xcb_keycode_t code, uint16_t state) {
    auto* c = link.conn();
    auto* r = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, code, 1), nullptr);
    if (!r) return "?";
    // The first keysym is the unshifted one, so a typed "H" is reported as "h+shift".
    xcb_keysym_t sym = xcb_get_keyboard_mapping_keysyms(r)[0];
    free(r);
    char name[64] = {};
    xkb_keysym_get_name(sym, name, sizeof name);
    std::string s = name;
    if (state & XCB_MOD_MASK_SHIFT) s += "+shift";
    if (state & XCB_MOD_MASK_CONTROL) s += "+ctrl";
    return s;
  }

  // Collects up to want entries and returns early with fewer once the limit has passed, so a
  // missing event shows up as a short list instead of a hang. Events beyond want stay queued for
  // the next call.
  std::vector<std::string> read(size_t want, base::Duration limit = 3s) {
    std::vector<std::string> got;
    auto until = std::chrono::steady_clock::now() + limit;
    auto* c = link.conn();
    while (got.size() < want && std::chrono::steady_clock::now() < until) {
      xcb_generic_event_t* e = xcb_poll_for_event(c);
      if (!e) {
        // xcb_poll_for_event does not block, so an empty queue waits up to 20 ms on the socket
        // before the deadline is checked again.
        pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
        poll(&p, 1, 20);
        continue;
      }
      // The top bit only marks events sent by another client; masking it leaves the event type.
      switch (e->response_type & 0x7F) {
        case XCB_BUTTON_PRESS: {
          auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
          got.push_back("press " + std::to_string(b->detail) + " " + std::to_string(b->event_x) +
                        "," + std::to_string(b->event_y));
          break;
        }
        case XCB_BUTTON_RELEASE:
          got.push_back("release " +
                        std::to_string(reinterpret_cast<xcb_button_release_event_t*>(e)->detail));
          break;
        case XCB_MOTION_NOTIFY: {
          auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(e);
          std::string s = "move " + std::to_string(m->event_x) + "," + std::to_string(m->event_y);
          if (s != lastMove) got.push_back(s);  // the poster moves again before each button
          // Being a member, lastMove also suppresses a repeated position across two read calls.
          lastMove = s;
          break;
        }
        case XCB_KEY_PRESS: {
          auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
          std::string name = keyName(k->detail, k->state);
          // Presses of shift and control themselves are dropped, since they already show as a
          // suffix on the key that follows.
          if (name.rfind("Shift", 0) != 0 && name.rfind("Control", 0) != 0)
            got.push_back("key " + name);
          break;
        }
      }
      free(e);
    }
    return got;
  }

  platform::X11Link link;
  xcb_window_t win = 0;
  std::string lastMove;
};

TEST(InjectPlatformX11, EventsReachAnXClient) {
  platform::TestX x;
  std::string why;
  // Where no X server can be started the test is skipped with the reason, not failed.
  if (!x.Start(&why)) GTEST_SKIP() << why;
  watcher app;
  ASSERT_TRUE(app.open(x.Display()));
  auto poster = platform::NewX11InputPoster(x.Display());
  ASSERT_TRUE(poster);
  auto trusted = [] { return true; };
  // ASSERT_FALSE leaves only the lambda, so the later events are still posted after a failure.
  auto post = [&](Event e) { ASSERT_FALSE(injectPlatform(*poster, e, trusted)) << e.Action; };

  Event e;
  e.Action = "move";
  e.X = 100;
  e.Y = 200;
  post(e);
  // The same event is reused, so fields not set again carry over: the double click below happens
  // at 300,40 too.
  e.Action = "click";
  e.Button = "right";
  e.X = 300;
  e.Y = 40;
  post(e);
  e.Action = "double_click";
  e.Button = "left";
  post(e);
  Event s;
  s.Action = "scroll";
  // Two steps up arrive as two press and release pairs of X button 4, at the pointer's last
  // position.
  s.Dy = 2;
  post(s);
  Event k;
  k.Action = "key";
  k.Key = "left";
  k.Modifiers = {"shift"};
  post(k);
  // This path has no named key "f5", so the client sees the letters "f" and "5" typed.
  k.Key = "f5";
  k.Modifiers = {};
  post(k);
  Event t;
  t.Action = "text";
  t.Text = "Hi";
  post(t);

  // Sixteen entries end with the "h+shift" of "Hi"; the "i" is left for the second read. X numbers
  // the right button 3 and the left one 1.
  auto got = app.read(16);
  EXPECT_EQ(got,
            (std::vector<std::string>{"move 100,200", "move 300,40", "press 3 300,40", "release 3",
                                      "press 1 300,40", "release 1", "press 1 300,40", "release 1",
                                      "press 4 300,40", "release 4", "press 4 300,40", "release 4",
                                      "key Left+shift", "key f", "key 5", "key h+shift"}))
      << ::testing::PrintToString(got);
  auto more = app.read(1);
  EXPECT_EQ(more, std::vector<std::string>{"key i"});
}

}  // namespace
}  // namespace input
