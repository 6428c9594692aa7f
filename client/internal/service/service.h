// The background service executable of the full mode: finding it, linking it, writing its
// record, starting, restarting and checking it, cleaning up after older installations and
// removing everything on uninstall.
//
// - Locating: an installed application's bundle (Applications of the home folder first, then
//   the system's), the bundle that holds the running program, or the folder beside it, each
//   with its fixed candidate paths. Bundle paths are literal ("ORVU ZEDUVOR.app/Contents/...").
//   The installed link is bin/VAVOZiradadService in the settings folder.
// - A service runs when a process of this user runs an executable named VAVOZiradadService
//   (or the older TESQ-service); zombies do not count.
// - Starts and restarts hold one lock, so overlapping calls never run two services. A start
//   never makes the service a child of this process. Restart waits until the old service is
//   gone (SIGTERM, up to 5 s; then SIGKILL, up to 1 s) and fails with ErrDidNotStop when it
//   outlives that.
// - The user's background job of older installations ("com.orvu.zeduvor.agent") is stopped
//   and switched off before every start and on uninstall.
// - Uninstall removes the settings folder and the application's configuration, cache and data
//   folders (Linux: the preference file, the XDG cache and data folders of the application
//   identifier and the autostart entry); files outside the user's reach go through the
//   administrator remover.
//
// Every operation runs child processes or sleeps: call them off the UI thread.
#pragma once

#include <mutex>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "base/signal.h"
#include "platform/processes.h"

namespace service {

inline constexpr const char* ServiceName = "VAVOZiradadService";
inline constexpr const char* LegacyServiceName = "TESQ-service";
inline constexpr const char* BundleName = "ORVU ZEDUVOR.app";
inline constexpr const char* JobLabel = "com.orvu.zeduvor.agent";

inline const base::Error ErrServiceMissing =
    base::NewError("ORVU ZEDUVOR service binary missing — reinstall the application");
inline const base::Error ErrDidNotStart =
    base::NewError("agent did not start — open ORVU ZEDUVOR → Permissions → Start agent");
inline const base::Error ErrDidNotStop = base::NewError("agent did not stop");
// The service record is missing (the message names its path).
inline const base::Error ErrConfigMissing = base::NewError("agent config missing");

// Where the manager looks and what it removes.
struct Places {
  std::string home;                                  // "" when unknown
  std::string executable;                            // the running program, links resolved
  std::string systemApplications = "/Applications";  // the system's applications folder
  std::string configHome;                            // XDG configuration folder
  std::string cacheHome;                             // XDG cache folder
  std::string dataHome;                              // XDG data folder
  std::string appID = "com.orvu.zeduvor";            // the full mode's application identifier

  // From the environment: $HOME, /proc/self/exe and the XDG variables.
  static Places FromEnvironment();
};

// The manager's timing.
struct Timing {
  base::Duration settle = std::chrono::milliseconds(1500);  // after a start, before the check
  base::Duration stopGrace = std::chrono::seconds(5);       // SIGTERM until SIGKILL
  base::Duration killGrace = std::chrono::seconds(1);       // SIGKILL until "did not stop"
  base::Duration poll = std::chrono::milliseconds(50);      // while waiting for an end
  base::Duration recheck = std::chrono::seconds(1);         // between checks of WaitRunning
};

class Manager {
 public:
  // The settings folder and the service record come from config (Dir, AgentPath) at each call.
  Manager(Places places, platform::Processes& procs, platform::ServiceJobs& jobs,
          platform::AdminRemover& admin, Timing timing = {});

  // The service to run for checks and requests, or the installed link's path.
  std::string AgentBinary();
  // The service to start; refreshes the installed link.
  base::Result<std::string> EnsureAgentInstalled();
  // Writes the service record with the release version and the relay address.
  base::Error WriteConfig(const std::string& deviceID, const std::string& deviceName);
  base::Error StartAgent();
  base::Error Restart();
  base::Error ReloadAgentProcess() { return Restart(); }
  bool IsRunning();
  bool WaitRunning(base::Duration d);
  void CleanupLegacyInstall();
  base::Error Uninstall(bool removeApplication);

  // The installed link's path.
  std::string LinkPath() const;

 private:
  std::string installedAgent();
  std::string runningProgramAgent();
  base::Error ensureLink(const std::string& target);
  void disableJob();
  base::Error stopService();
  base::Error startLocked(const std::string& service);
  void stopByName(const std::string& name);
  base::Error removeAdmin(const std::string& path);

  Places places_;
  platform::Processes& procs_;
  platform::ServiceJobs& jobs_;
  platform::AdminRemover& admin_;
  Timing timing_;
  std::mutex startMu_;
};

// The manager of this process, made at first use from the environment.
Manager& Default();

}  // namespace service
