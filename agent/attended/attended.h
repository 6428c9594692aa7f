// The session engine: discovery, admission, screen sessions and extra-stream services.
// This header gathers the public headers of its areas.
#pragma once

#include "agent/attended/admission.h"
#include "agent/attended/discovery.h"
#include "agent/attended/either.h"
#include "agent/attended/framing.h"
#include "agent/attended/mdns.h"
#include "agent/attended/networks.h"
#include "agent/attended/password.h"
