// The shell's services around the operating system and the full mode's service pages:
//
// - the start-at-sign-in item: switched on once by itself on a copy that does not ask, offered
//   once on a copy that asks, and its settings section (initializeLoginItem, offerLoginItem,
//   offerLogin, loginControls);
// - the order of the privacy prompts (nextMacPrompt), the privacy page's request
//   (requestMacGrant) and the view-only rule (shareViewOnly);
// - system notifications (notify, over org.freedesktop.Notifications);
// - connect links "vavoziradad://zeduvor/<device>" (shortcutDeviceID, openZeduvorShortcut);
// - the background service's start routine and watchdog (ensureAgentRunningRobust,
//   startAgentFromUI, startAgentWatchdog), the status page (buildHealthView) and the device
//   page's incoming access card (buildPermissionsCard).
//
// Everything runs on the UI thread unless it says otherwise. Slow work runs on the account
// part's worker tasks (work(s)) and comes back through onMain; every timer here sleeps on
// osWork::clock, so tests move a base::FakeClock. The outside facilities (service manager,
// health snapshot, permission report and requests) are function values of osWork that tests
// replace.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "client/internal/health/health.h"
#include "client/internal/permissions/permissions.h"
#include "client/internal/ui/app/state.h"
#include "platform/login_item.h"

namespace ui {

// ---- outside facilities ----

// The background service manager as these pages use it. The system's is service::Default().
class backgroundService {
 public:
  virtual ~backgroundService() = default;
  virtual bool IsRunning() = 0;
  virtual base::Error WriteConfig(const std::string& deviceID, const std::string& deviceName) = 0;
  virtual base::Error StartAgent() = 0;
  virtual base::Error Restart() = 0;
  virtual base::Error ReloadAgentProcess() = 0;
  // Waits until the service runs, at most d (less when ctx ends); true when it does.
  virtual bool WaitRunning(const base::Context& ctx, base::Duration d) = 0;
};
std::shared_ptr<backgroundService> systemBackgroundService();

// The watchdog's task and the shared start-attempt time.
struct agentWatch {
  std::mutex agentStartMu;
  base::TimePoint lastAgentStartAttempt{};  // the zero time before the first attempt
  std::jthread task;
  base::CancelFunc cancel;
};

struct osWork {
  base::Clock* clock = &base::SystemClock();
  std::shared_ptr<backgroundService> service;  // systemBackgroundService() when not set
  std::function<bool()> operatorOnly;     // config::OperatorOnly when not set
  std::function<health::Snapshot(std::string_view version)> collect;
  std::function<std::string(std::string_view version)> report;
  std::function<permissions::Report()> check;
  std::function<base::Result<bool>()> requestScreen, requestAccessibility;
  std::function<base::Error(const std::string& id)> openSettings;
  // The device identifier of a connect link (shortcutDeviceID when not set).
  std::function<std::string(const std::string& link)> linkDevice;
  // The clipboard the status page copies to (the system's when not set).
  std::function<void(const QString& text)> copy;
  agentWatch watch;
  // Watchdogs started so far (tests).
  int watchdogsStarted = 0;
};
// The state's osWork (made at first use), with every unset facility filled in.
osWork& osw(appState& s);

// ---- start at sign-in ----

// The item of this program now.
platform::LoginItem platformLoginItem(appState& s);
void initializeLoginItem(kit::Preferences& prefs, const platform::LoginItem& item);
// The offer action receives the apply action, which takes the user's answer.
void offerLoginItem(kit::Preferences& prefs, const platform::LoginItem& item,
                    const std::function<void(std::function<void(bool)> apply)>& offer);
void offerLogin(appState& s);
// The settings section of the item.
QWidget* loginControls(appState& s);

// ---- privacy prompts ----

// The view-only rule, the one place it is decided: this computer shares its screen view only
// when the program runs sandboxed or the preference viewOnly is on. Every part that asks
// (reception, request page, connect page, permission pages) asks here.
bool shareViewOnly(kit::Preferences& prefs);
void requestMacGrant(kit::Preferences& prefs, const std::string& kind, bool screen, bool control,
                     const std::function<void(const std::string& kind)>& request);
std::string nextMacPrompt(kit::Preferences& prefs, bool screen, bool control);
// Asks the system for one permission ("screen" or "accessibility"; other kinds do nothing;
// request_access.h).
void requestLocalAccess(const std::string& kind);

// ---- notifications ----

inline constexpr const char* notificationTitle = "ORVU ZEDUVOR";
// The notification body: the text, with "&", "<" and ">" escaped for a server that reads
// markup in the body.
std::string notificationBody(const std::string& text, bool markup);
// Sends a notification on the session bus; one that is not delivered is not reported.
void notify(appState& s, const std::string& text);

// ---- connect links ----

std::string shortcutDeviceID(const std::string& link);
void openZeduvorShortcut(appState& s, const std::string& id);

// ---- background service ----

// Blocks (up to about 20 s plus the manager's work): call it on a worker only. The waiting
// hand-off for the device ID and name and the wait for the service end early when ctx ends.
base::Error ensureAgentRunningRobust(appState& s, const base::Context& ctx);
base::Error ensureAgentRunningRobust(appState& s);
void startAgentFromUI(appState& s, std::function<void(base::Error)> completion);
// Starts the watchdog unless one runs.
void startAgentWatchdog(appState& s);
// Cancels the watchdog and waits for its task (at quit).
void stopAgentWatchdog(appState& s);
void showAgentStartFailedDialog(appState& s, const base::Error& err);

// ---- status page and incoming access card ----

std::string healthErrorCode(const base::Error& err);
page buildHealthView(appState& s);
std::string permissionName(appState& s, const permissions::Item& item);
QWidget* buildPermissionsCard(appState& s, const base::Context& ctx);

// Sets up the service pages, the login item and the service watchdog.
void setUpOsIntegration(appState& s);

}  // namespace ui
