/*
 * Tests the snapshot against a temporary profile folder, and the formatting helpers against fixed
 * times and messages. The fixture points the profile variable at a fresh folder, writes the agent
 * log there and installs a fake process check, so Collect runs its real path without a real agent.
 * The check, the store and the environment belong to the whole process, so the fixture and
 * zoneGuard put them back afterwards; tests running at the same time in one process would disturb
 * each other.
 */
#include "client/internal/health/health.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

namespace health {
namespace {

namespace stdfs = std::filesystem;

// Gives each test its own profile folder and an empty store, and undoes its process-wide changes
// afterwards.
class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/health-test-XXXXXX";
    root_ = mkdtemp(tmpl);
    const char* v = std::getenv("VAVOZIRADAD_PROFILE_DIR");
    // Copied into a string because the setenv below may invalidate the pointer from getenv.
    // nullopt keeps "not set" apart from "set to an empty value", and TearDown restores the two
    // differently.
    saved_ = v ? std::optional<std::string>(v) : std::nullopt;
    setenv("VAVOZIRADAD_PROFILE_DIR", root_.c_str(), 1);
    testing::ResetStore();
  }
  void TearDown() override {
    // The check outlives the test object unless it is removed, and would then answer for later
    // tests.
    SetAgentRunningCheck(nullptr);
    testing::ResetStore();
    if (saved_) {
      setenv("VAVOZIRADAD_PROFILE_DIR", saved_->c_str(), 1);
    } else {
      unsetenv("VAVOZIRADAD_PROFILE_DIR");
    }
    stdfs::remove_all(root_);
  }
  // Replaces the whole log. The temporary stream is destroyed at the end of the statement, which
  // flushes and closes the file before a following Collect reads it. Binary mode keeps the line
  // endings as given.
  void writeAgentLog(const std::string& text) {
    stdfs::create_directories(root_ + "/logs");
    std::ofstream(root_ + "/logs/agent.log", std::ios::binary | std::ios::trunc) << text;
  }
  void setRunning(bool running) {
    // Captures the value and not a reference, since the check is called after this function has
    // returned.
    SetAgentRunningCheck([running] { return running; });
  }

  std::string root_;
  std::optional<std::string> saved_;
};

TEST_F(HealthTest, AgentAndVersion) {
  setRunning(true);
  Snapshot s = Collect("");
  // Collect takes this from config::Version() when the argument is empty, so the literal has to
  // change together with the release version.
  EXPECT_EQ(s.AppVersion, "1.0.97");
  EXPECT_EQ(s.AgentState, "running");
  EXPECT_EQ(s.AgentDetail, "Background agent process is running.");
  EXPECT_FALSE(s.SecurityBlocked);
  EXPECT_EQ(s.SupportCode, "");
  EXPECT_EQ(s.ServiceSCQuery, "");
  setRunning(false);
  s = Collect("2.0.0");
  EXPECT_EQ(s.AppVersion, "2.0.0");
  EXPECT_EQ(s.AgentState, "stopped");
  EXPECT_EQ(s.AgentDetail, "Background agent is not running. Tap Start background service.");
}

// Each row pairs a log and a process state with the relay state and detail expected from them. The
// rows cover a missing log, the order of entries, the edge of the line window and the cut of long
// lines.
TEST_F(HealthTest, RelayStateFromTheServiceLog) {
  std::string filler;
  // Exactly as many lines without a relay entry as Collect looks at. An entry in front of them is
  // the 121st line from the end and is missed; with one filler line removed it is the 120th and is
  // found.
  for (int i = 0; i < 120; ++i) filler += "tick " + std::to_string(i) + "\n";
  // The prefix "connected to relay " has 19 characters, so the line is 300 bytes long and gets
  // cut. It is plain ASCII, so the cut falls exactly at byte 220.
  std::string longLine = "connected to relay " + std::string(300 - 19, 'x');
  struct row {
    std::optional<std::string> log;  // nullopt: no log file
    bool running;
    const char* state;
    std::string detail;
  };
  // The third row covers several rules at once: matching without regard to case, matching inside
  // "Reconnected", trimming both ends and skipping the blank last line. It also expects
  // "connected" although the agent is stopped.
  const row rows[] = {
      {std::nullopt, true, "unknown",
       "Agent is running; waiting for relay handshake in agent.log."},
      {std::nullopt, false, "disconnected",
       "Agent log not found — background service has not started yet."},
      {"start\n  Reconnected To Relay wss://r  \r\n\n", false, "connected",
       "Reconnected To Relay wss://r"},
      {"connected to relay\nrelay connection error: EOF\n", true, "disconnected",
       "relay connection error: EOF"},
      {"relay connection error\nconnected to relay x", true, "connected", "connected to relay x"},
      {"connected to relay\n" + filler, true, "unknown",
       "Agent running — no recent relay entry in agent.log."},
      {"connected to relay\n" + filler, false, "disconnected",
       "Agent not running — relay connection unavailable."},
      {"connected to relay\n" + filler.substr(filler.find('\n') + 1), false, "connected",
       "connected to relay"},
      {longLine + "\n", false, "connected", longLine.substr(0, 220) + "…"},
  };
  for (const row& r : rows) {
    // Clears the previous row's log, so that a row without one really finds no file.
    stdfs::remove_all(root_ + "/logs");
    if (r.log) writeAgentLog(*r.log);
    setRunning(r.running);
    Snapshot s = Collect("");
    // The start of the log is printed on failure to show which row went wrong.
    EXPECT_EQ(s.RelayState, r.state) << (r.log ? r.log->substr(0, 40) : "(none)");
    EXPECT_EQ(s.RelayDetail, r.detail) << (r.log ? r.log->substr(0, 40) : "(none)");
  }
}

TEST_F(HealthTest, TheServiceLogIsReadFromTheSettingsFolder) {
  // The log under ~/.vavoziradad is not the profile's.
  writeAgentLog("connected to relay\n");
  // root_ is the value of the profile variable, so this ties the log path to that variable and not
  // to a fixed folder in the home directory.
  EXPECT_EQ(AgentLogPath(), root_ + "/logs/agent.log");
  EXPECT_EQ(Collect("").RelayState, "connected");
}

// The first Collect depends on the reset in SetUp; without it, events recorded by an earlier test
// in the same process could show up.
TEST_F(HealthTest, Store) {
  Snapshot s = Collect("");
  EXPECT_EQ(s.LastAction, "");
  EXPECT_EQ(s.LastActionAt, Time{});
  RecordError("AGENT-TIMEOUT", "agent did not answer");
  RecordAction("Start background service");
  s = Collect("");
  EXPECT_EQ(s.LastErrorCode, "AGENT-TIMEOUT");
  EXPECT_EQ(s.LastError, "agent did not answer");
  EXPECT_EQ(s.LastAction, "Start background service");
  // The recorded time comes from the real clock, so only its difference from the zero time can be
  // checked.
  EXPECT_NE(s.LastActionAt, Time{});
}

// Switches the time zone of the whole process for one scope, and puts back the earlier value, or
// its absence, at the end.
class zoneGuard {
 public:
  explicit zoneGuard(const char* tz) {
    const char* v = std::getenv("TZ");
    saved_ = v ? std::optional<std::string>(v) : std::nullopt;
    setenv("TZ", tz, 1);
    // localtime_r is not required to read TZ again by itself, so tzset has to follow each change
    // of the variable.
    tzset();
  }
  ~zoneGuard() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Needed here as well, or the C library could go on using the test's zone after the variable
    // is restored.
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// Formats one moment in zones at, ahead of and behind UTC, which covers "Z" and both signs of the
// offset.
TEST(Format, Timestamps) {
  EXPECT_EQ(FormatTimestamp(Time{}), "—");
  Time t = std::chrono::system_clock::from_time_t(1767323045);  // 2026-01-02 03:04:05 UTC
  {
    zoneGuard z("UTC");
    EXPECT_EQ(FormatTimestamp(t), "2026-01-02 03:04:05");
    EXPECT_EQ(FormatRFC3339(t), "2026-01-02T03:04:05Z");
  }
  {
    // POSIX zone strings count the other way round: they give what must be added to local time to
    // reach UTC. "XYZ-05:30" is therefore ahead of UTC, and 03:04:05 becomes 08:34:05 with offset
    // "+05:30".
    zoneGuard z("XYZ-05:30");
    EXPECT_EQ(FormatTimestamp(t), "2026-01-02 08:34:05");
    EXPECT_EQ(FormatRFC3339(t), "2026-01-02T08:34:05+05:30");
  }
  {
    // Three hours behind UTC by the same rule, so 03:04:05 becomes 00:04:05 with offset "-03:00".
    zoneGuard z("XYZ+3");
    EXPECT_EQ(FormatRFC3339(t), "2026-01-02T00:04:05-03:00");
  }
}

TEST(Format, SanitizeCustomerMessage) {
  struct row {
    const char* in;
    const char* want;
  };
  // The first row needs both the deletion and the final trim. The second and third share the
  // beginning of a phrase and so fix the order of the replacements. The last has no phrase to
  // replace and shows that trimming happens anyway.
  const row rows[] = {
      {"Agent stopped — run PowerShell ", "Agent stopped"},
      {"Failed: run sc query VAVOZiradadAgent and check the state.",
       "Failed: Open Status tab and tap Copy diagnostic report. Check the state."},
      {"Hint: run sc query VAVOZiradadAgent now", "Hint: see Status tab for service details now"},
      {"Please run PowerShell as admin", "Please use the in-app Status tab as admin"},
      {"  nothing to do  ", "nothing to do"},
  };
  for (const row& r : rows) EXPECT_EQ(SanitizeCustomerMessage(r.in), r.want) << r.in;
}

}  // namespace
}  // namespace health
