// A monitor of a Wayland desktop as the compositor or the desktop portal reports it.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// One logical monitor, in logical pixels.
struct MutterMonitor {
  uint32_t id = 0;        // a hash of the connector name, stable while it is plugged in
  std::string connector;  // e.g. "Meta-0"; "" when only the portal told of it
  int x = 0, y = 0, w = 0, h = 0;
  double scale = 1;
  bool primary = false;
};

}  // namespace platform
