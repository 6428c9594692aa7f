// The full mode's status page: the health of this computer as a remote-access host, and the
// short code a failure is shown with. Runs on the UI thread.
#pragma once

#include <string>

#include "base/error.h"
#include "client/internal/ui/app/state.h"

namespace ui {

std::string healthErrorCode(const base::Error& err);
page buildHealthView(appState& s);

}  // namespace ui
