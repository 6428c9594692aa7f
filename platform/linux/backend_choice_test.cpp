// The backend that the factories pick is decided once per process, so each case runs in a
// fresh process of its own (a death test that exits with a code).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/input_poster.h"
#include "platform/linux/x11_link.h"
#include "platform/linux/x11_testenv.h"
#include "platform/permissions.h"
#include "platform/screen_capture.h"
#include "platform/still_capture.h"

namespace platform {
namespace {

std::string logged;

// Exit codes: 0 all as expected, other values name the first thing that was not.
void expectFake() {
  SetBackendLog([](const std::string& l) { logged += l; });
  if (PickedBackend() != "fake") std::_Exit(1);
  // The permission checks ask for the backend with nothing shared: no word of the synthetic
  // desktop yet.
  (void)SystemPermissions().ScreenGranted();
  if (logged.find("synthetic") != std::string::npos) std::_Exit(5);
  if (!dynamic_cast<SyntheticCapture*>(NewScreenCapture().get())) std::_Exit(2);
  if (!dynamic_cast<RecordingPoster*>(NewInputPoster().get())) std::_Exit(3);
  std::_Exit(logged.find("sharing the synthetic desktop") == std::string::npos ? 4 : 0);
}

void expectX11() {
  TestX x;
  std::string why;
  if (!x.Start(&why)) std::_Exit(10);
  unsetenv("VZ_PLATFORM_BACKEND");
  setenv("DISPLAY", x.Display().c_str(), 1);
  int code = 0;
  if (PickedBackend() != "x11") code = 1;
  auto cap = NewScreenCapture();
  Display shown;
  if (!code &&
      (dynamic_cast<SyntheticCapture*>(cap.get()) || cap->Open(0, &shown) || shown.w != 1920))
    code = 2;
  if (!code && !NewInputPoster()) code = 3;
  auto& perms = SystemPermissions();
  if (!code && !(perms.ScreenGranted() && perms.AccessibilityGranted())) code = 4;
  if (!code && !perms.InputWorks()) code = 5;
  int w = 0, h = 0;
  auto still = NewStillCapture();
  if (!code && (still->Open(&w, &h) || w != 1920 || h != 1080)) code = 6;
  still.reset();
  cap.reset();
  x.Stop();
  std::_Exit(code);
}

TEST(BackendChoiceDeathTest, FakeWithoutADisplay) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        unsetenv("VZ_PLATFORM_BACKEND");
        unsetenv("DISPLAY");
        expectFake();
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        unsetenv("VZ_PLATFORM_BACKEND");
        setenv("DISPLAY", ":4095", 1);  // nobody answers there
        expectFake();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(BackendChoiceDeathTest, X11WhenADisplayAnswersAndFakeWhenForced) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestX probe;
  std::string why;
  if (!probe.Start(&why)) GTEST_SKIP() << why;
  probe.Stop();
  // The X11 backends, with the checks proven by a real posted event and a real capture.
  EXPECT_EXIT(expectX11(), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        TestX x;
        std::string why;
        if (!x.Start(&why)) std::_Exit(10);
        setenv("VZ_PLATFORM_BACKEND", "fake", 1);
        setenv("DISPLAY", x.Display().c_str(), 1);
        x.Stop();
        expectFake();
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform
