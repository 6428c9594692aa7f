// The device page's incoming access card on a fake clock and a scripted permission report.
#include <gtest/gtest.h>

#include <QLineEdit>

#include "client/internal/ui/app/shell.h"
#include "client/internal/ui/account/account_work.h"
#include "client/internal/ui/service/permissions_card.h"
#include "client/internal/ui/service/os_fixture_test.h"

namespace ui {
namespace {

using namespace std::chrono_literals;
using ostest::fixture;

// Drives the incoming access card with scripted permission reports and a fake clock, and reads the
// result from the widgets. Widgets are found by object name, and the card's "renders" property
// counts how often its rows were built, so a test can tell a report that was read from one that
// was shown. Work finishes on other threads, so each test moves the clock first and then polls
// with until before it checks texts. renders gives -1 while no card exists, which keeps a missing
// card apart from one that has not rendered yet.
int renders(fixture& f) {
  QWidget* c = f.find("permissionsCard");
  return c ? c->property("renders").toInt() : -1;
}

// The texts of a row: name, state and the object names of its buttons.
std::vector<std::string> row(fixture& f, const std::string& id) {
  // A missing row gives an empty list and a missing label is left out, so a comparison with the
  // full expected list fails in both cases.
  std::vector<std::string> out;
  QWidget* r = f.find(("permissionRow-" + id).c_str());
  if (!r) return out;
  for (const char* label : {"permissionName", "permissionState"}) {
    if (auto* l = r->findChild<QLabel*>(label)) out.push_back(kit::Utf8(l->text()));
  }
  for (QPushButton* b : r->findChildren<QPushButton*>()) {
    // isHidden looks at the button's own flag, so a button also counts while its window is not on
    // screen.
    if (!b->isHidden()) out.push_back(b->objectName().toStdString());
  }
  return out;
}

// Shows the device page and lets the first report land.
void showCard(fixture& f) {
  showDeviceTab(f.s());
  ASSERT_TRUE(f.until([&] { return renders(f) == 1; }));
}

// The three report flags stand for screen, accessibility and agent in that order: report(false,
// true, true) leaves only the screen row "Required".
TEST(AccessCard, RendersOnlyChangedReports) {
  fixture f;
  f.setReport(ostest::report(false, true, true));
  showCard(f);
  EXPECT_TRUE(f.find("permissionsStatus")->isHidden()) << "the status line is cleared";
  EXPECT_EQ(row(f, "screen"), (std::vector<std::string>{"Screen capture", "Required",
                                                        "permissionAllow", "permissionSettings"}));
  EXPECT_EQ(row(f, "accessibility"), (std::vector<std::string>{"Accessibility", "Ready"}));
  EXPECT_EQ(row(f, "agent"), (std::vector<std::string>{"Background service", "Ready"}));

  // The count of checks proves that a second report was read after 5 s. Without it, an unchanged
  // render count could just mean that no check had run.
  int checks = f.checked();
  f.advance(5s);
  ASSERT_TRUE(f.until([&] { return f.checked() > checks; }));
  f.idle(100);
  EXPECT_EQ(renders(f), 1) << "an equal report changes nothing";

  f.setReport(ostest::report(true, true, true));
  f.advance(5s);
  ASSERT_TRUE(f.until([&] { return renders(f) == 2; }));
  EXPECT_EQ(row(f, "screen"), (std::vector<std::string>{"Screen capture", "Ready"}));
}

// With the agent not ready, the button depends on what is stored: an agent record offers the
// start, no record and no session offers the sign-in, and a saved session without a record offers
// nothing.
TEST(AccessCard, AgentRowActions) {
  struct row_ {
    const char* what;
    bool config, savedSession;
    std::vector<std::string> row;
  } rows[] = {
      {"record present", true, false, {"Background service", "Required", "permissionStart"}},
      {"no record, signed out",
       false,
       false,
       {"Background service", "Required", "permissionSignIn"}},
      {"no record, saved session", false, true, {"Background service", "Required"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    fixture f;
    // Record and session are put in place before showCard, so that the first render already sees
    // them.
    if (r.config) {
      ASSERT_FALSE(config::SaveAgent({"1", "id", "name", ""}));
    }
    if (r.savedSession) {
      f.s().desktop.Email = "ada@example.com";
      f.s().desktop.Token = "tok";
    }
    f.setReport(ostest::report(true, true, false));
    showCard(f);
    EXPECT_EQ(row(f, "agent"), r.row);
  }
  // "Sign in" shows the sign-in page.
  fixture f;
  f.setReport(ostest::report(true, true, false));
  showCard(f);
  // No password field may exist before the click, or finding one afterwards would prove nothing.
  EXPECT_FALSE(testing::find<QLineEdit>(f.s().contentStack, "password"));
  f.find<QPushButton>("permissionSignIn")->click();
  EXPECT_TRUE(testing::find<QLineEdit>(f.s().contentStack, "password"))
      << "the sign-in page shows";
}

TEST(AccessCard, AllowShowsTheRequestNotice) {
  fixture f;
  showCard(f);
  auto* allow = f.find<QPushButton>("permissionAllow");
  ASSERT_TRUE(allow);
  allow->click();
  EXPECT_FALSE(allow->isEnabled());
  EXPECT_EQ(f.text("permissionsStatus"),
            "Requesting Screen capture… check for a macOS dialog or System Settings.");
  EXPECT_EQ(kit::ImportanceOf(f.find("permissionsStatus")), kit::Importance::Medium);
  // 2 s, then (not ready) the service is reloaded and 1.5 s later read again.
  f.advance(2s, 2);
  ASSERT_TRUE(f.until([&] { return f.service->reloadCount() == 1; }));
  f.advance(1500ms, 2);
  // The test scripts no new report here, so the second render comes from the end of the request
  // and not from a changed report.
  ASSERT_TRUE(f.until([&] { return renders(f) == 2; }));
  EXPECT_EQ(f.text("permissionsStatus"), "After allowing access in System Settings, refresh here.");
  EXPECT_EQ(f.requested(), 1);

  // A failed request says so.
  f.failRequests(base::NewError("denied by policy"));
  // The button is looked up again because the render in between may have replaced the row's
  // widgets.
  f.find<QPushButton>("permissionAllow")->click();
  f.advance(2s, 2);
  f.until([&] { return f.service->reloadCount() == 2; });
  f.advance(1500ms, 2);
  ASSERT_TRUE(f.until([&] { return renders(f) == 3; }));
  EXPECT_EQ(f.text("permissionsStatus"), "Permission request failed: denied by policy");
  EXPECT_EQ(kit::ImportanceOf(f.find("permissionsStatus")), kit::Importance::Danger);
}

// A request that ends after the page has gone renders nothing.
TEST(AccessCard, NothingRenderedAfterLeaving) {
  fixture f;
  // The card gets its own child context, so cancel ends this card's work while the rest of the
  // fixture keeps running.
  auto [ctx, cancel] = base::WithCancel(work(f.s()).life);
  QWidget* c = buildPermissionsCard(f.s(), ctx);
  // The card is built outside the device page, so the test owns it and can still inspect it after
  // the cancel.
  std::unique_ptr<QWidget> keep(c);
  ASSERT_TRUE(f.until([&] { return c->property("renders").toInt() == 1; }));
  auto* allow = c->findChild<QPushButton*>("permissionAllow");
  ASSERT_TRUE(allow);
  allow->click();
  f.advance(2s, 2);
  // Both the request and the periodic check sleep before the page goes.
  ASSERT_TRUE(f.until([&] { return f.service->reloadCount() == 1 && f.clock.Sleepers() == 2; }));
  cancel();
  int checks = f.checked();
  f.clock.Advance(1500ms);
  // A report is still read after the cancel. The unchanged render count below therefore shows that
  // the result was dropped, not that the work never got that far.
  ASSERT_TRUE(f.until([&] { return f.checked() > checks; }));
  f.idle(200);
  EXPECT_EQ(c->property("renders").toInt(), 1);
  EXPECT_FALSE(allow->isEnabled()) << "stays as the page left it";
  EXPECT_EQ(kit::Utf8(c->findChild<QLabel*>("permissionsStatus")->text()),
            "Requesting Screen capture… check for a macOS dialog or System Settings.");
}

TEST(AccessCard, InformationDialog) {
  fixture f;
  showCard(f);
  f.find<QPushButton>("permissionsInfo")->click();
  auto texts = ostest::overlayTexts(f.window());
  EXPECT_TRUE(ostest::contains(texts, "Incoming access"));
  EXPECT_TRUE(ostest::contains(texts, "Screen capture"));
  EXPECT_TRUE(ostest::contains(texts, "Lets remote devices see this screen."));
  EXPECT_TRUE(ostest::contains(
      texts, "Sign in first — the background service needs your account before it can start."));
  // Every open overlay with a "dismiss" button is closed, and settle then lets the closing finish
  // before the last check.
  for (QWidget* p : kit::Overlays(f.window())) {
    if (auto* b = p->findChild<QPushButton*>("dismiss")) b->click();
  }
  f.h->settle();
  EXPECT_FALSE(kit::OverlayShown(f.window()));
}

}  // namespace
}  // namespace ui
