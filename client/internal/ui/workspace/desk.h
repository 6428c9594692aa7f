// The workspace's sections and its two stored desk lists (favourites and recent sessions):
// the section titles, the rule that puts a device first in a list, and the stored form
// "<12 digits>|<Unix seconds>", newest first, at most 32 read or made.
#pragma once

#include <string>
#include <vector>

#include "client/internal/ui/app/state.h"
#include "client/internal/ui/workspace/desktop_workspace.h"

namespace ui {

// The titles of the workspace sections 0 to 5 in the interface language: "Workspace", "News",
// "Favorites", "Recent sessions", "Discovered", "Invitations".
std::vector<std::string> sectionNames(const appState& s);
// The title of one section.
std::string sectionName(const appState& s, deskSection section);

// The most records a desk list holds when read or remembered.
inline constexpr size_t kDeskListMax = 32;

// The device first at that time, its older entry dropped, at most 32 in all; an ID that does
// not parse leaves the list unchanged.
std::vector<deskRecord> rememberDesk(const std::vector<deskRecord>& list, const std::string& id,
                                     int64_t at);
// The records stored under a key (deskFavorites or deskRecent). A string without "|", with an
// ID that does not parse or is not in its 12-digit form, or with a time that is not a positive
// decimal number is skipped; reading stops after 32 records. Skipped strings stay stored until
// the list is saved next.
std::vector<deskRecord> readDeskList(kit::Preferences& p, const std::string& key);
// Stores the records in their order. For deskFavorites it first removes the name of every
// device that is in the stored favourites but not in the new records.
void saveDeskList(kit::Preferences& p, const std::string& key,
                  const std::vector<deskRecord>& records);

// The key of a device's name: "deskName." and the ID.
std::string deskNameKey(const std::string& id);

}  // namespace ui
