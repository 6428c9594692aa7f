/*
 * Checks the report line by line, once with no logs or records and once with both logs filled and
 * an error and an action recorded. The profile variable leads both logs into a temporary folder.
 * The desktop log and the health store are reset before and after each test, since they live as
 * long as the process. Expected positions are fixed indexes, so a line added to the report shifts
 * those after it.
 */
#include "client/internal/diagnostics/diagnostics.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "client/internal/desktoplog/desktoplog.h"
#include "client/internal/health/health.h"

namespace diagnostics {
namespace {

namespace stdfs = std::filesystem;

// getline takes off the line break and adds no empty piece after the last one, so indexes match
// report lines.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/diagnostics-test-XXXXXX";
    root_ = mkdtemp(tmpl);
    const char* v = std::getenv("VAVOZIRADAD_PROFILE_DIR");
    saved_ = v ? std::optional<std::string>(v) : std::nullopt;
    setenv("VAVOZIRADAD_PROFILE_DIR", root_.c_str(), 1);
    // Has to follow the change of the profile variable, because the log keeps the first path it
    // computes.
    desktoplog::testing::Reset();
    health::testing::ResetStore();
  }
  void TearDown() override {
    desktoplog::testing::Reset();
    health::testing::ResetStore();
    if (saved_) {
      setenv("VAVOZIRADAD_PROFILE_DIR", saved_->c_str(), 1);
    } else {
      unsetenv("VAVOZIRADAD_PROFILE_DIR");
    }
    stdfs::remove_all(root_);
  }

  std::string root_;
  std::optional<std::string> saved_;
};

TEST_F(ReportTest, WithoutLogsOrActions) {
  // An empty version is expected to come out as the program's own, 1.0.97.
  std::string report = BuildReport("");
  ASSERT_EQ(report.back(), '\n');
  auto lines = linesOf(report);
  ASSERT_GE(lines.size(), 14u);
  EXPECT_EQ(lines[0], "ORVU ZEDUVOR diagnostic report");
  EXPECT_EQ(lines[1].rfind("Generated: 20", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "App version: 1.0.97");
  EXPECT_TRUE(lines[3] == "OS: linux/amd64" || lines[3] == "OS: linux/arm64") << lines[3];
  EXPECT_EQ(lines[4], "Agent state: stopped");
  EXPECT_EQ(lines[5],
            "Agent detail: Background agent is not running. Tap Start background service.");
  EXPECT_EQ(lines[6],
            "Relay: disconnected (Agent log not found — background service has not started yet.)");
  // With no error or action recorded, their lines are left out and the blank line follows the
  // relay line directly.
  EXPECT_EQ(lines[7], "");
  EXPECT_EQ(lines[8], "--- desktop.log (last 20 lines) ---");
  EXPECT_EQ(lines[9].rfind("(desktop.log not readable: ", 0), 0u) << lines[9];
  EXPECT_EQ(lines[10], "");
  EXPECT_EQ(lines[11], "--- agent.log (last 20 lines) ---");
  EXPECT_EQ(lines[12].rfind("(agent.log not readable: ", 0), 0u) << lines[12];
  EXPECT_EQ(lines[13], "");
  EXPECT_EQ(lines[14].rfind("Support: ", 0), 0u);
  EXPECT_TRUE(lines[14].ends_with(" — include this full report."));
  EXPECT_EQ(report.find("Last action"), std::string::npos);
  EXPECT_EQ(report.find("Last error"), std::string::npos);
}

TEST_F(ReportTest, WithLogsAndStore) {
  desktoplog::Init();
  for (int i = 0; i < 25; ++i) desktoplog::Info("desk " + std::to_string(i));
  stdfs::create_directories(root_ + "/logs");
  std::ofstream agent(root_ + "/logs/agent.log");
  // Each entry is followed by an empty line, which the report has to skip, and ends in a carriage
  // return, which it has to remove.
  for (int i = 0; i < 30; ++i) agent << "agent " << i << "\r\n\n";
  agent << "connected to relay";
  // Closing writes out the buffered text before the report reads the file.
  agent.close();
  health::RecordError("E1", "boom");
  health::RecordAction("Copy report");

  auto lines = linesOf(BuildReport("9.9.9"));
  EXPECT_EQ(lines[2], "App version: 9.9.9");
  EXPECT_EQ(lines[6], "Relay: connected (connected to relay)");
  EXPECT_EQ(lines[7], "Last error code: E1");
  EXPECT_EQ(lines[8], "Last error: boom");
  EXPECT_EQ(lines[9].rfind("Last action: Copy report at 20", 0), 0u) << lines[9];
  EXPECT_EQ(lines[11], "--- desktop.log (last 20 lines) ---");
  EXPECT_TRUE(lines[12].ends_with("[INFO] desk 5")) << lines[12];
  EXPECT_TRUE(lines[31].ends_with("[INFO] desk 24")) << lines[31];
  EXPECT_EQ(lines[33], "--- agent.log (last 20 lines) ---");
  // The 30 entries and the relay line make 31, so the last 20 begin at "agent 11" and the relay
  // line comes last, at index 53.
  EXPECT_EQ(lines[34], "agent 11");
  EXPECT_EQ(lines[52], "agent 29");
  EXPECT_EQ(lines[53], "connected to relay");
  EXPECT_EQ(lines[54], "");
  EXPECT_EQ(lines[55].rfind("Support: ", 0), 0u);
}

}  // namespace
}  // namespace diagnostics
