// The tests' stand-in for desktop shell (library platform_fakes).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop_shell.h"

namespace platform {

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
    // Pairs with Dock(), which returns a copy under the same lock, so a test can read the record
    // while another thread changes it.
    std::lock_guard<std::mutex> l(mu);
    dock.push_back(show);
  }
  void WatchApplication(std::function<void()> reopened, std::function<void()> quit) override {
    // The actions are only stored here and run when a test calls Reopen() or Quit(); watching
    // again replaces both.
    reopen_ = std::move(reopened);
    quit_ = std::move(quit);
    applicationWatched = true;
  }
  void InstallShortcutHandler(std::function<void(const std::string&)> link) override {
    link_ = std::move(link);
    shortcutHandler = true;
  }
  bool Sandboxed() override { return sandboxed; }
  bool RequestSound() override {
    // Attempts are counted even when soundWorks is false and the caller has to use its fallback.
    ++sounds;
    return soundWorks;
  }
  std::string StartLink() override { return startLink; }
  bool DesktopIsActive() override { return active; }
  std::string DesktopBundleID() override { return bundleID; }
  std::string Details(const std::string& build) override {
    // Build "7" without the sandbox gives "Fake · Build 7 · Sandbox 0".
    return "Fake · Build " + build + " · Sandbox " + (sandboxed ? "1" : "0");
  }
  std::string PaneName(int) override { return {}; }
  void ChooseFolder(std::function<void(const std::string&)> chosen) override {
    std::lock_guard<std::mutex> l(mu);
    // One chooser is kept at a time: opening another before the answer drops the earlier action.
    folder_ = std::move(chosen);
    ++choosers;
  }
  std::string SystemFontFile() override { return fontFile; }

  // The open folder chooser's answer: a folder, or a cancel (nothing is called).
  void ChooseFolderAnswer(const std::string& path, bool cancelled = false) {
    std::function<void(const std::string&)> f;
    {
      std::lock_guard<std::mutex> l(mu);
      // Taken out under the lock but called after it is released, so the action may open another
      // chooser without deadlocking on mu. Clearing folder_ means one chooser is answered at most
      // once, and a cancel uses it up as well.
      f = std::move(folder_);
      folder_ = nullptr;
    }
    if (f && !cancelled) f(path);
  }

  bool soundWorks = true;
  int sounds = 0;
  std::string startLink;
  bool active = true;
  std::string bundleID;
  std::string fontFile;
  int choosers = 0;

  void Reopen() {
    // Calling an empty std::function throws, so a request before WatchApplication is ignored
    // instead.
    if (reopen_) reopen_();
  }
  void Quit() {
    if (quit_) quit_();
  }
  void Link(const std::string& text) {
    // Runs on the calling thread and passes the text whole; kMaxLinkUnits is not applied here.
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
  std::function<void(const std::string&)> folder_;
};

}  // namespace platform
