// The desktop portal's path of the Wayland backend, against the tests' own portal service on
// the private bus of a headless mutter: the sharing dialog asked once and its restore token
// kept and passed on, a refusal read as "not allowed", and the end of a session told with its
// reason.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/mutter_session.h"
#include "platform/linux/portal_session.h"
#include "platform/linux/portal_testenv.h"
#include "platform/linux/wayland_capture.h"
#include "platform/linux/wayland_clipboard.h"
#include "platform/linux/wayland_clipboard_checks.h"
#include "platform/linux/wayland_session.h"
#include "platform/linux/wayland_test_client.h"
#include "platform/linux/wayland_testenv.h"
#include "platform/linux/x11_link.h"
#include "platform/permissions.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// The grant's store as the program's profile would hold it.
struct savedGrants {
  std::mutex mu;
  std::vector<PortalGrant> saved;
  void install(const PortalGrant& initial = {}) {
    SetPortalGrantStore(initial, [this](const PortalGrant& g) {
      std::lock_guard lock(mu);
      saved.push_back(g);
    });
  }
  PortalGrant last() {
    std::lock_guard lock(mu);
    return saved.empty() ? PortalGrant{} : saved.back();
  }
  size_t count() {
    std::lock_guard lock(mu);
    return saved.size();
  }
};

// The kept presence of the portal turns to the given answer within the time.
bool portalAnswersBecome(bool answer) {
  auto until = std::chrono::steady_clock::now() + 5s;
  while (PortalAnswers() != answer && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  return PortalAnswers() == answer;
}

class PortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!desk_.Start(&why)) GTEST_SKIP() << why;
    ASSERT_TRUE(portal_.Start(&why)) << why;
    ASSERT_TRUE(PortalAnswers());
    store_.install();
  }
  void TearDown() override {
    SetPortalGrantStore({}, nullptr);
    portal_.Stop();
    desk_.Stop();
  }

  // A picture arrives within the time.
  static bool picture(ScreenCapture* cap) {
    auto until = std::chrono::steady_clock::now() + 20s;  // a loaded machine starts a stream slowly
    while (std::chrono::steady_clock::now() < until) {
      int w = 0, h = 0;
      int r = cap->Wait(200ms, &w, &h);
      if (r < 0) return false;
      if (r == 1) return w == 1280 && h == 720;
    }
    return false;
  }

  TestMutter desk_;
  TestPortal portal_;
  savedGrants store_;
};

TEST_F(PortalTest, TheFirstSessionAsksAndKeepsItsTokenTheNextPassesItAndIsNotAsked) {
  auto cap = NewWaylandScreenCapture();
  ASSERT_TRUE(cap);
  Display shown;
  ASSERT_FALSE(cap->Open(0, &shown));
  EXPECT_EQ(shown.w, 1280);
  EXPECT_EQ(shown.h, 720);
  EXPECT_TRUE(picture(cap.get()));
  EXPECT_EQ(portal_.Asked(), 1);
  EXPECT_EQ(portal_.LastTokenPassed(), "");
  std::string first = portal_.LastTokenIssued();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(store_.last().state, PortalGrantState::granted);
  EXPECT_EQ(store_.last().token, first);
  EXPECT_EQ(store_.last().devices, 3u);
  EXPECT_TRUE(CurrentPortalGrant().Control());

  // Input goes through the same session's Notify calls.
  TestClient client;
  std::string why;
  ASSERT_TRUE(client.Start(&why)) << why;
  auto poster = NewWaylandInputPoster();
  ASSERT_TRUE(poster);
  // The compositor makes its virtual pointer at the first pointer event and the window binds
  // to it when it hears of it: the pointer is moved to the click's place until the window sees
  // it there.
  auto moved = [&] {
    for (auto& in : client.Input())
      if (in.kind == ClientInput::motion && in.x == 300 && in.y == 400) return true;
    return false;
  };
  auto primed = std::chrono::steady_clock::now() + 10s;
  while (!moved() && std::chrono::steady_clock::now() < primed) {
    EXPECT_FALSE(poster->Move(300, 400, 0, false, 0));
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(moved());
  client.Clear();
  EXPECT_FALSE(poster->Button(0, true, 300, 400, 1, 0));
  EXPECT_FALSE(poster->Button(0, false, 300, 400, 1, 0));
  auto until = std::chrono::steady_clock::now() + 3s;
  bool clicked = false;
  while (!clicked && std::chrono::steady_clock::now() < until) {
    for (auto& in : client.Input())
      if (in.kind == ClientInput::button && in.code == 272 && !in.down) clicked = true;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(clicked);
  poster.reset();
  client.Stop();
  cap.reset();

  // The next session passes the kept token: no dialog, and the next token is kept.
  cap = NewWaylandScreenCapture();
  ASSERT_TRUE(cap);
  ASSERT_FALSE(cap->Open(0, &shown));
  EXPECT_TRUE(picture(cap.get()));
  EXPECT_EQ(portal_.Asked(), 1);
  EXPECT_EQ(portal_.Started(), 2);
  EXPECT_EQ(portal_.LastTokenPassed(), first);
  EXPECT_NE(store_.last().token, first);
  EXPECT_EQ(store_.last().token, portal_.LastTokenIssued());
  cap.reset();

  // A token the portal no longer knows makes it ask again.
  SetPortalGrantStore(PortalGrant{PortalGrantState::granted, "forgotten", 3}, nullptr);
  cap = NewWaylandScreenCapture();
  ASSERT_FALSE(cap->Open(0, &shown));
  EXPECT_EQ(portal_.Asked(), 2);
}

// A portal session's displays are the streams of Start's answer, one per display, named after
// the compositor's display list where a monitor is at the same place and after their place
// otherwise; a capture opens the stream of the display asked for, and the pointer moves on the
// stream of the display it is on.
TEST_F(PortalTest, TheDisplaysAreTheStreamsThePortalReports) {
  auto mutters = MutterMonitors();
  ASSERT_EQ(mutters.size(), 1u);
  struct c {
    const char* name;
    std::vector<TestPortal::Stream> streams;
    bool firstIsTheCompositors;
  } cases[] = {
      {"the first where the compositor's monitor is", {{0, 0, 1280, 720}, {1280, 0, 800, 600}},
       true},
      {"none where the compositor has a monitor", {{100, 50, 1280, 720}, {1380, 50, 800, 600}},
       false},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    portal_.SetStreams(k.streams);
    auto cap = NewWaylandScreenCapture();
    ASSERT_TRUE(cap);
    Display shown;
    ASSERT_FALSE(cap->Open(0, &shown));
    EXPECT_TRUE(picture(cap.get()));
    // Global points: the first (primary) display's corner at (0, 0).
    auto d = cap->Displays();
    ASSERT_EQ(d.size(), 2u);
    int ox = k.streams[0].x, oy = k.streams[0].y;
    for (size_t i = 0; i < 2; i++) {
      EXPECT_EQ(d[i].x, k.streams[i].x - ox) << i;
      EXPECT_EQ(d[i].y, k.streams[i].y - oy) << i;
      EXPECT_EQ(d[i].w, k.streams[i].w) << i;
      EXPECT_EQ(d[i].h, k.streams[i].h) << i;
      EXPECT_NE(d[i].id, 0u) << i;
    }
    EXPECT_NE(d[0].id, d[1].id);
    EXPECT_EQ(d[0].id == mutters[0].id, k.firstIsTheCompositors);
    EXPECT_EQ(shown.id, d[0].id);
    auto last = LastPortalDisplays();
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[1].x, k.streams[1].x);

    // The second display is its own stream, at its size; the same session serves it.
    int started = portal_.Started();
    ASSERT_FALSE(cap->Open(d[1].id, &shown));
    EXPECT_EQ(shown.id, d[1].id);
    EXPECT_EQ(shown.x, d[1].x);
    EXPECT_EQ(shown.w, 800);
    EXPECT_EQ(portal_.Started(), started);
    int w = 0, h = 0, r = 0;
    auto until = std::chrono::steady_clock::now() + 5s;
    while ((r = cap->Wait(200ms, &w, &h)) == 0 && std::chrono::steady_clock::now() < until) {
    }
    EXPECT_EQ(r, 1);
    EXPECT_EQ(w, 800);
    EXPECT_EQ(h, 600);
    EXPECT_FALSE(cap->Stale(d[1].id));

    // The pointer on each display moves on that display's stream, in its own pixels.
    auto poster = NewWaylandInputPoster();
    ASSERT_TRUE(poster);
    EXPECT_FALSE(poster->Move(int(d[1].x) + 10, 20, 0, false, 0));
    TestPortal::Motion second = portal_.LastMotion();
    EXPECT_EQ(second.x, 10);
    EXPECT_EQ(second.y, 20);
    EXPECT_FALSE(poster->Move(30, 40, 0, false, 0));
    TestPortal::Motion first = portal_.LastMotion();
    EXPECT_EQ(first.x, 30);
    EXPECT_EQ(first.y, 40);
    EXPECT_NE(first.node, second.node);
  }
}

// The clipboard of the portal's session goes through the portal's Clipboard interface (the
// tests' portal passes it on to the compositor's session), under the same rules as through
// GNOME's own session.
TEST_F(PortalTest, ClipboardThroughThePortalAndAnotherProgram) {
  auto cap = NewWaylandScreenCapture();
  ASSERT_TRUE(cap);
  Display shown;
  ASSERT_FALSE(cap->Open(0, &shown));
  auto live = WaylandSession::Live();
  ASSERT_TRUE(std::dynamic_pointer_cast<PortalSession>(live));
  ASSERT_TRUE(live->EnableClipboard());
  std::string why;
  auto other = MutterSession::Start("", false, &why);
  ASSERT_TRUE(other) << why;
  auto a = NewWaylandClipboard();
  auto b = NewWaylandClipboard(other);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  CheckClipboardBetween(a.get(), b.get());
}

TEST_F(PortalTest, AskingAgainShowsTheDialogAndARefusalReadsAsNotAllowed) {
  struct c {
    TestPortal::Answer answer;
    PortalGrantState state;
    bool screen, control;
  } cases[] = {
      {TestPortal::Answer::allow, PortalGrantState::granted, true, true},
      {TestPortal::Answer::decline, PortalGrantState::refused, false, false},
      {TestPortal::Answer::allowScreenOnly, PortalGrantState::granted, true, false},
      {TestPortal::Answer::endOtherwise, PortalGrantState::refused, false, false},
  };
  int asked = 0;
  for (auto& k : cases) {
    SCOPED_TRACE(int(k.answer));
    portal_.SetAnswer(k.answer);
    ASSERT_TRUE(AskPortal());
    ASSERT_TRUE(WaitPortalAsked(20000));
    // Asking always shows the dialog, with a kept token or without.
    EXPECT_EQ(portal_.Asked(), ++asked);
    EXPECT_EQ(portal_.LastTokenPassed(), "");
    PortalGrant g = CurrentPortalGrant();
    EXPECT_EQ(g.state, k.state);
    EXPECT_EQ(g.Screen(), k.screen);
    EXPECT_EQ(g.Control(), k.control);
    EXPECT_EQ(store_.last().state, k.state);
    EXPECT_EQ(store_.last().token.empty(), !k.screen);
  }
  // Refused, a session is not even tried: the dialog stays away until asked again.
  auto cap = NewWaylandScreenCapture();
  ASSERT_TRUE(cap);
  Display shown;
  EXPECT_TRUE(cap->Open(0, &shown));
  EXPECT_EQ(portal_.Asked(), asked);
}

// A portal that cannot show its dialog leaves the session to GNOME's own interfaces; the grant
// stays as it was.
TEST_F(PortalTest, APortalThatCannotAskLeavesGnomesOwnInterfaces) {
  portal_.SetAnswer(TestPortal::Answer::breakOff);
  auto cap = NewWaylandScreenCapture();
  ASSERT_TRUE(cap);
  Display shown;
  ASSERT_FALSE(cap->Open(0, &shown));
  EXPECT_TRUE(picture(cap.get()));
  EXPECT_EQ(portal_.Asked(), 1);
  EXPECT_EQ(portal_.Started(), 0);
  EXPECT_EQ(CurrentPortalGrant().state, PortalGrantState::notAsked);
  EXPECT_EQ(store_.count(), 0u);
}

// The permission checks read the grant; the backend is decided once per process, so this runs
// in a process of its own.
TEST(PortalChoiceDeathTest, ThePermissionsAreThePortalsGrant) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  {
    TestMutter probe;
    std::string why;
    if (!probe.Start(&why)) GTEST_SKIP() << why;
  }
  EXPECT_EXIT(
      {
        TestMutter desk;
        TestPortal portal;
        std::string why;
        if (!desk.Start(&why) || !portal.Start(&why)) std::_Exit(10);
        unsetenv("VZ_PLATFORM_BACKEND");
        if (PickedBackend() != "wayland") std::_Exit(1);
        auto& perms = SystemPermissions();
        // Not asked yet: neither granted, and no dialog shown by looking.
        if (perms.ScreenGranted() || perms.AccessibilityGranted() || portal.Asked() != 0)
          std::_Exit(2);
        portal.SetAnswer(TestPortal::Answer::decline);
        perms.RequestScreen();
        if (!WaitPortalAsked(20000) || perms.ScreenGranted() || perms.InputWorks() ||
            CurrentPortalGrant().state != PortalGrantState::refused)
          std::_Exit(3);
        portal.SetAnswer(TestPortal::Answer::allow);
        perms.RequestAccessibility();
        if (!WaitPortalAsked(20000) || !perms.ScreenGranted() || !perms.AccessibilityGranted())
          std::_Exit(4);
        // The input check runs a session of its own on the kept token: no dialog.
        if (!perms.InputWorks() || portal.Asked() != 2) std::_Exit(5);
        portal.Stop();
        desk.Stop();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The portal's presence is read from the bus once, then kept: reads make no D-Bus call, and
// the answer follows the portal's name as it leaves the bus and comes back.
TEST_F(PortalTest, ThePortalsPresenceIsKeptAndFollowsItsName) {
  ASSERT_TRUE(PortalAnswers());
  uint64_t reads = PortalAnswerReads();
  for (int i = 0; i < 100; i++) ASSERT_TRUE(PortalAnswers());
  EXPECT_EQ(PortalAnswerReads(), reads);
  portal_.Stop();
  EXPECT_TRUE(portalAnswersBecome(false));
  std::string why;
  ASSERT_TRUE(portal_.Start(&why)) << why;
  EXPECT_TRUE(portalAnswersBecome(true));
  EXPECT_GT(PortalAnswerReads(), reads);
}

TEST_F(PortalTest, ASessionThatEndsSaysWhy) {
  std::mutex mu;
  std::vector<WaylandEnd> ends;
  int watch = WatchWaylandSessions([&](WaylandEnd e) {
    std::lock_guard lock(mu);
    ends.push_back(e);
  });
  struct c {
    const char* name;
    std::function<void()> end;
    WaylandEnd why;
  } cases[] = {
      {"the portal closes the session", [&] { portal_.CloseSessions(); }, WaylandEnd::portalClosed},
      {"the portal leaves the bus", [&] { portal_.Stop(); }, WaylandEnd::serviceGone},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    {
      std::lock_guard lock(mu);
      ends.clear();
    }
    auto cap = NewWaylandScreenCapture();
    ASSERT_TRUE(cap);
    Display shown;
    ASSERT_FALSE(cap->Open(0, &shown));
    ASSERT_TRUE(picture(cap.get()));
    k.end();
    // The capture stops, and the watchers hear why, once.
    int r = 0, w = 0, h = 0;
    auto until = std::chrono::steady_clock::now() + 5s;
    while ((r = cap->Wait(100ms, &w, &h)) >= 0 && std::chrono::steady_clock::now() < until) {
    }
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(cap->Stale(0));
    std::lock_guard lock(mu);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0], k.why);
  }
  UnwatchWaylandSessions(watch);

  // GNOME's own interfaces take over once the portal has gone.
  EXPECT_TRUE(portalAnswersBecome(false));
  auto cap = NewWaylandScreenCapture();
  ASSERT_TRUE(cap);
  Display shown;
  ASSERT_FALSE(cap->Open(0, &shown));
  EXPECT_TRUE(picture(cap.get()));
}

}  // namespace
}  // namespace platform
