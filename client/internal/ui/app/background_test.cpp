/*
 * Drives the tray, the close path and the restart through a test harness, and checks what a user
 * would notice: the window's visibility, dialogs, menu texts, Dock changes and quits. The
 * Background tests listen to quitRequested and count it, so a quit becomes a number to compare.
 * Requests posted to the main thread take effect only once h.settle() has run. Some tests set the
 * shared application state by hand to reach a starting point quickly. The last test signs out
 * against a fake service and compares the requests it received with the record left on disk.
 */
#include "client/internal/ui/app/background.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/internal/openurl/openurl.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/app/shell.h"
#include "client/internal/ui/testing/harness.h"
#include "client/internal/ui/look/theme.h"
#include "platform/fake/openers.h"
#include "tests/fakes/service.h"

namespace ui {
namespace {

// Has to be declared before the harness in a test: locals die in reverse order, and the quit
// handler keeps a plain pointer to it.
struct counted {
  int quits = 0;
};

testing::options withTray(counted* c) {
  testing::options o;
  o.trayAvailable = true;
  // Connected without a context object, so the handler stays for as long as the events object
  // lives.
  o.install = [c](appState& s) {
    QObject::connect(s.events, &appEvents::quitRequested, [c] { ++c->quits; });
  };
  return o;
}

// Looks in the last overlay of the window. The closing dialog names its buttons "confirm" for OK
// and "dismiss" for the alternative.
QPushButton* dialogButton(QWidget* window, const char* name) {
  auto panels = kit::Overlays(window);
  if (panels.empty()) return nullptr;
  return panels.back()->findChild<QPushButton*>(name);
}

TEST(Background, FirstCloseAskedOnceBothWays) {
  // "OK" hides the window (and the Dock icon); every later close hides it without a dialog.
  {
    counted c;
    testing::harness h(withTray(&c));
    appState& s = h.s();
    ASSERT_TRUE(s.background.icon);
    // Goes through the window's close interception and so reaches closeWindow, as a click on the
    // title bar would.
    s.window->close();
    ASSERT_TRUE(kit::OverlayShown(s.window));
    EXPECT_TRUE(s.app->Prefs().Bool(key::backgroundExplained)) << "set before anything is shown";
    auto panel = kit::Overlays(s.window)[0];
    // The upper limit of the dialog's width, reached because the window is at least 464 wide.
    EXPECT_EQ(panel->width(), 440);
    // As tall as its title, text and buttons: no empty band below the text.
    EXPECT_EQ(panel->height(), std::max(kit::MinSize(panel).height(),
                                        panel->hasHeightForWidth() ? panel->heightForWidth(440) : 0));
    EXPECT_LT(panel->height(), 170);
    dialogButton(s.window, "confirm")->click();
    EXPECT_FALSE(s.window->isVisible());
    EXPECT_FALSE(s.background.shown);
    // The list records each change asked of the Dock, so one entry also shows that hiding asked
    // only once.
    EXPECT_EQ(h.shell().Dock(), std::vector<bool>{false});
    EXPECT_EQ(c.quits, 0);
    openWindow(s);
    EXPECT_TRUE(s.window->isVisible());
    EXPECT_EQ(h.shell().Dock(), (std::vector<bool>{false, true}));
    // The marker was stored at the first close, so this one takes the short way and hides at once.
    s.window->close();
    EXPECT_FALSE(kit::OverlayShown(s.window));
    EXPECT_FALSE(s.window->isVisible());
  }
  // "Quit instead" quits.
  {
    counted c;
    testing::harness h(withTray(&c));
    h.s().window->close();
    // Answers the dialog with false, which leads to closeRemoteWindow instead of hiding.
    dialogButton(h.s().window, "dismiss")->click();
    EXPECT_EQ(c.quits, 1);
    EXPECT_TRUE(h.s().closingRemoteWindow);
  }
  // After the next start (the marker kept), a close hides without a dialog.
  {
    counted c;
    testing::options o = withTray(&c);
    // Starts with the marker an earlier run would have left behind.
    o.prefs = [](kit::Preferences& p) { p.SetBool(key::backgroundExplained, true); };
    testing::harness h(o);
    h.s().window->close();
    EXPECT_FALSE(kit::OverlayShown(h.s().window));
    EXPECT_FALSE(h.s().window->isVisible());
    EXPECT_EQ(c.quits, 0);
  }
}

TEST(Background, QuitOnCloseAndNoTray) {
  counted c;
  testing::options o = withTray(&c);
  o.prefs = [](kit::Preferences& p) { p.SetBool(key::quitOnClose, true); };
  testing::harness h(o);
  // Called directly, without a settings page around it, so the test deletes the box itself.
  QCheckBox* box = backgroundControl(h.s());
  EXPECT_FALSE(box->isChecked()) << "shown inverted: unchecked while quitOnClose is true";
  h.s().window->close();
  EXPECT_EQ(c.quits, 1);
  // quitOnClose is tested before the explanation, so a user who chose to quit is never told that
  // the application keeps running.
  EXPECT_FALSE(kit::OverlayShown(h.s().window));
  delete box;

  // Without a menu-bar item closing closes the window for good (the loop ends with it).
  counted c2;
  // trayAvailable stays at its default here, so startBackground stops before it sets the icon
  // flag.
  testing::options o2;
  o2.install = [&c2](appState& s) {
    QObject::connect(s.events, &appEvents::quitRequested, [&c2] { ++c2.quits; });
  };
  testing::harness h2(o2);
  EXPECT_FALSE(h2.s().background.icon);
  QCheckBox* hidden = backgroundControl(h2.s());
  EXPECT_TRUE(hidden->isHidden());
  delete hidden;
  h2.s().window->close();
  EXPECT_FALSE(h2.s().window->isVisible());
  // finishClose sends quitRequested only when there is an icon; here the final close shows in the
  // flag checked next.
  EXPECT_EQ(c2.quits, 0);
  EXPECT_TRUE(h2.s().closingRemoteWindow);
}

// The click alone has to write the preference; nothing is confirmed or saved afterwards. Two
// clicks lead back to the start, so both directions are covered.
TEST(Background, ControlStoresInverted) {
  counted c;
  testing::harness h(withTray(&c));
  QCheckBox* box = backgroundControl(h.s());
  EXPECT_TRUE(box->isChecked()) << "fresh profile: keep running";
  box->click();
  EXPECT_TRUE(h.s().app->Prefs().Bool(key::quitOnClose));
  box->click();
  EXPECT_FALSE(h.s().app->Prefs().Bool(key::quitOnClose));
  delete box;
}

TEST(Background, TrayMenuStatusAndCopy) {
  counted c;
  testing::harness h(withTray(&c));
  appState& s = h.s();
  QMenu* menu = h.tray()->menu();
  ASSERT_TRUE(menu);
  auto actions = menu->actions();
  // Status, open, copy, separator and quit, in the order startBackground adds them. The indexes
  // below depend on that order.
  ASSERT_EQ(actions.size(), 5);
  // The first line is the reception status once the remote tab decided it (the product name
  // before).
  EXPECT_FALSE(actions[0]->text().isEmpty());
  EXPECT_FALSE(actions[0]->isEnabled());
  EXPECT_EQ(actions[1]->text(), "Open ORVU ZEDUVOR");
  EXPECT_EQ(actions[2]->text(), "Copy my ID");
  EXPECT_TRUE(actions[3]->isSeparator());
  EXPECT_EQ(actions[4]->text(), "Quit");
  EXPECT_FALSE(h.tray()->icon().isNull());

  // One character over the limit: 70 stay and the ellipsis is added on top.
  std::string text71(71, 'x');
  trayState(s, text71);
  EXPECT_EQ(actions[0]->text().toStdString(), std::string(70, 'x') + "…");
  trayState(s, "");
  EXPECT_EQ(actions[0]->text().toStdString(), std::string(70, 'x') + "…")
      << "empty text leaves the line";
  // Shorter than the limit, so the text has to arrive unchanged, accents and symbol included.
  trayState(s, "Ünïcödé ✓");
  EXPECT_EQ(actions[0]->text().toStdString(), "Ünïcödé ✓");
  std::string runes(70, 'x');
  runes += "é";  // 71 runes, 72 bytes
  trayState(s, runes);
  EXPECT_EQ(actions[0]->text().toStdString(), std::string(70, 'x') + "…");

  {
    // The file is replaced while the application runs, because the copy loads the ID on each
    // trigger. The inner block closes the stream, so the content is on disk before the menu entry
    // is used.
    std::ofstream f(h.profile() + "/desktop-lan.id", std::ios::trunc);
    f << "123456789012\n";
  }
  // A known text on the clipboard makes it visible whether the entry wrote anything.
  QGuiApplication::clipboard()->setText("before");
  actions[2]->trigger();
  // The twelve digits appear in four groups of three.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "123 456 789 012");
  {
    std::ofstream f(h.profile() + "/desktop-lan.id", std::ios::trunc);
    f << "garbage\n";
  }
  QGuiApplication::clipboard()->setText("before");
  actions[2]->trigger();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "before") << "an unreadable ID copies nothing";

  // A left click on the item opens the window (the Linux habit).
  s.window->hide();
  // QWidget::hide went past hideWindow, so the flag has to be set by hand; with it still true,
  // reveal would not show the window.
  s.background.shown = false;
  h.tray()->Click();
  // The click handler only posts openWindow, so the window appears once the posted work has run.
  h.settle();
  EXPECT_TRUE(s.window->isVisible());
  // The system's reopen and quit requests arrive on another thread and are posted.
  s.window->hide();
  s.background.shown = false;
  // Joined at once, so the request is certain to be posted before the next settle.
  std::thread([&] { h.shell().Reopen(); }).join();
  h.settle();
  EXPECT_TRUE(s.window->isVisible());
  // Comes last, because quitting closes the window the steps above need.
  actions[4]->trigger();
  EXPECT_EQ(c.quits, 1);
}

TEST(Background, HideLeavesFullScreen) {
  counted c;
  testing::harness h(withTray(&c));
  appState& s = h.s();
  s.window->showFullScreen();
  // Gives the change to full screen time to take effect before it is checked.
  h.settle();
  ASSERT_TRUE(s.window->isFullScreen());
  hideWindow(s);
  EXPECT_FALSE(s.window->isVisible());
  // Shown again through reveal, which restores no window state of its own, so the normal size has
  // to come from hideWindow.
  reveal(s, true);
  EXPECT_TRUE(s.window->isVisible());
  EXPECT_FALSE(s.window->isFullScreen());
}

// hideWindow takes the Dock icon away only while the session list is empty. One open session must
// therefore leave the record without an entry.
TEST(Background, HideKeepsTheDockWhileSessionsAreOpen) {
  struct window : sessionWindow {
    void close() override {}
  };
  counted c;
  testing::harness h(withTray(&c));
  h.s().sessions.push_back(std::make_shared<window>());
  hideWindow(h.s());
  EXPECT_TRUE(h.shell().Dock().empty());
  // Emptied by hand, because close() of this window does not take it out of the list.
  h.s().sessions.clear();
}

TEST(Background, Restart) {
  for (bool ok : {true, false}) {
    platform::FakeOpeners openers;
    openers.SetAnswer(ok);
    // The openers are set for the whole process, so each pass installs its own and takes it out
    // again before the object dies.
    openurl::SetOpeners(&openers);
    counted c;
    testing::harness h(withTray(&c));
    // Changed in memory only, so finding it on disk later shows that restartApplication saved the
    // record.
    h.s().desktop.Email = "kept@example.com";
    restartApplication(h.s());
    // The relaunch runs on another thread, so the test polls until a quit or a dialog appears.
    // With 200 rounds and 5 ms of sleep each it gives up after about a second plus the settling.
    for (int i = 0; i < 200 && c.quits == 0 && !kit::OverlayShown(h.s().window); ++i) {
      h.settle(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(config::LoadDesktop().value.Email, "kept@example.com") << "saved first";
    EXPECT_EQ(openers.Calls().size(), 1u);
    if (ok) {
      EXPECT_EQ(c.quits, 1);
      EXPECT_FALSE(kit::OverlayShown(h.s().window));
    } else {
      // A failed relaunch must leave the application running with a message, not end it.
      EXPECT_EQ(c.quits, 0);
      ASSERT_TRUE(kit::OverlayShown(h.s().window));
      auto* label = kit::Overlays(h.s().window)[0]->findChild<QLabel*>();
      ASSERT_TRUE(label);
    }
    openurl::SetOpeners(nullptr);
  }
}

TEST(Background, ThemeChangeReskinsInOrder) {
  struct window : sessionWindow {
    void close() override {}
  };
  counted c;
  testing::harness h(withTray(&c));
  appState& s = h.s();
  std::vector<std::string> order;
  auto* header = testing::find<kit::Rect>(s.window, "headerBackground");
  ASSERT_TRUE(header);
  // The chrome redraws first: the page's redraw finds the header repainted.
  const QColor light = header->fill();
  auto brand = s.refreshBrand;
  // Wraps the original action and runs it first. If the header still has its old colour by then,
  // "chrome not yet" enters the list and the comparison below fails.
  s.refreshBrand = [&, brand] {
    if (brand) brand();
    order.push_back(header->fill() != light ? "chrome" : "chrome not yet");
    order.push_back("page");
  };
  auto w1 = std::make_shared<window>();
  w1->refresh = [&] { order.push_back("session 1"); };
  // An empty std::function throws when called, so this window checks that sessions without a
  // refresh action are skipped.
  auto w2 = std::make_shared<window>();  // no refresh action
  auto w3 = std::make_shared<window>();
  w3->refresh = [&] { order.push_back("session 3"); };
  s.sessions = {w1, w2, w3};
  installTheme(s, "dark", "en");
  h.settle();
  EXPECT_EQ(order, (std::vector<std::string>{"chrome", "page", "session 1", "session 3"}));
  EXPECT_EQ(header->fill(), QColor(34, 36, 43)) << "the chrome repainted dark";
  order.clear();
  // The list was cleared just before, so four entries mean one more full pass and no second one.
  s.app->SetSystemVariant(kit::Variant::Dark);  // the system's appearance changes too
  h.settle();
  EXPECT_EQ(order.size(), 4u);
  s.sessions.clear();
}

// A language chosen in Settings reaches the menu-bar item's entries and the window's Quit, and
// the drawn menu-bar icon follows the appearance (here the desktop's, turning light or dark).
TEST(Background, LanguageAndLookReachTheMenuBarItem) {
  counted c;
  testing::harness h(withTray(&c));
  appState& s = h.s();
  QMenu* menu = h.tray()->menu();
  ASSERT_TRUE(menu);
  auto entry = [menu](const char* name) {
    QAction* a = menu->findChild<QAction*>(name);
    return a ? kit::Utf8(a->text()) : std::string("<none>");
  };
  // Searches by role rather than text, because the text is what changes here.
  auto windowQuit = [&s] {
    for (QAction* a : s.window->actions())
      if (a->menuRole() == QAction::QuitRole) return kit::Utf8(a->text());
    return std::string("<none>");
  };
  EXPECT_EQ(entry("trayOpen"), "Open ORVU ZEDUVOR");
  EXPECT_EQ(entry("trayCopyID"), "Copy my ID");
  EXPECT_EQ(entry("trayQuit"), "Quit");
  EXPECT_EQ(windowQuit(), "Quit");

  QWidget* fields = preferenceFields(s, false);
  auto* language = fields->findChild<QComboBox*>("language");
  ASSERT_TRUE(language);
  int turkish = language->findText("Türkçe");
  // findText answers -1 for a missing entry; index 0 is refused as well.
  ASSERT_GT(turkish, 0);
  // Emitted by hand because Qt sends activated only for a choice made by the user, not for an
  // index set in code.
  emit language->activated(turkish);
  h.settle();
  EXPECT_EQ(s.ui.T.Locale, "tr");
  // Both checks are needed: comparing with s.tr alone would also pass if the translation fell back
  // to English.
  EXPECT_NE(entry("trayOpen"), "Open ORVU ZEDUVOR");
  EXPECT_EQ(entry("trayOpen"), s.tr("Open ORVU ZEDUVOR"));
  EXPECT_EQ(entry("trayCopyID"), s.tr("Copy my ID"));
  EXPECT_EQ(entry("trayQuit"), s.tr("Quit"));
  EXPECT_NE(windowQuit(), "Quit");
  EXPECT_EQ(windowQuit(), s.tr("Quit"));
  delete fields;

  // The appearance follows the desktop: the icon is drawn again when the desktop changes.
  installTheme(s, "system", s.ui.T.Locale);
  h.settle();
  // Compared as a drawn picture of 22 by 22 pixels, since QIcon has no comparison of its own.
  QImage before = h.tray()->icon().pixmap(22, 22).toImage();
  // Turns to the opposite of whatever is in force, so the test does not depend on the desktop's
  // starting look.
  s.app->SetSystemVariant(s.app->SystemVariant() == kit::Variant::Dark ? kit::Variant::Light
                                                                       : kit::Variant::Dark);
  h.settle();
  EXPECT_NE(h.tray()->icon().pixmap(22, 22).toImage(), before) << "the icon is drawn again";
  installTheme(s, "", "en");
  s.ui.T.Locale = "en";
}

TEST(Shell, SignOutAgainstTheService) {
  // Declared outside both blocks, so one service outlives both harnesses and its count of hits
  // covers the whole first case.
  fakes::FakeService svc;
  {
    // No token: nothing is sent, the record is emptied and the sign-in page is shown.
    testing::options o;
    o.apiBase = svc.BaseURL();
    o.desktop.Email = "ada@example.com";
    o.desktop.LanguageMode = "de";
    o.desktop.ThemeMode = "dark";
    o.desktop.DeviceName = "Mini";
    testing::harness h(o);
    signOut(h.s());
    EXPECT_TRUE(testing::find<QLineEdit>(h.s().contentStack, "password"))
        << "the sign-in page shows";
    config::Desktop d = config::LoadDesktop().value;
    EXPECT_EQ(d.Email, "ada@example.com");
    EXPECT_EQ(d.LanguageMode, "de");
    EXPECT_EQ(d.ThemeMode, "dark");
    // The device name goes with the account, while e-mail, language and theme stay for the next
    // sign-in.
    EXPECT_EQ(d.DeviceName, "");
    EXPECT_FALSE(h.s().authenticated);
    // Without a token no background work is started either, which agrees with the zero hits
    // checked after the block.
    EXPECT_TRUE(h.s().tasks.empty());
  }
  EXPECT_EQ(svc.Hits(), 0u);
  {
    testing::options o;
    o.apiBase = svc.BaseURL();
    o.desktop.Email = "ada@example.com";
    o.desktop.Token = "tok-1";
    o.desktop.UserName = "Ada";
    o.desktop.DeviceID = "dev-1";
    o.desktop.ZeduvorionCode = "code";
    testing::harness h(o);
    EXPECT_TRUE(h.s().authenticated);
    signOut(h.s());
    EXPECT_FALSE(h.s().authenticated);
    EXPECT_FALSE(h.s().signOutBtn->isVisibleTo(h.s().window));
    config::Desktop d = config::LoadDesktop().value;
    EXPECT_EQ(d, (config::Desktop{.Email = "ada@example.com"}))
        << "e-mail, language and theme only";
    // The stored session's account setup asks the service too; only the sign-out's requests
    // count here.
    std::vector<fakes::Recorded> req;
    // The requests are sent in the background, so the test waits up to about 5 seconds (500 rounds
    // of 10 ms). The list is rebuilt in each round, otherwise the same request would be counted
    // repeatedly.
    for (int i = 0; i < 500 && req.size() < 2; ++i) {
      req.clear();
      for (auto& r : svc.Requests()) {
        if (r.path != "/v1/devices/enroll" && r.path != "/v1/remote/devices") req.push_back(r);
      }
      if (req.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(req.size(), 2u);
    // The order matters to the test: the device is removed first and the session is logged out
    // after it.
    EXPECT_EQ(req[0].method, "DELETE");
    EXPECT_EQ(req[0].path, "/v1/account/devices/dev-1");
    EXPECT_EQ(req[1].method, "POST");
    EXPECT_EQ(req[1].path, "/v1/auth/logout");
    // The saved record no longer holds the token at this point, yet the logout still has to carry
    // it.
    EXPECT_EQ(req[1].Header("Authorization").value_or(""), "Bearer tok-1");
  }
}

}  // namespace
}  // namespace ui
