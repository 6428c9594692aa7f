// The privacy permissions' requests: each system prompt once per profile while the program is
// active, the check whether a newly started process of this program sees a permission the
// running one still lacks (then the program must be reopened), and the same flag when posted
// input does not arrive although control is granted. UI thread unless said.
#pragma once

#include <functional>
#include <string>

#include "agent/attended/permissions.h"
#include "base/clock.h"
#include "base/error.h"
#include "client/internal/ui/app/state.h"

namespace ui {

// The system facilities these steps use; tests install their own with setLocalAccess.
struct localAccess {
  std::function<void()> askScreen, askAccessibility;  // the system's own prompts
  std::function<std::string()> executable;            // this program's path
  std::function<bool()> installed;                    // this is the installed program
  std::function<bool()> active;                       // this program is the active one
  base::Clock* clock = nullptr;                       // the spacing of the fresh checks
};
const localAccess& currentLocalAccess();
// nullptr: the system's again. The caller keeps it alive while installed.
void setLocalAccess(const localAccess* access);

inline constexpr base::Duration kFreshLimit = std::chrono::seconds(4);
inline constexpr base::Duration kFreshSpacing = std::chrono::seconds(5);

inline const base::Error ErrNoExecutable = base::NewError("cannot find executable path");

// Asks the system for one permission: "screen" or "accessibility"; other kinds do nothing.
void requestLocalAccess(const std::string& kind);

// What a newly started process of this program sees: runs it with "--diagnose" (killed after
// 4 s) and reads "screen" and "control" of its one JSON line. Blocks: call it on a worker.
struct freshResult {
  attended::Access access;
  base::Error err;
};
freshResult freshAccess();

// Raises the next system prompt that is needed and was never shown, at most one per call.
void startMacPermissionSetup(appState& s);
// Starts a fresh-process check when one is due.
void checkFreshAccess(appState& s);
// Tests on a worker that posted input arrives; when it does not, the program must be reopened.
void confirmInput(appState& s);
// Marks that the program must be reopened and redraws the permission display.
void needsReopen(appState& s);
// Reveals the running program in the file viewer; "file does not exist" when it is not the
// installed program.
base::Error revealRunningBundle();

}  // namespace ui
