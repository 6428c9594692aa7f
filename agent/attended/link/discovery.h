// Local discovery on UDP port 42451: a viewer sends a 640-byte query that only the holder of
// the sought device ID can answer; the host answers with its ephemeral QUIC certificate (or
// with the waiting mark while it lacks local permissions), from the socket of its QUIC
// listener, so the answer's source port is the port to dial.
//
// Query (640 bytes): magic (11) | random (16) | HMAC-SHA256(ID, bytes 0..26) (32) | zeros.
// Answer (59 + n, 1 <= n <= 581): query bytes 0..26 | HMAC-SHA256(ID, bytes 0..26 ‖ payload)
// | payload. Invalid, foreign or forged datagrams are dropped, never answered.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/attended/deviceid/deviceid.h"
#include "agent/attended/link/networks.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/io.h"

namespace attended {

// The device ID error is the device ID component's own value.
inline const base::Error& ErrInvalidDesktopID = deviceid::ErrInvalidDesktopID;
inline const base::Error ErrNoResponse = base::NewError("no matching device responded");
inline const base::Error ErrWaitingPermissions =
    base::NewError("device waiting for local permissions");

inline constexpr std::string_view discoveryMagic{"\0ORVU-LAN-2", 11};
inline constexpr std::string_view waitingMark = "ORVU-LAN-2/waiting";
inline constexpr size_t queryLength = 640;
inline constexpr size_t answerHead = 59;
inline constexpr size_t maxPayload = 581;

// True when Parse of the device ID returns the very same text.
bool canonicalID(std::string_view id);

// HMAC-SHA256 keyed with the key text over first followed by second.
std::array<uint8_t, 32> tag(std::string_view key, base::ByteView first, base::ByteView second = {});
// A fresh 640-byte query for the device ID; an error when the random source fails.
base::Result<base::Bytes> query(std::string_view id);
// The answer to a received datagram, or nothing when it is not a valid query for the ID from
// an acceptable source.
std::optional<base::Bytes> answer(const Network& net, base::ByteView datagram, UDPAddr from,
                                  std::string_view id, base::ByteView payload);

// Sends a datagram from the host's answering socket.
using datagramSender = std::function<base::Error(base::ByteView, UDPAddr)>;

// Answers every valid query read on the socket until a read fails (the socket was closed).
// With a callback: after an answer, at most once every 60 s (the first answer at once).
void serveQueries(const Network& net, udpSocket& in, const datagramSender& out, std::string_view id,
                  base::ByteView payload, const std::function<void()>& onAnswer = nullptr,
                  base::Clock& clock = base::SystemClock());

// The targets of the four query attempts.
std::array<UDPAddr, 4> lookupTargets(UDPAddr target, std::optional<UDPAddr> broadcast,
                                     bool multicastReady);

// What a lookup found: the host's address and answering port, and the certificate (DER) that
// the connection must pin (the certificate pool holds just this one).
struct found {
  UDPAddr host;
  base::Bytes certificate;
};

// Timings of a lookup; tests may shorten them.
struct lookupTimings {
  base::Duration first = std::chrono::milliseconds(180);  // first of alternating targets
  base::Duration each = std::chrono::milliseconds(650);
};

base::Result<found> lookupAt(const base::Context& ctx, const Network& net, UDPAddr target,
                             std::string_view id, const lookupTimings& t = {});
// lookupAt, and when the multicast query got no answer, the mDNS lookup and one more
// lookupAt at the address it found.
base::Result<found> lookup(const base::Context& ctx, const Network& net, UDPAddr target,
                           std::string_view id);

// The discovery socket: wildcard address, port 42451, reuse, joined to the group on the
// network's interface.
base::Result<std::shared_ptr<udpSocket>> listenDiscovery(const Network& net, std::string_view id);

// Whether the desktop answers discovery (no error when a certificate answer was accepted).
base::Error ProbeAt(const base::Context& ctx, const Network& net, std::string_view id,
                    std::string_view peer = {});

// Keeps this device findable while it lacks local permissions: answers queries with the
// waiting mark, calls report after an answer at most once a minute, and runs the mDNS
// responder. The returned function stops all of it (and waits for its task).
base::Result<std::function<void()>> ReportPending(const Network& net, std::string_view id,
                                                  std::function<void()> report);

// What a reply to a query is: ignored, the waiting mark, or an acceptable certificate answer
// (its payload, from byte 59). unicastTarget: the reply must come from its address.
enum class replyKind { ignore, waiting, certificate };
replyKind checkReply(const Network& net, base::ByteView query, base::ByteView reply, UDPAddr from,
                     std::optional<UDPAddr> unicastTarget, std::string_view id);

// Checks a certificate answer: DER X.509, not a certificate authority, valid for the IPv4
// address as its host name.
bool acceptableCertificate(base::ByteView der, uint32_t ip);

}  // namespace attended
