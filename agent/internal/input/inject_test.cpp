/*
 * Runs injectPlatform on a recording poster and checks both the posts and the error message. A
 * table covers the actions, the named keys, modifiers and refused events, with one fresh poster
 * per row. The permission check is replaced by a function that answers yes or no, so the result
 * does not depend on the system's settings. Separate checks at the end cover a denied permission
 * and a failing poster.
 */
#include <gtest/gtest.h>

#include "agent/internal/input/input.h"
#include "platform/fake/recording_poster.h"

namespace input {
namespace {

// Fields not set here keep their defaults; the empty Button, for instance, is taken as the left
// one.
Event ev(std::string action, int x = 0, int y = 0) {
  Event e;
  e.Action = std::move(action);
  e.X = x;
  e.Y = y;
  return e;
}

// The position stays at 0,0, which the "key" action does not read.
Event withKey(std::string key, std::vector<std::string> mods = {}) {
  Event e = ev("key");
  e.Key = std::move(key);
  e.Modifiers = std::move(mods);
  return e;
}

TEST(InjectPlatform, ActionsKeysAndErrors) {
  Event right = ev("click", 3, 4);
  right.Button = "right";
  Event middle = ev("down", 3, 4);
  middle.Button = "middle";
  // The 9,9 must not show up in the posts, because scrolling sends only Dx and Dy.
  Event scroll = ev("scroll", 9, 9);
  scroll.Dx = 1;
  scroll.Dy = -3;
  Event text = ev("text");
  text.Text = "hé";
  // An empty err means that the event must succeed. Buttons are expected with x0, since this path
  // gives no click count, even for a double click.
  struct {
    const char* name;
    Event e;
    std::vector<std::string> posted;
    std::string err;
  } cases[] = {
      {"move", ev("move", 10, 20), {"move 10,20 m0"}, ""},
      {"down", ev("down", 1, 2), {"button 0 down 1,2 x0 m0"}, ""},
      {"up", ev("up", 1, 2), {"button 0 up 1,2 x0 m0"}, ""},
      {"right click", right, {"button 1 down 3,4 x0 m0", "button 1 up 3,4 x0 m0"}, ""},
      {"middle down", middle, {"button 2 down 3,4 x0 m0"}, ""},
      {"double click",
       ev("double_click", 5, 6),
       {"button 0 down 5,6 x0 m0", "button 0 up 5,6 x0 m0", "button 0 down 5,6 x0 m0",
        "button 0 up 5,6 x0 m0"},
       ""},
      {"scroll in steps", scroll, {"wheel 1,-3 lines m0"}, ""},
      {"text", text, {"text hé"}, ""},
      {"named key", withKey("pageup"), {"key 75 down m0", "key 75 up m0"}, ""},
      {"delete is backspace", withKey("delete"), {"key 42 down m0", "key 42 up m0"}, ""},
      {"forward delete", withKey("forward_delete"), {"key 76 down m0", "key 76 up m0"}, ""},
      {"esc", withKey("esc"), {"key 41 down m0", "key 41 up m0"}, ""},
      {"shift and cmd",
       withKey("left", {"shift", "cmd"}),
       {"key 225 down m1", "key 227 down m9", "key 80 down m9", "key 80 up m9", "key 227 up m1",
        "key 225 up m0"},
       ""},
      {"command adds nothing here",
       withKey("tab", {"command"}),
       {"key 43 down m0", "key 43 up m0"},
       ""},
      {"f5 is typed", withKey("f5"), {"text f5"}, ""},
      {"empty key", withKey(""), {}, "empty key"},
      {"unmapped with modifiers",
       withKey("f5", {"ctrl"}),
       {},
       "key \"f5\" not mapped for modifier combo"},
      {"unknown action", ev("pan"), {}, "unknown action pan"},
  };
  for (auto& c : cases) {
    // A new poster for each row keeps the posts of one case out of the next.
    platform::RecordingPoster p;
    base::Error err = injectPlatform(p, c.e, [] { return true; });
    EXPECT_EQ(err.Message(), c.err) << c.name;
    EXPECT_EQ(p.Strings(), c.posted) << c.name;
  }
  // Without the permission nothing is posted.
  platform::RecordingPoster p;
  // The event itself is valid, so the error and the empty recording both come from the denied
  // permission.
  EXPECT_TRUE(base::Is(injectPlatform(p, ev("move", 1, 1), [] { return false; }), ErrNotTrusted));
  EXPECT_EQ(p.Count(), 0u);
  EXPECT_EQ(ErrNotTrusted.Message(), "local Accessibility permission is required");
  // A poster that fails reports it.
  p.Fail(true);
  // The poster's own error must come back unchanged in kind, so that callers can tell it apart
  // with base::Is.
  EXPECT_TRUE(base::Is(injectPlatform(p, ev("move", 1, 1), [] { return true; }),
                       platform::ErrInputUnavailable));
}

}  // namespace
}  // namespace input
