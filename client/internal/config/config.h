// Where the application keeps its files, and its two settings records.
//
// The settings folder is the isolated profile when VAVOZIRADAD_PROFILE_DIR names an absolute
// folder, else ".vavoziradad" in the home folder. It holds desktop.json (the account session
// and the device identity of the interface) and agent.json (the record for the background
// service executable). Nothing here keeps state: every answer is computed from the environment
// and the files when asked, and no function stops the process.
//
// Files are JSON indented by two spaces, no trailing line break, with '<', '>' and '&' written
// as \u003c, \u003e and \u0026. They are written to a hidden temporary file in the same folder,
// flushed and renamed into place, so a crash mid-write leaves the old file whole. Reading
// ignores unknown keys, matches keys without regard to letter case and leaves missing fields
// empty.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "client/internal/config/product.h"

namespace config {

// The release version text ("1.0.97").
const std::string& Version();

// The desktop record, desktop.json. Fields in file order.
struct Desktop {
  std::string Email;
  std::string Token;
  std::string UserName;
  std::string Locale;        // kept as read; omitted when empty
  std::string ThemeMode;     // omitted when empty
  std::string LanguageMode;  // omitted when empty
  std::string DeviceID;
  std::string DeviceName;
  std::string ZeduvorionCode;                             // "connection_code"
  bool AgentAutoStart = false;                            // omitted when false
  std::map<std::string, std::string> DeviceFingerprints;  // kept as read; omitted when empty

  bool operator==(const Desktop&) const = default;
};

// The background-service record, agent.json. Every key is always written.
struct Agent {
  std::string Version;
  std::string DeviceID;
  std::string DeviceName;
  std::string RelayURL;

  bool operator==(const Agent&) const = default;
};

inline const base::Error ErrNoUserConfigDir =
    base::NewError("neither $XDG_CONFIG_HOME nor $HOME are defined");
inline const base::Error ErrNoHomeDir = base::NewError("$HOME is not defined");

// VAVOZIRADAD_PROFILE_DIR when it is non-empty and absolute, cleaned lexically; else "".
std::string IsolatedProfileDir();
// True only with a profile and VAVOZIRADAD_OPERATOR_ONLY exactly "1".
bool OperatorOnly();
// The settings folder: the profile, else ~/.vavoziradad (".vavoziradad" without a home).
std::string Dir();
std::string DesktopPath();
std::string AgentPath();
// Removes what a crash left of this program's whole-file writes in the settings folder: the
// hidden temporaries of its own files (".desktop.json-" and digits, ".peer-" and digits, ...),
// regular files last changed over a minute ago, so a write under way elsewhere is not cut off.
// Nothing else in the folder is touched. The number removed.
int RemoveStaleTemporaries();
// DIDEVOREDOR_ARU_DORO when set, else the service's own API base.
std::string DefaultAPIBase();
// VAVOZIRADAD_RELAY_URL when set, else the built-in default (empty).
std::string DefaultRelayURL();

// The user's home folder ($HOME).
base::Result<std::string> HomeDir();
// The user configuration folder: $XDG_CONFIG_HOME, else ~/.config.
base::Result<std::string> UserConfigDir();

// Lexical path cleaning: repeated separators, "." and ".." resolved, no trailing separator.
std::string CleanPath(std::string_view path);
// a + "/" + b, cleaned.
std::string JoinPath(std::string_view a, std::string_view b);

// The encoded file text of a record, and the record of a file text.
std::string EncodeDesktop(const Desktop& d);
std::string EncodeAgent(const Agent& a);
base::Result<Desktop> DecodeDesktop(std::string_view text);
base::Result<Agent> DecodeAgent(std::string_view text);

// Always yields a record: a missing file gives an empty record and no error; a read error or a
// file that is not a valid record gives an empty record and the error.
base::Result<Desktop> LoadDesktop();
// Creates Dir (0755 for new folders) and writes desktop.json (0600 when new; an existing file
// keeps its mode).
base::Error SaveDesktop(const Desktop& d);
// The same for agent.json.
base::Error SaveAgent(const Agent& a);
// Strict: a read error (a missing file too) or a decoding error gives that error.
base::Result<Agent> LoadAgent();
// agent.json exists and is not empty.
bool AgentConfigExists();

}  // namespace config
