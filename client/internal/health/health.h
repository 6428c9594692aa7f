// The application's health: the version, whether the background service runs, whether it
// reached its relay (read from the service's log), and the last recorded error and action.
//
// The last error and action live in one process-wide store behind a read-write lock, in memory
// only. Collect runs a process check and reads a file, so it blocks: call it on a worker task.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace health {

using AgentState = std::string;  // "running" or "stopped"
using RelayState = std::string;  // "connected", "disconnected" or "unknown"
using Time = std::chrono::system_clock::time_point;

struct Snapshot {
  std::string AppVersion;
  std::string AgentState;  // AgentState
  std::string AgentDetail;
  std::string ServiceSCQuery;  // always empty here
  std::string RelayState;      // RelayState
  std::string RelayDetail;
  std::string LastError;
  std::string LastErrorCode;
  std::string LastAction;
  Time LastActionAt{};           // the zero time (Time{}) when no action was recorded
  bool SecurityBlocked = false;  // always false here
  std::string SupportCode;       // always empty here
};

// The picture now; version "" means the release version.
Snapshot Collect(std::string_view version);

void RecordError(std::string_view code, std::string_view message);
void RecordAction(std::string_view action);

// "—" for the zero time, else local "YYYY-MM-DD hh:mm:ss".
std::string FormatTimestamp(Time t);
// Local time in RFC 3339 with seconds and the local offset ("Z" for UTC).
std::string FormatRFC3339(Time t);

// Rewrites hints meant for another platform's service console into hints at the status page.
std::string SanitizeCustomerMessage(std::string_view text);

// The background service's log: logs/agent.log in the settings folder, where the service
// manager sends the service's output.
std::string AgentLogPath();
// Splits a log into lines: each line without the carriage returns at its end, empty lines left
// out, a last piece without a line break kept unchanged.
std::vector<std::string> SplitLogLines(std::string_view text);

// Whether the background service process runs. The service manager installs its check;
// without one the service counts as not running. nullptr restores that.
void SetAgentRunningCheck(std::function<bool()> check);
bool AgentRunning();

namespace testing {
// Empties the store.
void ResetStore();
}  // namespace testing

}  // namespace health
