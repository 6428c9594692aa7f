// The start-up of the interface, in the pieces its tests drive.
#pragma once

#include <QApplication>
#include <QIcon>
#include <QSize>
#include <memory>
#include <string>

#include "client/internal/instance/instance.h"
#include "client/internal/ui/app/application.h"
#include "client/internal/ui/app/state.h"
#include "platform/desktop_shell.h"

namespace ui {

// Sends Qt's messages into the desktop log with their level (once per process; launch does it).
void routeQtMessages();

// The window icon when the icon theme has none of the identifier's name: the application icon at
// these sizes, the ones a window manager shows.
inline constexpr int kWindowIconSizes[] = {16, 32, 48, 64, 128, 256};
QIcon windowIcon();

// The application identifier: with ".preview" in the operator mode.
std::string appIdentifier(bool operatorOnly);
// The window size rule for a visible desktop area (0 × 0: unknown).
QSize windowSize(platform::WorkArea area);
bool hasPersistedSession(const config::Desktop* d);
std::string safeDeviceID(const std::string& hostName);

enum class road { signIn, animation, plain };

struct launchOptions {
  std::string version;
  // The preference file (the application's default when empty).
  std::string prefsPath;
  // The menu-bar item (the system's when unset).
  std::function<std::unique_ptr<kit::Tray>()> tray;
  // Follow the desktop portal's light or dark setting.
  bool watchAppearance = true;
  // The toolkit's animations.
  bool animations = true;
  // Runs after the parts were set up (tests replace some of their seams).
  std::function<void(appState&)> install;
  // Ends the toolkit's event loop (QCoreApplication::quit when empty).
  std::function<void()> quitLoop;
  // The start-up animation in place of the real one (tests): its raster and its starter, given
  // the action that ends it.
  std::function<std::pair<QWidget*, std::function<void()>>(
      std::function<void(QWidget* lastFrame)> done)>
      startup;
};

struct launched {
  std::unique_ptr<kit::App> app;
  std::unique_ptr<ui::application> application;
  road taken = road::plain;
};

// Everything Run does between making the QApplication and running its loop.
launched launch(QApplication* qapp, const launchOptions& o);
// The line a start sends to the interface already running in the profile: "hidden" at sign-in,
// "link <url>" for a connect link it was started with (at most 160 UTF-16 units), else
// "reopen".
instance::Request startRequest(platform::DesktopShell& shell);
// What the running interface does with a later start's line (on the UI thread): "reopen" brings
// the window back; a connect link, in the full mode, connects to its device.
void secondStart(appState& s, const instance::Request& r);
// Builds the interface into the window (the shell and its first page).
void showUI(appState& s);
// Ends what the interface started: the instance socket, the parts' work, the unattended tasks
// (application::finish).
void shutdown(launched& l);

}  // namespace ui
