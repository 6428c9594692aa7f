// The session runner end to end on a namespaced local network: one interface that is both the
// host (its main window, reception in one namespace) and the viewer (a session window, in
// another), through the real engine and the real widgets. The host shares a synthetic desktop.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "agent/attended/deviceid/deviceid.h"
#include "agent/attended/live/screen_session.h"
#include "client/internal/config/config.h"
#include "client/internal/ui/direct.h"
#include "client/internal/ui/live_session.h"
#include "client/internal/ui/permissions_page.h"
#include "client/internal/ui/session_window.h"
#include "client/internal/ui/testing/harness.h"
#include "platform/input_poster.h"
#include "platform/screen_capture.h"
#include "tests/netns/netns.h"

namespace ui {
namespace {

using namespace std::chrono_literals;
constexpr int kHost = 0, kViewer = 1;

bool pumpUntil(testing::harness& h, const std::function<bool()>& pred, base::Duration limit = 60s) {
  auto end = base::SteadyClock::now() + limit;
  while (!pred()) {
    if (base::SteadyClock::now() > end) return false;
    h.settle(1);
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::string text(QWidget* root, const char* name) {
  auto* l = testing::find<QLabel>(root, name);
  return l ? kit::Utf8(l->text()) : std::string("<none>");
}

TEST(DirectFlow, ApprovalShowsTheSameCodeOnBothSidesAndAcceptConnects) {
  if (std::string why = netns::unavailable(); !why.empty()) GTEST_SKIP() << why;
  netns::lab lab(2);
  if (!lab.error().empty()) GTEST_SKIP() << "network namespaces unavailable: " << lab.error();
  attended::Network hostNet = *attended::Network::parse(lab.prefix(kHost));
  attended::Network viewerNet = *attended::Network::parse(lab.prefix(kViewer));

  systemChecks checks;
  checks.read = [] { return attended::Access{true, true}; };
  checks.networks = [&] { return std::vector<attended::Network>{viewerNet}; };
  checks.screenWorks = [] { return true; };
  checks.inputWorks = [] { return true; };
  checks.localNetwork = [] { return attended::networkUnknown; };
  checks.openSettings = [](const std::string&) { return base::Error(); };
  setSystemChecks(&checks);

  auto poster = std::make_shared<platform::RecordingPoster>();
  testing::harness h({.install = [&](appState& s) {
    directWork& d = direct(s);
    d.rasterCanvas = true;
    // Each side's connection task runs in its own namespace (the engine's tasks follow it).
    d.engine.receive = [&lab](const attended::Network& n, const base::Context& c,
                              std::string_view id, const attended::Ready& r,
                              const attended::Confirm& cf, const attended::Session& se,
                              std::string_view v, bool login, std::string_view folder,
                              const attended::Report& rep) {
      if (!lab.enter(kHost)) return base::NewError("cannot enter the host's namespace");
      return attended::ReceiveDirect(n, c, id, r, cf, se, v, login, folder, rep);
    };
    d.engine.zeduvor = [&lab](const attended::Network& n, const base::Context& c,
                              std::string_view id, std::string_view address,
                              const attended::WaitCallback& w, const attended::Session& se,
                              const attended::PasswordCallback& p) {
      if (!lab.enter(kViewer)) return base::NewError("cannot enter the viewer's namespace");
      return attended::ZeduvorDirect(n, c, id, address, w, se, p);
    };
    d.engine.share = [poster](const base::Context& c, attended::SessionStream& st, bool viewOnly,
                              const attended::PictureMode& mode) {
      attended::shareDevices devices;
      devices.permissions = [] { return attended::Access{true, true}; };
      devices.capture = [] {
        return std::make_shared<platform::SyntheticCapture>(platform::SyntheticOptions{
            .displays = {platform::Display{1, 0, 0, 640, 360, 1}}});
      };
      devices.poster = [poster] { return poster; };
      devices.name = [] { return std::string("Namespaced Host"); };
      return attended::shareWith(c, st, viewOnly, mode, nullptr, devices);
    };
  }});
  appState& s = h.s();
  auto [id, err] = deviceid::Load(config::Dir());
  ASSERT_FALSE(err);

  s.showRemoteTab();
  runDesktop(s, hostNet, id, "", true);
  ASSERT_TRUE(pumpUntil(h, [&] {
    return s.incomingBadge && kit::Utf8(s.incomingBadge->text()).rfind("Ready", 0) == 0;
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
  ASSERT_TRUE(pumpUntil(h, [&] { return text(main, "statusTitle") == "Remote control is active"; }));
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
  call(s.stopIncoming);
  h.settle(5);
  setSystemChecks(nullptr);
}

}  // namespace
}  // namespace ui
