/*
 * Drives the shell through a test harness and checks what its page changes leave behind. The cases
 * call functions such as setContentPane, showSettingsTab and sessionReady, then read the appState
 * fields and widgets those calls should have changed. Where a case loops over modes or sizes, it
 * builds the harness inside the loop, so no state carries over between rounds.
 */
#include "client/internal/ui/app/shell.h"

#include <gtest/gtest.h>

#include <QPushButton>

#include "client/internal/ui/account/signin.h"
#include "client/internal/ui/service/service_start.h"
#include "client/internal/ui/testing/harness.h"

namespace ui {
namespace {

TEST(Shell, PageStopRunsOnceBeforeTheNext) {
  testing::harness h;
  appState& s = h.s();
  std::vector<std::string> order;
  auto* first = new QWidget;
  setContentPane(s, first);
  s.stopPane = [&order] { order.push_back("stop first"); };
  auto* second = new QWidget;
  second->installEventFilter(nullptr);
  order.push_back("show second");
  setContentPane(s, second);
  // The test pushes "show second" itself before the call, so "stop first" in second place proves
  // that setContentPane ran the stop function, and not something earlier.
  EXPECT_EQ(order, (std::vector<std::string>{"show second", "stop first"}));
  // No new stopPane is set here, so the count stays at 2 only if the shell dropped the first
  // page's function after calling it.
  setContentPane(s, new QWidget);
  EXPECT_EQ(order.size(), 2u) << "a stop function runs once";
  EXPECT_EQ(s.contentStack->layout()->count(), 1);
}

TEST(Shell, ForeignPageDropsTheWorkspace) {
  testing::harness h;
  appState& s = h.s();
  ASSERT_TRUE(s.workspace) << "the remote tab shows the workspace at start";
  QWidget* root = s.workspace.data();
  setContentPane(s, root);
  EXPECT_TRUE(s.workspace) << "its own page keeps it";
  setContentPane(s, new QWidget);
  EXPECT_FALSE(s.workspace);
}

TEST(Shell, BackAndSignInButtonsPerTab) {
  for (bool operatorOnly : {true, false}) {
    testing::options o;
    o.operatorOnly = operatorOnly;
    testing::harness h(o);
    appState& s = h.s();
    // isVisible is false for a child of a hidden window, so the window must be shown before any of
    // the checks below mean something.
    s.window->show();
    if (operatorOnly) {
      // The remote tab is the active tab at start: no back button, sign-in shown.
      EXPECT_FALSE(s.compactBack->isVisible());
      EXPECT_TRUE(s.signInBtn->isVisible());
      showSettingsTab(s);
      EXPECT_TRUE(s.compactBack->isVisible());
      showLogin(s);
      EXPECT_TRUE(s.compactBack->isVisible()) << "no tab active on the sign-in page";
      EXPECT_FALSE(s.signInBtn->isVisible());
    } else {
      // Full mode leaves this pointer null, so the pointer itself is tested; asking it for
      // isVisible would crash.
      EXPECT_FALSE(s.compactBack);
      // The full mode opens on the sign-in page with the remote tab highlighted.
      EXPECT_EQ(kit::ImportanceOf(s.remoteTab), kit::Importance::High);
      EXPECT_FALSE(s.signInBtn->isVisible());
      showStatusTab(s);
      EXPECT_TRUE(s.signInBtn->isVisible());
      EXPECT_EQ(kit::ImportanceOf(s.statusTab), kit::Importance::High);
      EXPECT_EQ(kit::ImportanceOf(s.remoteTab), kit::Importance::Low);
    }
  }
}

}  // namespace
}  // namespace ui

namespace ui {
namespace {

TEST(Shell, SettingsOpensTheListOnNarrowCompactWindows) {
  struct row {
    bool operatorOnly;
    int width;
    // The value shownSettingsPage must return. In compact mode the boundary lies between 669,
    // which gives -1, and 670, which gives 0; full mode gives 0 even at 400.
    int want;
  } rows[] = {{true, 669, -1}, {true, 670, 0}, {true, 1180, 0}, {false, 400, 0}, {false, 1180, 0}};
  for (auto& r : rows) {
    testing::options o;
    o.operatorOnly = r.operatorOnly;
    o.width = r.width;
    o.height = 600;
    testing::harness h(o);
    showSettingsTab(h.s());
    h.settle();
    EXPECT_EQ(testing::shownSettingsPage(h.window()), r.want) << r.operatorOnly << " " << r.width;
  }
}

TEST(Shell, SessionReady) {
  for (bool favorites : {false, true}) {
    testing::options o;
    o.prefs = [favorites](kit::Preferences& p) { p.SetBool("startFavorites", favorites); };
    testing::harness h(o);
    appState& s = h.s();
    // A foreign page drops the workspace, so the workspace found after sessionReady must have been
    // put there by that call.
    setContentPane(s, new QWidget);
    sessionReady(s);
    EXPECT_TRUE(s.connectionProfileReady);
    EXPECT_TRUE(s.authenticated);
    ASSERT_TRUE(s.workspace);
    EXPECT_EQ(s.workspace->section, favorites ? deskSection::favorites : deskSection::workspace);
    EXPECT_TRUE(s.account.stop) << "the operator mode starts the account report";
    EXPECT_EQ(osw(s).watchdogsStarted, 0);
    forgetAccount(s);
    EXPECT_FALSE(s.account.stop) << "forgetting the account ends its report";
    EXPECT_FALSE(s.connectionProfileReady);
    EXPECT_FALSE(s.authenticated);
  }
}

}  // namespace
}  // namespace ui
