// Reception while open on a namespaced local network: the access monitor starts the real
// receiver, a viewer's request brings up the request page, and pausing requests stops the
// receiver at once.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <atomic>

#include "agent/attended/deviceid/deviceid.h"
#include "client/internal/config/config.h"
#include "client/internal/ui/app/shell.h"
#include "client/internal/ui/session/direct.h"
#include "client/internal/ui/settings/permissions_page.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/reception/incoming.h"
#include "client/internal/ui/session/session_window.h"
#include "client/internal/ui/settings/settings.h"
#include "client/internal/ui/testing/harness.h"
#include "tests/netns/netns.h"

namespace ui {
namespace {

using namespace std::chrono_literals;
constexpr int kHost = 0, kViewer = 1;

// The limit is rounded up to whole milliseconds, so a finer duration never shortens the wait.
// False means that the limit passed first.
bool pumpUntil(testing::harness&, const std::function<bool()>& pred, base::Duration limit = 60s) {
  return testing::waitFor(pred, std::chrono::ceil<std::chrono::milliseconds>(limit));
}

std::string text(QWidget* root, const char* name) {
  auto* l = testing::find<QLabel>(root, name);
  return l ? kit::Utf8(l->text()) : std::string("<none>");
}
std::string badge(appState& s) {
  QLabel* b = testing::shownBadge(s);
  return b ? kit::Utf8(b->text()) : "";
}

TEST(ReceptionFlow, TheMonitorReceivesAndPausingStopsAtOnce) {
  if (std::string why = netns::unavailable(); !why.empty()) GTEST_SKIP() << why;
  // Declared before the harness and so destroyed after it: the engine hooks below hold a reference
  // to the lab and enter its namespaces.
  netns::lab lab(2);
  if (!lab.error().empty()) GTEST_SKIP() << "network namespaces unavailable: " << lab.error();
  attended::Network hostNet = *attended::Network::parse(lab.prefix(kHost));
  attended::Network viewerNet = *attended::Network::parse(lab.prefix(kViewer));

  systemChecks checks;
  checks.read = [] { return attended::Access{true, true}; };
  // The test body itself stays outside the namespaces, so the host's network is handed over here
  // instead of being looked up on an interface.
  checks.networks = [&] { return std::vector<attended::Network>{hostNet}; };
  checks.screenWorks = [] { return true; };
  checks.inputWorks = [] { return true; };
  checks.localNetwork = [] { return attended::networkUnknown; };
  checks.openSettings = [](const std::string&) { return base::Error(); };
  setSystemChecks(&checks);

  // Their difference is the number of receivers running now; the total of starts also reveals a
  // restart that the difference would hide.
  std::atomic<int> receivers{0}, receiversEnded{0};
  testing::harness h({.install = [&](appState& s) {
    // The real decisions: the runner's listener, started by the monitor.
    receptionSeams(s).runDesktop = nullptr;
    receptionSeams(s).reportPending = nullptr;
    directWork& d = direct(s);
    d.rasterCanvas = true;
    d.engine.receive = [&](const attended::Network& n, const base::Context& c, std::string_view id,
                           const attended::Ready& r, const attended::Confirm& cf,
                           const attended::Session& se, std::string_view v, bool login,
                           std::string_view folder, const attended::Report& rep) {
      // setns moves only the calling thread, so the namespace is entered right here, on the thread
      // that then receives. A failed entry returns before either counter moves, which keeps their
      // difference true.
      if (!lab.enter(kHost)) return base::NewError("cannot enter the host's namespace");
      ++receivers;
      base::Error e = attended::ReceiveDirect(n, c, id, r, cf, se, v, login, folder, rep);
      ++receiversEnded;
      return e;
    };
    d.engine.zeduvor = [&lab](const attended::Network& n, const base::Context& c,
                              std::string_view id, std::string_view address,
                              const attended::WaitCallback& w, const attended::Session& se,
                              const attended::PasswordCallback& p) {
      // The viewer's side enters the other namespace, so both ends share one process yet talk
      // across the lab's bridge.
      if (!lab.enter(kViewer)) return base::NewError("cannot enter the viewer's namespace");
      return attended::ZeduvorDirect(n, c, id, address, w, se, p);
    };
  }});
  appState& s = h.s();
  auto [id, err] = deviceid::Load(config::Dir());
  ASSERT_FALSE(err);

  // Showing the remote tab listens: the monitor's decision starts the real receiver.
  ui::showRemoteTab(s);
  // rfind with position 0 tests for a prefix: whatever the badge says after these words is
  // ignored, and an absent badge, read as "", does not match.
  ASSERT_TRUE(pumpUntil(h, [&] { return badge(s).rfind("Ready on this network", 0) == 0; }))
      << badge(s);
  auto running = [&] { return receivers.load() - receiversEnded.load(); };
  ASSERT_TRUE(pumpUntil(h, [&] { return running() == 1; })) << "one listener at a time";
  EXPECT_EQ(s.accessMonitor.adapters, hostNet.String());

  runDesktop(s, viewerNet, id, lab.addressText(kHost), false);
  ASSERT_EQ(s.sessions.size(), 1u);
  auto window = s.sessions.front();
  ASSERT_TRUE(
      pumpUntil(h, [&] { return text(s.window, "statusTitle") == "Allow remote control?"; }));
  // The viewer gives up: the host returns to the remote tab, which listens again.
  window->close();
  ASSERT_TRUE(pumpUntil(h,
                        [&] {
                          return text(s.window, "statusTitle") == "<none>" && running() == 1 &&
                                 badge(s).rfind("Ready on this network", 0) == 0;
                        }))
      << running() << " " << badge(s);
  // Leaving the tab for the Access page stops that listener; the page listens again.
  int before = receivers.load();
  openSettingsPage(s, settingsPage::access);
  // One running receiver is not proof enough, since the tab's old listener already gives that. The
  // start count must also pass its earlier value: from 2 started and 1 ended, for example, to 3
  // and 2.
  ASSERT_TRUE(pumpUntil(h, [&] { return receivers.load() > before && running() == 1; }))
      << receivers.load() << " " << receiversEnded.load();
  ASSERT_TRUE(pumpUntil(h, [&] { return badge(s).rfind("Ready on this network", 0) == 0; }));
  // Unticking "Receive requests while open" stops it at once.
  auto* receive = testing::find<QCheckBox>(s.window, "receiveRequests");
  ASSERT_TRUE(receive);
  receive->click();
  // These three checks run without pumping events, so the click itself must have changed the
  // badge, the stored preference and the listening state. Only the receiver's return is waited
  // for.
  EXPECT_EQ(badge(s), "Requests paused");
  EXPECT_TRUE(s.app->Prefs().Bool(key::pauseIncoming));
  EXPECT_FALSE(listening(s));
  ASSERT_TRUE(pumpUntil(
      h, [&] { return running() == 0; }, 10s));
  int stopped = receivers.load();
  // The predicate never holds, so this spends the full half second running events, giving an
  // unwanted restart time to raise the count.
  pumpUntil(
      h, [] { return false; }, 500ms);
  EXPECT_EQ(receivers.load(), stopped) << "nothing listens while paused";
  setSystemChecks(nullptr);
}

}  // namespace
}  // namespace ui
