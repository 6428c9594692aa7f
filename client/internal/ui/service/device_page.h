// The full mode's device page ("This device") and the defaults of this computer's account
// identity.
#pragma once

#include "client/internal/ui/app/state.h"

namespace ui {

// Fills the settings record's empty DeviceID and DeviceName (nothing is saved).
void ensureDeviceIdentity(appState& s);
// The device page (settingsForm clear) or the settings form, and its stop function.
page buildDeviceView(appState& s, bool settingsForm);

}  // namespace ui
