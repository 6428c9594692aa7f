/*
 * Finds the private IPv4 networks of this device, decides which peer addresses may be used on
 * them, and wraps a UDP socket whose blocked reads can be ended from another task. Interface
 * addresses are listed as "address/length" texts, parsed into networks that keep the host bits,
 * and filtered; the peer checks then work on that stored prefix. Addresses are in host byte order
 * and are converted where they meet the socket API. The socket's closed flag and deadline are
 * shared under a mutex, while an event descriptor wakes a reader waiting in poll.
 */
#include "agent/attended/link/networks.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>

namespace attended {

std::string ipText(uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." +
         std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255);
}

std::string UDPAddr::String() const { return ipText(ip) + ":" + std::to_string(port); }

std::optional<uint32_t> parseIPv4(std::string_view text) {
  uint32_t ip = 0;
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    // Besides an empty part, this stops numbers of more than three digits, so the conversion below
    // cannot overflow and its result needs no check.
    if (j == i || j - i > 3) return std::nullopt;
    if (j - i > 1 && text[i] == '0') return std::nullopt;  // no leading zeros
    unsigned v = 0;
    std::from_chars(text.data() + i, text.data() + j, v);
    if (v > 255) return std::nullopt;
    ip = (ip << 8) | v;
    ++parts;
    if (parts < 4) {
      if (j >= text.size() || text[j] != '.') return std::nullopt;
      i = j + 1;
    } else if (j != text.size()) {
      return std::nullopt;
    }
  }
  return ip;
}

bool isPrivate(uint32_t ip) {
  return (ip >> 24) == 10 || (ip >> 20) == ((172u << 4) | 1) || (ip >> 16) == ((192u << 8) | 168);
}

bool isLoopback(uint32_t ip) { return (ip >> 24) == 127; }

std::optional<Network> Network::parse(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = parseIPv4(text.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view len = text.substr(slash + 1);
  int bits = -1;
  // from_chars stops at the first character that is no digit, so the end pointer has to be
  // compared to refuse "24x". It also accepts a minus sign, hence the lower bound.
  auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  if (ec != std::errc() || p != len.data() + len.size() || bits < 0 || bits > 32 || len.empty()) {
    return std::nullopt;
  }
  return Network(Prefix{*ip, bits});
}

// A 32-bit value must not be shifted by 32, so the full length is handled apart. For 24 bits,
// 0xFFFFFFFF >> 24 is 0xFF, and its complement is 0xFFFFFF00.
uint32_t Network::mask() const {
  return prefix.bits <= 0 ? 0 : prefix.bits >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix.bits);
}
uint32_t Network::networkAddress() const { return prefix.addr & mask(); }
uint32_t Network::broadcastAddress() const { return prefix.addr | ~mask(); }

std::string Network::String() const { return ipText(prefix.addr); }

bool Network::allows(uint32_t ip) const {
  if ((ip & mask()) != (prefix.addr & mask())) return false;
  return isPrivate(ip) || (isLoopback(ip) && isLoopback(prefix.addr));
}

base::Result<UDPAddr> Network::destination(std::string_view address) const {
  if (address.empty()) return UDPAddr{discoveryGroup, discoveryPort};
  auto ip = parseIPv4(address);
  // allows() would admit loopback on a loopback network, so the private test is made separately.
  // On a /31 both addresses are the network or the broadcast address, which leaves no single peer
  // to choose.
  if (!ip || !isPrivate(*ip) || !allows(*ip) || *ip == prefix.addr || *ip == networkAddress() ||
      *ip == broadcastAddress()) {
    return ErrInvalidPeer;
  }
  return UDPAddr{*ip, discoveryPort};
}

// The empty text is excluded first because destination() accepts it as the group, which is not a
// peer.
bool Network::ValidPeer(std::string_view address) const {
  return !address.empty() && destination(address).ok();
}

std::optional<UDPAddr> Network::localBroadcast(unsigned flags) const {
  // A /31 has no broadcast address of its own, and prefixes shorter than /16 are turned down as
  // well.
  if (!isPrivate(prefix.addr) || prefix.bits < 16 || prefix.bits > 30) return std::nullopt;
  if (!(flags & IFF_BROADCAST) || (flags & (IFF_LOOPBACK | IFF_POINTOPOINT))) return std::nullopt;
  if (prefix.addr == networkAddress() || prefix.addr == broadcastAddress()) return std::nullopt;
  return UDPAddr{broadcastAddress(), discoveryPort};
}

namespace {

int maskBits(const sockaddr* mask) {
  if (!mask || mask->sa_family != AF_INET) return -1;
  uint32_t m = ntohl(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
  int bits = 0;
  while (bits < 32 && (m & (0x80000000u >> bits))) ++bits;
  return bits;
}

// The interface addresses as "address/length" texts, IPv6 included, with their interfaces.
struct ifaceAddr {
  std::string text;
  std::string name;
  unsigned flags;
};

base::Result<std::vector<ifaceAddr>> listAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return base::Errno("getifaddrs");
  std::vector<ifaceAddr> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // getifaddrs also lists interfaces without an address, and for those the pointer is null.
    if (!a->ifa_addr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
      int bits = maskBits(a->ifa_netmask);
      if (bits < 0) continue;
      out.push_back({ipText(ip) + "/" + std::to_string(bits), a->ifa_name, a->ifa_flags});
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      char buf[INET6_ADDRSTRLEN] = {};
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf,
                sizeof buf);
      // The length is a fixed 64 and not read from the mask. Network::parse refuses the text in
      // any case, because of the colons.
      out.push_back({std::string(buf) + "/64", a->ifa_name, a->ifa_flags});
    }
  }
  // The entries hold their own copies of the names and texts, so the system's list can go.
  freeifaddrs(list);
  return out;
}

}  // namespace

std::vector<Network> networksFrom(const std::vector<std::string>& texts) {
  std::vector<Network> out;
  for (const auto& t : texts) {
    auto n = Network::parse(t);  // IPv6 and IPv4-mapped texts do not parse as IPv4
    // A /32 is dropped because its subnet holds no other device, and lengths under 8 reach beyond
    // the private ranges.
    if (!n || !isPrivate(n->prefix.addr) || n->prefix.bits < 8 || n->prefix.bits > 31) continue;
    out.push_back(*n);
  }
  return out;
}

std::vector<Network> Networks() {
  auto [addrs, err] = listAddresses();
  if (err) return {};
  // An interface that is down carries no network: the list (and every choice made from it)
  // follows the same rule as adapter(), so a link taken down and brought back changes the list.
  std::vector<std::string> texts;
  for (const auto& a : addrs) {
    if (a.flags & IFF_UP) texts.push_back(a.text);
  }
  return networksFrom(texts);
}

base::Result<adapterInfo> Network::adapter() const {
  auto [addrs, err] = listAddresses();
  if (err) return err;
  for (const auto& a : addrs) {
    if (!(a.flags & IFF_UP) || !(a.flags & IFF_MULTICAST)) continue;
    auto n = Network::parse(a.text);
    // Address and length must both match, so a network whose address has changed since it was
    // chosen ends in ErrNoNetwork.
    if (!n || n->prefix != prefix) continue;
    unsigned index = if_nametoindex(a.name.c_str());
    // Index 0 means that the name no longer resolves, as when the interface vanished after the
    // listing.
    if (index == 0) continue;
    return adapterInfo{a.name, index, a.flags};
  }
  return ErrNoNetwork;
}

// Prefers the network that still has the saved own address. Failing that, it takes a network on
// which both saved addresses would be valid peers, as after a new address lease, provided there is
// exactly one.
savedChoice SavedNetwork(const std::vector<Network>& networks, std::string_view savedOwn,
                         std::string_view savedPeer) {
  if (savedOwn == savedPeer) return {};
  std::optional<Network> exact;
  std::optional<Network> candidate;
  int candidates = 0;
  for (const auto& n : networks) {
    std::string own = n.String();
    // The saved peer address now belongs to this device. This cancels even an exact match found
    // earlier, which is why the loop runs on after one.
    if (own == savedPeer) return {};
    if (own == savedOwn) {
      // An exact match with an unusable peer ends the search, and no other network is tried in its
      // place.
      if (savedPeer.empty() || !n.destination(savedPeer).ok()) return {};
      exact = n;
      continue;
    }
    if (!exact && !savedOwn.empty() && n.destination(savedOwn).ok() &&
        n.destination(savedPeer).ok()) {
      candidate = n;
      ++candidates;
    }
  }
  if (exact) return {*exact, true};
  // Two candidates give no ground for choosing one, so the result is the same as for none.
  if (candidates == 1) return {*candidate, true};
  return {};
}

// udpSocket

base::Result<std::shared_ptr<udpSocket>> udpSocket::open(uint32_t ip, uint16_t port, options opt) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errno("socket");
  auto fail = [fd](const char* op) {
    // The error is taken before the descriptor is closed, since close may change errno.
    base::Error e = base::Errno(op);
    ::close(fd);
    return e;
  };
  // Address and port sharing is decided at bind, so these options have to be set before it.
  if (opt.reuse) {
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail("setsockopt");
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) return fail("setsockopt");
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(ip);
  sa.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail("bind");
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail("eventfd");
  // The constructor is private, so make_shared cannot call it.
  return std::shared_ptr<udpSocket>(new udpSocket(fd, wake));
}

// The descriptors are released here and not in close(). Otherwise their numbers could be given to
// another file while a reader is still waiting on them.
udpSocket::~udpSocket() {
  ::close(fd_);
  ::close(wake_);
}

UDPAddr udpSocket::local() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // After opening with port 0, this is how the port chosen by the system is learned. On failure
  // the address is all zero.
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  return UDPAddr{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

base::Error udpSocket::sendTo(base::ByteView data, UDPAddr to) {
  if (closed()) return base::ErrClosed;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(to.ip);
  sa.sin_port = htons(to.port);
  for (;;) {
    ssize_t n = ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL,
                         reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (n >= 0) return n == ssize_t(data.size()) ? base::Error() : base::ErrShortWrite;
    if (errno != EINTR) return base::Errno("sendto", {to.String()});
  }
}

base::Result<size_t> udpSocket::recvFrom(base::MutableByteView buf, UDPAddr& from) {
  for (;;) {
    base::TimePoint deadline;
    {
      // The state is copied and the lock released before waiting, so that close() and
      // setDeadline() can get in during the poll.
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return base::ErrClosed;
      deadline = deadline_;
    }
    int timeout = -1;
    if (deadline != base::TimePoint{}) {
      auto left = deadline - base::SteadyClock::now();
      if (left <= base::Duration::zero()) return base::ErrDeadline;
      // Rounding up turns the last fraction of a millisecond into 1. Rounding down would give 0
      // and make the loop spin until the deadline.
      timeout = int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      if (timeout > 200) timeout = 200;  // look at a moved deadline now and then
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int r = ::poll(fds, 2, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Errno("poll");
    }
    // Closing wins over a datagram that is already waiting. The event is not read, so it stays
    // signalled for other and later readers.
    if (fds[1].revents) return base::ErrClosed;
    // A timeout arrives here with no events and goes round again, where the deadline is judged.
    // POLLERR is let through because recvfrom fetches and clears the pending error.
    if (!(fds[0].revents & (POLLIN | POLLERR))) continue;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // Another reader may take the datagram after the poll. Without MSG_DONTWAIT this call would
    // then block where neither the deadline nor close() could end it.
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      // ICMP errors reported on the socket (port unreachable) do not end a read.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      return base::Errno("recvfrom");
    }
    from = UDPAddr{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
    // MSG_TRUNC reports the datagram's real length; the caller sees at most its buffer plus
    // the fact that it was longer, which is what an over-long test needs.
    return size_t(n) > buf.size() ? buf.size() : size_t(n);
  }
}

// Does not wake a reader. One that waits under a deadline sees the new value at its next turn,
// about 200 ms later at most.
void udpSocket::setDeadline(base::TimePoint t) {
  std::lock_guard<std::mutex> l(mu_);
  deadline_ = t;
}

void udpSocket::close() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    closed_ = true;
  }
  // An event descriptor takes exactly eight bytes per write, and any nonzero count makes it
  // readable.
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

bool udpSocket::closed() const {
  std::lock_guard<std::mutex> l(mu_);
  return closed_;
}

// The interface is given by index, so the choice does not depend on its addresses.
base::Error udpSocket::joinGroup(uint32_t group, unsigned ifindex) {
  ip_mreqn m{};
  m.imr_multiaddr.s_addr = htonl(group);
  m.imr_ifindex = int(ifindex);
  if (setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
    return base::Errno("join group");
  }
  return {};
}

base::Error udpSocket::setMulticastInterface(unsigned ifindex) {
  ip_mreqn m{};
  m.imr_ifindex = int(ifindex);
  if (setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m) != 0) {
    return base::Errno("multicast interface");
  }
  return {};
}

// Covers multicast datagrams alone; the limit for unicast is a separate option, set by setTTL.
base::Error udpSocket::setMulticastTTL(int ttl) {
  if (setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
    return base::Errno("multicast ttl");
  }
  return {};
}

base::Error udpSocket::setTTL(int ttl) {
  if (setsockopt(fd_, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) return base::Errno("ttl");
  return {};
}

base::Error udpSocket::setBroadcast(bool on) {
  int v = on ? 1 : 0;
  if (setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &v, sizeof v) != 0) return base::Errno("broadcast");
  return {};
}

base::StopFunc udpSocket::closeOnDone(const base::Context& ctx) {
  // The hook holds a weak reference, so waiting for the context does not keep the socket open.
  // Taking one requires a shared owner, which open() provides.
  std::weak_ptr<udpSocket> weak = weak_from_this();
  return base::AfterFunc(ctx, [weak] {
    if (auto s = weak.lock()) s->close();
  });
}

}  // namespace attended
