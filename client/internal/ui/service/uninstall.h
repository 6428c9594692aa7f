// Removing the application from this computer: the confirmation and the hand-off to the
// background service manager's removal (outside the operator-only mode only).
#pragma once

#include <functional>

#include "base/error.h"
#include "client/internal/ui/app/state.h"

namespace ui {

// The removal routine (removeApplications: also the application's installed copies). Tests
// install their own with setUninstaller; nullptr restores the system's.
using uninstaller = std::function<base::Error(bool removeApplications)>;
void setUninstaller(uninstaller u);

// Asks on the main window whether to remove the application, its background agent and its
// local data; on confirm runs the removal on the UI thread (the window waits for it, which may
// include the system's administrator prompt), then quits, or shows the error and keeps running.
// Does nothing in the operator-only mode.
void confirmUninstall(appState& s);

}  // namespace ui
