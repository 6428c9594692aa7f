/*
 * Checks the address rules on fixed texts and interface flags, so the results do not depend on the
 * machine's own networks, and then the socket on the loopback interface. Many of the rejected
 * values sit just beyond a limit whose last permitted value is tested too. The socket tests let
 * the system choose the ports and need no sleeps to order their steps.
 */
#include "agent/attended/link/networks.h"

#include <net/if.h>

#include <thread>

#include <gtest/gtest.h>

namespace attended {
namespace {

// A text that does not parse is reported, and the test goes on with an empty network.
Network net(const char* text) {
  auto n = Network::parse(text);
  EXPECT_TRUE(n.has_value()) << text;
  return n.value_or(Network());
}

TEST(NetworksTest, KeepsPrivateIPv4WithUsableLength) {
  auto got = networksFrom({"10.1.2.3/8", "192.168.1.20/31", "192.168.1.20/32", "8.8.8.8/24",
                           "169.254.1.1/16", "172.16.5.4/12", "172.32.0.1/16", "10.0.0.1/7",
                           "fe80::1/64", "::ffff:10.0.0.1/104", "fd00::1/8"});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], net("10.1.2.3/8"));
  EXPECT_EQ(got[1], net("192.168.1.20/31"));
  EXPECT_EQ(got[2], net("172.16.5.4/12"));
  EXPECT_EQ(got[0].String(), "10.1.2.3");  // the address is kept unmasked
}

TEST(NetworksTest, ParseIPv4IsStrict) {
  EXPECT_EQ(parseIPv4("192.168.1.7"), 0xC0A80107u);
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", "a.b.c.d",
                          "::1", "1..2.3", "1.2.3.-4"}) {
    EXPECT_FALSE(parseIPv4(bad).has_value()) << bad;
  }
}

TEST(NetworksTest, Destination) {
  Network n = net("192.168.1.20/24");
  auto group = n.destination("");
  ASSERT_TRUE(group.ok());
  EXPECT_EQ(group.value.String(), "239.255.42.51:42451");
  auto peer = n.destination("192.168.1.7");
  ASSERT_TRUE(peer.ok());
  EXPECT_EQ(peer.value.String(), "192.168.1.7:42451");
  // The first three lie inside the prefix but are the own, the network and the broadcast address.
  // The others are outside it or are not plain IPv4 text.
  for (const char* bad : {"192.168.1.20", "192.168.1.0", "192.168.1.255", "192.168.2.7", "8.8.8.8",
                          "fe80::1", "192.168.1.7:42451", " 192.168.1.7"}) {
    EXPECT_TRUE(base::Is(n.destination(bad).err, ErrInvalidPeer)) << bad;
    EXPECT_FALSE(n.ValidPeer(bad)) << bad;
  }
  // The same empty text that destination() resolved to the group above is not a peer.
  EXPECT_FALSE(n.ValidPeer(""));
  EXPECT_TRUE(n.ValidPeer("192.168.1.7"));
}

TEST(NetworksTest, Allows) {
  Network n = net("10.77.1.2/24");
  EXPECT_TRUE(n.allows(*parseIPv4("10.77.1.9")));
  EXPECT_FALSE(n.allows(*parseIPv4("10.77.2.9")));
  EXPECT_FALSE(n.allows(*parseIPv4("127.0.0.1")));
  Network lo = net("127.0.0.1/8");
  EXPECT_TRUE(lo.allows(*parseIPv4("127.0.0.1")));
  EXPECT_FALSE(lo.allows(*parseIPv4("10.0.0.1")));
  Network pub = net("8.8.8.8/24");
  EXPECT_FALSE(pub.allows(*parseIPv4("8.8.8.9")));
}

TEST(NetworksTest, LocalBroadcast) {
  const unsigned eth = IFF_UP | IFF_BROADCAST | IFF_MULTICAST;
  auto b = net("192.168.1.20/24").localBroadcast(eth);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->String(), "192.168.1.255:42451");
  EXPECT_TRUE(net("10.1.0.5/16").localBroadcast(eth).has_value());
  EXPECT_TRUE(net("10.1.0.5/30").localBroadcast(eth).has_value());
  // In order: two prefixes shorter than /16, one too long to have a broadcast address, an own
  // address equal to the network address, one equal to the broadcast address, and a public one.
  for (const char* none : {"10.1.2.3/8", "10.1.2.3/15", "192.168.1.20/31", "192.168.1.0/24",
                           "192.168.1.255/24", "8.8.8.8/24"}) {
    EXPECT_FALSE(net(none).localBroadcast(eth).has_value()) << none;
  }
  // The address is a good one in these three, so the refusal comes from the flags: point-to-point,
  // loopback, and no broadcast support.
  EXPECT_FALSE(net("192.168.1.20/24").localBroadcast(IFF_UP | IFF_BROADCAST | IFF_POINTOPOINT));
  EXPECT_FALSE(net("192.168.1.20/24").localBroadcast(IFF_UP | IFF_BROADCAST | IFF_LOOPBACK));
  EXPECT_FALSE(net("192.168.1.20/24").localBroadcast(IFF_UP | IFF_MULTICAST));
}

TEST(NetworksTest, SavedNetwork) {
  struct tc {
    const char* name;
    std::vector<const char*> nets;
    const char* own;
    const char* peer;
    const char* want;  // nullptr: not found
  };
  const tc cases[] = {
      {"exact match",
       {"10.0.0.5/24", "192.168.1.20/24"},
       "192.168.1.20",
       "192.168.1.7",
       "192.168.1.20/24"},
      {"same own and peer", {"192.168.1.20/24"}, "192.168.1.7", "192.168.1.7", nullptr},
      {"peer is now ours",
       {"192.168.1.7/24", "192.168.1.20/24"},
       "192.168.1.20",
       "192.168.1.7",
       nullptr},
      {"exact but peer outside", {"192.168.1.20/24"}, "192.168.1.20", "192.168.2.7", nullptr},
      {"exact but empty peer", {"192.168.1.20/24"}, "192.168.1.20", "", nullptr},
      {"one candidate (own address moved)",
       {"192.168.1.21/24"},
       "192.168.1.20",
       "192.168.1.7",
       "192.168.1.21/24"},
      {"two candidates",
       {"192.168.1.21/24", "192.168.1.22/16"},
       "192.168.1.20",
       "192.168.1.7",
       nullptr},
      {"exact beats candidates",
       {"192.168.1.21/24", "192.168.1.20/24"},
       "192.168.1.20",
       "192.168.1.7",
       "192.168.1.20/24"},
      {"no own saved", {"192.168.1.21/24"}, "", "192.168.1.7", nullptr},
  };
  for (const auto& c : cases) {
    std::vector<Network> list;
    for (const char* t : c.nets) list.push_back(net(t));
    auto got = SavedNetwork(list, c.own, c.peer);
    if (c.want) {
      EXPECT_TRUE(got.found) << c.name;
      EXPECT_EQ(got.network, net(c.want)) << c.name;
    } else {
      EXPECT_FALSE(got.found) << c.name;
    }
  }
}

TEST(UDPSocketTest, DeadlineAndCloseEndARead) {
  auto [s, err] = udpSocket::open(0x7F000001, 0);
  ASSERT_FALSE(err) << err.Message();
  uint8_t buf[16];
  UDPAddr from;
  // A deadline equal to the present has already passed by the time the read looks at it, so the
  // read fails without waiting.
  s->setDeadline(base::SteadyClock::now());
  EXPECT_TRUE(base::Is(s->recvFrom(buf, from).err, base::ErrDeadline));
  // The zero time removes the deadline, which leaves close() as the way out of the next read.
  s->setDeadline({});
  // Either order gives the same result: a close before the read is seen in the flag, and a later
  // one wakes the poll.
  std::thread t([&] { s->close(); });
  EXPECT_TRUE(base::Is(s->recvFrom(buf, from).err, base::ErrClosed));
  t.join();
}

TEST(UDPSocketTest, OversizeDatagramIsSeenAsLongerThanTheLimit) {
  auto [a, e1] = udpSocket::open(0x7F000001, 0);
  auto [b, e2] = udpSocket::open(0x7F000001, 0);
  ASSERT_FALSE(e1);
  ASSERT_FALSE(e2);
  std::vector<uint8_t> big(700, 7);
  ASSERT_FALSE(a->sendTo(big, b->local()));
  // A buffer one byte over a limit of 640 is enough to notice excess: the 700-byte datagram
  // returns 641, the buffer's size, and not its real length.
  std::vector<uint8_t> buf(641);
  UDPAddr from;
  auto [n, err] = b->recvFrom(buf, from);
  ASSERT_FALSE(err);
  EXPECT_EQ(n, 641u);
  EXPECT_EQ(from, a->local());
}

}  // namespace
}  // namespace attended
