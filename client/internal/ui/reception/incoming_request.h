// The incoming request: one listener of this computer for requests through the engine, and the
// session it admits. The first request takes the main window's content pane with the request
// page; an admitted session is shared with ShareWith and keeps the pane (the shell's other
// pages may show meanwhile: resumeHosting shows it again, endHosting ends it; reception.h).
//
//   startIncoming(s, network, id);   // UI thread; returns at once, stopIncoming(s) ends it
//
// Engine callbacks reach widgets only through the toolkit's do-on-main-thread call, and each
// posted closure first checks that the listener has not ended.
#pragma once

#include <string>

#include "agent/attended/link/internet.h"
#include "client/internal/ui/app/state.h"

namespace ui {

void startIncoming(appState& s, const attended::Network& network, const std::string& id);

}  // namespace ui
