// The desktop shell on a freedesktop desktop (X11 or Wayland through Qt):
// - VisibleDesktop: the primary screen's available geometry (without panels);
// - StartedAtSignIn: the autostart entry's launch marker (the one argument
//   "--started-at-sign-in"); StartLink: the one argument that is a connect link
//   ("vavoziradad:…");
// - ReduceMotion: the desktop's "enable-animations" setting is off (GNOME's interface schema;
//   motion stays on where the schema is missing);
// - ShowInDock and the process activity: nothing (a task bar shows every window);
// - WatchApplication: SIGTERM, SIGINT and the session manager's end of the session call the
//   quit action (reopen comes through the second-start socket instead);
// - InstallShortcutHandler: a desktop entry "<id>-link.desktop" for x-scheme-handler/vavoziradad
//   in $XDG_DATA_HOME/applications, made the scheme's default in $XDG_CONFIG_HOME/mimeapps.list;
//   a link the program was started with goes to the action at once;
// - Sandboxed: running under Flatpak (/.flatpak-info exists);
// - RequestSound: the sound theme's "bell" through libcanberra;
// - DesktopIsActive: the toolkit's application state is active;
// - DesktopBundleID: the installed desktop entry's ID ("" when it is not installed);
// - Details: "Linux <kernel release> · Build <build> · Sandbox <0|1>"; PaneName: none;
// - ChooseFolder: a folder dialog that does not block the window;
// - SystemFontFile: fontconfig's match for the desktop's text font.
// Everything that touches the toolkit runs on the UI thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop_shell.h"

namespace platform {

class LinuxDesktopShell final : public DesktopShell {
 public:
  struct Places {
    std::vector<std::string> args = {};  // the program's arguments, the program's name first
    std::string appID = "com.orvu.zeduvor";
    std::string executable = {};  // for the link handler's entry
    std::string dataHome = {};    // $XDG_DATA_HOME ("" when unknown)
    std::string configHome = {};  // $XDG_CONFIG_HOME ("" when unknown)
    std::string flatpakInfo = "/.flatpak-info";
    // The desktop entry the build installs (its ID is the file name without ".desktop").
    std::string installedEntry = {};
    static Places FromProcess();
  };
  explicit LinuxDesktopShell(Places p);
  ~LinuxDesktopShell() override;

  WorkArea VisibleDesktop() override;
  void WatchLaunch() override;
  bool StartedAtSignIn() override;
  bool ReduceMotion() override;
  void ShowInDock(bool) override {}
  void WatchApplication(std::function<void()> reopened, std::function<void()> quit) override;
  void InstallShortcutHandler(std::function<void(const std::string&)> link) override;
  bool Sandboxed() override;
  bool RequestSound() override;
  std::string StartLink() override;
  bool DesktopIsActive() override;
  std::string DesktopBundleID() override;
  std::string Details(const std::string& build) override;
  std::string PaneName(int) override { return {}; }
  void ChooseFolder(std::function<void(const std::string&)> chosen) override;
  std::string SystemFontFile() override;

  // The link handler's entry path and text.
  std::string LinkEntryPath() const;
  std::string LinkEntryText() const;

 private:
  struct impl;
  Places places_;
  std::unique_ptr<impl> impl_;
};

// Sets key=value in a section of a desktop-style key file's text, adding what is missing.
std::string SetKeyFileValue(const std::string& text, const std::string& section,
                            const std::string& key, const std::string& value);

}  // namespace platform
