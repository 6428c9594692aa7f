// The coordinator client: how two desktops that share no private network meet.
//
// A coordinator knows a host only by the locator of its device ID. The host registers ("host")
// and proves that it owns the ID with its meeting key; a viewer asks for the locator ("join");
// the coordinator answers both with the other's public address, ephemeral certificate, private
// addresses and the kind of address translation it saw ("match"). A "probe" asks only whether a
// host is registered. Requests and answers are JSON objects in frames of a 16-bit big-endian
// length (1 to 4096) on one QUIC stream ("orvu-connect-match/1", UDP port 42452). Before it
// dials, the client sends a 17-byte echo datagram to port 42453 from the same socket, so the
// coordinator can compare the public port of the echo with the connection's.
//
// Nothing a coordinator says is believed unchecked: a peer address must pass `allows`, its port
// must be at least 1024, its certificate must pass PeerLeaf, and a list of private endpoints
// that fails ValidLocal is dropped whole.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "quic/quic.h"

namespace rendezvous {

inline const base::Error ErrUnavailable = base::NewError("coordinator unavailable");
inline const base::Error ErrClaimed = base::NewError("device ID already claimed");
inline const base::Error ErrBusy = base::NewError("device unavailable or request limit reached");
inline const base::Error ErrNotRegistered = base::NewError("device not registered");
inline const base::Error ErrExpired = base::NewError("renew idle registration");
inline const base::Error ErrInvalidAddress = base::NewError("invalid server address");
inline const base::Error ErrInvalidKey = base::NewError("invalid server key");
// The coordinator answered with a certificate that fails the pin or the system's trust: its
// key changed (or something else answers at its address). Not a coordinator that is down.
inline const base::Error ErrKeyMismatch = base::NewError("coordinator key mismatch");

inline constexpr uint16_t Port = 42452;      // QUIC
inline constexpr uint16_t EchoPort = 42453;  // plain UDP echo datagrams
inline constexpr std::string_view Protocol = "orvu-connect-match/1";
inline constexpr size_t maxMessage = 4096;

// The label of the ownership binding: 27 bytes, the same on the coordinator.
inline constexpr std::string_view bindingLabel = "orvu-connect-owner-binding1";
static_assert(bindingLabel.size() == 27);
// The texts hashed into locators and echo datagrams.
inline constexpr std::string_view locatorPrefix = "orvu-connect-meet-v1/";
inline constexpr std::string_view echoLabel = "orvu-connect-echo/1";
inline constexpr size_t echoLength = 17;
inline constexpr uint8_t echoKind = 0x21;
// The name every peer's ephemeral certificate is made for.
inline constexpr std::string_view peerName = "peer.invalid";

// The kind of address translation the coordinator observed: 0 unknown; 1 and 2 the two kinds
// the direct-path search acts on.
using NAT = uint8_t;

// The status words of a reply.
namespace status {
inline constexpr std::string_view waiting = "waiting";
inline constexpr std::string_view match = "match";
inline constexpr std::string_view online = "online";
inline constexpr std::string_view absent = "absent";
inline constexpr std::string_view busy = "busy";
inline constexpr std::string_view expired = "expired";
inline constexpr std::string_view conflict = "conflict";
}  // namespace status

// A request. Absent byte strings are empty (written as null); an empty Local is left out.
struct Request {
  std::string Action;  // "host", "join" or "probe"
  std::string Locator;
  base::Bytes Certificate;
  base::Bytes Owner;
  base::Bytes Proof;
  bool Temporary = false;
  std::vector<std::string> Local;
};

// The exact bytes of a request: compact JSON in key order.
std::string EncodeRequest(const Request& r);
// The coordinator's reading of a request (keys without regard to case).
base::Result<Request> ParseRequest(std::string_view text);

// A peer as the coordinator reported it, after the checks of Exchange.
struct Contact {
  quic::Addr Address;
  base::Bytes Certificate;
  std::vector<quic::Addr> Local;
  uint8_t NAT = 0;
};

// A reply as it arrived: the peer's fields still as text.
struct Reply {
  struct Peer {
    std::string Address;
    base::Bytes Certificate;
    std::vector<std::string> Local;
    uint8_t NAT = 0;
  };
  std::string Status;
  std::optional<Peer> peer;
  uint8_t Self = 0;
};
base::Result<Reply> ParseReply(std::string_view text);
// The coordinator's writing of a reply ("Peer" and "Self" left out when absent or 0).
std::string EncodeReply(const Reply& r);

// "1.2.3.4:5" or "[2001:db8::1]:5".
std::string EndpointText(const quic::Addr& a);

// One frame: u16 big-endian length (1 to 4096), then the message.
base::Error WriteMessage(base::Writer& w, std::string_view message);
base::Result<std::string> ReadMessage(base::Reader& r);

// The 64 lower-case hexadecimal characters of the locator of a device ID.
std::string Locator(std::string_view id);
// The echo datagram for a certificate, and the 16 bytes that tell it (bytes 1 to 16).
base::Bytes EchoProbe(base::ByteView certificate);
std::array<uint8_t, 16> EchoTag(base::ByteView certificate);

// Global unicast, not private, no zone, none of the documentation, benchmark, shared and
// reserved ranges. IPv4 in IPv6 form is taken as IPv4. The port is ignored.
bool Public(const quic::Addr& a);
// At most 4 entries, each a private IPv4 address (not in IPv6 form) with a port >= 1024.
bool ValidLocal(const std::vector<quic::Addr>& local);
// Accepts a peer's ephemeral certificate (checks in the .cpp); ErrUnavailable otherwise.
base::Result<quic::CertInfo> PeerLeaf(base::ByteView der);

// The meeting key of a profile folder, created once (first writer wins across processes).
inline constexpr std::string_view meetingKeyFile = "desktop-meeting.key";
base::Result<base::Ed25519KeyPair> ProfileKey(const std::string& folder);

// One coordinator to use.
struct Endpoint {
  quic::Addr Addr;
  quic::TLSConfig TLS;
  std::optional<quic::Addr> Echo;
  bool Private = false;  // peers on private addresses may be believed

  // Whether a peer address this coordinator reports is believed.
  bool allows(const quic::Addr& a) const;

  // The answer of a "host" or "join" match; empty for a probe.
  struct Answer {
    Contact peer;
    NAT self = 0;
  };
  // One conversation with the coordinator through the transport (whose socket the echo
  // datagrams leave from). owner: the meeting key, needed for "host". waiting: called once a
  // host is registered.
  base::Result<Answer> Exchange(const base::Context& ctx,
                                const std::shared_ptr<quic::Transport>& transport,
                                const base::Ed25519KeyPair* owner,
                                const std::function<void()>& waiting, Request req) const;
};

// The QUIC settings of a coordinator connection.
quic::Config coordinatorConfig();

// A coordinator the user chose.
struct Own {
  std::string host;  // lower-case name or canonical IP text
  uint16_t port = Port;
  std::optional<std::array<uint8_t, 20>> pin;

  // host[:port]; brackets around an IPv6 host only when a port follows.
  std::string Address() const;
  // The pin in 8 groups of 4 base32 characters joined by "-", or "".
  std::string Key() const;
  base::Result<Endpoint> Resolve(const base::Context& ctx) const;
};
base::Result<Own> ParseOwn(std::string_view address, std::string_view key);

// The pin of a certificate: the first 20 bytes of SHA-256 of its SubjectPublicKeyInfo.
base::Result<std::array<uint8_t, 20>> PinOf(base::ByteView certificateDER);
// The grouped text of a pin, as Own::Key writes it.
std::string PinText(const std::array<uint8_t, 20>& pin);

// The default coordinator: its host name is a setting of the deployment (built in).
std::string DefaultHost();
base::Result<Endpoint> Resolve(const base::Context& ctx);

// RFC 4648 base32 without padding.
std::string Base32Encode(base::ByteView data);
base::Result<base::Bytes> Base32Decode(std::string_view text);

}  // namespace rendezvous
