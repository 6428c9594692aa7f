// The desktop shell around the application's window: the usable screen area, whether the
// system started the program at sign-in, the reduce-motion setting, the Dock presence, the
// application's reopen and quit requests, the connect-link handler and the sandbox state.
//
// Contract:
// - VisibleDesktop: the main screen's area without menu bar and Dock (or panels), in
//   device-independent units; both 0 when unknown.
// - WatchLaunch is called once, before the toolkit application exists; StartedAtSignIn then
//   tells whether the system opened the program as a login item.
// - ReduceMotion: the system asks for less animation.
// - ShowInDock(true) shows the program in the Dock (or task bar) and activates it; false hides it.
// - WatchApplication installs the system's reopen and quit requests; the two actions are called
//   on any thread, each time the system asks.
// - InstallShortcutHandler makes the program the handler of connect links; the action gets each
//   link's text (at most 160 UTF-16 units), on any thread.
// - Sandboxed: the program runs confined by the system's sandbox.
//
// Backends: NullDesktopShell gives the fallbacks of a system without these facilities (area
// unknown, not started at sign-in, motion on, no Dock, no reopen, no links, not sandboxed);
// FakeDesktopShell records and answers what a test sets. SetDesktopShell installs one for the
// whole process.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

struct WorkArea {
  float width = 0;
  float height = 0;
};

class DesktopShell {
 public:
  virtual ~DesktopShell() = default;
  virtual WorkArea VisibleDesktop() = 0;
  virtual void WatchLaunch() = 0;
  virtual bool StartedAtSignIn() = 0;
  virtual bool ReduceMotion() = 0;
  virtual void ShowInDock(bool show) = 0;
  virtual void WatchApplication(std::function<void()> reopened, std::function<void()> quit) = 0;
  virtual void InstallShortcutHandler(std::function<void(const std::string&)> link) = 0;
  virtual bool Sandboxed() = 0;
};

class NullDesktopShell final : public DesktopShell {
 public:
  WorkArea VisibleDesktop() override { return {}; }
  void WatchLaunch() override {}
  bool StartedAtSignIn() override { return false; }
  bool ReduceMotion() override { return false; }
  void ShowInDock(bool) override {}
  void WatchApplication(std::function<void()>, std::function<void()>) override {}
  void InstallShortcutHandler(std::function<void(const std::string&)>) override {}
  bool Sandboxed() override { return false; }
};

// Answers what it is told; records Dock changes and what was installed. Reopen() and Quit()
// play the system's requests.
class FakeDesktopShell final : public DesktopShell {
 public:
  WorkArea area;
  bool signIn = false;
  bool reduceMotion = false;
  bool sandboxed = false;

  WorkArea VisibleDesktop() override { return area; }
  void WatchLaunch() override { launchWatched = true; }
  bool StartedAtSignIn() override { return signIn; }
  bool ReduceMotion() override {
    motionAsked = true;
    return reduceMotion;
  }
  void ShowInDock(bool show) override {
    std::lock_guard<std::mutex> l(mu);
    dock.push_back(show);
  }
  void WatchApplication(std::function<void()> reopened, std::function<void()> quit) override {
    reopen_ = std::move(reopened);
    quit_ = std::move(quit);
    applicationWatched = true;
  }
  void InstallShortcutHandler(std::function<void(const std::string&)> link) override {
    link_ = std::move(link);
    shortcutHandler = true;
  }
  bool Sandboxed() override { return sandboxed; }

  void Reopen() {
    if (reopen_) reopen_();
  }
  void Quit() {
    if (quit_) quit_();
  }
  void Link(const std::string& text) {
    if (link_) link_(text);
  }
  std::vector<bool> Dock() {
    std::lock_guard<std::mutex> l(mu);
    return dock;
  }

  bool launchWatched = false;
  bool motionAsked = false;
  bool applicationWatched = false;
  bool shortcutHandler = false;

 private:
  std::mutex mu;
  std::vector<bool> dock;
  std::function<void()> reopen_, quit_;
  std::function<void(const std::string&)> link_;
};

// The backend in use: the one installed with SetDesktopShell, else NullDesktopShell.
DesktopShell& SystemDesktopShell();
// Installs a backend for the whole process; nullptr restores the default. The caller keeps it
// alive while installed.
void SetDesktopShell(DesktopShell* shell);

}  // namespace platform
