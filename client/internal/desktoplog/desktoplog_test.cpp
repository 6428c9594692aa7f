/*
 * Checks the desktop log against real files in a temporary folder. The fixture points the
 * environment at that folder and then resets the log, since the computed path and the open
 * descriptor belong to the whole process and would otherwise carry over between tests. The tests
 * capture standard error and read the file back to see which of the two targets a line reached.
 * Those about the place change variables and reset again before each new expectation.
 */
#include "client/internal/desktoplog/desktoplog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

namespace desktoplog {
namespace {

namespace stdfs = std::filesystem;

// Binary mode keeps carriage returns and line breaks as they are; a missing file reads as empty
// text.
std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// Each test gets a fresh temporary home and profile, and a log that is not yet open.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/desktoplog-test-XXXXXX";
    root_ = mkdtemp(tmpl);
    for (const char* name : {"HOME", "VAVOZIRADAD_PROFILE_DIR", "XDG_STATE_HOME", "TMPDIR"}) {
      const char* v = std::getenv(name);
      // nullopt marks a variable that was unset, so TearDown can remove it again instead of
      // setting it to empty text.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    setenv("HOME", (root_ + "/home").c_str(), 1);
    unsetenv("XDG_STATE_HOME");
    setenv("VAVOZIRADAD_PROFILE_DIR", (root_ + "/profile").c_str(), 1);
    // Comes after the environment changes, so the next path is computed from the new values.
    testing::Reset();
  }
  void TearDown() override {
    // Closes the log file before its folder is removed.
    testing::Reset();
    for (auto& [name, v] : saved_) {
      if (v) {
        setenv(name.c_str(), v->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    stdfs::remove_all(root_);
  }

  std::string root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Group 1 is the text after the position. The file name is desktoplog.cpp and not this test's,
// because Write records its own position.
const std::regex kLine(
    R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} desktoplog\.cpp:\d+: (\[[A-Z]+\] .*))");

TEST_F(LogTest, LinesBeforeInitGoToStandardError) {
  ::testing::internal::CaptureStderr();
  Info("early line");
  std::string err = ::testing::internal::GetCapturedStderr();
  // Before Init the standard logger adds no position, so the level follows the time directly.
  EXPECT_TRUE(std::regex_match(
      err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[INFO\] early line\n)")))
      << err;
  EXPECT_FALSE(stdfs::exists(Path()));
}

TEST_F(LogTest, LineFormatAndPlace) {
  EXPECT_EQ(Dir(), root_ + "/profile/logs");
  EXPECT_EQ(Path(), root_ + "/profile/logs/desktop.log");
  Init();
  ::testing::internal::CaptureStderr();
  Info("ORVU ZEDUVOR desktop starting version=1.0.97");
  Error("AGENT-TIMEOUT", "agent did not answer");
  Error("", "plain error");
  State("stopped", "running", "user tapped start");
  Action("copy report", "42 lines");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "") << "own lines go to the file only";

  std::istringstream in(readAll(Path()));
  std::vector<std::string> bodies, positions;
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    bodies.push_back(m[1]);
    // The time stamp takes the first 20 characters. Its colons are followed by digits, so the
    // first ": " is the one that ends the position.
    positions.push_back(line.substr(20, line.find(": ") - 20));
  }
  std::vector<std::string> want = {
      "[INFO] ORVU ZEDUVOR desktop starting version=1.0.97",
      "[ERROR] code=AGENT-TIMEOUT agent did not answer",
      "[ERROR] plain error",
      "[STATE] stopped -> running (user tapped start)",
      "[ACTION] copy report: 42 lines",
  };
  EXPECT_EQ(bodies, want);
  for (auto& p : positions) EXPECT_EQ(p, positions.front()) << "the position is fixed";

  struct stat st;
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  // umask can only be read by setting it, so the old value is put back at once. With a mask of 077
  // the expected mode is 0600.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
  ASSERT_EQ(::stat(Dir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(LogTest, StandardLoggerGoesToFileAndStandardError) {
  Init();
  ::testing::internal::CaptureStderr();
  Print("toolkit complaint");
  std::string err = ::testing::internal::GetCapturedStderr();
  // Print takes its position from the caller, so this test's file name appears here.
  EXPECT_NE(err.find("desktoplog_test.cpp:"), std::string::npos) << err;
  EXPECT_NE(err.find(": toolkit complaint\n"), std::string::npos) << err;
  // The line is built once and then written to both targets, so even the time stamp has to agree.
  EXPECT_EQ(readAll(Path()), err);
}

TEST_F(LogTest, InitOnceAndRetryAfterFailure) {
  // A file where the log folder should be makes the open fail.
  stdfs::create_directories(root_ + "/profile");
  writeText(root_ + "/profile/logs", "not a folder");
  // The plain file already exists under the folder's name, so mkdirAll stops there and opening a
  // path below it fails.
  Init();
  ::testing::internal::CaptureStderr();
  Info("while closed");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[INFO] while closed"),
            std::string::npos);

  stdfs::remove(root_ + "/profile/logs");
  Init();  // tries again
  Info("first");
  Init();  // changes nothing
  Info("second");
  auto lines = TailLines(10);
  // Two lines and not three: "while closed" went to standard error only.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[INFO] first"), std::string::npos);
  EXPECT_NE(lines[1].find("[INFO] second"), std::string::npos);
}

TEST_F(LogTest, PlaceWithoutProfile) {
  unsetenv("VAVOZIRADAD_PROFILE_DIR");
  EXPECT_EQ(Path(), root_ + "/home/.local/state/ORVU ZEDUVOR/desktop.log");
  testing::Reset();
  setenv("XDG_STATE_HOME", (root_ + "/state").c_str(), 1);
  EXPECT_EQ(Path(), root_ + "/state/ORVU ZEDUVOR/desktop.log");
  testing::Reset();
  // An empty HOME counts as no home folder. XDG_STATE_HOME is still set here, but it is read only
  // once a home folder is known, so TMPDIR decides.
  setenv("HOME", "", 1);
  setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);
  EXPECT_EQ(Dir(), root_ + "/tmp");
  testing::Reset();
  unsetenv("TMPDIR");
  EXPECT_EQ(Path(), "/tmp/desktop.log");
}

// The first call to Path stores the result, and a changed profile variable is not looked at again.
TEST_F(LogTest, PathIsKeptWhenTheEnvironmentChanges) {
  std::string first = Path();
  setenv("VAVOZIRADAD_PROFILE_DIR", (root_ + "/other").c_str(), 1);
  EXPECT_EQ(Path(), first);
}

TEST_F(LogTest, TailLines) {
  struct row {
    std::string text;
    int n;
    std::vector<std::string> want;
  };
  std::string many;
  for (int i = 1; i <= 30; ++i) many += "line " + std::to_string(i) + "\n";
  std::vector<std::string> last20;
  for (int i = 11; i <= 30; ++i) last20.push_back("line " + std::to_string(i));
  const row rows[] = {
      {"a\r\n\r\nb\nc", 20, {"a", "b", "c"}},
      {"a\nb\n", 1, {"b"}},
      {"only", 5, {"only"}},
      {"x\r\r\n", 5, {"x\r"}},    // one carriage return is removed
      {"tail\r", 5, {"tail\r"}},  // a last piece without a line break is kept unchanged
      {"", 5, {}},
      {"a\nb\n", 0, {}},
      {"a\nb\n", -3, {}},
      {many, 20, last20},
  };
  // Init is not called in this test, so nothing else would create the folder that writeText needs.
  stdfs::create_directories(Dir());
  for (const row& r : rows) {
    writeText(Path(), r.text);
    EXPECT_EQ(TailLines(r.n), r.want) << r.text.substr(0, 20);
  }
}

// The profile folder does not exist yet, so the open fails and the error comes back as the only
// line.
TEST_F(LogTest, TailLinesOfMissingFile) {
  auto lines = TailLines(20);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("(desktop.log not readable: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[0].back(), ')');
}

}  // namespace
}  // namespace desktoplog
