// Wake-on-LAN: the magic packet for a MAC address, its unicast send, and the settings page body.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "agent/attended/link/networks.h"
#include "base/result.h"
#include "client/internal/ui/app/state.h"

namespace ui {

inline const base::Error ErrInvalidDevice = base::NewError("invalid device");
inline constexpr size_t kWakePacketSize = 102;
inline constexpr uint16_t kWakePort = 9;

// Six bytes of 0xFF and the 6-byte address 16 times. The text is six two-digit hexadecimal
// groups separated all by ':' or all by '-', or three four-digit groups separated by '.'; a
// longer hardware address, a group address and the all-zero address give ErrInvalidDevice.
base::Result<std::vector<uint8_t>> wakePayload(std::string_view text);

// Sends the packet once to the address on UDP port 9, from this device's own address in the
// first network that accepts the address as a peer (1 s send limit). False when no network
// accepts it or the socket or the send fails.
bool sendWake(const std::vector<attended::Network>& networks, std::string_view address,
              const std::vector<uint8_t>& packet);

// The body of the "Wake-on-LAN" settings page.
QWidget* wakePanel(appState& s);


}  // namespace ui
