#include "client/internal/ui/settings/request_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/internal/ui/settings/permissions_page.h"
#include "client/internal/ui/settings/wayland_grant.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/testing/harness.h"

namespace ui {
namespace {

// A fake of this program: a script that answers "--diagnose" as told.
struct fakeProgram {
  std::string dir, path;
  explicit fakeProgram(const std::string& body) {
    char t[] = "/tmp/fresh-XXXXXX";
    dir = ::mkdtemp(t);
    path = dir + "/vavoziradad-preview";
    std::ofstream(path) << "#!/bin/sh\n[ \"$1\" = --diagnose ] || exit 9\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  ~fakeProgram() { std::filesystem::remove_all(dir); }
};

// Fake permissions and system facilities, installed for one test.
struct fakeSystem {
  attended::Access granted;  // what the running process sees
  std::atomic<bool> inputWorks{true};
  int screenAsked = 0, accessibilityAsked = 0;
  bool installed = true, active = true;
  std::string executable;
  base::FakeClock clock;
  systemChecks checks;
  localAccess access;
  fakeSystem() {
    checks.read = [this] { return granted; };
    checks.inputWorks = [this] { return inputWorks.load(); };
    checks.screenWorks = [] { return true; };
    checks.localNetwork = [] { return attended::networkAllowed; };
    checks.networks = [] {
      return std::vector<attended::Network>{*attended::Network::parse("10.1.2.3/24")};
    };
    checks.openSettings = [](const std::string&) { return base::Error(); };
    access.askScreen = [this] { ++screenAsked; };
    access.askAccessibility = [this] { ++accessibilityAsked; };
    access.executable = [this] { return executable; };
    access.installed = [this] { return installed; };
    access.active = [this] { return active; };
    access.clock = &clock;
    setSystemChecks(&checks);
    setLocalAccess(&access);
  }
  ~fakeSystem() {
    setSystemChecks(nullptr);
    setLocalAccess(nullptr);
  }
};

TEST(FreshAccess, ReadsScreenAndControlOfTheNewProcess) {
  testing::qtApp();
  fakeSystem sys;
  struct row {
    const char* name;
    const char* body;
    bool ok, screen, control;
  } rows[] = {
      {"both", R"(echo '{"version":"1.0","os":"linux","screen":true,"control":true}')", true, true,
       true},
      {"screen only, other members ignored",
       R"(echo '{"screen":true,"control":false,"probe":"x","input_works":false}')", true, true,
       false},
      {"garbage", "echo 'screen: yes'", false, false, false},
      {"not an object", "echo '[true,true]'", false, false, false},
      {"error exit", R"(echo '{"screen":true,"control":true}'; exit 1)", false, false, false},
  };
  for (const row& r : rows) {
    fakeProgram p(r.body);
    sys.executable = p.path;
    freshResult got = freshAccess();
    EXPECT_EQ(!got.err, r.ok) << r.name << ": " << got.err.Message();
    EXPECT_EQ(got.access.Screen, r.screen) << r.name;
    EXPECT_EQ(got.access.Control, r.control) << r.name;
  }
  sys.executable = "";
  EXPECT_TRUE(base::Is(freshAccess().err, ErrNoExecutable));
  sys.executable = "/nonexistent/vavoziradad-preview";
  EXPECT_TRUE(freshAccess().err);

  // A process that hangs is killed at the limit.
  fakeProgram hang("echo '{\"screen\":true'; exec sleep 30");
  sys.executable = hang.path;
  auto t0 = std::chrono::steady_clock::now();
  freshResult got = freshAccess();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(got.err);
  EXPECT_FALSE(got.access.Screen);
  EXPECT_GE(took, std::chrono::milliseconds(3900));
  EXPECT_LT(took, std::chrono::seconds(8));
}

TEST(PermissionRequests, OnlyTheInstalledProgramAsksOrStartsAFreshProcess) {
  fakeSystem sys;
  fakeProgram p(R"(echo '{"screen":true,"control":true}')");
  sys.executable = p.path;
  sys.installed = false;
  testing::harness h;
  h.s().app->Prefs().SetBool(key::macSetupScreenV1, true);  // the screen prompt was shown once
  startMacPermissionSetup(h.s());
  checkFreshAccess(h.s());
  EXPECT_EQ(sys.screenAsked + sys.accessibilityAsked, 0);
  EXPECT_FALSE(h.s().accessMonitor.freshCheck) << "no fresh process outside the installed app";
  EXPECT_FALSE(h.s().app->Prefs().Bool(key::macSetupAccessibilityV1, false));
}

TEST(PermissionRequests, PromptsOncePerProfileAndOnlyWhileActive) {
  fakeSystem sys;
  testing::harness h;
  appState& s = h.s();
  int renders = 0;
  QObject listener;  // goes before renders does
  QObject::connect(s.events, &appEvents::accessChanged, &listener,
                   [&renders](attended::Access) { ++renders; });
  sys.active = false;
  startMacPermissionSetup(s);
  EXPECT_EQ(sys.screenAsked, 0) << "another application is active";
  EXPECT_FALSE(s.app->Prefs().Bool(key::macSetupScreenV1, false));
  sys.active = true;
  startMacPermissionSetup(s);
  startMacPermissionSetup(s);
  EXPECT_EQ(sys.screenAsked, 1) << "the screen prompt once";
  EXPECT_EQ(renders, 1);
  // Screen granted: the accessibility prompt, once.
  s.accessMonitor.last = {.Screen = true, .Control = false};
  startMacPermissionSetup(s);
  startMacPermissionSetup(s);
  EXPECT_EQ(sys.accessibilityAsked, 1);
  // A new process of the same profile asks nothing again.
  s.accessMonitor.last = {};
  startMacPermissionSetup(s);
  EXPECT_EQ(sys.screenAsked, 1);
  // Nothing while an open notice, a pending reopen or a closing window stands in the way.
  testing::harness fresh;
  for (int blocker = 0; blocker < 3; ++blocker) {
    fresh.s().accessMonitor.notice = blocker == 0;
    fresh.s().accessMonitor.reopen = blocker == 1;
    fresh.s().closingRemoteWindow = blocker == 2;
    int before = sys.screenAsked;
    startMacPermissionSetup(fresh.s());
    EXPECT_EQ(sys.screenAsked, before) << blocker;
  }
}

TEST(PermissionRequests, FreshGrantSetsReopenAndChecksAreSpaced) {
  fakeSystem sys;
  testing::harness h;
  appState& s = h.s();
  int renders = 0;
  QObject listener;  // goes before renders does
  QObject::connect(s.events, &appEvents::accessChanged, &listener,
                   [&renders](attended::Access) { ++renders; });

  // View only with control missing: nothing counts as missing.
  fakeProgram both(R"(echo '{"screen":true,"control":true}')");
  sys.executable = both.path;
  s.app->Prefs().SetBool(key::macSetupScreenV1, true);
  s.app->Prefs().SetBool(key::viewOnly, true);
  s.accessMonitor.last = sys.granted = {.Screen = true, .Control = false};
  checkFreshAccess(s);
  EXPECT_FALSE(s.accessMonitor.freshCheck) << "view only: control is not missing";
  s.app->Prefs().SetBool(key::viewOnly, false);

  // Before the screen prompt was ever shown, no fresh process runs.
  s.app->Prefs().SetBool(key::macSetupScreenV1, false);
  s.accessMonitor.last = sys.granted = {};
  checkFreshAccess(s);
  EXPECT_FALSE(s.accessMonitor.freshCheck);
  s.app->Prefs().SetBool(key::macSetupScreenV1, true);

  // A new process sees nothing more: no reopen, and the next check waits 5 s.
  fakeProgram none(R"(echo '{"screen":false,"control":false}')");
  sys.executable = none.path;
  checkFreshAccess(s);
  EXPECT_TRUE(s.accessMonitor.freshCheck);
  checkFreshAccess(s);  // one at a time
  ASSERT_TRUE(
      testing::waitFor([&] { return !s.accessMonitor.freshCheck; }, std::chrono::seconds(10)));
  EXPECT_FALSE(s.accessMonitor.reopen);
  sys.executable = both.path;
  sys.clock.Advance(std::chrono::milliseconds(4900));
  checkFreshAccess(s);
  EXPECT_FALSE(s.accessMonitor.freshCheck) << "within 5 s of the last check";
  sys.clock.Advance(std::chrono::milliseconds(100));
  checkFreshAccess(s);
  EXPECT_TRUE(s.accessMonitor.freshCheck);
  ASSERT_TRUE(
      testing::waitFor([&] { return !s.accessMonitor.freshCheck; }, std::chrono::seconds(10)));
  EXPECT_TRUE(s.accessMonitor.reopen) << "the new process sees the grant, this one does not";
  EXPECT_EQ(renders, 1);
  // Once reopen is set, nothing more runs.
  sys.clock.Advance(std::chrono::seconds(10));
  checkFreshAccess(s);
  EXPECT_FALSE(s.accessMonitor.freshCheck);

  // A grant that this process also sees by now needs no reopen.
  testing::harness h2;
  h2.s().app->Prefs().SetBool(key::macSetupScreenV1, true);
  h2.s().accessMonitor.last = {};
  sys.granted = {.Screen = true, .Control = true};
  sys.clock.Advance(std::chrono::seconds(10));
  checkFreshAccess(h2.s());
  ASSERT_TRUE(h2.s().accessMonitor.freshCheck);
  ASSERT_TRUE(
      testing::waitFor([&] { return !h2.s().accessMonitor.freshCheck; }, std::chrono::seconds(10)));
  EXPECT_FALSE(h2.s().accessMonitor.reopen);
}

// On the desktop portal's grant, which the profile keeps and this process reads too, a refused
// grant starts no new process every 5 s: one runs again only once the profile changed (another
// process wrote the grant) or the user asked again.
TEST(PermissionRequests, ARefusedPortalGrantStartsAFreshProcessOnlyWhenTheStoreChanges) {
  fakeSystem sys;
  sys.checks.path = [] { return sharingPath::portal; };
  testing::harness h;
  appState& s = h.s();
  fakeProgram counting(
      R"(echo run >> "$(dirname "$0")/runs"; echo '{"screen":false,"control":false}')");
  sys.executable = counting.path;
  s.app->Prefs().SetBool(key::macSetupScreenV1, true);
  storePortalGrant(s.app->Prefs().Path(), {platform::PortalGrantState::refused, "", 0});
  s.accessMonitor.last = sys.granted = {};
  auto runs = [&] {
    std::ifstream f(counting.dir + "/runs");
    int n = 0;
    for (std::string line; std::getline(f, line);) n++;
    return n;
  };
  // Each monitor tick for a while, 5 s apart on the fake clock.
  auto ticks = [&](int n) {
    for (int i = 0; i < n; i++) {
      checkFreshAccess(s);
      ASSERT_TRUE(
          testing::waitFor([&] { return !s.accessMonitor.freshCheck; }, std::chrono::seconds(10)));
      sys.clock.Advance(kFreshSpacing);
    }
  };
  ticks(6);
  EXPECT_EQ(runs(), 1);

  // Another process of this program wrote the grant: one new process reads it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  storePortalGrant(s.app->Prefs().Path(), {platform::PortalGrantState::notAsked, "", 0});
  ticks(4);
  EXPECT_EQ(runs(), 2);

  // Asked again through the page: once more.
  s.accessMonitor.freshGrantStore.clear();
  ticks(4);
  EXPECT_EQ(runs(), 3);
  EXPECT_FALSE(s.accessMonitor.reopen);

  // On a system that holds the permission itself, the check keeps its 5 s pace.
  sys.checks.path = [] { return sharingPath::x11; };
  ticks(3);
  EXPECT_EQ(runs(), 6);
}

TEST(PermissionRequests, FailedInputTestSetsReopen) {
  fakeSystem sys;
  for (bool works : {true, false}) {
    testing::harness h;
    sys.inputWorks = works;
    int renders = 0;
    QObject listener;  // goes before renders does
    QObject::connect(h.s().events, &appEvents::accessChanged, &listener,
                     [&renders](attended::Access) { ++renders; });
    confirmInput(h.s());
    if (works) {
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
      while (std::chrono::steady_clock::now() < until) h.settle(1);
      EXPECT_FALSE(h.s().accessMonitor.reopen);
      EXPECT_EQ(renders, 0);
    } else {
      EXPECT_TRUE(
          testing::waitFor([&] { return h.s().accessMonitor.reopen; }, std::chrono::seconds(10)));
      EXPECT_EQ(renders, 1);
    }
  }
}

TEST(PermissionRequests, RequestKindsAndReveal) {
  fakeSystem sys;
  requestLocalAccess("screen");
  requestLocalAccess("accessibility");
  requestLocalAccess("microphone");
  requestLocalAccess("");
  EXPECT_EQ(sys.screenAsked, 1);
  EXPECT_EQ(sys.accessibilityAsked, 1);
  sys.installed = false;
  EXPECT_TRUE(base::Is(revealRunningBundle(), base::ErrNotExist));
}

}  // namespace
}  // namespace ui
