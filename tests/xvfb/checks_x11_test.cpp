// The local permission checks on a real X11 desktop, through the backends the factories pick.
// The backend is chosen once per process, so the case runs in a fresh process of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "agent/attended/permissions.h"
#include "platform/linux/x11_link.h"
#include "platform/linux/x11_testenv.h"

namespace attended {
namespace {

// Exit codes: 0 all as expected, other values name the first thing that was not.
void checkOn(const std::string& display, bool expectWorking) {
  unsetenv("VZ_PLATFORM_BACKEND");
  setenv("DISPLAY", display.c_str(), 1);
  platform::SetBackendLog([](const std::string&) {});
  auto a = LocalPermissions();
  int code = 0;
  if (a.Screen != expectWorking || a.Control != expectWorking) code = 1;
  if (!code && a.CanShare(false) != expectWorking) code = 2;
  if (!code && InputWorks() != expectWorking) code = 3;  // a real posted event
  // A real capture; without a display there is no screen to capture at all.
  if (!code && ScreenWorks() != expectWorking) code = 4;
  std::_Exit(code);
}

void onTestDisplay() {
  platform::TestX x;
  std::string why;
  if (!x.Start(&why)) std::_Exit(10);
  std::string d = x.Display();
  // checkOn ends the process; the server dies with it.
  checkOn(d, true);
}

TEST(ChecksOnX11DeathTest, InputAndScreenAreProvenOnARealDisplay) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  platform::TestX probe;
  std::string why;
  if (!probe.Start(&why)) GTEST_SKIP() << why;
  probe.Stop();
  EXPECT_EXIT(onTestDisplay(), ::testing::ExitedWithCode(0), "");
  // Without a display that answers, nothing can be shared or posted.
  EXPECT_EXIT(checkOn(":4095", false), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace attended
