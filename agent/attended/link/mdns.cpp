/*
 * Encodes and decodes DNS messages and builds two separate mDNS roles on them: answering queries
 * for a device's names, and finding a device's address from its ID. Both roles take their names
 * from serviceNames. The responder has its own thread, where a datagram is filtered, matched by
 * bonjourResponse and answered by multicast until the stop function closes the socket. The lookup
 * sends what serviceQuery builds and judges replies with serviceReply. A parser must read the
 * header first, then questions, then records, since the reads share one offset; a builder
 * remembers a failure until finish reports it.
 */
#include "agent/attended/link/mdns.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "agent/attended/link/discovery.h"
#include "base/bytes.h"
#include "base/crypto.h"
#include "base/scope.h"

namespace attended {
namespace dns {

namespace {

// Changes ASCII letters alone and ignores the locale, so other bytes in a label, such as UTF-8,
// must match exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string lowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// The lower-case text of the labels from index i on, as a key for compression.
std::string suffixKey(const name& n, size_t i) {
  std::string k;
  for (; i < n.size(); ++i) {
    k += lowerText(n[i]);
    k += '.';
  }
  return k;
}

}  // namespace

std::optional<name> parseName(std::string_view text) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  name n;
  if (text.empty()) return n;
  // Counts the encoded size: one byte for the closing root, then a length byte plus the text of
  // each label, so "a.b" gives 1 + 2 + 2 = 5. Empty text and "." have already returned as the root
  // name, which has no labels.
  size_t total = 1;
  while (true) {
    size_t dot = text.find('.');
    std::string_view label = text.substr(0, dot);
    if (label.empty() || label.size() > 63) return std::nullopt;
    total += label.size() + 1;
    n.emplace_back(label);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (total > 255) return std::nullopt;
  return n;
}

bool sameName(const name& a, const name& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (size_t j = 0; j < a[i].size(); ++j) {
      if (lower(a[i][j]) != lower(b[i][j])) return false;
    }
  }
  return true;
}

base::Result<header> parser::readHeader() {
  if (msg_.size() < 12) return ErrDNSMessage;
  header h;
  h.id = base::GetU16(msg_, 0);
  h.flags = base::GetU16(msg_, 2);
  h.questions = base::GetU16(msg_, 4);
  h.answers = base::GetU16(msg_, 6);
  h.authorities = base::GetU16(msg_, 8);
  h.additionals = base::GetU16(msg_, 10);
  // The other reads fail while the offset is below 12, so a successful header read is what enables
  // them.
  off_ = 12;
  return h;
}

// On success *end is the offset just past the name where it started, not where a pointer led, so
// the caller can go on with the fields behind it. end must not be null.
base::Result<name> parser::nameAt(size_t offset, size_t* end) const {
  name n;
  size_t total = 1;
  size_t pos = offset;
  size_t limit = offset;  // a pointer must point before the label that holds it
  bool jumped = false;
  for (;;) {
    if (pos >= msg_.size()) return ErrDNSMessage;
    uint8_t len = msg_[pos];
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= msg_.size()) return ErrDNSMessage;
      // The low 14 bits are the target: bytes C0 0C give 12, the first byte after the header.
      size_t target = size_t(len & 0x3F) << 8 | msg_[pos + 1];
      if (!jumped) *end = pos + 2;
      // limit drops with every jump, so a chain of pointers has to end and cannot loop.
      if (target >= limit) return ErrDNSMessage;
      jumped = true;
      limit = target;
      pos = target;
      continue;
    }
    if (len & 0xC0) return ErrDNSMessage;  // the extended label types are not used
    if (len == 0) {
      if (!jumped) *end = pos + 1;
      return n;
    }
    if (pos + 1 + len > msg_.size()) return ErrDNSMessage;
    total += len + 1;
    if (total > 255) return ErrDNSMessage;
    n.emplace_back(reinterpret_cast<const char*>(msg_.data() + pos + 1), len);
    pos += 1 + len;
  }
}

base::Result<question> parser::readQuestion() {
  if (off_ < 12) return ErrDNSMessage;
  question q;
  size_t end = 0;
  auto [n, err] = nameAt(off_, &end);
  if (err) return err;
  if (end + 4 > msg_.size()) return ErrDNSMessage;
  q.qname = std::move(n);
  q.type = base::GetU16(msg_, end);
  q.cls = base::GetU16(msg_, end + 2);
  off_ = end + 4;
  return q;
}

base::Result<resource> parser::readResource() {
  if (off_ < 12) return ErrDNSMessage;
  resource r;
  size_t end = 0;
  auto [n, err] = nameAt(off_, &end);
  if (err) return err;
  // Type, class, TTL and data length take 2 + 2 + 4 + 2 = 10 bytes; the data itself is checked
  // once its length is known.
  if (end + 10 > msg_.size()) return ErrDNSMessage;
  r.owner = std::move(n);
  r.type = base::GetU16(msg_, end);
  r.cls = base::GetU16(msg_, end + 2);
  r.ttl = base::GetU32(msg_, end + 4);
  uint16_t len = base::GetU16(msg_, end + 8);
  if (end + 10 + len > msg_.size()) return ErrDNSMessage;
  r.dataOffset = end + 10;
  // This is a view, so the message buffer must outlive the resource. The offset moves on only
  // after the checks have passed.
  r.data = msg_.subspan(end + 10, len);
  off_ = end + 10 + len;
  return r;
}

builder::builder(header h) : h_(h) {
  // Counts passed in by the caller are dropped, because the add methods count for themselves. The
  // 12 reserved bytes make positions in out_ equal to message offsets, which the compression
  // pointers rely on.
  h_.questions = h_.answers = h_.authorities = h_.additionals = 0;
  out_.resize(12);
}

// Before each label, looks for the rest of the name among the suffixes written earlier and ends
// with a pointer if it is there. In a bonjourResponse with SRV and TXT, the instance name starts
// at 12 and its "local" label at 59, so the TXT owner is just C00C and the A owner is the host
// label followed by C03B. Names written without compression are not remembered either.
void builder::writeName(const name& n, bool compress) {
  for (size_t i = 0; i < n.size(); ++i) {
    if (compress) {
      std::string key = suffixKey(n, i);
      for (const auto& [k, off] : offsets_) {
        if (k == key) {
          base::AppendU16(out_, uint16_t(0xC000 | off));
          return;
        }
      }
      // A pointer has 14 bits for the offset; a larger one would spill into the two marker bits.
      if (out_.size() < 0x3FFF) offsets_.emplace_back(key, uint16_t(out_.size()));
    }
    if (n[i].empty() || n[i].size() > 63) {
      bad_ = true;
      return;
    }
    out_.push_back(uint8_t(n[i].size()));
    base::AppendBytes(out_, n[i]);
  }
  out_.push_back(0);
}

void builder::addQuestion(const question& q) {
  if (section_ > 0) bad_ = true;
  writeName(q.qname, true);
  base::AppendU16(out_, q.type);
  base::AppendU16(out_, q.cls);
  ++h_.questions;
}

void builder::beginRecord(section s, const name& owner, uint16_t type, uint16_t cls, uint32_t ttl) {
  // Shifted by one so that 0 means no record yet, the state in which questions are still allowed.
  // Staying in a section or skipping one is fine, going back is not.
  int want = int(s) + 1;
  if (want < section_) bad_ = true;
  section_ = want;
  (s == answer ? h_.answers : s == authority ? h_.authorities : h_.additionals)++;
  writeName(owner, true);
  base::AppendU16(out_, type);
  base::AppendU16(out_, cls);
  base::AppendU32(out_, ttl);
  base::AppendU16(out_, 0);  // length, filled in by endRecord
}

void builder::endRecord(size_t lengthAt) {
  // Leaves out the two length bytes themselves: for an A record four bytes follow them, so the
  // result is 4.
  size_t len = out_.size() - lengthAt - 2;
  if (len > 0xFFFF) {
    bad_ = true;
    return;
  }
  base::PutU16(base::MutableByteView(out_), lengthAt, uint16_t(len));
}

void builder::addSRV(section s, const name& owner, uint16_t cls, uint32_t ttl, uint16_t priority,
                     uint16_t weight, uint16_t port, const name& target) {
  beginRecord(s, owner, typeSRV, cls, ttl);
  // The length field is the last thing beginRecord writes, so its position must be taken before
  // any data is appended.
  size_t at = out_.size() - 2;
  base::AppendU16(out_, priority);
  base::AppendU16(out_, weight);
  base::AppendU16(out_, port);
  writeName(target, false);  // SRV targets are written in full (RFC 2782)
  endRecord(at);
}

void builder::addTXT(section s, const name& owner, uint16_t cls, uint32_t ttl,
                     const std::vector<std::string>& texts) {
  beginRecord(s, owner, typeTXT, cls, ttl);
  size_t at = out_.size() - 2;
  for (const auto& t : texts) {
    if (t.size() > 255) {
      bad_ = true;
      return;
    }
    out_.push_back(uint8_t(t.size()));
    base::AppendBytes(out_, t);
  }
  endRecord(at);
}

void builder::addA(section s, const name& owner, uint16_t cls, uint32_t ttl, uint32_t ip) {
  beginRecord(s, owner, typeA, cls, ttl);
  size_t at = out_.size() - 2;
  base::AppendU32(out_, ip);
  endRecord(at);
}

base::Result<base::Bytes> builder::finish() {
  if (bad_) return ErrDNSMessage;
  base::MutableByteView b(out_);
  base::PutU16(b, 0, h_.id);
  base::PutU16(b, 2, h_.flags);
  base::PutU16(b, 4, h_.questions);
  base::PutU16(b, 6, h_.answers);
  base::PutU16(b, 8, h_.authorities);
  base::PutU16(b, 10, h_.additionals);
  return out_;
}

}  // namespace dns

namespace {

// Class IN (1) with the top bit set, which in mDNS tells receivers to replace older cached records
// of that name and type.
constexpr uint16_t cacheFlushIN = 0x8001;
constexpr uint32_t recordTTL = 10;
constexpr auto quietTime = std::chrono::milliseconds(60);
constexpr auto lookupWait = std::chrono::milliseconds(450);
// Receive buffers are one byte larger, so an oversized datagram shows up as n > maxMessage instead
// of passing as a full one.
constexpr size_t maxMessage = 4096;

}  // namespace

bonjourNames serviceNames(std::string_view id) {
  std::string text = "orvu-connect-v1/";
  text += id;
  auto digest = base::Sha256(base::AsBytes(text));
  static const char hex[] = "0123456789abcdef";
  std::string label = "jq-";
  // Twelve digest bytes give 24 digits, high half first, so 0x3A becomes "3a". With "jq-" the
  // label has 27 characters, within the 63 that parseName accepts.
  for (int i = 0; i < 12; ++i) {
    label += hex[digest[i] >> 4];
    label += hex[digest[i] & 15];
  }
  return bonjourNames{label + "." + std::string(serviceType) + ".local.", label + ".local."};
}

std::optional<base::Bytes> bonjourResponse(const Network& net, base::ByteView datagram,
                                           const bonjourNames& names) {
  dns::parser p(datagram);
  auto [h, err] = p.readHeader();
  // Messages that are themselves responses are ignored, so responders do not answer each other.
  if (err || (h.flags & dns::flagResponse) || h.opcode() != 0) return std::nullopt;
  auto instance = dns::parseName(names.instance);
  auto host = dns::parseName(names.host);
  if (!instance || !host) return std::nullopt;
  bool srv = false, txt = false, a = false;
  int count = std::min<int>(h.questions, 32);
  for (int i = 0; i < count; ++i) {
    auto [q, qerr] = p.readQuestion();
    // One malformed question drops the whole query, even if an earlier one matched.
    if (qerr) return std::nullopt;
    // The top class bit of an mDNS question asks for a unicast reply. It is masked off, so 0x8001
    // still counts as IN.
    if ((q.cls & 0x7FFF) != dns::classIN) continue;
    if (dns::sameName(q.qname, *instance)) {
      srv = srv || q.type == dns::typeSRV || q.type == dns::typeANY;
      txt = txt || q.type == dns::typeTXT || q.type == dns::typeANY;
    }
    if (dns::sameName(q.qname, *host)) {
      a = a || q.type == dns::typeA || q.type == dns::typeANY;
    }
  }
  if (!srv && !txt && !a) return std::nullopt;
  dns::header rh;
  rh.flags = dns::flagResponse | dns::flagAuthoritative;
  dns::builder b(rh);
  if (srv || txt) {
    b.addSRV(dns::builder::answer, *instance, cacheFlushIN, recordTTL, 0, 0, discoveryPort, *host);
    b.addTXT(dns::builder::answer, *instance, cacheFlushIN, recordTTL, {"v=1"});
  }
  // Must come after the SRV and TXT answers, since the address may go into the later additional
  // section and the builder rejects a step back.
  b.addA(a ? dns::builder::answer : dns::builder::additional, *host, cacheFlushIN, recordTTL,
         net.prefix.addr);
  auto [msg, berr] = b.finish();
  if (berr) return std::nullopt;
  return msg;
}

std::function<void()> startBonjour(const Network& net, std::string_view id) {
  auto nothing = [] {};
  if (!isPrivate(net.prefix.addr)) return nothing;
  auto [ad, aerr] = net.adapter();
  if (aerr) return nothing;
  auto [sock, err] = udpSocket::open(0, mdnsPort, {.reuse = true});
  if (err) return nothing;
  if (sock->joinGroup(mdnsGroup, ad.index) || sock->setMulticastInterface(ad.index) ||
      sock->setMulticastTTL(255)) {
    return nothing;
  }
  bonjourNames names = serviceNames(id);
  struct state {
    std::shared_ptr<udpSocket> sock;
    std::thread task;
    std::once_flag once;
  };
  auto st = std::make_shared<state>();
  st->sock = sock;
  // The thread holds its own copies and not the shared state, so the state does not keep itself
  // alive through its own thread.
  st->task = std::thread([net, sock = sock, names] {
    std::vector<uint8_t> buf(maxMessage + 1);
    base::TimePoint quiet{};
    for (;;) {
      UDPAddr from;
      auto [n, rerr] = sock->recvFrom(buf, from);
      if (rerr) return;
      // Our own address is skipped because multicast can loop back to the sender. Queries in the
      // quiet time are dropped, not queued.
      if (n > maxMessage || from.port != mdnsPort || !net.allows(from.ip) ||
          from.ip == net.prefix.addr || base::SteadyClock::now() < quiet) {
        continue;
      }
      auto resp = bonjourResponse(net, base::ByteView(buf.data(), n), names);
      if (!resp) continue;
      (void)sock->sendTo(*resp, UDPAddr{mdnsGroup, mdnsPort});
      quiet = base::SteadyClock::now() + quietTime;
    }
  });
  // Call this before its last copy is destroyed, because destroying a std::thread that was not
  // joined terminates the process. Copies share the state, and call_once makes repeated calls
  // harmless.
  return [st] {
    std::call_once(st->once, [&] {
      // Close comes before join: the loop ends only when recvFrom fails.
      st->sock->close();
      st->task.join();
    });
  };
}

base::Bytes serviceQuery(uint16_t queryID, std::string_view instance) {
  dns::header h;
  h.id = queryID;
  dns::builder b(h);
  auto n = dns::parseName(instance);
  b.addQuestion(dns::question{n.value_or(dns::name{}), dns::typeSRV, dns::classIN});
  return b.finish().value;
}

bool serviceReply(base::ByteView datagram, uint16_t queryID, std::string_view instance) {
  auto want = dns::parseName(instance);
  if (!want) return false;
  dns::parser p(datagram);
  auto [h, err] = p.readHeader();
  if (err || !(h.flags & dns::flagResponse) || h.id != queryID || h.opcode() != 0 ||
      h.rcode() != 0) {
    return false;
  }
  // Questions are read only to move the offset to the answers. A false count ends at the first
  // read past the message.
  for (int i = 0; i < h.questions; ++i) {
    if (p.readQuestion().err) return false;
  }
  int count = std::min<int>(h.answers, 32);
  for (int i = 0; i < count; ++i) {
    auto [r, rerr] = p.readResource();
    if (rerr) return false;
    // A TTL of 0 withdraws a record in mDNS, so it does not count as an answer.
    if (r.type != dns::typeSRV || (r.cls & 0x7FFF) != dns::classIN || r.ttl == 0 ||
        !dns::sameName(r.owner, *want)) {
      continue;
    }
    if (r.data.size() < 7) return false;  // priority, weight, port and at least the root
    // The first matching record decides, whatever follows it. Its target name is not used;
    // phoneAddress takes the sender's address instead.
    return base::GetU16(r.data, 4) == discoveryPort;
  }
  return false;
}

std::string phoneAddress(const base::Context& ctx, const Network& net, std::string_view id) {
  if (!isPrivate(net.prefix.addr) || ctx.IsDone()) return "";
  auto [ad, aerr] = net.adapter();
  if (aerr) return "";
  auto [sock, err] = udpSocket::open(net.prefix.addr, 0);
  if (err) return "";
  auto unhook = sock->closeOnDone(ctx);
  base::ScopeExit undo([&] { unhook(); });
  if (sock->setMulticastInterface(ad.index) || sock->setMulticastTTL(255)) return "";
  uint8_t r[2];
  if (base::RandomBytes(base::MutableByteView(r, 2))) return "";
  // Setting the low bit keeps the ID from being 0, the ID that multicast responses such as those
  // of bonjourResponse carry. Random bytes 12 34 give 0x1235.
  uint16_t qid = uint16_t((r[0] << 8 | r[1]) | 1);
  bonjourNames names = serviceNames(id);
  base::Bytes q = serviceQuery(qid, names.instance);
  std::vector<uint8_t> buf(maxMessage + 1);
  // Both attempts use the same ID, so a late reply to the first query is still accepted during the
  // second.
  for (int attempt = 0; attempt < 2 && !ctx.IsDone(); ++attempt) {
    // Set once per attempt, so unrelated datagrams cannot prolong the wait.
    sock->setDeadline(base::SteadyClock::now() + lookupWait);
    if (sock->sendTo(q, UDPAddr{mdnsGroup, mdnsPort})) return "";
    for (;;) {
      UDPAddr from;
      auto [n, rerr] = sock->recvFrom(buf, from);
      if (rerr) break;
      if (n > maxMessage || from.port != mdnsPort || !net.ValidPeer(ipText(from.ip))) continue;
      if (serviceReply(base::ByteView(buf.data(), n), qid, names.instance)) {
        return ipText(from.ip);
      }
    }
  }
  return "";
}

base::Result<UDPAddr> mobileDiscovery(const base::Context& ctx, const Network& net,
                                      std::string_view id) {
  std::string addr = phoneAddress(ctx, net, id);
  // Cancellation, socket errors and silence all arrive here as an empty string, so the caller
  // cannot tell them apart.
  if (addr.empty()) return ErrNoResponse;
  return net.destination(addr);
}

}  // namespace attended
