/*
 * Drives the desktop workspace as a user would: tests build a whole interface in a harness, click
 * its buttons and fill its entries, then compare the widgets, dialogs, preferences and application
 * state that result. The fixture puts a fake clock into the application state, so record times and
 * the age limit of discovered devices come out exact. After an action that changes the page, a
 * test lets the harness settle before it looks at the result. Pages, and the workspace itself, can
 * be replaced on the way, so the fixture's helpers look them up on each call. ID parsing and the
 * wake-on-LAN payload are checked as plain tables, without an interface.
 */
#include "client/internal/ui/app/shell.h"
#include "client/internal/ui/workspace/workspace.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <fstream>

#include "agent/attended/deviceid/deviceid.h"
#include "base/clock.h"
#include "client/internal/ui/settings/identity_card.h"
#include "client/internal/ui/workspace/desk.h"
#include "client/internal/ui/session/direct.h"
#include "client/internal/ui/workspace/home.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/settings/access_page.h"
#include "client/internal/ui/testing/harness.h"
#include "client/internal/ui/workspace/workspace_wake.h"

namespace ui {
namespace {

// All three are well-formed: twelve digits with no leading zero. An ID that broke those rules
// would be refused by targetID, and the tests that type these IDs would fail for the wrong reason.
constexpr const char* kA = "111222333444";
constexpr const char* kB = "222333444555";
constexpr const char* kC = "333444555666";
constexpr int64_t kNow = 1760000000;  // Unix seconds of the fake clock at the start

// A harness on a fake clock whose workspace shows.
struct fixture {
  // Passes the clock's address into the harness options before the harness is built. The time is
  // set only afterwards, so whatever read the clock during the build saw its initial time, not
  // kNow.
  explicit fixture(testing::options o = {}) : h(withClock(std::move(o), &clock)) {
    clock.SetUnixMilli(kNow * 1000);
    h.settle();
  }
  static testing::options withClock(testing::options o, base::FakeClock* c) {
    // Keeps the caller's own install hook by value, since o.install is overwritten next and the
    // lambda has to call the earlier one later.
    auto before = o.install;
    o.install = [before, c](appState& s) {
      // The clock goes in first, so a caller's hook already finds the fake one and may still
      // replace it.
      direct(s).clock = c;
      if (before) before(s);
    };
    return o;
  }
  appState& s() { return h.s(); }
  // Reads the pointer from the state each time because a rebuild of the remote tab replaces the
  // workspace. It must not be called while a settings page is shown, as the pointer is null then.
  desktopWorkspace& w() { return *h.s().workspace; }
  kit::Preferences& prefs() { return h.s().app->Prefs(); }
  void show(deskSection section) {
    w().showSection(section);
    h.settle();
  }
  // The record cards now shown, by device ID in board order.
  std::vector<std::string> shownIDs() {
    std::vector<std::string> out;
    for (QWidget* c : w().root->findChildren<QWidget*>("recordCard"))
      out.push_back(kit::Utf8(c->property("deviceID").toString()));
    return out;
  }
  // Finds the delete button by the device ID it carries, not by position, so hidden records don't
  // matter. An ID without a card gives nullptr, so callers ask only for records they expect on the
  // board.
  QPushButton* deleteOf(const std::string& id) {
    for (auto* b : w().root->findChildren<QPushButton*>("deleteRecord"))
      if (b->property("deviceID").toString() == kit::Q(id)) return b;
    return nullptr;
  }
  QWidget* cardOf(const std::string& id) {
    for (QWidget* c : w().root->findChildren<QWidget*>("recordCard"))
      if (c->property("deviceID").toString() == kit::Q(id)) return c;
    return nullptr;
  }
  // The texts of the open dialog's labels, joined by line feeds ("" when none is open).
  std::string dialogText() {
    // Looks only at the last overlay in the list; labels of dialogs beneath it are not included.
    auto panels = kit::Overlays(h.window());
    if (panels.empty()) return "";
    std::string out;
    for (QLabel* l : panels.back()->findChildren<QLabel*>()) out += kit::Utf8(l->text()) + "\n";
    return out;
  }
  void closeDialogs() {
    // Confirms one dialog per round, settling in between so that the list of overlays can shrink.
    // A dialog without a "confirm" button ends the loop, which would otherwise never finish.
    while (!kit::Overlays(h.window()).empty()) {
      auto* b = kit::Overlays(h.window()).back()->findChild<QPushButton*>("confirm");
      if (!b) break;
      b->click();
      h.settle(1);
    }
  }
  // Reads the list back from the preferences rather than from the cards, so a test sees what was
  // saved, including records that a board hides.
  std::vector<deskRecord> stored(const char* key) { return readDeskList(prefs(), key); }

  // Declared before the harness on purpose: members are destroyed in reverse order, so the clock
  // outlives the interface that holds a pointer to it.
  base::FakeClock clock;
  testing::harness h;
};

// ---- the ID check ----

TEST(Workspace, TargetIDTable) {
  // Well-formed like any other ID, so the rows that hold it are refused only because it equals the
  // device's own.
  const std::string own = "999888777666";
  struct row {
    const char* text;
    const char* want;  // "" for refused
  } rows[] = {
      {"ORVU ZEDUVOR / 123 456 789 012", "123456789012"},
      {"  ORVU ZEDUVOR / 123456789012\n", "123456789012"},
      {"ORVU ZEDUVOR /123 456 789 012", ""},   // the prefix without its blank is not stripped
      {"orvu zeduvor / 123 456 789 012", ""},  // compared case and all
      {"  123-456-789-012  ", "123456789012"},
      {"123 456-789 012", "123456789012"},
      {"12345678901", ""},
      {"1234567890123", ""},
      {"012345678901", ""},
      {"999 888 777 666", ""},  // this device's own ID
      {"ORVU ZEDUVOR / 999 888 777 666", ""},
      {"ORVU ZEDUVOR / ", ""},
      {"", ""},
  };
  // The refused digit strings each break one rule: 11 digits, 13 digits, and twelve digits that
  // begin with 0. Blanks and hyphens may be mixed, since they are dropped before the digits are
  // judged.
  for (const row& r : rows) {
    // A refusal has no value and becomes "", so one comparison covers both outcomes.
    auto got = targetID(r.text, own);
    EXPECT_EQ(got.value_or(""), r.want) << "'" << r.text << "'";
  }
  // With an empty own ID there is nothing to compare against, so the same digits that were refused
  // above are accepted.
  EXPECT_EQ(targetID("999888777666", "").value_or(""), "999888777666") << "no own ID yet";
}

TEST(Workspace, PasteAndFavoriteButtons) {
  fixture f;
  desktopWorkspace& w = f.w();
  QPushButton* paste = testing::find<QPushButton>(w.root, "pasteID");
  QPushButton* favorite = testing::find<QPushButton>(w.root, "favorite");
  ASSERT_TRUE(paste && favorite);
  EXPECT_EQ(paste->parentWidget(), w.entry) << "the paste button sits inside the ID field";

  // A pasted invitation gives the 12 digits; text that holds no ID changes nothing.
  w.entry->setText("777");
  QGuiApplication::clipboard()->setText("ORVU ZEDUVOR / 123 456 789 012");
  paste->click();
  f.h.settle();
  EXPECT_EQ(kit::Utf8(w.entry->text()), "123456789012");
  EXPECT_EQ(f.dialogText(), "");
  // Differs from the accepted text only by the missing blank before the digits. The paste must
  // open the dialog and leave the ID from the first paste in the entry.
  QGuiApplication::clipboard()->setText("ORVU ZEDUVOR /123 456 789 012");
  paste->click();
  f.h.settle();
  EXPECT_NE(f.dialogText().find("Remote ID"), std::string::npos);
  EXPECT_EQ(kit::Utf8(w.entry->text()), "123456789012");
  f.closeDialogs();

  // The favourite button puts the ID first and shows the Favorites section; again later, the
  // same ID moves to the front with the new time.
  saveDeskList(f.prefs(), key::deskFavorites, {{kA, 10}, {"123456789012", 5}, {kB, 3}});
  // The entry still holds 123456789012, stored second with time 5. Adding it again must not make a
  // duplicate: it moves to the front with kNow, and kA and kB keep their times and order behind
  // it.
  favorite->click();
  f.h.settle();
  EXPECT_EQ(f.w().section, deskSection::favorites);
  EXPECT_EQ(f.stored(key::deskFavorites),
            (std::vector<deskRecord>{{"123456789012", kNow}, {kA, 10}, {kB, 3}}));

  // The own ID in the entry: the dialog, the list unchanged.
  f.w().showSection(deskSection::workspace);
  f.h.settle();
  // A well-formed ID that only the own-ID rule refuses. The section must stay as it is too,
  // because a successful add would switch to Favorites.
  f.w().entry->setText(kit::Q(f.w().id));
  testing::find<QPushButton>(f.w().root, "favorite")->click();
  f.h.settle();
  EXPECT_NE(f.dialogText().find("Enter the other computer’s 12-digit ID"), std::string::npos);
  EXPECT_EQ(f.w().section, deskSection::workspace);
  EXPECT_EQ(f.stored(key::deskFavorites).size(), 3u);
}

// ---- sections ----

TEST(Workspace, ShowOutOfRangeAndReplacedWorkspaceChangeNothing) {
  fixture f;
  f.show(deskSection::recent);
  QWidget* root = f.w().root;
  ASSERT_TRUE(root);
  // None of these values names a section; 6 and -1 lie just outside the range on either side. The
  // same root must stay shown, so a refused value may not even rebuild the page.
  for (int bad : {6, -1, 100}) {
    f.w().showSection(static_cast<deskSection>(bad));
    f.h.settle();
    EXPECT_EQ(f.w().section, deskSection::recent) << bad;
    EXPECT_EQ(f.w().root, root) << bad;
    EXPECT_FALSE(kit::Hidden(root)) << bad;
  }
  // A rebuild of the remote tab replaces the workspace; the old one ignores showSection until
  // the content pane frees it.
  QPointer<desktopWorkspace> old = f.s().workspace;
  // Leaves two workspaces alive for a moment: the state already points at the new one, while the
  // old one is freed only when events run. The call on the old one therefore has to come before
  // the next settle.
  showRemoteTab(f.s());
  ASSERT_TRUE(old);
  ASSERT_NE(f.s().workspace, old);
  // Remembered so that the checks below can tell that the call on the old workspace did not touch
  // the new one's page.
  QWidget* current = f.s().workspace->root;
  old->showSection(deskSection::favorites);
  EXPECT_EQ(old->section, deskSection::recent);
  f.h.settle();
  // A QPointer turns null when its object is destroyed, so this proves the deletion without
  // touching freed memory.
  EXPECT_FALSE(old) << "the content pane frees the workspace it no longer shows";
  EXPECT_EQ(f.s().workspace->root, current);
  EXPECT_EQ(f.s().workspace->section, deskSection::workspace);
  EXPECT_FALSE(kit::Hidden(current));
}

TEST(Workspace, BrandRefreshAfterNewsThenWorkspaceIsTheDocksAlone) {
  fixture f;
  // Counts calls of a planted callback. refreshBrand is a single slot in the state, so the count
  // stays 0 only if each page replaces what the slot held before.
  int stale = 0;
  f.s().refreshBrand = [&stale] { ++stale; };
  f.show(deskSection::news);
  ASSERT_TRUE(f.s().refreshBrand);
  f.s().refreshBrand();
  EXPECT_EQ(stale, 0) << "the board's refresh replaced what was there";
  f.show(deskSection::workspace);
  // A refresh planted now would be the board's; the home page's build dropped it.
  ASSERT_TRUE(f.s().refreshBrand);
  f.s().refreshBrand();  // the dock's alone: no board remains to refresh
  // Plants the callback again while the home page is shown, then goes to the news and back. If
  // either build chained to the old callback instead of dropping it, the last refresh would raise
  // the count.
  f.s().refreshBrand = [&stale] { ++stale; };
  f.show(deskSection::news);
  f.show(deskSection::workspace);
  f.s().refreshBrand();
  EXPECT_EQ(stale, 0);
  EXPECT_TRUE(testing::find<QWidget>(f.w().root, "dock"));
}

TEST(Workspace, MoreMenuOrderAndAddDevice) {
  // Being signed in changes neither the entries nor their order, only whether "Add device…" can be
  // chosen.
  for (bool signedIn : {false, true}) {
    testing::options o;
    if (signedIn) o.desktop.Token = "token";
    fixture f(o);
    // The test owns the menu; being declared after the fixture, it is destroyed before the state
    // it acts on.
    std::unique_ptr<QMenu> menu(desktopMenu(f.s()));
    std::vector<std::string> labels;
    QAction* add = nullptr;
    QMenu* sub = nullptr;
    for (QAction* a : menu->actions()) {
      // Separators are recorded as "-", so the comparison below fixes their places as well as the
      // labels.
      labels.push_back(a->isSeparator() ? "-" : kit::Utf8(a->text()));
      if (a->text() == "Add device…") add = a;
      if (a->menu()) sub = a->menu();
    }
    // Taken from the function the label depends on, because the wording follows the state and is
    // not a fixed text.
    std::string password = devicePasswordLabel(f.s()) + "…";
    EXPECT_EQ(labels,
              (std::vector<std::string>{"New connection", "Settings", password, "Address book",
                                        "Session records", "Add device…", "Workspace", "-", "Help",
                                        "About ORVU ZEDUVOR", "-", "Quit"}));
    ASSERT_TRUE(add && sub);
    EXPECT_EQ(add->isEnabled(), signedIn);
    std::vector<std::string> sections;
    for (QAction* a : sub->actions()) sections.push_back(kit::Utf8(a->text()));
    EXPECT_EQ(sections, sectionNames(f.s()));
    // The submenu lists the sections in the order of the enum, so a section's value is also its
    // index here. A new section has to be put at the same place in both.
    sub->actions()[static_cast<int>(deskSection::discovered)]->trigger();
    f.h.settle();
    EXPECT_EQ(f.w().section, deskSection::discovered);
    // Counts separators too: "New connection" is 0, "Workspace" 6, the first separator 7 and Help
    // 8. An entry added above it shifts this index.
    menu->actions()[8]->trigger();  // Help: the News section
    f.h.settle();
    EXPECT_EQ(f.w().section, deskSection::news);
  }
}

TEST(Workspace, MenuOpensUnderItsButton) {
  fixture f;
  // Puts the window at the corner of the screen to leave room for the menu below the button; near
  // the bottom edge Qt would move it up and the y check would fail.
  f.h.window()->move(0, 0);
  auto* button = new QPushButton("More", f.h.window());
  button->setGeometry(40, 30, 80, 26);
  button->show();
  f.h.settle();
  showDesktopMenu(f.s(), button);
  f.h.settle();
  // Found among the button's children, so the menu must have the button as its parent.
  QMenu* menu = button->findChild<QMenu*>();
  ASSERT_TRUE(menu);
  // The button's lower left corner in screen coordinates: its own height, 26, below its top edge.
  QPoint under = button->mapToGlobal(QPoint(0, button->height()));
  EXPECT_EQ(menu->pos().y(), under.y());
  // Qt keeps a pop-up on its screen; where it fits it starts at the button's edge.
  if (under.x() >= 0 && under.x() + menu->width() <= menu->screen()->geometry().right()) {
    EXPECT_EQ(menu->pos().x(), under.x());
  }
  menu->close();
  f.h.settle();
}

// ---- record boards ----

TEST(DeskRecords, OwnIDHiddenAndDeleteKeepsIndexes) {
  fixture f;
  std::string own = f.w().id;
  ASSERT_EQ(own.size(), 12u);
  // The own ID sits between two visible records, so positions on the board and in the stored list
  // differ from there on.
  saveDeskList(f.prefs(), key::deskRecent, {{kA, 40}, {own, 30}, {kB, 20}, {kC, 10}});
  f.prefs().SetString(deskNameKey(kB), "Laptop");
  f.show(deskSection::recent);
  EXPECT_EQ(f.shownIDs(), (std::vector<std::string>{kA, kB, kC}));
  ASSERT_TRUE(f.cardOf(kB));
  QLabel* name = testing::find<QLabel>(f.cardOf(kB), "deskName");
  ASSERT_TRUE(name);
  // Names are free text, so the label must show them literally and not interpret markup.
  EXPECT_EQ(name->textFormat(), Qt::PlainText);
  EXPECT_EQ(name->text(), "Laptop");
  // kB is the second card but the third stored record. A delete by card position would remove
  // index 1, the own ID, and leave kB; the expected list shows that the right record goes and the
  // hidden one stays.
  f.deleteOf(kB)->click();
  f.h.settle();
  EXPECT_EQ(f.stored(key::deskRecent), (std::vector<deskRecord>{{kA, 40}, {own, 30}, {kC, 10}}));
  EXPECT_EQ(f.shownIDs(), (std::vector<std::string>{kA, kC}));
  EXPECT_EQ(f.prefs().String(deskNameKey(kB)), "Laptop") << "a recent entry leaves names alone";
}

TEST(DeskRecords, FavoriteDeleteDropsItsNameAndCardActions) {
  fixture f;
  saveDeskList(f.prefs(), key::deskFavorites, {{kA, kNow - 60}, {kB, 20}});
  // Contains markup on purpose: the card has to return the tags as part of the text.
  f.prefs().SetString(deskNameKey(kA), "Office <b>Mac</b>");
  f.prefs().SetString(deskNameKey(kB), "Studio");
  int zeduvors = 0;
  // Adds 1 for a session and 100 for a test, so a total of 1 below means exactly one call, and for
  // a session.
  f.w().zeduvor = [&zeduvors](bool test) { zeduvors += test ? 100 : 1; };
  f.show(deskSection::favorites);
  QWidget* card = f.cardOf(kA);
  ASSERT_TRUE(card);
  EXPECT_EQ(testing::find<QLabel>(card, "deskName")->text(), "Office <b>Mac</b>");
  EXPECT_EQ(kit::Utf8(testing::find<QLabel>(card, "deskTime")->text()), deskTime(kNow - 60));
  EXPECT_FALSE(testing::find<QPushButton>(card, "recordFavorite"))
      << "no \"Add to favorites\" in the Favorites section";

  f.deleteOf(kA)->click();
  f.h.settle();
  EXPECT_EQ(f.stored(key::deskFavorites), (std::vector<deskRecord>{{kB, 20}}));
  // Unlike a recent entry, a favorite takes its stored name with it when deleted; the name of the
  // other favorite must survive.
  EXPECT_FALSE(f.prefs().Has(deskNameKey(kA)));
  EXPECT_EQ(f.prefs().String(deskNameKey(kB)), "Studio");

  // "Zeduvor" on a card: the ID in the home page's entry, section 0, a session (not a test).
  testing::find<QPushButton>(f.cardOf(kB), "zeduvorRecord")->click();
  f.h.settle();
  EXPECT_EQ(f.w().section, deskSection::workspace);
  EXPECT_EQ(kit::Utf8(f.w().entry->text()), kB);
  EXPECT_EQ(zeduvors, 1);
  EXPECT_EQ(f.w().entry, QApplication::focusWidget());
}

TEST(DeskRecords, DiscoveredBoardKeepsFiveMinutes) {
  fixture f;
  // Ages of 10, 299 and 300 seconds. A record is shown while it is younger than 300 seconds, so kB
  // just passes and kC just fails.
  f.s().foundDesktops = {{kA, kNow - 10}, {kB, kNow - 299}, {kC, kNow - 300}};
  f.show(deskSection::discovered);
  EXPECT_EQ(f.shownIDs(), (std::vector<std::string>{kA, kB}));
  // Five seconds on, kA is 15 seconds old and stays, while kB is 304 seconds old and drops out.
  // Showing the same section again must judge the ages anew.
  f.clock.SetUnixMilli((kNow + 5) * 1000);
  f.show(deskSection::discovered);
  EXPECT_EQ(f.shownIDs(), (std::vector<std::string>{kA}));
  // "Add to favorites" on a discovered card.
  testing::find<QPushButton>(f.cardOf(kA), "recordFavorite")->click();
  f.h.settle();
  EXPECT_EQ(f.w().section, deskSection::favorites);
  // The favorite gets the time at which it was added, kNow + 5, not the time the device was
  // discovered, kNow - 10.
  EXPECT_EQ(f.stored(key::deskFavorites), (std::vector<deskRecord>{{kA, kNow + 5}}));
  // A delete stores the list without the hidden entries.
  f.s().foundDesktops = {{kA, kNow - 10}, {kB, kNow - 100}, {kC, kNow - 400}};
  // The clock still stands at kNow + 5, so the ages are 15, 105 and 405 seconds and kC is hidden.
  // Deleting kA therefore drops kC as well and leaves only kB, whereas the recent list keeps its
  // hidden own ID.
  f.show(deskSection::discovered);
  f.deleteOf(kA)->click();
  f.h.settle();
  EXPECT_EQ(f.s().foundDesktops, (std::vector<deskRecord>{{kB, kNow - 100}}));
}

TEST(DeskRecords, EmptyBoardsAndInvitations) {
  fixture f;
  struct row {
    deskSection section;
    bool emptyCard;
  } rows[] = {{deskSection::favorites, true},
              {deskSection::recent, true},
              {deskSection::discovered, true},
              {deskSection::invitations, false}};
  for (const row& r : rows) {
    f.show(r.section);
    EXPECT_EQ(testing::find<QWidget>(f.w().root, "emptyCard") != nullptr, r.emptyCard)
        << static_cast<int>(r.section);
    EXPECT_TRUE(f.shownIDs().empty());
  }
  // The loop ends on the invitations board, so that is the board looked at here and used in the
  // next steps.
  EXPECT_FALSE(testing::find<QPushButton>(f.w().root, "clearHistory"));

  // Invitations: a pasted invitation added by Enter; the own ID refused; copy and its label.
  auto* entry = testing::find<QLineEdit>(f.w().root, "boardEntry");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->text(), "");
  EXPECT_EQ(entry->placeholderText(), "Paste an invitation");
  entry->setText("ORVU ZEDUVOR / 222 333 444 555");
  QTest::keyClick(entry, Qt::Key_Return);
  f.h.settle();
  EXPECT_EQ(f.s().invitations, (std::vector<deskRecord>{{kB, kNow}}));
  EXPECT_EQ(f.shownIDs(), (std::vector<std::string>{kB}));
  // Looked up again because the add has changed the board, and the earlier entry may have gone
  // with its old content.
  entry = testing::find<QLineEdit>(f.w().root, "boardEntry");
  // The text has the right form of an invitation, so only the own-ID rule can refuse it.
  entry->setText(kit::Q(invitationText(f.w().id)));
  testing::find<QPushButton>(f.w().root, "addInvitation")->click();
  f.h.settle();
  EXPECT_NE(f.dialogText().find("Remote ID"), std::string::npos);
  EXPECT_EQ(f.s().invitations.size(), 1u);
  f.closeDialogs();
  auto* copy = testing::find<QPushButton>(f.w().root, "copyInvitation");
  ASSERT_TRUE(copy && copy->isEnabled());
  copy->click();
  EXPECT_EQ(kit::Utf8(QGuiApplication::clipboard()->text()), invitationText(f.w().id));
  EXPECT_EQ(copy->text(), "Copied");

  // Recent sessions with an entry offer "Clear history"; the keep check shows noRecent inverted.
  saveDeskList(f.prefs(), key::deskRecent, {{kC, 5}});
  f.show(deskSection::recent);
  EXPECT_TRUE(testing::find<QPushButton>(f.w().root, "clearHistory"));
  auto* keep = testing::find<QCheckBox>(f.w().root, "keepRecent");
  ASSERT_TRUE(keep);
  EXPECT_TRUE(keep->isChecked());
  // The box starts checked because noRecent is not set; unchecking it must store true.
  keep->click();
  EXPECT_TRUE(f.prefs().Bool(key::noRecent));
}

TEST(DeskRecords, FavoritesEntryAddsAndRefuses) {
  fixture f;
  // The board's entry takes over the text as typed, hyphens included; it becomes the plain ID
  // 333444555666 only when it is added.
  f.w().entry->setText("333-444-555-666");
  f.show(deskSection::favorites);
  auto* entry = testing::find<QLineEdit>(f.w().root, "boardEntry");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->text(), "333-444-555-666") << "starts with the home page's entry";
  QTest::keyClick(entry, Qt::Key_Return);
  f.h.settle();
  EXPECT_EQ(f.stored(key::deskFavorites), (std::vector<deskRecord>{{kC, kNow}}));
  entry = testing::find<QLineEdit>(f.w().root, "boardEntry");
  // Five digits are too few, so the dialog must open and the one stored favorite stay alone.
  entry->setText("12345");
  testing::find<QPushButton>(f.w().root, "addFavorite")->click();
  f.h.settle();
  EXPECT_NE(f.dialogText().find("Remote ID"), std::string::npos);
  EXPECT_EQ(f.stored(key::deskFavorites).size(), 1u);
}

TEST(DeskRecords, FirstPictureRemembersUnlessNoRecent) {
  fixture f;
  saveDeskList(f.prefs(), key::deskRecent, {{kA, 5}, {kB, 4}});
  // Uses the time passed in, not the fake clock. kB was second with time 4 and must move to the
  // front with the new time, without a second entry.
  rememberDesktop(f.s(), kB, 1700000000);
  EXPECT_EQ(f.stored(key::deskRecent), (std::vector<deskRecord>{{kB, 1700000000}, {kA, 5}}));
  // The setting stops new entries but does not clear the list: the two records stored before
  // remain.
  f.prefs().SetBool(key::noRecent, true);
  rememberDesktop(f.s(), kC, 1700000001);
  EXPECT_EQ(f.stored(key::deskRecent).size(), 2u);
}

// ---- news ----

TEST(News, TenCardsAndTheVersionTitle) {
  // One interface whose lookup language is switched: the cards follow it, the first title not.
  {
    fixture f({.version = "3.4.5-beta"});
    for (const i18n::Language& l : i18n::Languages()) {
      std::string lang(l.code);
      // Changes the lookup language in place, so each round builds its cards from the same
      // workspace in another language.
      f.s().ui.T.Locale = lang;
      std::vector<boardCard> cards = newsCards(f.w());
      ASSERT_EQ(cards.size(), 10u) << lang;
      EXPECT_EQ(cards[0].title, "ORVU ZEDUVOR 3.4.5-beta") << lang;
      // A missing translation would fall back to the English title and be caught here.
      if (lang != "en") {
        EXPECT_NE(cards[5].title, "How do I connect?") << lang;
      }
      // These cards are never put on a board, so nothing else frees their bodies.
      for (auto& c : cards) delete c.body;
    }
  }
  // A new interface, because the language of the one above was left at the last one tried.
  fixture f;
  f.show(deskSection::news);
  struct row {
    int button;
    int page;             // settings page opened, or -1
    deskSection section;  // section shown after
  } rows[] = {{0, 15, deskSection::news}, {1, 2, deskSection::news},         {2, -1, deskSection::discovered},
              {3, 4, deskSection::news},  {4, 7, deskSection::news},         {6, 5, deskSection::news},
              {7, 6, deskSection::news},  {8, -1, deskSection::invitations}, {9, 5, deskSection::news}};
  for (const row& r : rows) {
    // A settings page takes the remote tab's place: the workspace is built again.
    openWorkspace(f.s(), deskSection::news);
    f.h.settle();
    auto name = QString("newsButton%1").arg(r.button);
    auto* b = f.w().root->findChild<QPushButton*>(name);
    ASSERT_TRUE(b) << r.button;
    b->click();
    f.h.settle();
    // The harness function gives -99 when no settings page is shown, which the rows that stay in
    // the workspace rely on.
    EXPECT_EQ(testing::shownSettingsPage(f.h.window()), r.page == -1 ? -99 : r.page) << r.button;
    // Only rows without a settings page compare their section. For the others the workspace is
    // gone, so f.w() must not be called.
    if (r.page == -1) {
      ASSERT_TRUE(f.s().workspace) << r.button;
      EXPECT_EQ(f.w().section, r.section) << r.button;
    } else {
      EXPECT_FALSE(f.s().workspace) << r.button;
    }
  }
}

// ---- wake-on-LAN ----

TEST(Wake, PayloadTable) {
  // Mixes upper and lower case digits, which must give the same bytes.
  auto [packet, err] = wakePayload("00:1a:2B:3c:4D:5e");
  ASSERT_FALSE(err);
  ASSERT_EQ(packet.size(), kWakePacketSize);
  const std::vector<uint8_t> mac = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  for (size_t i = 0; i < 6; i++) EXPECT_EQ(packet[i], 0xFF);
  // Copy n fills bytes 6 + 6n to 11 + 6n: copy 0 is bytes 6 to 11, copy 15 is bytes 96 to 101.
  // With the six leading 0xFF bytes the packet is 102 bytes long.
  for (size_t copy = 0; copy < 16; copy++)
    EXPECT_EQ(std::vector<uint8_t>(packet.begin() + 6 + copy * 6, packet.begin() + 12 + copy * 6),
              mac)
        << copy;
  struct row {
    const char* text;
    bool ok;
  } rows[] = {
      {"00-1A-2B-3C-4D-5E", true},
      {"001a.2b3c.4d5e", true},
      {"001A.2B3C.4D5E", true},
      {"01:1a:2b:3c:4d:5e", false},  // a group address
      {"ff:ff:ff:ff:ff:ff", false},  // broadcast is a group address too
      {"00:00:00:00:00:00", false},
      {"0000.0000.0000", false},
      {"00:1a:2b:3c:4d:5e:6f:70", false},  // 8 bytes parse but are refused
      {"001a.2b3c.4d5e.6f70", false},
      {"00:1a:2b:3c:4d", false},
      {"00:1a-2b:3c:4d:5e", false},  // mixed separators
      {"00:1a:2b:3c:4d:5g", false},
      {"0:1a:2b:3c:4d:5e", false},
      {"001a2b3c4d5e", false},
      {"", false},
  };
  // Accepted rows all write the same address in another notation, so each must give the packet
  // built above. Of the refused ones, "01:…" has the lowest bit of its first byte set,
  // "00:1a:2b:3c:4d" has five groups, and "001a2b3c4d5e" has no separators and, at 12 characters,
  // is shorter than any accepted form.
  for (const row& r : rows) {
    auto [p, e] = wakePayload(r.text);
    EXPECT_EQ(!e, r.ok) << r.text;
    if (r.ok) {
      EXPECT_EQ(p, packet) << r.text;
    } else {
      EXPECT_TRUE(base::Is(e, ErrInvalidDevice)) << r.text;
    }
  }
}

TEST(Wake, PageRefusesABadMACAndAnAddressOutsideTheNetworks) {
  fixture f;
  QWidget* page = wakePanel(f.s());
  page->setParent(f.h.window());
  auto* status = testing::find<QLabel>(page, "wakeStatus");
  EXPECT_EQ(status->text(), "");
  // Both entries are unusable at this point, the MAC being empty. The message must be about the
  // MAC, since it is checked before the address is looked at.
  testing::find<QLineEdit>(page, "wakeAddress")->setText("8.8.8.8");
  testing::find<QPushButton>(page, "wakeSend")->click();
  EXPECT_EQ(status->text(), "Check the MAC address.");
  testing::find<QLineEdit>(page, "wakeMAC")->setText(" 02:1a:2b:3c:4d:5e ");
  testing::find<QPushButton>(page, "wakeSend")->click();
  EXPECT_EQ(status->text(), "Check the local network and IPv4 address.");
  delete page;
}

// ---- own ID card ----

std::string readID(const std::string& profile) {
  // Reads the first line only, without its line feed. If the file can't be opened the result is
  // "", which the length check in the test below would catch.
  std::ifstream in(profile + "/" + std::string(deviceid::fileName));
  std::string s;
  std::getline(in, s);
  return s;
}

TEST(OwnID, CopyChangeAndChangedElsewhere) {
  fixture f;
  std::string profile = config::Dir();
  std::string id = readID(profile);
  ASSERT_EQ(id.size(), 12u);

  QWidget* page = idSettings(f.s());
  page->setParent(f.h.window());
  page->show();
  EXPECT_EQ(kit::Utf8(testing::find<QLabel>(page, "idText")->text()), deviceid::Display(id));
  testing::find<QPushButton>(page, "idCopy")->click();
  // The clipboard gets the ID as stored in the file, while the label shows the form made by
  // deviceid::Display.
  EXPECT_EQ(kit::Utf8(QGuiApplication::clipboard()->text()), id);
  EXPECT_EQ(testing::find<QLabel>(page, "idCaption")->text(), "ID copied");

  // Another window changes the ID first: "ID unchanged", that ID kept.
  auto [other, err] = deviceid::Change(profile, id);
  ASSERT_FALSE(err);
  // The file now holds the other ID, but the page was built with the old one. Its change starts
  // from an ID that is no longer current, so it must fail and leave the file alone.
  auto* change = testing::find<QPushButton>(page, "changeID");
  ASSERT_TRUE(change->isEnabled());
  change->click();
  f.h.settle();
  EXPECT_NE(f.dialogText().find("The old ID will stop working."), std::string::npos);
  kit::Overlays(f.h.window()).back()->findChild<QPushButton*>("confirm")->click();
  f.h.settle();
  EXPECT_NE(f.dialogText().find("ID unchanged"), std::string::npos);
  f.closeDialogs();
  EXPECT_EQ(readID(profile), other);
  // High importance marks the tab that is shown; a change that failed must not switch to the
  // settings.
  EXPECT_NE(kit::ImportanceOf(f.s().settingsTab), kit::Importance::High)
      << "the settings tab is not shown";
  delete page;

  // A damaged ID file: the error line, "Change my ID" enabled, and a change writes a valid ID.
  { std::ofstream(profile + "/" + std::string(deviceid::fileName)) << "not an id\n"; }
  // The temporary stream above is destroyed at the end of its statement, so the damaged text is in
  // the file before the page reads it.
  page = idSettings(f.s());
  page->setParent(f.h.window());
  page->show();
  EXPECT_TRUE(testing::find<QLabel>(page, "idError"));
  change = testing::find<QPushButton>(page, "changeID");
  ASSERT_TRUE(change->isEnabled());
  change->click();
  f.h.settle();
  kit::Overlays(f.h.window()).back()->findChild<QPushButton*>("confirm")->click();
  f.h.settle();
  // No dialog remains after a successful change, unlike the "ID unchanged" one above.
  EXPECT_EQ(f.dialogText(), "");
  EXPECT_EQ(kit::ImportanceOf(f.s().settingsTab), kit::Importance::High)
      << "the settings tab shows the new ID";
  // Parsing the file again proves that a well-formed ID replaced the damaged text, and the next
  // check that it is a new one rather than the ID stored before the damage.
  auto [fresh, bad] = deviceid::Parse(readID(profile));
  EXPECT_FALSE(bad);
  EXPECT_NE(fresh, other);
  delete page;
}

}  // namespace
}  // namespace ui
