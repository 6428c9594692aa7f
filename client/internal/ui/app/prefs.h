// The keys of the preference store: their types, defaults and how check boxes show them.
//
// A key never written reads as false, 0, an empty text or an empty list, except where the table
// gives another default (playStartup: true; terminalText: 13). A key shown inverted names the
// off side: its check box offers the negation of the stored value.
#pragma once

#include <QCheckBox>
#include <string>
#include <string_view>
#include <vector>

#include "client/internal/ui/kit/kit.h"

namespace ui {

struct appState;

namespace key {
// Switches and markers of the shell and its pages.
inline constexpr const char* playStartup = "playStartup";
inline constexpr const char* startFavorites = "startFavorites";
inline constexpr const char* quitOnClose = "quitOnClose";
inline constexpr const char* backgroundExplained = "backgroundExplained";
inline constexpr const char* noFocus = "noFocus";
inline constexpr const char* notifyRequest = "notifyRequest";
inline constexpr const char* soundRequest = "soundRequest";
inline constexpr const char* hideSessionKeys = "hideSessionKeys";
inline constexpr const char* noRecent = "noRecent";
inline constexpr const char* noDiscoveryHistory = "noDiscoveryHistory";
inline constexpr const char* boardView = "boardView";
inline constexpr const char* captureFolder = "captureFolder";
inline constexpr const char* deskRecent = "deskRecent";
inline constexpr const char* deskFavorites = "deskFavorites";
inline constexpr const char* deskNamePrefix = "deskName.";
inline constexpr const char* pauseIncoming = "pauseIncoming";
inline constexpr const char* viewOnly = "viewOnly";
inline constexpr const char* startFullScreen = "startFullScreen";
inline constexpr const char* hideMeter = "hideMeter";
inline constexpr const char* macSetupScreenV1 = "macSetupScreenV1";
inline constexpr const char* macSetupAccessibilityV1 = "macSetupAccessibilityV1";
inline constexpr const char* loginItemPrefix = "loginItem.";
// The desktop portal's grant on a Wayland session: its state (0 not asked, 1 granted, 2
// refused), the devices allowed and the restore token of the next session.
inline constexpr const char* waylandGrant = "waylandGrant";
inline constexpr const char* waylandDevices = "waylandDevices";
inline constexpr const char* waylandRestoreToken = "waylandRestoreToken";
// Keys of the remote session interface, its access settings and the agent tools.
inline constexpr const char* internetIncoming = "internetIncoming";
inline constexpr const char* internetReceptionOfferedV1 = "internetReceptionOfferedV1";
inline constexpr const char* noClipboard = "noClipboard";
inline constexpr const char* noSound = "noSound";
inline constexpr const char* noFiles = "noFiles";
inline constexpr const char* allowTools = "allowTools";
inline constexpr const char* viewNoClipboard = "viewNoClipboard";
inline constexpr const char* viewNoSound = "viewNoSound";
inline constexpr const char* sharePicture = "sharePicture";
inline constexpr const char* viewPicture = "viewPicture";
inline constexpr const char* ownServer = "ownServer";
inline constexpr const char* ownServerKey = "ownServerKey";
inline constexpr const char* savedPasswords = "savedPasswords";
inline constexpr const char* desktopZeduvorionSCRAMv1 = "desktopZeduvorionSCRAMv1";
inline constexpr const char* workspaceLocalCheckV1 = "workspaceLocalCheckV1";
inline constexpr const char* desktopPasswordLoginV1 = "desktopPasswordLoginV1";
inline constexpr const char* allowAgents = "allowAgents";
inline constexpr const char* terminalText = "terminalText";
}  // namespace key

enum class prefType { boolean, integer, text, textList, deskList, decimal };

// One row of the key table.
struct prefKey {
  const char* name;
  prefType type;
  bool boolDefault = false;
  double numberDefault = 0;
  bool inverted = false;  // a check box shows the negation
  // The check box's label (English, looked up in the catalogue), when the key has one.
  const char* label = nullptr;
};

// The whole table, in the order above. Prefixed keys ("deskName.", "loginItem.") are listed by
// their prefix.
const std::vector<prefKey>& prefKeys();
// The row of a key (prefixed keys by their prefix), or nullptr.
const prefKey* findPrefKey(std::string_view name);

// A boolean key read with its table default.
bool prefBool(kit::Preferences& p, const char* name);

// The check box of a boolean key: checked as the stored value (negated when inverted; read
// with the default true for playStartup and false otherwise); each change stores the shown
// state (negated back) and, with restart, runs listenWhileOpen. viewOnly in a sandboxed
// application is checked, disabled and stores nothing.
QCheckBox* desktopToggle(appState& s, const std::string& label, const char* name, bool inverted,
                         bool restart);

}  // namespace ui
