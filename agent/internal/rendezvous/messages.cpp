// Messages, frames, locators, echo datagrams and the rules for what a coordinator may say.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>

#include "agent/internal/rendezvous/rendezvous.h"
#include "base/bytes.h"
#include "base/json.h"

namespace rendezvous {

namespace {

// Limits the whole span from notBefore to notAfter, not the time that is left: 600 s back and 600
// s ahead passes, and one second more fails.
constexpr auto maxPeerValidity = std::chrono::seconds(1200);
constexpr size_t minPeerCertificate = 128;
constexpr size_t maxPeerCertificate = 1024;
constexpr size_t maxLocal = 4;
constexpr uint16_t minPeerPort = 1024;

// An IPv4 address as a host-order number, when the address is IPv4 (after unmapping).
std::optional<uint32_t> v4(const quic::Addr& a) {
  quic::Addr u = a.Unmapped();
  if (!u.IsIPv4()) return std::nullopt;
  base::Bytes b = u.IP();
  if (b.size() != 4) return std::nullopt;
  return base::GetU32(b.data());
}

bool in4(uint32_t ip, uint32_t net, int bits) {
  uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
  return (ip & mask) == (net & mask);
}

// The first `bits` bits of a 16-byte address equal those of the prefix.
bool in6(const base::Bytes& ip, std::initializer_list<uint8_t> prefix, int bits) {
  // Prefix bytes that are not listed count as zero and are still compared: four bytes with 96 bits
  // also require bytes 4 to 11 of the address to be zero. Callers must pass a 16-byte ip, since
  // its size is not checked here.
  uint8_t p[16] = {};
  size_t i = 0;
  for (uint8_t b : prefix) p[i++] = b;
  for (int k = 0; k < bits; k++) {
    // Bits are taken from the top of each byte down. With {0xfc} and 7 bits the last bit is
    // ignored, so both fc00:: and fd00:: match.
    uint8_t m = uint8_t(0x80 >> (k % 8));
    if ((ip[k / 8] & m) != (p[k / 8] & m)) return false;
  }
  return true;
}

bool loopback(const quic::Addr& a) {
  if (auto ip = v4(a)) return in4(*ip, 0x7F000000, 8);
  base::Bytes b = a.IP();
  if (b.size() != 16) return false;
  static const uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(b.data(), one, 16) == 0;
}

bool privateAddr(const quic::Addr& a) {
  if (auto ip = v4(a)) {
    return in4(*ip, 0x0A000000, 8) || in4(*ip, 0xAC100000, 12) || in4(*ip, 0xC0A80000, 16);
  }
  base::Bytes b = a.IP();
  return b.size() == 16 && in6(b, {0xfc}, 7);
}

// Private addresses pass this test, so Public has to exclude them itself.
bool globalUnicast(const quic::Addr& a) {
  if (auto ip = v4(a)) {
    if (*ip == 0 || *ip == 0xFFFFFFFF) return false;
    if (in4(*ip, 0x7F000000, 8) || in4(*ip, 0xE0000000, 4) || in4(*ip, 0xA9FE0000, 16)) {
      return false;
    }
    return true;
  }
  base::Bytes b = a.IP();
  if (b.size() != 16) return false;
  bool zero = true;
  for (uint8_t x : b) zero = zero && x == 0;
  if (zero || loopback(a)) return false;
  if (in6(b, {0xff}, 8) || in6(b, {0xfe, 0x80}, 10)) return false;
  return true;
}

}  // namespace

std::string EncodeRequest(const Request& r) {
  base::Json j = base::Json::object();
  base::PutString(j, "Action", r.Action);
  base::PutString(j, "Locator", r.Locator);
  base::PutBytesOrNull(j, "Certificate", r.Certificate);
  base::PutBytesOrNull(j, "Owner", r.Owner);
  base::PutBytesOrNull(j, "Proof", r.Proof);
  base::PutBool(j, "Temporary", r.Temporary);
  base::PutStrings(j, "Local", r.Local, /*omitEmpty=*/true);
  return base::DumpJson(j);
}

base::Result<Request> ParseRequest(std::string_view text) {
  auto [doc, err] = base::ParseJson(text);
  if (err) return err;
  if (!doc.is_object()) return base::JsonTypeError(base::JsonTypeName(doc), "", "Request");
  Request r;
  base::JsonFields f(doc);
  f.String("Action", r.Action)
      .String("Locator", r.Locator)
      .Bytes("Certificate", r.Certificate)
      .Bytes("Owner", r.Owner)
      .Bytes("Proof", r.Proof)
      .Bool("Temporary", r.Temporary)
      .Strings("Local", r.Local);
  if (f.err()) return f.err();
  return r;
}

base::Result<Reply> ParseReply(std::string_view text) {
  auto [doc, err] = base::ParseJson(text);
  if (err) return err;
  if (!doc.is_object()) return base::JsonTypeError(base::JsonTypeName(doc), "", "reply");
  Reply r;
  base::JsonFields f(doc);
  f.String("Status", r.Status).Int("Self", r.Self);
  if (f.err()) return f.err();
  // A missing Peer and a null one mean the same and leave r.peer empty, whereas a Peer of another
  // type fails the whole reply.
  const base::Json* p = f.Get("Peer");
  if (p && !p->is_null()) {
    if (!p->is_object()) return base::JsonTypeError(base::JsonTypeName(*p), "Peer", "Contact");
    Reply::Peer peer;
    base::JsonFields pf(*p);
    pf.String("Address", peer.Address)
        .Bytes("Certificate", peer.Certificate)
        .Strings("Local", peer.Local)
        .Int("NAT", peer.NAT);
    if (pf.err()) return pf.err();
    r.peer = std::move(peer);
  }
  return r;
}

std::string EncodeReply(const Reply& r) {
  base::Json j = base::Json::object();
  base::PutString(j, "Status", r.Status);
  if (r.peer) {
    base::Json p = base::Json::object();
    base::PutString(p, "Address", r.peer->Address);
    base::PutBytesOrNull(p, "Certificate", r.peer->Certificate);
    base::PutStrings(p, "Local", r.peer->Local, /*omitEmpty=*/true);
    base::PutUint(p, "NAT", r.peer->NAT, /*omitEmpty=*/true);
    j["Peer"] = std::move(p);
  }
  base::PutUint(j, "Self", r.Self, /*omitEmpty=*/true);
  return base::DumpJson(j);
}

std::string EndpointText(const quic::Addr& a) { return a.String(); }

base::Error WriteMessage(base::Writer& w, std::string_view message) {
  // The size is checked before anything is written, so a refused message leaves the stream
  // untouched and the cast to 16 bits below cannot cut the length. The text {} goes out as the
  // bytes 00 02 7B 7D.
  if (message.empty() || message.size() > maxMessage) return ErrUnavailable;
  base::Bytes frame;
  frame.reserve(2 + message.size());
  base::AppendU16(frame, uint16_t(message.size()));
  base::AppendBytes(frame, message);
  auto [n, err] = w.Write(frame);
  if (err) return err;
  return {};
}

base::Result<std::string> ReadMessage(base::Reader& r) {
  uint8_t head[2];
  if (auto err = base::ReadFull(r, head); err) return err;
  uint16_t n = base::GetU16(head);
  // The length is judged before the body is allocated or read. A header of 10 01 announces 4097
  // bytes and ends here, with the rest still in the stream.
  if (n == 0 || n > maxMessage) return ErrUnavailable;
  std::string body(n, '\0');
  if (auto err = base::ReadFull(
          r, base::MutableByteView(reinterpret_cast<uint8_t*>(body.data()), body.size()));
      err) {
    return err;
  }
  return body;
}

std::string Locator(std::string_view id) {
  base::Sha256Hasher h;
  h.Update(locatorPrefix);
  h.Update(id);
  auto d = h.Finish();
  return base::HexEncode(d);
}

std::array<uint8_t, 16> EchoTag(base::ByteView certificate) {
  base::Sha256Hasher h;
  h.Update(echoLabel);
  h.Update(certificate);
  auto d = h.Finish();
  std::array<uint8_t, 16> t;
  // Half of the 32-byte digest is kept: 16 bytes and the kind byte in front of them make up
  // echoLength, 17.
  std::memcpy(t.data(), d.data(), 16);
  return t;
}

base::Bytes EchoProbe(base::ByteView certificate) {
  base::Bytes b;
  b.reserve(echoLength);
  b.push_back(echoKind);
  auto t = EchoTag(certificate);
  b.insert(b.end(), t.begin(), t.end());
  return b;
}

bool Public(const quic::Addr& in) {
  if (!in.Valid()) return false;
  quic::Addr a = in.Unmapped();
  if (a.Zone() != 0) return false;
  if (!globalUnicast(a) || privateAddr(a)) return false;
  if (auto ip = v4(a)) {
    static const struct {
      uint32_t net;
      int bits;
    } reserved[] = {
        {0x00000000, 8},  {0x64400000, 10}, {0xC0000000, 24}, {0xC0000200, 24},
        {0xC6120000, 15}, {0xC6336400, 24}, {0xCB007100, 24}, {0xF0000000, 4},
    };
    for (const auto& r : reserved) {
      if (in4(*ip, r.net, r.bits)) return false;
    }
    return true;
  }
  base::Bytes b = a.IP();
  if (in6(b, {0x20, 0x01, 0x0d, 0xb8}, 32)) return false;
  if (in6(b, {0x00, 0x64, 0xff, 0x9b}, 96)) return false;
  return true;
}

bool Endpoint::allows(const quic::Addr& in) const {
  if (!in.Valid()) return false;
  quic::Addr a = in.Unmapped();
  if (Public(a)) return true;
  if (loopback(a)) return loopback(Addr);
  bool shared = false;
  if (auto ip = v4(a)) shared = in4(*ip, 0x64400000, 10);
  if (privateAddr(a) || shared) return Private;
  // Link-local, multicast, documentation and the other reserved addresses end here and are refused
  // whatever Private says.
  return false;
}

bool ValidLocal(const std::vector<quic::Addr>& local) {
  if (local.size() > maxLocal) return false;
  for (const auto& a : local) {
    if (!a.IsIPv4() || a.Port() < minPeerPort) return false;
    if (!privateAddr(a)) return false;
  }
  return true;
}

base::Result<quic::CertInfo> PeerLeaf(base::ByteView der) {
  if (der.size() < minPeerCertificate || der.size() > maxPeerCertificate) return ErrUnavailable;
  auto [info, err] = quic::ParseCertificate(der);
  if (err) return ErrUnavailable;
  // The self-signature shows that the key inside the certificate signed it, not who holds that
  // key.
  if (info.isCA || !info.ed25519 || !info.selfSignatureValid) return ErrUnavailable;
  auto now = std::chrono::system_clock::now();
  if (now < info.notBefore || now > info.notAfter) return ErrUnavailable;
  if (info.notAfter - info.notBefore > maxPeerValidity) return ErrUnavailable;
  if (!quic::CertificateMatchesName(der, peerName)) return ErrUnavailable;
  return info;
}

}  // namespace rendezvous
