// Two cards of the home page: the quick settings (five switches of reception and of the
// session window) and the device directory "My devices" (the account's devices, the saved
// local device, the favourites, the recent sessions and this device), with the rename and
// forget dialogs and the display names of operating systems.
#pragma once

#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "client/internal/api/api.h"
#include "client/internal/ui/app/state.h"

namespace ui {

// One row of the directory.
struct addressRecord {
  std::string id;
  bool pinned = false;  // a favourite
  bool saved = false;   // the saved local device
  bool local = false;   // this device
  int64_t seen = 0;     // the last recent session (Unix seconds), 0 when none
  std::optional<api::RemoteDevice> account;
};

// The records in order of first appearance: account devices, the saved device, favourites,
// recent sessions, and this device last.
std::vector<addressRecord> devices(desktopWorkspace& w);
// A record's title as the directory shows it.
std::string deviceTitle(desktopWorkspace& w, const addressRecord& r);

// The quick-settings card.
QWidget* quickSettings(desktopWorkspace& w);
// The "My devices" card; sets the workspace's refreshDevices and runs it once.
QWidget* directory(desktopWorkspace& w);
// The rename dialog of a device.
void nameFavorite(desktopWorkspace& w, const std::string& id);
// The dialog that forgets a device's saved password.
void askForget(desktopWorkspace& w, const std::string& id, const std::string& shown);

// The display name of an operating system as the service reports it: "linux" → "Linux",
// "macos" and "darwin" → "macOS", "windows" → "Windows" (any letter case); anything else as it is.
std::string systemName(const std::string& platform);

// The most code points of a device name kept and shown.
inline constexpr int kDeviceNameMax = 36;
// The first 36 code points of a text.
std::string cutName(const std::string& name);

}  // namespace ui
