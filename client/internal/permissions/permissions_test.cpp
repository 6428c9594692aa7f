/*
 * Runs the permission code against a shell script that takes the place of the service executable.
 * Each test writes a script with the answers it needs, and the script appends its arguments to a
 * log, which shows which switches were used and in what order. The fixture resets the process-wide
 * finder and running check afterwards. The settings test needs no script and uses fake openers
 * instead.
 */
#include "client/internal/permissions/permissions.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "client/internal/health/health.h"
#include "platform/fake/openers.h"

namespace permissions {
namespace {

namespace stdfs = std::filesystem;

// Writes a stand-in for the service executable: a shell script that logs its arguments and
// answers by switch.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char tmpl[] = "/tmp/permissions-test-XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    // Both hooks outlive the test, and the finder would point to a script that is deleted below.
    SetAgentBinaryFinder(nullptr);
    health::SetAgentRunningCheck(nullptr);
    stdfs::remove_all(root_);
  }
  // body: shell commands run with "$1" the switch.
  void service(const std::string& body) {
    std::string path = root_ + "/service";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is run. The log is opened with ">>" and lies beside the script, so it keeps growing when
    // a test installs a second script.
    std::ofstream(path) << "#!/bin/sh\necho \"$@\" >> '" << root_ << "/calls'\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    SetAgentBinaryFinder([path] { return path; });
  }
  std::string calls() {
    std::ifstream f(root_ + "/calls");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  std::string root_;
};

// No finder is installed here, so the path is empty and no process is started.
TEST_F(ServiceTest, NoServiceExecutable) {
  Report r = Check();
  EXPECT_EQ(r.Platform, "linux");
  EXPECT_FALSE(r.Ready);
  ASSERT_EQ(r.Items.size(), 3u);
  for (const Item& it : r.Items) {
    EXPECT_FALSE(it.Granted) << it.ID;
    EXPECT_TRUE(it.Required) << it.ID;
  }
  // Fixes the exact text: key order, the arrows left unescaped, and no settings_url for the agent.
  EXPECT_EQ(
      EncodeReport(r),
      "{\"platform\":\"linux\",\"ready\":false,\"items\":["
      "{\"id\":\"screen\",\"name\":\"Screen Recording\",\"description\":\"Tap Request access, "
      "then enable the ORVU ZEDUVOR service row in System Settings → Privacy → Screen "
      "Recording.\",\"required\":true,\"granted\":false,\"settings_url\":"
      "\"x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture\"},"
      "{\"id\":\"accessibility\",\"name\":\"Accessibility\",\"description\":\"Tap Request "
      "access, then enable the ORVU ZEDUVOR service row in System Settings → Privacy → "
      "Accessibility (the service injects mouse/keyboard).\",\"required\":true,\"granted\":"
      "false,\"settings_url\":\"x-apple.systempreferences:com.apple.preference.security?"
      "Privacy_Accessibility\"},"
      "{\"id\":\"agent\",\"name\":\"Background Agent\",\"description\":\"Keeps this device "
      "online for remote desktop and SSH sessions.\",\"required\":true,\"granted\":false}]}");

  auto [screen, err] = RequestScreenCapture();
  EXPECT_FALSE(screen);
  EXPECT_EQ(err.Message(), "ORVU ZEDUVOR service missing — reinstall from zeduvor.orvu.example");
  auto [acc, err2] = RequestAccessibility();
  EXPECT_FALSE(acc);
  EXPECT_TRUE(err2);
}

TEST_F(ServiceTest, ReportFromTheService) {
  // "Screen" with a capital shows that keys match without regard to letter case.
  service(R"(echo '{"Screen":true,"accessibility":true}')");
  health::SetAgentRunningCheck([] { return true; });
  Report r = Check();
  EXPECT_TRUE(r.Ready);
  EXPECT_TRUE(r.Items[0].Granted);
  EXPECT_TRUE(r.Items[1].Granted);
  EXPECT_TRUE(r.Items[2].Granted);
  // One run of the service answers for both rights.
  EXPECT_EQ(calls(), "-permcheck\n");
  // Both rights remain granted; the stopped agent alone makes the report not ready.
  health::SetAgentRunningCheck([] { return false; });
  EXPECT_FALSE(Check().Ready);
}

TEST_F(ServiceTest, CheckFailures) {
  // With nothing printed, the exit status is all there is to report.
  service("exit 3");
  auto [g, err] = runPermcheck();
  EXPECT_EQ(err.Message(), "permission check failed: exit status 3");
  // Here the output wins over the exit status, and the message keeps the line feed that echo
  // added.
  service("echo 'not json'; exit 1");
  {
    auto res = runPermcheck();
    g = res.value;
    err = res.err;
  }
  EXPECT_EQ(err.Message(), "permission output invalid: not json\n");
  // A string where a boolean is expected makes the answer invalid instead of counting as false.
  service(R"(echo '{"screen":"yes"}')");
  {
    auto res = runPermcheck();
    g = res.value;
    err = res.err;
  }
  EXPECT_TRUE(err);
  // A failure with a valid answer is taken as the answer; standard error counts as output.
  service(R"(echo '{"screen":true}' >&2; exit 1)");
  {
    auto res = runPermcheck();
    g = res.value;
    err = res.err;
  }
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(g.Screen);
  EXPECT_FALSE(g.Accessibility);
  EXPECT_FALSE(Check().Items[1].Granted);
}

TEST_F(ServiceTest, Requests) {
  // Screen recording is already granted and accessibility is not, so the two requests below take
  // different paths.
  service(R"(case "$1" in
  -permcheck) echo '{"screen":true,"accessibility":false}' ;;
  -request-accessibility) echo true ;;
esac)");
  auto [screen, err] = RequestScreenCapture();
  EXPECT_TRUE(screen);
  EXPECT_FALSE(err);
  EXPECT_EQ(calls(), "-permcheck\n") << "a granted right is not requested again";

  auto [acc, err2] = RequestAccessibility();
  EXPECT_TRUE(acc);
  EXPECT_FALSE(err2);
  // The log runs on from the first request: its single check, then the check and the request for
  // accessibility.
  EXPECT_EQ(calls(), "-permcheck\n-permcheck\n-request-accessibility\n");

  // The check fails without output, yet the request still goes out. Its answer has a space after
  // "true", so it counts as not granted and not as an error.
  service(R"(case "$1" in
  -permcheck) exit 1 ;;
  -request-screen) printf 'true \n' ;;
esac)");
  {
    auto res = RequestScreenCapture();
    screen = res.value;
    err = res.err;
  }
  EXPECT_FALSE(screen);
  EXPECT_FALSE(err);
}

TEST(Settings, Panes) {
  const std::string base = "x-apple.systempreferences:com.apple.preference.security";
  EXPECT_EQ(SettingsURLFor("files"), base + "?Privacy_FilesAndFolders");
  EXPECT_EQ(SettingsURLFor("screen"), base + "?Privacy_ScreenCapture");
  EXPECT_EQ(SettingsURLFor("localNetwork"), base + "?Privacy_LocalNetwork");
  EXPECT_EQ(SettingsURLFor("accessibility"), base + "?Privacy_Accessibility");
  EXPECT_EQ(SettingsURLFor("agent"), base);
  platform::FakeOpeners fake;
  openurl::SetOpeners(&fake);
  base::Error err = OpenSettings("screen");
  // This expects a build for a platform other than macOS, where OpenSettings returns before it
  // reaches the openers.
  EXPECT_TRUE(base::Is(err, ErrNoSettingsPane));
  EXPECT_TRUE(base::Is(err, openurl::ErrCannotOpen));
  EXPECT_TRUE(fake.Calls().empty()) << "nothing is handed to the system";
  // The fake lives on this test's stack, so it is removed before it goes out of scope.
  openurl::SetOpeners(nullptr);
}

}  // namespace
}  // namespace permissions
