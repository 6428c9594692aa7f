#include "platform/permissions.h"

#include <cstdlib>

#include "platform/linux/mutter_session.h"
#include "platform/linux/x11_checks.h"
#include "platform/linux/x11_link.h"

namespace platform {

namespace {

// The Linux system backend: an X11 session has no privacy permissions; screen capture and
// posted input are possible whenever the session's display can be reached. Without a display
// nothing real can be shared, so both are missing, unless the synthetic desktop and the
// recorded input were asked for (VZ_PLATFORM_BACKEND=fake), which they then stand for.
class linuxPermissions final : public Permissions {
 public:
  // On a Wayland session GNOME's own remote-desktop interfaces ask no consent: screen and
  // input are there while the compositor offers them.
  bool ScreenGranted() override {
    return wayland() ? MutterAnswers() : x11() ? X11ScreenGranted() : fakeForced();
  }
  bool AccessibilityGranted() override {
    return wayland() ? MutterAnswers() : x11() ? X11ControlGranted() : fakeForced();
  }
  bool RequestScreen() override { return true; }
  void RequestAccessibility() override {}
  bool InputWorks() override { return wayland() ? MutterAnswers() : x11() && X11InputWorks(); }
  int LocalNetwork() override { return 1; }  // no local-network permission exists here
  std::string ComputerName() override { return linuxComputerName(); }

 private:
  static bool x11() { return PickedBackend() == "x11"; }
  static bool wayland() { return PickedBackend() == "wayland"; }
  static bool fakeForced() {
    const char* b = std::getenv("VZ_PLATFORM_BACKEND");
    return b && std::string(b) == "fake";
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
