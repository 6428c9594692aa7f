// The Permissions settings page on a real X11 desktop: a private Xvfb, the engine's own checks
// (the display answers, XTest takes posted input, a picture really arrives).
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>

#include "client/internal/ui/settings/settings.h"
#include "client/internal/ui/testing/harness.h"
#include "platform/linux/x11_testenv.h"

namespace {

std::string stateOf(QWidget* window, const char* row) {
  auto* r = window->findChild<QWidget*>(row);
  auto* l = r ? r->findChild<QLabel*>("state") : nullptr;
  return l ? l->text().toStdString() : "<none>";
}

TEST(PermissionsX11, CheckAgainOnARealDesktop) {
  platform::TestX x;
  std::string why;
  if (!x.Start(&why)) GTEST_SKIP() << "no Xvfb: " << why;
  ::setenv("DISPLAY", x.Display().c_str(), 1);

  ui::testing::harness h;
  ui::openSettingsPage(h.s(), ui::settingsPage::permissions);
  h.settle();
  QWidget* w = h.window();
  EXPECT_EQ(stateOf(w, "screenRow"), "On");
  EXPECT_EQ(stateOf(w, "keyboardRow"), "On");
  auto* step = w->findChild<QLabel*>("stepText");
  ASSERT_TRUE(step);
  EXPECT_EQ(
      step->text().toStdString(),
      "Everything is on. Once you accept a request, the other device sees this screen and can "
      "use the keyboard and mouse.");

  auto* again = w->findChild<QPushButton*>("checkAgain");
  ASSERT_TRUE(again);
  again->click();
  // The button being enabled again marks the end of the run, with 15 seconds as the limit.
  QElapsedTimer t;
  t.start();
  while (!again->isEnabled() && t.elapsed() < 15000) h.settle();
  ASSERT_TRUE(again->isEnabled()) << "the live test ended";
  std::string verdict = w->findChild<QLabel*>("testResult")->text().toStdString();
  EXPECT_EQ(verdict.rfind("Tested at ", 0), 0u) << verdict;
  std::string tail = "Screen, keyboard and mouse work.";
  // A verdict shorter than the 32-character tail would wrap the unsigned subtraction below and
  // make substr throw.
  ASSERT_GE(verdict.size(), tail.size());
  EXPECT_EQ(verdict.substr(verdict.size() - tail.size()), tail) << verdict;
  EXPECT_FALSE(h.s().accessMonitor.reopen);
  EXPECT_EQ(stateOf(w, "networkRow"), "On");
}

}  // namespace
