#include "platform/permissions.h"

#include <cstdlib>

namespace platform {

namespace {

// The Linux system backend: an X11 session has no privacy permissions; screen capture and
// posted input are possible whenever the session's display can be reached.
class linuxPermissions final : public Permissions {
 public:
  bool ScreenGranted() override { return hasDisplay(); }
  bool AccessibilityGranted() override { return hasDisplay(); }
  bool RequestScreen() override { return true; }
  void RequestAccessibility() override {}
  bool InputWorks() override { return false; }  // not proven on this system yet
  int LocalNetwork() override { return 1; }     // no local-network permission exists here
  std::string ComputerName() override { return linuxComputerName(); }

 private:
  static bool hasDisplay() {
    const char* d = std::getenv("DISPLAY");
    return d && *d;
  }
};

std::atomic<Permissions*> installed{nullptr};

}  // namespace

Permissions& SystemPermissions() {
  if (Permissions* p = installed.load()) return *p;
  static linuxPermissions system;
  return system;
}

void SetPermissions(Permissions* p) { installed.store(p); }

}  // namespace platform
