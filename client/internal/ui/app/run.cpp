#include "client/internal/ui/app/run.h"

#include <malloc.h>
#include <xcb/xcb.h>

#include <QAction>
#include <QEvent>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "client/internal/desktoplog/desktoplog.h"
#include "client/internal/instance/instance.h"
#include "client/internal/ui/look/assets.h"
#include "client/internal/ui/app/application.h"
#include "client/internal/ui/account/enrolment.h"
#include "client/internal/ui/account/signin.h"
#include "client/internal/ui/agents/agent_tools.h"
#include "client/internal/ui/app/background.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/app/shell.h"
#include "client/internal/ui/look/theme.h"
#include "client/internal/ui/app/shell_services.h"
#include "client/internal/ui/settings/login_item.h"
#include "client/internal/ui/startup/startup.h"
#include "client/internal/ui/ui.h"
#include "client/internal/ui/app/window.h"
#include "client/internal/ui/workspace/workspace.h"
#include "client/internal/ui/settings/own_server.h"
#include "client/internal/ui/service/service_start.h"
#include "platform/linux/x11_link.h"

namespace ui {

namespace {

constexpr int kDefaultWidth = 1180, kDefaultHeight = 720;

std::string trim(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Whether a display can be reached: the X server named by DISPLAY answers, or another
// platform was chosen.
bool haveDisplay() {
  const char* qpa = std::getenv("QT_QPA_PLATFORM");
  if (qpa && *qpa && std::strncmp(qpa, "xcb", 3) != 0) return true;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland && *wayland && !(qpa && *qpa)) return true;
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  bool ok = c && !xcb_connection_has_error(c);
  if (c) xcb_disconnect(c);
  return ok;
}

void centre(QWidget* w) {
  QScreen* screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  QRect a = screen->availableGeometry();
  w->move(a.x() + (a.width() - w->width()) / 2, a.y() + (a.height() - w->height()) / 2);
}

// Qt's own messages (its warnings about widgets, fonts, the platform plugin) go into the desktop
// log with their level, and on to the handler that was there before (standard error).
QtMessageHandler previousQtHandler = nullptr;

const char* qtLevel(QtMsgType type) {
  switch (type) {
    case QtDebugMsg:
      return "DEBUG";
    case QtInfoMsg:
      return "INFO";
    case QtWarningMsg:
      return "WARNING";
    case QtCriticalMsg:
      return "CRITICAL";
    case QtFatalMsg:
      return "FATAL";
  }
  return "WARNING";
}

void qtToLog(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
  desktoplog::Write(qtLevel(type), "qt", msg.toStdString());
  if (previousQtHandler) {
    previousQtHandler(type, ctx, msg);
  } else if (type != QtDebugMsg) {
    std::fprintf(stderr, "%s\n", msg.toLocal8Bit().constData());
  }
}

// Runs a closure on the event loop's next turn after the widget's first paint.
class firstPaintWatch : public QObject {
 public:
  firstPaintWatch(QWidget* w, std::function<void()> f) : QObject(w), f_(std::move(f)) {
    w->installEventFilter(this);
  }
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Paint && f_) {
      o->removeEventFilter(this);
      QTimer::singleShot(0, o, std::move(f_));
      f_ = nullptr;
      deleteLater();
    }
    return false;
  }

 private:
  std::function<void()> f_;
};

void afterFirstPaint(QWidget* w, std::function<void()> f) { new firstPaintWatch(w, std::move(f)); }

}  // namespace

QIcon windowIcon() {
  // Each size is read when the window system first asks for the icon.
  QIcon icon;
  for (int size : kWindowIconSizes) {
    icon.addFile(QString(":/zeduvor/app-icon-%1.png").arg(size), QSize(size, size));
  }
  return icon;
}

void routeQtMessages() {
  static std::once_flag once;
  std::call_once(once, [] { previousQtHandler = qInstallMessageHandler(qtToLog); });
}

std::string appIdentifier(bool operatorOnly) {
  return operatorOnly ? "com.orvu.zeduvor.preview" : "com.orvu.zeduvor";
}

QSize windowSize(platform::WorkArea a) {
  if (a.width > 0 && a.height > 0) {
    int w = static_cast<int>(std::min(std::max(a.width - 64, 360.0f), 1180.0f));
    int h = static_cast<int>(std::min(std::max(a.height - 76, 320.0f), 720.0f));
    return {w, h};
  }
  return {kDefaultWidth, kDefaultHeight};
}

bool hasPersistedSession(const config::Desktop* d) {
  return d && !trim(d->Email).empty() && !trim(d->Token).empty();
}

std::string safeDeviceID(const std::string& hostName) {
  std::string t = trim(hostName);
  std::string word = t.substr(0, t.find_first_of(" \t\n\r\f\v"));
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (word.empty()) word = "device";
  return word + "-mac";
}

instance::Request startRequest(platform::DesktopShell& shell) {
  if (shell.StartedAtSignIn()) return {std::string(instance::kHidden), {}};
  std::string link = shell.StartLink();
  if (!link.empty() && platform::UTF16Length(link) <= platform::kMaxLinkUnits) {
    return {std::string(instance::kLink), link};
  }
  return {std::string(instance::kReopen), {}};
}

void secondStart(appState& s, const instance::Request& r) {
  if (r.word == instance::kReopen) {
    openWindow(s);
    return;
  }
  // A connect link: only in the full mode, and never one longer than the system passes on.
  if (r.word != instance::kLink || s.operatorOnly) return;
  if (platform::UTF16Length(r.text) > platform::kMaxLinkUnits) return;
  std::string device = osw(s).linkDevice(r.text);
  if (!device.empty()) openZeduvorShortcut(s, device);
}

void showUI(appState& s) {
  buildAppShell(s);
  if (hasPersistedSession(&s.desktop)) {
    setAuthenticatedUI(s, true);
    activateSession(s);
  } else if (s.operatorOnly) {
    showRemoteTab(s);
    if (prefBool(s.app->Prefs(), key::startFavorites)) openWorkspace(s, deskSection::favorites);
    desktoplog::Info("Desktop connection view ready version=" + s.version);
  } else {
    showLogin(s);
  }
  offerLogin(s);
}

launched launch(QApplication* qapp, const launchOptions& o) {
  launched out;
  routeQtMessages();
  bool operatorOnly = config::OperatorOnly();
  std::string id = appIdentifier(operatorOnly);
  platform::DesktopShell& shell = platform::SystemDesktopShell();

  // The identifier is also the window's class and, as the desktop file name, what matches the
  // running window to the installed desktop entry and icon (both named after it).
  qapp->setApplicationName(QString::fromStdString(id));
  QGuiApplication::setDesktopFileName(QString::fromStdString(id));
  // The built-in pictures first; the icon theme's, when it has the identifier, replace them once
  // the window is painted (looking an icon up in the theme reads the theme's folders, which the
  // first frame need not wait for).
  qapp->setWindowIcon(windowIcon());
  out.app = std::make_unique<kit::App>(qapp, id, o.prefsPath);
  kit::App& app = *out.app;
  // The style sheets wait until the first view's widgets are in place: each widget is then
  // styled once instead of again at every move into a parent.
  app.HoldStyleSheets();
  app.SetAnimationsEnabled(o.animations);
  if (o.tray) app.SetTray(o.tray());
  if (o.watchAppearance) app.WatchSystemAppearance();

  out.application = std::make_unique<application>(
      app, application::options{
               .operatorOnly = operatorOnly, .version = o.version, .quitLoop = o.quitLoop});
  appState& s = out.application->state();
  appState* sp = &s;
  if (o.install) o.install(s);

  initializeLoginItem(s.app->Prefs(), platformLoginItem(s));
  useSavedServer(s.app->Prefs());
  // Temporaries a crash left in the settings folder may hold the session token.
  (void)config::RemoveStaleTemporaries();
  s.desktop = config::LoadDesktop().value;
  s.ui.T.Locale = i18n::Resolve(s.desktop.LanguageMode);
  installTheme(s, s.desktop.ThemeMode, s.ui.T.Locale);
  auto restyle = [&app] { app.ReleaseStyleSheets(); };
  s.api = api::New(config::DefaultAPIBase());
  s.nativeWindow = true;

  app.AddSettingsListener([sp] { kit::DoOnMain([sp] { Q_EMIT sp->events->themeChanged(); }); });

  auto* window = new mainWindow;
  window->setObjectName("mainWindow");
  window->setWindowTitle(kit::Q(s.tr("ORVU ZEDUVOR")));
  window->resize(windowSize(shell.VisibleDesktop()));
  centre(window);
  s.window = window;
  window->SetCloseIntercept([sp] { closeWindow(*sp); });

  if (!operatorOnly) {
    shell.InstallShortcutHandler([sp](const std::string& url) {
      std::string text = url;
      kit::DoOnMain([sp, text] {
        std::string device = osw(*sp).linkDevice(text);
        if (!device.empty()) openZeduvorShortcut(*sp, device);
      });
    });
  }

  // The main menu's one item: "Quit" (on this desktop the window's own shortcut).
  auto* quitAction = new QAction(kit::Q(s.tr("Quit")), window);
  QObject::connect(s.events, &appEvents::languageChanged, quitAction,
                   [sp, quitAction] { quitAction->setText(kit::Q(sp->tr("Quit"))); });
  quitAction->setMenuRole(QAction::QuitRole);
  quitAction->setShortcut(QKeySequence::Quit);
  QObject::connect(quitAction, &QAction::triggered, window, [sp] { quit(*sp); });
  window->addAction(quitAction);

  refreshAgents(s);

  bool signIn = startBackground(s, std::string(config::OS));
  if (!s.background.icon) {
    // Without a menu-bar item the system's quit requests (signals, the end of the session)
    // still take the quit path.
    shell.WatchApplication([sp] { kit::DoOnMain([sp] { openWindow(*sp); }); },
                           [sp] { kit::DoOnMain([sp] { quit(*sp); }); });
  }
  if (signIn) {
    desktoplog::Info("Started at sign-in");
    shell.ShowInDock(false);
    showUI(s);
    restyle();
    out.taken = road::signIn;
    return out;
  }
  s.background.shown = true;
  bool animate = app.AnimationsEnabled() && !shell.ReduceMotion() &&
                 prefBool(app.Prefs(), key::playStartup);
  if (animate) {
    restyle();
    auto done = [sp](QWidget* lastFrame) {
      sp->app->SetStarted(nullptr);
      sp->app->HoldStyleSheets();
      showUI(*sp);
      sp->app->ReleaseStyleSheets();
      handoffStartup(sp->shellRoot.data(), lastFrame)->start(QAbstractAnimation::DeleteWhenStopped);
    };
    QWidget* raster = nullptr;
    std::function<void()> start;
    if (o.startup) {
      std::tie(raster, start) = o.startup(done);
    } else {
      startupParts p = newStartup(done);
      raster = p.raster;
      start = [anim = QPointer<QVariantAnimation>(p.animation)] {
        if (anim) anim->start();
      };
    }
    setWindowContent(window, raster);
    app.SetStarted(start);
    out.taken = road::animation;
  } else {
    showUI(s);
    restyle();
  }
  afterFirstPaint(window, [qapp, name = QString::fromStdString(id)] {
    QIcon themed = QIcon::fromTheme(name);
    if (!themed.isNull() && !themed.availableSizes().isEmpty()) qapp->setWindowIcon(themed);
  });
  window->show();
  return out;
}

void shutdown(launched& l) {
  if (l.application) l.application->finish();
}

int Run(const std::string& version) {
  desktoplog::Init();
  desktoplog::Info("ORVU ZEDUVOR desktop starting version=" + version);
  // The screen and input backends say what they use in the log, not on standard error.
  platform::SetBackendLog([](const std::string& line) { desktoplog::Info("platform: " + line); });
  platform::DesktopShell& shell = platform::SystemDesktopShell();
  shell.WatchLaunch();

  // One interface per profile: a second start hands its request to the first and ends.
  auto slot = std::make_shared<std::atomic<appState*>>(nullptr);
  auto [primary, claimErr] =
      instance::Start(config::Dir(), startRequest(shell), [slot](const instance::Request& r) {
        kit::DoOnMain([slot, r] {
          appState* s = slot->load();
          if (s) secondStart(*s, r);
        });
      });
  if (base::Is(claimErr, instance::ErrRunning)) {
    desktoplog::Info("Handed over to the interface that runs in this profile");
    return 0;
  }
  if (base::Is(claimErr, instance::ErrNoAnswer)) {
    // Something holds the profile's second-start socket without answering: a second interface
    // would share the profile with the one that may run there.
    desktoplog::Info("The interface that runs in this profile did not answer; not starting another");
    std::fputs(
        "vavoziradad-preview: the interface that runs in this profile did not answer; "
        "not starting a second one\n",
        stderr);
    return 1;
  }

  if (!haveDisplay()) {
    std::fputs("vavoziradad-preview: no display to show the interface on (set DISPLAY)\n", stderr);
    return 1;
  }
  static int argc = 1;
  static char name[] = "vavoziradad-preview";
  static char* argv[] = {name, nullptr};
  QApplication qapp(argc, argv);
  launchOptions o;
  o.version = version;
  launched l = launch(&qapp, o);
  l.application->state().instance = std::move(primary);
  slot->store(&l.application->state());
  // Start-up's passing allocations (the texts' decoding, the style sheet's rules, icons drawn
  // once) leave free pages all through the heap; they go back to the system once it is done.
  QTimer::singleShot(std::chrono::seconds(3), &qapp, [] { malloc_trim(0); });
  qapp.exec();
  slot->store(nullptr);
  shutdown(l);
  l.application.reset();
  l.app.reset();
  return 0;
}

}  // namespace ui
