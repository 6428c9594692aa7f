// The session engine: discovery, admission, screen sessions and extra-stream services.
// This header gathers the public headers of its areas.
#pragma once

#include "agent/attended/extras/dispatcher.h"
#include "agent/attended/extras/files.h"
#include "agent/attended/extras/pacer.h"
#include "agent/attended/extras/protocol.h"
#include "agent/attended/extras/store.h"
#include "agent/attended/extras/transfer.h"
#include "agent/attended/framing.h"
#include "agent/attended/link/admission.h"
#include "agent/attended/link/discovery.h"
#include "agent/attended/link/either.h"
#include "agent/attended/link/internet.h"
#include "agent/attended/link/mdns.h"
#include "agent/attended/link/networks.h"
#include "agent/attended/link/password.h"
