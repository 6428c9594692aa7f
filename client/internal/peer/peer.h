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

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/attended/attended.h"
#include "base/context.h"
#include "base/error.h"

namespace peer {

inline constexpr std::string_view fileName = "desktop-peer.private.json";
inline constexpr size_t maxFileBytes = 512;

using Network = attended::Network;

// What the probe needs of the local network: this computer's private networks and the
// reachability test that does not connect. The default is the connection engine's own
// (attended::Networks and attended::ProbeAt); tests install a fake.
struct Engine {
  // The private networks with a prefix length of 8 to 31, in the system's order.
  std::function<std::vector<Network>()> networks;
  // No error when the device answered; attended::ErrWaitingPermissions when it waits for its
  // local permissions; attended::ErrNoResponse when nobody answered. The address is empty for
  // a lookup by ID alone.
  std::function<base::Error(const base::Context&, const Network&, std::string_view id,
                            std::string_view address)>
      probeAt;
};

// The engine in use; SetEngine replaces it for the process (nullopt restores the default).
Engine CurrentEngine();
void SetEngine(std::optional<Engine> engine);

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
