// The tests' stand-in for permissions (library platform_fakes).
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "platform/permissions.h"

namespace platform {

// Settable answers with counters. A screen request stays pending until ResolveScreen.
class FakePermissions final : public Permissions {
 public:
  bool ScreenGranted() override;
  bool AccessibilityGranted() override;
  bool RequestScreen() override;
  void RequestAccessibility() override;
  bool InputWorks() override;
  int LocalNetwork() override;
  std::string ComputerName() override;

  // Ends a pending screen request with the given answer.
  void ResolveScreen(bool granted);

  std::atomic<bool> screen{false};
  std::atomic<bool> accessibility{false};
  std::atomic<bool> grantAccessibilityOnRequest{false};
  std::atomic<bool> input{false};
  std::atomic<int> localNetwork{-1};
  std::atomic<int> screenRequests{0};        // requests sent to the "system"
  std::atomic<int> accessibilityPrompts{0};  // prompts shown
  void SetName(std::string name);

 private:
  std::mutex mu_;
  std::string name_;
  bool pending_ = false;
};

}  // namespace platform
