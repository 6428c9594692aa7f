// The main window's shell: the chrome and the one content pane; showing and stopping pages,
// the active tab, the signed-in state, sign-out and the end of enrolment.
#pragma once

#include <QObject>
#include <QPushButton>
#include <functional>

#include "client/internal/ui/app/state.h"

namespace ui {

// The redraw of the shell's chrome (header or tab bar), kept as a child of the shell's root so
// that it goes with the shell it draws.
class chromeSkin : public QObject {
  Q_OBJECT

 public:
  chromeSkin(QObject* parent, std::function<void()> redraw);
  void redraw() const;

 private:
  std::function<void()> redraw_;
};
// Gives the shell just built (s.shellRoot) its chrome redraw and has the theme followed: on each
// appEvents::themeChanged the chrome, then the page shown (appState::refreshBrand), then every
// session window's page redraws.
void setChromeRedraw(appState& s, std::function<void()> redraw);
// Redraws the chrome (nothing before a shell is built).
void redrawChrome(appState& s);

// Builds (or rebuilds) the whole shell and sets it as the window's content.
void buildAppShell(appState& s);
// The remote tab: the workspace (this computer's session page while it is shared; the sign-in
// page in the full mode while signed out). The settings tab: the settings list alone in a
// narrow compact window, else the overview.
void showRemoteTab(appState& s);
void showSettingsTab(appState& s);
// The full mode's device and status tabs.
void showDeviceTab(appState& s);
void showStatusTab(appState& s);
// Marks the tab as the active one (nullptr: none) and updates the header.
void highlightTab(appState& s, QPushButton* tab);
// Stops the current page and shows this one.
void setContentPane(appState& s, QWidget* page);
// Stops the current page's background work.
void stopContentPane(appState& s);
void setAuthenticatedUI(appState& s, bool on);
void signOut(appState& s);
void forgetAccount(appState& s);
void sessionReady(appState& s);

// The width under which the compact shell's "Settings" opens the list alone.
inline constexpr int kSettingsListWidth = 670;

}  // namespace ui
