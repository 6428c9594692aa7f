// The device ID: twelve decimal digits, the first not 0, by which peers know an installation.
//
// The profile keeps it in "desktop-lan.id": exactly the twelve digits and one line feed,
// mode 0600. Load creates it on first use; two processes racing on a fresh profile agree on
// one ID (the file comes into being by a hard link, and the loser adopts the winner's file).
// Change replaces it with a fresh ID by an atomic rename, but only when the file still holds
// the ID the caller shows.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace deviceid {

// Holds exactly the canonical form, or nothing (the empty ID).
using ID = std::string;

inline const base::Error ErrInvalidDesktopID = base::NewError("invalid desktop ID");
inline const base::Error ErrChangedElsewhere =
    base::NewError("desktop ID changed in another window");

inline constexpr std::string_view fileName = "desktop-lan.id";

// Trims white space at both ends, removes every blank and dash, then requires exactly twelve
// ASCII digits, the first not 0.
base::Result<ID> Parse(std::string_view text);
// Four groups of three digits separated by blanks; "" for an ID of another length.
std::string Display(const ID& id);
// The device's ID from the profile folder, created on first use. An invalid file is reported,
// never replaced.
base::Result<ID> Load(const std::string& profileDir);
// Replaces the device's ID with a fresh one, if the file still holds `current`.
base::Result<ID> Change(const std::string& profileDir, const ID& current);

}  // namespace deviceid
