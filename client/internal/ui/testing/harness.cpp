#include "client/internal/ui/testing/harness.h"

#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "client/internal/desktoplog/desktoplog.h"
#include "client/internal/ui/reception.h"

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
  static QApplication* app = [] {
    qInstallMessageHandler(quietHandler);
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "ui-test";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return app;
}

harness::harness(options o) {
  qtApp();
  char t[] = "/tmp/ui-test-XXXXXX";
  root_ = ::mkdtemp(t);
  profile_ = root_ + "/profile";
  std::filesystem::create_directories(profile_);
  ::setenv("VAVOZIRADAD_PROFILE_DIR", profile_.c_str(), 1);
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
  if (!(d == config::Desktop{})) (void)config::SaveDesktop(d);

  shell_.area = o.area;
  shell_.signIn = o.signIn;
  shell_.reduceMotion = o.reduceMotion;
  platform::SetDesktopShell(o.desktopShell ? o.desktopShell : &shell_);

  std::string prefsPath = root_ + "/config/preferences.conf";
  if (o.prefs) {
    kit::Preferences p(prefsPath);
    o.prefs(p);
  }
  launchOptions lo;
  lo.version = o.version;
  lo.prefsPath = prefsPath;
  lo.watchAppearance = false;
  lo.animations = o.animations;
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
    if (install) install(s);
  };
  if (!o.realTray) {
    bool available = o.trayAvailable;
    lo.tray = [this, available] {
      auto t = std::make_unique<kit::FakeTray>(available);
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
  l_.state.reset();
  l_.app.reset();
  QApplication::processEvents();
  platform::SetDesktopShell(nullptr);
  desktoplog::testing::Reset();
  std::filesystem::remove_all(root_);
}

std::vector<std::string> harness::logLines() const { return desktoplog::TailLines(1000); }

void harness::settle(int rounds) {
  for (int i = 0; i < rounds; ++i) {
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
  }
}

QImage harness::grab() {
  settle();
  return window()->grab().toImage();
}

}  // namespace ui::testing
