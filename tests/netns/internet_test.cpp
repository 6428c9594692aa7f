// The address translator of the namespaced internet: mapping kinds, filtering, the echo block.
#include "tests/netns/internet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/netns/netns.h"
#include "tests/support/wait.h"

namespace netns {
namespace {

using namespace std::chrono_literals;

// Checks the simulated translators with plain UDP sockets, apart from the code that punches holes
// through them. Threads started inside a namespace open their sockets there, and a reflector on
// the public side answers with the address it saw, which shows a member its own mapping. The tests
// compare those answers, the translators' counters and round-trip times with the options each site
// was built with. Servers publish their descriptors through atomics once bound, and a test waits
// for that before it sends.
int udp(uint32_t ip = 0, uint16_t port = 0) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(ip);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

// Takes the address as text and the port in host byte order; both end up in network order.
sockaddr_in to(const std::string& ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  return sa;
}

// Waits for one datagram; its text and sender, or "" after the limit.
std::string receive(int fd, sockaddr_in* from = nullptr, int ms = 1000) {
  // Polling first turns a lost datagram into an empty result after ms milliseconds, where a bare
  // recvfrom would block for good.
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return "";
  char buf[512];
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sa), &len);
  if (n < 0) return "";
  if (from) *from = sa;
  return std::string(buf, size_t(n));
}

// Gives address:port. The tests take the port from behind the last colon.
std::string text(const sockaddr_in& sa) {
  char b[32];
  inet_ntop(AF_INET, &sa.sin_addr, b, sizeof b);
  return std::string(b) + ":" + std::to_string(ntohs(sa.sin_port));
}

// A public server that answers each datagram on two ports with the sender's address.
struct reflector {
  std::atomic<int> a{-1}, b{-1};  // set by the server's thread, waited for by the test's
  std::atomic<bool> stop{false};
  void serve() {
    // Each poll lasts at most 50 ms, so a change of stop is soon noticed even when no traffic
    // comes.
    while (!stop) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      for (auto& x : p) {
        if (!(x.revents & POLLIN)) continue;
        char buf[512];
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        ssize_t n = recvfrom(x.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sa), &len);
        if (n < 0) continue;
        std::string t = text(sa);
        // The answer leaves from the socket that was asked, so the sender's translator sees it
        // come from the endpoint the member wrote to.
        sendto(x.fd, t.data(), t.size(), 0, reinterpret_cast<sockaddr*>(&sa), len);
      }
    }
  }
};

// Sites 0, 1 and 2 have the default, the sequential and the echo-blocking translator. Public
// member 0 runs the reflector and member 1 plays the stranger.
TEST(Internet, MappingKindsFilteringAndTheEchoBlock) {
  if (std::string why = unavailable(); !why.empty()) GTEST_SKIP() << why;
  natOptions eim, edm, blocked;
  edm.kind = mapping::dependentSequential;
  blocked.blockEcho = true;
  internet net({{eim, 1}, {edm, 1}, {blocked, 1}}, 2);
  if (!net.error().empty()) GTEST_SKIP() << "namespaces unavailable: " << net.error();

  reflector r;
  std::thread server = net.runPublic(0, [&] {
    r.a = udp(0, 42452);
    r.b = udp(0, 42453);
    r.serve();
    close(r.a);
    close(r.b);
  });
  // b is bound after a, so once b is set both ports are ready.
  testsupport::WaitUntil([&] { return r.b >= 0; });
  const std::string coordinator = net.publicAddress(0);

  // Each site sends from one socket to both ports and reports what the server saw.
  auto seen = [&](int site) {
    std::pair<std::string, std::string> out;
    std::thread t = net.runPrivate(site, 0, [&] {
      // One socket serves both destinations; a second would get its own mapping and the comparison
      // would say nothing.
      int fd = udp();
      for (uint16_t port : {42452, 42453}) {
        sockaddr_in d = to(coordinator, port);
        sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&d), sizeof d);
        (port == 42452 ? out.first : out.second) = receive(fd);
      }
      close(fd);
    });
    t.join();
    return out;
  };
  auto [eimA, eimB] = seen(0);
  // rfind from position 0 is a prefix test: the address seen must be the translator's, followed by
  // a port.
  EXPECT_EQ(eimA.rfind(net.natAddress(0) + ":", 0), 0u) << eimA;
  // The default kind keeps one mapping whatever the destination.
  EXPECT_EQ(eimA, eimB);
  auto [edmA, edmB] = seen(1);
  EXPECT_EQ(edmA.rfind(net.natAddress(1) + ":", 0), 0u) << edmA;
  ASSERT_FALSE(edmB.empty());
  // A new destination takes the next port: if the first answer ends in 40000, the second must end
  // in 40001.
  EXPECT_EQ(std::stoi(edmB.substr(edmB.rfind(':') + 1)),
            std::stoi(edmA.substr(edmA.rfind(':') + 1)) + 1);
  auto [blockA, blockB] = seen(2);
  EXPECT_FALSE(blockA.empty());
  // The first port still answers, so the site has a path and just the second exchange is held
  // back.
  EXPECT_EQ(blockB, "");
  EXPECT_GE(net.counters(2).blocked.load(), 1u);

  // A stranger's datagram to a mapped port is filtered; the partner's passes.
  std::string mapped;
  std::atomic<bool> ready{false}, done{false};
  std::string got;
  std::thread member = net.runPrivate(0, 0, [&] {
    int fd = udp();
    sockaddr_in d = to(coordinator, 42452);
    sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&d), sizeof d);
    mapped = receive(fd);
    // Set after mapped is written, so the test's thread may read mapped once it sees this.
    ready = true;
    // The socket stays open and listens for 1.5 s, so the stranger's datagram would be seen here
    // if it got through.
    got = receive(fd, nullptr, 1500);
    close(fd);
    done = true;
  });
  testsupport::WaitUntil([&] { return ready.load(); });
  ASSERT_FALSE(mapped.empty());
  uint16_t port = uint16_t(std::stoi(mapped.substr(mapped.rfind(':') + 1)));
  uint64_t filteredBefore = net.counters(0).filtered.load();
  // The member never sent to public member 1, so the mapping exists but this sender is not its
  // partner.
  std::thread stranger = net.runPublic(1, [&] {
    int fd = udp();
    sockaddr_in d = to(net.natAddress(0), port);
    sendto(fd, "stranger", 8, 0, reinterpret_cast<sockaddr*>(&d), sizeof d);
    close(fd);
  });
  stranger.join();
  member.join();
  EXPECT_EQ(got, "");
  // The rise by one proves that the datagram reached the translator and was dropped there, not
  // lost on the way.
  EXPECT_EQ(net.counters(0).filtered.load(), filteredBefore + 1);
  // Must come before the join, since serve loops until it is set.
  r.stop = true;
  server.join();
}

// Site 0 delays and site 1 loses datagrams; one reflector serves both.
TEST(Internet, LossAndDelay) {
  if (std::string why = unavailable(); !why.empty()) GTEST_SKIP() << why;
  natOptions slow;
  slow.delay = 40ms;
  natOptions lossy;
  lossy.loss = 0.5;
  internet net({{slow, 1}, {lossy, 1}}, 1);
  if (!net.error().empty()) GTEST_SKIP() << "namespaces unavailable: " << net.error();
  reflector r;
  std::thread server = net.runPublic(0, [&] {
    r.a = udp(0, 5000);
    r.b = udp(0, 5001);
    r.serve();
    close(r.a);
    close(r.b);
  });
  testsupport::WaitUntil([&] { return r.b >= 0; });
  base::Duration rtt{};
  std::thread t = net.runPrivate(0, 0, [&] {
    int fd = udp();
    sockaddr_in d = to(net.publicAddress(0), 5000);
    auto t0 = base::SteadyClock::now();
    sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&d), sizeof d);
    EXPECT_FALSE(receive(fd).empty());
    rtt = base::SteadyClock::now() - t0;
    close(fd);
  });
  t.join();
  // 40 ms out and 40 ms back give at least 80 ms. The upper bound leaves room for a busy machine.
  EXPECT_GE(rtt, 80ms);
  EXPECT_LT(rtt, 400ms);
  int answered = 0;
  std::thread l = net.runPrivate(1, 0, [&] {
    int fd = udp();
    sockaddr_in d = to(net.publicAddress(0), 5000);
    for (int i = 0; i < 100; i++) {
      sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&d), sizeof d);
      // A lost exchange costs 30 ms, so the hundred tries take about three seconds at worst.
      if (!receive(fd, nullptr, 30).empty()) answered++;
    }
    close(fd);
  });
  l.join();
  // Both ways at 50 %: about a quarter come back.
  EXPECT_GT(answered, 8);
  // 0.5 * 0.5 of 100 tries is 25 on average, and the limits of 8 and 45 lie about four standard
  // deviations away or more.
  EXPECT_LT(answered, 45);
  r.stop = true;
  server.join();
}

}  // namespace
}  // namespace netns

namespace netns {
namespace {

// Two members of one site talk directly over a private network that delays each crossing by 10 ms.
TEST(Internet, DelayedLocalNetwork) {
  if (std::string why = unavailable(); !why.empty()) GTEST_SKIP() << why;
  natOptions plain;
  internet net({{plain, 2, 10ms}}, 1);
  if (!net.error().empty()) GTEST_SKIP() << "namespaces unavailable: " << net.error();
  std::atomic<int> bound{-1};
  std::atomic<bool> stop{false};
  std::thread echo = net.runPrivate(0, 1, [&] {
    int fd = udp(0, 6000);
    // Published after udp has bound the port, so a waiting sender finds the echo ready.
    bound = fd;
    while (!stop) {
      sockaddr_in from{};
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[64];
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) sendto(fd, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
    close(fd);
  });
  testsupport::WaitUntil([&] { return bound >= 0; });
  base::Duration rtt{};
  std::string got;
  std::thread t = net.runPrivate(0, 0, [&] {
    int fd = udp();
    sockaddr_in d = to(net.privateAddress(0, 1), 6000);
    // The first exchange also resolves the neighbours' link addresses.
    sendto(fd, "w", 1, 0, reinterpret_cast<sockaddr*>(&d), sizeof d);
    (void)receive(fd, nullptr, 3000);
    // The clock starts after the warm-up, so resolving addresses does not count in the round trip.
    auto t0 = base::SteadyClock::now();
    sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&d), sizeof d);
    got = receive(fd, nullptr, 2000);
    rtt = base::SteadyClock::now() - t0;
    close(fd);
  });
  t.join();
  // Ends the echo loop at its next poll, which the join below relies on.
  stop = true;
  echo.join();
  EXPECT_EQ(got, "x") << net.counters(0).frames.load() << " frames passed";
  // One delayed crossing each way.
  EXPECT_GE(rtt, 20ms);
  EXPECT_LT(rtt, 200ms);
}

}  // namespace
}  // namespace netns
