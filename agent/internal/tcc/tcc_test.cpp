/*
 * Drives the four calls against a fake platform object, checking both the answers and how many
 * requests reached the system side.
 */
#include "agent/internal/tcc/tcc.h"

#include <gtest/gtest.h>

#include "platform/fake/permissions.h"
#include "platform/permissions.h"

namespace tcc {
namespace {

struct installed {
  platform::FakePermissions fake;
  installed() { platform::SetPermissions(&fake); }
  // This body runs before the member fake is destroyed, so the platform stops pointing at it while
  // it still exists.
  ~installed() { platform::SetPermissions(nullptr); }
};

TEST(TccTest, ReadsAndRequestsThroughThePlatform) {
  installed p;
  EXPECT_FALSE(ScreenGranted());
  EXPECT_FALSE(AccessibilityGranted());
  EXPECT_TRUE(RequestScreen());
  EXPECT_TRUE(RequestScreen());
  EXPECT_EQ(p.fake.screenRequests.load(), 1);
  p.fake.ResolveScreen(true);
  EXPECT_TRUE(ScreenGranted());

  p.fake.grantAccessibilityOnRequest = true;
  RequestAccessibility();
  RequestAccessibility();  // trusted now: no second prompt
  EXPECT_EQ(p.fake.accessibilityPrompts.load(), 1);
  EXPECT_TRUE(AccessibilityGranted());
}

}  // namespace
}  // namespace tcc
