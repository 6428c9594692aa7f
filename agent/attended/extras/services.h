// Where the services beside files plug in: the host's table (extraServices, dispatcher.h) and
// the viewer's set-up on the first valid greeting.
#pragma once

#include "agent/attended/extras/dispatcher.h"
#include "agent/attended/extras/files.h"
#include "agent/attended/live/viewer.h"

namespace attended {

// Creates the clients of the services that the greeting offers and the options ask for, in
// the order files, tools, clipboard, sound, chat. Called once per session.
void setUpServices(const Hello& hello, const ViewerOptions& o, const peer& p, serviceTasks& tasks);

}  // namespace attended
