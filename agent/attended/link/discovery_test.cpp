/*
 * Exercises discovery at two levels: the byte-level functions are fed well-formed queries, answers
 * and certificates and then copies with something altered, while whole lookups run over real UDP
 * sockets on loopback. Certificates are built on the spot by makeCert, so their address entry can
 * match or miss the host under test. For the lookups, loopHost runs serveQueries on a thread of
 * its own and counts its report callbacks. Because that thread runs beside the test,
 * waitableCount, fed by the callback and by countingClock, tells the test when the host has got
 * far enough to move time on or judge the reports.
 */
#include "agent/attended/link/discovery.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.h"

namespace attended {
namespace {

using namespace std::chrono_literals;

// Digits without spaces are the canonical form; the same digits in groups are refused in
// ProbeAtChecksItsArguments.
const std::string kID = "123456789012";
const uint32_t kLoop = 0x7F000001;  // 127.0.0.1

Network net(const char* text) { return Network::parse(text).value(); }

// A self-signed Ed25519 certificate with the given IP entry (none when 0), as DER.
base::Bytes makeCert(uint32_t ip, bool ca) {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(kctx);
  EVP_PKEY_keygen(kctx, &key);
  EVP_PKEY_CTX_free(kctx);
  X509* x = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from 300 s ago to 600 s ahead, so a small clock step during the run does not invalidate
  // it.
  X509_gmtime_adj(X509_getm_notBefore(x), -300);
  X509_gmtime_adj(X509_getm_notAfter(x), 600);
  X509_set_pubkey(x, key);
  // Issuer and subject are the same certificate, as it signs itself.
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (ip) add(NID_subject_alt_name, "IP:" + ipText(ip));
  if (ca) add(NID_basic_constraints, "critical,CA:TRUE");
  add(NID_key_usage, ca ? "keyCertSign,digitalSignature" : "digitalSignature");
  // Signing comes after the last extension because the signature covers them. The digest is null
  // since Ed25519 does its own hashing.
  X509_sign(x, key, nullptr);
  // With a null pointer i2d_X509 allocates the buffer itself, so it must be released with
  // OPENSSL_free once copied.
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  base::Bytes out(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

TEST(DiscoveryTest, QueryLayout) {
  auto [q, qerr] = query(kID);
  ASSERT_FALSE(qerr);
  ASSERT_EQ(q.size(), 640u);
  EXPECT_EQ(base::AsString(base::ByteView(q.data(), 11)), discoveryMagic);
  // The tag covers magic and random, 11 + 16 = 27 bytes, and fills bytes 27 to 58; the zeros start
  // at 59.
  auto t = tag(kID, base::ByteView(q.data(), 27));
  EXPECT_TRUE(std::equal(t.begin(), t.end(), q.begin() + 27));
  EXPECT_TRUE(std::all_of(q.begin() + 59, q.end(), [](uint8_t b) { return b == 0; }));
  base::Bytes q2 = query(kID).value;
  EXPECT_FALSE(std::equal(q.begin() + 11, q.begin() + 27, q2.begin() + 11));  // fresh random

  // Must come after the queries above, which need a working random source.
  base::RandomFailsForTesting failing;
  EXPECT_TRUE(base::Is(query(kID).err, base::ErrRandom)) << "no query without a fresh nonce";
}

TEST(DiscoveryTest, AnswerOnlyValidQueries) {
  Network n = net("192.168.1.20/24");
  UDPAddr viewer{*parseIPv4("192.168.1.7"), 50000};
  base::Bytes payload(waitingMark.begin(), waitingMark.end());
  auto [good, qerr] = query(kID);
  ASSERT_FALSE(qerr);

  auto a = answer(n, good, viewer, kID, payload);
  ASSERT_TRUE(a.has_value());
  // 59 bytes of head plus the 18 characters of the waiting mark.
  ASSERT_EQ(a->size(), 77u);
  EXPECT_TRUE(std::equal(good.begin(), good.begin() + 27, a->begin()));
  // The answer's tag runs over the query's first 27 bytes and the payload together, which ties
  // this payload to this one query.
  auto t = tag(kID, base::ByteView(good.data(), 27), payload);
  EXPECT_TRUE(std::equal(t.begin(), t.end(), a->begin() + 27));

  base::Bytes wrongTag = good;
  // Byte 40 lies inside the tag (27 to 58), so magic, random and length stay valid.
  wrongTag[40] ^= 1;
  base::Bytes short639(good.begin(), good.end() - 1);
  base::Bytes long641 = good;
  long641.push_back(0);
  base::Bytes badMagic = good;
  badMagic[0] = 1;
  struct tc {
    const char* name;
    base::Bytes datagram;
    UDPAddr from;
    std::string id;
    size_t payloadSize;
  } cases[] = {
      {"wrong tag", wrongTag, viewer, kID, payload.size()},
      {"other ID", good, viewer, "123456789013", payload.size()},
      {"639 bytes", short639, viewer, kID, payload.size()},
      {"641 bytes", long641, viewer, kID, payload.size()},
      {"bad magic", badMagic, viewer, kID, payload.size()},
      {"source port below 1024", good, {viewer.ip, 1023}, kID, payload.size()},
      {"source outside the network", good, {*parseIPv4("192.168.2.7"), 50000}, kID, payload.size()},
      {"public source", good, {*parseIPv4("8.8.8.8"), 50000}, kID, payload.size()},
      {"payload of 582 bytes", good, viewer, kID, 582},
  };
  for (const auto& c : cases) {
    base::Bytes p(c.payloadSize, 'x');
    // Rows with the mark's own size use the mark itself; only the 582-byte row keeps the filler.
    if (c.payloadSize == payload.size()) p = payload;
    EXPECT_FALSE(answer(n, c.datagram, c.from, c.id, p).has_value()) << c.name;
  }
  // The largest payload still accepted: 59 + 581 = 640, so an answer is never longer than the
  // query that caused it.
  EXPECT_TRUE(answer(n, good, viewer, kID, base::Bytes(581, 'x')).has_value());
}

TEST(DiscoveryTest, LookupTargets) {
  UDPAddr group{discoveryGroup, discoveryPort};
  UDPAddr bcast{*parseIPv4("192.168.1.255"), discoveryPort};
  UDPAddr peer{*parseIPv4("192.168.1.7"), discoveryPort};
  using T = std::array<UDPAddr, 4>;
  // A unicast target takes all four attempts, even though a broadcast address is at hand.
  EXPECT_EQ(lookupTargets(peer, bcast, true), (T{peer, peer, peer, peer}));
  EXPECT_EQ(lookupTargets(group, std::nullopt, true), (T{group, group, group, group}));
  // With both ways open the attempts alternate, starting with the group; without multicast, below,
  // broadcast takes all four.
  EXPECT_EQ(lookupTargets(group, bcast, true), (T{group, bcast, group, bcast}));
  EXPECT_EQ(lookupTargets(group, bcast, false), (T{bcast, bcast, bcast, bcast}));
}

TEST(DiscoveryTest, CertificateChecks) {
  uint32_t ip = *parseIPv4("192.168.1.20");
  EXPECT_TRUE(acceptableCertificate(makeCert(ip, false), ip));
  EXPECT_FALSE(acceptableCertificate(makeCert(ip, true), ip));       // a CA
  EXPECT_FALSE(acceptableCertificate(makeCert(0, false), ip));       // no IP entry
  EXPECT_FALSE(acceptableCertificate(makeCert(ip + 1, false), ip));  // another address
  base::Bytes der = makeCert(ip, false);
  // A DER parser can succeed on the leading certificate and leave the rest unread, so acceptance
  // also depends on the whole input being consumed.
  der.push_back(0);
  EXPECT_FALSE(acceptableCertificate(der, ip));  // trailing bytes
  EXPECT_FALSE(acceptableCertificate(base::Bytes(100, 0x30), ip));
}

TEST(DiscoveryTest, CheckReply) {
  Network n = net("192.168.1.20/24");
  uint32_t hostIP = *parseIPv4("192.168.1.7");
  UDPAddr host{hostIP, 40000};
  auto [q, qerr] = query(kID);
  ASSERT_FALSE(qerr);
  base::Bytes cert = makeCert(hostIP, false);
  base::Bytes waiting(waitingMark.begin(), waitingMark.end());
  // Builds an answer with a correct tag for any payload, so that the certificate cases below are
  // rejected for their certificate and not for a bad tag.
  auto reply = [&](const base::Bytes& payload) {
    base::Bytes r(q.begin(), q.begin() + 27);
    auto t = tag(kID, base::ByteView(q.data(), 27), payload);
    r.insert(r.end(), t.begin(), t.end());
    r.insert(r.end(), payload.begin(), payload.end());
    return r;
  };
  base::Bytes good = reply(cert);
  EXPECT_EQ(checkReply(n, q, good, host, std::nullopt, kID), replyKind::certificate);
  EXPECT_EQ(checkReply(n, q, reply(waiting), host, std::nullopt, kID), replyKind::waiting);

  base::Bytes otherStart = good;
  // Byte 15 belongs to the random part (11 to 26), so this looks like an answer to some other
  // query.
  otherStart[15] ^= 1;
  base::Bytes forged = good;
  // The tag is left as it was, so it no longer fits the payload.
  forged[good.size() - 1] ^= 1;
  // An empty target stands for a multicast or broadcast lookup, where the replying address is not
  // known beforehand. The last row keeps just the 59-byte head; an answer needs at least one
  // payload byte.
  struct tc {
    const char* name;
    base::Bytes r;
    UDPAddr from;
    std::optional<UDPAddr> target;
  } cases[] = {
      {"first 27 bytes differ", otherStart, host, std::nullopt},
      {"payload changed", forged, host, std::nullopt},
      {"not the unicast target", good, host, UDPAddr{hostIP + 1, discoveryPort}},
      {"from the own address", good, {n.prefix.addr, 40000}, std::nullopt},
      {"low source port", good, {hostIP, 80}, std::nullopt},
      {"certificate of another address", reply(makeCert(hostIP + 1, false)), host, std::nullopt},
      {"CA certificate", reply(makeCert(hostIP, true)), host, std::nullopt},
      {"too short", base::Bytes(good.begin(), good.begin() + 59), host, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkReply(n, q, c.r, c.from, c.target, kID), replyKind::ignore) << c.name;
  }
}

// Counts under a lock and lets a test wait until the count reaches a value.
class waitableCount {
 public:
  void add() {
    std::lock_guard<std::mutex> l(mu_);
    ++n_;
    cv_.notify_all();
  }
  int get() {
    std::lock_guard<std::mutex> l(mu_);
    return n_;
  }
  // Returns at once if the count is already there, and false after 10 s, so a missing event fails
  // the test instead of hanging it.
  bool waitFor(int n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 10s, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// A clock that counts how often the time was read: the host reads it once per answer, to
// decide whether to report.
class countingClock final : public base::Clock {
 public:
  explicit countingClock(base::Clock& c) : c_(c) {}
  base::TimePoint Now() override {
    // The time is taken before the read is counted. In the other order a test could see the count,
    // advance the clock and still change the value that this call returns.
    base::TimePoint t = c_.Now();
    reads.add();
    return t;
  }
  base::Error SleepUntil(const base::Context& ctx, base::TimePoint t) override {
    return c_.SleepUntil(ctx, t);
  }
  int64_t UnixMilli() override { return c_.UnixMilli(); }
  waitableCount reads;

 private:
  // Not owned: the wrapped clock must outlive the host's thread, so a test declares its FakeClock
  // before the loopHost.
  base::Clock& c_;
};

// A host on loopback answering with the given payload from its own socket. A test waits on
// reports, which the host's report callback counts, never on a bare counter: the viewer's
// lookup returns as soon as the answer arrives, before the host may have called back.
struct loopHost {
  std::shared_ptr<udpSocket> sock;
  countingClock clock;
  std::thread task;
  waitableCount reports;
  // Port 0 lets the system pick a free port, which addr() then reports. The thread starts in the
  // body, after the members it uses are constructed and the socket is open.
  loopHost(base::Bytes payload, base::Clock& c = base::SystemClock()) : clock(c) {
    sock = udpSocket::open(kLoop, 0).value;
    task = std::thread([this, payload = std::move(payload)] {
      serveQueries(
          net("127.0.0.1/8"), *sock,
          [&](base::ByteView d, UDPAddr to) { return sock->sendTo(d, to); }, kID, payload,
          [this] { reports.add(); }, clock);
    });
  }
  ~loopHost() { stop(); }
  // Ends the host's task; every answer it gave has been decided on then.
  void stop() {
    // Closing the socket makes the pending read fail, which is how serveQueries ends; joining
    // first would wait forever. A second call, from the destructor after an explicit stop, finds
    // nothing to join.
    sock->close();
    if (task.joinable()) task.join();
  }
  UDPAddr addr() const { return sock->local(); }
};

// Short enough for the cases nobody answers, long enough for a loaded machine to answer.
const lookupTimings fast{50ms, 200ms};

TEST(DiscoveryTest, LookupOnLoopback) {
  Network lo = net("127.0.0.1/8");
  base::Bytes cert = makeCert(kLoop, false);
  {
    loopHost h(cert);
    auto [f, err] = lookupAt(base::Background(), lo, h.addr(), kID, fast);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(f.host, h.addr());
    EXPECT_EQ(f.certificate, cert);
    EXPECT_TRUE(h.reports.waitFor(1));
  }
  {
    loopHost h(base::Bytes(waitingMark.begin(), waitingMark.end()));
    EXPECT_TRUE(
        base::Is(lookupAt(base::Background(), lo, h.addr(), kID, fast).err, ErrWaitingPermissions));
  }
  {
    loopHost h(cert);
    // The host holds kID, so the tag made with another ID does not match. It stays silent and the
    // lookup runs out of attempts.
    EXPECT_TRUE(base::Is(lookupAt(base::Background(), lo, h.addr(), "123456789013", fast).err,
                         ErrNoResponse));
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // Cancelled before the lookup starts: the result is the cancellation, although a host is ready
    // to answer.
    cancel();
    loopHost h(cert);
    EXPECT_TRUE(base::Is(lookupAt(ctx, lo, h.addr(), kID, fast).err, base::ErrCanceled));
  }
}

TEST(DiscoveryTest, ReplyFromAnotherAddressIsIgnored) {
  // The query goes to 127.0.0.1; a valid answer comes back from 127.0.0.2.
  Network lo = net("127.0.0.1/8");
  auto target = udpSocket::open(kLoop, 0).value;
  auto other = udpSocket::open(kLoop + 1, 0).value;
  std::thread relay([&] {
    // One byte more than a query, so an oversized datagram does not pass for one of 640 bytes.
    std::vector<uint8_t> buf(641);
    UDPAddr from;
    auto [n, err] = target->recvFrom(buf, from);
    if (err) return;
    auto a = answer(lo, base::ByteView(buf.data(), n), from, kID, makeCert(kLoop + 1, false));
    if (a) (void)other->sendTo(*a, from);
  });
  auto res = lookupAt(base::Background(), lo, target->local(), kID, fast);
  EXPECT_TRUE(base::Is(res.err, ErrNoResponse)) << res.err.Message();
  // Releases the relay if it is still waiting for a query; otherwise the join could block.
  target->close();
  relay.join();
}

TEST(DiscoveryTest, ReportsAtMostOnceAMinute) {
  base::FakeClock clock;
  loopHost h(base::Bytes(waitingMark.begin(), waitingMark.end()), clock);
  Network lo = net("127.0.0.1/8");
  // One query per lookup: the answer comes long before a second one would be sent.
  const lookupTimings patient{5s, 5s};
  auto ask = [&] {
    EXPECT_TRUE(base::Is(lookupAt(base::Background(), lo, h.addr(), kID, patient).err,
                         ErrWaitingPermissions));
  };
  ask();
  EXPECT_TRUE(h.reports.waitFor(1));
  ask();
  // The host has read the time for the second answer: moving the clock on cannot change that
  // decision any more.
  EXPECT_TRUE(h.clock.reads.waitFor(2));
  // Just past the 60 s limit. Answers at 0, 0 and 61 s therefore give two reports, the first and
  // the third.
  clock.Advance(61s);
  ask();
  EXPECT_TRUE(h.reports.waitFor(2));
  // Stopping joins the host's thread, so a surplus report would already be counted when the total
  // is read.
  h.stop();
  EXPECT_EQ(h.reports.get(), 2) << "the second answer within the minute is not reported";
}

TEST(DiscoveryTest, ProbeAtChecksItsArguments) {
  Network n = net("192.168.1.20/24");
  EXPECT_TRUE(base::Is(ProbeAt(base::Background(), n, "123 456 789 012"), ErrInvalidDesktopID));
  EXPECT_TRUE(base::Is(ProbeAt(base::Background(), net("8.8.8.8/24"), kID), ErrNoNetwork));
  EXPECT_TRUE(base::Is(ProbeAt(base::Background(), n, kID, "192.168.2.1"), ErrInvalidPeer));
  EXPECT_TRUE(base::Is(listenDiscovery(n, "0123").err, ErrInvalidDesktopID));
}

}  // namespace
}  // namespace attended
