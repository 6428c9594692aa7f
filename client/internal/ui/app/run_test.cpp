/*
 * Drives start-up through the harness and checks what launch leaves behind: the road taken, the
 * window's visibility, its icon and names, the log and the first page. The pure helpers for size,
 * session and identifiers are tested directly. Options given to the harness must be complete
 * before it is constructed, since the roads are decided during construction. The last two suites
 * check that toolkit messages reach the log and that the word checker picks out the expected
 * terms.
 */
#include "client/internal/ui/app/run.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QTemporaryDir>
#include <QPushButton>
#include <algorithm>

#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/testing/harness.h"
#include "client/internal/ui/app/window.h"
#include "platform/desktop_shell.h"

namespace ui {
namespace {

// The margins are 64 across and 76 down, then each side is clamped: 1000x700 gives 936x624, while
// 300x300 would give 236x224 and is raised to 360x320, larger than the area itself. 1244x796 lands
// exactly on the upper limits. A zero on either side makes the whole area unknown, so the default
// size is used.
TEST(Run, WindowSizeRule) {
  struct row {
    float w, h;
    QSize want;
  } rows[] = {
      {1440, 900, {1180, 720}}, {1000, 700, {936, 624}}, {300, 300, {360, 320}},
      {0, 900, {1180, 720}},    {900, 0, {1180, 720}},   {1244, 796, {1180, 720}},
  };
  for (auto& r : rows) EXPECT_EQ(windowSize({r.w, r.h}), r.want) << r.w << "x" << r.h;
}

// Email and token are trimmed before the emptiness test, so blanks alone do not count as a
// session. The device name keeps only the first word, in lower case: "Mini Studio" becomes "mini"
// plus the suffix, and an empty name falls back to "device".
TEST(Run, PersistedSessionAndIdentifiers) {
  config::Desktop d;
  EXPECT_FALSE(hasPersistedSession(nullptr));
  d.Email = "a@b.c";
  d.Token = "t";
  EXPECT_TRUE(hasPersistedSession(&d));
  d.Email = "   ";
  EXPECT_FALSE(hasPersistedSession(&d));
  d.Email = "a@b.c";
  d.Token = " \t";
  EXPECT_FALSE(hasPersistedSession(&d));
  EXPECT_EQ(appIdentifier(true), "com.orvu.zeduvor.preview");
  EXPECT_EQ(appIdentifier(false), "com.orvu.zeduvor");
  EXPECT_EQ(safeDeviceID("Mini Studio"), "mini-mac");
  EXPECT_EQ(safeDeviceID(""), "device-mac");
}

bool hasLine(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// The three roads over the fake desktop shell, with what each leaves in the log and on screen.
TEST(Run, Roads) {
  struct row {
    const char* name;
    // Sign-in needs the tray as well as the sign-in start. The animation needs animations on,
    // reduced motion off and the preference on; failing one of them gives the plain road.
    bool tray, signIn, reduceMotion, animations, playStartup;
    road want;
    // Expected both for the real window and for the background state's own flag, which must agree.
    bool shown;
  } rows[] = {
      {"sign-in", true, true, false, true, true, road::signIn, false},
      {"sign-in needs a menu-bar item", false, true, false, true, true, road::animation, true},
      {"animation", false, false, false, true, true, road::animation, true},
      {"reduce motion", false, false, true, true, true, road::plain, true},
      {"no animations", false, false, false, false, true, road::plain, true},
      {"playStartup off", false, false, false, true, false, road::plain, true},
  };
  for (auto& r : rows) {
    int frames = 0;
    testing::options o;
    o.trayAvailable = r.tray;
    o.signIn = r.signIn;
    o.reduceMotion = r.reduceMotion;
    o.animations = r.animations;
    bool play = r.playStartup;
    o.prefs = [play](kit::Preferences& p) {
      // Written only when off, so the other rows run on the preference's default of true.
      if (!play) p.SetBool(key::playStartup, false);
    };
    // Takes the place of the real animation: the starter counts its run and ends at once, calling
    // done with a new widget as the last frame. That call is what builds the shell on this road.
    o.startup = [&frames](std::function<void(QWidget*)> done) {
      auto* raster = new QWidget;
      raster->setObjectName("startupRaster");
      return std::make_pair(raster, std::function<void()>([&frames, done] {
                              ++frames;
                              done(new QWidget);
                            }));
    };
    // Declared after frames, which the starter captures by reference, so the harness is gone
    // before the counter.
    testing::harness h(o);
    EXPECT_EQ(h.taken(), r.want) << r.name;
    EXPECT_EQ(h.window()->isVisible(), r.shown) << r.name;
    EXPECT_EQ(h.s().background.shown, r.shown) << r.name;
    auto lines = h.logLines();
    EXPECT_EQ(hasLine(lines, "Started at sign-in"), r.want == road::signIn) << r.name;
    if (r.want == road::signIn) {
      // Exactly one call, hiding the dock entry.
      EXPECT_EQ(h.shell().Dock(), std::vector<bool>{false}) << r.name;
      EXPECT_TRUE(h.s().shellRoot) << "the shell is built before the window is first revealed";
    }
    if (r.want == road::animation) {
      EXPECT_EQ(frames, 1) << r.name << ": the animation starts once the loop runs";
      EXPECT_TRUE(h.s().shellRoot) << r.name;
    } else {
      EXPECT_EQ(frames, 0) << r.name;
    }
    // showUI writes this line only in the operator mode with no stored session, so finding it
    // shows that each road got as far as the first page.
    EXPECT_EQ(hasLine(lines, "Desktop connection view ready version=1.0.97"), true) << r.name;
  }
}

// The desktop matches the window to the installed entry and icon by this name.
TEST(Run, TheWindowNamesTheInstalledDesktopEntryAndHasAnIcon) {
  testing::harness h(testing::options{});
  const std::string id = appIdentifier(true);
  EXPECT_EQ(QGuiApplication::desktopFileName().toStdString(), id);
  EXPECT_EQ(QCoreApplication::applicationName().toStdString(), id) << "the window's class";
  // Ties the installed entry's path to the identifier, so changing one without the other fails
  // here.
  EXPECT_EQ(std::string(platform::kDesktopEntryPath), "share/applications/" + id + ".desktop");
  EXPECT_FALSE(QGuiApplication::windowIcon().isNull());
  // The icon the window system is given when the theme has none: every size there, drawn.
  QIcon icon = windowIcon();
  ASSERT_EQ(icon.availableSizes().size(), std::size(kWindowIconSizes));
  for (int size : kWindowIconSizes) {
    // Rendering at the exact size catches a picture that is listed but scaled down or blank; the
    // centre pixel must not be fully transparent.
    QImage image = icon.pixmap(QSize(size, size)).toImage();
    EXPECT_EQ(image.size(), QSize(size, size)) << size;
    EXPECT_GT(qAlpha(image.pixel(size / 2, size / 2)), 0) << size;
  }
}

// An icon theme that has the identifier's icon gives the window its picture (once the window is
// painted; the built-in pictures until then).
TEST(Run, TheIconThemesPictureComesAfterTheFirstPaint) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString id = QString::fromStdString(appIdentifier(true));
  QDir(dir.path()).mkpath("lab/40x40/apps");
  {
    // The inner scope closes the file, so its contents are on disk before the theme is looked up.
    QFile index(dir.path() + "/lab/index.theme");
    ASSERT_TRUE(index.open(QIODevice::WriteOnly));
    index.write("[Icon Theme]\nName=lab\nDirectories=40x40/apps\n\n"
                "[40x40/apps]\nSize=40\nType=Fixed\n");
  }
  QImage picture(40, 40, QImage::Format_ARGB32);
  picture.fill(Qt::green);
  // The lookup goes by the application identifier, so the picture must carry that name.
  ASSERT_TRUE(picture.save(dir.path() + "/lab/40x40/apps/" + id + ".png"));
  // Search paths and theme name are global to the process; they are kept here and put back at the
  // end for the tests that follow.
  const QStringList paths = QIcon::themeSearchPaths();
  const QString theme = QIcon::themeName();
  QIcon::setThemeSearchPaths({dir.path()});
  QIcon::setThemeName("lab");
  {
    // Scoped so that the application is torn down while the test theme is still in force.
    testing::harness h(testing::options{});
    // The themed icon is set on the loop's turn after the first paint, so a paint is forced and
    // then the loop is given time. Size 40 is not among the built-in sizes, so seeing it alone
    // proves the swap.
    h.window()->repaint();
    EXPECT_TRUE(testing::waitFor(
        [] { return QGuiApplication::windowIcon().availableSizes() == QList<QSize>{{40, 40}}; },
        std::chrono::seconds(3)));
  }
  QIcon::setThemeSearchPaths(paths);
  QIcon::setThemeName(theme);
}

TEST(Run, StartFavoritesOpensSectionTwo) {
  testing::options o;
  o.prefs = [](kit::Preferences& p) { p.SetBool(key::startFavorites, true); };
  testing::harness h(o);
  // Stop if no workspace was opened, since the next line dereferences it.
  ASSERT_TRUE(h.s().workspace);
  EXPECT_EQ(h.s().workspace->section, deskSection::favorites);
}

TEST(Run, StoredSessionSignsIn) {
  testing::options o;
  o.desktop.Email = "a@b.c";
  o.desktop.Token = "tok";
  // No service answers there: the activation shows its page and then its failure.
  o.apiBase = "http://127.0.0.1:9";
  testing::harness h(o);
  // Either page will do, because the failure may or may not have arrived by now.
  bool activated = testing::find<QWidget>(h.window(), "setupPage") ||
                   testing::find<QWidget>(h.window(), "setupFailedPage");
  EXPECT_TRUE(activated) << "the stored session is activated";
  // showUI switches to the signed-in state before it activates the session, so this does not wait
  // for a reply from the service.
  EXPECT_TRUE(h.s().authenticated);
  EXPECT_FALSE(h.s().signInBtn->isVisible());
}

}  // namespace
}  // namespace ui

namespace ui {
namespace {

// Qt's own messages land in the desktop log with their level, beside the program's lines.
TEST(RunLog, QtMessagesGoIntoTheDesktopLog) {
  // Launching installs the message handler, so the harness must exist before the first message.
  testing::harness h;
  qWarning("a widget complained: %d", 7);
  qInfo("a note from the toolkit");
  std::vector<std::string> lines = h.logLines();
  auto has = [&](const std::string& tail) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      // Only the end of a line is compared, whatever precedes the level. The length test must come
      // first: for a shorter line the subtraction would wrap around and compare would throw.
      return l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
    });
  };
  EXPECT_TRUE(has("[WARNING] code=qt a widget complained: 7"));
  EXPECT_TRUE(has("[INFO] code=qt a note from the toolkit"));
}

}  // namespace
}  // namespace ui

namespace ui {
namespace {

// The checker returns the whole offending word, so a longer form is reported in full and not as
// the shorter name inside it. The program's name is reported when it stands alone but passes after
// its prefix or in lower case, and ordinary words such as "settings" pass where the capitalised
// system term does not.
TEST(Words, ForeignWordsForALinuxUser) {
  struct row {
    const char* text;
    const char* word;  // "" when the text is fine
  };
  const row rows[] = {
      {"Zeduvorions", "Zeduvorions"},
      {"Zeduvoring to %s…", "Zeduvoring"},
      {"Zeduvor again", "Zeduvor"},
      {"Zeduvor", "Zeduvor"},
      {"ORVU ZEDUVOR", ""},
      {"ORVU Zeduvor   ·   1.0.97", ""},
      {"Start with list_devices and zeduvor.", ""},
      {"macOS permissions", "macOS"},
      {"sign in to this Mac?", "Mac"},
      {"Open System Settings", "System Settings"},
      {"Privacy & Security", "Privacy & Security"},
      {"Show in Finder", "Finder"},
      {"Keep in the Dock", "Dock"},
      {"With Full Disk Access it does not ask.", "Full Disk Access"},
      {"The icon is in the menu bar at the top right.", "menu bar"},
      {"Machine name", ""},
      {"Connections", ""},
      {"Open the desktop's settings", ""},
  };
  for (const row& r : rows) EXPECT_EQ(testing::ForeignWord(r.text), r.word) << r.text;
}

}  // namespace
}  // namespace ui
