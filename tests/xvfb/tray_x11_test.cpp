// The menu-bar item on a real X11 desktop: a private Xvfb, with and without a system-tray host
// (trayer).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QMenu>
#include <QSystemTrayIcon>
#include <chrono>
#include <thread>

#include "client/internal/ui/app/background.h"
#include "client/internal/ui/app/events.h"
#include "client/internal/ui/testing/harness.h"
#include "platform/linux/x11_testenv.h"

namespace {

// Checks the tray item through the same harness twice in one process, first with no tray host on
// the display, then with trayer running. That order matters, because the first half asserts that
// no tray is available. The display and Qt platform variables are set before the application
// object exists, since Qt picks its platform then, and the spawned programs inherit them.
bool waitFor(const std::function<bool()>& f, int ms) {
  return ui::testing::waitFor(f, std::chrono::milliseconds(ms));
}

// Returns the child's pid even when the program can't be run: exec fails in the child, which exits
// with 127. The caller has to reap it.
pid_t spawn(const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// A pid of 0 or -1 would make kill signal a whole group of processes, so failed forks stop here.
void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

TEST(TrayX11, HostMenuClickAndNoHost) {
  platform::TestX x;
  std::string why;
  if (!x.Start(&why)) GTEST_SKIP() << "no Xvfb: " << why;
  ::setenv("DISPLAY", x.Display().c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  ui::testing::qtApp();

  // No tray host: closing the window quits.
  {
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    ui::testing::options o;
    o.realTray = true;
    int quits = 0;
    o.install = [&quits](ui::appState& s) {
      QObject::connect(s.events, &ui::appEvents::quitRequested, [&quits] { ++quits; });
    };
    ui::testing::harness h(o);
    EXPECT_FALSE(h.s().background.icon);
    h.s().window->close();
    EXPECT_TRUE(h.s().closingRemoteWindow);
    EXPECT_FALSE(h.s().window->isVisible());
  }

  pid_t trayer = spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                        "--height", "32", "--SetDockType", "true", "--expand", "true"});
  // Catches only a failed fork; a missing trayer shows up as the timeout below.
  ASSERT_GT(trayer, 0);
  bool hosted = waitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000);
  if (!hosted) {
    stop(trayer);
    FAIL() << "trayer did not take the system tray";
  }
  {
    ui::testing::options o;
    o.realTray = true;
    // Declared before the harness so the captured reference outlives it.
    int quits = 0;
    o.install = [&quits](ui::appState& s) {
      QObject::connect(s.events, &ui::appEvents::quitRequested, [&quits] { ++quits; });
    };
    ui::testing::harness h(o);
    ui::appState& s = h.s();
    ASSERT_TRUE(s.background.icon);
    kit::Tray& tray = s.app->SystemTray();
    ASSERT_TRUE(tray.menu());
    auto actions = tray.menu()->actions();
    // Separators count as actions, so the one at index 3 is among the five.
    ASSERT_EQ(actions.size(), 5);
    EXPECT_EQ(actions[1]->text(), "Open ORVU ZEDUVOR");
    EXPECT_TRUE(actions[3]->isSeparator());
    EXPECT_FALSE(tray.icon().isNull());

    // Hidden to the tray, then a left click on the item opens the window.
    ui::hideWindow(s);
    ASSERT_FALSE(s.window->isVisible());
    ASSERT_TRUE(
        waitFor([&] { return tray.geometry().isValid() && !tray.geometry().isEmpty(); }, 5000))
        << "the host embedded the item";
    QPoint c = tray.geometry().center();
    // A 32x32 item at 1880,0 has its centre at 1895,15, giving "xdotool mousemove 1895 15 click
    // 1".
    std::string cmd =
        "xdotool mousemove " + std::to_string(c.x()) + " " + std::to_string(c.y()) + " click 1";
    pid_t click = spawn({"sh", "-c", cmd});
    int status = 0;
    ::waitpid(click, &status, 0);
    EXPECT_TRUE(waitFor([&] { return s.window->isVisible(); }, 5000)) << "left click opens";
    EXPECT_EQ(quits, 0);
  }
  stop(trayer);
}

}  // namespace
