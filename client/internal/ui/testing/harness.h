// Helpers for the interface's tests and the screens tool: one offscreen QApplication per
// process, and a harness that starts the interface in a temporary profile over a fake desktop
// shell and a fake menu-bar item, exactly as Run does up to its event loop.
//
//   ui::testing::harness h({.language = "ar", .theme = "dark"});
//   showRemoteTab(h.s());
//   h.settle();
//   h.grab().save("remote.png");
#pragma once

#include <QApplication>
#include <QImage>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/internal/ui/kit/kit.h"
#include "client/internal/ui/testing/fake_tray.h"
#include "client/internal/ui/app/run.h"
#include "client/internal/ui/app/state.h"
#include "client/internal/ui/workspace/desktop_workspace.h"
#include "platform/desktop_shell.h"
#include "platform/fake/desktop_shell.h"

class QLabel;

namespace ui::testing {

// The process's QApplication (offscreen unless QT_QPA_PLATFORM says otherwise).
QApplication* qtApp();

struct options {
  std::string language = "en";  // the interface language (VAVOZIRADAD_LANG)
  std::string theme;            // the settings record's theme mode
  bool operatorOnly = true;
  bool trayAvailable = false;  // the fake menu-bar item (ignored with realTray)
  bool realTray = false;       // the system's tray (Xvfb tests)
  platform::WorkArea area{};
  bool signIn = false;
  bool reduceMotion = false;
  bool animations = false;
  // The settings record written before start (as it is, unless empty).
  config::Desktop desktop{};
  // Preferences written before start.
  std::function<void(kit::Preferences&)> prefs;
  // Runs after the parts were set up: tests replace seams of the parts' records there.
  std::function<void(appState&)> install;
  // The start-up animation in place of the real one (launchOptions::startup).
  decltype(launchOptions::startup) startup;
  // The service API base (DIDEVOREDOR_ARU_DORO) when not empty.
  std::string apiBase;
  std::string version = "1.0.97";
  // Window size after start (0: the size rule's).
  int width = 0, height = 0;
  // A desktop shell of the test's own in place of the fake (the harness's fake stays unused).
  platform::DesktopShell* desktopShell = nullptr;
};

class harness {
 public:
  explicit harness(options o = {});
  ~harness();
  harness(const harness&) = delete;
  harness& operator=(const harness&) = delete;

  appState& s() { return l_.application->state(); }
  kit::App& app() { return *l_.app; }
  QWidget* window() { return l_.application->state().window; }
  road taken() const { return l_.taken; }
  kit::FakeTray* tray() { return tray_; }
  platform::FakeDesktopShell& shell() { return shell_; }
  const std::string& profile() const { return profile_; }
  // The lines the desktop log holds.
  std::vector<std::string> logLines() const;
  // Lets queued work and layouts run.
  void settle(int rounds = 3);
  QImage grab();
  // Every text a person sees on the visible windows, in widget order, each once: window
  // titles, labels, buttons, menu entries, tab and list entries, tooltips, placeholder texts.
  std::vector<std::string> visibleTexts();

 private:
  std::string root_, profile_;
  platform::FakeDesktopShell shell_;
  kit::FakeTray* tray_ = nullptr;
  launched l_;
};

// The visible texts of one window and what it holds (see harness::visibleTexts).
std::vector<std::string> visibleTexts(QWidget* window);

// Words a Linux user should not read in English: the product's name with a suffix
// ("Zeduvorion", "Zeduvored") or as a verb ("Zeduvor again"), and the names of another
// system's places (macOS, a Mac, System Settings, Finder, the Dock, Full Disk Access, the menu
// bar). Answers the first one found in the text, or "".
std::string ForeignWord(const std::string& text);

// A home folder of the test's own (a fresh folder under the temporary folder) as HOME, with
// /bin/sh as SHELL, while it lives: the previous values come back and the folder goes at its
// end, so tests in one process or side by side never share or lose a home.
class scopedHome {
 public:
  scopedHome();
  ~scopedHome();
  scopedHome(const scopedHome&) = delete;
  scopedHome& operator=(const scopedHome&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::optional<std::string> home_, shell_;
};

// Lets the application's events run (QTest::qWaitFor: posted events, deferred deletes and
// timers, with short sleeps between) until ok() holds or the limit passes; answers ok().
bool waitFor(const std::function<bool()>& ok,
             std::chrono::milliseconds limit = std::chrono::seconds(5));

// The settings entry the window shows: the page's number, -1 for the list alone, -99 when it
// shows neither (pages being replaced, hidden until deleted, do not count).
int shownSettingsPage(QWidget* window);

// The incoming badge of the page shown (the last one built that is not on its way out), or
// nullptr.
QLabel* shownBadge(appState& s);

// The first widget of a type with this object name under root (nullptr when none).
template <class T>
T* find(QWidget* root, const char* name) {
  return root ? root->findChild<T*>(name) : nullptr;
}

}  // namespace ui::testing
