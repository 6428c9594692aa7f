// The offer to receive requests over the internet: asked once per preference store. Runs on
// the UI thread.
#pragma once

#include <functional>

#include "client/internal/ui/app/state.h"
#include "client/internal/ui/kit/kit.h"

namespace ui {

// internetIncoming was never stored and requests are not paused.
bool internetUndecided(kit::Preferences& p);
// The one-time logic: marks the offer, shows it and, on a yes with nothing changed meanwhile,
// switches internet reception on and calls accepted.
void offerInternetChoice(
    kit::Preferences& p,
    const std::function<void(bool passwordLogin, std::function<void(bool)> choice)>& show,
    const std::function<void()>& accepted);
// The monitor's turn: the offer when the moment is right.
void offerInternetReception(appState& s);

}  // namespace ui
