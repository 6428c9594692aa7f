// Local permissions and platform checks: whether this device may share its screen (screen
// recording) and take remote control (accessibility), the requests for them, proofs that
// capture and input posting really work, the local-network permission and the computer's
// name. The system's facilities sit behind the tcc component and platform/permissions.h.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"

namespace platform {
class ScreenCapture;
}

namespace attended {

struct Access {
  bool Screen = false;   // screen recording granted
  bool Control = false;  // accessibility granted: posted input is accepted
  // Screen, and either a view-only share or Control.
  bool CanShare(bool viewOnly) const { return Screen && (viewOnly || Control); }
};

// 0 unknown, 1 allowed, 2 denied.
using NetworkAccess = int;
inline constexpr NetworkAccess networkUnknown = 0;
inline constexpr NetworkAccess networkAllowed = 1;
inline constexpr NetworkAccess networkDenied = 2;

// The permissions as they are now, without any prompt.
Access LocalPermissions();
// Ask the system for a missing permission; the answer is read later with LocalPermissions.
void AskForScreen();
void AskForAccessibility();
// Whether an event posted by this process reaches the system's event stream (up to ~0.6 s).
bool InputWorks();
// Whether a picture can really be captured: at most 4 s of asking for a 640-pixel picture at
// 10 frames a second with 200 ms waits.
bool ScreenWorks();
bool screenWorks(std::shared_ptr<platform::ScreenCapture> cap,
                 base::Clock& clock = base::SystemClock());
// The local-network permission (may take about 1.5 s).
NetworkAccess LocalNetwork();
// The computer's name, "" when there is none or it does not fit in 255 bytes.
std::string computerName();

}  // namespace attended
