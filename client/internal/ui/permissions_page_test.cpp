/*
 * Tests the permissions page through its real widgets, found by object name. A fakeChecks object
 * answers in place of the system, a harness supplies the window and the application state, and
 * settings page 6 is opened on top of them. The tests cover the step shown for each mix of
 * permissions, the change from asking to opening a pane, the live test with its verdict, and the
 * helpers for bundle paths and pane names. Some results arrive only after the event loop has run,
 * so the tests poll with a time limit instead of reading once.
 */
#include "client/internal/ui/permissions_page.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <atomic>

#include "client/internal/openurl/openurl.h"
#include "client/internal/ui/prefs.h"
#include "client/internal/ui/settings.h"
#include "client/internal/ui/testing/harness.h"
#include "platform/openers.h"

namespace ui {
namespace {

// Checks with settable answers, installed for one test.
struct fakeChecks {
  // The lambdas capture this and setSystemChecks gets the address of a member, so the object has
  // to stay in place until its destructor takes the checks out again.
  fakeChecks() {
    checks.read = [this] { return attended::Access{screen.load(), control.load()}; };
    checks.screenWorks = [this] { return screenWorks.load(); };
    checks.inputWorks = [this] { return inputWorks.load(); };
    checks.localNetwork = [this] { return network.load(); };
    checks.networks = [] {
      return std::vector<attended::Network>{*attended::Network::parse("10.1.2.3/24")};
    };
    // Records the pane and then returns an error, so every attempt to open a pane takes the page's
    // failure path, which AskAndOpenPane reads from the notice.
    checks.openSettings = [this](const std::string& pane) {
      std::lock_guard<std::mutex> l(mu);
      panes.push_back(pane);
      return base::NewError("System Settings panes exist only on macOS");
    };
    setSystemChecks(&checks);
  }
  // The destructor body runs before the members are destroyed, so the pointer is withdrawn while
  // checks still exists.
  ~fakeChecks() { setSystemChecks(nullptr); }
  // Atomic, so that a check may read an answer on another thread while the test changes it.
  std::atomic<bool> screen{false}, control{false}, screenWorks{true}, inputWorks{true};
  std::atomic<int> network{attended::networkAllowed};
  std::mutex mu;
  std::vector<std::string> panes;
  systemChecks checks;
};

std::string text(QWidget* root, const char* name) {
  auto* l = testing::find<QLabel>(root, name);
  return l ? kit::Utf8(l->text()) : "<none>";
}
// The rows use the same child names, "state" and "act", so the row is found first and the search
// is kept inside it.
std::string rowState(QWidget* root, const char* row) {
  return text(testing::find<QWidget>(root, row), "state");
}
bool actShown(QWidget* root, const char* row) {
  return !kit::Hidden(testing::find<QPushButton>(testing::find<QWidget>(root, row), "act"));
}
// Lets the interface run until the condition holds (at most 5 s).
bool waitFor(testing::harness& h, const std::function<bool()>& f) {
  QElapsedTimer t;
  t.start();
  while (!f() && t.elapsed() < 5000) h.settle();
  // The condition is asked once more after the loop, so a change made by the last settle before
  // the time limit still counts.
  return f();
}

// A button that does not exist counts as not shown, the same as a hidden one.
bool shownButton(QWidget* root, const char* name) {
  auto* b = testing::find<QPushButton>(root, name);
  return b && !kit::Hidden(b);
}

// Each row gives the system's answers, the stored preferences and the shell flags, followed by the
// row states, buttons and step text they must lead to.
TEST(Permissions, StepTable) {
  const std::string screenStep =
      "In System Settings → Privacy & Security → Screen & System Audio Recording, switch on ORVU "
      "ZEDUVOR. If it is not listed, click + under the upper list and choose it in Applications. "
      "Then quit the app and open it again.";
  // Added to the screen step once the marker preference says that the permission was already asked
  // for; the same marker turns the button into "Open System Settings".
  const std::string asked = " If the switch is already on, choose Ask again.";
  struct row {
    const char* name;
    bool screen, control, viewOnly, screenMarker, keyboardMarker, reopen, sandboxed;
    const char *screenState, *keyboardState;
    bool screenAct, keyboardAct;
    std::string step;
    const char* button;  // nullptr: hidden
  } rows[] = {
      {"screen missing", false, false, false, false, false, false, false, "Off", "Off", false,
       false, screenStep, "Turn on screen recording"},
      {"screen missing, asked", false, false, false, true, false, false, false, "Off", "Off", true,
       false, screenStep + asked, "Open System Settings"},
      {"view only", true, false, true, false, false, false, false, "On", "Not needed", false, false,
       "Ready to share the screen. Keyboard and mouse control is off.", nullptr},
      {"keyboard missing", true, false, false, false, false, false, false, "On", "Off", false,
       false,
       "In System Settings → Privacy & Security → Accessibility, switch on ORVU ZEDUVOR. If the "
       "switch does not respond remotely, use the Mac’s own mouse or trackpad and authenticate "
       "on the Mac.",
       "Turn on keyboard and mouse control"},
      {"keyboard missing, asked", true, false, false, false, true, false, false, "On", "Off", false,
       true, "", "Open System Settings"},
      {"everything on", true, true, false, false, false, false, false, "On", "On", false, false,
       "Everything is on. Once you accept a request, the other device sees this screen and can "
       "use the keyboard and mouse.",
       nullptr},
      {"reopen", true, true, false, false, false, true, false, "On", "On", false, false,
       "macOS granted the permission. Reopen the app once to start using it.",
       "Reopen ORVU ZEDUVOR"},
      {"sandboxed", true, false, false, false, false, false, true, "On", "View only", false, false,
       "Ready to share the screen. Keyboard and mouse control is off.", nullptr},
  };
  for (const row& r : rows) {
    // A new fake and a new harness for each row keep preferences and markers from carrying over.
    // The fake is declared first, so the harness is destroyed while the checks are still
    // installed.
    fakeChecks fake;
    fake.screen = r.screen;
    fake.control = r.control;
    testing::harness h({.prefs = [&r](kit::Preferences& p) {
      p.SetBool(key::viewOnly, r.viewOnly);
      p.SetBool(key::macSetupScreenV1, r.screenMarker);
      p.SetBool(key::macSetupAccessibilityV1, r.keyboardMarker);
    }});
    // Both flags are set before the page opens, so it is built with them in place.
    h.shell().sandboxed = r.sandboxed;
    h.s().accessMonitor.reopen = r.reopen;
    openSettingsPage(h.s(), 6);
    h.settle();
    QWidget* w = h.window();
    EXPECT_EQ(rowState(w, "screenRow"), r.screenState) << r.name;
    EXPECT_EQ(rowState(w, "keyboardRow"), r.keyboardState) << r.name;
    EXPECT_EQ(actShown(w, "screenRow"), r.screenAct) << r.name;
    EXPECT_EQ(actShown(w, "keyboardRow"), r.keyboardAct) << r.name;
    // An empty step means the text is not compared: "keyboard missing, asked" checks only the
    // states and the buttons.
    if (!r.step.empty()) {
      EXPECT_EQ(text(w, "stepText"), r.step) << r.name;
    }
    EXPECT_EQ(shownButton(w, "stepButton"), r.button != nullptr) << r.name;
    if (r.button) {
      EXPECT_EQ(kit::Utf8(testing::find<QPushButton>(w, "stepButton")->text()), r.button) << r.name;
    }
    // The network answer can come later than the first settle, hence the wait. The fake's default
    // is networkAllowed, which the row shows as "On".
    EXPECT_TRUE(waitFor(h, [w] { return rowState(w, "networkRow") == "On"; })) << r.name;
    // A sandboxed app gets no link to the accessibility pane, whereas the link to the files pane
    // must exist in each case.
    EXPECT_EQ(shownButton(w, "pane-accessibility"), !r.sandboxed) << r.name;
    EXPECT_TRUE(testing::find<QPushButton>(w, "pane-files")) << r.name;
  }
}

TEST(Permissions, AskAndOpenPane) {
  fakeChecks fake;
  std::vector<std::string> asked;
  // Replaces the system request by one that notes the kind and sets the marker preference. Without
  // the marker the page would still take the permission as never asked for, and the second click
  // below would not open the pane.
  testing::harness h({.install = [&asked](appState& s) {
    appState* sp = &s;
    s.requestMacGrant = [&asked, sp](const std::string& kind) {
      asked.push_back(kind);
      sp->app->Prefs().SetBool(
          kind == "screen" ? key::macSetupScreenV1 : key::macSetupAccessibilityV1, true);
    };
  }});
  openSettingsPage(h.s(), 6);
  QWidget* w = h.window();
  // The step button asks first.
  testing::find<QPushButton>(w, "stepButton")->click();
  // One click makes one request, and the button changes its wording at once, without a settle in
  // between.
  EXPECT_EQ(asked, (std::vector<std::string>{"screen"}));
  EXPECT_EQ(kit::Utf8(testing::find<QPushButton>(w, "stepButton")->text()), "Open System Settings");
  EXPECT_TRUE(actShown(w, "screenRow"));
  // Then it opens the pane; here that fails and the notice says so.
  testing::find<QPushButton>(w, "stepButton")->click();
  EXPECT_EQ(fake.panes, (std::vector<std::string>{"screen"}));
  EXPECT_EQ(text(w, "paneNotice"), "Open Privacy & Security in System Settings.");
  EXPECT_FALSE(kit::Hidden(testing::find<QLabel>(w, "paneNotice")));
  // "Ask again" hides the notice and asks again.
  testing::find<QPushButton>(testing::find<QWidget>(w, "screenRow"), "act")->click();
  // The first request came from the step button, the second from the row's own button.
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_TRUE(kit::Hidden(testing::find<QLabel>(w, "paneNotice")));
  // The pane links open their panes.
  testing::find<QPushButton>(w, "pane-files")->click();
  EXPECT_EQ(fake.panes.back(), "files");
  // A step the refresh has cleared does nothing.
  fake.screen = true;
  // The answers change while the page still shows the old step and no event loop runs before the
  // click, so the click itself has to find that nothing is missing.
  fake.control = true;
  testing::find<QPushButton>(w, "stepButton")->click();
  // Both counts stay at two: the requests were the step button's and the row's, the panes were
  // "screen" and "files".
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(fake.panes.size(), 2u);
}

// Waits until the live test has shown its verdict.
std::string verdict(testing::harness& h) {
  // The page disables checkAgain while the test runs, so its return to enabled marks the end. Call
  // this after the click, or it returns at once with the old text. After 10 s it returns whatever
  // the label holds.
  QElapsedTimer t;
  t.start();
  auto* again = testing::find<QPushButton>(h.window(), "checkAgain");
  while (t.elapsed() < 10000 && !again->isEnabled()) h.settle();
  return text(h.window(), "testResult");
}

// Each row sets what the permissions say and what really works, then expects the end of the
// verdict, whether it counts as good and whether a reopen is asked for.
TEST(Permissions, LiveTest) {
  platform::FakeOpeners openers;
  openurl::SetOpeners(&openers);
  struct row {
    bool screen, control, viewOnly, screenWorks, inputWorks;
    const char* tail;
    bool ok, reopen;
  } rows[] = {
      {true, true, false, true, true, "Screen, keyboard and mouse work.", true, false},
      {true, false, true, true, false, "The screen can be shared.", true, false},
      {true, false, false, true, true, "A permission is still off.", false, false},
      {true, true, false, false, true, "The system delivered no picture. Reopen ORVU ZEDUVOR.",
       false, true},
      {true, true, false, true, false, "Keyboard and mouse did not respond. Reopen ORVU ZEDUVOR.",
       false, true},
  };
  for (const row& r : rows) {
    fakeChecks fake;
    fake.screen = r.screen;
    fake.control = r.control;
    fake.screenWorks = r.screenWorks;
    fake.inputWorks = r.inputWorks;
    // Denied differs from the fake's default, so "Off" in the network row shows that the tested
    // answer reached it.
    fake.network = attended::networkDenied;
    testing::harness h(
        {.prefs = [&r](kit::Preferences& p) { p.SetBool(key::viewOnly, r.viewOnly); }});
    openSettingsPage(h.s(), 6);
    QWidget* w = h.window();
    // There is no verdict before the first test has run.
    EXPECT_TRUE(kit::Hidden(testing::find<QLabel>(w, "testResult")));
    testing::find<QPushButton>(w, "checkAgain")->click();
    // The click disables the button before it returns, which verdict relies on.
    EXPECT_FALSE(testing::find<QPushButton>(w, "checkAgain")->isEnabled());
    std::string got = verdict(h);
    ASSERT_EQ(got.rfind("Tested at ", 0), 0u) << got;
    // The time of day varies, so only its length is checked. The prefix has 20 characters; with
    // "The screen can be shared.", which has 25, the whole text must have 45.
    EXPECT_EQ(got.size(), std::string("Tested at 12:34:56. ").size() + std::string(r.tail).size());
    EXPECT_EQ(got.substr(got.size() - std::string(r.tail).size()), r.tail);
    EXPECT_EQ(testing::find<QLabel>(w, "testResult")->property("colour").toString(),
              r.ok ? "orvuReady" : "warning");
    // Reopening is wanted when the permissions are on but the screen or the input does not
    // respond. A permission that is still off, as in the third row, does not ask for it.
    EXPECT_EQ(h.s().accessMonitor.reopen, r.reopen);
    EXPECT_EQ(rowState(w, "networkRow"), "Off") << "the tested network is stored and shown";
    EXPECT_TRUE(actShown(w, "networkRow"));
    // The step button now offers the reopen. Its click reaches the fake opener as "relaunch",
    // possibly after some turns of the event loop, so the test waits up to 5 s.
    if (r.reopen) {
      auto* step = testing::find<QPushButton>(w, "stepButton");
      EXPECT_EQ(kit::Utf8(step->text()), "Reopen ORVU ZEDUVOR");
      step->click();
      QElapsedTimer t;
      t.start();
      while (openers.Calls().empty() && t.elapsed() < 5000) h.settle();
      ASSERT_FALSE(openers.Calls().empty());
      EXPECT_EQ(openers.Calls().back().what, "relaunch");
    }
  }
  // The fake is a local variable, so its pointer has to be withdrawn before the function returns.
  openurl::SetOpeners(nullptr);
}

TEST(Permissions, Helpers) {
  struct row {
    const char* path;
    const char* bundle;
  } rows[] = {
      {"/Applications/X.app/Contents/MacOS/x", "/Applications/X.app"},
      {"/usr/local/bin/x", ""},
      {"/Applications/X.app/Contents/macOS/x", ""},
      {"/Applications/X.App/Contents/MacOS/x", ""},
      {"Applications/X.app/Contents/MacOS/x", ""},
      {"/.app/Contents/MacOS/x", ""},
      {"", ""},
  };
  // The match is exact and sensitive to case: "X.App" and "Contents/macOS" give nothing, and
  // neither does a relative path or a bundle with no name before ".app".
  for (const row& r : rows) EXPECT_EQ(macAppBundle(r.path), r.bundle) << r.path;
  EXPECT_EQ(currentMacBundle(), "") << "the tests do not run from a bundle";
  EXPECT_EQ(macAppName(), "ORVU ZEDUVOR");

  testing::harness h;
  appState& s = h.s();
  EXPECT_EQ(macPane(s, "files"), "Files & Folders");
  EXPECT_EQ(macPane(s, "localNetwork"), "Local Network");
  EXPECT_EQ(macPane(s, "screen"), "Screen & System Audio Recording");
  // An unknown pane name falls back to Accessibility.
  EXPECT_EQ(macPane(s, "whatever"), "Accessibility");
  EXPECT_EQ(paneStep(s, "files", "X"),
            "In System Settings → Privacy & Security → Files & Folders, switch on X.");

  // Local-network row: unknown with a network shows "…".
  fakeChecks fake;
  fake.network = attended::networkUnknown;
  openSettingsPage(s, 6);
  h.settle();
  EXPECT_EQ(rowState(h.window(), "networkRow"), "…");
  // The answer changes under an open page, so the page is opened again to ask for it.
  fake.network = attended::networkDenied;
  openSettingsPage(s, 6);
  h.settle();
  QWidget* w = h.window();
  EXPECT_TRUE(waitFor(h, [w] { return rowState(w, "networkRow") == "Off"; }));
  EXPECT_TRUE(actShown(w, "networkRow"));
  testing::find<QPushButton>(testing::find<QWidget>(w, "networkRow"), "act")->click();
  // The row's button leads to the pane of its own permission.
  EXPECT_EQ(fake.panes.back(), "localNetwork");
  fake.network = attended::networkUnknown;
  openSettingsPage(s, 6);
  h.settle();
  EXPECT_TRUE(waitFor(h, [w = h.window()] { return rowState(w, "networkRow") == "…"; }));
  // The button belongs to the denied state and goes away when the answer is unknown again.
  EXPECT_FALSE(actShown(h.window(), "networkRow"));
}

}  // namespace
}  // namespace ui
