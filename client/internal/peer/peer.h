// The saved local peer: the route to a desktop that this viewer reached by its private address
// on the local network, kept so the connect page can offer it again and the diagnostic
// switches can test it.
//
// The route is one record in desktop-peer.private.json in the profile folder: the other
// desktop's device ID, this computer's own address on the network used, and the other
// desktop's address, as {"ID":…,"Adapter":…,"Address":…} and a line feed, at most 512 bytes,
// mode 0600. It is written through a temporary file renamed into place, so a reader sees the
// old file or the complete new one. A saved route is used only while this computer still has
// a matching private network.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace peer {

inline constexpr std::string_view fileName = "desktop-peer.private.json";
inline constexpr size_t maxFileBytes = 512;

// One private IPv4 network of this computer: its own address on it (unmasked) and the prefix
// length.
struct Network {
  uint32_t addr = 0;  // host byte order
  int bits = 0;
  std::string String() const;  // the own address as dotted text
  bool operator==(const Network&) const = default;
};

// What the probe needs of the connection engine. The engine installs its own; until then the
// networks come from the system's interface list, the choice of a network follows the rule
// below, and a probe fails with ErrProbeUnavailable.
struct Engine {
  // The private networks with a prefix length of 8 to 31, in the system's order.
  std::function<std::vector<Network>()> networks;
  // The network through which the saved own address and peer address are reached now.
  std::function<std::optional<Network>(const std::vector<Network>&, std::string_view adapter,
                                       std::string_view address)>
      savedNetwork;
  // A local-network reachability test that does not connect; no error when the device answered.
  // The address is empty for a lookup by ID alone.
  std::function<base::Error(const base::Context&, const Network&, std::string_view id,
                            std::string_view address)>
      probeAt;
  // The engine's errors for "device waiting for local permissions" and "no matching device
  // responded", compared by identity.
  base::Error waiting;
  base::Error noResponse;
};

inline const base::Error ErrProbeUnavailable = base::NewError("local network probe unavailable");

// The engine in use; SetEngine replaces it for the process (nullopt restores the default).
Engine CurrentEngine();
void SetEngine(std::optional<Engine> engine);
// The default engine's parts.
std::vector<Network> systemNetworks();
std::optional<Network> chooseSavedNetwork(const std::vector<Network>& networks,
                                          std::string_view adapter, std::string_view address);

struct Route {
  std::string ID;
  std::string Adapter;  // the chosen network's own address now
  std::string Address;
  bool operator==(const Route&) const = default;
};

// Writes the route.
base::Error savePeer(const std::string& folder, std::string_view id, std::string_view adapter,
                     std::string_view address);
// Reads the route and checks it against the networks; nothing when there is no usable route.
std::optional<Route> loadPeer(const std::string& folder, const std::vector<Network>& networks);
// Deletes the route; nothing saved is no error.
base::Error forgetPeer(const std::string& folder);

// Tests the saved route for the diagnostic switches: "no_lan", "no_valid_saved_route",
// "found", "permissions_pending", "no_reply" or "probe_failed".
std::string ProbeSavedDesktop(const base::Context& ctx, const std::string& folder, bool byIDOnly);
// The answer word of a probe's error.
std::string probeStatus(const base::Error& err);

}  // namespace peer
