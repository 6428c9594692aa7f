// The fake backends in place of the system's, for a whole test process: the factories of
// screen capture, input posting and sound, and the permissions, make the tests' stand-ins
// (the synthetic desktop, the recording poster, the tone generator and the pulled speaker,
// permissions that grant the screen and the keyboard and mouse).
#pragma once

#include "platform/fake/permissions.h"
#include "platform/fake/synthetic_capture.h"
#include "platform/permissions.h"
#include "platform/screen_capture.h"

namespace platform {

// Installs them; each new capture is a synthetic desktop with these options. Installing again
// replaces the options.
void InstallFakeBackends(SyntheticOptions options = {});
// Restores the system's backends.
void RemoveFakeBackends();
// The permissions that InstallFakeBackends installs (a test may change their answers).
FakePermissions& FakeBackendPermissions();

}  // namespace platform
