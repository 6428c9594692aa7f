// Private networks: the IPv4 prefixes of this device through which local sessions run, the
// rules for which peer addresses are acceptable, and the small UDP socket the local-network
// code uses (deadlines, and a close that wakes a blocked reader from another task).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"

namespace attended {

inline const base::Error ErrNoNetwork = base::NewError("no matching private network");
inline const base::Error ErrInvalidPeer = base::NewError("invalid local peer address");

// Fixed ports and groups of the local network.
inline constexpr uint16_t discoveryPort = 42451;
inline constexpr uint32_t discoveryGroup = 0xEFFF2A33;  // 239.255.42.51
inline constexpr uint16_t mdnsPort = 5353;
inline constexpr uint32_t mdnsGroup = 0xE00000FB;  // 224.0.0.251

// An IPv4 address (host byte order) and a UDP port.
struct UDPAddr {
  uint32_t ip = 0;
  uint16_t port = 0;
  std::string String() const;  // "a.b.c.d:port"
  bool operator==(const UDPAddr&) const = default;
};

// Dotted-decimal text of an IPv4 address, and its parse (strict: four decimal parts).
std::string ipText(uint32_t ip);
std::optional<uint32_t> parseIPv4(std::string_view text);
bool isPrivate(uint32_t ip);
bool isLoopback(uint32_t ip);

// An IP prefix holding this device's own IPv4 address on one interface with that interface's
// prefix length; the address is kept unmasked. The zero value means no network.
struct Prefix {
  uint32_t addr = 0;
  int bits = 0;
  bool operator==(const Prefix&) const = default;
};

// An interface that carries a network: its name, index and flags (IFF_*).
struct adapterInfo {
  std::string name;
  unsigned index = 0;
  unsigned flags = 0;
};

class Network {
 public:
  Network() = default;
  explicit Network(Prefix p) : prefix(p) {}
  // "a.b.c.d/n" with 0 <= n <= 32, or nothing.
  static std::optional<Network> parse(std::string_view text);

  Prefix prefix;

  bool empty() const { return prefix.bits == 0 && prefix.addr == 0; }
  // The own address as dotted decimal (no length).
  std::string String() const;
  // True when the text is not empty and destination accepts it.
  bool ValidPeer(std::string_view address) const;
  // The discovery target for an address text: the group for "", else a private host address
  // of this network other than the own, the network and the broadcast address.
  base::Result<UDPAddr> destination(std::string_view address) const;

  // The prefix contains ip, which is private IPv4, or loopback while the own address is too.
  bool allows(uint32_t ip) const;
  // The up, multicast-capable interface that carries exactly this prefix.
  base::Result<adapterInfo> adapter() const;
  // The subnet broadcast target for an interface with these flags, when there is one.
  std::optional<UDPAddr> localBroadcast(unsigned flags) const;

  uint32_t mask() const;
  uint32_t networkAddress() const;
  uint32_t broadcastAddress() const;

  bool operator==(const Network&) const = default;
};

// The private IPv4 networks of this device in the system's order; empty when the addresses
// cannot be listed.
std::vector<Network> Networks();
// The filter behind Networks, on address texts "address/length" (IPv6 texts included).
std::vector<Network> networksFrom(const std::vector<std::string>& texts);

// The network through which a remembered local desktop can be reached now.
struct savedChoice {
  Network network;
  bool found = false;
};
savedChoice SavedNetwork(const std::vector<Network>& networks, std::string_view savedOwn,
                         std::string_view savedPeer);

// A UDP/IPv4 socket with a deadline for reads and a close that may be called from any task
// (it wakes a blocked read, which then fails with base::ErrClosed). The descriptor itself is
// released when the last owner lets go.
class udpSocket : public std::enable_shared_from_this<udpSocket> {
 public:
  struct options {
    bool reuse = false;  // SO_REUSEADDR and SO_REUSEPORT
  };
  static base::Result<std::shared_ptr<udpSocket>> open(uint32_t ip, uint16_t port, options opt);
  static base::Result<std::shared_ptr<udpSocket>> open(uint32_t ip, uint16_t port) {
    return open(ip, port, options{});
  }
  ~udpSocket();
  udpSocket(const udpSocket&) = delete;
  udpSocket& operator=(const udpSocket&) = delete;

  int fd() const { return fd_; }
  UDPAddr local() const;

  base::Error sendTo(base::ByteView data, UDPAddr to);
  // Reads one datagram (truncated to buf); fails with base::ErrDeadline after the deadline
  // and with base::ErrClosed once closed.
  base::Result<size_t> recvFrom(base::MutableByteView buf, UDPAddr& from);
  void setDeadline(base::TimePoint t);

  base::Error joinGroup(uint32_t group, unsigned ifindex);
  base::Error setMulticastInterface(unsigned ifindex);
  base::Error setMulticastTTL(int ttl);
  base::Error setTTL(int ttl);
  base::Error setBroadcast(bool on);

  // Ends the socket for every user: blocked and later reads fail with ErrClosed.
  void close();
  bool closed() const;

  // Closes the socket as soon as ctx ends; the returned function undoes the hook.
  base::StopFunc closeOnDone(const base::Context& ctx);

 private:
  udpSocket(int fd, int wake) : fd_(fd), wake_(wake) {}
  int fd_;
  int wake_;
  mutable std::mutex mu_;
  bool closed_ = false;
  base::TimePoint deadline_{};
};

}  // namespace attended
