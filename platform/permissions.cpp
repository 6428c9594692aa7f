#include "platform/permissions.h"

#include <atomic>
#include <string>

#include "platform/linux/mutter_session.h"
#include "platform/linux/portal_session.h"
#include "platform/linux/wayland_session.h"
#include "platform/linux/x11_checks.h"
#include "platform/linux/x11_link.h"

namespace platform {

namespace {

// The Linux system backend: an X11 session has no privacy permissions; screen capture and
// posted input are possible whenever the session's display can be reached. Without a display
// nothing can be shared, so both are missing.
class linuxPermissions final : public Permissions {
 public:
  // On a Wayland session the desktop portal's grant stands for both permissions: the screen
  // once the user allowed sharing in its dialog (a restore token is kept), the keyboard and
  // mouse when remote control was allowed too. Without the portal, GNOME's own remote-desktop
  // interfaces ask no consent: screen and input are there while the compositor offers them.
  bool ScreenGranted() override {
    if (wayland()) return PortalAnswers() ? CurrentPortalGrant().Screen() : MutterAnswers();
    return x11() && X11ScreenGranted();
  }
  bool AccessibilityGranted() override {
    if (wayland()) return PortalAnswers() ? CurrentPortalGrant().Control() : MutterAnswers();
    return x11() && X11ControlGranted();
  }
  // Asking shows the portal's sharing dialog again (a session without the token); the answer
  // becomes the grant. Elsewhere there is nobody to ask.
  bool RequestScreen() override {
    if (wayland() && PortalAnswers()) AskPortal();
    return true;
  }
  void RequestAccessibility() override {
    if (wayland() && PortalAnswers()) AskPortal();
  }
  // On the portal, input works when the session takes a wheel event that moves nothing.
  bool InputWorks() override {
    if (!wayland()) return x11() && X11InputWorks();
    if (!PortalAnswers()) return MutterAnswers();
    if (!CurrentPortalGrant().Control()) return false;
    std::string why;
    auto session = WaylandSession::Shared("", &why);
    return session && session->PointerAxis(0, 0, 1);
  }
  int LocalNetwork() override { return 1; }  // no local-network permission exists here
  std::string ComputerName() override { return linuxComputerName(); }

 private:
  static bool x11() { return PickedBackend() == "x11"; }
  static bool wayland() { return PickedBackend() == "wayland"; }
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
