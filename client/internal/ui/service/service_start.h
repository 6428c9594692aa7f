// The background service from the interface's side: the service manager as the pages use it,
// the start routine with its retries, the watchdog that starts the service again when it has
// gone, and the set-up of the operating-system parts.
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
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "client/internal/health/health.h"
#include "client/internal/permissions/permissions.h"
#include "client/internal/ui/app/state.h"

namespace ui {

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

// ---- start and watchdog ----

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

// Sets up the service pages, the login item and the service watchdog.
void setUpOsIntegration(appState& s);

}  // namespace ui
