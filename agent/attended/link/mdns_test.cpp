/*
 * Exercises the local mDNS code by letting its two halves check each other: messages made with the
 * builder go to the responder, the reply matcher and the parser, and responses are taken apart
 * again into records. Well-formed input comes from small helpers that fill in defaults, so a test
 * states just the field it is about. Malformed input is mostly written as raw bytes after a
 * 12-byte header, where the offsets matter. Expected names derive from one fixed ID, and a second
 * ID differing in its last digit stands for another device.
 */
#include "agent/attended/link/mdns.h"

#include <gtest/gtest.h>

#include "base/bytes.h"

namespace attended {
namespace {

const std::string kID = "123456789012";

// A text that does not parse makes value() throw, so a mistyped literal stops the test instead of
// running it on an empty network.
Network net(const char* text) { return Network::parse(text).value(); }

dns::name name(const std::string& text) { return dns::parseName(text).value(); }

// The flags go into the header unchanged, which lets a test pose a response or another opcode as a
// query.
base::Bytes queryFor(std::vector<dns::question> qs, uint16_t flags = 0) {
  dns::header h;
  h.flags = flags;
  dns::builder b(h);
  for (const auto& q : qs) b.addQuestion(q);
  return b.finish().value;
}

struct parsed {
  dns::header h;
  std::vector<dns::resource> answers, additionals;
};

// The parser moves forward through the message, so the sections have to be read in wire order.
// Questions and authority records are read and dropped merely to reach what follows them.
parsed parse(base::ByteView msg) {
  parsed p;
  dns::parser r(msg);
  p.h = r.readHeader().value;
  for (int i = 0; i < p.h.questions; ++i) EXPECT_FALSE(r.readQuestion().err);
  for (int i = 0; i < p.h.answers; ++i) p.answers.push_back(r.readResource().value);
  for (int i = 0; i < p.h.authorities; ++i) (void)r.readResource();
  for (int i = 0; i < p.h.additionals; ++i) p.additionals.push_back(r.readResource().value);
  return p;
}

TEST(MdnsTest, ServiceNames) {
  auto a = serviceNames(kID);
  auto b = serviceNames(kID);
  auto c = serviceNames("123456789013");
  EXPECT_EQ(a.instance, b.instance);
  // The suffix ".local." has 7 characters. What remains must be 27 long: the 3 of "jq-" and 24
  // lowercase hexadecimal digits.
  std::string label = a.host.substr(0, a.host.size() - 7);
  ASSERT_EQ(label.size(), 27u);
  EXPECT_EQ(label.substr(0, 3), "jq-");
  for (char ch : label.substr(3)) EXPECT_TRUE(isxdigit(ch) && !isupper(ch)) << label;
  EXPECT_EQ(a.host, label + ".local.");
  EXPECT_EQ(a.instance, label + "._orvu-zeduvor._udp.local.");
  // The comparison starts after the shared "jq-", so it shows that one changed digit in the ID
  // changes the hexadecimal part.
  EXPECT_NE(c.instance.substr(3, 24), a.instance.substr(3, 24));
  // The ID itself must not be readable in a name that is announced to the whole network.
  EXPECT_EQ(a.instance.find(kID), std::string::npos);
}

TEST(MdnsTest, ResponderAnswersWhatWasAsked) {
  Network n = net("192.168.1.20/24");
  auto names = serviceNames(kID);
  auto instance = name(names.instance);
  auto host = name(names.host);

  // TXT alone: SRV and TXT in the answers, A as additional.
  auto r = bonjourResponse(n, queryFor({{instance, dns::typeTXT, dns::classIN}}), names);
  ASSERT_TRUE(r.has_value());
  parsed p = parse(*r);
  EXPECT_EQ(p.h.id, 0);
  EXPECT_EQ(p.h.flags, dns::flagResponse | dns::flagAuthoritative);
  ASSERT_EQ(p.answers.size(), 2u);
  EXPECT_EQ(p.answers[0].type, dns::typeSRV);
  // 0x8001 is class IN (1) with the top bit set, which in an mDNS record tells receivers to
  // replace what they have cached.
  EXPECT_EQ(p.answers[0].cls, 0x8001);
  EXPECT_EQ(p.answers[0].ttl, 10u);
  // SRV data starts with two bytes of priority and two of weight, which puts the port at offset 4.
  EXPECT_EQ(base::GetU16(p.answers[0].data, 4), 42451);
  EXPECT_EQ(p.answers[1].type, dns::typeTXT);
  // Each TXT string carries its length in one byte before it, hence the 3 in front of "v=1".
  EXPECT_EQ(base::AsString(p.answers[1].data), std::string("\x03v=1"));
  ASSERT_EQ(p.additionals.size(), 1u);
  EXPECT_EQ(p.additionals[0].type, dns::typeA);
  EXPECT_EQ(base::GetU32(p.additionals[0].data, 0), n.prefix.addr);

  // A alone on the host name, with the unicast-response bit and in another case.
  dns::name shouting = host;
  // DNS names compare without regard to case, so changing the first label must not prevent a
  // match.
  for (char& ch : shouting[0]) ch = char(toupper(ch));
  r = bonjourResponse(n, queryFor({{shouting, dns::typeA, 0x8001}}), names);
  ASSERT_TRUE(r.has_value());
  p = parse(*r);
  ASSERT_EQ(p.answers.size(), 1u);
  EXPECT_EQ(p.answers[0].type, dns::typeA);
  // An address that was asked for directly is an answer and must not be repeated as an additional
  // record.
  EXPECT_TRUE(p.additionals.empty());

  // ANY on the instance: SRV, TXT and (additional) A.
  r = bonjourResponse(n, queryFor({{instance, dns::typeANY, dns::classIN}}), names);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(parse(*r).answers.size(), 2u);

  // Each of these must produce no response at all, not an empty one. The short header is one byte
  // below the required 12. The cut question loses three of its last four bytes, so it ends inside
  // the type field.
  struct tc {
    const char* name;
    base::Bytes q;
  } none[] = {
      {"other instance",
       queryFor({{name(serviceNames("123456789013").instance), dns::typeSRV, dns::classIN}})},
      {"A on the instance", queryFor({{instance, dns::typeA, dns::classIN}})},
      {"class CH", queryFor({{instance, dns::typeSRV, 3}})},
      {"a response", queryFor({{instance, dns::typeSRV, dns::classIN}}, dns::flagResponse)},
      {"opcode 1", queryFor({{instance, dns::typeSRV, dns::classIN}}, 1 << 11)},
      {"short header", base::Bytes(11, 0)},
      {"question cut short",
       [&] {
         auto q = queryFor({{instance, dns::typeSRV, dns::classIN}});
         q.resize(q.size() - 3);
         return q;
       }()},
  };
  for (const auto& c : none) EXPECT_FALSE(bonjourResponse(n, c.q, names).has_value()) << c.name;
}

TEST(MdnsTest, ServiceReplyAcceptsOnlyTheAnswerToItsQuery) {
  auto names = serviceNames(kID);
  auto instance = name(names.instance);
  auto host = name(names.host);
  // The defaults describe an acceptable reply, and each bad case below changes one field, so a
  // refusal can be traced to that field.
  struct opts {
    uint16_t id = 0x1235;
    uint16_t flags = dns::flagResponse | dns::flagAuthoritative;
    dns::name owner = {};
    uint32_t ttl = 10;
    uint16_t port = 42451;
    bool additional = false;
  };
  auto reply = [&](opts o) {
    // An empty owner stands for the queried instance, which is not known where the defaults are
    // written.
    if (o.owner.empty()) o.owner = instance;
    dns::header h;
    h.id = o.id;
    h.flags = o.flags;
    dns::builder b(h);
    b.addQuestion({instance, dns::typeSRV, dns::classIN});
    auto s = o.additional ? dns::builder::additional : dns::builder::answer;
    // The A record keeps the answer section filled, so this case is refused for where the SRV
    // stands and not for a lack of answers.
    if (o.additional) b.addA(dns::builder::answer, host, 0x8001, 10, 1);
    b.addSRV(s, o.owner, 0x8001, o.ttl, 0, 0, o.port, host);
    return b.finish().value;
  };
  EXPECT_TRUE(serviceReply(reply({}), 0x1235, names.instance));
  struct tc {
    const char* name;
    opts o;
  } bad[] = {
      {"other ID", {.id = 0x1237}},
      {"not a response", {.flags = 0}},
      {"error code", {.flags = dns::flagResponse | 3}},
      {"other instance", {.owner = name(serviceNames("123456789013").instance)}},
      {"TTL 0", {.ttl = 0}},
      {"other port", {.port = 5353}},
      {"SRV only as additional", {.additional = true}},
  };
  for (const auto& c : bad) {
    EXPECT_FALSE(serviceReply(reply(c.o), 0x1235, names.instance)) << c.name;
  }
  base::Bytes cut = reply({});
  // Four bytes less leaves the last record shorter than its length field says, although the header
  // still matches the query.
  cut.resize(cut.size() - 4);
  EXPECT_FALSE(serviceReply(cut, 0x1235, names.instance));
}

TEST(MdnsTest, ServiceQuery) {
  auto names = serviceNames(kID);
  base::Bytes q = serviceQuery(0x4321, names.instance);
  // 512 bytes is the classic limit for a DNS message over UDP.
  EXPECT_LE(q.size(), 512u);
  dns::parser p(q);
  auto h = p.readHeader().value;
  EXPECT_EQ(h.id, 0x4321);
  EXPECT_EQ(h.flags, 0);
  ASSERT_EQ(h.questions, 1);
  auto question = p.readQuestion().value;
  EXPECT_TRUE(dns::sameName(question.qname, name(names.instance)));
  EXPECT_EQ(question.type, dns::typeSRV);
  EXPECT_EQ(question.cls, dns::classIN);
}

TEST(MdnsTest, ParserRefusesMalformedNames) {
  auto header = [](uint16_t qd) {
    base::Bytes b(12, 0);
    // Offset 4 of the header holds the question count.
    base::PutU16(base::MutableByteView(b), 4, qd);
    return b;
  };
  // The tail begins at offset 12, right after the header, and the pointers are chosen for that.
  // {0xC0, 12} points to itself and {0xC0, 14} to the bytes after it. In the loop, the label fills
  // 12 and 13, and the pointer at 14 leads back to 12.
  struct tc {
    const char* name;
    base::Bytes tail;
  } cases[] = {
      {"pointer to itself", {0xC0, 12, 0, 1, 0, 1}},
      {"forward pointer", {0xC0, 14, 0, 1, 0, 1, 0}},
      {"pointer loop", {1, 'a', 0xC0, 12, 0, 1, 0, 1}},
      {"label past the end", {5, 'a', 'b'}},
      {"extended label type", {0x40, 0, 0, 1, 0, 1}},
      {"missing type", {1, 'a', 0, 0}},
      {"cut pointer", {0xC0}},
  };
  for (const auto& c : cases) {
    base::Bytes m = header(1);
    for (uint8_t b : c.tail) m.push_back(b);
    dns::parser p(m);
    ASSERT_FALSE(p.readHeader().err);
    EXPECT_TRUE(base::Is(p.readQuestion().err, ErrDNSMessage)) << c.name;
  }
  // A name longer than 255 bytes.
  base::Bytes m = header(1);
  // Each label has the permitted maximum of 63 bytes, so the total alone is wrong: 5 * 64 + 1 =
  // 321.
  for (int i = 0; i < 5; ++i) {
    m.push_back(63);
    m.insert(m.end(), 63, 'a');
  }
  m.push_back(0);
  // With a type and a class in place, the question has no other defect than its long name.
  m.insert(m.end(), {0, 1, 0, 1});
  dns::parser p(m);
  (void)p.readHeader();
  EXPECT_TRUE(base::Is(p.readQuestion().err, ErrDNSMessage));
  // One character over the label limit of 63, and below it an empty label in the middle of a name.
  EXPECT_FALSE(dns::parseName(std::string(64, 'a') + ".local.").has_value());
  EXPECT_FALSE(dns::parseName("a..local.").has_value());
}

TEST(MdnsTest, ParserRefusesMalformedMessagesAndRecords) {
  EXPECT_TRUE(base::Is(dns::parser(base::Bytes(11, 0)).readHeader().err, ErrDNSMessage));
  struct tc {
    const char* name;
    base::Bytes record;  // after a header with one answer
  } cases[] = {
      {"no record", {}},
      {"cut after the owner", {1, 'a', 0, 0, 33}},
      {"cut in the TTL", {1, 'a', 0, 0, 33, 0, 1, 0, 0}},
      {"data longer than the message", {1, 'a', 0, 0, 1, 0, 1, 0, 0, 0, 10, 0, 4, 10, 0}},
      {"length field cut", {1, 'a', 0, 0, 1, 0, 1, 0, 0, 0, 10, 0}},
  };
  for (const auto& c : cases) {
    base::Bytes m(12, 0);
    // Offset 6 is the answer count. The header promises one record, so even an empty tail is an
    // error.
    base::PutU16(base::MutableByteView(m), 6, 1);
    m.insert(m.end(), c.record.begin(), c.record.end());
    dns::parser p(m);
    ASSERT_FALSE(p.readHeader().err) << c.name;
    EXPECT_TRUE(base::Is(p.readResource().err, ErrDNSMessage)) << c.name;
  }
}

TEST(MdnsTest, BuilderCompressesNames) {
  auto names = serviceNames(kID);
  dns::header h;
  dns::builder b(h);
  b.addSRV(dns::builder::answer, name(names.instance), 1, 10, 0, 0, 42451, name(names.host));
  b.addTXT(dns::builder::answer, name(names.instance), 1, 10, {"v=1"});
  // With a 53-character instance and a 34-character host, the size expected below is 12 + 54 + 10
  // + 6 + 35 + 2 + 10 + 4 = 133. A name takes one byte more than its dotted text, for the final
  // zero. The tens are type, class, TTL and data length, and the SRV target is counted in full,
  // uncompressed.
  auto msg = b.finish().value;
  auto p = parse(msg);
  ASSERT_EQ(p.answers.size(), 2u);
  EXPECT_TRUE(dns::sameName(p.answers[1].owner, name(names.instance)));
  // The second owner is one two-byte pointer.
  EXPECT_EQ(msg.size(),
            12 + (names.instance.size() + 1) + 10 + 6 + (names.host.size() + 1) + 2 + 10 + 4);
  dns::builder tooLong(h);
  // A length byte reaches 255, so 256 characters cannot be encoded. The error is kept by the
  // builder and comes out of finish().
  tooLong.addTXT(dns::builder::answer, name(names.instance), 1, 10, {std::string(256, 'x')});
  EXPECT_TRUE(base::Is(tooLong.finish().err, ErrDNSMessage));
}

}  // namespace
}  // namespace attended
