/*
 * Opens the real settings page over fake system answers in a test window and reads its rows, step
 * text and buttons by object name. A typical test installs its checks, sets environment variables
 * and preferences, opens the page and lets the interface settle before comparing. The page reaches
 * the checks through a process-wide pointer, so a test can change an answer while the page is open
 * and wait for the redraw. Checks, prompts and variables are put back by destructors, so that also
 * happens when an ASSERT leaves a test early.
 */
#include "client/internal/ui/settings/permissions_page.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <atomic>
#include <cstdlib>
#include <optional>

#include "client/internal/openurl/openurl.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/reception/incoming.h"
#include "client/internal/ui/settings/request_access.h"
#include "client/internal/ui/settings/settings.h"
#include "client/internal/ui/settings/wayland_grant.h"
#include "client/internal/ui/testing/harness.h"
#include "platform/fake/openers.h"
#include "platform/openers.h"

namespace ui {
namespace {

// Checks with settable answers, installed for one test.
struct fakeChecks {
  // The functions read the members at call time, so changing a member later changes the next
  // answer. They hold this object's address, so it must stay where it was built. The sound server,
  // path and portal functions stay empty, which means the platform's own, until a test fills them
  // in.
  fakeChecks() {
    checks.read = [this] { return attended::Access{screen.load(), control.load()}; };
    checks.screenWorks = [this] { return screenWorks.load(); };
    checks.inputWorks = [this] { return inputWorks.load(); };
    checks.localNetwork = [this] { return network.load(); };
    // One private network is reported, because the local network row depends on there being one:
    // with it, an unknown permission reads "…".
    checks.networks = [] {
      return std::vector<attended::Network>{*attended::Network::parse("10.1.2.3/24")};
    };
    // Records which pane was asked for and then fails, so a test can check the request without any
    // settings window opening.
    checks.openSettings = [this](const std::string& pane) {
      std::lock_guard<std::mutex> l(mu);
      panes.push_back(pane);
      return base::NewError("System Settings panes exist only on macOS");
    };
    setSystemChecks(&checks);
  }
  // Runs before the members are destroyed, so the process never points at checks that are gone.
  ~fakeChecks() { setSystemChecks(nullptr); }
  // Atomic, because the live test calls these functions on a worker while the test thread changes
  // the answers.
  std::atomic<bool> screen{false}, control{false}, screenWorks{true}, inputWorks{true};
  // Starts as allowed, so a test that does not care about the network sees that row as "On".
  std::atomic<int> network{attended::networkAllowed};
  std::mutex mu;
  std::vector<std::string> panes;
  systemChecks checks;
};

std::string text(QWidget* root, const char* name) {
  auto* l = testing::find<QLabel>(root, name);
  return l ? kit::Utf8(l->text()) : "<none>";
}
// The rows use the same label name "state", so the search starts at the row's own widget and not
// at the window.
std::string rowState(QWidget* root, const char* row) {
  return text(testing::find<QWidget>(root, row), "state");
}
bool actShown(QWidget* root, const char* row) {
  return !kit::Hidden(testing::find<QPushButton>(testing::find<QWidget>(root, row), "act"));
}
// Lets the interface run until the condition holds (at most 5 s).

bool shownButton(QWidget* root, const char* name) {
  // A button that does not exist counts as not shown, so callers need not tell the two cases
  // apart.
  auto* b = testing::find<QPushButton>(root, name);
  return b && !kit::Hidden(b);
}

// Sets an environment variable for a scope (unset when value is nullptr).
struct envVar {
  // Copies the old value before changing the variable, since setenv and unsetenv may invalidate
  // the pointer that getenv returned.
  envVar(const char* name, const char* value) : name(name) {
    if (const char* v = std::getenv(name)) old = v;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was not set is unset again and not left empty. Guards on the same variable may
  // be stacked: they end in reverse order, so each puts back what it found.
  ~envVar() {
    if (old) {
      ::setenv(name, old->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Kept as a pointer, so the name must outlive the guard; string literals do.
  const char* name;
  std::optional<std::string> old;
};

// Takes each row through the whole page in a session without the portal. The rows also fix which
// message wins: a Wayland session hides the reopen step even when reopen is set, while in an X11
// session reopen wins over "Everything is on".
TEST(Permissions, StepTable) {
  const std::string noDisplay =
      "No X11 display answered. Sharing this screen needs an X11 session: sign in to one and "
      "open ORVU ZEDUVOR there.";
  const std::string wayland =
      "This is a Wayland session, and sharing this screen needs an X11 session. Sign out, choose "
      "an X11 session (such as “GNOME on Xorg”) on the login screen and sign in again.";
  struct row {
    const char* name;
    // The first two are the granted permissions. The others set the view-only preference, the
    // monitor's reopen mark, the shell's sandbox flag, the session variables and the sound
    // server's answer.
    bool screen, control, viewOnly, reopen, sandboxed, wayland, sound;
    const char *screenState, *keyboardState, *soundState;
    std::string step;
    const char* button;  // nullptr: hidden
  } rows[] = {
      {"no X11 display", false, false, false, false, false, false, true, "Off", "Off", "On",
       noDisplay, nullptr},
      {"Wayland session", true, true, false, false, false, true, true, "On", "On", "On", wayland,
       nullptr},
      {"Wayland session, nothing reachable", false, false, false, true, false, true, false, "Off",
       "Off", "Not found", wayland, nullptr},
      {"view only", true, false, true, false, false, false, true, "On", "Not needed", "On",
       "Ready to share the screen. Keyboard and mouse control is off.", nullptr},
      {"no XTest", true, false, false, false, false, false, true, "On", "Off", "On",
       "The X11 display offers no XTest extension, so the other computer cannot use the keyboard "
       "and mouse here. Viewing the screen works.",
       nullptr},
      {"everything on, no sound server", true, true, false, false, false, false, false, "On", "On",
       "Not found",
       "Everything is on. Once you accept a request, the other device sees this screen and can "
       "use the keyboard and mouse.",
       nullptr},
      {"reopen", true, true, false, true, false, false, true, "On", "On", "On",
       "The checks pass now. Reopen ORVU ZEDUVOR once to start sharing.", "Reopen ORVU ZEDUVOR"},
      {"sandboxed", true, false, false, false, true, false, true, "On", "View only", "On",
       "Ready to share the screen. Keyboard and mouse control is off.", nullptr},
  };
  for (const row& r : rows) {
    fakeChecks fake;
    fake.screen = r.screen;
    fake.control = r.control;
    // Filled in after the checks were installed, which works because the installed pointer leads
    // to this same object. The row outlives the function that refers to it.
    fake.checks.soundServer = [&r] { return r.sound; };
    // Both variables are set in each row, because either one alone marks a Wayland session and the
    // desktop running the tests may have its own values.
    envVar display("WAYLAND_DISPLAY", r.wayland ? "wayland-0" : nullptr);
    envVar type("XDG_SESSION_TYPE", r.wayland ? "wayland" : "x11");
    // Created after the checks and variables, so it starts with them in place and is torn down
    // before they go.
    testing::harness h({.prefs = [&r](kit::Preferences& p) { p.SetBool(key::viewOnly, r.viewOnly); }});
    h.shell().sandboxed = r.sandboxed;
    // Set before the page opens, so that the first drawing already includes it.
    h.s().accessMonitor.reopen = r.reopen;
    openSettingsPage(h.s(), settingsPage::permissions);
    h.settle();
    QWidget* w = h.window();
    EXPECT_EQ(rowState(w, "screenRow"), r.screenState) << r.name;
    EXPECT_EQ(rowState(w, "keyboardRow"), r.keyboardState) << r.name;
    // Nothing is granted on request in an X11 session: no row asks.
    EXPECT_FALSE(actShown(w, "screenRow")) << r.name;
    // With "no XTest" the keyboard row is "Off" and still offers no button, since no request could
    // add the extension.
    EXPECT_FALSE(actShown(w, "keyboardRow")) << r.name;
    EXPECT_EQ(text(w, "stepText"), r.step) << r.name;
    EXPECT_EQ(shownButton(w, "stepButton"), r.button != nullptr) << r.name;
    if (r.button) {
      EXPECT_EQ(kit::Utf8(testing::find<QPushButton>(w, "stepButton")->text()), r.button) << r.name;
    }
    // The network and sound answers may come after the page has settled, so these two rows are
    // waited for, while the rows above must already be right.
    EXPECT_TRUE(testing::waitFor([w] { return rowState(w, "networkRow") == "On"; })) << r.name;
    EXPECT_TRUE(testing::waitFor([w, &r] { return rowState(w, "soundRow") == r.soundState; }))
        << r.name;
    EXPECT_NE(text(w, "needs").find("X11 session with the XTest extension"), std::string::npos);
    // No pane of another system's settings is offered.
    EXPECT_FALSE(testing::find<QPushButton>(w, "pane-screen")) << r.name;
    EXPECT_FALSE(testing::find<QPushButton>(w, "pane-files")) << r.name;
  }
}

// A Wayland session shared through the desktop portal: the rows read its grant, the step asks
// its sharing dialog the first time and each missing row's "Ask again" after that.
TEST(Permissions, TheDesktopPortalsGrant) {
  using g = platform::PortalGrantState;
  const std::string ask =
      "The desktop asks once, in its sharing dialog, whether ORVU ZEDUVOR may share this screen "
      "and take remote control. Later sessions start without asking.";
  const std::string declined =
      "Sharing was declined in the desktop's sharing dialog, so this screen cannot be shared.";
  const std::string noControl =
      "The screen may be shared, but remote control was not allowed in the desktop's sharing "
      "dialog, so the other computer cannot use the keyboard and mouse here.";
  // Added to the step only in the cases where a row shows its own "Ask again" button; otherwise
  // the step has a button of its own or needs none.
  const std::string again = " Choose Ask again to see the desktop's sharing dialog once more.";
  const std::string answer =
      "Answer the desktop's sharing dialog: choose the screen to share, allow remote control and "
      "confirm.";
  struct row {
    const char* name;
    g grant;
    // The value asked means that the prompt for the missing permission was already made once. With
    // a refused grant, it moves the action from the step button to the screen row. The value
    // asking means the dialog is open now, which hides all of these buttons.
    bool screen, control, viewOnly, asked, asking;
    const char *screenState, *keyboardState;
    bool screenAct, keyboardAct;
    std::string step;
    const char* button;  // nullptr: hidden
  } rows[] = {
      {"not asked yet", g::notAsked, false, false, false, false, false, "Not asked yet",
       "Not asked yet", false, false, ask, "Allow sharing"},
      {"refused", g::refused, false, false, false, true, false, "Not allowed", "Not allowed", true,
       false, declined + again, nullptr},
      {"refused, never asked from here", g::refused, false, false, false, false, false,
       "Not allowed", "Not allowed", false, false, declined, "Allow sharing"},
      {"screen only", g::granted, true, false, false, false, false, "On", "Not allowed", false,
       false, noControl, "Allow remote control"},
      {"screen only, asked before", g::granted, true, false, false, true, false, "On",
       "Not allowed", false, true, noControl + again, nullptr},
      {"screen only, view only", g::granted, true, false, true, false, false, "On", "Not needed",
       false, false, "Ready to share the screen. Keyboard and mouse control is off.", nullptr},
      {"granted", g::granted, true, true, false, true, false, "On", "On", false, false,
       "Everything is on. Once you accept a request, the other device sees this screen and can "
       "use the keyboard and mouse.",
       nullptr},
      {"the dialog is open", g::notAsked, false, false, false, true, true, "Not asked yet",
       "Not asked yet", false, false, answer, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fakeChecks fake;
    fake.screen = r.screen;
    fake.control = r.control;
    // Fixes the path to the portal, so the result does not depend on the session the tests run in.
    fake.checks.path = [] { return sharingPath::portal; };
    fake.checks.portalGrant = [&r] { return r.grant; };
    fake.checks.portalAsking = [&r] { return r.asking; };
    testing::harness h({.prefs = [&r](kit::Preferences& p) {
      p.SetBool(key::viewOnly, r.viewOnly);
      // Marks the prompt that matters for the row: accessibility when the screen is already
      // shared, else the screen. For "screen only, asked before" that is the accessibility mark,
      // so "Ask again" appears on the keyboard row.
      p.SetBool(r.screen ? key::macSetupAccessibilityV1 : key::macSetupScreenV1, r.asked);
    }});
    openSettingsPage(h.s(), settingsPage::permissions);
    h.settle();
    QWidget* w = h.window();
    EXPECT_EQ(rowState(w, "screenRow"), r.screenState);
    EXPECT_EQ(rowState(w, "keyboardRow"), r.keyboardState);
    EXPECT_EQ(actShown(w, "screenRow"), r.screenAct);
    EXPECT_EQ(actShown(w, "keyboardRow"), r.keyboardAct);
    EXPECT_EQ(text(w, "stepText"), r.step);
    EXPECT_EQ(shownButton(w, "stepButton"), r.button != nullptr);
    if (r.button) {
      EXPECT_EQ(kit::Utf8(testing::find<QPushButton>(w, "stepButton")->text()), r.button);
    }
    EXPECT_NE(text(w, "needs").find("desktop's sharing dialog"), std::string::npos);
  }
}

// Asking the portal: the step asks its dialog, the view says so while it is open, and its
// answer redraws the rows.
TEST(Permissions, AskingTheDesktopPortal) {
  // Plays one full exchange: the first ask, a refusal, a second ask from the screen row and a
  // grant. The fake prompt only opens the dialog; the test gives the answers by changing the grant
  // and closing it.
  fakeChecks fake;
  std::atomic<bool> asking{false};
  std::atomic<int> grant{int(platform::PortalGrantState::notAsked)};
  fake.checks.path = [] { return sharingPath::portal; };
  fake.checks.portalGrant = [&] { return platform::PortalGrantState(grant.load()); };
  fake.checks.portalAsking = [&] { return asking.load(); };
  testing::harness h;
  std::vector<std::string> asked;
  // The system's prompts, as the permission request reaches them.
  localAccess prompts;
  // Stands for the desktop opening its dialog, so from here the page must ask the user to answer
  // it and must hide its buttons.
  prompts.askScreen = [&] {
    asked.push_back("screen");
    asking = true;
  };
  prompts.askAccessibility = [&] { asked.push_back("accessibility"); };
  setLocalAccess(&prompts);
  struct restore {
    // Declared after the prompts, so it removes them from the process before they are destroyed,
    // also when the ASSERT below ends the test.
    ~restore() { setLocalAccess(nullptr); }
  } restoreAccess;
  openSettingsPage(h.s(), settingsPage::permissions);
  h.settle();
  QWidget* w = h.window();
  testing::find<QPushButton>(w, "stepButton")->click();
  h.settle();
  // Keyboard control is missing too, but only the screen is asked for: the portal's one dialog
  // covers both.
  EXPECT_EQ(asked, std::vector<std::string>{"screen"});
  EXPECT_TRUE(h.s().app->Prefs().Bool(key::macSetupScreenV1, false)) << "the ask is marked";
  EXPECT_EQ(text(w, "stepText").rfind("Answer the desktop's sharing dialog", 0), 0u);
  EXPECT_FALSE(shownButton(w, "stepButton"));
  EXPECT_TRUE(fake.panes.empty()) << "no settings page is opened";
  // Declined: the rows read "Not allowed", and the screen row asks again.
  grant = int(platform::PortalGrantState::refused);
  // Cleared after the grant is set, so no redraw can see a closed dialog together with the old
  // answer.
  asking = false;
  // The test sends no event for the change, so the page has to notice the new grant by itself.
  EXPECT_TRUE(testing::waitFor([w] { return rowState(w, "screenRow") == "Not allowed"; }));
  EXPECT_EQ(rowState(w, "keyboardRow"), "Not allowed");
  ASSERT_TRUE(actShown(w, "screenRow"));
  testing::find<QPushButton>(testing::find<QWidget>(w, "screenRow"), "act")->click();
  h.settle();
  EXPECT_FALSE(actShown(w, "screenRow")) << "not while the dialog is open";
  // Allowed: both on.
  grant = int(platform::PortalGrantState::granted);
  fake.screen = true;
  fake.control = true;
  // Again the last change: the grant and both permissions are in place before the dialog counts as
  // closed.
  asking = false;
  EXPECT_TRUE(testing::waitFor([w] { return rowState(w, "screenRow") == "On"; }));
  EXPECT_EQ(rowState(w, "keyboardRow"), "On");
  // One ask came from the step button and one from the screen row. Control came with the grant and
  // needed no third.
  EXPECT_EQ(asked.size(), 2u);
}

// The portal's grant lives in the profile: what the store holds is the grant at the start, and a
// grant written from another thread's store is what the program's store reads.
TEST(Permissions, ThePortalsGrantIsKeptInTheProfile) {
  // Written before the window starts, as an earlier run would have left it. These numbers must
  // read back as a granted state whose devices include control.
  testing::harness h({.prefs = [](kit::Preferences& p) {
    p.SetInt(key::waylandGrant, 1);
    p.SetInt(key::waylandDevices, 3);
    p.SetString(key::waylandRestoreToken, "token-1");
  }});
  platform::PortalGrant g = platform::CurrentPortalGrant();
  EXPECT_EQ(g.state, platform::PortalGrantState::granted);
  EXPECT_EQ(g.token, "token-1");
  EXPECT_TRUE(g.Control());
  kit::Preferences& prefs = h.s().app->Prefs();
  // The second grant has an empty token, which shows that a refusal also clears the token stored
  // before it and does not leave "token-2" behind.
  for (const platform::PortalGrant& next :
       {platform::PortalGrant{platform::PortalGrantState::granted, "token-2", 0},
        platform::PortalGrant{platform::PortalGrantState::refused, "", 0}}) {
    // Takes the file's path and not the open preferences, so the next line proves that the
    // program's store picks up a change made outside it.
    storePortalGrant(prefs.Path(), next);
    platform::PortalGrant read = storedPortalGrant(prefs);
    EXPECT_EQ(read.state, next.state);
    EXPECT_EQ(read.token, next.token);
    EXPECT_EQ(read.devices, next.devices);
  }
  // The grant store belongs to the process and not to this window, so it is removed before the
  // window and its profile go.
  platform::SetPortalGrantStore({}, nullptr);
}

// The home page's notice says the same as the permissions page: what this computer lacks.
TEST(Permissions, TheNoticeSaysWhatThisComputerLacks) {
  // The session starts as X11 without a display and becomes Wayland halfway through, so the guide
  // must read the session on each call and not remember the first answer.
  fakeChecks fake;
  envVar display("WAYLAND_DISPLAY", nullptr);
  envVar type("XDG_SESSION_TYPE", "x11");
  testing::harness h;
  EXPECT_EQ(missingPermissionGuide(h.s(), false, false, false),
            "No X11 display answered. Sharing this screen needs an X11 session: sign in to one "
            "and open ORVU ZEDUVOR there.");
  EXPECT_EQ(missingPermissionGuide(h.s(), true, true, false), "");
  // A second guard on a variable that is already guarded. It ends first and leaves the variable
  // unset, then the outer guard restores the value from before the test.
  envVar wayland("WAYLAND_DISPLAY", "wayland-0");
  EXPECT_NE(missingPermissionGuide(h.s(), false, false, false).find("Wayland session"),
            std::string::npos);
}

// Waits until the live test has shown its verdict.
std::string verdict(testing::harness& h) {
  // The page disables "checkAgain" during a test, so the button being enabled again marks the end.
  // Call this only after the click, or it returns at once. After 10 s it returns whatever text is
  // there, and the caller's comparison fails.
  QElapsedTimer t;
  t.start();
  auto* again = testing::find<QPushButton>(h.window(), "checkAgain");
  while (t.elapsed() < 10000 && !again->isEnabled()) h.settle();
  return text(h.window(), "testResult");
}

// Only a granted permission that fails in practice leads to reopening. A missing one gives a
// warning alone, and with view only a dead input still passes, because input is then not tested.
TEST(Permissions, LiveTest) {
  platform::FakeOpeners openers;
  // Takes the place of the system's openers, so clicking the reopen step is recorded and does not
  // start a program.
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
    // Denied in each row, yet the first two rows still succeed: the network result goes to its own
    // row and does not change the verdict.
    fake.network = attended::networkDenied;
    testing::harness h(
        {.prefs = [&r](kit::Preferences& p) { p.SetBool(key::viewOnly, r.viewOnly); }});
    openSettingsPage(h.s(), settingsPage::permissions);
    QWidget* w = h.window();
    // The result stays hidden until a first test has run.
    EXPECT_TRUE(kit::Hidden(testing::find<QLabel>(w, "testResult")));
    testing::find<QPushButton>(w, "checkAgain")->click();
    // Checked straight after the click, without running the interface: the button must be off at
    // once so that no second test can start, and verdict waits on that.
    EXPECT_FALSE(testing::find<QPushButton>(w, "checkAgain")->isEnabled());
    std::string got = verdict(h);
    ASSERT_EQ(got.rfind("Tested at ", 0), 0u) << got;
    // Together with the start and the end, the length proves that only a time stands between them,
    // without knowing the time. The opening has 20 characters, so "The screen can be shared." with
    // 25 must give 45.
    EXPECT_EQ(got.size(), std::string("Tested at 12:34:56. ").size() + std::string(r.tail).size());
    EXPECT_EQ(got.substr(got.size() - std::string(r.tail).size()), r.tail);
    // The label carries the name of its colour role in a property, so the test need not compare
    // real colours.
    EXPECT_EQ(testing::find<QLabel>(w, "testResult")->property("colour").toString(),
              r.ok ? "orvuReady" : "warning");
    EXPECT_EQ(h.s().accessMonitor.reopen, r.reopen);
    EXPECT_EQ(rowState(w, "networkRow"), "Off") << "the tested network is stored and shown";
    EXPECT_TRUE(actShown(w, "networkRow"));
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
  // The fake openers are local to this test, so the process must let go of them before it returns.
  openurl::SetOpeners(nullptr);
}

TEST(Permissions, Helpers) {
  // After the plain path without a bundle, each row breaks one rule: the case of "MacOS", the case
  // of ".app", the leading slash, a name before ".app", and an empty path.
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
  for (const row& r : rows) EXPECT_EQ(macAppBundle(r.path), r.bundle) << r.path;
  EXPECT_EQ(currentMacBundle(), "") << "the tests do not run from a bundle";
  EXPECT_EQ(macAppName(), "ORVU ZEDUVOR");

  testing::harness h;
  appState& s = h.s();
  EXPECT_EQ(macPane(s, "files"), "Files & Folders");
  EXPECT_EQ(macPane(s, "localNetwork"), "Local Network");
  EXPECT_EQ(macPane(s, "screen"), "Screen & System Audio Recording");
  // A key that is not known falls back to the Accessibility pane and gives no error.
  EXPECT_EQ(macPane(s, "whatever"), "Accessibility");
  EXPECT_EQ(paneStep(s, "files", "X"),
            "In System Settings → Privacy & Security → Files & Folders, switch on X.");

  // Local-network row: unknown with a network shows "…".
  fakeChecks fake;
  // Unknown is not the same as denied: the row must show that there is no answer yet and offer no
  // button.
  fake.network = attended::networkUnknown;
  openSettingsPage(s, settingsPage::permissions);
  h.settle();
  EXPECT_EQ(rowState(h.window(), "networkRow"), "…");
  fake.network = attended::networkDenied;
  // The page is opened again so that it reads the changed answer, and the window is looked up
  // afresh for the new widgets.
  openSettingsPage(s, settingsPage::permissions);
  h.settle();
  QWidget* w = h.window();
  EXPECT_TRUE(testing::waitFor([w] { return rowState(w, "networkRow") == "Off"; }));
  EXPECT_TRUE(actShown(w, "networkRow"));
  testing::find<QPushButton>(testing::find<QWidget>(w, "networkRow"), "act")->click();
  // The button passes the pane's key and not its shown name. The key is recorded although the
  // opener reports an error.
  EXPECT_EQ(fake.panes.back(), "localNetwork");
  fake.network = attended::networkUnknown;
  openSettingsPage(s, settingsPage::permissions);
  h.settle();
  // Going from denied back to unknown must drop the "Off" and its button, so an old answer does
  // not stay on the page.
  EXPECT_TRUE(testing::waitFor([w = h.window()] { return rowState(w, "networkRow") == "…"; }));
  EXPECT_FALSE(actShown(h.window(), "networkRow"));
}

}  // namespace
}  // namespace ui
