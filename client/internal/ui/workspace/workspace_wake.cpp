// The Wake-on-LAN settings page: one magic packet, sent straight (unicast) to the typed IPv4
// address on UDP port 9, from this device's own address in the first private network that
// holds that address.
#include "client/internal/ui/workspace/workspace_wake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>
#include <cctype>
#include <cerrno>

#include "base/text.h"

#include "client/internal/ui/settings/permissions_page.h"

namespace ui {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A hardware address: groups of two hexadecimal digits all separated by ':' or all by '-', or
// groups of four separated by '.'; 6, 8 or 20 bytes.
std::optional<std::vector<uint8_t>> parseHardware(std::string_view t) {
  if (t.size() < 14) return std::nullopt;
  std::vector<uint8_t> out;
  if (t[2] == ':' || t[2] == '-') {
    char sep = t[2];
    if ((t.size() + 1) % 3 != 0) return std::nullopt;
    size_t n = (t.size() + 1) / 3;
    if (n != 6 && n != 8 && n != 20) return std::nullopt;
    for (size_t i = 0; i < n; i++) {
      size_t at = i * 3;
      int hi = hexDigit(t[at]), lo = hexDigit(t[at + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      if (i + 1 < n && t[at + 2] != sep) return std::nullopt;
      out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
  }
  if (t[4] == '.') {
    if ((t.size() + 1) % 5 != 0) return std::nullopt;
    size_t n = (t.size() + 1) / 5;
    if (n * 2 != 6 && n * 2 != 8 && n * 2 != 20) return std::nullopt;
    for (size_t i = 0; i < n; i++) {
      size_t at = i * 5;
      for (size_t k = 0; k < 4; k += 2) {
        int hi = hexDigit(t[at + k]), lo = hexDigit(t[at + k + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
      }
      if (i + 1 < n && t[at + 4] != '.') return std::nullopt;
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::vector<uint8_t>> wakePayload(std::string_view text) {
  auto mac = parseHardware(text);
  // Exactly 6 bytes; not a group address (lowest bit of the first byte); not all zeros.
  if (!mac || mac->size() != 6 || ((*mac)[0] & 1) != 0 ||
      std::all_of(mac->begin(), mac->end(), [](uint8_t b) { return b == 0; }))
    return {{}, ErrInvalidDevice};
  std::vector<uint8_t> packet(6, 0xFF);
  packet.reserve(kWakePacketSize);
  for (int i = 0; i < 16; i++) packet.insert(packet.end(), mac->begin(), mac->end());
  return {packet, {}};
}

bool sendWake(const std::vector<attended::Network>& networks, std::string_view address,
              const std::vector<uint8_t>& packet) {
  if (address.empty()) return false;
  for (const attended::Network& n : networks) {
    if (n.destination(address).err) continue;
    // The first network that holds the address is the only one tried.
    auto remote = attended::parseIPv4(address);
    if (!remote) return false;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(n.prefix.addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(*remote);
    to.sin_port = htons(kWakePort);
    timeval limit{1, 0};
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
              connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
              setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
    if (ok) {
      ssize_t sent;
      do {
        sent = send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
      } while (sent < 0 && errno == EINTR);
      ok = sent == static_cast<ssize_t>(packet.size());
    }
    close(fd);
    return ok;
  }
  return false;
}

namespace {

// The wake-on-LAN panel: the device's address and MAC entries, the send button and the status
// line, all its children.
class wakePanelView : public QWidget {
 public:
  explicit wakePanelView(appState& s) : s_(s) {
    setLayout(new kit::BoxLayout(true, -1));
    setObjectName("wakePanel");
    auto muted = [](const std::string& text) {
      return kit::Label(text, {.importance = kit::Importance::Low, .wrap = true});
    };
    QLabel* note =
        muted(s.tr("Use a device you manage on this LAN. Its network adapter must "
                   "support waking by unicast."));
    ip_ = kit::Entry(s.tr("Device's local IPv4"));
    ip_->setObjectName("wakeAddress");
    mac_ = kit::Entry(s.tr("Device's MAC address"));
    mac_->setObjectName("wakeMAC");
    status_ = muted("");
    status_->setObjectName("wakeStatus");
    QPushButton* send = kit::Button(s.tr("Send wake request"), QIcon(), [this] { wake(); });
    send->setObjectName("wakeSend");
    for (QWidget* w : std::initializer_list<QWidget*>{note, ip_, mac_, send, status_})
      layout()->addWidget(w);
  }

 private:
  void wake() {
    auto [packet, bad] = wakePayload(base::TrimSpace(kit::Utf8(mac_->text())));
    if (bad) {
      status_->setText(kit::Q(s_.tr("Check the MAC address.")));
      return;
    }
    bool sent =
        sendWake(currentChecks().networks(), base::TrimSpace(kit::Utf8(ip_->text())), packet);
    status_->setText(kit::Q(sent ? s_.tr("Request sent. Check whether the device woke up.")
                                 : s_.tr("Check the local network and IPv4 address.")));
  }

  appState& s_;
  QLineEdit* ip_ = nullptr;
  QLineEdit* mac_ = nullptr;
  QLabel* status_ = nullptr;
};

}  // namespace

QWidget* wakePanel(appState& s) { return new wakePanelView(s); }

}  // namespace ui
