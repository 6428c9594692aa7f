/*
 * Drives the palette as a user would, through typing, Return, clicks and the real shortcut, and
 * checks the layout arithmetic of its dialog and header row. Most tests start a harness, act on
 * its window, call settle so that queued work finishes, and then look widgets up by object name.
 * Those lookups are repeated after each reopening, since every palette has its own widgets. The
 * header row test needs only the Qt application and bare blocks of known size.
 */
#include "client/internal/ui/app/palette.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QShortcut>
#include <QTest>

#include "client/internal/ui/app/shell.h"
#include "client/internal/ui/testing/harness.h"

namespace ui {
namespace {

// The entries the palette shows now, in order.
std::vector<QWidget*> shown(QWidget* window) {
  std::vector<QWidget*> out;
  QWidget* list = testing::find<QWidget>(window, "quickList");
  if (!list) return out;
  // The cast relies on the list being built by kit::VBox, whose layout gives its widgets in order.
  for (QWidget* w : static_cast<kit::Layout*>(list->layout())->widgets()) {
    if (!kit::Hidden(w)) out.push_back(w);
  }
  return out;
}

// Matches are buttons and the "No matches" line is a label; any other widget gives an empty text.
std::string textOf(QWidget* w) {
  if (auto* b = qobject_cast<QPushButton*>(w)) return kit::Utf8(b->text());
  if (auto* l = qobject_cast<QLabel*>(w)) return kit::Utf8(l->text());
  return {};
}

// The steps share one harness and build on each other: the section opened by the first is what the
// failed search must leave unchanged.
TEST(Palette, FiltersAndOpensTheFirstMatch) {
  testing::harness h;
  appState& s = h.s();
  ASSERT_TRUE(s.workspace);

  quickAccess(s);
  auto* field = testing::find<QLineEdit>(s.window, "quickSearch");
  ASSERT_TRUE(field);
  // A widget in a window that is not visible cannot hold the focus, so that case is accepted.
  EXPECT_TRUE(field->hasFocus() || !s.window->isVisible());
  EXPECT_EQ(shown(s.window).size(), 1u + 6u + 16u) << "the empty text shows every entry";
  EXPECT_EQ(textOf(shown(s.window)[0]), "New connection");

  // "fav": Favorites first; Return opens section 2 and closes the palette.
  field->setText("fav");
  ASSERT_FALSE(shown(s.window).empty());
  EXPECT_EQ(textOf(shown(s.window)[0]), "Favorites");
  QTest::keyClick(field, Qt::Key_Return);
  h.settle();
  EXPECT_FALSE(kit::OverlayShown(s.window));
  ASSERT_TRUE(s.workspace);
  EXPECT_EQ(s.workspace->section, deskSection::favorites);

  // Blanks around the text and capitals still match.
  quickAccess(s);
  // The field of the first palette went with its dialog, so the new one has to be looked up.
  field = testing::find<QLineEdit>(s.window, "quickSearch");
  field->setText(" NEWS ");
  ASSERT_EQ(shown(s.window).size(), 1u);
  EXPECT_EQ(textOf(shown(s.window)[0]), "News");

  // Nothing matches: "No matches", and Return does nothing.
  field->setText("zzz-nothing");
  ASSERT_EQ(shown(s.window).size(), 1u);
  EXPECT_EQ(shown(s.window)[0]->objectName(), "noMatches");
  EXPECT_EQ(textOf(shown(s.window)[0]), "No matches");
  QTest::keyClick(field, Qt::Key_Return);
  h.settle();
  EXPECT_TRUE(kit::OverlayShown(s.window)) << "the palette stays";
  EXPECT_EQ(s.workspace->section, deskSection::favorites);

  // Return on the empty text runs "New connection": the overview with an empty ID entry.
  ASSERT_TRUE(s.workspace->entry);
  // Filled beforehand, so that finding the entry empty later proves that the action cleared it.
  s.workspace->entry->setText("123 456 789 012");
  // Going from "zzz-nothing" to an empty text triggers a refill, which makes "New connection" the
  // first match again.
  field->setText("");
  QTest::keyClick(field, Qt::Key_Return);
  h.settle();
  EXPECT_FALSE(kit::OverlayShown(s.window));
  EXPECT_EQ(s.workspace->section, deskSection::workspace);
  // Read again from the workspace, because opening the section may have replaced the entry.
  ASSERT_TRUE(s.workspace->entry);
  EXPECT_TRUE(s.workspace->entry->text().isEmpty()) << "a new connection starts empty";

  // A tap on an entry of a filtered list opens it.
  quickAccess(s);
  testing::find<QLineEdit>(s.window, "quickSearch")->setText("about");
  ASSERT_EQ(shown(s.window).size(), 1u);
  qobject_cast<QPushButton*>(shown(s.window)[0])->click();
  h.settle();
  EXPECT_FALSE(kit::OverlayShown(s.window));
  QWidget* page = testing::find<QWidget>(s.window, "settingsPage");
  ASSERT_TRUE(page);
  // Pages count from 0, so 15 is the last of the sixteen settings entries.
  EXPECT_EQ(page->property("page").toInt(), 15);
}

// Follows one window through the shortcut's cases: header rebuilt, palette open, another dialog
// open, and no workspace.
TEST(Palette, ShortcutOnlyWhenAllowed) {
  testing::harness h;
  appState& s = h.s();
  s.window->show();
  auto shortcuts = s.window->findChildren<QShortcut*>("quickAccessShortcut");
  ASSERT_EQ(shortcuts.size(), 1u);
  EXPECT_EQ(shortcuts[0]->key(), QKeySequence(Qt::CTRL | Qt::Key_K));

  // Rebuilding the header binds the shortcut once again, never twice.
  buildAppShell(s);
  showRemoteTab(s);
  h.settle();
  EXPECT_EQ(s.window->findChildren<QShortcut*>("quickAccessShortcut").size(), 1u);
  auto* keys = testing::find<QLabel>(s.window, "quickAccessKeys");
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->text(), QKeySequence(Qt::CTRL | Qt::Key_K).toString(QKeySequence::NativeText));
  // Holds where the native text spells out the modifier; macOS uses symbols.
  EXPECT_EQ(keys->text(), "Ctrl+K");

  s.window->activateWindow();
  // Shortcuts fire only in the active window, so sending the key earlier would make the test
  // depend on timing.
  ASSERT_TRUE(QTest::qWaitForWindowActive(s.window));
  QTest::keyClick(s.window->windowHandle(), Qt::Key_K, Qt::ControlModifier);
  h.settle();
  ASSERT_EQ(kit::Overlays(s.window).size(), 1u) << "Ctrl+K opens the palette";
  EXPECT_TRUE(testing::find<QLineEdit>(s.window, "quickSearch"));
  // With a dialog open, Ctrl+K adds nothing.
  QTest::keyClick(s.window->windowHandle(), Qt::Key_K, Qt::ControlModifier);
  h.settle();
  EXPECT_EQ(kit::Overlays(s.window).size(), 1u);
  testing::find<QPushButton>(kit::Overlays(s.window)[0], "dismiss")->click();
  h.settle();
  EXPECT_FALSE(kit::OverlayShown(s.window));

  // Another dialog open: nothing.
  kit::ShowInformation(s.window, "Other", "text", "OK");
  quickAccess(s);
  EXPECT_EQ(kit::Overlays(s.window).size(), 1u);
  // One overlay alone could also mean that the palette had replaced the dialog; this rules that
  // out.
  EXPECT_FALSE(testing::find<QLineEdit>(s.window, "quickSearch"));
  testing::find<QPushButton>(kit::Overlays(s.window)[0], "confirm")->click();
  h.settle();

  // No remote page: nothing.
  setContentPane(s, new QWidget);
  // The shortcut stays bound to the window after the pane is replaced, so the key still reaches
  // quickAccess, which returns because there is no workspace.
  ASSERT_FALSE(s.workspace);
  QTest::keyClick(s.window->windowHandle(), Qt::Key_K, Qt::ControlModifier);
  h.settle();
  EXPECT_FALSE(kit::OverlayShown(s.window));
}

// The small canvas takes the window-minus-32 branch (400 - 32 = 368, 300 - 32 = 268), the large
// one reaches both caps.
TEST(Palette, DialogSizeFollowsTheCanvas) {
  struct row {
    int w, h, wantW, wantH;
  } rows[] = {{400, 300, 368, 268}, {1180, 720, 410, 390}};
  for (const row& r : rows) {
    testing::harness h;
    // The canvas of the Part's example, below the window's own minimum size.
    h.window()->layout()->setSizeConstraint(QLayout::SetNoConstraint);
    // Needed together with the lifted constraint: a remaining minimum would enlarge the 400 by 300
    // request, and the size check below would stop the test.
    h.window()->setMinimumSize(0, 0);
    h.window()->resize(r.w, r.h);
    h.settle();
    ASSERT_EQ(h.window()->size(), QSize(r.w, r.h));
    quickAccess(h.s());
    h.settle();
    auto overlays = kit::Overlays(h.window());
    ASSERT_EQ(overlays.size(), 1u);
    EXPECT_EQ(overlays[0]->size(), QSize(r.wantW, r.wantH)) << r.w << "x" << r.h;
  }
}

// A fixed-size object for layout tests.
QWidget* block(int w, int h) {
  auto* b = new QWidget;
  b->setMinimumSize(w, h);
  return b;
}

// The three widths cover the cap, the range between and the hidden pill. At 600 the formula gives
// 264, cut to 258, at x (600 - 258) / 2 = 171; at 500 it gives 164, below the 172 needed.
TEST(Palette, HeaderRowCentresThePill) {
  testing::qtApp();
  struct row {
    int W;
    bool shown;
    int x, width;
  } rows[] = {{600, true, 171, 258}, {520, true, 168, 184}, {500, false, 0, 0}};
  for (Qt::LayoutDirection dir : {Qt::LeftToRight, Qt::RightToLeft}) {
    for (const row& r : rows) {
      QWidget* left = block(150, 20);
      QWidget* right = block(120, 24);
      QWidget* pill = block(40, 10);
      std::unique_ptr<QWidget> bar(kit::Container(new appBar, {left, right, pill}));
      bar->setLayoutDirection(dir);
      bar->resize(r.W, 40);
      // Called directly because the bar is never shown; this runs both the visibility decision and
      // the placement at once.
      bar->layout()->setGeometry(QRect(0, 0, r.W, 40));
      std::string where = std::to_string(r.W) + (dir == Qt::RightToLeft ? " rtl" : " ltr");
      EXPECT_EQ(!kit::Hidden(pill), r.shown) << where;
      bool rtl = dir == Qt::RightToLeft;
      // Groups are centred vertically in the 40 high bar: (40 - 20) / 2 = 10 here and (40 - 24) /
      // 2 = 8 for the right one. Right-to-left swaps their ends.
      EXPECT_EQ(left->geometry(), QRect(rtl ? r.W - 150 : 0, 10, 150, 20)) << where;
      EXPECT_EQ(right->geometry(), QRect(rtl ? 0 : r.W - 120, 8, 120, 24)) << where;
      if (r.shown) {
        int x = rtl ? r.W - r.x - r.width : r.x;
        EXPECT_EQ(pill->geometry(), QRect(x, 5, r.width, 29)) << where;
      }
    }
  }
  // The minimum height is never below 29, and the pill does not count.
  std::unique_ptr<QWidget> low(
      kit::Container(new appBar, {block(50, 10), block(60, 12), block(300, 80)}));
  // The width is 50 + 60 and a gap of 8.
  EXPECT_EQ(low->layout()->minimumSize(), QSize(118, 29));
  std::unique_ptr<QWidget> tall(
      kit::Container(new appBar, {block(50, 33), block(60, 12), block(300, 80)}));
  EXPECT_EQ(tall->layout()->minimumSize(), QSize(118, 33));
}

// Arabic brings in the right-to-left header; at this window size the pill must reach its full
// width in both languages.
TEST(Palette, PillInTheCompactHeader) {
  for (const char* language : {"en", "ar"}) {
    testing::harness h({.language = language, .width = 1180, .height = 720});
    h.window()->show();
    h.settle();
    QWidget* pill = testing::find<QWidget>(h.window(), "quickAccessPill");
    ASSERT_TRUE(pill) << language;
    EXPECT_TRUE(pill->isVisible()) << language;
    EXPECT_EQ(pill->size(), QSize(258, 29)) << language;
    // Centred in its row, in both directions.
    QWidget* row = pill->parentWidget();
    // Compares doubled values to avoid halves; an odd remainder may shift the pill by half a unit,
    // hence the tolerance of 1.
    EXPECT_LE(std::abs(2 * pill->x() + pill->width() - row->width()), 1) << language;
    testing::find<QPushButton>(pill, "quickAccess")->click();
    h.settle();
    EXPECT_TRUE(testing::find<QLineEdit>(h.window(), "quickSearch")) << language;
  }
}

}  // namespace
}  // namespace ui
