// The backend that the factories pick is decided once per process, so each case runs in a
// fresh process of its own (a death test that exits with a code).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/fake/backends.h"
#include "platform/fake/recording_poster.h"
#include "platform/fake/sound.h"
#include "platform/fake/synthetic_capture.h"
#include "platform/input_poster.h"
#include "platform/linux/x11_link.h"
#include "platform/linux/x11_testenv.h"
#include "platform/permissions.h"
#include "platform/screen_capture.h"
#include "platform/sound.h"
#include "platform/still_capture.h"

namespace platform {
namespace {

std::string logged;

// Exit codes: 0 all as expected, other values name the first thing that was not.
void expectNone() {
  SetBackendLog([](const std::string& l) { logged += l; });
  if (PickedBackend() != "none") std::_Exit(1);
  // The permission checks ask for the backend with nothing shared: no word of the screen yet,
  // and neither permission is there.
  if (SystemPermissions().ScreenGranted() || SystemPermissions().AccessibilityGranted())
    std::_Exit(6);
  if (logged.find("no screen to share") != std::string::npos) std::_Exit(5);
  if (NewScreenCapture()) std::_Exit(2);
  if (NewInputPoster()) std::_Exit(3);
  int w = 0, h = 0;
  if (!NewStillCapture()->Open(&w, &h).Same(ErrNoDisplay)) std::_Exit(7);
  std::_Exit(logged.find("no screen to share") == std::string::npos ? 4 : 0);
}

// The fake backends, installed by the test, stand in for whichever the system would pick.
// Returns 0 when all is as expected, else a code naming the first thing that was not.
int installedFakes() {
  InstallFakeBackends();
  if (!dynamic_cast<SyntheticCapture*>(NewScreenCapture().get())) return 21;
  if (!dynamic_cast<RecordingPoster*>(NewInputPoster().get())) return 22;
  if (!dynamic_cast<FakeSoundCapture*>(OpenSoundCapture().get())) return 23;
  if (!dynamic_cast<FakeSpeakerOutput*>(OpenSpeakerOutput(nullptr, nullptr).get())) return 24;
  auto& perms = SystemPermissions();
  if (!perms.ScreenGranted() || !perms.AccessibilityGranted()) return 25;
  RemoveFakeBackends();
  if (dynamic_cast<SyntheticCapture*>(NewScreenCapture().get())) return 26;
  if (dynamic_cast<RecordingPoster*>(NewInputPoster().get())) return 27;
  if (&SystemPermissions() == &FakeBackendPermissions()) return 28;
  return 0;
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

TEST(BackendChoiceDeathTest, NoneWithoutADisplay) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        unsetenv("VZ_PLATFORM_BACKEND");
        unsetenv("DISPLAY");
        expectNone();
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        unsetenv("VZ_PLATFORM_BACKEND");
        setenv("DISPLAY", ":4095", 1);  // nobody answers there
        expectNone();
      },
      ::testing::ExitedWithCode(0), "");
  // "fake" is no backend of the program (the fakes are the tests' own): ignored, and said so.
  EXPECT_EXIT(
      {
        setenv("VZ_PLATFORM_BACKEND", "fake", 1);
        unsetenv("DISPLAY");
        SetBackendLog([](const std::string& l) { logged += l; });
        std::_Exit(PickedBackend() == "none" && !NewScreenCapture() &&
                           logged.find("VZ_PLATFORM_BACKEND=fake is not a backend") !=
                               std::string::npos
                       ? 0
                       : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        unsetenv("VZ_PLATFORM_BACKEND");
        unsetenv("DISPLAY");
        std::_Exit(installedFakes());
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(BackendChoiceDeathTest, X11WhenADisplayAnswersAndFakesWhenInstalled) {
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
        unsetenv("VZ_PLATFORM_BACKEND");
        setenv("DISPLAY", x.Display().c_str(), 1);
        if (PickedBackend() != "x11") std::_Exit(11);
        int code = installedFakes();
        x.Stop();
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform
