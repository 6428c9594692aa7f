// The start-at-sign-in item on a fake system record: first run, the one-time question and the
// settings section.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <filesystem>

#include "client/internal/ui/settings/login_item.h"
#include "client/internal/ui/service/os_fixture_test.h"
#include "client/internal/ui/app/shell.h"
#include "platform/fake/login_items.h"

namespace ui {
namespace {

// Installs a fake system record for the whole test.
struct fakeItems {
  platform::FakeLoginItems items;
  fakeItems() { platform::SetLoginItems(&items); }
  ~fakeItems() { platform::SetLoginItems(nullptr); }
};

struct tempStore {
  std::string dir;
  std::unique_ptr<kit::Preferences> prefs;
  tempStore() {
    char t[] = "/tmp/loginitem-ui-XXXXXX";
    dir = ::mkdtemp(t);
    prefs = std::make_unique<kit::Preferences>(dir + "/preferences.conf");
  }
  ~tempStore() {
    prefs.reset();
    std::filesystem::remove_all(dir);
  }
};

const char* kDirect = "com.orvu.zeduvor.direct";
const char* kDirectKey = "loginItem.com.orvu.zeduvor.direct";

TEST(LoginItem, FirstRunOfACopyThatDoesNotAsk) {
  fakeItems f;
  tempStore t;
  f.items.status = 0;
  initializeLoginItem(*t.prefs, f.items.Current(kDirect, false));
  EXPECT_EQ(f.items.Sets(), std::vector<bool>{true});
  EXPECT_TRUE(t.prefs->Bool(kDirectKey));
  // The user switched it off: the next start leaves it off.
  f.items.status = 0;
  initializeLoginItem(*t.prefs, f.items.Current(kDirect, false));
  EXPECT_EQ(f.items.Sets(), std::vector<bool>{true});

  // Awaiting approval at first run: the key is set and nothing else happens.
  tempStore t2;
  fakeItems f2;
  f2.items.status = 2;
  initializeLoginItem(*t2.prefs, f2.items.Current(kDirect, false));
  EXPECT_TRUE(t2.prefs->Bool(kDirectKey));
  EXPECT_TRUE(f2.items.Sets().empty());

  // Already enabled: only the key. A copy that asks, or a sandboxed one: nothing.
  tempStore t3;
  f2.items.status = 1;
  initializeLoginItem(*t3.prefs, f2.items.Current(kDirect, false));
  EXPECT_TRUE(t3.prefs->Bool(kDirectKey));
  f2.items.status = 0;
  initializeLoginItem(*t3.prefs, f2.items.Current("com.orvu.zeduvor", false));
  initializeLoginItem(*t3.prefs, f2.items.Current(kDirect, true));
  EXPECT_FALSE(t3.prefs->Bool("loginItem.com.orvu.zeduvor"));
  EXPECT_TRUE(f2.items.Sets().empty());
}

// The full mode's copy asks: once, after the interface is shown.
TEST(LoginItem, QuestionComesOnceAndNoSetsTheKey) {
  fakeItems f;
  f.items.status = 0;
  ostest::fixture fx;
  appState& s = fx.s();
  ASSERT_TRUE(kit::OverlayShown(fx.window()));
  auto texts = ostest::overlayTexts(fx.window());
  EXPECT_TRUE(ostest::contains(texts, "Open at sign-in?"));
  EXPECT_TRUE(ostest::contains(texts,
                               "Open ORVU ZEDUVOR when you sign in to this computer?\nThis grants no "
                               "remote access. You can turn it off in Settings."));
  EXPECT_TRUE(s.app->Prefs().Bool("loginItem.com.orvu.zeduvor")) << "set before the answer";
  auto buttons = kit::Overlays(fx.window()).back()->findChildren<QPushButton*>();
  std::vector<std::string> labels;
  for (auto* b : buttons) labels.push_back(kit::Utf8(b->text()));
  EXPECT_TRUE(ostest::contains(labels, "Enable"));
  EXPECT_TRUE(ostest::contains(labels, "No"));
  kit::Overlays(fx.window()).back()->findChild<QPushButton*>("dismiss")->click();
  fx.h->settle();
  EXPECT_FALSE(kit::OverlayShown(fx.window()));
  EXPECT_TRUE(f.items.Sets().empty());
  offerLogin(s);
  fx.h->settle();
  EXPECT_FALSE(kit::OverlayShown(fx.window())) << "never again";
}

// "Enable" switches it on; an item that now waits for approval opens the system settings.
TEST(LoginItem, EnableOpensSettingsWhenApprovalIsNeeded) {
  fakeItems f;
  f.items.status = 0;
  f.items.statusAfterSet = 2;
  ostest::fixture fx;
  ASSERT_TRUE(kit::OverlayShown(fx.window()));
  kit::Overlays(fx.window()).back()->findChild<QPushButton*>("confirm")->click();
  fx.h->settle();
  EXPECT_EQ(f.items.Sets(), std::vector<bool>{true});
  EXPECT_EQ(f.items.SettingsOpened(), 1);
}

// No question for an item that is already on, and none in the operator mode.
TEST(LoginItem, NoQuestionWhenEnabledOrUnsupported) {
  fakeItems f;
  f.items.status = 1;
  {
    ostest::fixture fx;
    EXPECT_FALSE(kit::OverlayShown(fx.window()));
    EXPECT_TRUE(fx.s().app->Prefs().Bool("loginItem.com.orvu.zeduvor"));
  }
  f.items.status = 0;
  testing::harness h({.operatorOnly = true});
  EXPECT_FALSE(kit::OverlayShown(h.window()));
}

// The settings section: what it shows for each state of the item.
TEST(LoginItem, SettingsSectionTable) {
  struct row {
    const char* what;
    int status;
    bool settings;
    std::vector<std::string> shown;
  } rows[] = {
      {"off", 0, true, {"loginCheck:off", "loginSettings", "loginFooter"}},
      {"on", 1, true, {"loginCheck:on", "loginSettings", "loginFooter"}},
      {"approval pending", 2, true, {"loginApproval", "loginSettings", "loginFooter"}},
      {"not found", 3, true, {"loginCheck:off", "loginMissing", "loginSettings", "loginFooter"}},
      {"autostart entry (no settings page)", 0, false, {"loginCheck:off", "loginFooter"}},
      {"unsupported copy", -1, true, {"loginUnsupported"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    fakeItems f;
    f.items.status = r.status;
    f.items.hasSettings = r.settings;
    testing::harness h({.operatorOnly = false});
    QWidget* box = loginControls(h.s());
    setContentPane(h.s(), box);
    h.settle();
    std::vector<std::string> shown;
    for (QWidget* w : box->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
      if (w->isHidden()) continue;
      std::string name = w->objectName().toStdString();
      if (auto* c = qobject_cast<QCheckBox*>(w)) name += c->isChecked() ? ":on" : ":off";
      if (name.empty() && w->findChild<QPushButton*>("loginSettings")) name = "loginSettings";
      shown.push_back(name);
    }
    EXPECT_EQ(shown, r.shown);
  }
}

// Changing the check box records the key, switches the item and refills the section; a switch
// that fails shows the approval note.
TEST(LoginItem, CheckBoxSwitchesTheItem) {
  fakeItems f;
  f.items.status = 0;
  f.items.statusAfterSet = 1;
  testing::harness h({.operatorOnly = false, .prefs = [](kit::Preferences& p) {
                        p.SetBool("loginItem.com.orvu.zeduvor", true);  // no question
                      }});
  QWidget* box = loginControls(h.s());
  setContentPane(h.s(), box);
  h.settle();
  EXPECT_EQ(f.items.Sets(), std::vector<bool>{}) << "the first check fires nothing";
  box->findChild<QCheckBox*>("loginCheck")->click();
  h.settle();
  EXPECT_EQ(f.items.Sets(), std::vector<bool>{true});
  auto* check = box->findChild<QCheckBox*>("loginCheck");
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->isChecked()) << "refilled from the item";
  EXPECT_FALSE(box->findChild<QLabel*>("loginApproval"));

  f.items.setAnswer = false;
  f.items.statusAfterSet = 1;
  check->click();
  h.settle();
  EXPECT_EQ(f.items.Sets(), (std::vector<bool>{true, false}));
  auto* note = box->findChild<QLabel*>("loginApproval");
  ASSERT_TRUE(note);
  EXPECT_EQ(kit::Utf8(note->text()),
            "If it does not start, check the autostart programs in the desktop's settings.");
}

}  // namespace
}  // namespace ui
