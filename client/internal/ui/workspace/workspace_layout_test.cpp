/*
 * Checks the workspace layout, the sidebar, the tones and the home page against a test harness
 * that supplies the application state and a window. Some tests build a piece by itself and read
 * its geometry or fill at once; others click in the harness window and let it settle before they
 * look at the result. The grid arithmetic is tested apart from widgets, through arrangeHome with
 * fixed heights. Expected sizes and colours are written out as numbers, so a change to a constant
 * in the code has to be made here as well.
 */
#include "client/internal/ui/app/shell.h"
#include "client/internal/ui/workspace/workspace_layout.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>

#include "client/internal/ui/app/compact.h"
#include "client/internal/ui/workspace/home.h"
#include "client/internal/ui/testing/harness.h"
#include "client/internal/ui/look/theme.h"

namespace ui {
namespace {

// A bare widget with nothing but a minimum size, so the layout under test is the one thing that
// decides its geometry.
QWidget* block(int w, int h) {
  auto* b = new QWidget;
  b->setMinimumSize(w, h);
  return b;
}

TEST(Workspace, SidebarFromWidth862) {
  testing::harness h;
  appState& s = h.s();
  ASSERT_TRUE(s.workspace);
  auto* home = dynamic_cast<homeLayout*>(s.workspace->dashboard);
  ASSERT_TRUE(home);
  // The widths are the last narrow one, the first wide one and one well inside the wide range.
  for (int W : {861, 862, 1200}) {
    QWidget* sidebar = block(10, 10);
    QWidget* page = block(10, 10);
    // The narrow layout takes the dock's height from this minimum of 57.
    QWidget* dockObject = block(10, 57);
    std::unique_ptr<QWidget> c(kit::Container(new workspaceLayout(s.workspace),
                                              {sidebar, page, dockObject}));
    // The minimum is fixed and does not come from the children, which ask for far less here.
    EXPECT_EQ(c->layout()->minimumSize(), QSize(340, 310));
    c->resize(W, 600);
    // Calling the layout directly places the children now, without showing the container or
    // running events.
    c->layout()->setGeometry(QRect(0, 0, W, 600));
    bool wide = W >= 862;
    EXPECT_EQ(!kit::Hidden(sidebar), wide) << W;
    EXPECT_EQ(!kit::Hidden(dockObject), !wide) << W;
    if (wide) {
      EXPECT_EQ(sidebar->geometry(), QRect(0, 0, 174, 600));
      EXPECT_EQ(page->geometry(), QRect(174, 0, W - 174, 600));
      EXPECT_EQ(home->width(), W - 174);
    } else {
      EXPECT_EQ(dockObject->geometry(), QRect(0, 600 - 57, W, 57));
      EXPECT_EQ(page->geometry(), QRect(0, 0, W, 600 - 57));
      EXPECT_EQ(home->width(), W);
    }
  }
  // Another section: the home grid's width stays.
  s.workspace->section = deskSection::recent;
  // This layout is 500 wide, but the grid still has the 1026 (1200 - 174) from the last pass of
  // the loop, because the section is no longer the workspace one.
  std::unique_ptr<QWidget> c(kit::Container(new workspaceLayout(s.workspace),
                                            {block(1, 1), block(1, 1), block(1, 1)}));
  c->layout()->setGeometry(QRect(0, 0, 500, 400));
  EXPECT_EQ(home->width(), 1200 - 174);
}

// The highlighted rows of the sidebar built for the current section, by icon name.
std::vector<std::string> highlighted(QWidget* sidebar) {
  std::vector<std::string> out;
  for (QPushButton* b : sidebar->findChildren<QPushButton*>()) {
    // The account button shares the name prefix but has no highlight behind it, so it is left out.
    if (!b->objectName().startsWith("sidebar-") || b->objectName() == "sidebar-account") continue;
    // Climbs from the button over its padding container to the stack of the row, whose first item
    // is the highlight.
    auto* rect =
        dynamic_cast<kit::Rect*>(b->parentWidget()->parentWidget()->layout()->itemAt(0)->widget());
    if (!rect) continue;
    bool lit = rect->fill().alpha() > 0;
    // The fill and the "selected" property are set separately in the sidebar, so they are checked
    // against each other.
    EXPECT_EQ(lit, b->property("selected").toBool()) << kit::Utf8(b->objectName());
    // Cuts off the eight characters of "sidebar-", which leaves the icon name.
    if (lit) out.push_back(kit::Utf8(b->objectName()).substr(8));
  }
  return out;
}

TEST(Workspace, SidebarHighlight) {
  testing::harness h;
  appState& s = h.s();
  // Indexed by the number of the section, which is not the order of the rows: 1 is the news
  // section and its row "help" comes further down, under the tools. A new section needs an entry
  // here.
  const std::vector<std::string> want[] = {{"home"},    {"help"},   {"star"},
                                           {"history"}, {"signal"}, {"mail"}};
  for (int section = 0; section < kDeskSections; ++section) {
    s.workspace->section = static_cast<deskSection>(section);
    std::unique_ptr<QWidget> bar(sidebar(*s.workspace));
    EXPECT_EQ(highlighted(bar.get()), want[section]) << section;
  }
  // The rows lead where they say.
  s.workspace->section = deskSection::workspace;
  std::unique_ptr<QWidget> bar(sidebar(*s.workspace));
  struct row {
    const char* name;
    int page;
  } rows[] = {{"sidebar-shield", 5}, {"sidebar-folder", 4}, {"sidebar-account", 13}};
  for (const row& r : rows) {
    testing::find<QPushButton>(bar.get(), r.name)->click();
    // Opening a settings page may take effect after the click has returned, so the window settles
    // before it is asked which page it shows.
    h.settle();
    EXPECT_EQ(testing::shownSettingsPage(h.window()), r.page) << r.name;
  }
  EXPECT_EQ(testing::find<QLabel>(bar.get(), "sidebarVersion")->text(),
            "ORVU Zeduvor   ·   1.0.97");
}

TEST(Workspace, SidebarSectionsShowTheirPage) {
  // A width of 1180 is above the threshold of 862, so the window shows the sidebar whose buttons
  // are clicked below.
  testing::harness h({.width = 1180, .height = 720});
  appState& s = h.s();
  h.settle();
  testing::find<QPushButton>(s.window, "sidebar-star")->click();
  h.settle();
  ASSERT_TRUE(s.workspace);
  EXPECT_EQ(s.workspace->section, deskSection::favorites);
  testing::find<QPushButton>(s.window, "sidebar-help")->click();
  h.settle();
  EXPECT_EQ(s.workspace->section, deskSection::news);
  testing::find<QPushButton>(s.window, "sidebar-home")->click();
  h.settle();
  EXPECT_EQ(s.workspace->section, deskSection::workspace);
  EXPECT_TRUE(s.workspace->home && s.workspace->home->isVisible()) << "the home page is kept";
}

TEST(Workspace, DarkTonesOnTheNextBuild) {
  testing::harness h;
  appState& s = h.s();
  // Built before the switch and kept, to show below that a finished sidebar keeps its background
  // fill.
  std::unique_ptr<QWidget> lightBar(sidebar(*s.workspace));
  toneSet light = tones(s);
  EXPECT_EQ(light.secondary, QColor(93, 112, 141));
  EXPECT_EQ(secondaryHex(s), "#5d708d");
  // The setting and the installed theme are changed together, so that the state and the
  // application agree on the variant.
  s.desktop.ThemeMode = "dark";
  installTheme(s, "dark", "en");
  EXPECT_TRUE(night(s));
  toneSet dark = tones(s);
  EXPECT_EQ(dark.primary, QColor(240, 245, 254));
  EXPECT_EQ(dark.secondary, QColor(174, 189, 212));
  EXPECT_EQ(dark.accent, QColor(101, 177, 255));
  EXPECT_EQ(secondaryHex(s), "#aebdd4");
  std::unique_ptr<QWidget> darkBar(sidebar(*s.workspace));
  auto fillOf = [](QWidget* root, const char* name) {
    return dynamic_cast<kit::Rect*>(testing::find<QWidget>(root, name))->fill();
  };
  // The old sidebar is still white after the switch; the one built afterwards is dark.
  EXPECT_EQ(fillOf(lightBar.get(), "sidebarBackground"), QColor(255, 255, 255));
  EXPECT_EQ(fillOf(darkBar.get(), "sidebarBackground"), QColor(34, 36, 43));
  std::unique_ptr<QWidget> card(sheet(s, block(5, 5)));
  EXPECT_EQ(fillOf(card.get(), "sheet"), QColor(40, 44, 53));
  // The selected row's icon stays the same blue in both variants.
  EXPECT_EQ(lineIcon("home", "#267df2").Name(), "home-267df2.svg");
}

TEST(Workspace, UnknownIconIsEmpty) {
  testing::harness h;
  appState& s = h.s();
  // A name outside the icon table costs the button its icon but not its label.
  QPushButton* b = link(s, "Label", "no-such-icon", nullptr);
  EXPECT_TRUE(b->icon().isNull());
  EXPECT_EQ(b->text(), "Label");
  // The button was given no parent, so the test has to delete it.
  delete b;
  std::unique_ptr<QWidget> sym(symbol("no-such-icon", "#123456", 15));
  // The empty symbol still takes its 15 × 15, so a missing icon does not shift what stands beside
  // it.
  EXPECT_EQ(kit::MinSize(sym.get()), QSize(15, 15));
}

// ---- home grid ----

TEST(Home, Arrangement) {
  // Objects with fixed heights: 40, identity 200, connection 150, directory 190, quick 230, 30.
  auto heights = [](int i, double) -> double {
    // Indexes 5 to 8 are the four tiles and 9 is the last object. The second argument is ignored,
    // so the expected positions depend on the arrangement alone.
    const double h[] = {40, 200, 150, 190, 230, 55, 55, 55, 55, 30};
    return h[i];
  };
  // The widths come in pairs around each change. The margin grows from 12 to 19 at 450 (449 - 24 =
  // 425, 450 - 38 = 412), and the wide form starts at 676. The content stops growing at 1160, so a
  // page of 1500 has (1500 - 1160) / 2 = 170 on each side.
  struct row {
    double width;
    double X, C;
    bool wide;
    double a, b;  // identity and quick-settings widths (wide)
  } rows[] = {
      {0, 12, 306, false, 0, 0},        {330, 12, 306, false, 0, 0},
      {449, 12, 425, false, 0, 0},      {450, 19, 412, false, 0, 0},
      {675, 19, 637, false, 0, 0},      {676, 19, 638, true, 270, 262},
      {1198, 19, 1160, true, 368, 348}, {1500, 170, 1160, true, 368, 348},
  };
  for (const row& r : rows) {
    homeArrangement a = arrangeHome(r.width, heights);
    std::string at = std::to_string(r.width);
    EXPECT_DOUBLE_EQ(a.rects[0].x(), r.X) << at;
    EXPECT_DOUBLE_EQ(a.rects[0].width(), r.C) << at;
    EXPECT_DOUBLE_EQ(a.rects[0].y(), 17) << at;
    // The top margin of 17, the first object of 40 and a gap of 15 put the next row at 72.
    double y = 17 + 40 + 15;
    if (!r.wide) {
      for (int i = 1; i <= 4; ++i) {
        EXPECT_DOUBLE_EQ(a.rects[i].width(), r.C) << at << " " << i;
        EXPECT_DOUBLE_EQ(a.rects[i].y(), y) << at << " " << i;
        y += heights(i, 0) + 15;
      }
      // Two tiles share a row with one gap of 15 between them; a row of 55 and its gap make the
      // step of 70.
      double w = (r.C - 15) / 2;
      EXPECT_DOUBLE_EQ(a.rects[5].width(), w) << at;
      EXPECT_DOUBLE_EQ(a.rects[6].x(), r.X + w + 15) << at;
      EXPECT_DOUBLE_EQ(a.rects[7].y(), a.rects[5].y() + 70) << at << ": two tile rows";
      EXPECT_DOUBLE_EQ(a.rects[9].y(), a.rects[5].y() + 140) << at;
    } else {
      EXPECT_DOUBLE_EQ(a.rects[1].width(), r.a) << at;
      // The row is as high as its tallest card asks for, 200, even though the identity card itself
      // is cut to 180.
      EXPECT_DOUBLE_EQ(a.rects[1].height(), 180) << at << ": the identity card at most 180";
      EXPECT_DOUBLE_EQ(a.rects[2].height(), 200) << at << ": the connection card the row";
      EXPECT_DOUBLE_EQ(a.rects[2].x(), r.X + r.a + 15) << at;
      EXPECT_DOUBLE_EQ(a.rects[2].width(), r.C - r.a - 15) << at;
      y += 200 + 15;
      EXPECT_DOUBLE_EQ(a.rects[3].y(), y) << at;
      EXPECT_DOUBLE_EQ(a.rects[4].width(), r.b) << at;
      EXPECT_DOUBLE_EQ(a.rects[4].x(), r.X + r.C - r.b) << at;
      EXPECT_DOUBLE_EQ(a.rects[3].width(), r.C - r.b - 15) << at;
      // The directory asks for 190 and is stretched to the 230 of the quick settings beside it.
      EXPECT_DOUBLE_EQ(a.rects[3].height(), 230) << at;
      y += 230 + 15;
      EXPECT_DOUBLE_EQ(a.rects[5].y(), y) << at;
      EXPECT_DOUBLE_EQ(a.rects[8].y(), y) << at << ": one tile row";
      // Four tiles leave three gaps of 15: for a content width of 1160 each is (1160 - 45) / 4 =
      // 278.75 wide.
      EXPECT_DOUBLE_EQ(a.rects[5].width(), (r.C - 45) / 4) << at;
      EXPECT_DOUBLE_EQ(a.rects[9].y(), y + 70) << at;
    }
    EXPECT_DOUBLE_EQ(a.rects[9].width(), r.C) << at;
    EXPECT_DOUBLE_EQ(a.height, a.rects[9].y() + 30 + 15) << at;
  }
  // Below 330 the narrow arrangement at 330 with tiles of 145.5.
  EXPECT_DOUBLE_EQ(arrangeHome(100, heights).rects[5].width(), 145.5);
}

TEST(Home, GridOnThePage) {
  testing::harness h({.width = 1180, .height = 900});
  appState& s = h.s();
  h.window()->show();
  h.settle(6);
  ASSERT_TRUE(s.workspace && s.workspace->home);
  auto* layout = dynamic_cast<homeLayout*>(s.workspace->dashboard);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->width(), s.workspace->root->width() - 174);
  QWidget* identity = testing::find<QWidget>(s.workspace->home, "identityCard");
  QWidget* connection = testing::find<QWidget>(s.workspace->home, "connectionCard");
  ASSERT_TRUE(identity && connection);
  EXPECT_LE(identity->height(), 180);
  EXPECT_EQ(identity->y(), connection->y());
  EXPECT_GT(connection->x(), identity->x() + identity->width());
  // One item for each of the ten rectangles used in the arrangement test above.
  EXPECT_EQ(s.workspace->home->layout()->count(), 10);
  // Narrow: the dock, one card above the other.
  h.window()->resize(560, 900);
  h.settle(6);
  // At 560 the sidebar is gone, so the grid gets the full width of the workspace.
  EXPECT_EQ(layout->width(), s.workspace->root->width());
  EXPECT_GT(connection->y(), identity->y() + identity->height());
  EXPECT_EQ(connection->x(), identity->x());
}

TEST(Home, CopyInvitation) {
  testing::harness h;
  appState& s = h.s();
  desktopWorkspace w(s);
  w.id = "123456789012";
  auto* badge = new QLabel;
  buildHome(w, {.badge = badge, .reach = "Internet"});
  // Declared after w and so destroyed before it, as locals go in reverse order.
  std::unique_ptr<QWidget> home(w.home);
  auto* copy = testing::find<QPushButton>(home.get(), "copyInvitation");
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->isEnabled());
  copy->click();
  // The twelve digits are grouped in threes for reading.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "ORVU ZEDUVOR / 123 456 789 012");
  EXPECT_EQ(copy->text(), "Copied");
  // An ID that is not twelve digits long leaves the bare prefix.
  EXPECT_EQ(invitationText("12345"), "ORVU ZEDUVOR / ");

  desktopWorkspace failed(s);
  // Without a readable ID there is nothing to invite with, so the button must be disabled.
  buildHome(failed, {.idError = base::NewError("unreadable"), .badge = new QLabel});
  std::unique_ptr<QWidget> other(failed.home);
  EXPECT_FALSE(testing::find<QPushButton>(other.get(), "copyInvitation")->isEnabled());
}

TEST(Home, TilesLeadToTheirPages) {
  std::vector<int> opened;
  testing::harness h;
  for (const char* name : {"tile0", "tile1", "tile3"}) {
    // A settings page takes the remote tab's place: back to the home page each time.
    showRemoteTab(h.s());
    h.settle();
    testing::find<QPushButton>(h.s().workspace->home, name)->click();
    h.settle();
    opened.push_back(testing::shownSettingsPage(h.window()));
  }
  // The pages appear in the order of the clicks: tile0 opens 2, tile1 opens 5 and tile3 opens 1.
  EXPECT_EQ(opened, (std::vector<int>{2, 5, 1}));
}

}  // namespace
}  // namespace ui
