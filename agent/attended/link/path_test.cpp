// The direct-path search on loopback: probes, port lists, pacing under a fake clock, and whole
// searches between two finders.
#include "agent/attended/link/path.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>

#include "agent/attended/link/internet.h"
#include "base/crypto.h"
#include "tests/support/wait.h"

namespace attended {
namespace {

using namespace std::chrono_literals;

quic::Addr loop(uint16_t port = 0) { return quic::Addr::FromIP("127.0.0.1", port).value; }

base::Result<int> openLoopback() { return quic::OpenUDPSocket(loop()); }

quic::Addr localOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return quic::Addr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

// A plain socket that records what arrives.
struct sink {
  int fd = quic::OpenUDPSocket(loop()).value;
  ~sink() { ::close(fd); }
  quic::Addr addr() const { return localOf(fd); }
  struct got {
    base::Bytes data;
    quic::Addr from;
  };
  std::vector<got> drain(int waitMs = 30) {
    std::vector<got> out;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, waitMs) <= 0) return out;
      uint8_t buf[2048];
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&ss), &len);
      if (n < 0) return out;
      out.push_back({base::Bytes(buf, buf + n),
                     quic::Addr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len)});
    }
  }
};

pathPlan planFor(bool host, std::array<uint8_t, 32> key = {}) {
  pathPlan p;
  p.host = host;
  p.key = key;
  p.self = 1;
  p.peer.NAT = 1;
  p.open = openLoopback;
  return p;
}

TEST(PathProbe, Unseal) {
  std::array<uint8_t, 32> key{};
  key[0] = 9;
  pathPlan host = planFor(true, key), viewer = planFor(false, key);
  pathNonce n{1, 2, 3, 4, 5, 6, 7, 8};
  base::Bytes probe = viewer.seal(probeKind, n);
  ASSERT_EQ(probe.size(), 26u);
  EXPECT_EQ(probe[0], 0x11);
  EXPECT_EQ(probe[1], 1);
  auto ok = host.unseal(probe);
  EXPECT_TRUE(ok.valid);
  EXPECT_EQ(ok.kind, probeKind);
  EXPECT_EQ(ok.nonce, n);
  EXPECT_TRUE(viewer.unseal(host.seal(answerKind, n)).valid);

  auto bad = [](base::Bytes d, std::function<void(base::Bytes&)> f) {
    f(d);
    return d;
  };
  pathPlan otherKey = planFor(true);
  struct {
    const char* what;
    base::Bytes d;
  } cases[] = {
      {"25 bytes", base::Bytes(probe.begin(), probe.end() - 1)},
      {"27 bytes", bad(probe, [](base::Bytes& d) { d.push_back(0); })},
      {"version 2", bad(probe, [](base::Bytes& d) { d[1] = 2; })},
      {"kind 0x13", bad(probe, [](base::Bytes& d) { d[0] = 0x13; })},
      {"a flipped tag bit", bad(probe, [](base::Bytes& d) { d[20] ^= 0x10; })},
      {"a flipped nonce bit", bad(probe, [](base::Bytes& d) { d[3] ^= 0x01; })},
      {"own probe reflected", host.seal(probeKind, n)},
      {"another key", viewer.seal(probeKind, n)},
  };
  for (const auto& c : cases) {
    const pathPlan& reader = std::string(c.what) == "another key" ? otherKey : host;
    EXPECT_FALSE(reader.unseal(c.d).valid) << c.what;
  }
}

TEST(PathKey, HostCertificateFirst) {
  base::Bytes a = {1, 2, 3}, b = {4, 5};
  auto k = pathKey(a, b);
  base::Bytes msg(pathLabel.begin(), pathLabel.end());
  auto ha = base::Sha256(a), hb = base::Sha256(b);
  msg.insert(msg.end(), ha.begin(), ha.end());
  msg.insert(msg.end(), hb.begin(), hb.end());
  EXPECT_EQ(k, base::Sha256(msg));
  EXPECT_NE(k, pathKey(b, a));
}

TEST(SweepPorts, NearMiddleFarAndEdges) {
  for (uint16_t p : {uint16_t(30000), uint16_t(1024), uint16_t(65535), uint16_t(1500)}) {
    SCOPED_TRACE(p);
    auto ports = sweepPorts(p);
    ASSERT_EQ(ports.size(), 3600u);
    std::set<uint16_t> unique(ports.begin(), ports.end());
    EXPECT_EQ(unique.size(), 3600u);
    EXPECT_EQ(unique.count(p), 0u);
    for (uint16_t q : ports) EXPECT_GE(q, 1024);
    // Every port within 1024 of p (in range) comes before any farther one.
    size_t within = 0;
    for (int d = -1024; d <= 1024; d++) {
      if (d != 0 && int(p) + d >= 1024 && int(p) + d <= 65535) within++;
    }
    for (size_t i = 0; i < ports.size(); i++) {
      bool near = std::abs(int(ports[i]) - int(p)) <= 1024;
      EXPECT_EQ(near, i < within) << i;
      if (near != (i < within)) break;
    }
  }
  auto ports = sweepPorts(30000);
  std::vector<uint16_t> head(ports.begin(), ports.begin() + 6);
  EXPECT_EQ(head, (std::vector<uint16_t>{30001, 29999, 30002, 29998, 30003, 29997}));
  EXPECT_EQ(ports[94], 30048);
  EXPECT_EQ(ports[95], 29952);
  // Two lists differ after the near ports (fresh random orders).
  auto again = sweepPorts(30000);
  EXPECT_TRUE(std::equal(ports.begin(), ports.begin() + 96, again.begin()));
  EXPECT_NE(ports, again);
}

// A finder on its own first socket whose peer is a sink.
struct rig {
  base::FakeClock clock;
  sink peer;
  std::shared_ptr<quic::Transport> tr;
  std::shared_ptr<pathFinder> f;
  std::shared_ptr<pathSocket> first;
  rig(bool host, rendezvous::NAT self, rendezvous::NAT peerKind,
      std::vector<quic::Addr> locals = {}) {
    tr = quic::Transport::New(quic::OpenUDPSocket(loop()).value, true).value;
    pathPlan p = planFor(host);
    p.self = self;
    p.peer.NAT = peerKind;
    p.peer.Address = peer.addr();
    p.peer.Local = std::move(locals);
    p.tls = quic::TLSConfig{};
    p.tls.protocols = {"test/1"};
    f = std::make_shared<pathFinder>(base::Background(), p, clock, pathTimings{});
    first = f->newSocket(-1, tr);
  }
  ~rig() {
    f->finish();
    f->release(nullptr);
    (void)tr->Close();
  }
  // Moves the fake clock on in steps of d until pred holds (at most 2 s of real time).
  bool advanceUntil(base::Duration d, const std::function<bool()>& pred, int steps = 200) {
    for (int i = 0; i < steps; i++) {
      if (pred()) return true;
      clock.Advance(d);
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }
  // Moves the fake clock on by d once the search's tasks sleep.
  void step(base::Duration d, size_t sleepers = 1) {
    ASSERT_TRUE(clock.WaitForSleepers(sleepers, 5s));
    clock.Advance(d);
  }
};

bool quicPacket(const base::Bytes& d) { return !d.empty() && (d[0] & 0xC0) != 0; }

TEST(Knock, BurstsPaceAndTheViewersDial) {
  sink local;
  rig r(false, 1, 1, {local.addr()});
  r.f->spawn([f = r.f, s = r.first] { f->knock(s); });
  int probes = 0;
  bool dialled = false;
  auto count = [&] {
    for (auto& g : r.peer.drain(20)) {
      if (quicPacket(g.data)) {
        dialled = true;
        continue;
      }
      EXPECT_FALSE(r.f->plan.unseal(g.data).valid);  // its own role: never accepted back
      probes++;
    }
    return probes;
  };
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(local.drain(20).size(), 1u);  // the same burst goes to each private address
  for (int burst = 1; burst <= 8; burst++) {
    r.step(50ms);
    EXPECT_EQ(count(), burst + 1) << burst;
  }
  // After burst 7 the pause is 250 ms: 50 ms more brings nothing.
  r.step(50ms);
  EXPECT_EQ(count(), 9);
  r.step(200ms);
  EXPECT_EQ(count(), 10);
  for (int burst = 10; burst <= 11; burst++) {
    r.step(250ms);
    EXPECT_EQ(count(), burst + 1);
  }
  EXPECT_FALSE(dialled);
  // Burst 12 is followed by a dial of the public address, answered or not.
  r.step(250ms);
  for (int i = 0; i < 50 && !dialled; i++) count();
  EXPECT_EQ(probes, 13);
  EXPECT_TRUE(dialled);
  EXPECT_EQ(r.f->dials.load(), 1);
}

// Sinks at a peer port's two nearest neighbours on 127.0.0.2, where a sweep begins.
struct sweepTargets {
  std::unique_ptr<sink> above, below;
  quic::Addr peer;
  sweepTargets() {
    for (int tries = 0; tries < 50; tries++) {
      auto probe = quic::OpenUDPSocket(quic::Addr::FromIP("127.0.0.2", 0).value);
      if (probe.err) continue;
      uint16_t p = localOf(probe.value).Port();
      ::close(probe.value);
      auto a = quic::OpenUDPSocket(quic::Addr::FromIP("127.0.0.2", uint16_t(p + 1)).value);
      auto b = quic::OpenUDPSocket(quic::Addr::FromIP("127.0.0.2", uint16_t(p - 1)).value);
      if (a.err || b.err) {
        if (!a.err) ::close(a.value);
        if (!b.err) ::close(b.value);
        continue;
      }
      above = std::make_unique<sink>();
      ::close(above->fd);
      above->fd = a.value;
      below = std::make_unique<sink>();
      ::close(below->fd);
      below->fd = b.value;
      peer = quic::Addr::FromIP("127.0.0.2", p).value;
      return;
    }
  }
  // Whether both neighbours have had a probe by now.
  bool swept() {
    aboveHit = aboveHit || !above->drain(30).empty();
    belowHit = belowHit || !below->drain(30).empty();
    return aboveHit && belowHit;
  }
  bool aboveHit = false, belowHit = false;
};

// Polls pred in real time for up to 5 s.
bool eventually(const std::function<bool()>& pred) { return testsupport::WaitUntil(pred, 5s); }

TEST(Widen, ByKinds) {
  struct {
    const char* what;
    bool host;
    rendezvous::NAT self, peer;
    bool fanAtOnce, sweepAtOnce;
    int fanLater;  // extra sockets after 2.5 s
    bool sweepLater;
  } cases[] = {
      {"own kind 2 fans 160", false, 2, 1, true, false, 0, false},
      {"own kind 2, the host too", true, 2, 0, true, false, 0, false},
      {"peer kind 2: sweep", false, 1, 2, false, true, 0, false},
      {"peer kind 2: the host sweeps too", true, 1, 2, false, true, 0, false},
      {"unknown own kind: the viewer fans 80 later", false, 0, 1, false, false, 80, false},
      {"unknown peer kind: the host sweeps later", true, 1, 0, false, false, 0, true},
      {"both kinds 1: knocking alone", false, 1, 1, false, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sweepTargets targets;
    ASSERT_TRUE(targets.above) << "no free ports on 127.0.0.2";
    rig r(c.host, c.self, c.peer);
    const_cast<pathPlan&>(r.f->plan).peer.Address = targets.peer;
    auto extra = [&] {
      std::lock_guard<std::mutex> l(r.f->mu);
      return int(r.f->extra.size());
    };
    r.f->widen(r.first);
    bool knockingAlone = !c.fanAtOnce && !c.sweepAtOnce && !c.fanLater && !c.sweepLater;
    if (knockingAlone) {
      std::this_thread::sleep_for(50ms);
    } else {
      // The task's first wait on the clock: its first run is done, or it waits to begin.
      ASSERT_TRUE(r.clock.WaitForSleepers(1, 5s));
    }
    if (c.fanAtOnce) {
      // Runs of 16 sockets with a 5 ms pause between them.
      EXPECT_EQ(extra(), 16);
      EXPECT_TRUE(r.advanceUntil(
          5ms, [&] { return extra() == 160; }, 1000))
          << extra();
      r.advanceUntil(
          5ms, [] { return false; }, 10);
      EXPECT_EQ(extra(), 160);
      continue;
    }
    EXPECT_EQ(targets.swept(), c.sweepAtOnce);
    if (c.sweepAtOnce) continue;
    EXPECT_EQ(extra(), 0);
    if (knockingAlone) {
      // Nothing sleeps: no widening task at all.
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(r.clock.Sleepers(), 0u);
      continue;
    }
    r.step(2499ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(extra(), 0);
    EXPECT_FALSE(targets.swept());
    r.step(1ms);
    if (c.sweepLater) {
      EXPECT_TRUE(eventually([&] { return targets.swept(); }));
      continue;
    }
    // The first run, then the clock holds the fan until it moves on.
    EXPECT_TRUE(eventually([&] { return extra() >= 16; })) << extra();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(extra(), 16);
    EXPECT_TRUE(r.advanceUntil(
        5ms, [&] { return extra() == c.fanLater; }, 1000))
        << extra();
    r.advanceUntil(
        5ms, [] { return false; }, 10);
    EXPECT_EQ(extra(), c.fanLater);
  }
}

// Two finders on loopback that know each other's sockets.
struct pair {
  std::shared_ptr<quic::Transport> hostTr, viewerTr;
  quic::Certificate hostCert = peerIdentity().value, viewerCert = peerIdentity().value;
  pathPlan host, viewer;
  pair(rendezvous::NAT hostSelf, rendezvous::NAT viewerSelf) {
    hostTr = quic::Transport::New(quic::OpenUDPSocket(loop()).value, true).value;
    viewerTr = quic::Transport::New(quic::OpenUDPSocket(loop()).value, true).value;
    auto key = pathKey(hostCert.der, viewerCert.der);
    std::vector<std::string> protos = {"test/1"};
    host = planFor(true, key);
    host.self = hostSelf;
    host.peer = {viewerTr->LocalAddr(), viewerCert.der, {}, viewerSelf};
    host.tls = directTLS(hostCert, viewerCert.der, true, protos);
    viewer = planFor(false, key);
    viewer.self = viewerSelf;
    viewer.peer = {hostTr->LocalAddr(), hostCert.der, {}, hostSelf};
    viewer.tls = directTLS(viewerCert, hostCert.der, false, protos);
  }
  ~pair() {
    (void)hostTr->Close();
    (void)viewerTr->Close();
  }
};

TEST(FindPath, BothSidesClaimOneConnection) {
  // The host's view of the viewer's kind is 1 so it does not sweep the loopback ports.
  struct {
    const char* what;
    rendezvous::NAT hostSelf, viewerSelf;
  } cases[] = {{"knocking", 1, 1}, {"the viewer fans: many dials, one path", 1, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pair p(c.hostSelf, c.viewerSelf);
    p.host.peer.NAT = 1;
    base::Result<directPath> h, v;
    std::thread ht([&] { h = findPath(base::Background(), p.hostTr, p.host); });
    std::thread vt([&] { v = findPath(base::Background(), p.viewerTr, p.viewer); });
    ht.join();
    vt.join();
    ASSERT_FALSE(h.err) << h.err.Message();
    ASSERT_FALSE(v.err) << v.err.Message();
    // The two ends of one connection: a byte each way on the greeted stream.
    uint8_t b = 7;
    ASSERT_FALSE(v.value.stream->Write(base::ByteView(&b, 1)).err);
    uint8_t got = 0;
    ASSERT_FALSE(base::ReadFull(*h.value.stream, base::MutableByteView(&got, 1)));
    EXPECT_EQ(got, 7);
    (void)v.value.conn->CloseWithError(0, "end");
    (void)h.value.conn->CloseWithError(0, "end");
    v.value.Close();
    h.value.Close();
  }
}

TEST(FindPath, HostGreetings) {
  pair p(1, 1);
  // A host whose peer never knocks: only hand-made connections reach its listener.
  p.host.peer.Address = loop(9);  // discard port: nobody there
  base::Result<directPath> h;
  std::thread ht([&] { h = findPath(base::Background(), p.hostTr, p.host); });
  std::this_thread::sleep_for(100ms);
  auto dialHost = [&](uint8_t greetingByte) {
    auto [d, err] =
        quic::DialAddr(base::Background(), p.hostTr->LocalAddr(), p.viewer.tls, sessionConfig());
    EXPECT_FALSE(err) << err.Message();
    if (err) return d;
    auto [s, serr] = d.conn->OpenStreamSync(base::Background());
    EXPECT_FALSE(serr);
    (void)s->Write(base::ByteView(&greetingByte, 1));
    return d;
  };
  // Two viewers ready at once, and one that greets with another byte.
  auto connect = [&] {
    auto [d, err] =
        quic::DialAddr(base::Background(), p.hostTr->LocalAddr(), p.viewer.tls, sessionConfig());
    EXPECT_FALSE(err) << err.Message();
    auto [s, serr] = d.conn->OpenStreamSync(base::Background());
    EXPECT_FALSE(serr);
    return std::make_pair(d, s);
  };
  auto wrong = dialHost(0x02);
  auto a = connect(), b = connect();
  (void)a.second->Write(base::ByteView(&greeting, 1));
  (void)b.second->Write(base::ByteView(&greeting, 1));
  ht.join();
  ASSERT_FALSE(h.err) << h.err.Message();
  auto reason = [](const std::shared_ptr<quic::Connection>& c) -> std::string {
    if (!c->Context().WaitUntil(base::SteadyClock::now() + 3s)) return "open";
    auto* e = base::As<quic::ApplicationError>(c->Context().Cause());
    return e ? e->reason : c->Context().Cause().Message();
  };
  EXPECT_EQ(reason(wrong.conn), "unused");
  // One of the two is the path; the other is closed as unused.
  bool aWon = h.value.conn->RemoteAddr().Port() == a.first.conn->LocalAddr().Port();
  auto& loser = aWon ? b.first.conn : a.first.conn;
  EXPECT_EQ(reason(loser), "unused");
  EXPECT_FALSE((aWon ? a.first.conn : b.first.conn)->Context().IsDone());
  (void)h.value.conn->CloseWithError(0, "end");
  h.value.Close();
}

TEST(FindPath, OneDialPerAddressAndSocket) {
  rig r(false, 1, 1);
  pathSocket& s = *r.first;
  quic::Addr to = r.peer.addr();  // a sink: the handshake never completes
  std::thread t([&] { r.f->dial(r.first, to); });
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> l(s.mu);
    return s.dialing.count(to.String()) > 0;
  }));
  r.f->dial(r.first, to);  // returns at once
  EXPECT_EQ(r.f->dials.load(), 1);
  r.f->stop();
  t.join();
  // A failed dial can be tried again.
  std::lock_guard<std::mutex> l(s.mu);
  EXPECT_EQ(s.dialing.count(to.String()), 0u);
}

TEST(FindPath, GivesUpWithNoDirectPath) {
  pair p(1, 1);
  p.viewer.peer.Address = loop(9);  // nobody answers
  pathTimings t;
  t.easyLimit = 400ms;
  auto t0 = base::SteadyClock::now();
  auto r = findPath(base::Background(), p.viewerTr, p.viewer, base::SystemClock(), t);
  EXPECT_TRUE(base::Is(r.err, ErrNoPath)) << r.err.Message();
  EXPECT_LT(base::SteadyClock::now() - t0, 2s);
  // The caller's own end is reported as such.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 100ms);
  r = findPath(ctx, p.viewerTr, p.viewer);
  cancel();
  EXPECT_TRUE(base::Is(r.err, base::ErrDeadlineExceeded)) << r.err.Message();
}

}  // namespace
}  // namespace attended
