// The privacy-permission pages: the system access view (what this computer needs for sharing:
// screen, keyboard and mouse through an X11 session with XTest or a Wayland session's desktop
// portal, a sound server, the local network) with what the checks found and the one thing the
// user does next, a live test of capture and input in this process, and the help; the Permissions settings page and the
// "Incoming requests" block; and the step helpers other pages use.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <functional>
#include <string>
#include <vector>

#include "agent/attended/link/networks.h"
#include "agent/attended/permissions.h"
#include "base/context.h"
#include "base/error.h"
#include "client/internal/ui/app/state.h"
#include "platform/linux/portal_session.h"

namespace ui {

// How this session shares its screen: an X11 session; a Wayland session through the desktop
// portal (the desktop's sharing dialog asks once) or through GNOME's own interfaces (nobody is
// asked); or a Wayland session that offers neither.
enum class sharingPath { x11, portal, gnome, none };

// The system's permission facilities the pages use: the engine's checks and the pane opener.
// Tests install their own with setSystemChecks.
struct systemChecks {
  std::function<attended::Access()> read;  // LocalPermissions
  std::function<bool()> screenWorks;       // a picture really arrives (up to 4 s)
  std::function<bool()> inputWorks;        // posted input really arrives
  std::function<attended::NetworkAccess()> localNetwork;
  std::function<std::vector<attended::Network>()> networks;  // the private networks
  std::function<base::Error(const std::string& pane)> openSettings;
  // A sound server answers (PulseAudio, or PipeWire's PulseAudio service). Empty: the system's.
  std::function<bool()> soundServer;
  // How the screen is shared, the desktop portal's grant and whether its dialog is open.
  // Empty: the platform's.
  std::function<sharingPath()> path;
  std::function<platform::PortalGrantState()> portalGrant;
  std::function<bool()> portalAsking;
};
// The checks in use: those installed, else the system's.
const systemChecks& currentChecks();
// Installs checks for the process (nullptr: the system's again); the caller keeps them alive.
void setSystemChecks(const systemChecks* checks);

// ---- step helpers ----

// The bundle of an executable path: the folder three levels up when the path is absolute and
// ends in "<name>.app/Contents/MacOS/<file>" (exact letter case); else "".
std::string macAppBundle(const std::string& executable);
// The bundle of the running executable, or "".
std::string currentMacBundle();
// The application's name for step texts: the bundle's name without ".app", else "ORVU ZEDUVOR".
std::string macAppName();
// The name of a Privacy & Security pane ("screen", "accessibility", "localNetwork", "files").
std::string macPane(const appState& s, const std::string& key);
// "In System Settings → Privacy & Security → <pane>, switch on <app>."
std::string paneStep(const appState& s, const std::string& key, const std::string& app);

// Whether this is a Wayland session (WAYLAND_DISPLAY set, or XDG_SESSION_TYPE "wayland"):
// X11 capture there sees only the X clients, so this screen cannot be shared.
bool waylandSession();
// How this session shares its screen (the installed check, else the platform's choice).
sharingPath currentSharingPath();
// The desktop portal's grant and whether its sharing dialog is open.
platform::PortalGrantState currentPortalGrant();
bool portalAsking();

// Whether the session's sound server can be reached: PULSE_SERVER names one, or the PulseAudio
// socket is in XDG_RUNTIME_DIR.
bool soundServerReachable();

// The next step: a key ("reopen", "screen", "accessibility" or empty), a button text and a
// sentence.
struct accessStep {
  std::string key, button, text;
};
accessStep macAccessStep(const appState& s, bool screen, bool control, bool viewOnly);

// The result of the live test.
struct accessTest {
  bool screen = false;
  bool input = false;  // always true when sharing is view only
  attended::NetworkAccess network = attended::networkUnknown;
};
// Runs the checks whose permission is granted (blocks for seconds: call on a worker).
accessTest tryAccess(bool screen, bool control, bool viewOnly);
// The verdict: "Tested at HH:MM:SS. " and one sentence, and whether sharing works.
std::pair<std::string, bool> describeTest(const appState& s, attended::Access granted,
                                          bool viewOnly, const accessTest& test, int64_t at);

// Whether this computer shares its screen view only: shareViewOnly (shell_services.h) on the
// interface's preferences.
bool viewOnlySharing(appState& s);

// ---- views ----

// The system access view; it redraws on each appEvents::accessChanged while it lives.
QWidget* systemAccess(appState& s, const base::Context& ctx);
// The "Incoming requests" block: a new incoming badge, the reception fields, a separator and the
// system access view.
QWidget* desktopSettings(appState& s, const base::Context& ctx);
// The Permissions page: the system access view, a separator, a new incoming badge and the
// reception fields.
QWidget* permissionsPage(appState& s, const base::Context& ctx);
// A new incoming badge that shows each reception status from now on.
QLabel* newIncomingBadge(appState& s);

}  // namespace ui
