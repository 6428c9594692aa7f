/*
 * Drives the settings view through its own widgets and reads the outcome back from them. A test
 * creates a harness with a window and an appState, opens an entry with openSettingsPage, finds
 * controls by object name, then clicks them and checks the state, the preferences or the widgets
 * now shown. Opening an entry builds the view again, so a control found earlier belongs to the old
 * view and has to be looked up anew. Tests of the list share the helpers below, and fakeChecks
 * swaps the global system checks for as long as it lives.
 */
#include "client/internal/ui/reception/reception.h"
#include "client/internal/ui/settings/settings.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <cmath>

#include "client/internal/config/product.h"
#include "client/internal/ui/workspace/desk.h"
#include "client/internal/ui/settings/permissions_page.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/testing/harness.h"
#include "client/internal/ui/reception/incoming.h"

namespace ui {
namespace {

// What the list shows: "|" for a separator, "[group]" for a group label, the page index of an
// entry, "none" for the no-match label.
std::vector<std::string> listed(QWidget* window) {
  std::vector<std::string> out;
  QWidget* list = testing::find<QWidget>(window, "settingsLinks");
  // A window without a list gives an empty result, which differs from a list where nothing
  // matches: that one gives "none".
  if (!list) return out;
  // Walks the layout's own widgets, so the result follows the order on screen. The cast is
  // unchecked: the list's layout must be a kit::Layout.
  for (QWidget* w : static_cast<kit::Layout*>(list->layout())->widgets()) {
    // Filtered rows may stay in the layout as hidden widgets; leaving them out makes the result
    // what the user sees.
    if (kit::Hidden(w)) continue;
    if (w->objectName() == "separator") {
      out.push_back("|");
    } else if (w->objectName() == "settingsGroup") {
      out.push_back("[" + kit::Utf8(static_cast<QLabel*>(w)->text()) + "]");
    } else if (w->objectName() == "noMatchingSettings") {
      out.push_back("none");
    } else if (auto* b = w->objectName() == "settingsLink"
                             ? static_cast<QPushButton*>(w)
                             : testing::find<QPushButton>(w, "settingsLink")) {
      // The entry's button is either the row itself or sits inside a wrapper; both cases above end
      // in the same button.
      out.push_back(std::to_string(b->property("page").toInt()));
    }
  }
  return out;
}

// Finds the visible button of an entry by its "page" property. The result is null when the entry
// is hidden by the filter or the list is not shown at all.
QPushButton* linkButton(QWidget* window, int page) {
  for (QPushButton* b : window->findChildren<QPushButton*>("settingsLink")) {
    if (!kit::Hidden(b) && b->property("page").toInt() == page) return b;
  }
  return nullptr;
}

int shownPage(QWidget* window) {
  QWidget* p = testing::find<QWidget>(window, "settingsPage");
  // -99 stands for no page. It is outside the settingsPage values, so it can't be mistaken for -1
  // (list) or 0 (overview).
  return p ? p->property("page").toInt() : -99;
}

TEST(Settings, ListFilter) {
  testing::harness h({.width = 1180, .height = 720});
  appState& s = h.s();
  openSettingsPage(s, settingsPage::overview);
  auto* search = testing::find<QLineEdit>(s.window, "settingsSearch");
  ASSERT_TRUE(search);
  EXPECT_EQ(listed(s.window),
            (std::vector<std::string>{"|", "0",          "|",         "[Application]",
                                      "1", "2",          "3",         "4",
                                      "|", "[Security]", "5",         "6",
                                      "7", "|",          "[Session]", "8",
                                      "9", "10",         "11",        "12",
                                      "|", "[Account]",  "13",        "14",
                                      "|", "15"}));
  struct row {
    const char* query;
    std::vector<std::string> want;
  } rows[] = {
      {"security access", {"|", "[Security]", "5"}},  // group and title together
      {"  ACCESS ", {"|", "[Security]", "5"}},
      {"overview", {"|", "0"}},
      {"about", {"|", "15"}},  // a separator and no group label
      {"no such page", {"none"}},
  };
  for (const row& r : rows) {
    // setText takes effect at once: the list is read straight afterwards, without settling. A row
    // replaces the text of the row before, so the filter also has to bring back entries it had
    // hidden.
    search->setText(r.query);
    EXPECT_EQ(listed(s.window), r.want) << r.query;
  }
  // A tap in a filtered list opens the page with the whole list and an empty search.
  search->setText("privacy");
  linkButton(s.window, 7)->click();
  h.settle();
  // The click builds a new view, which is why the search field is found again below instead of
  // using the pointer taken at the start.
  EXPECT_EQ(shownPage(s.window), 7);
  EXPECT_TRUE(testing::find<QLineEdit>(s.window, "settingsSearch")->text().isEmpty());
  // 26 rows are the whole list: 16 entries, 4 group labels and 6 separators, one before Overview,
  // one before each group and one before About.
  EXPECT_EQ(listed(s.window).size(), 26u);
  // The open entry is marked by its importance alone: High for it, Low for its neighbour.
  EXPECT_EQ(kit::ImportanceOf(linkButton(s.window, 7)), kit::Importance::High);
  EXPECT_EQ(kit::ImportanceOf(linkButton(s.window, 6)), kit::Importance::Low);
}

TEST(Settings, ListAloneAndNarrowWindows) {
  // The list alone: no page and no split, an incoming badge in the header.
  {
    testing::harness h({.width = 1180, .height = 720});
    appState& s = h.s();
    // The window is wide enough for a split here, so its absence comes from asking for the list
    // entry and not from the width.
    openSettingsPage(s, settingsPage::list);
    EXPECT_FALSE(testing::find<QWidget>(s.window, "settingsPage"));
    EXPECT_FALSE(testing::find<QWidget>(s.window, "settingsSplit"));
    EXPECT_TRUE(testing::find<QWidget>(s.window, "settingsList"));
    EXPECT_TRUE(testing::find<QLabel>(s.window, "incomingBadge"));
    EXPECT_EQ(listed(s.window).size(), 26u);
    linkButton(s.window, 9)->click();
    h.settle();
    EXPECT_EQ(shownPage(s.window), 9);
  }
  // The two widths lie on either side of settingsSplit::kSideBySide: 669 shows the page alone, 670
  // shows it beside the list.
  for (int width : {669, 670}) {
    testing::harness h({.width = width, .height = 720});
    appState& s = h.s();
    // The platform might refuse the asked width; without this check the boundary would be tested
    // at some other size.
    ASSERT_EQ(s.window->width(), width);
    openSettingsPage(s, settingsPage::screenRecording);
    h.settle();
    bool split = width >= 670;
    EXPECT_EQ(testing::find<QWidget>(s.window, "settingsSplit") != nullptr, split) << width;
    EXPECT_EQ(shownPage(s.window), 4) << width;
    EXPECT_EQ(testing::find<QWidget>(s.window, "settingsList") != nullptr, split) << width;
    // The back button returns to the list while the window stays narrow.
    s.compactBack->click();
    h.settle();
    // With a split the list is already on screen, so going back leaves settings for the workspace.
    // At 669 the list is a step of its own: back shows it first and the workspace is not up yet.
    if (split) {
      EXPECT_EQ(shownPage(s.window), -99) << "the workspace";
      EXPECT_TRUE(s.workspace);
    } else {
      EXPECT_TRUE(testing::find<QWidget>(s.window, "settingsList"));
      EXPECT_EQ(shownPage(s.window), -99);
      EXPECT_FALSE(s.workspace);
    }
  }
}

TEST(Settings, OpenEntryScrolledIntoView) {
  // A height of 420 is too small for the whole list, so the last entry can only be seen after
  // scrolling.
  testing::harness h({.width = 1180, .height = 420});
  appState& s = h.s();
  s.window->show();
  openSettingsPage(s, settingsPage::about);
  h.settle(6);
  QPushButton* b = linkButton(s.window, 15);
  ASSERT_TRUE(b);
  EXPECT_EQ(kit::ImportanceOf(b), kit::Importance::High);
  auto* scroll = testing::find<kit::Scroll>(s.window, "settingsListScroll");
  ASSERT_TRUE(scroll);
  EXPECT_GT(scroll->verticalScrollBar()->value(), 0);
  // The button's corner in viewport coordinates already includes the scroll offset. A top of at
  // least 0 and a bottom within the viewport's height mean that the entire button is visible, not
  // just a part of it.
  QPoint top = b->mapTo(scroll->viewport(), QPoint(0, 0));
  EXPECT_GE(top.y(), 0);
  EXPECT_LE(top.y() + b->height(), scroll->viewport()->height());
  // An entry near the top needs no scrolling.
  openSettingsPage(s, settingsPage::userInterface);
  h.settle(6);
  scroll = testing::find<kit::Scroll>(s.window, "settingsListScroll");
  EXPECT_EQ(scroll->verticalScrollBar()->value(), 0);
}

TEST(Settings, BoardViewSelector) {
  // A stored index outside the three choices is clamped to the nearest one: 7 shows entry 2 (List)
  // and -3 shows entry 0 (Automatic grid).
  struct row {
    int stored, shown;
  } rows[] = {{7, 2}, {-3, 0}, {1, 1}};
  for (const row& r : rows) {
    testing::harness h(
        {.prefs = [&r](kit::Preferences& p) { p.SetInt(key::boardView, r.stored); }});
    openSettingsPage(h.s(), settingsPage::userInterface);
    auto* select = testing::find<QComboBox>(h.window(), "boardView");
    ASSERT_TRUE(select);
    EXPECT_EQ(select->currentIndex(), r.shown) << r.stored;
    EXPECT_EQ(select->itemText(select->currentIndex()).toStdString(),
              (std::vector<std::string>{"Automatic grid", "Two columns", "List"})[r.shown]);
    // QComboBox emits activated only for a choice by the user, not for setCurrentIndex, so the
    // test emits it by hand to stand for that choice.
    emit select->activated(1);
    EXPECT_EQ(h.s().app->Prefs().Int(key::boardView, 0), 1);
  }
}

// Checks with fixed answers, installed for one test.
struct fakeChecks {
  // Installs the answers for the whole program. The texts must be valid networks, as the result of
  // parse is dereferenced unchecked. The object must outlive the widgets that ask it, so a test
  // declares it before its harness, which is then destroyed first.
  explicit fakeChecks(std::vector<std::string> networkTexts = {}) {
    for (auto& t : networkTexts) networks.push_back(*attended::Network::parse(t));
    // The functions capture this and read the fields when called, so a test can change an answer
    // after construction. For the same reason the object must stay where it was built.
    checks.read = [this] { return access; };
    checks.screenWorks = [this] { return screenWorks; };
    checks.inputWorks = [this] { return inputWorks; };
    checks.localNetwork = [this] { return network; };
    checks.networks = [this] { return networks; };
    checks.openSettings = [this](const std::string& pane) {
      // Records the pane asked for, then reports an error, so no real settings window opens during
      // a test.
      panes.push_back(pane);
      return base::NewError("System Settings panes exist only on macOS");
    };
    setSystemChecks(&checks);
  }
  ~fakeChecks() { setSystemChecks(nullptr); }
  attended::Access access;
  bool screenWorks = true, inputWorks = true;
  attended::NetworkAccess network = attended::networkAllowed;
  std::vector<attended::Network> networks;
  std::vector<std::string> panes;
  systemChecks checks;
};

TEST(Settings, AdapterSelector) {
  fakeChecks fake({"10.0.0.5/24", "192.168.1.7/24"});
  testing::harness h;
  // A reference, not a copy: later reads see the current number of listens.
  const int& listened = receptionSeams(h.s()).listens;
  appState& s = h.s();
  s.directAdapter = "192.168.1.7";
  s.directAddress = "192.168.1.20";
  openSettingsPage(s, settingsPage::zeduvorion);
  auto* select = testing::find<QComboBox>(s.window, "adapter");
  ASSERT_TRUE(select);
  EXPECT_TRUE(select->isEnabled());
  EXPECT_EQ(select->count(), 2);
  EXPECT_EQ(select->currentIndex(), 1);
  int before = listened;
  emit select->activated(1);
  EXPECT_EQ(listened, before) << "the adapter in use does not relisten";
  EXPECT_EQ(s.directAddress, "192.168.1.20");
  emit select->activated(0);
  EXPECT_EQ(listened, before + 1);
  EXPECT_EQ(s.directAdapter, "10.0.0.5");
  EXPECT_EQ(s.directAddress, "");

  // The page reads the networks while it is built, so it is opened again to see the empty list.
  fake.networks.clear();
  openSettingsPage(s, settingsPage::zeduvorion);
  h.settle();
  select = testing::find<QComboBox>(s.window, "adapter");
  EXPECT_FALSE(select->isEnabled());
  EXPECT_EQ(select->count(), 0);
  std::string note = kit::Utf8(testing::find<QLabel>(s.window, "zeduvorionNote")->text());
  // rfind with position 0 can only match at the start, so this checks the beginning of the note
  // and leaves its ending open.
  EXPECT_EQ(note.rfind("ID lookup tries the LAN first, then ", 0), 0u) << note;
}

TEST(Settings, ClearHistory) {
  testing::harness h;
  appState& s = h.s();
  kit::Preferences& p = s.app->Prefs();
  saveDeskList(p, key::deskRecent, {{"111222333444", 5}});
  // Both Privacy (7) and Recording (10) offer the button, and on both it has to ask before it
  // removes anything.
  for (int page : {7, 10}) {
    openSettingsPage(s, static_cast<settingsPage>(page));
    h.settle();
    testing::find<QPushButton>(s.window, "clearHistory")->click();
    auto overlays = kit::Overlays(s.window);
    ASSERT_EQ(overlays.size(), 1u);
    testing::find<QPushButton>(overlays[0], "dismiss")->click();
    h.settle();
    EXPECT_TRUE(p.Has(key::deskRecent)) << "refusing leaves the list";
    EXPECT_EQ(shownPage(s.window), page);
  }
  // Page 10 is still open from the loop. Its widget is kept only to compare addresses, as
  // confirming replaces the page.
  QWidget* before = testing::find<QWidget>(s.window, "settingsPage");
  testing::find<QPushButton>(s.window, "clearHistory")->click();
  testing::find<QPushButton>(kit::Overlays(s.window)[0], "confirm")->click();
  h.settle();
  EXPECT_FALSE(p.Has(key::deskRecent));
  EXPECT_EQ(shownPage(s.window), 10);
  EXPECT_NE(testing::find<QWidget>(s.window, "settingsPage"), before) << "the page is built again";

  // Discovered desktops and invitations are cleared together by one button, with no question
  // first, unlike the recent sessions above.
  s.foundDesktops = {{"111222333444", 1}};
  s.invitations = {{"222333444555", 1}};
  openSettingsPage(s, settingsPage::privacy);
  h.settle();
  testing::find<QPushButton>(s.window, "clearDiscovered")->click();
  h.settle();
  EXPECT_TRUE(s.foundDesktops.empty());
  EXPECT_TRUE(s.invitations.empty());
}

// WCAG's contrast ratio of two opaque colours (1 to 21).
double contrast(QColor a, QColor b) {
  // Relative luminance: the channels are made linear, then weighted by how bright the eye sees
  // them. White gives 1 and black 0.
  auto luminance = [](QColor c) {
    auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
  };
  double x = luminance(a), y = luminance(b);
  // Dividing the lighter by the darker makes the order of the arguments irrelevant. Black on white
  // gives 1.05 / 0.05 = 21, equal colours give 1; the added 0.05 also keeps the divisor above
  // zero.
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// An unchecked box stands out from the card it is on, in both themes and both directions: the
// edge of its indicator against the card just beside it, at least 3:1.
TEST(Settings, UncheckedBoxesShowOnTheCard) {
  for (const char* theme : {"dark", "light"}) {
    for (const char* language : {"en", "ar"}) {
      testing::harness h({.language = language, .theme = theme});
      appState& s = h.s();
      openSettingsPage(s, settingsPage::overview);
      QImage shot = h.grab().convertToFormat(QImage::Format_RGB32);
      QCheckBox* box = nullptr;
      for (QCheckBox* c : s.window->findChildren<QCheckBox*>()) {
        // Any visible unchecked box will do; a checked one is passed over because its indicator is
        // drawn differently.
        if (c->isVisible() && !c->isChecked()) {
          box = c;
          break;
        }
      }
      ASSERT_TRUE(box) << theme;
      QStyleOptionButton o;
      // The style works out the indicator's place from the option, so the option needs the box's
      // size and direction first. The rectangle comes back in the box's coordinates and is then
      // moved to the window's, which are those of the image.
      o.initFrom(box);
      QRect r = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &o, box);
      r.moveTopLeft(box->mapTo(s.window, r.topLeft()));
      double dpr = shot.devicePixelRatio();
      // Widget positions are logical and image pixels are physical: at a ratio of 2, x = 10 is
      // read at pixel 20.
      auto at = [&](int x, int y) { return QColor(shot.pixel(int(x * dpr), int(y * dpr))); };
      bool rtl = box->layoutDirection() == Qt::RightToLeft;
      int y = r.center().y();
      // The card is sampled on the side away from the label: left of the indicator in English,
      // right of it in Arabic. With the edge at x = 20 in English, the card is read at 17, clear
      // of the border's smoothing.
      QColor edge = rtl ? at(r.right(), y) : at(r.left(), y);
      QColor card = rtl ? at(r.right() + 3, y) : at(r.left() - 3, y);
      EXPECT_GE(contrast(edge, card), 3.0)
          << theme << " " << language << " edge " << edge.name().toStdString() << " card "
          << card.name().toStdString();
    }
  }
}

TEST(Settings, FreshProfileCheckBoxes) {
  testing::harness h;
  appState& s = h.s();
  // A fresh profile has no stored values, so these are the defaults. The noRecent box is inverted:
  // the preference is false when unset, which shows as checked, and pages 7 and 10 must agree on
  // it.
  struct row {
    int page;
    const char* key;
    bool checked;
  } rows[] = {
      {1, key::startFavorites, false},
      {1, key::playStartup, true},
      {1, key::noFocus, true},
      {1, key::notifyRequest, false},
      {1, key::hideSessionKeys, true},
      {7, key::noRecent, true},
      {7, key::noDiscoveryHistory, true},
      {9, key::soundRequest, false},
      {10, key::noRecent, true},
  };
  for (const row& r : rows) {
    openSettingsPage(s, static_cast<settingsPage>(r.page));
    h.settle();
    auto* c = testing::find<QCheckBox>(s.window, (std::string("toggle-") + r.key).c_str());
    ASSERT_TRUE(c) << r.page << " " << r.key;
    EXPECT_EQ(c->isChecked(), r.checked) << r.page << " " << r.key;
  }
  // An inverted box stores the negation.
  openSettingsPage(s, settingsPage::privacy);
  h.settle();
  // The box starts checked, so the click clears it and must store true.
  testing::find<QCheckBox>(s.window, "toggle-noRecent")->click();
  EXPECT_TRUE(s.app->Prefs().Bool(key::noRecent, false));
}

TEST(Settings, PageBodies) {
  // Every page's body is built by its own part now: none is left to a hook.
  testing::harness h;
  struct row {
    int page;
    std::vector<const char*> names;
  } rows[] = {
      {1, {"language", "appearance", "boardView", "loginControls", "toggle-startFavorites"}},
      {2,
       {"incomingBadge", "manageAccess", "adapter", "zeduvorionNote", "discoverByID",
        "refreshNetwork", "ownServerPanel"}},
      {3, {"wakePanel"}},
      {5, {"accessPage"}},
      {6, {"systemAccess", "incomingBadge", "accessFields"}},
      {7,
       {"toggle-noRecent", "clearHistory", "toggle-noDiscoveryHistory", "clearDiscovered"}},
      {8, {"displayFields"}},
      {9, {"toggle-soundRequest", "playTestSound"}},
      {10, {"viewRecent", "toggle-noRecent", "clearHistory"}},
      {12, {"agentPage"}},
      {13, {"accountSignIn"}},
      {14, {"idSettings"}},
      {15, {"aboutName", "aboutPlatform", "fontNotice", "helpAndNews", "privacyPolicy"}},
  };
  for (const row& r : rows) {
    openSettingsPage(h.s(), static_cast<settingsPage>(r.page));
    h.settle();
    // The names are looked for inside the body and not in the window, whose header can hold an
    // incomingBadge too.
    QWidget* body = testing::find<QWidget>(h.window(), "settingsBody");
    ASSERT_TRUE(body) << r.page;
    EXPECT_EQ(body->property("page").toInt(), r.page);
    for (const char* name : r.names)
      EXPECT_TRUE(testing::find<QWidget>(body, name)) << r.page << " " << name;
  }
  EXPECT_EQ(
      settingsBody(h.s(), base::Background(), static_cast<settingsPage>(16))->layout()->count(), 0);
  // Entries outside 1 to 15 still give a widget with a layout, only with nothing in it. The value
  // 16 above and list (-1) here try both ends of the range.
  EXPECT_EQ(settingsBody(h.s(), base::Background(), settingsPage::list)->layout()->count(), 0);

  // Page 9's note, and the About page's build words.
  openSettingsPage(h.s(), settingsPage::sound);
  h.settle();
  // The note is recognised by its full text, so any label in the window may carry it.
  bool note = false;
  for (QLabel* l : h.window()->findChildren<QLabel*>())
    note = note || l->text() == "Sound controls apply to this computer.";
  EXPECT_TRUE(note);
  openSettingsPage(h.s(), settingsPage::about);
  h.settle();
  // Built from the same constants as the program, so the check holds on whichever platform the
  // tests are compiled for.
  EXPECT_EQ(kit::Utf8(testing::find<QLabel>(h.window(), "aboutPlatform")->text()),
            std::string(config::OS) + " / " + std::string(config::Arch));
  EXPECT_EQ(kit::Utf8(testing::find<QLabel>(h.window(), "aboutName")->text()),
            "ORVU ZEDUVOR  1.0.97");
  // Overview: five cards over the parts' bodies.
  openSettingsPage(h.s(), settingsPage::overview);
  h.settle();
  for (const char* name : {"idSettings", "displayFields", "systemAccess", "language", "fontNotice"})
    EXPECT_TRUE(testing::find<QWidget>(h.window(), name)) << name;
}

TEST(Settings, FontNotice) {
  testing::harness h;
  openSettingsPage(h.s(), settingsPage::about);
  auto* b = testing::find<QPushButton>(h.window(), "fontNotice");
  EXPECT_EQ(kit::Utf8(b->text()), "ORVU ZEDUVOR  1.0.97   ·   Play  /  SIL OFL");
  b->click();
  // The overlays are read without settling: the dialog has to be up by the time click returns.
  // Closing it is given time to settle below.
  auto overlays = kit::Overlays(h.window());
  ASSERT_EQ(overlays.size(), 1u);
  auto* text = testing::find<QLabel>(overlays[0], "playNotice");
  ASSERT_TRUE(text);
  std::string notice = kit::Utf8(text->text());
  EXPECT_NE(notice.find("Jonas Hecksher"), std::string::npos) << notice.substr(0, 200);
  EXPECT_NE(notice.find("SIL OPEN FONT LICENSE Version 1.1"), std::string::npos);
  EXPECT_EQ(notice.find("Apache"), std::string::npos) << "only the font's own stanza";
  // Trimming must change nothing: the notice has no blank space or empty lines at either end.
  EXPECT_EQ(notice, kit::Utf8(kit::Q(notice).trimmed()));
  testing::find<QPushButton>(overlays[0], "dismiss")->click();
  h.settle();
  EXPECT_FALSE(kit::OverlayShown(h.window()));
}

}  // namespace
}  // namespace ui
