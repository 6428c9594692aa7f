// The session engine: discovery, admission, screen sessions and extra-stream services.
// This header gathers the public headers of its areas.
#pragma once

#include "agent/attended/framing.h"
