// Session windows: every outgoing session has a window of its own, one per remote device ID.
// It shows the session runner's pages (connecting, waiting, password, the end page) and, while
// the session runs, the screen view. appState::sessions lists the open windows in opening
// order; the window record itself is sessionWindow (state.h).
#pragma once

#include <QSize>
#include <memory>
#include <string>

#include "client/internal/ui/session/session_parts.h"
#include "client/internal/ui/app/state.h"
#include "platform/desktop_shell.h"

namespace ui {

// The open window of the ID (compared byte for byte), else a new one, shown at once and
// appended to appState::sessions.
std::shared_ptr<sessionWindow> sessionWith(appState& s, const std::string& id);

// The size of a new session window for a work area (unknown: both 0):
// min(1180, max(360, width - 64)) x min(720, max(320, height - 76)), else 1180 x 720.
QSize sessionWindowSize(platform::WorkArea area);

// The work area of the main screen: the desktop shell's, else the screen's available
// geometry, else unknown.
platform::WorkArea desktopWorkArea();

}  // namespace ui
