// Wake-on-LAN through the settings page's real widgets, on a namespaced network: the sender is
// 10.77.0.1/24, a listener namespace on the same bridge receives on UDP port 9.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <atomic>
#include <mutex>

#include "agent/attended/link/networks.h"
#include "client/internal/ui/testing/harness.h"
#include "client/internal/ui/workspace/workspace_wake.h"
#include "tests/netns/netns.h"
#include "tests/support/wait.h"

namespace ui {
namespace {

constexpr int kSender = 0, kListener = 1, kOther = 2;
constexpr const char* kSent = "Request sent. Check whether the device woke up.";
constexpr const char* kRefused = "Check the local network and IPv4 address.";

// What arrived at the listener: payloads and their source addresses.
struct received {
  std::mutex mu;
  std::vector<std::pair<std::vector<uint8_t>, std::string>> packets;
  size_t count() {
    std::lock_guard l(mu);
    return packets.size();
  }
};

// Re-addresses member i of the lab: eth0 gets only the given prefix.
bool readdress(const netns::lab& lab, int i, const std::string& prefix) {
  return netns::command({"ip", "-n", lab.name(i), "addr", "flush", "dev", "eth0"}) == 0 &&
         netns::command(
             {"ip", "-n", lab.name(i), "addr", "add", prefix, "brd", "+", "dev", "eth0"}) == 0;
}

class WakeNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = netns::unavailable(); !why.empty()) GTEST_SKIP() << why;
    lab_ = std::make_unique<netns::lab>(3);
    if (!lab_->error().empty()) GTEST_SKIP() << "network namespaces unavailable: " << lab_->error();
    ASSERT_TRUE(readdress(*lab_, kSender, "10.77.0.1/24"));
    ASSERT_TRUE(readdress(*lab_, kListener, "10.77.0.9/24"));
    // Another private network on the same bridge: reachable by a careless sender.
    ASSERT_TRUE(readdress(*lab_, kOther, "10.88.0.9/24"));
    // The listener also answers the other network's address, so a packet sent there would be seen.
    ASSERT_EQ(netns::command({"ip", "-n", lab_->name(kListener), "addr", "add", "10.88.0.10/24",
                              "dev", "eth0"}),
              0);
    listener_ = lab_->run(kListener, [this] { listen(); });
    ASSERT_TRUE(waitFor([this] { return ready_.load(); }));
  }
  void TearDown() override {
    stop_ = true;
    if (listener_.joinable()) listener_.join();
  }

  // Receives on UDP port 9 (any address) until stopped.
  void listen() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ready_ = true;
      return;
    }
    ready_ = true;
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      std::lock_guard l(got_.mu);
      got_.packets.push_back(
          {std::vector<uint8_t>(buf, buf + n), attended::ipText(ntohl(from.sin_addr.s_addr))});
    }
    close(fd);
  }

  static bool waitFor(const std::function<bool()>& pred) {
    return testsupport::WaitUntil(pred, std::chrono::seconds(5), std::chrono::milliseconds(10));
  }

  // Types the address and the MAC into the page and presses "Send wake request" on this thread,
  // which sits in the sender's namespace; the status line it shows.
  std::string send(testing::harness& h, const std::string& address, const std::string& mac) {
    QWidget* page = wakePanel(h.s());
    page->setParent(h.window());
    testing::find<QLineEdit>(page, "wakeAddress")->setText(kit::Q(address));
    testing::find<QLineEdit>(page, "wakeMAC")->setText(kit::Q(mac));
    testing::find<QPushButton>(page, "wakeSend")->click();
    std::string status = kit::Utf8(testing::find<QLabel>(page, "wakeStatus")->text());
    delete page;
    return status;
  }

  std::unique_ptr<netns::lab> lab_;
  std::thread listener_;
  std::atomic<bool> ready_{false}, stop_{false};
  received got_;
};

std::vector<uint8_t> expectedPacket() {
  std::vector<uint8_t> p(6, 0xFF);
  const uint8_t mac[6] = {0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  for (int i = 0; i < 16; i++) p.insert(p.end(), mac, mac + 6);
  return p;
}

TEST_F(WakeNetns, DeliversOnePacketFromTheOwnAddressAndRefusesOthers) {
  // The UI thread sends from the sender's namespace and reads its networks there.
  ASSERT_TRUE(lab_->enter(kSender));
  std::vector<attended::Network> nets = attended::Networks();
  ASSERT_EQ(nets.size(), 1u);
  EXPECT_EQ(nets[0].String(), "10.77.0.1");
  testing::harness h;
  EXPECT_EQ(send(h, "10.77.0.9", "02:1A:2B:3C:4D:5E"), kSent);
  ASSERT_TRUE(waitFor([this] { return got_.count() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard l(got_.mu);
    ASSERT_EQ(got_.packets.size(), 1u);
    EXPECT_EQ(got_.packets[0].first.size(), kWakePacketSize);
    EXPECT_EQ(got_.packets[0].first, expectedPacket());
    EXPECT_EQ(got_.packets[0].second, "10.77.0.1");
  }

  // Nothing leaves for these; each gives the same line.
  for (const char* address : {"10.88.0.10", "8.8.8.8", "10.77.0.0", "10.77.0.255", "10.77.0.1", "",
                              "10.77.0.9:9", "not an address"})
    EXPECT_EQ(send(h, address, "02-1a-2b-3c-4d-5e"), kRefused) << address;
  EXPECT_EQ(send(h, "10.77.0.9", "03:1a:2b:3c:4d:5e"), "Check the MAC address.");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(got_.count(), 1u);
}

TEST_F(WakeNetns, OnlyTheFirstNetworkHoldingTheAddressIsUsed) {
  // A second interface whose wider network also holds the listener's address.
  const std::string ns = lab_->name(kSender);
  ASSERT_EQ(netns::command(
                {"ip", "-n", ns, "link", "add", "wide0", "type", "veth", "peer", "name", "wide1"}),
            0);
  ASSERT_EQ(netns::command({"ip", "-n", ns, "addr", "add", "10.77.0.2/16", "dev", "wide0"}), 0);
  ASSERT_EQ(netns::command({"ip", "-n", ns, "link", "set", "wide1", "up"}), 0);
  ASSERT_EQ(netns::command({"ip", "-n", ns, "link", "set", "wide0", "up"}), 0);
  ASSERT_TRUE(lab_->enter(kSender));
  std::vector<attended::Network> nets = attended::Networks();
  ASSERT_EQ(nets.size(), 2u);
  testing::harness h;
  EXPECT_EQ(send(h, "10.77.0.9", "0211.2233.4455"), kSent);
  ASSERT_TRUE(waitFor([this] { return got_.count() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::lock_guard l(got_.mu);
  ASSERT_EQ(got_.packets.size(), 1u);
  EXPECT_EQ(got_.packets[0].second, nets[0].String());
}

TEST_F(WakeNetns, NoPrivateNetworkRefusesEveryAddress) {
  ASSERT_EQ(netns::command({"ip", "-n", lab_->name(kSender), "addr", "flush", "dev", "eth0"}), 0);
  ASSERT_TRUE(lab_->enter(kSender));
  ASSERT_TRUE(attended::Networks().empty());
  testing::harness h;
  for (const char* address : {"10.77.0.9", "192.168.1.20"})
    EXPECT_EQ(send(h, address, "02:1a:2b:3c:4d:5e"), kRefused) << address;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(got_.count(), 0u);
}

}  // namespace
}  // namespace ui
