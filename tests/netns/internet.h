// A small internet in network namespaces, for tests of the internet route: a public bridge with
// public members (a coordinator, say) and sites, each a private network behind an address
// translator of its own.
//
//   public bridge 11.0.0.0/24: public member i at 11.0.0.(100 + i), site k's translator at
//   11.0.0.(1 + k)
//   site k's private network 10.(k + 1).0.0/24: the translator at .1, member j at .(2 + j),
//   with its default route through the translator
//
// The public addresses are global unicast ones (the coordinator client believes no others);
// no packet ever leaves the namespaces.
//
// The translator is a userspace NAT: in its namespace, packets that arrive from the private
// network for any other destination are routed into a TUN device; a task reads them and sends
// each UDP payload from a socket on the translator's public address that stands for the
// mapping, and writes what those sockets receive back into the TUN device as packets to the
// private member. Only UDP to public addresses passes. Mappings are
//   - endpoint-independent: one public port per private address and port, or
//   - endpoint-dependent: one per private address and port and destination, with public ports
//     taken in sequence or at random;
// filtering is always address-and-port-dependent: a mapping passes back only datagrams from an
// address and port it has sent to. Datagrams to the echo port (42453) can be blocked, and
// loss, a fixed delay and jitter (which reorders) apply to both directions.
//
// Needs root, iproute2 and /dev/net/tun (netns::unavailable says why not).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/signal.h"

namespace netns {

enum class mapping { independent, dependentSequential, dependentRandom };

struct natOptions {
  mapping kind = mapping::independent;
  bool blockEcho = false;
  double loss = 0;          // probability of dropping a datagram, each way
  base::Duration delay{};   // added to every datagram, each way
  base::Duration jitter{};  // a further uniform delay in [0, jitter]
  uint32_t seed = 1;
};

struct natCounters {
  std::atomic<uint64_t> out{0}, in{0};  // datagrams passed each way
  std::atomic<uint64_t> filtered{0};    // came back to a mapping from a stranger
  std::atomic<uint64_t> blocked{0};     // to the echo port, or to no public address
  std::atomic<uint64_t> lost{0};
  std::atomic<uint64_t> mappings{0};
  std::atomic<uint64_t> frames{0};  // passed by a delayed local network's hub
};

class internet {
 public:
  struct site {
    natOptions nat;
    int members = 1;
    // When set, the members' frames pass a hub in the translator's task instead of a bridge,
    // each delayed by this much: a local network with a delay. Such a site has no way out.
    base::Duration lanDelay{};
  };
  internet(std::vector<site> sites, int publicMembers = 1);
  ~internet();
  internet(const internet&) = delete;
  internet& operator=(const internet&) = delete;

  // Empty when the network was built; otherwise what failed.
  const std::string& error() const { return error_; }

  std::string publicAddress(int i) const;
  std::string natAddress(int site) const;
  std::string privateAddress(int site, int member) const;
  // "10.(k+1).0.(2+j)/24": the member's private network, as the local-network code names it.
  std::string privatePrefix(int site, int member) const;

  std::thread runPublic(int i, std::function<void()> fn) const;
  std::thread runPrivate(int site, int member, std::function<void()> fn) const;
  const natCounters& counters(int site) const;

  struct translator;

 private:
  std::thread runIn(const std::string& ns, std::function<void()> fn) const;
  std::string error_;
  std::string tag_;
  std::vector<std::string> created_;
  std::vector<std::string> publics_;
  std::vector<std::vector<std::string>> privates_;
  std::vector<std::unique_ptr<translator>> nats_;
};

}  // namespace netns
