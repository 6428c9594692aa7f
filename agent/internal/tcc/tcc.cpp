/*
 * Forwards each permission question to the object that platform::SystemPermissions() returns at
 * that moment, and looks at the grant before a request so that an existing grant skips it.
 */
#include "agent/internal/tcc/tcc.h"

#include "platform/permissions.h"

namespace tcc {

bool ScreenGranted() { return platform::SystemPermissions().ScreenGranted(); }

bool AccessibilityGranted() { return platform::SystemPermissions().AccessibilityGranted(); }

bool RequestScreen() {
  auto& p = platform::SystemPermissions();
  if (p.ScreenGranted()) return true;
  return p.RequestScreen();
}

void RequestAccessibility() {
  auto& p = platform::SystemPermissions();
  if (p.AccessibilityGranted()) return;
  p.RequestAccessibility();
}

}  // namespace tcc
