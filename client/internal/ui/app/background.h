// Background mode: the menu-bar item and its menu, showing and hiding the main window and the
// Dock icon, what closing the window does, the final close path and the restart.
#pragma once

#include <QCheckBox>
#include <string>

#include "client/internal/ui/app/state.h"

namespace ui {

// Makes the menu-bar item and installs the application's reopen and quit handlers; answers
// whether the system opened the application at sign-in. system is config::OS: "darwin" and
// "linux" take the themed icon, "windows" the PNG; "windows" and "linux" also open the window
// on a left click on the item; any other name makes nothing.
bool startBackground(appState& s, const std::string& system);
// Shows the text as the status line of the menu-bar menu (at most 70 characters and "…").
void trayState(appState& s, const std::string& text);
void reveal(appState& s, bool focus);
void hideWindow(appState& s);
void openWindow(appState& s);
void quit(appState& s);
void closeWindow(appState& s);
// The settings check box "Keep running when the window is closed".
QCheckBox* backgroundControl(appState& s);
void closeRemoteWindow(appState& s);
void restartApplication(appState& s);

// The status line's room, in characters.
inline constexpr size_t kTrayStatusRunes = 70;
// Copy my ID: the profile's device ID in four groups of three; false when it cannot be read.
bool copyDeviceID(appState& s);

}  // namespace ui
