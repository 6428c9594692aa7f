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
// - RequestSound plays the system's alert sound and answers whether it could (the caller has a
//   fallback).
// - StartLink: the connect link the program was started with ("" when none).
// - DesktopIsActive: the program is the active application (its window has the focus).
// - DesktopBundleID: the identifier of the installed application ("" when it is not installed).
// - Details: a line of system, build and sandbox details for support.
// - PaneName: the system's own name of a privacy pane (0 screen recording, 1 accessibility),
//   "" when the system has none.
// - ChooseFolder opens a folder chooser that does not block the window; chosen is called with
//   the folder on the UI thread, and never when the user cancels.
// - SystemFontFile: the file of the desktop's own text font ("" when unknown).
//
// Backends: NullDesktopShell gives the fallbacks of a system without these facilities (area
// unknown, not started at sign-in, motion on, no Dock, no reopen, no links, not sandboxed);
// FakeDesktopShell (platform/fake/desktop_shell.h, for tests) records and answers what a test sets. SetDesktopShell installs one for the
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
  virtual bool RequestSound() = 0;
  virtual std::string StartLink() = 0;
  virtual bool DesktopIsActive() = 0;
  virtual std::string DesktopBundleID() = 0;
  virtual std::string Details(const std::string& build) = 0;
  virtual std::string PaneName(int kind) = 0;
  virtual void ChooseFolder(std::function<void(const std::string& path)> chosen) = 0;
  virtual std::string SystemFontFile() = 0;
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
  bool RequestSound() override { return false; }
  std::string StartLink() override { return {}; }
  bool DesktopIsActive() override { return true; }
  std::string DesktopBundleID() override { return {}; }
  std::string Details(const std::string&) override { return {}; }
  std::string PaneName(int) override { return {}; }
  void ChooseFolder(std::function<void(const std::string&)>) override {}
  std::string SystemFontFile() override { return {}; }
};

// The backend in use: the one installed with SetDesktopShell, else NullDesktopShell.
DesktopShell& SystemDesktopShell();
// Installs a backend for the whole process; nullptr restores the default. The caller keeps it
// alive while installed.
void SetDesktopShell(DesktopShell* shell);

// The length of a UTF-8 text in UTF-16 units (a character beyond U+FFFF counts twice).
size_t UTF16Length(const std::string& text);
// The longest connect link that is passed on, in UTF-16 units.
inline constexpr size_t kMaxLinkUnits = 160;

// The installed program's desktop entry, relative to an installation's prefix: named after the
// application identifier the window gives the desktop (the build's VZ_APP_ID).
inline constexpr const char* kDesktopEntryPath =
    "share/applications/com.orvu.zeduvor.preview.desktop";

// The prefix of the installation an executable belongs to: for <prefix>/bin/vavoziradad-preview
// beside <prefix>/share/applications/<app id>.desktop (what `cmake --install` and the package
// put there), <prefix>; "" for anything else (a build folder's copy, another name).
std::string InstallationPrefix(const std::string& executable);

// The installed program's executable: the running program when it is an installed copy
// (whichever prefix it was installed at: the package's /usr or `make install`'s PREFIX),
// otherwise the path the build installs it at. Tests replace it with SetInstalledExecutable
// ("" restores the default).
std::string InstalledExecutable();
void SetInstalledExecutable(const std::string& path);
// The running executable is the installed program (never a copy in a build folder).
bool RunsInstalled();

}  // namespace platform
