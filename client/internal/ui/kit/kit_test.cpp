#include "client/internal/ui/kit/kit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

namespace {

QApplication* app() {
  static QApplication* a = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "kit-test";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return a;
}

struct tempDir {
  std::string path;
  tempDir() {
    char t[] = "/tmp/kit-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~tempDir() { std::filesystem::remove_all(path); }
};

// A widget of a fixed minimum size.
QWidget* box(int w, int h) {
  auto* r = new kit::Rect(Qt::red, 0, QSize(w, h));
  return r;
}

TEST(Kit, StoreDefaultsAndPrivateFile) {
  app();
  tempDir d;
  std::string path = d.path + "/cfg/app/preferences.conf";
  {
    kit::Preferences p(path);
    EXPECT_FALSE(p.Bool("never"));
    EXPECT_TRUE(p.Bool("never", true));
    EXPECT_EQ(p.Int("never"), 0);
    EXPECT_EQ(p.Float("terminalText", 13), 13);
    EXPECT_EQ(p.String("never"), "");
    EXPECT_TRUE(p.StringList("never").empty());
    p.SetBool("quitOnClose", true);
    p.SetStringList("deskRecent", {"123456789012|1700000000", "234567890123|1700000001"});
    p.SetString("ownServerKey", "secret");
    p.SetFloat("terminalText", 15.5);
    p.SetInt("boardView", -1);
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((d.path + "/cfg/app").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  kit::Preferences p(path);
  EXPECT_TRUE(p.Bool("quitOnClose"));
  EXPECT_EQ(p.StringList("deskRecent").size(), 2u);
  EXPECT_EQ(p.StringList("deskRecent")[1], "234567890123|1700000001");
  EXPECT_EQ(p.String("ownServerKey"), "secret");
  EXPECT_DOUBLE_EQ(p.Float("terminalText", 13), 15.5);
  EXPECT_EQ(p.Int("boardView"), -1);
  p.Remove("ownServerKey");
  EXPECT_FALSE(p.Has("ownServerKey"));
  // A file that an older writer left readable becomes private with the next write.
  ::chmod(path.c_str(), 0644);
  p.SetBool("x", true);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Kit, LayoutsPlaceAndMirror) {
  app();
  // A border layout: left item at its width, centre filling the rest, padding between.
  QWidget* left = box(40, 10);
  QWidget* center = box(10, 10);
  QWidget* border = kit::Border(nullptr, nullptr, left, nullptr, center);
  border->resize(200, 50);
  border->layout()->activate();
  int pad = 6;  // the toolkit theme's padding
  EXPECT_EQ(left->geometry(), QRect(0, 0, 40, 50));
  EXPECT_EQ(center->geometry(), QRect(40 + pad, 0, 200 - 40 - pad, 50));
  // Right to left: the same placement mirrored.
  border->setLayoutDirection(Qt::RightToLeft);
  border->layout()->activate();
  EXPECT_EQ(left->geometry(), QRect(160, 0, 40, 50));
  EXPECT_EQ(center->geometry(), QRect(0, 0, 200 - 40 - pad, 50));
  delete border;

  QWidget* a = box(10, 20);
  QWidget* b = box(30, 5);
  QWidget* v = kit::VBox({a, b}, 3);
  EXPECT_EQ(kit::MinSize(v), QSize(30, 28));
  b->hide();
  EXPECT_EQ(kit::MinSize(v), QSize(10, 20)) << "hidden objects take no room";
  delete v;

  QWidget* c = box(10, 10);
  QWidget* inset = kit::Inset(c, 1, 2, 3, 4);
  inset->resize(100, 100);
  inset->layout()->activate();
  EXPECT_EQ(c->geometry(), QRect(3, 1, 93, 97));
  EXPECT_EQ(kit::MinSize(inset), QSize(17, 13));
  delete inset;
}

TEST(Kit, LabelsArePlainText) {
  app();
  QLabel* l = kit::Label("<b>not bold</b>", {.bold = true});
  EXPECT_EQ(l->textFormat(), Qt::PlainText);
  EXPECT_EQ(l->text(), "<b>not bold</b>");
  EXPECT_TRUE(l->font().bold());
  QLabel* t = kit::Text("<i>x</i>", Qt::white, 12);
  EXPECT_EQ(t->textFormat(), Qt::PlainText);
  delete l;
  delete t;
}

TEST(Kit, ThemeIconsByName) {
  app();
  EXPECT_FALSE(kit::ThemeIcon("contentCopy", Qt::black).isNull());
  EXPECT_TRUE(kit::ThemeIcon("noSuchIcon", Qt::black).isNull());
  // Tinted: every drawn pixel takes the tint.
  QImage img = kit::ThemeIcon("contentCopy", QColor(255, 0, 0)).pixmap(32, 32).toImage();
  bool drawn = false;
  for (int y = 0; y < img.height(); ++y) {
    for (int x = 0; x < img.width(); ++x) {
      QColor c = img.pixelColor(x, y);
      if (c.alpha() > 200) {
        drawn = true;
        EXPECT_EQ(c.green(), 0);
        EXPECT_EQ(c.blue(), 0);
      }
    }
  }
  EXPECT_TRUE(drawn);
}

TEST(Kit, DirectionalIconsTurnRightToLeft) {
  app();
  auto image = [](const char* name) {
    return kit::ThemeIcon(name, Qt::black).pixmap(32, 32).toImage();
  };
  QImage forward = image("arrowForward"), back = image("arrowBack"), confirm = image("confirm");
  QGuiApplication::setLayoutDirection(Qt::RightToLeft);
  QImage forwardRtl = image("arrowForward"), backRtl = image("arrowBack"),
         confirmRtl = image("confirm");
  QGuiApplication::setLayoutDirection(Qt::LeftToRight);
  EXPECT_NE(forward, forwardRtl);
  EXPECT_EQ(forwardRtl, back);  // forward points to the left
  EXPECT_EQ(backRtl, forward);
  EXPECT_EQ(confirm, confirmRtl);  // no direction: the same drawing
}

TEST(Kit, DialogsOverTheWindow) {
  app();
  QWidget window;
  window.resize(600, 400);
  window.show();
  EXPECT_FALSE(kit::OverlayShown(&window));
  int answers = 0;
  bool last = false;
  kit::ShowCustomConfirm(
      &window, "Title", "OK", "Quit", kit::Label("text"),
      [&](bool ok) {
        ++answers;
        last = ok;
      },
      QSize(440, 170));
  ASSERT_TRUE(kit::OverlayShown(&window));
  QWidget* panel = kit::Overlays(&window)[0];
  EXPECT_EQ(panel->size(), QSize(440, 170));
  auto* dismiss = panel->findChild<QPushButton*>("dismiss");
  ASSERT_TRUE(dismiss);
  dismiss->click();
  dismiss->click();  // a second press of a closing dialog changes nothing
  EXPECT_EQ(answers, 1);
  EXPECT_FALSE(last);
  EXPECT_FALSE(kit::OverlayShown(&window));
}

TEST(Kit, WaitingHandOffNeverHangsTheQuit) {
  app();
  // Runs: the UI thread turns its loop while the worker waits.
  std::atomic<int> ran{0};
  bool answered = false;
  std::thread worker([&] { answered = kit::DoOnMainAndWait(base::Background(), [&] { ++ran; }); });
  for (int i = 0; i < 200 && !answered; ++i) {
    QApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  worker.join();
  EXPECT_TRUE(answered);
  EXPECT_EQ(ran.load(), 1);

  // Cancelled while waiting: false, and the closure never runs even when the loop turns later.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  bool result = true;
  std::thread w2([&, c = ctx] { result = kit::DoOnMainAndWait(c, [&] { ++ran; }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cancel();
  w2.join();
  QApplication::processEvents();
  EXPECT_FALSE(result);
  EXPECT_EQ(ran.load(), 1);

  // The loop ends while the worker waits: false at once.
  bool r3 = true;
  std::thread w3([&] { r3 = kit::DoOnMainAndWait(base::Background(), [&] { ++ran; }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kit::EndMainLoop();
  w3.join();
  QApplication::processEvents();
  EXPECT_FALSE(r3);
  EXPECT_EQ(ran.load(), 1);
  kit::ResumeMainLoop();
}

// Several Apps one after the other over one toolkit application, as tests make them: posting
// works again once the App that ended is gone, an older App that goes after a newer one
// started leaves the newer one's loop running, and a loop that quit stays ended.
TEST(Kit, PostingOutlivesAnEndedApp) {
  app();
  std::string dir = ::testing::TempDir();
  auto posted = [] {
    auto ran = std::make_shared<std::atomic<int>>(0);
    kit::DoOnMain([ran] { ++*ran; });
    for (int i = 0; i < 50 && *ran == 0; ++i) QApplication::processEvents();
    return ran->load();
  };
  {
    kit::App first(app(), "kit-test", dir + "/kit-prefs-1.json");
    EXPECT_EQ(posted(), 1);
  }
  EXPECT_EQ(posted(), 1) << "no App now: the toolkit's loop serves posts";

  auto older = std::make_unique<kit::App>(app(), "kit-test", dir + "/kit-prefs-2.json");
  auto newer = std::make_unique<kit::App>(app(), "kit-test", dir + "/kit-prefs-3.json");
  older.reset();
  EXPECT_EQ(posted(), 1) << "the newer App's loop runs on";

  // The current App goes while a worker waits: false, and the closure never runs.
  std::atomic<int> ran{0};
  bool result = true;
  auto [limit, stop] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
  std::thread w([&, c = limit] { result = kit::DoOnMainAndWait(c, [&] { ++ran; }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  newer.reset();
  w.join();
  QApplication::processEvents();
  stop();
  EXPECT_FALSE(result);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(posted(), 1);

  // A loop that quit stays ended, also once its App is gone.
  {
    kit::App last(app(), "kit-test", dir + "/kit-prefs-4.json");
    kit::EndMainLoop();
    EXPECT_EQ(posted(), 0);
  }
  EXPECT_EQ(posted(), 0);
  kit::ResumeMainLoop();
  EXPECT_EQ(posted(), 1);
}

}  // namespace

// Where a button paints its icon and its text, in the button's own pixels: the columns of the
// icon (pure red here) and of the text (anything neither background nor red).
struct buttonPaint {
  int iconLeft = INT_MAX, iconRight = -1, textLeft = INT_MAX, textRight = -1, width = 0;
};

buttonPaint paintOf(QPushButton* b) {
  QImage img = b->grab().toImage().convertToFormat(QImage::Format_ARGB32);
  buttonPaint p;
  p.width = img.width();
  QColor bg = img.pixelColor(img.width() / 2, 3);
  // Rows clear of the rounded corners, where the host shows through.
  for (int y = 8; y < img.height() - 8; ++y) {
    for (int x = 0; x < img.width(); ++x) {
      QColor c = img.pixelColor(x, y);
      if (c.red() > 200 && c.green() < 60 && c.blue() < 60) {
        p.iconLeft = std::min(p.iconLeft, x);
        p.iconRight = std::max(p.iconRight, x);
      } else if (std::abs(c.red() - bg.red()) + std::abs(c.green() - bg.green()) +
                     std::abs(c.blue() - bg.blue()) >
                 120) {
        p.textLeft = std::min(p.textLeft, x);
        p.textRight = std::max(p.textRight, x);
      }
    }
  }
  return p;
}

TEST(Kit, ButtonIconAndTextStayTogetherInBothDirections) {
  app();
  QPixmap red(16, 16);
  red.fill(QColor(255, 0, 0));
  struct row {
    Qt::LayoutDirection appDir, dir;  // the application's (as a language sets it), the button's
    const char* extra;                // a button's own style sheet
    int align;                        // -1 group at the leading edge, 0 centred
  } rows[] = {
      {Qt::LeftToRight, Qt::LeftToRight, "", 0},
      {Qt::RightToLeft, Qt::RightToLeft, "", 0},
      {Qt::LeftToRight, Qt::RightToLeft, "", 0},
      {Qt::RightToLeft, Qt::LeftToRight, "", 0},
      {Qt::LeftToRight, Qt::LeftToRight, "text-align: left;", -1},
      {Qt::RightToLeft, Qt::RightToLeft, "text-align: left;", -1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message()
                 << "application " << (r.appDir == Qt::RightToLeft ? "rtl" : "ltr") << ", button "
                 << (r.dir == Qt::RightToLeft ? "rtl " : "ltr ") << r.extra);
    QApplication::setLayoutDirection(r.appDir);
    // The theme's style sheet on a host, as a themed window has it.
    QWidget host;
    host.setStyleSheet(kit::StyleSheet(*kit::DefaultTheme(), kit::Variant::Light));
    host.setLayoutDirection(r.dir);
    QPushButton* b = kit::Button("Send code", QIcon(red), nullptr);
    b->setParent(&host);
    b->setStyleSheet(r.extra);
    b->setFixedSize(320, 40);
    host.resize(320, 40);
    host.show();
    buttonPaint p = paintOf(b);
    ASSERT_GE(p.iconRight, 0) << "icon painted";
    ASSERT_GE(p.textRight, 0) << "text painted";
    EXPECT_EQ(p.iconRight - p.iconLeft + 1, 16);
    // Icon and text side by side as one group, the icon first in reading order.
    int gap = r.dir == Qt::LeftToRight ? p.textLeft - p.iconRight : p.iconLeft - p.textRight;
    EXPECT_GT(gap, 0) << "icon before the text in reading order";
    EXPECT_LE(gap, 10) << "icon next to its text";
    int groupLeft = std::min(p.iconLeft, p.textLeft);
    int groupRight = std::max(p.iconRight, p.textRight);
    int leftRoom = groupLeft, rightRoom = p.width - 1 - groupRight;
    if (r.align == 0) {
      EXPECT_LE(std::abs(leftRoom - rightRoom), 6)
          << "group centred: " << leftRoom << " | " << rightRoom;
    } else {
      int lead = r.dir == Qt::LeftToRight ? leftRoom : rightRoom;
      int trail = r.dir == Qt::LeftToRight ? rightRoom : leftRoom;
      EXPECT_LT(lead, 30) << "group at the leading edge";
      EXPECT_GT(trail, 100);
    }
  }
  QApplication::setLayoutDirection(Qt::LeftToRight);
}

// The colour each kind of text is painted in under the theme's style sheet: Text keeps its own
// colour (and takes a new one), labels take the theme's, by importance.
TEST(Kit, TextColoursUnderTheStyleSheet) {
  app();
  auto theme = kit::DefaultTheme();
  QColor fg = theme->Color("foreground", kit::Variant::Light);
  QColor low = theme->Color("disabled", kit::Variant::Light);
  QColor mine(200, 30, 40), again(20, 160, 60);
  // The colour most of a label's painted pixels have, its background aside.
  auto ink = [](QWidget* w) {
    QImage img = w->grab().toImage().convertToFormat(QImage::Format_RGB32);
    std::map<QRgb, int> n;
    QRgb bg = img.pixel(0, 0);
    for (int y = 0; y < img.height(); y++) {
      for (int x = 0; x < img.width(); x++) {
        if (img.pixel(x, y) != bg) n[img.pixel(x, y)]++;
      }
    }
    QRgb best = 0;
    int most = 0;
    for (auto [c, k] : n) {
      if (k > most) best = c, most = k;
    }
    return QColor(best);
  };
  QWidget host;
  host.setStyleSheet(kit::StyleSheet(*theme, kit::Variant::Light));
  QLabel* text = kit::Text("████", mine, 30, true);
  QLabel* plain = kit::Label("████", {.size = "headingText"});
  QLabel* quiet = kit::Label("████", {.importance = kit::Importance::Low, .size = "headingText"});
  QWidget* box = kit::VBox({text, plain, quiet});
  box->setParent(&host);
  host.resize(300, 200);
  host.show();
  box->resize(300, 200);
  EXPECT_EQ(ink(text).name().toStdString(), mine.name().toStdString());
  EXPECT_EQ(ink(plain).name().toStdString(), fg.name().toStdString());
  EXPECT_EQ(ink(quiet).name().toStdString(), low.name().toStdString());
  kit::SetTextColor(text, again);
  EXPECT_EQ(ink(text).name().toStdString(), again.name().toStdString());
  // Any label takes a colour of its own the same way.
  kit::SetTextColor(plain, again);
  EXPECT_EQ(ink(plain).name().toStdString(), again.name().toStdString());
}

// A theme that paints its texts in one colour.
class inkTheme final : public kit::Theme {
 public:
  explicit inkTheme(QColor ink) : ink_(ink) {}
  QColor Color(std::string_view name, kit::Variant v) const override {
    if (name == "foreground") return ink_;
    return kit::DefaultTheme()->Color(name, v);
  }
  QFont Font(const kit::TextStyle& s) const override { return kit::DefaultTheme()->Font(s); }
  QIcon Icon(std::string_view name) const override { return kit::DefaultTheme()->Icon(name); }
  float Size(std::string_view name) const override { return kit::DefaultTheme()->Size(name); }

 private:
  QColor ink_;
};

// A window built under held style sheets: nothing is styled while its parts are put together,
// the sheets (a theme installed meanwhile included) arrive with the release, scopes and scrolls
// made meanwhile take theirs then, and the result looks as it does when built unheld.
TEST(Kit, StyleSheetsHeldWhileAWindowIsBuilt) {
  app();
  kit::App a(app(), "kit-test", ::testing::TempDir() + "/kit-prefs-held.json");
  a.SetTheme(kit::DefaultTheme());
  const QString before = app()->styleSheet();
  ASSERT_FALSE(before.isEmpty());

  a.HoldStyleSheets();
  EXPECT_TRUE(app()->styleSheet().isEmpty());
  auto theme = std::make_shared<inkTheme>(QColor(10, 20, 200));
  a.SetTheme(theme);
  EXPECT_TRUE(app()->styleSheet().isEmpty()) << "a theme installed meanwhile waits too";

  QColor red(220, 20, 20);
  QLabel* inScope = kit::Label("████", {.size = "headingText"});
  kit::ThemeScope* scope = kit::Override(inScope, std::make_shared<inkTheme>(red));
  QLabel* plain = kit::Label("████", {.size = "headingText"});
  QWidget* rows = kit::VBox({plain, scope, box(10, 400)});
  kit::Scroll* scroll = kit::VScroll(rows);
  // A scope that goes before the release is skipped there.
  delete kit::Override(kit::Label("gone"), std::make_shared<inkTheme>(red));
  QWidget window;
  window.setLayout(new kit::StackLayout);
  window.layout()->addWidget(scroll);
  kit::ShowInParent(scroll);

  EXPECT_EQ(scroll->content(), rows);
  EXPECT_EQ(scroll->widget(), nullptr) << "the content is taken in at the release";
  EXPECT_TRUE(scope->styleSheet().isEmpty());
  EXPECT_FALSE(inScope->testAttribute(Qt::WA_WState_Polished));
  EXPECT_FALSE(plain->testAttribute(Qt::WA_WState_Polished));

  a.HoldStyleSheets();  // holds nest
  a.ReleaseStyleSheets();
  EXPECT_TRUE(app()->styleSheet().isEmpty());
  a.ReleaseStyleSheets();
  EXPECT_EQ(app()->styleSheet(), kit::StyleSheet(*theme, a.SystemVariant()));
  EXPECT_FALSE(scope->styleSheet().isEmpty());
  EXPECT_EQ(scroll->widget(), rows);
  EXPECT_EQ(scroll->content(), rows);
  EXPECT_GE(scroll->minimumSizeHint().width(), kit::MinSize(rows).width());

  window.resize(300, 200);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_TRUE(rows->isVisible());
  auto painted = [](QWidget* w, QColor c) {
    QImage img = w->grab().toImage().convertToFormat(QImage::Format_RGB32);
    int n = 0;
    for (int y = 0; y < img.height(); y++) {
      for (int x = 0; x < img.width(); x++) n += QColor(img.pixel(x, y)) == c;
    }
    return n;
  };
  EXPECT_GT(painted(inScope, red), 0) << "the scope's sheet paints its texts";
  EXPECT_EQ(painted(plain, red), 0);
  EXPECT_GT(painted(plain, QColor(10, 20, 200)), 0) << "the theme installed while held";

  // Unheld, work for the release runs at once.
  bool ran = false;
  a.WhenReleased(&window, kit::App::Held::Sheet, [&] { ran = true; });
  EXPECT_TRUE(ran);
  a.SetTheme(kit::DefaultTheme());
  EXPECT_EQ(app()->styleSheet(), before);
}

// ShowInParent leaves a widget whose parent is not up to come up with it, and shows one at once
// in a parent on screen or one that was hidden.
TEST(Kit, ShowInParentWaitsForTheParent) {
  app();
  QWidget parent;
  parent.setLayout(new kit::StackLayout);
  QWidget* child = box(20, 20);
  parent.layout()->addWidget(child);
  kit::ShowInParent(child);
  EXPECT_FALSE(child->testAttribute(Qt::WA_WState_Polished)) << "not styled before its window";
  EXPECT_FALSE(kit::Hidden(child));
  parent.show();
  EXPECT_TRUE(child->isVisible());

  QWidget* later = box(20, 20);
  parent.layout()->addWidget(later);
  kit::ShowInParent(later);
  EXPECT_TRUE(later->isVisible());

  later->hide();
  parent.hide();
  kit::ShowInParent(later);
  parent.show();
  EXPECT_TRUE(later->isVisible()) << "a hidden widget is shown again";
}
