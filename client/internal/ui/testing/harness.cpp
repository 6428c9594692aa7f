/*
 * Launches the interface against a throwaway profile and reads back what it shows. The harness
 * constructor puts the environment, settings, preferences and desktop shell in place before
 * launch, and the destructor takes the interface down before removing what it stood on. Queued
 * work advances when settle or waitFor pumps events, so the readers settle first. The remaining
 * helpers walk the widget tree for texts, or for the badge and settings page that are not hidden.
 */
#include "client/internal/ui/testing/harness.h"

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTabBar>
#include <QTest>
#include <QTextDocumentFragment>
#include <QTextEdit>
#include <regex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "client/internal/desktoplog/desktoplog.h"
#include "client/internal/ui/reception/incoming.h"

namespace ui::testing {

namespace {
// The offscreen platform's notes on what it cannot do say nothing about the interface.
void quietHandler(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
  if (msg.startsWith("This plugin does not support") || msg.startsWith("QStandardPaths:")) return;
  static QtMessageHandler previous = nullptr;
  (void)previous;
  QByteArray text = msg.toLocal8Bit();
  (void)ctx;
  std::fprintf(stderr, "%s%s\n", type >= QtWarningMsg ? "qt: " : "", text.constData());
}
}  // namespace

QApplication* qtApp() {
  // Built on the first call and never deleted, so harnesses that follow one another share it.
  static QApplication* app = [] {
    qInstallMessageHandler(quietHandler);
    // Qt picks its platform while the application is constructed, so this must be set before; a
    // value already present is kept.
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QApplication keeps references to argc and argv, so they must live as long as it does.
    static int argc = 1;
    static char name[] = "ui-test";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return app;
}

harness::harness(options o) {
  qtApp();
  // A writable array, because mkdtemp replaces the X's in place.
  char t[] = "/tmp/ui-test-XXXXXX";
  root_ = ::mkdtemp(t);
  profile_ = root_ + "/profile";
  std::filesystem::create_directories(profile_);
  ::setenv("VAVOZIRADAD_PROFILE_DIR", profile_.c_str(), 1);
  // Each variable is either set or removed, since the environment outlives a harness and an
  // earlier one's value would carry over.
  if (o.operatorOnly) {
    ::setenv("VAVOZIRADAD_OPERATOR_ONLY", "1", 1);
  } else {
    ::unsetenv("VAVOZIRADAD_OPERATOR_ONLY");
  }
  ::setenv("VAVOZIRADAD_LANG", o.language.c_str(), 1);
  if (!o.apiBase.empty()) {
    ::setenv("DIDEVOREDOR_ARU_DORO", o.apiBase.c_str(), 1);
  } else {
    ::unsetenv("DIDEVOREDOR_ARU_DORO");
  }
  desktoplog::testing::Reset();
  desktoplog::Init();
  config::Desktop d = o.desktop;
  if (!o.theme.empty()) d.ThemeMode = o.theme;
  // A record equal to the default is not written, so launch then meets a profile without one from
  // here. A theme of "dark" alone is enough to have it saved.
  if (!(d == config::Desktop{})) (void)config::SaveDesktop(d);

  shell_.area = o.area;
  shell_.signIn = o.signIn;
  shell_.reduceMotion = o.reduceMotion;
  // The test's own shell is borrowed, not owned; area, signIn and reduceMotion reach only the
  // fake.
  platform::SetDesktopShell(o.desktopShell ? o.desktopShell : &shell_);

  std::string prefsPath = root_ + "/config/preferences.conf";
  if (o.prefs) {
    // The block ends this object before launch is given the same path.
    kit::Preferences p(prefsPath);
    o.prefs(p);
  }
  launchOptions lo;
  lo.version = o.version;
  lo.prefsPath = prefsPath;
  lo.watchAppearance = false;
  lo.animations = o.animations;
  lo.startup = o.startup;
  // Tests run no event loop of the application's: a quit request ends nothing (tests count
  // appEvents::quitRequested).
  lo.quitLoop = [] {};
  // Reception stays quiet in tests unless a test asks for it: no listener or pending reporter
  // is started by a decision, and the monitor's timer does not run (tests call monitorTick).
  lo.install = [install = o.install](appState& s) {
    receptionWork& r = receptionSeams(s);
    r.runDesktop = [](appState&, const attended::Network&, const std::string&, const std::string&,
                      bool) {};
    r.reportPending = [](const attended::Network&, std::string_view, std::function<void()>) {
      return base::Result<std::function<void()>>{[] {}, {}};
    };
    r.tickMilliseconds = 0;
    // The test's hook runs last, so it can replace the quiet stubs set above.
    if (install) install(s);
  };
  if (!o.realTray) {
    bool available = o.trayAvailable;
    lo.tray = [this, available] {
      auto t = std::make_unique<kit::FakeTray>(available);
      // The interface owns the tray; tray_ only observes it, and stays null with realTray.
      tray_ = t.get();
      return t;
    };
  }
  l_ = launch(qtApp(), lo);
  if (o.width > 0 && o.height > 0) window()->resize(o.width, o.height);
  settle();
}

harness::~harness() {
  // Work posted for this state runs while it still exists.
  settle();
  shutdown(l_);
  settle();
  // Reset by hand rather than left to member destruction, so that the shell, the log and the
  // folder are still there while these go.
  l_.application.reset();
  l_.app.reset();
  QApplication::processEvents();
  // The shell may be the member shell_, so the global pointer must be cleared before this object
  // ends.
  platform::SetDesktopShell(nullptr);
  desktoplog::testing::Reset();
  std::filesystem::remove_all(root_);
}

std::vector<std::string> harness::logLines() const { return desktoplog::TailLines(1000); }

void harness::settle(int rounds) {
  for (int i = 0; i < rounds; ++i) {
    QApplication::processEvents();
    // processEvents does not deliver deferred deletes outside an event loop, so they are sent
    // explicitly. The second pass runs what the deletions queued, and further rounds reach work
    // that queues more work.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
  }
}

QImage harness::grab() {
  settle();
  return window()->grab().toImage();
}

namespace {

// Adds each non-empty line once, in order of first appearance: "&Open\nOpen" gives the single
// entry "Open".
void addText(std::vector<std::string>& out, const QString& text, bool rich = false) {
  QString t = rich ? QTextDocumentFragment::fromHtml(text).toPlainText() : text;
  t.remove(QChar('&'), Qt::CaseSensitive);  // mnemonic marks
  for (const QString& line : t.split('\n')) {
    QString l = line.trimmed();
    if (l.isEmpty()) continue;
    std::string u = l.toStdString();
    if (std::find(out.begin(), out.end(), u) == out.end()) out.push_back(u);
  }
}

void addActions(std::vector<std::string>& out, const QList<QAction*>& actions) {
  for (QAction* a : actions) {
    if (!a->isVisible() || a->isSeparator()) continue;
    addText(out, a->text());
    // Qt derives a tooltip from the text when none is set; an empty string adds nothing, and
    // addText drops what differs only by its mnemonic.
    addText(out, a->toolTip() == a->text() ? QString() : a->toolTip());
    // Submenus are read through their actions, so they count without ever being opened.
    if (QMenu* m = a->menu()) addActions(out, m->actions());
  }
}

void addWidget(std::vector<std::string>& out, QWidget* w) {
  if (w->isWindow()) addText(out, w->windowTitle());
  if (auto* l = qobject_cast<QLabel*>(w)) {
    // Follows QLabel's own choice under AutoText, so "<b>Hi</b>" is recorded as "Hi".
    addText(out, l->text(), l->textFormat() == Qt::RichText ||
                                (l->textFormat() == Qt::AutoText && Qt::mightBeRichText(l->text())));
  } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
    addText(out, b->text());
  } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
    addText(out, e->text());
    addText(out, e->placeholderText());
  } else if (auto* c = qobject_cast<QComboBox*>(w)) {
    // Every entry counts, not just the current one, as the list can be opened.
    for (int i = 0; i < c->count(); ++i) addText(out, c->itemText(i));
  } else if (auto* t = qobject_cast<QTabBar*>(w)) {
    for (int i = 0; i < t->count(); ++i) addText(out, t->tabText(i));
  } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
    addText(out, g->title());
  } else if (auto* lw = qobject_cast<QListWidget*>(w)) {
    for (int i = 0; i < lw->count(); ++i) addText(out, lw->item(i)->text());
  } else if (auto* te = qobject_cast<QTextEdit*>(w)) {
    addText(out, te->toPlainText());
    addText(out, te->placeholderText());
  } else if (auto* pe = qobject_cast<QPlainTextEdit*>(w)) {
    addText(out, pe->placeholderText());
  }
  addText(out, w->toolTip(), Qt::mightBeRichText(w->toolTip()));
  addActions(out, w->actions());
  for (QObject* o : w->children()) {
    auto* c = qobject_cast<QWidget*>(o);
    // Child windows are left out here because harness::visibleTexts visits top-level windows
    // itself. isVisibleTo ignores whether w is on screen, so a window not yet shown can be read
    // too.
    if (!c || c->isWindow() || !c->isVisibleTo(w)) continue;
    addWidget(out, c);
  }
}

}  // namespace

std::vector<std::string> visibleTexts(QWidget* window) {
  std::vector<std::string> out;
  if (window) addWidget(out, window);
  return out;
}

std::vector<std::string> harness::visibleTexts() {
  settle();
  std::vector<std::string> out;
  std::vector<QWidget*> windows;
  // The main window comes first and is read even when hidden; other windows must be visible.
  if (window()) windows.push_back(window());
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w != window() && w->isVisible()) windows.push_back(w);
  }
  for (QWidget* w : windows) {
    for (std::string& t : ui::testing::visibleTexts(w)) {
      if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
    }
  }
  return out;
}

std::string ForeignWord(const std::string& text) {
  // The name alone matches unless a space and a capital follow, so it passes in a title but not
  // before "again". The leftmost match wins: "Open the Finder on a Mac" gives "Finder".
  static const std::regex words(
      "Zeduvor[a-z]+|\\bZeduvor\\b(?! [A-Z])|macOS|Mac OS|\\bMacs?\\b|Mac’s|Mac's|"
      "System Settings|System Preferences|Privacy & Security|\\bFinder\\b|\\bDock\\b|"
      "Full Disk Access|[Ff]ull disk access|[Mm]enu bar|AppKit|Login Items|Mac App Store",
      std::regex::ECMAScript);
  // The product's name in the version line's spelling is the name, not a word made of it.
  std::string t = std::regex_replace(text, std::regex("ORVU Zeduvor"), "ORVU ZEDUVOR");
  // The match points into t, so t has to outlive it; str() returns a copy.
  std::smatch m;
  if (std::regex_search(t, m, words)) return m.str();
  return "";
}

namespace {
// Keeps unset apart from empty, so restoreEnv can remove a variable that did not exist before.
std::optional<std::string> envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}
void restoreEnv(const char* name, const std::optional<std::string>& v) {
  if (v) {
    setenv(name, v->c_str(), 1);
  } else {
    unsetenv(name);
  }
}
}  // namespace

scopedHome::scopedHome() : home_(envValue("HOME")), shell_(envValue("SHELL")) {
  std::string pattern = (std::filesystem::temp_directory_path() / "ui-test-home-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("no temporary home folder");
    // Going on would run the test in the user's real home.
    std::abort();
  }
  path_ = pattern;
  setenv("HOME", path_.c_str(), 1);
  setenv("SHELL", "/bin/sh", 1);
}

scopedHome::~scopedHome() {
  restoreEnv("HOME", home_);
  restoreEnv("SHELL", shell_);
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

bool waitFor(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  return QTest::qWaitFor([&ok] { return ok(); }, static_cast<int>(limit.count()));
}

QLabel* shownBadge(appState& s) {
  QLabel* found = nullptr;
  if (!s.window) return nullptr;
  for (QLabel* l : s.window->findChildren<QLabel*>("incomingBadge")) {
    bool leaving = false;
    // isHidden is true only for a widget hidden itself, not through a parent, so each ancestor
    // below the window is checked. The walk starts at the parent: a badge that is itself hidden
    // still counts.
    for (QWidget* w = l->parentWidget(); w && w != s.window; w = w->parentWidget())
      leaving |= w->isHidden();
    // Later finds overwrite earlier ones, so the last badge on a page that stays is returned.
    if (!leaving) found = l;
  }
  return found;
}

int shownSettingsPage(QWidget* window) {
  if (!window) return -99;
  // Checks the widget and its ancestors but not the window, so the answer does not depend on the
  // window being shown.
  auto shown = [window](QWidget* w) {
    for (QWidget* p = w; p && p != window; p = p->parentWidget()) {
      if (kit::Hidden(p)) return false;
    }
    return true;
  };
  // Pages are tried before the list, so a page wins when both are shown.
  for (QWidget* p : window->findChildren<QWidget*>("settingsPage")) {
    if (shown(p)) return p->property("page").toInt();
  }
  for (QWidget* l : window->findChildren<QWidget*>("settingsList")) {
    if (shown(l)) return -1;
  }
  return -99;
}

}  // namespace ui::testing
