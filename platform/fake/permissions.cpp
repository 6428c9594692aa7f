/*
 * Answers permission questions from atomic flags that tests can set directly, and counts the
 * requests made. The mutex guards the pending mark and the name.
 */
#include "platform/fake/permissions.h"
#include "platform/permissions.h"

namespace platform {

bool FakePermissions::ScreenGranted() { return screen.load(); }
bool FakePermissions::AccessibilityGranted() { return accessibility.load(); }

bool FakePermissions::RequestScreen() {
  std::lock_guard<std::mutex> l(mu_);
  // Returns true without counting when a request is pending or already granted; after
  // ResolveScreen(false) the next request counts again.
  if (pending_ || screen.load()) return true;
  pending_ = true;
  ++screenRequests;
  return true;
}

void FakePermissions::ResolveScreen(bool granted) {
  std::lock_guard<std::mutex> l(mu_);
  pending_ = false;
  screen.store(granted);
}

void FakePermissions::RequestAccessibility() {
  if (accessibility.load()) return;
  // There is no pending state here, so each call without a grant counts another prompt.
  ++accessibilityPrompts;
  if (grantAccessibilityOnRequest.load()) accessibility.store(true);
}

bool FakePermissions::InputWorks() { return input.load(); }
int FakePermissions::LocalNetwork() { return localNetwork.load(); }

std::string FakePermissions::ComputerName() {
  std::lock_guard<std::mutex> l(mu_);
  return name_;
}

void FakePermissions::SetName(std::string name) {
  std::lock_guard<std::mutex> l(mu_);
  name_ = std::move(name);
}

}  // namespace platform
