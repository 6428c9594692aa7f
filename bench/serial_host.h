// The one-stage live host, for the benchmark's comparison.
#pragma once

#include "agent/attended/live/host.h"

namespace attended {

base::Error shareLiveSerial(const base::Context& ctx, SessionStream& stream, liveOptions o);

}  // namespace attended
