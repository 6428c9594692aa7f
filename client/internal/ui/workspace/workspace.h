// The remote tab's workspace: the six sections (home page, news and the four desk boards), the
// page of the current section with the sidebar and the dock around it, the two small buttons
// beside the device-ID entry, the check that turns typed or pasted text into a remote ID, the
// More menu, the news cards and the desk-record cards. Everything runs on the UI thread.
#pragma once

#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/internal/ui/look/board.h"
#include "client/internal/ui/app/state.h"
#include "client/internal/ui/workspace/desktop_workspace.h"

namespace ui {

// The invitation prefix that validTarget strips (byte for byte, the blank included).
inline constexpr std::string_view kInvitationPrefix = "ORVU ZEDUVOR / ";


// Shows a section of the workspace, building the remote tab first when none exists.
void openWorkspace(appState& s, deskSection section);
// The workspace's home page with both entries emptied and the ID entry focused.
void newDeskZeduvorion(appState& s);

// The current time of the desk lists in Unix seconds (the runner's clock, which tests replace).
int64_t deskNow(appState& s);

// The paste button and the favourite button the connect page places beside the ID entry.
struct remoteButtons {
  QPushButton* paste = nullptr;
  QPushButton* favorite = nullptr;
};
remoteButtons remoteActions(desktopWorkspace& w);
// Puts a small button inside an entry at its trailing end (the entry keeps its text clear of it).
void placeInside(QLineEdit* entry, QPushButton* button);

// The device ID in typed text or an invitation: trimmed, the invitation prefix dropped, parsed
// with the device-ID rule; none when it does not parse or is the own ID (own: this device's ID,
// may be empty).
std::optional<std::string> targetID(const std::string& text, const std::string& own);
// targetID, and on failure the "Remote ID" information dialog on the main window.
std::optional<std::string> validTarget(desktopWorkspace& w, const std::string& text);

// The More menu, built anew on each call; showDesktopMenu pops it up under the button.
QMenu* desktopMenu(appState& s, QWidget* parent = nullptr);
void showDesktopMenu(appState& s, QPushButton* button);

// The ten help cards of the News section.
std::vector<boardCard> newsCards(desktopWorkspace& w);
// The cards of the current desk section: head cards, the empty-list card, one per record.
std::vector<boardCard> recordCards(desktopWorkspace& w);

// A desktop showed its first picture at a time (Unix seconds): first in the recent sessions,
// unless noRecent is on.
void rememberDesktop(appState& s, const std::string& id, int64_t at);

// The time line of a record card: "dd.mm.yyyy  hh:mm" in local time.
std::string deskTime(int64_t at);

}  // namespace ui
