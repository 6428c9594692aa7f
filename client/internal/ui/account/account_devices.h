// The account's device list: its loading, the periodic report of this device, and the lookup
// the pages use. Runs on the UI thread unless it says otherwise; the report loop sleeps on the
// account part's clock.
#pragma once

#include <string>

#include "base/context.h"
#include "client/internal/ui/app/state.h"

namespace ui {

void startReporting(appState& s);
void stopReporting(appState& s);
// Fetches the list on the calling task (never the UI thread) and hands it to the UI thread.
void loadAccountDevices(appState& s, const base::Context& ctx);
// Reloads the list on a worker while reporting runs, at most every twenty seconds.
void refreshAccount(appState& s);
// The account's device with this ID, or null.
const api::RemoteDevice* accountDevice(appState& s, const std::string& id);

}  // namespace ui
