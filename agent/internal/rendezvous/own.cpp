// The choice of coordinator: a user's own (address and optional key pin) or the default one.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

#include "agent/internal/rendezvous/rendezvous.h"
#include "base/text.h"

#ifndef VZ_COORDINATOR_HOST
// A build can define this macro itself to use another host; the value here applies only when it
// does not.
#define VZ_COORDINATOR_HOST "meet.orvu.app"
#endif

namespace rendezvous {

namespace {

// Room for the longest form: a name of 253 characters, a final dot and a colon with five digits
// make exactly 260.
constexpr size_t maxAddressText = 260;
constexpr size_t maxNameLength = 253;
constexpr size_t maxLabelLength = 63;
constexpr uint32_t minOwnPort = 1024;
// One below the largest port, because Own::Resolve puts the echo service on port + 1 and 65535
// would wrap to 0.
constexpr uint32_t maxOwnPort = 65534;
// 20 bytes are 160 bits, which is 32 characters of 5 bits with nothing left over.
constexpr size_t pinTextLength = 32;

constexpr std::string_view base32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

bool space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// An IP address text, possibly with an IPv6 zone ("fe80::1%eth0").
struct ipText {
  quic::Addr addr;
  bool zone = false;
};
std::optional<ipText> parseIP(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string text(s);
  bool zone = false;
  if (auto pct = text.find('%'); pct != std::string::npos) {
    // A percent sign with nothing after it is not an address. The zone text is cut off and only
    // noted in the flag, so callers must look at zone before they use addr.
    if (pct + 1 >= text.size()) return std::nullopt;
    text.resize(pct);
    zone = true;
    in6_addr v6;
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
  }
  auto [a, err] = quic::Addr::FromIP(text, 0);
  if (err) return std::nullopt;
  return ipText{a, zone};
}

bool linkLocalOrWorse(const quic::Addr& in) {
  quic::Addr a = in.Unmapped();
  base::Bytes b = a.IP();
  if (b.size() == 4) {
    uint32_t ip = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    return ip == 0 || (ip >> 28) == 0xE || (ip >> 16) == 0xA9FE;
  }
  bool zero = true;
  for (uint8_t x : b) zero = zero && x == 0;
  // The mask 0xc0 keeps the top two bits of the second byte, so fe80 to febf match. An empty b
  // leaves zero true, and b[0] is then not read.
  return zero || b[0] == 0xff || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

bool validName(std::string_view name) {
  if (name.empty() || name.size() > maxNameLength) return false;
  size_t start = 0;
  // The comparison includes the end so that a trailing dot is caught: for "a." the second round
  // starts at 2, finds an empty label and refuses the name. ParseOwn removes one final dot
  // beforehand.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > maxLabelLength) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    start = dot + 1;
    if (dot == name.size()) break;
  }
  return true;
}

struct defaultHost {
  std::mutex mu;
  std::string host = VZ_COORDINATOR_HOST;
};
defaultHost& defaults() {
  static defaultHost d;
  return d;
}

// The TLS settings for a coordinator: the name (or pin) check and the protocol name.
quic::TLSConfig coordinatorTLS(const std::string& serverName,
                               const std::optional<std::array<uint8_t, 20>>& pin) {
  quic::TLSConfig t;
  t.protocols = {std::string(Protocol)};
  if (!pin) {
    t.serverName = serverName;
    return t;
  }
  // With a pin, the usual chain and name checks are switched off and the callback below takes
  // their place, so the two settings must stay together. This lets a coordinator use a self-signed
  // certificate.
  t.insecureSkipVerify = true;
  // Copied because pin refers to the caller's object, while the callback lives on in the returned
  // settings.
  std::array<uint8_t, 20> want = *pin;
  t.verify = [want](const std::vector<base::Bytes>& chain) -> base::Error {
    if (chain.empty()) return ErrKeyMismatch;
    // Only the first certificate of the chain counts. The pin covers its public key alone, so a
    // renewed certificate with the same key still matches.
    auto [got, err] = PinOf(chain[0]);
    if (err || !base::ConstantTimeEqual(got, want)) return ErrKeyMismatch;
    return {};
  };
  return t;
}

}  // namespace

std::string Base32Encode(base::ByteView data) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t b : data) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(base32Alphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // The remaining bits are padded with zeros on the right. The single byte 0x01 gives A for its
  // top five bits, then 001 becomes 00100, which is E.
  if (bits > 0) out.push_back(base32Alphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

base::Result<base::Bytes> Base32Decode(std::string_view text) {
  base::Bytes out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    auto v = base32Alphabet.find(c);
    if (v == std::string_view::npos) return ErrInvalidKey;
    buffer = (buffer << 5) | uint32_t(v);
    bits += 5;
    // At most 7 bits wait from earlier rounds, so 5 more give 12 and never two whole bytes.
    if (bits >= 8) {
      out.push_back(uint8_t(buffer >> (bits - 8)));
      bits -= 8;
    }
  }
  // Unpadded input ends on a whole number of bytes with zero bits left over.
  int rem = int(text.size() % 8);
  // These lengths leave 5, 7 or 6 spare bits, enough for a whole character too many, so the
  // encoder never produces them.
  if (rem == 1 || rem == 3 || rem == 6) return ErrInvalidKey;
  // Without this check AA, AB, AC and AD would all decode to one zero byte, and a key would have
  // several spellings.
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return ErrInvalidKey;
  return out;
}

base::Result<std::array<uint8_t, 20>> PinOf(base::ByteView certificateDER) {
  auto [info, err] = quic::ParseCertificate(certificateDER);
  if (err) return err;
  if (info.spki.empty()) return ErrInvalidKey;
  auto d = base::Sha256(info.spki);
  std::array<uint8_t, 20> pin;
  std::memcpy(pin.data(), d.data(), pin.size());
  return pin;
}

std::string PinText(const std::array<uint8_t, 20>& pin) {
  std::string b = Base32Encode(pin);
  std::string out;
  for (size_t i = 0; i < b.size(); i += 4) {
    if (i > 0) out.push_back('-');
    out += b.substr(i, 4);
  }
  return out;
}

base::Result<Own> ParseOwn(std::string_view address, std::string_view key) {
  std::string_view a = trim(address);
  if (a.empty() || a.size() > maxAddressText) return ErrInvalidAddress;

  std::string host, port;
  bool havePort = false;
  // Brackets are removed only to try the text as a bare address, before it is split at a colon.
  // From [2001:db8::1]:5000 this leaves 2001:db8::1]:5000, which is no address, so the split below
  // handles it.
  std::string_view bare = a;
  while (!bare.empty() && (bare.front() == '[' || bare.front() == ']')) bare.remove_prefix(1);
  while (!bare.empty() && (bare.back() == '[' || bare.back() == ']')) bare.remove_suffix(1);
  if (parseIP(bare)) {
    host = std::string(bare);
  } else if (base::SplitHostPort(a, host, port)) {
    havePort = true;
  } else {
    host = std::string(a);
  }

  Own own;
  if (havePort) {
    // Five digits keep p at 99999 or less, so the sum cannot overflow before the range check.
    if (port.empty() || port.size() > 5) return ErrInvalidAddress;
    uint32_t p = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return ErrInvalidAddress;
      p = p * 10 + uint32_t(c - '0');
    }
    if (p < minOwnPort || p > maxOwnPort) return ErrInvalidAddress;
    own.port = uint16_t(p);
  }

  if (auto ip = parseIP(host)) {
    if (ip->zone || linkLocalOrWorse(ip->addr)) return ErrInvalidAddress;
    own.host = ip->addr.Unmapped().IPString();
  } else {
    std::string name = host;
    if (!name.empty() && name.back() == '.') name.pop_back();
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (!validName(name)) return ErrInvalidAddress;
    own.host = name;
  }

  std::string k;
  for (char c : trim(key)) {
    if (c == '\t' || c == ' ' || c == '-') continue;
    k.push_back(char(std::toupper(static_cast<unsigned char>(c))));
  }
  // A key of nothing but blanks and hyphens means no pin, and the coordinator is then checked by
  // its name.
  if (!k.empty()) {
    if (k.size() != pinTextLength) return ErrInvalidKey;
    auto [b, err] = Base32Decode(k);
    if (err || b.size() != 20) return ErrInvalidKey;
    std::array<uint8_t, 20> pin;
    std::memcpy(pin.data(), b.data(), pin.size());
    own.pin = pin;
  }
  return own;
}

std::string Own::Address() const {
  if (port == Port) return host;
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string Own::Key() const { return pin ? PinText(*pin) : std::string(); }

base::Result<Endpoint> Own::Resolve(const base::Context& ctx) const {
  quic::Addr ip;
  if (auto parsed = parseIP(host); parsed && !parsed->zone) {
    ip = parsed->addr.Unmapped();
  } else {
    auto [addrs, err] = quic::LookupHost(ctx, host);
    if (err) return ErrUnavailable;
    std::optional<quic::Addr> v4, v6;
    for (const auto& a : addrs) {
      quic::Addr u = a.Unmapped();
      // Private addresses are kept here, unlike in the Resolve for the default coordinator, which
      // takes public ones only.
      if (u.Zone() != 0 || linkLocalOrWorse(u)) continue;
      if (u.IsIPv4() && !v4) v4 = u;
      if (!u.IsIPv4() && !v6) v6 = u;
    }
    if (!v4 && !v6) return ErrUnavailable;
    ip = v4 ? *v4 : *v6;
  }
  Endpoint ep;
  ep.Addr = ip.WithPort(port);
  // The sum cannot wrap for a port from ParseOwn. The default port gives 42453, the same as
  // EchoPort.
  ep.Echo = ip.WithPort(uint16_t(port + 1));
  ep.Private = !Public(ip);
  ep.TLS = coordinatorTLS(host, pin);
  return ep;
}

std::string DefaultHost() {
  auto& d = defaults();
  std::lock_guard<std::mutex> l(d.mu);
  return d.host;
}

base::Result<Endpoint> Resolve(const base::Context& ctx) {
  std::string host = DefaultHost();
  auto [addrs, err] = quic::LookupHost(ctx, host);
  if (err) return ErrUnavailable;
  std::optional<quic::Addr> v4, v6;
  for (const auto& a : addrs) {
    quic::Addr u = a.Unmapped();
    if (!Public(u)) continue;
    if (u.IsIPv4() && !v4) v4 = u;
    if (!u.IsIPv4() && !v6) v6 = u;
  }
  if (!v4 && !v6) return ErrUnavailable;
  quic::Addr ip = v4 ? *v4 : *v6;
  Endpoint ep;
  ep.Addr = ip.WithPort(Port);
  ep.Echo = ip.WithPort(EchoPort);
  ep.Private = false;
  ep.TLS = coordinatorTLS(host, std::nullopt);
  return ep;
}

}  // namespace rendezvous
