/*
 * Runs the permission calls against a fake platform and the capture trial against synthetic
 * sources. The fake's state is changed between calls, and the next call must show the change.
 * Order matters for the request counts, which add up through the test.
 */
#include "agent/attended/permissions.h"

#include <gtest/gtest.h>

#include "platform/fake/permissions.h"
#include "platform/fake/synthetic_capture.h"
#include "platform/permissions.h"
#include "platform/screen_capture.h"

namespace attended {
namespace {

// Installs the fake for one scope. The destructor body runs before the member is destroyed, so the
// platform does not keep a pointer to a dead fake.
struct installed {
  platform::FakePermissions fake;
  installed() { platform::SetPermissions(&fake); }
  ~installed() { platform::SetPermissions(nullptr); }
};

TEST(PermissionsTest, CanShare) {
  struct row {
    bool screen, control, viewOnly, want;
  } rows[] = {
      {false, true, true, false},  {false, true, false, false}, {true, false, true, true},
      {true, false, false, false}, {true, true, false, true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(Access({r.screen, r.control}).CanShare(r.viewOnly), r.want)
        << r.screen << r.control << r.viewOnly;
  }
}

TEST(PermissionsTest, ReadsAndAsksThroughThePlatform) {
  installed p;
  Access a = LocalPermissions();
  EXPECT_FALSE(a.Screen);
  EXPECT_FALSE(a.Control);
  AskForScreen();
  AskForScreen();  // one request while the first is pending
  // The second ask still finds no grant and passes the check in AskForScreen, so the single count
  // comes from the layers below it.
  EXPECT_EQ(p.fake.screenRequests.load(), 1);
  p.fake.ResolveScreen(true);
  AskForScreen();  // granted: nothing more
  EXPECT_EQ(p.fake.screenRequests.load(), 1);
  EXPECT_TRUE(LocalPermissions().Screen);

  AskForAccessibility();
  EXPECT_EQ(p.fake.accessibilityPrompts.load(), 1);
  // With the grant set, the next ask returns early and the prompt count stays 1.
  p.fake.accessibility = true;
  AskForAccessibility();
  EXPECT_EQ(p.fake.accessibilityPrompts.load(), 1);
  EXPECT_TRUE(LocalPermissions().Control);

  EXPECT_FALSE(InputWorks());
  p.fake.input = true;
  EXPECT_TRUE(InputWorks());

  for (auto [raw, want] :
       {std::pair{1, networkAllowed}, {0, networkDenied}, {-1, networkUnknown}}) {
    p.fake.localNetwork = raw;
    EXPECT_EQ(LocalNetwork(), want) << raw;
  }

  p.fake.SetName("Office Mac");
  EXPECT_EQ(computerName(), "Office Mac");
  // 256 is the first length past the limit.
  p.fake.SetName(std::string(256, 'n'));
  EXPECT_EQ(computerName(), "");
}

TEST(PermissionsTest, ScreenWorks) {
  EXPECT_FALSE(screenWorks(nullptr));
  const platform::SyntheticOptions options;
  auto synthetic = std::make_shared<platform::SyntheticCapture>(options);
  EXPECT_TRUE(screenWorks(synthetic));
  EXPECT_EQ(synthetic->Opened(), 0u);  // closed again

  auto refusing = std::make_shared<platform::SyntheticCapture>(options);
  // A refused open fails before the picture loop, so this case does not wait out the four seconds.
  refusing->RefuseOpen(true);
  EXPECT_FALSE(screenWorks(refusing));
}

}  // namespace
}  // namespace attended
