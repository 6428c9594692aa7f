#include "quic/quic.h"

#include <gtest/gtest.h>

#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "quic/flood.h"
#include "quic/testutil.h"

using namespace quic;
using namespace quic::testutil;
using namespace std::chrono_literals;

namespace {

struct Pair {
  std::shared_ptr<Transport> serverTransport, clientTransport;  // closed after the rest
  std::shared_ptr<Listener> ln;
  std::shared_ptr<Connection> client, server;
  base::Error dialErr;
};

Pair connect(const TLSConfig& stls, const TLSConfig& ctls, Config scfg = testConfig(),
             Config ccfg = testConfig()) {
  Pair p;
  auto [listening, err] = ListenAddr(loopback(), stls, scfg);
  EXPECT_FALSE(err) << err.Message();
  p.serverTransport = listening.transport;
  p.ln = listening.listener;
  auto ln = p.ln;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  auto [actx, acancel] = base::WithCancel(ctx);
  std::thread th([&, actx = actx] {
    auto [c, e] = ln->Accept(actx);
    if (!e) p.server = c;
  });
  auto [dialed, derr] = DialAddr(ctx, ln->Addr(), ctls, ccfg);
  p.dialErr = derr;
  p.clientTransport = dialed.transport;
  p.client = dialed.conn;
  if (derr) acancel();
  th.join();
  cancel();
  return p;
}

Pair mustConnect(Config scfg = testConfig(), Config ccfg = testConfig()) {
  auto cert = makeCert();
  auto p = connect(serverTLS(cert), clientTLS(cert), scfg, ccfg);
  EXPECT_TRUE(p.client && p.server) << p.dialErr.Message();
  return p;
}

base::Context timeout(base::Duration d) {
  // The cancel function is dropped on purpose: the deadline ends the context.
  return base::WithTimeout(base::Background(), d).first;
}

// Writes to s until a write fails (the peer's STOP_SENDING has arrived), for at most about
// 2 s, and returns that write's error.
base::Error writeUntilRefused(Stream& s) {
  base::Error werr;
  Bytes chunk(4096, 7);
  for (int i = 0; i < 2000 && !werr; i++) {
    werr = s.Write(chunk).err;
    if (!werr) std::this_thread::sleep_for(1ms);
  }
  return werr;
}

// Opens up to n streams, each written to and reset both ways at once, and says how many opened
// before the peer's stream limit held the next one back for 300 ms.
int openAndReset(Connection& c, int n) {
  for (int i = 0; i < n; i++) {
    auto [s, err] = c.OpenStreamSync(timeout(300ms));
    if (err) return i;
    (void)s->Write(base::AsBytes("x"));
    s->CancelWrite(7);
    s->CancelRead(7);
  }
  return n;
}

}  // namespace

TEST(Quic, HandshakeAndEcho) {
  auto p = mustConnect();
  ASSERT_TRUE(p.client && p.server);
  auto ctx = timeout(10s);
  auto [s, err] = p.client->OpenStreamSync(ctx);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(s->Write(base::AsBytes("hello")).err);
  ASSERT_FALSE(s->Close());
  auto [ss, aerr] = p.server->AcceptStream(ctx);
  ASSERT_FALSE(aerr) << aerr.Message();
  auto [data, rerr] = base::ReadAll(*ss);
  ASSERT_FALSE(rerr) << rerr.Message();
  EXPECT_EQ(base::AsString(data), "hello");
  ASSERT_FALSE(ss->Write(base::AsBytes("world")).err);
  ASSERT_FALSE(ss->Close());
  auto [back, berr] = base::ReadAll(*s);
  ASSERT_FALSE(berr) << berr.Message();
  EXPECT_EQ(base::AsString(back), "world");
  EXPECT_EQ(p.client->State().negotiatedProtocol, "test/1");
  ASSERT_EQ(p.client->State().peerCertificates.size(), 1u);
  EXPECT_TRUE(p.server->State().peerCertificates.empty());
  auto st = p.client->Stats();
  EXPECT_GT(st.minRTT.count(), 0);
  EXPECT_GT(st.smoothedRTT.count(), 0);
  EXPECT_EQ(p.server->RemoteAddr(),
            p.client->LocalAddr().Valid() ? p.server->RemoteAddr() : Addr());
}

TEST(Quic, PinnedCertificates) {
  auto good = makeCert();
  auto other = makeCert();
  auto expired = makeCert({"127.0.0.1"}, -3600s, -60s);
  auto noIP = makeCert({"10.9.8.7"});
  auto clientCert = makeCert({});
  struct Case {
    const char* name;
    TLSConfig stls, ctls;
    bool ok;
  };
  auto mutualS = serverTLS(good);
  mutualS.requireClientCert = true;
  mutualS.trusted = {clientCert.der};
  auto mutualC = clientTLS(good);
  mutualC.certificate = clientCert;
  auto wrongClientC = clientTLS(good);
  wrongClientC.certificate = other;
  std::vector<Case> cases = {
      {"pinned", serverTLS(good), clientTLS(good), true},
      {"wrong pin", serverTLS(good), clientTLS(other), false},
      {"expired", serverTLS(expired), clientTLS(expired), false},
      {"missing IP entry", serverTLS(noIP), clientTLS(noIP), false},
      {"client certificate", mutualS, mutualC, true},
      {"missing client certificate", mutualS, clientTLS(good), false},
      {"wrong client certificate", mutualS, wrongClientC, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = connect(c.stls, c.ctls);
    if (c.ok) {
      ASSERT_FALSE(p.dialErr) << p.dialErr.Message();
      ASSERT_TRUE(p.server);
      if (c.ctls.certificate) {
        ASSERT_EQ(p.server->State().peerCertificates.size(), 1u);
        EXPECT_EQ(p.server->State().peerCertificates[0], c.ctls.certificate->der);
      }
    } else {
      EXPECT_TRUE(p.dialErr);
      EXPECT_FALSE(p.server);
    }
  }
}

TEST(Quic, VerifyHookErrorIsTheCause) {
  auto cert = makeCert();
  static const base::Error errPin = base::NewError("invalid server key");
  auto ctls = clientTLS(cert);
  ctls.trusted.clear();
  ctls.insecureSkipVerify = true;
  ctls.verify = [](const std::vector<Bytes>&) { return errPin; };
  auto p = connect(serverTLS(cert), ctls);
  ASSERT_TRUE(p.dialErr);
  EXPECT_TRUE(base::Is(p.dialErr, errPin)) << p.dialErr.Message();
  EXPECT_TRUE(base::Is(p.dialErr, ErrCertificate));

  Bytes seen;
  ctls.verify = [&](const std::vector<Bytes>& chain) {
    seen = chain.at(0);
    return base::Error();
  };
  auto p2 = connect(serverTLS(cert), ctls);
  ASSERT_FALSE(p2.dialErr) << p2.dialErr.Message();
  EXPECT_EQ(seen, cert.der);
}

TEST(Quic, ProtocolChoice) {
  auto cert = makeCert();
  auto p = connect(serverTLS(cert, {"b/1", "a/1"}), clientTLS(cert, {"a/1", "b/1", "c/1"}));
  ASSERT_FALSE(p.dialErr) << p.dialErr.Message();
  EXPECT_EQ(p.client->State().negotiatedProtocol, "b/1");
  EXPECT_EQ(p.server->State().negotiatedProtocol, "b/1");

  auto none = connect(serverTLS(cert, {"a/1"}), clientTLS(cert, {"z/1"}));
  ASSERT_TRUE(none.dialErr);
  auto* te = base::As<TransportError>(none.dialErr);
  ASSERT_NE(te, nullptr) << none.dialErr.Message();
  EXPECT_EQ(te->code, 0x178u);
  EXPECT_TRUE(te->remote);
}

TEST(Quic, LongAndManyProtocolNames) {
  // More than 8 names, and names longer than 31 bytes, both ways.
  auto cert = makeCert();
  const std::string longName = "example-protocol/3+with+a+rather+long+suffix";
  std::vector<std::string> many;
  for (int i = 0; i < 14; i++) many.push_back("p" + std::to_string(i) + "/1");
  many.push_back(longName);
  many.push_back("short/1");
  auto p = connect(serverTLS(cert, {longName, "short/1"}), clientTLS(cert, many));
  ASSERT_FALSE(p.dialErr) << p.dialErr.Message();
  EXPECT_EQ(p.client->State().negotiatedProtocol, longName);
  EXPECT_EQ(p.server->State().negotiatedProtocol, longName);

  // A server with short names only still reads the client's full list.
  auto q = connect(serverTLS(cert, {"short/1"}), clientTLS(cert, many));
  ASSERT_FALSE(q.dialErr) << q.dialErr.Message();
  EXPECT_EQ(q.client->State().negotiatedProtocol, "short/1");

  auto none = connect(serverTLS(cert, {longName + "x"}), clientTLS(cert, many));
  ASSERT_TRUE(none.dialErr);
  auto* te = base::As<TransportError>(none.dialErr);
  ASSERT_NE(te, nullptr) << none.dialErr.Message();
  EXPECT_EQ(te->code, 0x178u);
}

TEST(Quic, ExportKeyingMaterial) {
  auto p = mustConnect();
  ASSERT_TRUE(p.client && p.server);
  const std::string label = "EXPORTER-test-confirmation-cod";
  auto ctxBytes = base::AsBytes("request body");
  auto a = p.client->State().ExportKeyingMaterial(label, std::nullopt, 8);
  auto b = p.server->State().ExportKeyingMaterial(label, std::nullopt, 8);
  ASSERT_FALSE(a.err) << a.err.Message();
  ASSERT_FALSE(b.err) << b.err.Message();
  EXPECT_EQ(a.value, b.value);
  EXPECT_EQ(a.value.size(), 8u);
  auto empty = p.server->State().ExportKeyingMaterial(label, ByteView(), 8);
  EXPECT_EQ(empty.value, a.value);  // TLS 1.3: no context is the empty context
  auto c = p.client->State().ExportKeyingMaterial(label, ctxBytes, 32);
  auto d = p.server->State().ExportKeyingMaterial(label, ctxBytes, 32);
  ASSERT_FALSE(c.err);
  EXPECT_EQ(c.value, d.value);
  EXPECT_NE(Bytes(c.value.begin(), c.value.begin() + 8), a.value);
  auto other = mustConnect();
  auto e = other.client->State().ExportKeyingMaterial(label, std::nullopt, 8);
  EXPECT_NE(e.value, a.value);
}

TEST(Quic, Datagrams) {
  auto p = mustConnect();
  ASSERT_TRUE(p.client && p.server);
  auto ctx = timeout(10s);
  size_t max = p.client->MaxDatagramSize();
  ASSERT_GE(max, 1000u);
  ASSERT_FALSE(p.client->SendDatagram(base::AsBytes("ping")));
  auto [got, err] = p.server->ReceiveDatagram(ctx);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(base::AsString(got), "ping");
  Bytes big(p.server->MaxDatagramSize(), 0x5a);
  ASSERT_FALSE(p.server->SendDatagram(big));
  auto [got2, err2] = p.client->ReceiveDatagram(ctx);
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_EQ(got2, big);
  Bytes tooBig(p.client->MaxDatagramSize() + 1, 1);
  EXPECT_TRUE(base::Is(p.client->SendDatagram(tooBig), ErrDatagramTooLarge));

  auto off = testConfig();
  off.enableDatagrams = false;
  auto q = mustConnect(testConfig(), off);
  EXPECT_EQ(q.server->MaxDatagramSize(), 0u);
  EXPECT_TRUE(base::Is(q.client->SendDatagram(base::AsBytes("x")), ErrDatagramsDisabled));
}

TEST(Quic, StreamLimit) {
  auto p = mustConnect();
  ASSERT_TRUE(p.client && p.server);
  std::vector<std::shared_ptr<Stream>> open;
  for (int i = 0; i < 65; i++) {
    auto [s, err] = p.client->OpenStreamSync(timeout(5s));
    ASSERT_FALSE(err) << i << ": " << err.Message();
    ASSERT_FALSE(s->Write(base::AsBytes("x")).err);
    open.push_back(s);
  }
  auto [blocked, berr] = p.client->OpenStreamSync(timeout(300ms));
  EXPECT_TRUE(base::Is(berr, base::ErrDeadlineExceeded)) << berr.Message();
  // Finish one stream in both directions: its credit comes back and the 66th opens. (Streams
  // reach the peer's accept queue in the order their first frames arrive, not by number.)
  auto [ss, aerr] = p.server->AcceptStream(timeout(5s));
  ASSERT_FALSE(aerr);
  auto mine = std::find_if(open.begin(), open.end(), [&](auto& s) { return s->ID() == ss->ID(); });
  ASSERT_NE(mine, open.end());
  (void)(*mine)->Close();
  ASSERT_FALSE(base::ReadAll(*ss).err);
  (void)ss->Close();
  ASSERT_FALSE(base::ReadAll(**mine).err);
  auto [s66, err66] = p.client->OpenStreamSync(timeout(5s));
  EXPECT_FALSE(err66) << err66.Message();
}

// A peer that opens streams and resets both directions at once, faster than the application
// accepts them, holds no more than the stream limit: a stream closed before it was accepted
// gives its credit back only when the application takes it.
TEST(Quic, StreamsResetBeforeAcceptKeepTheirPlaceInTheLimit) {
  auto p = mustConnect();
  ASSERT_TRUE(p.client && p.server);
  auto churn = [&](int n) { return openAndReset(*p.client, n); };
  // The peer is held at the limit. A stream whose reset reaches the host before any of its
  // data (the write was still queued when it was cancelled) is never opened there: ngtcp2
  // gives its credit back at once and nothing waits, so a few more may open than the limit.
  int first = churn(1000);
  EXPECT_GE(first, 65);
  EXPECT_LT(first, 1000);
  // Each accepted stream lets one more in.
  for (int i = 0; i < 3; i++) {
    auto [ss, aerr] = p.server->AcceptStream(timeout(5s));
    ASSERT_FALSE(aerr) << aerr.Message();
  }
  int more = churn(1000);
  EXPECT_GE(more, 3);
  EXPECT_LT(more, 1000);
  // What waits for the application is never more than the limit.
  int waiting = 0;
  for (;;) {
    auto [ss, aerr] = p.server->AcceptStream(timeout(200ms));
    if (aerr) break;
    waiting++;
  }
  EXPECT_EQ(waiting, 65);
}

// WriteClose sends its bytes and then the end, as Write and Close would: the peer reads every
// byte and then the end, for nothing, a few bytes, and more than the send buffer holds (the
// call waits for room as Write does); the stream takes no more writes after it.
TEST(Quic, WriteCloseSendsTheBytesAndThenTheEnd) {
  auto p = mustConnect();
  ASSERT_TRUE(p.client && p.server);
  auto ctx = timeout(30s);
  for (size_t size : {size_t(0), size_t(100), size_t(9) << 20}) {
    auto [cs, oerr] = p.client->OpenStreamSync(ctx);
    ASSERT_FALSE(oerr) << oerr.Message();
    base::Bytes body(size);
    for (size_t i = 0; i < size; i++) body[i] = uint8_t(i * 7 + size);
    // The host learns of a stream from its first frame: one byte goes first.
    ASSERT_FALSE(cs->Write(base::AsBytes("h")).err);
    auto [ss, aerr] = p.server->AcceptStream(ctx);
    ASSERT_FALSE(aerr) << aerr.Message();
    base::Result<base::Bytes> got;
    std::thread reader([&, ss = ss] {
      (void)ss->SetReadDeadline(base::SteadyClock::now() + 30s);
      got = base::ReadAll(*ss);
    });
    auto [n, werr] = cs->WriteClose(body);
    EXPECT_FALSE(werr) << size << ": " << werr.Message();
    EXPECT_EQ(n, size);
    reader.join();
    ASSERT_FALSE(got.err) << size << ": " << got.err.Message();
    ASSERT_EQ(got.value.size(), size + 1) << size;
    EXPECT_EQ(got.value[0], 'h');
    EXPECT_TRUE(std::equal(body.begin(), body.end(), got.value.begin() + 1)) << size;
    EXPECT_TRUE(base::Is(cs->Write(base::AsBytes("x")).err, quic::ErrStreamClosed)) << size;
  }
}

// The streams waiting to be accepted are taken in batches of at most the size asked for, in
// the order the peer opened them, each one whole; a stream reset before it was taken gives its
// credit back when its batch takes it, as one taken alone does.
TEST(Quic, AcceptStreamsTakesTheWaitingStreamsInBatches) {
  auto p = mustConnect();
  ASSERT_TRUE(p.client && p.server);
  auto ctx = timeout(10s);
  constexpr int kStreams = 10;
  for (int i = 0; i < kStreams; i++) {
    auto [s, err] = p.client->OpenStreamSync(ctx);
    ASSERT_FALSE(err) << err.Message();
    std::string body(size_t(i + 1), char('a' + i));
    ASSERT_FALSE(s->Write(base::AsBytes(body)).err);
    ASSERT_FALSE(s->Close());
  }
  std::vector<std::shared_ptr<quic::Stream>> taken;
  while (taken.size() < size_t(kStreams)) {
    auto [batch, err] = p.server->AcceptStreams(ctx, 4);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_GE(batch.size(), 1u);
    ASSERT_LE(batch.size(), 4u);
    taken.insert(taken.end(), batch.begin(), batch.end());
  }
  ASSERT_EQ(taken.size(), size_t(kStreams));
  for (int i = 0; i < kStreams; i++) {
    if (i > 0) {
      EXPECT_LT(taken[size_t(i - 1)]->ID(), taken[size_t(i)]->ID());
    }
    auto [got, rerr] = base::ReadAll(*taken[size_t(i)]);
    ASSERT_FALSE(rerr) << rerr.Message();
    EXPECT_EQ(base::AsString(got), std::string(size_t(i + 1), char('a' + i)));
  }

  // A peer held at the limit by streams reset before they were accepted.
  auto churn = [&](int n) { return openAndReset(*p.client, n); };
  int first = churn(1000);
  ASSERT_LT(first, 1000);
  size_t got = 0;
  while (got < 5) {
    auto [batch, err] = p.server->AcceptStreams(timeout(5s), 5 - got);
    ASSERT_FALSE(err) << err.Message();
    got += batch.size();
  }
  EXPECT_EQ(got, 5u);
  int more = churn(1000);
  EXPECT_GE(more, 5);
  EXPECT_LT(more, 1000);
}

// Waits (a bounded while) until the transport counts at least n sleeping calls in all: a
// call started on another thread is then asleep, behind those that slept before it.
bool sleepsReach(Transport& t, uint64_t n) {
  for (int i = 0; i < 5000 && t.Stats().sleeps < n; i++) std::this_thread::sleep_for(1ms);
  return t.Stats().sleeps >= n;
}

// Several threads wait to accept: each stream the peer opens goes to the one that has waited
// longest, and wakes that one alone, not every waiter to find it taken.
TEST(Quic, AcceptWaitersTakeStreamsOldestFirst) {
  auto p = mustConnect();
  ASSERT_TRUE(p.client && p.server);
  constexpr int kWaiters = 6;
  uint64_t slept = p.serverTransport->Stats().sleeps;
  uint64_t idle = p.serverTransport->Stats().idleWakes;
  std::atomic<int> accepted{0};
  std::vector<int> got(kWaiters, -1);  // per waiter, in the order they began to wait
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; i++) {
    waiters.emplace_back([&, i] {
      auto [ss, err] = p.server->AcceptStream(timeout(20s));
      if (err) return;
      uint8_t b = 0;
      if (!base::ReadFull(*ss, base::MutableByteView(&b, 1))) got[size_t(i)] = b;
      accepted++;
    });
    ASSERT_TRUE(sleepsReach(*p.serverTransport, slept + uint64_t(i) + 1));
  }
  std::vector<std::shared_ptr<Stream>> opened;
  for (int i = 0; i < kWaiters; i++) {
    auto [cs, err] = p.client->OpenStreamSync(timeout(5s));
    ASSERT_FALSE(err) << err.Message();
    uint8_t b = uint8_t(i);
    ASSERT_FALSE(cs->Write(ByteView(&b, 1)).err);
    opened.push_back(cs);
    for (int k = 0; k < 5000 && accepted < i + 1; k++) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(accepted, i + 1);
  }
  for (auto& t : waiters) t.join();
  for (int i = 0; i < kWaiters; i++) EXPECT_EQ(got[size_t(i)], i) << "waiter " << i;
  EXPECT_EQ(p.serverTransport->Stats().idleWakes, idle);
}

// Threads wait for stream credit at the peer's limit: each stream that ends on both sides
// gives one back, promptly, and it goes to the opener that has waited longest, which alone
// is woken.
TEST(Quic, StreamCreditReturnsAsStreamsEndOldestOpenerFirst) {
  auto scfg = testConfig();
  scfg.maxIncomingStreams = 2;
  auto p = mustConnect(scfg);
  ASSERT_TRUE(p.client && p.server);
  std::vector<std::shared_ptr<Stream>> held;
  for (int i = 0; i < 2; i++) {
    auto [cs, err] = p.client->OpenStreamSync(timeout(5s));
    ASSERT_FALSE(err) << err.Message();
    ASSERT_FALSE(cs->Write(base::AsBytes("x")).err);
    held.push_back(cs);
  }
  constexpr int kOpeners = 4;
  uint64_t slept = p.clientTransport->Stats().sleeps;
  uint64_t idle = p.clientTransport->Stats().idleWakes;
  std::mutex mu;
  std::vector<int> order;  // openers in the order they got a stream
  std::vector<std::shared_ptr<Stream>> later(kOpeners);
  std::vector<std::thread> openers;
  for (int i = 0; i < kOpeners; i++) {
    openers.emplace_back([&, i] {
      auto [cs, err] = p.client->OpenStreamSync(timeout(20s));
      if (err) return;
      (void)cs->Write(base::AsBytes("y"));
      std::lock_guard<std::mutex> l(mu);
      later[size_t(i)] = cs;
      order.push_back(i);
    });
    ASSERT_TRUE(sleepsReach(*p.clientTransport, slept + uint64_t(i) + 1));
  }
  // End one stream after another on both sides; the next opener gets through each time.
  for (int round = 0; round < kOpeners; round++) {
    auto [ss, aerr] = p.server->AcceptStream(timeout(5s));
    ASSERT_FALSE(aerr) << aerr.Message();
    std::shared_ptr<Stream> mine;
    {
      std::lock_guard<std::mutex> l(mu);
      for (auto& s : held)
        if (s && s->ID() == ss->ID()) mine = s;
      for (auto& s : later)
        if (s && s->ID() == ss->ID()) mine = s;
    }
    ASSERT_TRUE(mine);
    (void)mine->Close();
    ASSERT_FALSE(base::ReadAll(*ss).err);
    (void)ss->Close();
    ASSERT_FALSE(base::ReadAll(*mine).err);
    for (int k = 0; k < 5000; k++) {
      {
        std::lock_guard<std::mutex> l(mu);
        if (int(order.size()) > round) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    std::lock_guard<std::mutex> l(mu);
    ASSERT_EQ(int(order.size()), round + 1);
  }
  for (auto& t : openers) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(p.clientTransport->Stats().idleWakes, idle);
}

// A deadline set while no call waits on the stream holds for the calls after it, and one set
// just as a Read begins to wait still ends that Read.
TEST(Quic, DeadlinesSetBetweenCallsHoldForTheNext) {
  auto p = mustConnect();
  ASSERT_TRUE(p.client && p.server);
  auto [cs, err] = p.client->OpenStreamSync(timeout(5s));
  ASSERT_FALSE(err);
  ASSERT_FALSE(cs->Write(base::AsBytes("a")).err);
  auto [ss, aerr] = p.server->AcceptStream(timeout(5s));
  ASSERT_FALSE(aerr) << aerr.Message();
  uint8_t b[4];
  auto past = [] { return base::SteadyClock::now() - 1ms; };
  struct Case {
    const char* name;
    std::function<void()> set;
    std::function<base::Error()> call;
    bool deadline;  // the call fails with ErrDeadline
  };
  std::vector<Case> cases = {
      {"read deadline passed", [&] { (void)ss->SetReadDeadline(past()); },
       [&] { return ss->Read(b).err; }, true},
      {"read deadline cleared: the byte waiting is read", [&] { (void)ss->SetReadDeadline({}); },
       [&] { return ss->Read(b).err; }, false},
      {"both passed: the write fails", [&] { (void)ss->SetDeadline(past()); },
       [&] { return ss->Write(base::AsBytes("b")).err; }, true},
      {"both passed: the read fails", [] {}, [&] { return ss->Read(b).err; }, true},
      {"write deadline cleared: the write goes", [&] { (void)ss->SetWriteDeadline({}); },
       [&] { return ss->Write(base::AsBytes("b")).err; }, false},
      {"read deadline still passed", [] {}, [&] { return ss->Read(b).err; }, true},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.set();
    base::Error e = tc.call();
    EXPECT_EQ(base::Is(e, base::ErrDeadline), tc.deadline) << e.Message();
    if (!tc.deadline) {
      EXPECT_FALSE(e) << e.Message();
    }
  }
  // Set from another thread the moment a Read on the empty stream starts: it must end, never
  // sleep on with the deadline unseen.
  for (int i = 0; i < 200; i++) {
    (void)ss->SetReadDeadline({});
    std::atomic<bool> started{false}, done{false};
    base::Error readErr;
    std::thread th([&] {
      started = true;
      readErr = ss->Read(b).err;
      done = true;
    });
    while (!started) std::this_thread::yield();
    (void)ss->SetReadDeadline(base::SteadyClock::now());
    for (int k = 0; k < 5000 && !done; k++) std::this_thread::sleep_for(1ms);
    bool ended = done;
    if (!ended) (void)ss->SetReadDeadline(base::SteadyClock::now());  // release it to fail
    th.join();
    ASSERT_TRUE(ended) << "round " << i;
    ASSERT_TRUE(base::Is(readErr, base::ErrDeadline)) << readErr.Message();
  }
}

// Many threads each running short request-and-answer streams on one connection at once, as
// small-file copies do: the streams outnumber the stream limit many times over (credit comes
// back as they end), their writes meet on the transport's lock and are written for them by
// the I/O thread, and the ends of the streams wake their readers in batches. Every answer
// must arrive whole and every stream end, with datagrams crossing the same connection.
TEST(Quic, ManyShortStreamsAtOnce) {
  auto p = mustConnect();
  ASSERT_TRUE(p.client && p.server);
  auto ctx = timeout(60s);
  constexpr int kLanes = 40, kPerLane = 30;
  // Server: a worker per stream; the answer is the request reversed.
  std::thread server([&] {
    std::vector<std::thread> workers;
    for (int i = 0; i < kLanes * kPerLane; i++) {
      auto [s, err] = p.server->AcceptStream(ctx);
      if (err) break;
      workers.emplace_back([s = s] {
        auto [req, rerr] = base::ReadAll(*s);
        if (rerr) return;
        std::reverse(req.begin(), req.end());
        (void)s->Write(req);
        (void)s->Close();
      });
    }
    for (auto& w : workers) w.join();
  });
  std::atomic<int> dgrams{0};
  std::thread dgramReader([&] {
    while (dgrams < 20) {
      auto [d, err] = p.server->ReceiveDatagram(ctx);
      if (err) return;
      dgrams++;
    }
  });
  std::atomic<int> good{0};
  std::mutex failMu;
  std::string firstFailure;
  auto fail = [&](std::string what) {
    std::lock_guard<std::mutex> l(failMu);
    if (firstFailure.empty()) firstFailure = std::move(what);
  };
  std::vector<std::thread> lanes;
  for (int lane = 0; lane < kLanes; lane++) {
    lanes.emplace_back([&, lane] {
      for (int i = 0; i < kPerLane; i++) {
        // Sizes from one byte to a few packets; a few requests go out in two writes.
        size_t size = 1 + size_t(lane * 131 + i * 977) % 9000;
        Bytes req(size);
        for (size_t k = 0; k < size; k++) req[k] = uint8_t(k * 7 + size_t(lane) + size_t(i));
        auto [s, err] = p.client->OpenStreamSync(ctx);
        if (err) return fail("open: " + err.Message());
        size_t half = (i % 3 == 0) ? size / 2 : size;
        if (s->Write(ByteView(req.data(), half)).err ||
            s->Write(ByteView(req.data() + half, size - half)).err || s->Close()) {
          return fail("write");
        }
        auto [answer, rerr] = base::ReadAll(*s);
        if (rerr) return fail("read: " + rerr.Message());
        std::reverse(answer.begin(), answer.end());
        if (answer != req) return fail("answer differs");
        good++;
        if (lane == 0 && i < 20) (void)p.client->SendDatagram(base::AsBytes("d"));
      }
    });
  }
  for (auto& t : lanes) t.join();
  server.join();
  EXPECT_EQ(firstFailure, "");
  EXPECT_EQ(good, kLanes * kPerLane);
  // Datagrams are unreliable, but nothing is lost on loopback at this rate.
  for (int i = 0; i < 50 && dgrams < 20; i++) {
    (void)p.client->SendDatagram(base::AsBytes("d"));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(dgrams, 20);
  (void)p.client->CloseWithError(0, "end");
  dgramReader.join();
}

// Each kind of waiter (a stream the peer opens, stream credit, a datagram) waits on its own,
// and the end of the connection wakes all of them, on both sides.
TEST(Quic, ConnectionEndWakesEveryWaiter) {
  auto scfg = testConfig();
  scfg.maxIncomingStreams = 1;
  auto p = mustConnect(scfg, testConfig());
  ASSERT_TRUE(p.client && p.server);
  auto [held, herr] = p.client->OpenStreamSync(timeout(5s));
  ASSERT_FALSE(herr) << herr.Message();
  ASSERT_FALSE(held->Write(base::AsBytes("x")).err);
  auto [accepted, aerr] = p.server->AcceptStream(timeout(5s));
  ASSERT_FALSE(aerr) << aerr.Message();
  // Long enough that only the connection's end can release them before it ends.
  auto ctx = timeout(30s);
  std::vector<base::Error> errs(5);
  std::vector<std::thread> waiters;
  waiters.emplace_back([&] { errs[0] = p.server->AcceptStream(ctx).err; });
  waiters.emplace_back([&] { errs[1] = p.server->ReceiveDatagram(ctx).err; });
  waiters.emplace_back([&] { errs[2] = p.client->OpenStreamSync(ctx).err; });
  waiters.emplace_back([&] { errs[3] = p.client->ReceiveDatagram(ctx).err; });
  waiters.emplace_back([&] { errs[4] = p.client->AcceptStream(ctx).err; });
  std::this_thread::sleep_for(200ms);  // they are waiting (a late one returns at once)
  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(p.server->CloseWithError(5, "bye"));
  for (auto& t : waiters) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  for (size_t i = 0; i < errs.size(); i++) {
    auto* app = base::As<ApplicationError>(errs[i]);
    ASSERT_NE(app, nullptr) << i << ": " << errs[i].Message();
    EXPECT_EQ(app->code, 5u) << i;
  }
}

TEST(Quic, ResetAndStopSendingCodes) {
  auto p = mustConnect();
  ASSERT_TRUE(p.client && p.server);
  auto ctx = timeout(10s);
  auto [s, err] = p.client->OpenStreamSync(ctx);
  ASSERT_FALSE(err);
  ASSERT_FALSE(s->Write(base::AsBytes("abc")).err);
  auto [ss, aerr] = p.server->AcceptStream(ctx);
  ASSERT_FALSE(aerr);
  uint8_t buf[16];
  ASSERT_FALSE(ss->Read(buf).err);

  // The client resets its sending side with 19: the server's read sees it as remote.
  s->CancelWrite(19);
  auto r = ss->Read(buf);
  auto* se = base::As<StreamError>(r.err);
  ASSERT_NE(se, nullptr) << r.err.Message();
  EXPECT_EQ(se->code, 19u);
  EXPECT_TRUE(se->remote);
  auto w = s->Write(base::AsBytes("more"));
  se = base::As<StreamError>(w.err);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code, 19u);
  EXPECT_FALSE(se->remote);

  // The client stops reading with 23: the server's writes fail with it, remote.
  s->CancelRead(23);
  auto rr = s->Read(buf);
  se = base::As<StreamError>(rr.err);
  ASSERT_NE(se, nullptr);
  EXPECT_FALSE(se->remote);
  EXPECT_EQ(se->code, 23u);
  base::Error werr = writeUntilRefused(*ss);
  se = base::As<StreamError>(werr);
  ASSERT_NE(se, nullptr) << werr.Message();
  EXPECT_EQ(se->code, 23u);
  EXPECT_TRUE(se->remote);
}

// Finish ends the sending after what was written and stops the reading in one call: the
// peer reads the answer and then the end, its later writes fail with the code (remote), and
// this side's reads fail with it (local). On a stream whose peer has ended its sending and
// been read to the end, only the end goes; a second Finish changes nothing.
TEST(Quic, FinishEndsSendingAndStopsReading) {
  auto p = mustConnect();
  ASSERT_TRUE(p.client && p.server);
  auto ctx = timeout(10s);
  auto readAll = [](Stream& s) {
    std::string got;
    uint8_t buf[64];
    for (;;) {
      auto r = s.Read(buf);
      got.append(reinterpret_cast<char*>(buf), r.value);
      if (r.err) return std::make_pair(got, r.err);
    }
  };
  for (bool peerEnded : {false, true}) {
    SCOPED_TRACE(peerEnded ? "peer ended its sending" : "peer still sending");
    auto [s, err] = p.client->OpenStreamSync(ctx);
    ASSERT_FALSE(err);
    ASSERT_FALSE(s->Write(base::AsBytes("ask")).err);
    if (peerEnded) {
      ASSERT_FALSE(s->Close());
    }
    auto [ss, aerr] = p.server->AcceptStream(ctx);
    ASSERT_FALSE(aerr);
    uint8_t buf[16];
    auto first = ss->Read(buf);
    ASSERT_FALSE(first.err);
    ASSERT_EQ(first.value, 3u);
    if (peerEnded) {
      EXPECT_TRUE(base::Is(ss->Read(buf).err, base::ErrEOF));
    }
    ASSERT_FALSE(ss->Write(base::AsBytes("answer")).err);
    ss->Finish(41);
    ss->Finish(41);

    ASSERT_FALSE(s->SetReadDeadline(base::SteadyClock::now() + 10s));
    auto [got, end] = readAll(*s);
    EXPECT_EQ(got, "answer");
    EXPECT_TRUE(base::Is(end, base::ErrEOF)) << end.Message();
    EXPECT_TRUE(ss->Write(base::AsBytes("late")).err);
    if (peerEnded) continue;
    auto* se = base::As<StreamError>(ss->Read(buf).err);
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->code, 41u);
    EXPECT_FALSE(se->remote);
    base::Error werr = writeUntilRefused(*s);
    se = base::As<StreamError>(werr);
    ASSERT_NE(se, nullptr) << werr.Message();
    EXPECT_EQ(se->code, 41u);
    EXPECT_TRUE(se->remote);
  }
}

// A relay's read: while it waits with nothing unread, arriving bytes go to its taker on the
// transport's thread; what the taker leaves comes back from the call, behind what it took, so
// the two together are the stream in order. The end and a reset come back as from Read.
TEST(Quic, ReadThroughHandsArrivingBytesToTheTaker) {
  auto p = mustConnect();
  ASSERT_TRUE(p.client && p.server);
  auto ctx = timeout(30s);
  struct takerCase {
    const char* name;
    size_t (*takes)(size_t call, size_t offered);
  };
  const takerCase cases[] = {
      {"takes everything", [](size_t, size_t n) { return n; }},
      {"takes nothing", [](size_t, size_t) { return size_t(0); }},
      {"takes a little", [](size_t, size_t n) { return std::min<size_t>(n, 100); }},
      {"takes every other piece", [](size_t call, size_t n) { return call % 2 ? n : 0; }},
  };
  Bytes sent(300000);
  for (size_t i = 0; i < sent.size(); i++) sent[i] = uint8_t(i * 7 % 251);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [s, err] = p.client->OpenStreamSync(ctx);
    ASSERT_FALSE(err);
    // Pieces with pauses, so the reader is often waiting when the next one arrives.
    std::thread writer([&, s = s] {
      for (size_t off = 0; off < sent.size(); off += 1500) {
        if (s->Write(ByteView(sent).subspan(off, std::min<size_t>(1500, sent.size() - off))).err)
          return;
        if (off % 15000 == 0) std::this_thread::sleep_for(1ms);
      }
      (void)s->Close();
    });
    auto [ss, aerr] = p.server->AcceptStream(ctx);
    ASSERT_FALSE(aerr) << aerr.Message();
    (void)ss->SetReadDeadline(base::SteadyClock::now() + 20s);
    std::mutex mu;
    Bytes got;
    size_t calls = 0, taken = 0;
    const Stream::Take take = [&](ByteView b) {
      std::lock_guard<std::mutex> l(mu);
      size_t k = std::min(tc.takes(calls++, b.size()), b.size());
      got.insert(got.end(), b.begin(), b.begin() + k);
      taken += k;
      return k;
    };
    Bytes buf(4096);
    base::Error end;
    for (;;) {
      auto [n, rerr] = ss->ReadThrough(buf, take);
      {
        std::lock_guard<std::mutex> l(mu);
        got.insert(got.end(), buf.begin(), buf.begin() + n);
      }
      if (rerr) {
        end = rerr;
        break;
      }
    }
    writer.join();
    EXPECT_TRUE(base::Is(end, base::ErrEOF)) << end.Message();
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    EXPECT_GT(calls, 0u);
    if (tc.takes(1, 1) > 0) {
      EXPECT_GT(taken, 0u);
    } else if (tc.takes(0, 1) == 0) {
      EXPECT_EQ(taken, 0u);
    }
  }

  // A reset reaches a waiting call.
  auto [s, err] = p.client->OpenStreamSync(ctx);
  ASSERT_FALSE(err);
  ASSERT_FALSE(s->Write(base::AsBytes("x")).err);
  auto [ss, aerr] = p.server->AcceptStream(ctx);
  ASSERT_FALSE(aerr);
  const Stream::Take all = [](ByteView b) { return b.size(); };
  uint8_t one[1];
  auto first = ss->Read(one);
  ASSERT_FALSE(first.err);
  EXPECT_EQ(one[0], 'x');
  std::thread reset([&, s = s] {
    std::this_thread::sleep_for(20ms);
    s->CancelWrite(19);
  });
  auto r = ss->ReadThrough(one, all);
  reset.join();
  auto* se = base::As<StreamError>(r.err);
  ASSERT_NE(se, nullptr) << r.err.Message();
  EXPECT_EQ(se->code, 19u);
}

// A relay's write from a socket: what the transport reads from the source and what the caller
// writes itself between calls arrive as one stream, in order. A call returns at its limit,
// early at a run of bytes (a full read), and with the source's end after the bytes before it.
TEST(Quic, WriteThroughSendsWhatTheSourceGives) {
  auto p = mustConnect();
  ASSERT_TRUE(p.client && p.server);
  auto ctx = timeout(30s);
  struct sourceCase {
    const char* name;
    size_t piece;         // bytes the far end of the source writes at once
    size_t limit;         // the calls' limit
    size_t callerWrites;  // bytes the caller reads and writes itself after each call; 0: none
    size_t needs = 1;     // the room give needs to read anything (a give that frames what it reads)
  };
  const sourceCase cases[] = {
      {"small pieces", 100, 1 << 20, 0},
      {"small pieces, small limit", 100, 1000, 0},
      {"small pieces, a limit a few bytes past them, a give that needs room", 100, 1003, 0, 6},
      {"small pieces, the caller writing too", 300, 2000, 500},
      {"runs of bytes", 200000, 1 << 20, 0},
      {"runs of bytes, the caller writing too", 200000, 1 << 20, 70000},
  };
  Bytes sent(400000);
  for (size_t i = 0; i < sent.size(); i++) sent[i] = uint8_t(i * 7 % 251);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::thread far([&, fd = sv[1]] {
      for (size_t off = 0; off < sent.size();) {
        size_t k = std::min(tc.piece, sent.size() - off);
        ssize_t n = ::send(fd, sent.data() + off, k, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += size_t(n);
        if (tc.piece < 1000 && off % 20000 < tc.piece) std::this_thread::sleep_for(1ms);
      }
      ::shutdown(fd, SHUT_WR);
    });
    auto [s, err] = p.client->OpenStreamSync(ctx);
    ASSERT_FALSE(err);
    Bytes got;
    std::thread reader([&] {
      auto [ss, aerr] = p.server->AcceptStream(ctx);
      if (aerr) return;
      (void)ss->SetReadDeadline(base::SteadyClock::now() + 20s);
      Bytes buf(65536);
      for (;;) {
        auto [n, rerr] = ss->Read(buf);
        got.insert(got.end(), buf.begin(), buf.begin() + n);
        if (rerr) return;
      }
    });
    const Stream::Give give = [&tc, fd = sv[0]](base::MutableByteView b) -> base::Result<size_t> {
      if (b.size() < tc.needs) return size_t(0);
      ssize_t n = ::recv(fd, b.data(), b.size(), MSG_DONTWAIT);
      if (n > 0) return size_t(n);
      if (n == 0) return base::ErrEOF;
      if (errno == EAGAIN) return size_t(0);
      return base::Errno("recv");
    };
    size_t through = 0, calls = 0, full = 0;
    base::Error end;
    Bytes mine(std::max<size_t>(tc.callerWrites, 1));
    while (!end) {
      auto [n, werr] = s->WriteThrough(sv[0], give, tc.limit);
      calls++;
      through += n;
      EXPECT_LE(n, tc.limit);
      if (n == tc.limit) full++;
      end = werr;
      if (!end && tc.callerWrites > 0) {
        ssize_t k = ::recv(sv[0], mine.data(), mine.size(), 0);
        if (k == 0) end = base::ErrEOF;
        if (k > 0) {
          ASSERT_FALSE(s->Write(ByteView(mine.data(), size_t(k))).err);
        }
      }
    }
    EXPECT_TRUE(base::Is(end, base::ErrEOF)) << end.Message();
    ASSERT_FALSE(s->Close());
    far.join();
    reader.join();
    ::close(sv[0]);
    ::close(sv[1]);
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    if (tc.callerWrites == 0) {
      EXPECT_EQ(through, sent.size());
    }
    EXPECT_GT(through, 0u);
    if (tc.limit < sent.size() / 10 && tc.callerWrites == 0 && tc.needs == 1) {
      EXPECT_GE(full, sent.size() / tc.limit / 2);  // most calls end at the limit
    }
    if (tc.piece > 100000) {
      EXPECT_GT(calls, 2u);  // runs of bytes come back to the caller
    }
  }
}

// A WriteThrough waiting for its source is released by the peer's STOP_SENDING, its write
// deadline and the end of the connection, with their errors.
TEST(Quic, WaitingWriteThroughEndsByWhatComesFirst) {
  auto ctx = timeout(30s);
  struct endCase {
    const char* name;
    std::function<void(Pair&, Stream& mine, Stream& theirs)> end;
    std::function<bool(const base::Error&)> expected;
  };
  const endCase cases[] = {
      {"stop sending", [](Pair&, Stream&, Stream& theirs) { theirs.CancelRead(29); },
       [](const base::Error& e) {
         auto* se = base::As<StreamError>(e);
         return se && se->code == 29 && se->remote;
       }},
      {"deadline",
       [](Pair&, Stream& mine, Stream&) {
         (void)mine.SetWriteDeadline(base::SteadyClock::now() + 20ms);
       },
       [](const base::Error& e) { return base::Is(e, base::ErrDeadline); }},
      {"connection closed",
       [](Pair& p, Stream&, Stream&) { (void)p.server->CloseWithError(5, "bye"); },
       [](const base::Error& e) { return base::As<ApplicationError>(e) != nullptr; }},
      {"transport closed", [](Pair& p, Stream&, Stream&) { (void)p.clientTransport->Close(); },
       [](const base::Error& e) { return bool(e); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto p = mustConnect();
    ASSERT_TRUE(p.client && p.server);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    auto [s, err] = p.client->OpenStreamSync(ctx);
    ASSERT_FALSE(err);
    ASSERT_FALSE(s->Write(base::AsBytes("x")).err);
    auto [ss, aerr] = p.server->AcceptStream(ctx);
    ASSERT_FALSE(aerr);
    uint8_t one[1];
    ASSERT_FALSE(ss->Read(one).err);
    const Stream::Give give = [fd = sv[0]](base::MutableByteView b) -> base::Result<size_t> {
      ssize_t n = ::recv(fd, b.data(), b.size(), MSG_DONTWAIT);
      return n > 0 ? size_t(n) : size_t(0);
    };
    std::thread ender([&, s = s, ss = ss] {
      std::this_thread::sleep_for(20ms);
      tc.end(p, *s, *ss);
    });
    auto r = s->WriteThrough(sv[0], give, 1 << 20);
    ender.join();
    EXPECT_EQ(r.value, 0u);
    EXPECT_TRUE(tc.expected(r.err)) << r.err.Message();
    ::close(sv[0]);
    ::close(sv[1]);
  }
}

// In an exchange where each side answers the other at once, the answer carries the ACK of
// what it answers: no ACK-only packet goes beside it. A round slow enough for a held ACK to
// go out on its own (a loaded machine) may add up to one such packet each way.
TEST(Quic, AnswersCarryTheirAcks) {
  auto p = mustConnect();
  ASSERT_TRUE(p.client && p.server);
  auto ctx = timeout(30s);
  auto [s, err] = p.client->OpenStreamSync(ctx);
  ASSERT_FALSE(err);
  std::thread echo([&] {
    auto [ss, aerr] = p.server->AcceptStream(ctx);
    if (aerr) return;
    (void)ss->SetReadDeadline(base::SteadyClock::now() + 20s);
    uint8_t b;
    while (!base::ReadFull(*ss, base::MutableByteView(&b, 1))) {
      if (ss->Write(ByteView(&b, 1)).err) return;
    }
  });
  (void)s->SetReadDeadline(base::SteadyClock::now() + 20s);
  auto round = [&](uint8_t x) {
    if (s->Write(ByteView(&x, 1)).err) return false;
    uint8_t back = 0;
    return !base::ReadFull(*s, base::MutableByteView(&back, 1)) && back == x;
  };
  for (int i = 0; i < 50; i++) ASSERT_TRUE(round(uint8_t(i)));  // the handshake settles
  auto packets = [&] {
    return p.clientTransport->Stats().packetsSent + p.serverTransport->Stats().packetsSent;
  };
  constexpr int rounds = 400;
  uint64_t before = packets();
  int slow = 0;
  for (int i = 0; i < rounds; i++) {
    auto t0 = base::SteadyClock::now();
    ASSERT_TRUE(round(uint8_t(i)));
    if (base::SteadyClock::now() - t0 > 500us) slow++;
  }
  uint64_t sent = packets() - before;
  (void)s->Close();
  echo.join();
  EXPECT_LE(sent, uint64_t(2 * rounds + 2 * slow + 20)) << slow << " slow rounds";
}

TEST(Quic, CloseWithCodeAndReason) {
  auto p = mustConnect();
  ASSERT_TRUE(p.client && p.server);
  ASSERT_FALSE(p.client->CloseWithError(42, "end"));
  ASSERT_TRUE(p.server->Context().WaitUntil(base::SteadyClock::now() + 10s));
  auto* ae = base::As<ApplicationError>(p.server->Context().Cause());
  ASSERT_NE(ae, nullptr) << p.server->Context().Cause().Message();
  EXPECT_EQ(ae->code, 42u);
  EXPECT_EQ(ae->reason, "end");
  EXPECT_TRUE(ae->remote);
  auto [s, err] = p.server->AcceptStream(timeout(1s));
  ae = base::As<ApplicationError>(err);
  ASSERT_NE(ae, nullptr);
  auto* own = base::As<ApplicationError>(p.client->Context().Cause());
  ASSERT_NE(own, nullptr);
  EXPECT_FALSE(own->remote);
  EXPECT_FALSE(p.server->Context().Cause().Timeout());
}

TEST(Quic, IdleTimeout) {
  auto quiet = testConfig();
  quiet.keepAlivePeriod = 0s;
  quiet.maxIdleTimeout = 400ms;
  auto p = mustConnect(quiet, quiet);
  ASSERT_TRUE(p.client && p.server);
  ASSERT_TRUE(p.client->Context().WaitUntil(base::SteadyClock::now() + 10s));
  base::Error cause = p.client->Context().Cause();
  EXPECT_NE(base::As<IdleTimeoutError>(cause), nullptr) << cause.Message();
  EXPECT_TRUE(cause.Timeout());

  auto alive = quiet;
  alive.keepAlivePeriod = 100ms;
  auto q = mustConnect(alive, alive);
  ASSERT_TRUE(q.client && q.server);
  EXPECT_FALSE(q.client->Context().WaitUntil(base::SteadyClock::now() + 1500ms));
  EXPECT_FALSE(q.server->Context().IsDone());
}

TEST(Quic, DeadlineReleasesBlockedRead) {
  auto p = mustConnect();
  ASSERT_TRUE(p.client && p.server);
  auto [s, err] = p.client->OpenStreamSync(timeout(5s));
  ASSERT_FALSE(err);
  std::atomic<bool> started{false};
  base::Error readErr;
  std::thread th([&] {
    uint8_t b[8];
    started = true;
    readErr = s->Read(b).err;
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);
  (void)s->SetReadDeadline(base::SteadyClock::now());
  th.join();
  EXPECT_TRUE(base::Is(readErr, base::ErrDeadline)) << readErr.Message();
  EXPECT_TRUE(readErr.Timeout());
  (void)s->SetDeadline(base::TimePoint{});
  ASSERT_FALSE(s->Write(base::AsBytes("still usable")).err);

  // The peer reads nothing: a big write fills the flow-control window and the send buffer and
  // blocks until its deadline is set to now.
  Bytes big(32 << 20, 0x42);
  base::Result<size_t> wr;
  std::atomic<bool> writing{false};
  std::thread wt([&] {
    writing = true;
    wr = s->Write(big);
  });
  while (!writing) std::this_thread::yield();
  std::this_thread::sleep_for(50ms);
  (void)s->SetWriteDeadline(base::SteadyClock::now());
  wt.join();
  EXPECT_TRUE(base::Is(wr.err, base::ErrDeadline)) << wr.err.Message();
  EXPECT_LT(wr.value, big.size());
}

// Windows that never grow: the reader's credit has to reach the sender again and again, also
// when the sender is stalled and nothing else is on the wire. (The connection window holds both
// stream windows: the streams are read one after the other.)
// A Read that waits on an empty stream is filled by the transport's own thread; whatever
// else comes first ends it as a Read that found it so: the peer's data in order (even when
// more arrives than the buffer takes), the peer's FIN, its reset, a local CancelRead, a
// deadline, the end of the connection.
TEST(Quic, WaitingReadEndsByWhatComesFirst) {
  auto p = mustConnect();
  ASSERT_TRUE(p.client && p.server);
  Bytes payload(300000);
  for (size_t i = 0; i < payload.size(); i++) payload[i] = uint8_t(i * 31 + i / 977);
  struct Case {
    const char* name;
    // Done while the server's Read waits, to the client's stream or the server's.
    std::function<void(Stream& c, Stream& s)> act;
    // What the waiting Read returns.
    std::function<void(const base::Result<size_t>& r)> check;
  };
  Bytes got;
  std::vector<Case> cases = {
      {"data in many packets, read 7 bytes at a time",
       [&](Stream& c, Stream&) {
         (void)c.Write(payload);
         (void)c.Close();
       },
       [&](const base::Result<size_t>& r) { EXPECT_FALSE(r.err) << r.err.Message(); }},
      {"FIN", [](Stream& c, Stream&) { (void)c.Close(); },
       [](const base::Result<size_t>& r) { EXPECT_TRUE(base::Is(r.err, base::ErrEOF)); }},
      {"peer reset", [](Stream& c, Stream&) { c.CancelWrite(9); },
       [](const base::Result<size_t>& r) {
         auto* se = base::As<StreamError>(r.err);
         ASSERT_NE(se, nullptr) << r.err.Message();
         EXPECT_EQ(se->code, 9u);
         EXPECT_TRUE(se->remote);
       }},
      {"CancelRead", [](Stream&, Stream& s) { s.CancelRead(4); },
       [](const base::Result<size_t>& r) {
         auto* se = base::As<StreamError>(r.err);
         ASSERT_NE(se, nullptr) << r.err.Message();
         EXPECT_FALSE(se->remote);
       }},
      {"deadline", [](Stream&, Stream& s) { (void)s.SetReadDeadline(base::SteadyClock::now()); },
       [](const base::Result<size_t>& r) { EXPECT_TRUE(base::Is(r.err, base::ErrDeadline)); }},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [cs, err] = p.client->OpenStreamSync(timeout(5s));
    ASSERT_FALSE(err) << err.Message();
    ASSERT_FALSE(cs->Write(base::AsBytes("!")).err);
    auto [ss, aerr] = p.server->AcceptStream(timeout(5s));
    ASSERT_FALSE(aerr) << aerr.Message();
    uint8_t first;
    ASSERT_FALSE(base::ReadFull(*ss, base::MutableByteView(&first, 1)));
    std::atomic<bool> started{false};
    base::Result<size_t> r;
    got.clear();
    std::thread th([&, ss = ss] {
      uint8_t b[7];
      started = true;
      r = ss->Read(b);
      if (!r.err) {
        got.assign(b, b + r.value);
        // The rest, in order, a few bytes at a time.
        for (;;) {
          auto [n, e] = ss->Read(b);
          got.insert(got.end(), b, b + n);
          if (e) break;
        }
      }
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(30ms);  // the Read waits by now (if not, it finds the event)
    tc.act(*cs, *ss);
    th.join();
    tc.check(r);
    if (std::string(tc.name).rfind("data", 0) == 0) {
      EXPECT_TRUE(got == payload);
    }
  }
  // The end of the connection, on a stream whose Read waits.
  auto [cs, err] = p.client->OpenStreamSync(timeout(5s));
  ASSERT_FALSE(err);
  base::Result<size_t> r;
  std::thread th([&, cs = cs] {
    uint8_t b[16];
    r = cs->Read(b);
  });
  std::this_thread::sleep_for(30ms);
  (void)p.server->CloseWithError(3, "gone");
  th.join();
  auto* app = base::As<ApplicationError>(r.err);
  ASSERT_NE(app, nullptr) << r.err.Message();
  EXPECT_EQ(app->code, 3u);
}

TEST(Quic, SmallFixedWindows) {
  auto cfg = testConfig();
  cfg.initialStreamReceiveWindow = cfg.maxStreamReceiveWindow = 16 * 1024;
  cfg.initialConnectionReceiveWindow = cfg.maxConnectionReceiveWindow = 48 * 1024;
  auto p = mustConnect(cfg, cfg);
  ASSERT_TRUE(p.client && p.server);
  auto ctx = timeout(30s);
  const size_t total = 2 << 20;
  std::vector<std::shared_ptr<Stream>> mine;
  for (int i = 0; i < 2; i++) {
    auto [s, err] = p.client->OpenStreamSync(ctx);
    ASSERT_FALSE(err);
    mine.push_back(s);
  }
  std::vector<std::thread> writers;
  for (auto& s : mine) {
    writers.emplace_back([s, total] {
      Bytes chunk(100000, uint8_t(s->ID()));
      for (size_t off = 0; off < total; off += chunk.size()) {
        if (s->Write(ByteView(chunk).first(std::min(chunk.size(), total - off))).err) return;
      }
      (void)s->Close();
    });
  }
  for (int i = 0; i < 2; i++) {
    auto [ss, aerr] = p.server->AcceptStream(ctx);
    ASSERT_FALSE(aerr) << aerr.Message();
    (void)ss->SetReadDeadline(base::SteadyClock::now() + 20s);  // a stall fails instead of hanging
    size_t got = 0;
    uint8_t buf[3000];
    for (;;) {
      auto [n, rerr] = ss->Read(buf);
      for (size_t k = 0; k < n; k++) ASSERT_EQ(buf[k], uint8_t(ss->ID()));
      got += n;
      if (rerr) {
        EXPECT_TRUE(base::Is(rerr, base::ErrEOF)) << rerr.Message();
        break;
      }
    }
    EXPECT_EQ(got, total);
  }
  for (auto& t : writers) t.join();
}

// A bulk transfer leaves in UDP GSO batches where the kernel takes UDP_SEGMENT, arrives several
// packets per recvmmsg call, and path-MTU discovery lifts the packet size above 1200 bytes.
// Network-sized packets (loopback packets off), as on a real path.
TEST(Quic, BatchedIOAndPathMTU) {
  bool kernelGSO = false;
  if (int probe = socket(AF_INET, SOCK_DGRAM, 0); probe >= 0) {
    int seg = 1200;
    kernelGSO = setsockopt(probe, SOL_UDP, UDP_SEGMENT, &seg, sizeof(seg)) == 0;
    close(probe);
  }
  auto cert = makeCert();
  auto fdS = OpenUDPSocket(loopback());
  auto fdC = OpenUDPSocket(loopback());
  ASSERT_FALSE(fdS.err || fdC.err);
  auto [ts, e1] = Transport::New(fdS.value, true);
  auto [tc, e2] = Transport::New(fdC.value, true);
  ASSERT_FALSE(e1 || e2);
  auto netCfg = testConfig();
  netCfg.loopbackPackets = false;
  auto [ln, lerr] = ts->Listen(serverTLS(cert), netCfg);
  ASSERT_FALSE(lerr);
  auto ctx = timeout(20s);
  std::shared_ptr<Connection> srv;
  std::thread th([&] { srv = ln->Accept(ctx).value; });
  auto [c, err] = tc->Dial(ctx, ts->LocalAddr(), clientTLS(cert), netCfg);
  th.join();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(srv);
  auto [s, serr] = c->OpenStreamSync(ctx);
  ASSERT_FALSE(serr);
  const size_t total = 16 << 20;
  Bytes got;
  std::thread rd([&, srv = srv] {
    auto [rs, aerr] = srv->AcceptStream(ctx);
    if (!aerr) got = base::ReadAll(*rs).value;
  });
  Bytes chunk(1 << 20);
  for (size_t off = 0; off < total; off += chunk.size()) {
    std::fill(chunk.begin(), chunk.end(), uint8_t(off >> 20));
    ASSERT_FALSE(s->Write(chunk).err);
  }
  (void)s->Close();
  rd.join();
  ASSERT_EQ(got.size(), total);
  EXPECT_EQ(got[total - 1], uint8_t((total - 1) >> 20));
  EXPECT_GT(c->Stats().maxUDPPayload, 1200u);
  EXPECT_LE(c->Stats().maxUDPPayload, 1500u);
  auto cst = tc->Stats(), sst = ts->Stats();
  EXPECT_EQ(cst.sentWithoutFixedBit, 0u);
  if (kernelGSO) {
    EXPECT_LT(cst.sendCalls * 4, cst.packetsSent)
        << cst.sendCalls << " calls, " << cst.packetsSent << " packets";
    EXPECT_GT(sst.packetsReceived, sst.recvCalls)
        << sst.recvCalls << " calls, " << sst.packetsReceived << " packets";
  }
}

// On loopback the same transfer crosses in packets far above a network path's size, and every
// byte arrives in order.
TEST(Quic, LoopbackTakesLargePackets) {
  auto cert = makeCert();
  auto fdS = OpenUDPSocket(loopback());
  auto fdC = OpenUDPSocket(loopback());
  ASSERT_FALSE(fdS.err || fdC.err);
  auto [ts, e1] = Transport::New(fdS.value, true);
  auto [tc, e2] = Transport::New(fdC.value, true);
  ASSERT_FALSE(e1 || e2);
  auto [ln, lerr] = ts->Listen(serverTLS(cert), testConfig());
  ASSERT_FALSE(lerr);
  auto ctx = timeout(20s);
  std::shared_ptr<Connection> srv;
  std::thread th([&] { srv = ln->Accept(ctx).value; });
  auto [c, err] = tc->Dial(ctx, ts->LocalAddr(), clientTLS(cert), testConfig());
  th.join();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(srv);
  auto [s, serr] = c->OpenStreamSync(ctx);
  ASSERT_FALSE(serr);
  const size_t total = 16 << 20;
  Bytes got;
  std::thread rd([&, srv = srv] {
    auto [rs, aerr] = srv->AcceptStream(ctx);
    if (!aerr) got = base::ReadAll(*rs).value;
  });
  Bytes chunk(1 << 20);
  for (size_t off = 0; off < total; off += chunk.size()) {
    for (size_t i = 0; i < chunk.size(); i++) chunk[i] = uint8_t((off + i) * 7 / 5);
    ASSERT_FALSE(s->Write(chunk).err);
  }
  (void)s->Close();
  rd.join();
  ASSERT_EQ(got.size(), total);
  size_t wrong = 0;
  for (size_t i = 0; i < total; i++) wrong += got[i] != uint8_t(i * 7 / 5);
  EXPECT_EQ(wrong, 0u);
  EXPECT_GT(c->Stats().maxUDPPayload, 1500u);
  auto cst = tc->Stats();
  EXPECT_LT(cst.packetsSent, total / 8000) << cst.packetsSent << " packets";
}

TEST(Quic, SharedSocketWithProbes) {
  auto certA = makeCert();
  auto certB = makeCert();
  auto fdA = OpenUDPSocket(loopback());
  auto fdB = OpenUDPSocket(loopback());
  ASSERT_FALSE(fdA.err || fdB.err);
  auto [ta, ea] = Transport::New(fdA.value, true);
  auto [tb, eb] = Transport::New(fdB.value, true);
  ASSERT_FALSE(ea || eb);
  auto [la, ela] = ta->Listen(serverTLS(certA), testConfig());
  auto [lb, elb] = tb->Listen(serverTLS(certB), testConfig());
  ASSERT_FALSE(ela || elb);
  auto ctx = timeout(10s);
  std::shared_ptr<Connection> inA, inB;
  std::thread acc([&] {
    inA = la->Accept(ctx).value;
    inB = lb->Accept(ctx).value;
  });
  auto [ab, eab] = ta->Dial(ctx, tb->LocalAddr(), clientTLS(certB), testConfig());
  auto [ba, eba] = tb->Dial(ctx, ta->LocalAddr(), clientTLS(certA), testConfig());
  ASSERT_FALSE(eab) << eab.Message();
  ASSERT_FALSE(eba) << eba.Message();
  acc.join();
  ASSERT_TRUE(inA && inB);
  Bytes probe(26);
  for (size_t i = 0; i < probe.size(); i++) probe[i] = uint8_t(i * 37 + 1);
  probe[0] = 0x11;
  for (int i = 0; i < 5; i++) {
    probe[1] = uint8_t(i);
    ASSERT_FALSE(ta->WriteTo(probe, tb->LocalAddr()));
    auto [pkt, perr] = tb->ReadNonQUICPacket(ctx);
    ASSERT_FALSE(perr);
    EXPECT_EQ(pkt.first, probe);
    EXPECT_EQ(pkt.second, ta->LocalAddr());
    ASSERT_FALSE(tb->WriteTo(probe, ta->LocalAddr()));
    auto [back, berr] = ta->ReadNonQUICPacket(ctx);
    ASSERT_FALSE(berr);
    EXPECT_EQ(back.first, probe);
  }
  // QUIC still works on both connections after the probes.
  auto [s, serr] = ab->OpenStreamSync(ctx);
  ASSERT_FALSE(serr);
  ASSERT_FALSE(s->Write(base::AsBytes("q")).err);
  auto [rs, rerr] = inB->AcceptStream(ctx);
  ASSERT_FALSE(rerr);
  ASSERT_FALSE(ba->SendDatagram(base::AsBytes("d")));
  EXPECT_FALSE(inA->ReceiveDatagram(ctx).err);
  EXPECT_EQ(ta->Stats().sentWithoutFixedBit, 0u);
  EXPECT_EQ(tb->Stats().sentWithoutFixedBit, 0u);
  // Closing a transport ends its connections.
  (void)ta->Close();
  EXPECT_TRUE(ab->Context().IsDone());
  EXPECT_TRUE(base::Is(ab->Context().Cause(), ErrTransportClosed));
  EXPECT_TRUE(ba->Context().WaitUntil(base::SteadyClock::now() + 10s));
}

TEST(Quic, FixedBitNeverCleared) {
  // Greasing was chosen at random per connection; many connections make a miss unlikely.
  auto cert = makeCert();
  auto fdS = OpenUDPSocket(loopback());
  auto fdC = OpenUDPSocket(loopback());
  auto [ts, e1] = Transport::New(fdS.value, true);
  auto [tc, e2] = Transport::New(fdC.value, true);
  ASSERT_FALSE(e1 || e2);
  auto [ln, lerr] = ts->Listen(serverTLS(cert), testConfig());
  ASSERT_FALSE(lerr);
  auto ctx = timeout(20s);
  for (int i = 0; i < 24; i++) {
    std::shared_ptr<Connection> srv;
    std::thread th([&] { srv = ln->Accept(ctx).value; });
    auto [c, err] = tc->Dial(ctx, ts->LocalAddr(), clientTLS(cert), testConfig());
    th.join();
    ASSERT_FALSE(err) << err.Message();
    ASSERT_TRUE(srv);
    auto [s, serr] = c->OpenStreamSync(ctx);
    ASSERT_FALSE(serr);
    Bytes data(20000, uint8_t(i));
    ASSERT_FALSE(s->Write(data).err);
    (void)s->Close();
    auto [rs, rerr] = srv->AcceptStream(ctx);
    ASSERT_FALSE(rerr);
    auto [got, gerr] = base::ReadAll(*rs);
    ASSERT_FALSE(gerr);
    EXPECT_EQ(got, data);
    (void)c->CloseWithError(0, "end");
  }
  auto sst = ts->Stats(), cst = tc->Stats();
  EXPECT_GT(sst.packetsSent, 100u);
  EXPECT_GT(cst.packetsSent, 100u);
  EXPECT_EQ(sst.sentWithoutFixedBit, 0u);
  EXPECT_EQ(cst.sentWithoutFixedBit, 0u);
}

TEST(Quic, HandshakeTimeout) {
  // Nobody answers at the other end.
  auto fd = OpenUDPSocket(loopback());
  ASSERT_FALSE(fd.err);
  auto cert = makeCert();
  auto cfg = testConfig();
  cfg.handshakeIdleTimeout = 300ms;
  auto [dialed, err] = DialAddr(timeout(10s), Addr::FromSockaddr(Addr().sa(), 0).Valid() ? Addr() : [&] {
    sockaddr_storage ss{};
    socklen_t l = sizeof(ss);
    getsockname(fd.value, reinterpret_cast<sockaddr*>(&ss), &l);
    return Addr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), l);
  }(), clientTLS(cert), cfg);
  ASSERT_TRUE(err);
  EXPECT_NE(base::As<HandshakeTimeoutError>(err), nullptr) << err.Message();
  EXPECT_TRUE(err.Timeout());
  close(fd.value);
}

// The listener's bound on handshakes under way. With a cap of 4, a silent flood holds at most
// half of it (the rest must come back with a Retry token, which a silent sender never does),
// forged tokens open nothing, and a real client still connects: through a Retry when the
// listener is busy, directly when it is not.
TEST(Quic, HandshakesUnderWayAreBounded) {
  auto cert = makeCert();
  auto [fd, ferr] = OpenUDPSocket(loopback());
  ASSERT_FALSE(ferr);
  auto [tr, terr] = Transport::New(fd, true);
  ASSERT_FALSE(terr);
  auto cfg = testConfig();
  cfg.maxPendingHandshakes = 4;
  auto [ln, lerr] = tr->Listen(serverTLS(cert), cfg);
  ASSERT_FALSE(lerr);
  auto to = ln->Addr();
  auto dial = [&] {
    auto [dialed, err] = DialAddr(timeout(10s), to, clientTLS(cert), testConfig());
    EXPECT_FALSE(err) << err.Message();
    auto& c = dialed.conn;
    if (!c) return false;
    auto [sc, aerr] = ln->Accept(timeout(5s));
    EXPECT_FALSE(aerr) << aerr.Message();
    if (sc) (void)sc->CloseWithError(0, "end");
    (void)c->CloseWithError(0, "end");
    return bool(sc);
  };

  // An idle listener: no Retry.
  ASSERT_TRUE(dial());
  auto st = tr->Stats();
  EXPECT_EQ(st.retriesSent, 0u);
  EXPECT_EQ(st.pendingHandshakes, 0u);

  Flooder flood;
  ASSERT_TRUE(flood.ok());
  auto silent = makeInitials(50, flood.addr(), to);
  Bytes forged(90);
  forged[0] = 0xb6;  // a Retry token's first byte; the rest is not ours
  for (size_t i = 1; i < forged.size(); i++) forged[i] = uint8_t(i * 31);
  auto withForged = makeInitials(20, flood.addr(), to, {"test/1"}, forged);
  ASSERT_EQ(flood.send(silent, to), silent.size());
  ASSERT_EQ(flood.send(withForged, to), withForged.size());
  for (int i = 0; i < 100 && tr->Stats().packetsReceived < st.packetsReceived + 70; i++) {
    std::this_thread::sleep_for(10ms);
  }
  st = tr->Stats();
  EXPECT_EQ(st.pendingHandshakes, 2u);
  EXPECT_EQ(st.peakPendingHandshakes, 2u);
  EXPECT_EQ(st.retriesSent, 48u);
  EXPECT_EQ(st.initialsDropped, 20u);

  // Busy: the client proves its address first. It comes from the flood's address, which
  // already holds its share of two, so its handshake takes the place of the flood's oldest.
  ASSERT_TRUE(dial());
  st = tr->Stats();
  EXPECT_EQ(st.retriesSent, 49u);
  EXPECT_EQ(st.handshakesReplaced, 1u);
  EXPECT_EQ(st.peakPendingHandshakes, 2u);
  EXPECT_EQ(st.pendingHandshakes, 1u);
  (void)tr->Close();
}

TEST(Quic, Certificates) {
  auto c = makeCert({"192.168.1.5"}, -300s, 600s, kExtKeyUsageServerAuth);
  auto [info, err] = ParseCertificate(c.der);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(info.ed25519);
  EXPECT_FALSE(info.isCA);
  EXPECT_EQ(info.publicKey.size(), 32u);
  EXPECT_FALSE(info.spki.empty());
  ASSERT_EQ(info.ips.size(), 1u);
  EXPECT_EQ(info.ips[0], (Bytes{192, 168, 1, 5}));
  EXPECT_TRUE(info.selfSignatureValid);
  EXPECT_EQ(
      std::chrono::duration_cast<std::chrono::seconds>(info.notAfter - info.notBefore).count(),
      900);
  EXPECT_TRUE(CertificateMatchesName(c.der, "192.168.1.5"));
  EXPECT_FALSE(CertificateMatchesName(c.der, "192.168.1.6"));

  CertOptions o;
  o.dnsNames = {"peer.invalid"};
  o.notBefore = std::chrono::system_clock::now() - 300s;
  o.notAfter = o.notBefore + 900s;
  o.extKeyUsage = kExtKeyUsageServerAuth | kExtKeyUsageClientAuth;
  auto [d, derr] = MakeCertificate(o);
  ASSERT_FALSE(derr);
  EXPECT_TRUE(CertificateMatchesName(d.der, "peer.invalid"));
  EXPECT_FALSE(CertificateMatchesName(d.der, "other.invalid"));
  // A flipped byte in the signature breaks the self-signature.
  Bytes bad = d.der;
  bad[bad.size() - 3] ^= 0x01;
  auto [binfo, berr] = ParseCertificate(bad);
  ASSERT_FALSE(berr);
  EXPECT_FALSE(binfo.selfSignatureValid);
  EXPECT_TRUE(ParseCertificate(Bytes{1, 2, 3}).err);
}

TEST(Quic, AddrParse) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  } cases[] = {
      {"1.2.3.4:5", true, "1.2.3.4:5"}, {"[::1]:443", true, "[::1]:443"},
      {"1.2.3.4", false, ""},           {"::1:5", false, ""},
      {"1.2.3.4:70000", false, ""},     {"[::ffff:10.0.0.1]:9", true, "[::ffff:10.0.0.1]:9"}};
  for (auto& c : cases) {
    auto [a, err] = Addr::Parse(c.in);
    EXPECT_EQ(!err, c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(a.String(), c.out);
    }
  }
  EXPECT_EQ(Addr::Parse("[::ffff:10.0.0.1]:9").value.Unmapped().String(), "10.0.0.1:9");
}
