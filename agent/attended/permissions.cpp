/*
 * Answers permission questions from the system's state, and tests the screen by a trial capture.
 * The asking functions check the grant first, so repeating them once granted does nothing. No
 * answer is kept here.
 */
#include "agent/attended/permissions.h"

#include "agent/attended/live/capture.h"
#include "agent/internal/tcc/tcc.h"
#include "platform/permissions.h"
#include "platform/screen_capture.h"

namespace attended {

Access LocalPermissions() { return Access{tcc::ScreenGranted(), tcc::AccessibilityGranted()}; }

void AskForScreen() {
  if (tcc::ScreenGranted()) return;
  tcc::RequestScreen();
}

void AskForAccessibility() {
  if (tcc::AccessibilityGranted()) return;
  tcc::RequestAccessibility();
}

bool InputWorks() { return platform::SystemPermissions().InputWorks(); }

bool screenWorks(std::shared_ptr<platform::ScreenCapture> cap, base::Clock& clock) {
  if (!cap) return false;
  liveCapture source(std::move(cap), clock);
  if (!source.open()) return false;
  // The time runs from a successful open. A null picture without an error means another try; an
  // error ends the trial at once.
  base::TimePoint until = clock.Now() + std::chrono::seconds(4);
  bool works = false;
  while (clock.Now() < until) {
    auto [pic, err] = source.picture(640, 10, std::chrono::milliseconds(200));
    if (err) break;
    if (pic) {
      works = true;
      break;
    }
  }
  source.close();
  return works;
}

bool ScreenWorks() {
  std::shared_ptr<platform::ScreenCapture> cap = platform::NewScreenCapture();
  return screenWorks(std::move(cap));
}

NetworkAccess LocalNetwork() {
  // The raw codes must be mapped: raw 0 is a denial, but 0 as a NetworkAccess means unknown.
  switch (platform::SystemPermissions().LocalNetwork()) {
    case 1:
      return networkAllowed;
    case 0:
      return networkDenied;
    default:
      return networkUnknown;
  }
}

std::string computerName() {
  std::string name = platform::SystemPermissions().ComputerName();
  // An overlong name is dropped whole, not cut: 255 bytes pass, 256 do not.
  return name.size() > 255 ? "" : name;
}

}  // namespace attended
