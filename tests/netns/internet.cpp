/*
 * Builds a test network by running ip commands, then emulates address translation in userspace
 * with one task thread per site. The constructor creates the namespaces, cables them to bridges,
 * opens a TUN device per site and starts its translator loop. Outgoing packets go from the TUN
 * device to a timed queue and then out of a per-mapping UDP socket; replies take the reverse path
 * through the same queue. Once started, the loop alone touches the mappings and queues, so they
 * need no lock, while the stop flag and counters are atomics shared with other threads. The
 * destructor joins the tasks before it deletes the namespaces.
 */
#include "tests/netns/internet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "tests/netns/netns.h"

namespace netns {

namespace {

constexpr uint16_t echoPort = 42453;
constexpr size_t maxPacket = 65535;
constexpr uint32_t publicNet = 0x0B000000;  // 11.0.0.0/24

std::string ipText(uint32_t a) {
  char b[32];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return b;
}
uint32_t publicIP(int i) { return publicNet + 100 + uint32_t(i); }
uint32_t natIP(int k) { return publicNet + 1 + uint32_t(k); }
// Puts the site number in the second octet: k = 0 gives 0x0A010000, which is 10.1.0.0.
uint32_t privateNet(int k) { return 0x0A000000 | (uint32_t(k + 1) << 16); }
uint32_t privateIP(int k, int j) { return privateNet(k) + 2 + uint32_t(j); }

// Only the public bridge's range counts as the internet here.
bool isPublic(uint32_t ip) { return (ip & 0xFFFFFF00) == publicNet; }

// The ones' complement sum of big-endian 16-bit words; an odd last byte counts as the high half of
// a word. The sum argument lets the caller add words that are not in the buffer. Carries are
// folded back in, so 0x1FFFE becomes 0xFFFF and the result is 0.
uint16_t checksum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

// An IPv4/UDP packet from src to dst with the payload.
std::vector<uint8_t> udpPacket(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport,
                               const uint8_t* data, size_t n) {
  // The vector starts zeroed, so header fields not written below, both checksums included, are 0
  // while the sums are taken. 28 is a 20-byte IPv4 header plus an 8-byte UDP header.
  std::vector<uint8_t> p(28 + n);
  p[0] = 0x45;
  uint16_t total = uint16_t(p.size());
  p[2] = uint8_t(total >> 8);
  p[3] = uint8_t(total);
  p[6] = 0x40;  // don't fragment
  p[8] = 64;
  p[9] = IPPROTO_UDP;
  for (int i = 0; i < 4; i++) {
    p[12 + i] = uint8_t(src >> (24 - 8 * i));
    p[16 + i] = uint8_t(dst >> (24 - 8 * i));
  }
  // Must follow all other IP header writes, as it covers their bytes with the checksum field still
  // 0.
  uint16_t ipsum = checksum(p.data(), 20);
  p[10] = uint8_t(ipsum >> 8);
  p[11] = uint8_t(ipsum);
  uint8_t* u = p.data() + 20;
  u[0] = uint8_t(sport >> 8);
  u[1] = uint8_t(sport);
  u[2] = uint8_t(dport >> 8);
  u[3] = uint8_t(dport);
  uint16_t ulen = uint16_t(8 + n);
  u[4] = uint8_t(ulen >> 8);
  u[5] = uint8_t(ulen);
  std::memcpy(u + 8, data, n);
  // The UDP checksum also covers a pseudo header of addresses, protocol and length; it is summed
  // here as 16-bit words and passed as the starting value.
  uint32_t pseudo =
      (src >> 16) + (src & 0xFFFF) + (dst >> 16) + (dst & 0xFFFF) + IPPROTO_UDP + ulen;
  uint16_t usum = checksum(u, ulen, pseudo);
  // A UDP checksum of 0 on the wire means that none was computed, so a computed 0 is sent as its
  // ones' complement equal, 0xFFFF.
  if (usum == 0) usum = 0xFFFF;
  u[6] = uint8_t(usum >> 8);
  u[7] = uint8_t(usum);
  return p;
}

}  // namespace

struct internet::translator {
  natOptions opt;
  uint32_t publicAddr = 0;
  std::string ns;
  natCounters counters;
  int tun = -1;
  // An eventfd that ends the loop's poll early when the destructor writes to it.
  int wake = -1;
  std::atomic<bool> stop{false};
  std::thread task;
  std::mt19937 rng;
  uint16_t nextPort = 0;

  struct endpoint {
    uint32_t ip = 0;
    uint16_t port = 0;
    bool operator<(const endpoint& o) const { return ip != o.ip ? ip < o.ip : port < o.port; }
  };
  // Shared by mappings, byFd and inbound packets still waiting in the queue.
  struct binding {
    int fd = -1;
    endpoint inside;            // the private member's address and port
    std::set<endpoint> sentTo;  // the filter: who may answer
  };
  // Mapping key: the inside endpoint, and for endpoint-dependent mappings the destination.
  std::map<std::pair<endpoint, endpoint>, std::shared_ptr<binding>> mappings;
  // Finds the mapping of a readable socket, and is the list from which the destructor closes the
  // mapping sockets.
  std::map<int, std::shared_ptr<binding>> byFd;

  // The hub of a delayed local network: one packet socket per member's cable.
  base::Duration lanDelay{};
  // Interface names, in the same order as the sockets in hub, so one index serves for both.
  std::vector<std::string> hubPorts;
  std::vector<int> hub;
  struct frame {
    base::TimePoint at;
    int to;
    std::vector<uint8_t> data;
  };
  // Keyed by due time. Entries with equal keys keep their insertion order, so with the one fixed
  // delay frames leave in the order they were read.
  std::multimap<base::TimePoint, frame> frames;

  // Has to run on the task thread, after it has entered the namespace, because both the socket and
  // the interface lookup belong to the caller's namespace. On failure the sockets opened so far
  // stay in hub for the destructor to close.
  bool openHub() {
    for (const auto& name : hubPorts) {
      int fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
      if (fd < 0) return false;
      sockaddr_ll sl{};
      sl.sll_family = AF_PACKET;
      sl.sll_protocol = htons(ETH_P_ALL);
      sl.sll_ifindex = int(if_nametoindex(name.c_str()));
      if (sl.sll_ifindex == 0 || bind(fd, reinterpret_cast<sockaddr*>(&sl), sizeof sl) != 0) {
        ::close(fd);
        return false;
      }
      hub.push_back(fd);
    }
    return true;
  }

  // Floods like a hub: with three members, a frame read from port 0 is queued for ports 1 and 2.
  // At most 64 reads are made per call, so that a busy port can't keep the loop from the others.
  void readHub(size_t port, uint8_t* buf) {
    for (int k = 0; k < 64; k++) {
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(hub[port], buf, maxPacket, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return;
      // Without this skip the hub would read back its own sends and flood them again without end.
      if (from.sll_pkttype == PACKET_OUTGOING) continue;  // what the hub itself sent
      // A veth frame may leave its UDP checksum to an offload that never comes; IPv4 allows
      // none at all (0), which is what the copy carries.
      if (n >= 14 + 20 + 8 && buf[12] == 0x08 && buf[13] == 0x00 && buf[14 + 9] == IPPROTO_UDP) {
        // The IPv4 header length is counted in 4-byte words: a value of 5 gives 20 bytes, which
        // puts the UDP checksum at frame bytes 40 and 41.
        size_t ihl = size_t(buf[14] & 15) * 4;
        if (size_t(n) >= 14 + ihl + 8) buf[14 + ihl + 6] = buf[14 + ihl + 7] = 0;
      }
      auto at = base::SteadyClock::now() + lanDelay;
      for (size_t other = 0; other < hub.size(); other++) {
        if (other == port) continue;
        frames.emplace(at, frame{at, int(other), std::vector<uint8_t>(buf, buf + n)});
      }
    }
  }

  struct pending {
    bool outbound;
    std::shared_ptr<binding> b;  // inbound: the mapping it came to
    endpoint from, to;
    std::vector<uint8_t> data;
  };
  std::multimap<base::TimePoint, pending> queue;

  // The task must have ended before this runs, since its loop polls these descriptors.
  ~translator() {
    for (int fd : hub) ::close(fd);
    for (auto& [fd, b] : byFd) ::close(fd);
    if (tun >= 0) ::close(tun);
    if (wake >= 0) ::close(wake);
  }

  // Drawn anew for each datagram, so a later one can be due earlier: with a delay of 20 ms and a
  // jitter of 10 ms, one read at 0 ms may leave at 29 ms and one read at 5 ms at 26 ms.
  base::Duration wayDelay() {
    base::Duration d = opt.delay;
    if (opt.jitter > base::Duration::zero()) {
      std::uniform_real_distribution<double> u(0, 1);
      d += std::chrono::duration_cast<base::Duration>(opt.jitter * u(rng));
    }
    return d;
  }
  // The draw lies in [0, 1), so a loss of 1 drops everything. With no loss set, no random number
  // is used up.
  bool drop() {
    if (opt.loss <= 0) return false;
    std::uniform_real_distribution<double> u(0, 1);
    return u(rng) < opt.loss;
  }

  // Returns -1 when the port is taken, among other failures, which newBinding answers by trying
  // another port.
  int bindPort(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int big = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(publicAddr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // A new public port for a mapping, by the translator's kind.
  std::shared_ptr<binding> newBinding(const endpoint& inside) {
    std::uniform_int_distribution<int> any(1024, 65535);
    for (int tries = 0; tries < 200; tries++) {
      uint16_t port;
      if (opt.kind == mapping::dependentSequential) {
        // The first sequential port falls in 20000 to 52767, as the mask leaves 0 to 32767. After
        // 65535 the 16-bit counter wraps to 0, which is below 1024 and so makes a fresh start be
        // drawn.
        if (nextPort < 1024) nextPort = uint16_t(any(rng) & 0x7FFF) + 20000;
        port = nextPort++;
      } else {
        port = uint16_t(any(rng));
      }
      // Keeps mappings off ports 42452 and 42453.
      if (port == echoPort || port == echoPort - 1) continue;
      int fd = bindPort(port);
      if (fd < 0) continue;
      auto b = std::make_shared<binding>();
      b->fd = fd;
      b->inside = inside;
      byFd[fd] = b;
      counters.mappings++;
      return b;
    }
    return nullptr;
  }

  // Mappings are made here, when the datagram's delay is over, not when it is read. For
  // independent mappings the second key is the empty endpoint, so all destinations share one
  // public port; otherwise each destination gets its own.
  void sendOut(const pending& p) {
    endpoint key2 = opt.kind == mapping::independent ? endpoint{} : p.to;
    auto& b = mappings[{p.from, key2}];
    // A failed attempt leaves a null entry in the map, so this datagram is dropped and the next
    // one with the same key tries again.
    if (!b) b = newBinding(p.from);
    if (!b) return;
    // This is what lets the destination's answers through the filter in readMapping.
    b->sentTo.insert(p.to);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(p.to.port);
    sa.sin_addr.s_addr = htonl(p.to.ip);
    (void)sendto(b->fd, p.data.data(), p.data.size(), 0, reinterpret_cast<sockaddr*>(&sa),
                 sizeof sa);
    counters.out++;
  }

  // The packet keeps the outside sender as its source and is addressed to the private member; the
  // namespace's kernel then routes it from the TUN device to lan0.
  void sendIn(const pending& p) {
    auto pkt = udpPacket(p.from.ip, p.from.port, p.b->inside.ip, p.b->inside.port, p.data.data(),
                         p.data.size());
    (void)!write(tun, pkt.data(), pkt.size());
    counters.in++;
  }

  void readTun(uint8_t* buf) {
    for (int k = 0; k < 64; k++) {
      ssize_t n = read(tun, buf, maxPacket);
      if (n <= 0) return;
      if (n < 28 || (buf[0] >> 4) != 4 || buf[9] != IPPROTO_UDP) continue;
      size_t ihl = size_t(buf[0] & 15) * 4;
      uint16_t frag = uint16_t(buf[6] << 8 | buf[7]);
      // The mask covers the more-fragments bit and the fragment offset but not don't-fragment
      // (0x4000), so fragments are skipped and ordinary packets pass.
      if (ihl < 20 || size_t(n) < ihl + 8 || (frag & 0x3FFF) != 0) continue;
      uint32_t src =
          uint32_t(buf[12]) << 24 | uint32_t(buf[13]) << 16 | uint32_t(buf[14]) << 8 | buf[15];
      uint32_t dst =
          uint32_t(buf[16]) << 24 | uint32_t(buf[17]) << 16 | uint32_t(buf[18]) << 8 | buf[19];
      const uint8_t* u = buf + ihl;
      uint16_t sport = uint16_t(u[0] << 8 | u[1]), dport = uint16_t(u[2] << 8 | u[3]);
      uint16_t ulen = uint16_t(u[4] << 8 | u[5]);
      if (ulen < 8 || ihl + ulen > size_t(n)) continue;
      // Checked before the loss draw, so a blocked datagram is never counted as lost too.
      if (!isPublic(dst) || (opt.blockEcho && dport == echoPort)) {
        counters.blocked++;
        continue;
      }
      if (drop()) {
        counters.lost++;
        continue;
      }
      pending p{true, nullptr, {src, sport}, {dst, dport}, std::vector<uint8_t>(u + 8, u + ulen)};
      queue.emplace(base::SteadyClock::now() + wayDelay(), std::move(p));
    }
  }

  void readMapping(const std::shared_ptr<binding>& b, uint8_t* buf) {
    for (int k = 0; k < 64; k++) {
      sockaddr_in sa{};
      socklen_t len = sizeof sa;
      ssize_t n = recvfrom(b->fd, buf, maxPacket, 0, reinterpret_cast<sockaddr*>(&sa), &len);
      // Zero is not an end here, unlike in readTun: an empty UDP datagram is valid and is passed
      // on.
      if (n < 0) return;
      endpoint from{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
      // Both address and port must match a destination this mapping has sent to; the same host
      // answering from another port is filtered.
      if (!b->sentTo.count(from)) {
        counters.filtered++;
        continue;
      }
      if (drop()) {
        counters.lost++;
        continue;
      }
      pending p{false, b, from, b->inside, std::vector<uint8_t>(buf, buf + n)};
      queue.emplace(base::SteadyClock::now() + wayDelay(), std::move(p));
    }
  }

  // Each pass sends what is due, works out how long it may sleep, polls and then reads. Reads just
  // fill the two queues, so even a datagram without delay waits for the next pass.
  void run() {
    std::vector<uint8_t> buf(maxPacket);
    std::vector<pollfd> fds;
    if (!hubPorts.empty() && !openHub()) return;
    while (!stop.load()) {
      auto now = base::SteadyClock::now();
      while (!frames.empty() && frames.begin()->first <= now) {
        frame f = std::move(frames.begin()->second);
        frames.erase(frames.begin());
        if (send(hub[size_t(f.to)], f.data.data(), f.data.size(), 0) > 0) counters.frames++;
      }
      while (!queue.empty() && queue.begin()->first <= now) {
        pending p = std::move(queue.begin()->second);
        queue.erase(queue.begin());
        if (p.outbound) {
          sendOut(p);
        } else {
          sendIn(p);
        }
      }
      // The 50 ms cap also bounds how long a stop request could go unseen without the wake event.
      int timeout = 50;
      auto due = [&](base::TimePoint at) {
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(at - now);
        int t = int(std::max<int64_t>(0, std::min<int64_t>(wait.count(), 50)));
        // The cast to milliseconds truncates: 0.4 ms left would become 0 and make the loop spin
        // until the entry is due.
        if (t == 0 && at > now) t = 1;
        timeout = std::min(timeout, t);
      };
      if (!queue.empty()) due(queue.begin()->first);
      if (!frames.empty()) due(frames.begin()->first);
      fds.clear();
      // The positions matter below: 0 is the TUN device, 1 the wake event, then the hub ports,
      // then the mappings. With three hub ports the mappings start at 5.
      fds.push_back({tun, POLLIN, 0});
      fds.push_back({wake, POLLIN, 0});
      for (int fd : hub) fds.push_back({fd, POLLIN, 0});
      for (auto& [fd, b] : byFd) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), timeout) <= 0) continue;
      if (fds[0].revents & POLLIN) readTun(buf.data());
      const size_t mapped = 2 + hub.size();
      for (size_t i = 2; i < mapped; i++) {
        if (fds[i].revents & POLLIN) readHub(i - 2, buf.data());
      }
      for (size_t i = mapped; i < fds.size(); i++) {
        // The reads add no mappings, so the descriptors gathered before poll still match byFd and
        // this lookup finds an existing entry.
        if (fds[i].revents & POLLIN) readMapping(byFd[fds[i].fd], buf.data());
      }
    }
  }
};

internet::internet(std::vector<site> sites, int publicMembers) {
  tag_ = newTag();
  // After the first failure further commands are skipped, so error_ keeps the cause and not its
  // consequences.
  auto cmd = [&](const std::vector<std::string>& argv) {
    if (!error_.empty()) return;
    if (command(argv) != 0) {
      error_ = "failed:";
      for (const auto& a : argv) error_ += " " + a;
    }
  };
  auto addNS = [&](const std::string& name) {
    cmd({"ip", "netns", "add", name});
    // Recorded on success alone, so that the destructor deletes no namespace this object didn't
    // create.
    if (error_.empty()) created_.push_back(name);
  };
  const std::string sw = tag_ + "s";
  addNS(sw);
  cmd({"ip", "-n", sw, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0"});
  cmd({"ip", "-n", sw, "link", "set", "br0", "up"});
  int port = 0;
  // A namespace cabled to the public bridge, with its address there.
  auto cable = [&](const std::string& ns, uint32_t addr) {
    // The counter runs on across public members and translators, because these ends all sit in the
    // switch namespace and need distinct names there.
    std::string p = "p" + std::to_string(port++);
    cmd({"ip", "-n", sw, "link", "add", p, "type", "veth", "peer", "name", "eth0", "netns", ns});
    cmd({"ip", "-n", sw, "link", "set", p, "master", "br0", "up"});
    cmd({"ip", "-n", ns, "addr", "add", ipText(addr) + "/24", "dev", "eth0"});
    cmd({"ip", "-n", ns, "link", "set", "eth0", "up"});
    cmd({"ip", "-n", ns, "link", "set", "lo", "up"});
  };
  for (int i = 0; i < publicMembers && error_.empty(); i++) {
    std::string ns = tag_ + "u" + std::to_string(i);
    addNS(ns);
    cable(ns, publicIP(i));
    publics_.push_back(ns);
  }
  for (size_t k = 0; k < sites.size() && error_.empty(); k++) {
    const int site = int(k);
    std::string nat = tag_ + "n" + std::to_string(k);
    addNS(nat);
    cable(nat, natIP(site));
    // The private side: a bridge in the translator's namespace that carries its inner address.
    cmd({"ip", "-n", nat, "link", "add", "lan0", "type", "bridge", "mcast_snooping", "0"});
    cmd({"ip", "-n", nat, "addr", "add", ipText(privateNet(site) + 1) + "/24", "brd", "+", "dev",
         "lan0"});
    cmd({"ip", "-n", nat, "link", "set", "lan0", "up"});
    std::vector<std::string> members;
    for (int j = 0; j < sites[k].members && error_.empty(); j++) {
      std::string ns = tag_ + "m" + std::to_string(k) + "x" + std::to_string(j);
      addNS(ns);
      std::string v = "v" + std::to_string(j);
      cmd({"ip", "-n", nat, "link", "add", v, "type", "veth", "peer", "name", "eth0", "netns", ns});
      // With a delay the cable ends stay off lan0, or the bridge would carry the frames at once,
      // beside the hub.
      if (sites[k].lanDelay > base::Duration::zero()) {
        cmd({"ip", "-n", nat, "link", "set", v, "promisc", "on", "up"});
      } else {
        cmd({"ip", "-n", nat, "link", "set", v, "master", "lan0", "up"});
      }
      cmd({"ip", "-n", ns, "addr", "add", ipText(privateIP(site, j)) + "/24", "brd", "+", "dev",
           "eth0"});
      cmd({"ip", "-n", ns, "link", "set", "eth0", "up"});
      cmd({"ip", "-n", ns, "link", "set", "lo", "up"});
      cmd({"ip", "-n", ns, "route", "add", "default", "via", ipText(privateNet(site) + 1)});
      members.push_back(ns);
    }
    privates_.push_back(members);
    if (!error_.empty()) break;

    auto t = std::make_unique<translator>();
    t->opt = sites[k].nat;
    // Gives sites with equal options different random sequences that still repeat from run to run:
    // seed 1 becomes 7920 for the second site.
    t->rng.seed(sites[k].nat.seed + uint32_t(k) * 7919);
    t->publicAddr = natIP(site);
    t->ns = nat;
    t->lanDelay = sites[k].lanDelay;
    if (t->lanDelay > base::Duration::zero()) {
      for (int j = 0; j < sites[k].members; j++) t->hubPorts.push_back("v" + std::to_string(j));
    }
    // The TUN device is made from a thread inside the translator's namespace, so it is there.
    std::string why;
    // Namespace membership is per thread, so a short-lived thread enters it and the constructor's
    // own thread stays where it was. The join below makes its writes to why and t->tun visible
    // here.
    std::thread maker([&] {
      if (!enterNamespace(nat)) {
        why = "cannot enter " + nat;
        return;
      }
      int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        why = std::string("/dev/net/tun: ") + std::strerror(errno);
        return;
      }
      ifreq ifr{};
      // IFF_NO_PI leaves out the extra header before each packet; readTun relies on the IP header
      // starting at byte 0.
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
      std::strncpy(ifr.ifr_name, "tun0", IFNAMSIZ - 1);
      if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
        why = std::string("TUNSETIFF: ") + std::strerror(errno);
        ::close(fd);
        return;
      }
      t->tun = fd;
    });
    maker.join();
    if (!why.empty()) {
      error_ = why;
      break;
    }
    t->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    cmd({"ip", "-n", nat, "link", "set", "tun0", "up"});
    // Table 100 applies just to packets arriving from lan0. What the translator's own sockets
    // send, and what comes back in through tun0, follows the main table, so it doesn't loop into
    // the TUN device again.
    cmd({"ip", "-n", nat, "route", "add", "default", "dev", "tun0", "table", "100"});
    cmd({"ip", "-n", nat, "rule", "add", "iif", "lan0", "lookup", "100"});
    // Forwarding carries packets between lan0 and tun0. Reverse-path filtering has to be off
    // because packets from tun0 bear 11.0.0.x sources whose route points to eth0. It runs once
    // tun0 exists, so the loop covers that interface too.
    cmd({"ip", "netns", "exec", nat, "sh", "-c",
         "echo 1 > /proc/sys/net/ipv4/ip_forward && "
         "for f in /proc/sys/net/ipv4/conf/*/rp_filter; do echo 0 > $f; done"});
    if (!error_.empty()) break;
    // Moving the unique_ptr into nats_ doesn't move the translator itself, so this pointer stays
    // valid until nats_ is cleared, after the join.
    translator* raw = t.get();
    t->task = std::thread([raw] {
      if (!enterNamespace(raw->ns)) return;
      raw->run();
    });
    nats_.push_back(std::move(t));
  }
}

// The flag is set before the wake write, so the woken loop sees it. All tasks are joined before
// any translator is freed, and the sockets are closed before the namespaces go.
internet::~internet() {
  for (auto& t : nats_) {
    t->stop = true;
    uint64_t one = 1;
    (void)!write(t->wake, &one, sizeof one);
    if (t->task.joinable()) t->task.join();
  }
  nats_.clear();
  for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
    command({"ip", "netns", "del", *it});
  }
}

std::string internet::publicAddress(int i) const { return ipText(publicIP(i)); }
std::string internet::natAddress(int site) const { return ipText(natIP(site)); }
std::string internet::privateAddress(int site, int member) const {
  return ipText(privateIP(site, member));
}
std::string internet::privatePrefix(int site, int member) const {
  return privateAddress(site, member) + "/24";
}

// A thread that can't enter its namespace aborts the process, as running fn elsewhere would test
// the wrong network. The caller must join or detach the returned thread.
std::thread internet::runIn(const std::string& ns, std::function<void()> fn) const {
  return std::thread([ns, fn = std::move(fn)] {
    if (!enterNamespace(ns)) {
      std::fprintf(stderr, "netns: cannot enter %s: %s\n", ns.c_str(), std::strerror(errno));
      std::abort();
    }
    fn();
  });
}

// An index out of range throws std::out_of_range, which also happens for members left unbuilt
// after a failure; check error() first.
std::thread internet::runPublic(int i, std::function<void()> fn) const {
  return runIn(publics_.at(i), std::move(fn));
}
std::thread internet::runPrivate(int site, int member, std::function<void()> fn) const {
  return runIn(privates_.at(site).at(member), std::move(fn));
}
// The reference is valid as long as this object lives, and its values may change while they are
// read.
const natCounters& internet::counters(int site) const { return nats_.at(site)->counters; }

}  // namespace netns
