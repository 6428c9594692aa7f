/*
 * Checks the card board, the screenshot store, the system tools, the device page and the ID badge.
 * The board's geometry is tested first on the bare layout with cards of a fixed height, then
 * through real widgets in a window. What needs the application runs in a fixture, whose event loop
 * has to turn before positions, texts or dialogs are read. The system tools run on workers, so
 * those tests install recording fakes and wait for a call to appear before they judge it.
 */
#include "client/internal/ui/look/board.h"

#include <sys/stat.h>

#include <QClipboard>
#include <QFileDialog>
#include <QGuiApplication>
#include <filesystem>
#include <regex>

#include "agent/attended/deviceid/deviceid.h"
#include "base/fs.h"
#include "client/internal/openurl/openurl.h"
#include "client/internal/ui/account/account_fixture_test.h"
#include "client/internal/ui/workspace/id_badge.h"
#include "client/internal/ui/session/live/live_session.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/app/shell.h"
#include "platform/fake/openers.h"
#include "platform/fake/system_tools.h"
#include "platform/system_tools.h"

namespace ui {
namespace {

using accounttest::fixture;

// Columns per row and the first card's left edge, for cards 100 high.
struct placed {
  std::vector<int> rows;  // cards per row
  // The margin plus what centring adds: at a width of 2000 the content is 1320, so the first card
  // starts at (2000 − 1320) / 2 = 340.
  int left = 0;
  int cell = 0;  // the first card's width
  int height = 0;
};

// Runs the layout without any widgets and turns the rectangles back into rows: a card whose y
// differs from the card before it opens a new row. This relies on the cards of a row being
// consecutive and sharing one y. At least one card is needed, as the first rectangle is read at
// the end.
placed arrange(float width, int cards, bool sections = false, int mode = 0) {
  boardLayout l;
  l.sections = sections;
  l.mode = mode;
  std::vector<QRect> out(cards);
  placed p;
  // The callback ignores the card and the cell width, so the total height depends on the number of
  // rows alone.
  p.height = l.arrange(
      cards, width, [](int, int) { return 100; }, &out);
  // No card lies at −1, since the rows start at 8, so the first card opens the first row.
  int y = -1;
  for (const QRect& r : out) {
    if (r.y() != y) {
      p.rows.push_back(0);
      y = r.y();
    }
    ++p.rows.back();
  }
  p.left = out[0].x();
  p.cell = out[0].width();
  return p;
}

// Five cards are enough to tell the arrangements apart: one column gives five rows, two columns
// give 2, 2, 1, and the automatic wide board gives 2, 3. The widths come in pairs one unit apart,
// on both sides of each threshold.
TEST(Board, ColumnsAndMargins) {
  struct row {
    float width;
    bool sections;
    int mode;
    std::vector<int> rows;
    int left;
  };
  // Content width = width − 2 · margin (margin 10 below 390, else 18), at most 1320.
  const row rows[] = {
      {300, false, 0, {1, 1, 1, 1, 1}, 10},   // narrower than 340: laid out at 340
      {389, false, 0, {1, 1, 1, 1, 1}, 10},   // margin 10
      {390, false, 0, {1, 1, 1, 1, 1}, 18},   // margin 18
      {755, false, 0, {1, 1, 1, 1, 1}, 18},   // content 719
      {756, false, 0, {2, 2, 1}, 18},         // content 720
      {1045, false, 0, {2, 2, 1}, 18},        // content 1009
      {1046, false, 0, {2, 3}, 18},           // content 1010: two, then three
      {2000, false, 0, {2, 3}, 340},          // content 1320, centred
      {2000, true, 2, {1, 1, 1, 1, 1}, 340},  // list
      {2000, true, 1, {2, 2, 1}, 340},        // two columns, never three
      {755, true, 1, {1, 1, 1, 1, 1}, 18},    // two columns from 720 only
      {2000, true, 7, {2, 3}, 340},           // any other value: automatic
      {2000, false, 2, {2, 3}, 340},          // the settings overview ignores boardView
  };
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::Message()
                 << r.width << " sections=" << r.sections << " mode=" << r.mode);
    placed p = arrange(r.width, 5, r.sections, r.mode);
    EXPECT_EQ(p.rows, r.rows);
    EXPECT_EQ(p.left, r.left);
  }
  // Cells share the content width with gaps of 14; rows are 100 high with gaps of 14 after 8.
  placed wide = arrange(1046, 5);
  // 498. The first card sits in the row of two, so the narrower cells of the row of three are not
  // measured here.
  EXPECT_EQ(wide.cell, (1010 - 14) / 2);
  // 8 + 2 · 114 = 236: the gap of 14 is counted below the last row too.
  EXPECT_EQ(wide.height, 8 + 2 * (100 + 14));
  EXPECT_EQ(arrange(0, 3).height, 8 + 3 * (100 + 14)) << "before the first layout: one column";
}

// Arranges the same kind of cards twice, with a workspace whose preference asks for a list and
// then without one, to show that only the first board follows the preference.
TEST(Board, ArrangeBoardOnAWorkspace) {
  fixture f({.prefs = [](kit::Preferences& p) { p.SetInt(key::boardView, 2); }});
  appState& s = f.s();
  ASSERT_TRUE(s.workspace);
  std::vector<boardCard> cards;
  for (int i = 0; i < 4; ++i) {
    cards.push_back({s.app->CurrentTheme()->Icon("settings"), "Card " + std::to_string(i),
                     kit::Label("body"), nullptr});
  }
  QWidget* board = arrangeBoard(s, s.workspace.get(), cards);
  // The workspace's scroll already holds the board here, before the pane is set.
  EXPECT_EQ(s.workspace->scroll->content()->objectName(), "board");
  setContentPane(s, board);
  // Wide enough for several columns, as the second board below shows at the same size, so the list
  // can only come from the preference.
  f.window()->resize(1180, 720);
  f.h->settle();
  auto panels = board->findChildren<QWidget*>("boardCard");
  ASSERT_EQ(panels.size(), 4u);
  // The first and the fourth card are compared because they share a left edge only in a single
  // column: with two columns, or two and then three, the fourth card stands in the second one.
  EXPECT_EQ(panels[0]->x(), panels[3]->x()) << "boardView 2 is a list at every width";
  EXPECT_GT(panels[1]->y(), panels[0]->y());
  auto titles = board->findChildren<QLabel*>("boardTitle");
  ASSERT_EQ(titles.size(), 4u);
  EXPECT_GT(titles[1]->font().pointSizeF(), titles[2]->font().pointSizeF())
      << "the first two titles are the larger ones";
  ASSERT_TRUE(s.refreshBrand);
  // Run while the cards still exist; the test asks only that re-skinning them works, not which
  // colours result.
  s.refreshBrand();

  // Without a workspace (the settings overview) the grid is automatic.
  QWidget* overview = arrangeBoard(
      s, nullptr, {{QIcon(), "A", nullptr, nullptr}, {QIcon(), "B", nullptr, nullptr}});
  setContentPane(s, overview);
  f.h->settle();
  auto two = overview->findChildren<QWidget*>("boardCard");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0]->y(), two[1]->y()) << "side by side at 1180";
}

TEST(Captures, StillsGetTheirOwnFilesAndAFailureLeavesNone) {
  // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
  // string literal.
  char t[] = "/tmp/captures-XXXXXX";
  std::string root = ::mkdtemp(t);
  // Two levels that do not exist yet, so the save has to make the parent as well as the folder.
  std::string folder = root + "/a/b";
  QImage picture(32, 24, QImage::Format_RGB32);
  picture.fill(Qt::darkCyan);
  ASSERT_FALSE(saveDesktopStill(folder, picture));
  // Saving again at once most likely falls in the same second, where only the random part of the
  // name keeps the two files apart.
  ASSERT_FALSE(saveDesktopStill(folder, picture));
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must be the owner's alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto names = base::fs::ReadDirNames(folder).value;
  ASSERT_EQ(names.size(), 2u) << "two stills in one second, two names";
  for (const auto& n : names) {
    EXPECT_TRUE(std::regex_match(n, std::regex(R"(ORVU-\d{8}-\d{6}-\d+\.png)"))) << n;
    // Reading the file back shows that it is a complete PNG; the size is compared, not the pixels.
    QImage back(QString::fromStdString(folder + "/" + n));
    EXPECT_EQ(back.size(), picture.size());
  }
  EXPECT_TRUE(saveDesktopStill(folder, QImage())) << "nothing to encode";
  EXPECT_EQ(base::fs::ReadDirNames(folder).value.size(), 2u) << "no file left behind";
  // On Linux /proc accepts no new directories, not even from root, so making the folder fails
  // whoever runs the test.
  EXPECT_TRUE(saveDesktopStill("/proc/no-such-folder", picture));
  std::filesystem::remove_all(root);
}

// Follows the preference through its states: unset, set to a relative path, removed by the button,
// and set through the dialog. The label is checked along with the stored value, since the two can
// differ.
TEST(Captures, FolderPreference) {
  fixture f;
  appState& s = f.s();
  std::string automatic = config::Dir() + "/Captures";
  EXPECT_EQ(captureDirectory(s), automatic);
  s.app->Prefs().SetString(key::captureFolder, "relative/shots");
  EXPECT_EQ(captureDirectory(s), automatic) << "a relative folder is ignored";

  QWidget* location = screenshotLocation(s);
  setContentPane(s, location);
  EXPECT_EQ(f.text("captureFolder"), automatic) << "shown as the folder it stands for";
  f.click("automaticFolder");
  // Going back to automatic removes the key instead of storing the default path, so the label can
  // name the automatic choice rather than show a folder.
  EXPECT_FALSE(s.app->Prefs().Has(key::captureFolder));
  EXPECT_EQ(f.text("captureFolder"), "Automatic · local captures");

  // The folder dialog: only a file URL with an absolute path is stored.
  f.click("chooseFolder");
  auto* dialog = f.find<QFileDialog>("captureFolderDialog");
  ASSERT_TRUE(dialog);
  // The signal is emitted by hand in place of a user's pick. The first address is absolute but not
  // a file, the second is a file URL with a relative path; each fails one of the two conditions.
  emit dialog->urlSelected(QUrl("https://example.com/shots"));
  emit dialog->urlSelected(QUrl("file:relative"));
  EXPECT_FALSE(s.app->Prefs().Has(key::captureFolder));
  emit dialog->urlSelected(QUrl::fromLocalFile("/tmp/shots"));
  EXPECT_EQ(s.app->Prefs().String(key::captureFolder), "/tmp/shots");
  EXPECT_EQ(f.text("captureFolder"), "/tmp/shots");
  dialog->reject();
}

// The system tools against fakes: the folder opener and the desktop's tools.
class SystemToolUse : public ::testing::Test {
 protected:
  // The fakes are members, so they are fully built before this body installs them, and the
  // destructor's body withdraws them before they are destroyed. A test's fixture is a local of the
  // test body and is gone by then, so it never outlives the fakes.
  SystemToolUse() {
    openurl::SetOpeners(&openers);
    platform::SetSystemTools(&tools);
  }
  ~SystemToolUse() override {
    openurl::SetOpeners(nullptr);
    platform::SetSystemTools(nullptr);
  }
  // Looks through the labels of each overlay on the main window for exactly this text; one match
  // is enough.
  bool dialogSays(fixture& f, const std::string& text) {
    for (QWidget* o : kit::Overlays(f.window())) {
      for (auto* l : o->findChildren<QLabel*>()) {
        if (kit::Utf8(l->text()) == text) return true;
      }
    }
    return false;
  }
  platform::FakeOpeners openers;
  platform::FakeSystemTools tools;
};

TEST_F(SystemToolUse, OpensTheToolOrSaysItCannot) {
  fixture f;
  appState& s = f.s();
  setContentPane(s, kit::VBox({systemPanel(s, true), systemPanel(s, false), capturePanel(s)}));
  f.click("openPrinters");
  f.click("openSound");
  f.click("openCapture");
  ASSERT_TRUE(f.until([&] { return tools.Calls().size() == 3; }));
  // The order of arrival depends on the workers, so a copy is sorted before it is compared.
  auto calls = tools.Calls();  // each on a worker of its own
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"capture", "printers", "sound"}));
  // A failure dialog would arrive after the calls were recorded, so the loop is drained before its
  // absence is checked.
  f.idle();
  EXPECT_FALSE(kit::OverlayShown(f.window()));

  tools.SetAnswer(false);
  // A word with no meaning of its own reaches the tools unchanged, and the refusal set above
  // brings up the dialog.
  openSystemTool(s, "anything");
  ASSERT_TRUE(f.until([&] { return kit::OverlayShown(f.window()); }));
  EXPECT_TRUE(dialogSays(f, "Could not open the system tool. Open it from your operating system."));
  EXPECT_EQ(tools.Calls().back(), "anything");
}

// The Record button of a session's toolbar: its problem shows over the session's window, which
// covers the main window; once that window has gone, over no window at all.
TEST_F(SystemToolUse, ASessionsRecordProblemShowsOverItsWindow) {
  fixture f;
  appState& s = f.s();
  tools.SetAnswer(false);
  for (bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "the session window closed first" : "the session window open");
    // Held by a pointer so that the second round can destroy the window in the middle of the test.
    // The content becomes its child and goes with it.
    auto win = std::make_unique<QWidget>();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto v = newScreenView(s, ctx, "123456789012", win.get(), {.canvas = canvasKind::raster});
    QWidget* content = v->build(nullptr);
    content->setParent(win.get());
    win->resize(900, 600);
    content->resize(900, 600);
    win->show();
    // Both rounds share one fake, so the second counts from the calls the first has left.
    size_t before = tools.Calls().size();
    // Turns null when the window is destroyed, so it can still be asked about after the reset.
    QPointer<QWidget> sessionWindow(win.get());
    ASSERT_TRUE(v->record);
    v->record->click();
    // The answer comes back through the event loop, which has not run since the click.
    if (gone) win.reset();
    // The tool is started even when the window has gone; only the place for the message is lost.
    ASSERT_TRUE(f.until([&] { return tools.Calls().size() == before + 1; }));
    EXPECT_EQ(tools.Calls().back(), "capture");
    if (!gone) {
      ASSERT_TRUE(f.until([&] { return kit::OverlayShown(sessionWindow); }));
      bool says = false;
      for (QWidget* o : kit::Overlays(sessionWindow)) {
        for (auto* l : o->findChildren<QLabel*>()) {
          says |= kit::Utf8(l->text()) ==
                  "Could not open the system tool. Open it from your operating system.";
        }
      }
      EXPECT_TRUE(says);
    } else {
      // Gives a late answer time to arrive, so that a dialog wrongly shown over the main window
      // would be seen below.
      f.idle();
      EXPECT_TRUE(sessionWindow.isNull());
    }
    EXPECT_FALSE(kit::OverlayShown(f.window())) << "not over the main window behind it";
    // The view is ended and its context cancelled while both are still in scope, and the loop is
    // drained before the next round starts.
    v->end();
    cancel();
    f.idle();
  }
}

TEST_F(SystemToolUse, TheCaptureFolderIsMadeBeforeItOpens) {
  fixture f;
  appState& s = f.s();
  std::string folder = captureDirectory(s);
  // If the folder were already there, the check of its permissions below would prove nothing about
  // who made it.
  ASSERT_FALSE(std::filesystem::exists(folder));
  openSystemTool(s, "folder");
  ASSERT_TRUE(f.until([&] { return !openers.Calls().empty(); }));
  EXPECT_EQ(openers.Calls()[0], (platform::FakeOpeners::Call{"open", folder}));
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The folder exists by now, so the dialog can only come from the opener's refusal.
  openers.SetAnswer(false);
  openSystemTool(s, "folder");
  ASSERT_TRUE(f.until([&] { return kit::OverlayShown(f.window()); }));
}

TEST(DevicePage, ThisDevice) {
  testing::options o;
  o.operatorOnly = false;
  fixture f(o);
  appState& s = f.s();
  showDeviceTab(s);
  f.h->settle();
  ASSERT_TRUE(f.find("devicePage"));
  EXPECT_TRUE(s.stopPane) << "the page's stop function is kept";
  EXPECT_EQ(f.text("heading"), "This device");
  EXPECT_EQ(f.text("deviceName"), "Mini Studio");
  EXPECT_FALSE(s.desktop.DeviceID.empty());
  EXPECT_TRUE(f.find("idBadge"));
  auto* details = f.find<QLabel>("deviceDetails");
  ASSERT_TRUE(details);
  // The accordion hides the box around the text and not the label itself, so the parent is asked.
  EXPECT_TRUE(kit::Hidden(details->parentWidget())) << "the accordion starts closed";
  f.click("accordionHead");
  EXPECT_FALSE(kit::Hidden(details->parentWidget()));
  EXPECT_NE(kit::Utf8(details->text()).find(s.desktop.DeviceID), std::string::npos);
  EXPECT_TRUE(f.find("restartApp"));
}

// The badge shows the digits in groups of three but copies them without spaces. An empty ID with
// an error shows a message in place of the number.
TEST(IDBadge, CopiesTheDigits) {
  fixture f;
  appState& s = f.s();
  setContentPane(s, renderID(s, "123456789012", {}));
  f.h->settle();
  EXPECT_EQ(f.text("idText"), "123 456 789 012");
  EXPECT_EQ(f.text("idCaption"), "Your ID");
  f.click("idCopy");
  EXPECT_EQ(kit::Utf8(QGuiApplication::clipboard()->text()), "123456789012");
  EXPECT_EQ(f.text("idCaption"), "ID copied");

  setContentPane(s, renderID(s, "", deviceid::ErrInvalidDesktopID));
  f.h->settle();
  EXPECT_EQ(f.text("idError"), "Cannot read this device’s ID. Check Settings.");
}

}  // namespace
}  // namespace ui
