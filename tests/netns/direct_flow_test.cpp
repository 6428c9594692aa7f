// The session runner end to end on a namespaced local network: one interface that is both the
// host (its main window, reception in one namespace) and the viewer (a session window, in
// another), through the real engine and the real widgets. The host shares a synthetic desktop.
#include <algorithm>

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "agent/attended/deviceid/deviceid.h"
#include "agent/attended/link/password.h"
#include "agent/attended/live/screen_session.h"
#include "base/clock.h"
#include "base/scope.h"
#include "client/internal/config/config.h"
#include "client/internal/ui/app/shell.h"
#include "client/internal/ui/session/direct.h"
#include "client/internal/ui/session/live/live_session.h"
#include "client/internal/ui/settings/permissions_page.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/reception/incoming.h"
#include "client/internal/ui/session/session_window.h"
#include "client/internal/ui/settings/settings.h"
#include "client/internal/ui/testing/harness.h"
#include "platform/fake/recording_poster.h"
#include "platform/fake/synthetic_capture.h"
#include "platform/input_poster.h"
#include "platform/screen_capture.h"
#include "tests/netns/netns.h"

namespace ui {
namespace {

using namespace std::chrono_literals;
constexpr int kHost = 0, kViewer = 1;

bool pumpUntil(testing::harness&, const std::function<bool()>& pred, base::Duration limit = 60s) {
  return testing::waitFor(pred, std::chrono::ceil<std::chrono::milliseconds>(limit));
}

std::string text(QWidget* root, const char* name) {
  if (auto* l = testing::find<QLabel>(root, name)) return kit::Utf8(l->text());
  if (auto* b = testing::find<QPushButton>(root, name)) return kit::Utf8(b->text());
  return "<none>";
}

// One interface that is host (namespace kHost) and viewer (kViewer) at once, through the real
// engine. The host shares a synthetic desktop of the given displays whatever network the runner
// hands its reception (the remote tab would hand it the viewer's).
struct flow {
  netns::lab lab{2};
  attended::Network hostNet, viewerNet;
  systemChecks checks;
  std::shared_ptr<platform::RecordingPoster> poster = std::make_shared<platform::RecordingPoster>();
  std::vector<platform::Display> displays = {platform::Display{1, 0, 0, 640, 360, 1}};
  base::Clock* clock = nullptr;  // the runner's reconnection clock (empty: the system's)
  // This computer's networks as the interface sees them (empty: the viewer's alone).
  std::function<std::vector<attended::Network>()> networks;
  // The access monitor starts the host's listener (with its 2 s ticks), as in the program;
  // otherwise a test starts it with runDesktop.
  bool monitor = false;
  std::atomic<int> readies{0}, receiving{0};
  std::unique_ptr<testing::harness> h;

  std::string skip() {
    if (std::string why = netns::unavailable(); !why.empty()) return why;
    if (!lab.error().empty()) return "network namespaces unavailable: " + lab.error();
    return "";
  }
  void start() {
    hostNet = *attended::Network::parse(lab.prefix(kHost));
    viewerNet = *attended::Network::parse(lab.prefix(kViewer));
    checks.read = [] { return attended::Access{true, true}; };
    checks.networks = [this] {
      return networks ? networks() : std::vector<attended::Network>{viewerNet};
    };
    checks.screenWorks = [] { return true; };
    checks.inputWorks = [] { return true; };
    checks.localNetwork = [] { return attended::networkUnknown; };
    checks.openSettings = [](const std::string&) { return base::Error(); };
    setSystemChecks(&checks);
    h = std::make_unique<testing::harness>(testing::options{.install = [this](appState& s) {
      directWork& d = direct(s);
      d.rasterCanvas = true;
      if (clock) d.clock = clock;
      if (monitor) {
        receptionSeams(s).runDesktop = nullptr;
        receptionSeams(s).reportPending = nullptr;
        receptionSeams(s).tickMilliseconds = 2000;
      }
      // Each side's connection task runs in its own namespace (the engine's tasks follow it).
      d.engine.receive = [this](const attended::Network&, const base::Context& c,
                                std::string_view id, const attended::Ready& r,
                                const attended::Confirm& cf, const attended::Session& se,
                                std::string_view v, bool login, std::string_view folder,
                                const attended::Report& rep) {
        if (!lab.enter(kHost)) return base::NewError("cannot enter the host's namespace");
        receiving++;
        base::ScopeExit done([this] { receiving--; });
        attended::Ready ready = [this, r] {
          readies++;
          r();
        };
        return attended::ReceiveDirect(hostNet, c, id, ready, cf, se, v, login, folder, rep);
      };
      d.engine.zeduvor = [this](const attended::Network& n, const base::Context& c,
                                std::string_view id, std::string_view address,
                                const attended::WaitCallback& w, const attended::Session& se,
                                const attended::PasswordCallback& p) {
        if (!lab.enter(kViewer)) return base::NewError("cannot enter the viewer's namespace");
        return attended::ZeduvorDirect(n, c, id, address, w, se, p);
      };
      std::vector<platform::Display> shown = displays;
      d.engine.share = [poster = poster, shown](const base::Context& c, attended::SessionStream& st,
                                                bool viewOnly, const attended::PictureMode& mode,
                                                const attended::Extras*) {
        attended::shareDevices devices;
        devices.permissions = [] { return attended::Access{true, true}; };
        devices.capture = [shown] {
          return std::make_shared<platform::SyntheticCapture>(
              platform::SyntheticOptions{.displays = shown});
        };
        devices.poster = [poster] { return poster; };
        devices.name = [] { return std::string("Namespaced Host"); };
        return attended::shareWith(c, st, viewOnly, mode, nullptr, devices);
      };
    }});
  }
  ~flow() {
    if (!h) return;
    for (auto w : std::vector<std::shared_ptr<sessionWindow>>(h->s().sessions)) w->close();
    stopAccessMonitor(h->s());
    stopIncoming(h->s());
    // The runs end with their contexts; wait for the engine to let go of the namespaces.
    (void)pumpUntil(*h, [this] { return receiving == 0; });
    h->settle(5);
    h.reset();
    setSystemChecks(nullptr);
  }
};

TEST(DirectFlow, ApprovalShowsTheSameCodeOnBothSidesAndAcceptConnects) {
  flow f;
  if (std::string why = f.skip(); !why.empty()) GTEST_SKIP() << why;
  f.start();
  netns::lab& lab = f.lab;
  attended::Network hostNet = f.hostNet, viewerNet = f.viewerNet;
  testing::harness& h = *f.h;
  appState& s = h.s();
  auto [id, err] = deviceid::Load(config::Dir());
  ASSERT_FALSE(err);

  ui::showRemoteTab(s);
  runDesktop(s, hostNet, id, "", true);
  ASSERT_TRUE(pumpUntil(h, [&] {
    QLabel* b = testing::shownBadge(s);
    return b && kit::Utf8(b->text()).rfind("Ready", 0) == 0;
  }));
  runDesktop(s, viewerNet, id, lab.addressText(kHost), false);
  ASSERT_EQ(s.sessions.size(), 1u);
  auto window = s.sessions.front();
  QWidget* main = s.window;

  ASSERT_TRUE(pumpUntil(h, [&] {
    return text(window->win, "statusTitle") == "Waiting for approval" &&
           text(main, "statusTitle") == "Allow remote control?";
  }));
  EXPECT_EQ(window->phase, sessionPhase::waiting);
  std::string viewerCode = text(window->win, "codeLine"), hostCode = text(main, "codeLine");
  EXPECT_EQ(viewerCode.size(), 9u);
  EXPECT_EQ(viewerCode, hostCode);
  EXPECT_NE(text(main, "statusText").find("Request from " + lab.addressText(kViewer)),
            std::string::npos);

  auto* accept = testing::find<QPushButton>(main, "actionButton");
  ASSERT_TRUE(accept);
  accept->click();
  ASSERT_TRUE(pumpUntil(h, [&] { return window->phase == sessionPhase::connected; }));
  ASSERT_TRUE(
      pumpUntil(h, [&] { return text(main, "statusTitle") == "Remote control is active"; }));
  ASSERT_TRUE(window->view);
  ASSERT_TRUE(pumpUntil(h, [&] { return window->view->shown; })) << "pictures arrive";
  EXPECT_EQ(window->view->peer.Name, "Namespaced Host");

  // The viewer disconnects: its window closes; the host's session ends and the main window
  // returns to the remote tab.
  auto* stop = testing::find<QPushButton>(window->win, "disconnectButton");
  ASSERT_TRUE(stop);
  stop->click();
  h.settle();
  EXPECT_TRUE(s.sessions.empty());
  ASSERT_TRUE(pumpUntil(h, [&] { return text(main, "statusTitle") == "<none>" && s.workspace; }));
}

TEST(DirectFlow, ACutLinkOfAPasswordSessionReconnectsWithoutAskingOnTheSameDisplay) {
  // The host asks for the device password and its user's approval; the viewer's link is cut
  // in the middle of the session and mended while the session window waits to reconnect.
  base::FakeClock clock;
  flow f;
  if (std::string why = f.skip(); !why.empty()) GTEST_SKIP() << why;
  f.clock = &clock;
  f.displays = {platform::Display{1, 0, 0, 640, 360, 1}, platform::Display{2, 640, 0, 800, 450, 1}};
  f.start();
  testing::harness& h = *f.h;
  appState& s = h.s();
  const std::string password = "correct horse battery";
  auto [verifier, verr] = attended::NewZeduvorionPassword(password);
  ASSERT_FALSE(verr);
  s.app->Prefs().SetString(key::desktopZeduvorionSCRAMv1, verifier);
  auto [id, err] = deviceid::Load(config::Dir());
  ASSERT_FALSE(err);
  QWidget* main = s.window;

  auto listen = [&] {
    int before = f.readies;
    runDesktop(s, f.hostNet, id, "", true);
    return pumpUntil(h, [&] { return f.readies > before; });
  };
  // Until the view runs: the host's user accepts each request, the viewer's user types the
  // password whenever the window asks for it (counted).
  int typed = 0;
  auto connected = [&](std::shared_ptr<sessionWindow> w, screenView* old) {
    return pumpUntil(h, [&] {
      if (text(main, "statusTitle") == "Allow remote control?") {
        if (auto* accept = testing::find<QPushButton>(main, "actionButton")) accept->click();
      }
      auto* entry = testing::find<QLineEdit>(w->win, "passwordEntry");
      if (entry && entry->isVisible() && entry->text().isEmpty()) {
        typed++;
        entry->setText(kit::Q(password));
        if (auto* go = testing::find<QPushButton>(w->win, "actionButton")) go->click();
      }
      // A failed attempt waits 3 s on the runner's clock before the next.
      if (clock.Sleepers() > 0) clock.Advance(3s);
      return w->phase == sessionPhase::connected && w->view && w->view.get() != old &&
             w->view->shown;
    });
  };

  ui::showRemoteTab(s);
  ASSERT_TRUE(listen());
  runDesktop(s, f.viewerNet, id, f.lab.addressText(kHost), false);
  ASSERT_EQ(s.sessions.size(), 1u);
  auto window = s.sessions.front();
  ASSERT_TRUE(connected(window, nullptr));
  EXPECT_EQ(typed, 1);
  // The viewer turns to the second display.
  screenView* first = window->view.get();
  window->view->wish.Screen = 2;
  window->view->ask();
  ASSERT_TRUE(pumpUntil(h, [&] { return window->view->surface->source.x == 800; }));

  ASSERT_TRUE(f.lab.cut(kViewer));
  ASSERT_TRUE(pumpUntil(h, [&] {
    return text(window->win, "statusTitle") == "Connection lost" &&
           text(window->win, "statusText") == "Reconnecting…";
  }));
  EXPECT_EQ(window->phase, sessionPhase::connecting);
  EXPECT_EQ(text(window->win, "disconnectButton"), "Cancel");
  EXPECT_EQ(s.sessions.size(), 1u) << "the same window waits";
  // The host's end of the session goes too; its user is back on the remote tab, which
  // listens again.
  ASSERT_TRUE(pumpUntil(
      h, [&] { return f.receiving == 0 && text(main, "statusTitle") == "<none>" && s.workspace; }));
  // Both ends are in the log once each, with the lost network as their reason.
  {
    std::vector<std::string> ends;
    for (const std::string& l : h.logLines()) {
      if (l.find("session ended: ") != std::string::npos) ends.push_back(l);
    }
    ASSERT_EQ(ends.size(), 2u);
    auto has = [&](const std::string& part) {
      return std::any_of(ends.begin(), ends.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
    };
    EXPECT_TRUE(has("Direct session ended: viewing, peer " + id + ", ")) << ends[0] << ends[1];
    for (const std::string& l : ends) {
      EXPECT_NE(l.find(", connection lost: "), std::string::npos) << l;
    }
    EXPECT_TRUE(has("session ended: sharing, peer ")) << ends[0] << ends[1];
  }
  ASSERT_TRUE(f.lab.mend(kViewer));
  ASSERT_TRUE(listen());

  // Three seconds on, the window connects again with the same password, unasked.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(3s);
  ASSERT_TRUE(connected(window, first));
  EXPECT_EQ(typed, 1) << "the password was not asked again";
  EXPECT_EQ(s.sessions.size(), 1u);
  EXPECT_EQ(s.sessions.front(), window);
  EXPECT_FALSE(window->lost) << "the reconnection is over";
  EXPECT_EQ(window->view->wish.Screen, 2u);
  EXPECT_TRUE(pumpUntil(h, [&] { return window->view->surface->source.x == 800; }))
      << "the second display is shown again";
  EXPECT_EQ(text(main, "statusTitle"), "Remote control is active");
}

// Counts the pictures a view shows from now on.
std::shared_ptr<std::atomic<int>> countPictures(screenView& v) {
  auto n = std::make_shared<std::atomic<int>>(0);
  v.fresh.push_back([n] { ++*n; });
  return n;
}

TEST(DirectFlow, TheHostsPagesAndSettingsNeverEndAnAcceptedSession) {
  // During a session the host's user walks through every settings page, clicks the header's
  // home entry and switches on "Allow terminal and network services": the session goes on,
  // pictures keep arriving, and only "Disconnect" ends it.
  flow f;
  if (std::string why = f.skip(); !why.empty()) GTEST_SKIP() << why;
  f.monitor = true;
  f.start();
  testing::harness& h = *f.h;
  appState& s = h.s();
  auto [id, err] = deviceid::Load(config::Dir());
  ASSERT_FALSE(err);
  QWidget* main = s.window;

  ui::showRemoteTab(s);
  ASSERT_TRUE(pumpUntil(h, [&] { return f.readies > 0; }));
  runDesktop(s, f.viewerNet, id, f.lab.addressText(kHost), false);
  ASSERT_EQ(s.sessions.size(), 1u);
  auto window = s.sessions.front();
  ASSERT_TRUE(pumpUntil(h, [&] { return text(main, "statusTitle") == "Allow remote control?"; }));
  testing::find<QPushButton>(main, "actionButton")->click();
  ASSERT_TRUE(pumpUntil(h, [&] { return window->view && window->view->shown; }));
  screenView* view = window->view.get();
  auto pictures = countPictures(*view);
  const int listeners = f.readies;
  auto stillRunning = [&](const std::string& step) {
    int before = *pictures;
    EXPECT_TRUE(pumpUntil(h, [&] { return *pictures > before + 2; }, 20s))
        << "no pictures after " << step;
    EXPECT_EQ(window->phase, sessionPhase::connected) << step;
    EXPECT_EQ(window->view.get(), view) << step;
    EXPECT_EQ(f.receiving, 1) << step;
  };

  for (int page = 0; page < kSettingsPages; ++page) {
    openSettingsPage(s, static_cast<settingsPage>(page));
    h.settle(3);
    stillRunning("settings page " + std::to_string(page));
  }
  EXPECT_EQ(f.readies, listeners) << "no new listener while the session runs";

  // The header's home entry shows the session's page again.
  ASSERT_TRUE(s.homeButton);
  s.homeButton->click();
  h.settle(3);
  EXPECT_EQ(text(main, "statusTitle"), "Remote control is active");
  if (s.compactBack) {
    EXPECT_TRUE(s.compactBack->isHidden()) << "no way back from the session";
  }
  stillRunning("the home entry");
  s.homeButton->click();
  h.settle(3);
  stillRunning("the home entry again");

  // The Access page's "Allow terminal and network services".
  openSettingsPage(s, settingsPage::access);
  h.settle(3);
  auto* tools = testing::find<QCheckBox>(main, (std::string("extra-") + key::allowTools).c_str());
  ASSERT_TRUE(tools);
  ASSERT_FALSE(tools->isChecked());
  tools->click();
  EXPECT_TRUE(s.app->Prefs().Bool(key::allowTools));
  stillRunning("allowing the terminal");
  // Leaving for the remote tab shows the session again; its "Disconnect" ends it.
  ui::showRemoteTab(s);
  h.settle(3);
  EXPECT_EQ(text(main, "statusTitle"), "Remote control is active");
  stillRunning("the remote tab");
  auto* stop = testing::find<QPushButton>(main, "disconnectButton");
  ASSERT_TRUE(stop);
  stop->click();
  ASSERT_TRUE(pumpUntil(h, [&] { return window->phase != sessionPhase::connected; }));
  ASSERT_TRUE(pumpUntil(h, [&] { return text(main, "statusTitle") == "<none>" && s.workspace; }));
}

TEST(DirectFlow, ViewOnlySwitchedOnDuringControlEndsTheSessionWithTheReason) {
  flow f;
  if (std::string why = f.skip(); !why.empty()) GTEST_SKIP() << why;
  f.monitor = true;
  f.start();
  testing::harness& h = *f.h;
  appState& s = h.s();
  auto [id, err] = deviceid::Load(config::Dir());
  ASSERT_FALSE(err);
  QWidget* main = s.window;
  ui::showRemoteTab(s);
  ASSERT_TRUE(pumpUntil(h, [&] { return f.readies > 0; }));
  runDesktop(s, f.viewerNet, id, f.lab.addressText(kHost), false);
  auto window = s.sessions.front();
  ASSERT_TRUE(pumpUntil(h, [&] { return text(main, "statusTitle") == "Allow remote control?"; }));
  testing::find<QPushButton>(main, "actionButton")->click();
  ASSERT_TRUE(pumpUntil(h, [&] { return window->view && window->view->shown; }));

  openSettingsPage(s, settingsPage::access);
  h.settle(3);
  auto* viewOnly = testing::find<QCheckBox>(main, "viewOnly");
  ASSERT_TRUE(viewOnly);
  viewOnly->click();
  ASSERT_TRUE(s.app->Prefs().Bool(key::viewOnly));
  // The host's user reads why on the remote tab; the viewer's session ends.
  ASSERT_TRUE(pumpUntil(h, [&] {
    return text(main, "directNotice").rfind("View only was switched on", 0) == 0;
  })) << text(main, "directNotice");
  ASSERT_TRUE(pumpUntil(h, [&] { return window->phase != sessionPhase::connected; }));
  // The viewer's end page says why: the host's close of the connection carried the reason.
  ASSERT_TRUE(pumpUntil(h, [&] { return text(window->win, "endText") != "<none>"; }));
  EXPECT_EQ(text(window->win, "endTitle"), "Session ended");
  EXPECT_EQ(text(window->win, "endText"), "The other computer switched to view only.");
}

TEST(DirectFlow, AHostWhoseCableIsPulledListensAgainAndTheViewerReconnects) {
  // A password session; the host's cable is pulled for 25 s. Both ends lose the session; the
  // host listens again within seconds of the cable's return (its networks changed), and the
  // viewer's "Reconnecting…" finds it, without asking for the password again.
  flow f;
  if (std::string why = f.skip(); !why.empty()) GTEST_SKIP() << why;
  f.monitor = true;
  f.start();
  // The host's own networks, read in its namespace, after the viewer's.
  f.networks = [&f] {
    std::vector<attended::Network> out{f.viewerNet};
    std::thread t = f.lab.run(kHost, [&out] {
      for (const attended::Network& n : attended::Networks()) out.push_back(n);
    });
    t.join();
    return out;
  };
  testing::harness& h = *f.h;
  appState& s = h.s();
  const std::string password = "correct horse battery";
  auto [verifier, verr] = attended::NewZeduvorionPassword(password);
  ASSERT_FALSE(verr);
  s.app->Prefs().SetString(key::desktopZeduvorionSCRAMv1, verifier);
  auto [id, err] = deviceid::Load(config::Dir());
  ASSERT_FALSE(err);
  QWidget* main = s.window;
  int typed = 0;
  auto connected = [&](std::shared_ptr<sessionWindow> w, screenView* old, base::Duration limit) {
    return pumpUntil(
        h,
        [&] {
          if (text(main, "statusTitle") == "Allow remote control?") {
            if (auto* accept = testing::find<QPushButton>(main, "actionButton")) accept->click();
          }
          auto* entry = testing::find<QLineEdit>(w->win, "passwordEntry");
          if (entry && entry->isVisible() && entry->text().isEmpty()) {
            typed++;
            entry->setText(kit::Q(password));
            if (auto* go = testing::find<QPushButton>(w->win, "actionButton")) go->click();
          }
          return w->phase == sessionPhase::connected && w->view && w->view.get() != old &&
                 w->view->shown;
        },
        limit);
  };

  ui::showRemoteTab(s);
  ASSERT_TRUE(pumpUntil(h, [&] { return f.readies > 0; }));
  runDesktop(s, f.viewerNet, id, f.lab.addressText(kHost), false);
  auto window = s.sessions.front();
  ASSERT_TRUE(connected(window, nullptr, 60s));
  std::shared_ptr<screenView> firstView = window->view;
  screenView* first = firstView.get();

  ASSERT_TRUE(f.lab.cut(kHost));
  auto cutAt = base::SteadyClock::now();
  // The picture stops: the viewer says so over the last one.
  ASSERT_TRUE(pumpUntil(h, [&] { return first->waiting; }, 8s));
  EXPECT_EQ(text(window->win, "viewportMessage"), "Waiting for the other computer…");
  ASSERT_TRUE(pumpUntil(h, [&] { return text(window->win, "statusText") == "Reconnecting…"; }));
  pumpUntil(
      h, [] { return false; }, 25s - (base::SteadyClock::now() - cutAt));
  ASSERT_TRUE(f.lab.mend(kHost));
  auto mendAt = base::SteadyClock::now();
  ASSERT_TRUE(connected(window, first, 30s));
  auto took = base::SteadyClock::now() - mendAt;
  EXPECT_LT(took, 10s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                       << " ms after the cable's return";
  EXPECT_EQ(typed, 1) << "the password was not asked again";
  EXPECT_FALSE(window->view->waiting);
}

}  // namespace
}  // namespace ui
