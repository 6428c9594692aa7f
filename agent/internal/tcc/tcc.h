// Privacy-permission checks: screen recording and accessibility, read without a prompt or
// requested from the system. Each call is a small step with a plain answer; the system's
// facility sits behind platform/permissions.h.
#pragma once

namespace tcc {

// Screen recording is granted (no prompt).
bool ScreenGranted();
// Accessibility is granted, so posted input is accepted (no prompt).
bool AccessibilityGranted();
// Asks for screen recording unless granted; true when the request was made or is pending.
bool RequestScreen();
// Shows the system's accessibility prompt unless already trusted.
void RequestAccessibility();

}  // namespace tcc
