// The direct-path probes: 26 bytes, kind 0x11 (probe) or 0x12 (answer), version 1, the sending
// socket's 8-byte nonce (an answer carries the probe's), and a 16-byte tag: HMAC-SHA256 keyed
// with the path key over the sender's role label and bytes 0 to 9. The role labels differ, so a
// side never accepts its own probes reflected back. Both kinds have the two high bits clear,
// which no QUIC packet of the search's connections has.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/io.h"

namespace attended {

inline constexpr uint8_t probeKind = 0x11;
inline constexpr uint8_t answerKind = 0x12;
inline constexpr uint8_t probeVersion = 1;
inline constexpr size_t probeLength = 26;
inline constexpr std::string_view pathLabel = "orvu-path/1";
inline constexpr std::string_view hostLabel = "host";
inline constexpr std::string_view viewerLabel = "viewer";
static_assert(pathLabel.size() == 11 && hostLabel.size() == 4 && viewerLabel.size() == 6);

using pathNonce = std::array<uint8_t, 8>;

// SHA-256 over the path label, SHA-256 of the host's certificate and SHA-256 of the viewer's.
std::array<uint8_t, 32> pathKey(base::ByteView hostCertificate, base::ByteView viewerCertificate);

// Makes and checks the probes of one side.
struct probeSealer {
  bool host = false;
  std::array<uint8_t, 32> key{};

  // The tag of a datagram's first 10 bytes for a role.
  std::array<uint8_t, 16> tag(bool hostRole, base::ByteView first10) const;
  // A probe or answer from this side.
  base::Bytes seal(uint8_t kind, const pathNonce& nonce) const;
  struct opened {
    uint8_t kind = 0;
    bool valid = false;  // a probe or answer from the other side
    pathNonce nonce{};
  };
  opened unseal(base::ByteView datagram) const;
};

}  // namespace attended
