// Privacy permissions and the computer name.
//
// Contract:
// - ScreenGranted / AccessibilityGranted read the permission without any prompt.
// - RequestScreen asks the system for screen recording once; a second call while a request is
//   still pending sends nothing more. It returns true when the request was queued (the answer
//   is read later with ScreenGranted). RequestAccessibility shows the system's prompt when the
//   permission is missing, and does nothing when it is granted.
// - InputWorks proves that an event posted by this process reaches the system's event stream;
//   it may block for up to about 0.6 s.
// - LocalNetwork: 1 allowed, 0 denied, -1 unknown; it may block for up to about 1.5 s.
// - ComputerName: the computer's name shown to peers, "" when there is none or it does not
//   fit in 255 bytes.
//
// Backends: the system's (Linux: the name from the pretty host name, else the host name; the
// checks say what the X11 session allows) and FakePermissions for tests (platform/fake/permissions.h), which the process can
// install with SetPermissions.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

namespace platform {

class Permissions {
 public:
  virtual ~Permissions() = default;
  virtual bool ScreenGranted() = 0;
  virtual bool AccessibilityGranted() = 0;
  virtual bool RequestScreen() = 0;
  virtual void RequestAccessibility() = 0;
  virtual bool InputWorks() = 0;
  virtual int LocalNetwork() = 0;
  virtual std::string ComputerName() = 0;
};

// The backend in use: the one installed with SetPermissions, else the system's.
Permissions& SystemPermissions();
// Installs a backend for the whole process (tests); nullptr restores the system's. The caller
// keeps it alive while installed.
void SetPermissions(Permissions* p);

// The Linux computer name: PRETTY_HOSTNAME of /etc/machine-info (or the file given), else
// systemd-hostnamed's PrettyHostname, else gethostname; "" when none fits in 255 bytes.
std::string linuxComputerName(const std::string& machineInfo = "/etc/machine-info");
// PRETTY_HOSTNAME from the text of a machine-info file (shell-style quoting), or "".
std::string prettyHostnameFrom(const std::string& machineInfoText);

}  // namespace platform
