// The mDNS responder and service lookup for "_orvu-zeduvor._udp".
//
// The responder answers only: no announcements, no probing. It answers multicast queries
// (source port 5353) from inside the network for the instance name (SRV, TXT) and the host
// name (A), always by multicast, and stays quiet for 60 ms after each response. The lookup
// asks by a one-shot query (RFC 6762 section 5.1) for the instance's SRV record and takes the
// address of the first valid responder. Both sides name the instance by a hash of the device
// ID, so the ID itself never travels in clear.
//
// DNS messages (RFC 1035) are built and parsed by the small codec below: names with
// compression pointers that must point backwards, at most 255 bytes, labels of at most 63.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/attended/link/networks.h"
#include "base/context.h"
#include "base/io.h"
#include "base/result.h"

namespace attended {

inline const base::Error ErrDNSMessage = base::NewError("malformed DNS message");

namespace dns {

inline constexpr uint16_t typeA = 1;
inline constexpr uint16_t typeTXT = 16;
inline constexpr uint16_t typeSRV = 33;
inline constexpr uint16_t typeANY = 255;
inline constexpr uint16_t classIN = 1;
inline constexpr uint16_t flagResponse = 0x8000;
inline constexpr uint16_t flagAuthoritative = 0x0400;

using name = std::vector<std::string>;  // labels, without the root

// "a.b.c." or "a.b.c" to labels; nothing for an empty label or one over 63 bytes.
std::optional<name> parseName(std::string_view text);
// Label-wise, ASCII case-insensitive.
bool sameName(const name& a, const name& b);

struct header {
  uint16_t id = 0;
  uint16_t flags = 0;
  uint16_t questions = 0;
  uint16_t answers = 0;
  uint16_t authorities = 0;
  uint16_t additionals = 0;
  int opcode() const { return (flags >> 11) & 0xF; }
  int rcode() const { return flags & 0xF; }
};

struct question {
  name qname;
  uint16_t type = 0;
  uint16_t cls = 0;
};

struct resource {
  name owner;
  uint16_t type = 0;
  uint16_t cls = 0;
  uint32_t ttl = 0;
  base::ByteView data;  // the record data, a view into the message
  size_t dataOffset = 0;
};

// Reads a message section by section; every error is ErrDNSMessage.
class parser {
 public:
  explicit parser(base::ByteView msg) : msg_(msg) {}
  base::Result<header> readHeader();
  base::Result<question> readQuestion();
  base::Result<resource> readResource();
  // The name at an offset of the message (as found inside record data).
  base::Result<name> nameAt(size_t offset, size_t* end) const;

 private:
  base::ByteView msg_;
  size_t off_ = 0;
};

// Builds a message with name compression. Sections are written in order; the counts are
// filled in by finish.
class builder {
 public:
  explicit builder(header h);
  void addQuestion(const question& q);
  enum section { answer, authority, additional };
  void addSRV(section s, const name& owner, uint16_t cls, uint32_t ttl, uint16_t priority,
              uint16_t weight, uint16_t port, const name& target);
  void addTXT(section s, const name& owner, uint16_t cls, uint32_t ttl,
              const std::vector<std::string>& texts);
  void addA(section s, const name& owner, uint16_t cls, uint32_t ttl, uint32_t ip);
  // The message, or ErrDNSMessage when something did not fit (a text over 255 bytes).
  base::Result<base::Bytes> finish();

 private:
  void writeName(const name& n, bool compress);
  void beginRecord(section s, const name& owner, uint16_t type, uint16_t cls, uint32_t ttl);
  void endRecord(size_t lengthAt);
  base::Bytes out_;
  header h_;
  int section_ = 0;
  bool bad_ = false;
  std::vector<std::pair<std::string, uint16_t>> offsets_;  // lower-case suffix -> offset
};

}  // namespace dns

inline constexpr std::string_view serviceType = "_orvu-zeduvor._udp";

struct bonjourNames {
  std::string instance;  // label + "._orvu-zeduvor._udp.local."
  std::string host;      // label + ".local."
};
// The two names of a device ID: the label is "jq-" and 24 lower-case hexadecimal digits of
// SHA-256("orvu-connect-v1/" + ID).
bonjourNames serviceNames(std::string_view id);

// The response to a received query, or nothing.
std::optional<base::Bytes> bonjourResponse(const Network& net, base::ByteView datagram,
                                           const bonjourNames& names);
// Starts the responder when it can; the returned function stops it (a do-nothing function
// when it could not start).
std::function<void()> startBonjour(const Network& net, std::string_view id);

// The one-shot lookup query for the instance of a device ID.
base::Bytes serviceQuery(uint16_t queryID, std::string_view instance);
// Whether the datagram is a valid answer to the lookup query.
bool serviceReply(base::ByteView datagram, uint16_t queryID, std::string_view instance);
// The address text of the first valid responder, or "".
std::string phoneAddress(const base::Context& ctx, const Network& net, std::string_view id);
// The address found by phoneAddress on the discovery port; ErrNoResponse when none.
base::Result<UDPAddr> mobileDiscovery(const base::Context& ctx, const Network& net,
                                      std::string_view id);

}  // namespace attended
