/*
 * Builds a health snapshot from three independent sources and offers the text helpers that present
 * it. Collect asks the installed process check first, then scans the tail of the agent log for the
 * newest relay entry, and copies the recorded error and action last. The check and the store have
 * separate locks, and neither is held while the check runs or the log is read, so slow work there
 * doesn't hold up RecordError, RecordAction or SetAgentRunningCheck. The formatting and message
 * functions use none of this shared state.
 */
#include "client/internal/health/health.h"
#include "base/text.h"

#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "base/fs.h"
#include "client/internal/config/config.h"

namespace health {

namespace {

// Counts lines as SplitLogLines returns them, so blank lines in the log don't use up the window.
constexpr size_t kRelayLinesLooked = 120;
// A limit in bytes, not characters, and without the ellipsis that cutBytes adds after the cut.
constexpr size_t kRelayDetailBytes = 220;

// mu guards all four values. The error text and its code are written under one exclusive lock, as
// are the action and its time, so a reader never gets one half of a pair from a different call.
struct store {
  std::shared_mutex mu;
  std::string lastError, lastErrorCode, lastAction;
  Time lastActionAt{};
};

// The local static is built on the first call, and the language makes that first call safe across
// threads, so the store is ready even for callers that run during static initialisation.
store& theStore() {
  static store s;
  return s;
}

// Guards runningCheck only; the recorded error and action have their own lock in the store.
std::mutex checkMu;
std::function<bool()> runningCheck;

// Folds only ASCII letters and leaves every other byte alone, so UTF-8 text stays valid, the
// length stays the same and the locale has no influence.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// The first n bytes, backed off to the start of a UTF-8 sequence so the cut never splits one.
std::string cutBytes(const std::string& s, size_t n) {
  // Text that fits exactly is returned whole, without an ellipsis.
  if (s.size() <= n) return s;
  // s[end] is the first byte to be dropped. If it is a continuation byte, the cut lies inside a
  // sequence and moves back to its lead byte. With "aé" (bytes 61 C3 A9) and n = 2, s[2] is A9, so
  // end becomes 1 and the result is "a…".
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  // The ellipsis takes three bytes in UTF-8, so the result can be up to n + 3 bytes long.
  return s.substr(0, end) + "…";
}

// Replaces each match from left to right. The search text must not be empty, because an empty one
// matches at every position.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Continues behind the inserted text, so a replacement that contains the search text is not
    // matched again and the loop ends.
    pos += to.size();
  }
}

// localtime_r fills the caller's own struct, whereas localtime shares one buffer that another
// thread could overwrite.
std::tm localTm(Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

}  // namespace

// Walks from line break to line break. "a\r\n\nb\r" gives "a" and "b\r": the blank line is
// dropped, and the last piece has no line break, so it keeps its carriage return.
std::vector<std::string> SplitLogLines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // A text that ends in a line break leaves start equal to the size, so no empty last line is
  // produced.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, nl - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) out.emplace_back(line);
    start = nl + 1;
  }
  return out;
}

std::string AgentLogPath() { return config::JoinPath(config::Dir(), "logs/agent.log"); }

// Replaces the check for the whole process. A call to AgentRunning that has already copied the old
// check may still be running it after this returns, so whatever the old check refers to must
// outlive such a call.
void SetAgentRunningCheck(std::function<bool()> check) {
  std::lock_guard lock(checkMu);
  runningCheck = std::move(check);
}

bool AgentRunning() {
  std::function<bool()> check;
  {
    std::lock_guard lock(checkMu);
    // The check is copied under the lock and called after it is released. A slow check then
    // doesn't block others, and a check that itself calls SetAgentRunningCheck doesn't deadlock on
    // checkMu.
    check = runningCheck;
  }
  // Calling an empty std::function would throw, so a missing check is answered here with false.
  return check ? check() : false;
}

// Gathers the process state, the relay state and the recorded events one after another, so the
// result isn't one atomic picture: the agent may start or stop between the steps.
Snapshot Collect(std::string_view version) {
  Snapshot s;
  s.AppVersion = version.empty() ? config::Version() : std::string(version);

  // Asked once and reused below, so that the agent texts and the relay fallbacks in one snapshot
  // agree with each other.
  bool running = AgentRunning();
  s.AgentState = running ? "running" : "stopped";
  s.AgentDetail = running ? "Background agent process is running."
                          : "Background agent is not running. Tap Start background service.";

  auto [text, err] = base::fs::ReadFile(AgentLogPath());
  // A failed read is not reported to the caller. The relay state is then derived from the process
  // check alone: "unknown" while the agent runs, since it may still connect, and "disconnected"
  // when it doesn't.
  if (err) {
    s.RelayState = running ? "unknown" : "disconnected";
    s.RelayDetail = running ? "Agent is running; waiting for relay handshake in agent.log."
                            : "Agent log not found — background service has not started yet.";
  } else {
    std::vector<std::string> lines = SplitLogLines(text);
    size_t looked = 0;
    // Goes from the newest line to the oldest and stops at the first relay entry, so a later error
    // overrides an earlier connection and the other way round. Lines that match nothing count
    // towards the limit too, because looked is advanced in the loop header.
    for (auto it = lines.rbegin(); it != lines.rend() && looked < kRelayLinesLooked;
         ++it, ++looked) {
      // The lower-case copy serves the search only; the detail below is taken from the line as it
      // was logged.
      std::string l = lower(*it);
      // This is a substring match, so "Reconnected To Relay" counts as connected as well. An entry
      // found here decides the state whatever the process check said, so a snapshot can read
      // "stopped" and "connected" together.
      if (l.find("connected to relay") != std::string::npos) {
        s.RelayState = "connected";
      } else if (l.find("relay connection error") != std::string::npos) {
        s.RelayState = "disconnected";
      } else {
        continue;
      }
      // Trimmed before the cut, so indentation doesn't use up the byte limit.
      s.RelayDetail = cutBytes(std::string(base::TrimSpace(*it)), kRelayDetailBytes);
      break;
    }
    // Still empty when the log has no lines or no relay entry within the window; the process check
    // then decides, as it does for an unreadable log.
    if (s.RelayState.empty()) {
      s.RelayState = running ? "unknown" : "disconnected";
      s.RelayDetail = running ? "Agent running — no recent relay entry in agent.log."
                              : "Agent not running — relay connection unavailable.";
    }
  }

  {
    store& st = theStore();
    // A shared lock lets several snapshots copy at the same time and keeps writers out for only as
    // long as the copying takes.
    std::shared_lock lock(st.mu);
    s.LastError = st.lastError;
    s.LastErrorCode = st.lastErrorCode;
    s.LastAction = st.lastAction;
    s.LastActionAt = st.lastActionAt;
  }
  s.SecurityBlocked = false;
  return s;
}

// Overwrites the previous error; no history is kept. Recording an action does not clear it, so a
// snapshot can show an error that is older than the last action.
void RecordError(std::string_view code, std::string_view message) {
  store& st = theStore();
  std::unique_lock lock(st.mu);
  st.lastError = message;
  st.lastErrorCode = code;
}

void RecordAction(std::string_view action) {
  // The time is taken before waiting for the lock, so it marks the call and not the moment the
  // lock became free.
  Time now = std::chrono::system_clock::now();
  store& st = theStore();
  std::unique_lock lock(st.mu);
  st.lastAction = action;
  st.lastActionAt = now;
}

std::string FormatTimestamp(Time t) {
  // Time{} is the clock's epoch and stands for "nothing recorded", so the epoch itself can't be
  // shown as a date.
  if (t == Time{}) return "—";
  std::tm tm = localTm(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Unlike FormatTimestamp, this has no special case for the zero time: Time{} comes out as the
// epoch in local time.
std::string FormatRFC3339(Time t) {
  std::tm tm = localTm(t);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // Seconds east of UTC for this very moment, daylight saving included: 19800 gives "+05:30" and
  // -10800 gives "-03:00".
  long off = tm.tm_gmtoff;
  // Tests the offset and not the zone name, so any zone that is level with UTC at that moment also
  // gets "Z".
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is already saved. Without this step, division and remainder would both carry a minus
  // sign into the hour and minute fields.
  if (off < 0) off = -off;
  char zone[48];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + zone;
}

// Matches exact, case-sensitive phrases and leaves other text as it is, apart from trimming the
// ends.
std::string SanitizeCustomerMessage(std::string_view text) {
  std::string s(text);
  // Longer phrases must go first. The next search text is the beginning of this one, so if it ran
  // first it would consume the match and leave "and check" behind.
  replaceAll(s, "run sc query VAVOZiradadAgent and check",
             "Open Status tab and tap Copy diagnostic report. Check");
  replaceAll(s, "run sc query VAVOZiradadAgent", "see Status tab for service details");
  // Must run before the plain "run PowerShell" rule, which would otherwise match inside this
  // phrase and leave the dash in front of its replacement.
  replaceAll(s, "— run PowerShell", "");
  replaceAll(s, "run PowerShell", "use the in-app Status tab");
  // Removes the spaces that a deleted phrase leaves at the end: "Agent stopped — run PowerShell "
  // first becomes "Agent stopped" with two spaces after it.
  return std::string(base::TrimSpace(s));
}

namespace testing {

// Leaves the installed process check alone; that is removed with SetAgentRunningCheck(nullptr).
void ResetStore() {
  store& st = theStore();
  std::unique_lock lock(st.mu);
  st.lastError.clear();
  st.lastErrorCode.clear();
  st.lastAction.clear();
  st.lastActionAt = Time{};
}

}  // namespace testing

}  // namespace health
