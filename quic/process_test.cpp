// Tests across two processes (quic_peer) and through a lossy relay.
#include <gtest/gtest.h>

#include <thread>

#include "quic/flood.h"
#include "quic/quic.h"
#include "quic/relay.h"
#include "quic/testutil.h"
#include "tests/support/sanitizer.h"

using namespace quic;
using namespace quic::testutil;
using namespace std::chrono_literals;

namespace {

// The deadline counts from the call, so a context made inline in a dial gets its full time, while
// one stored and passed to several calls is a shared budget.
base::Context timeout(base::Duration d) { return base::WithTimeout(base::Background(), d).first; }

// Fills in just the DER bytes and leaves the second member empty, which is enough to name the
// peer's certificate as the expected one.
Certificate asPinned(const Bytes& der) { return Certificate{der, {}}; }

// Opens a stream and writes one byte that tells the peer what to do with it: 'e' echoes, 't'
// reports handshake figures, 'x' returns exported keying material. Gives null if the stream can't
// be opened, so callers check before use; a failed write is recorded as a test failure but the
// stream is still returned.
std::shared_ptr<Stream> command(Connection& c, char cmd) {
  auto [s, err] = c.OpenStreamSync(timeout(5s));
  EXPECT_FALSE(err) << err.Message();
  if (err) return nullptr;
  uint8_t b = uint8_t(cmd);
  EXPECT_FALSE(s->Write(ByteView(&b, 1)).err);
  return s;
}

// Reads 8 bytes, most significant first: six zero bytes, then 1 and 2, give 1 * 256 + 2 = 258. The
// caller makes sure that 8 bytes are there.
uint64_t getCount(const uint8_t* p) {
  uint64_t n = 0;
  for (int i = 0; i < 8; i++) n = (n << 8) | p[i];
  return n;
}

// The field order is the order of the counts in the peer's reply, since figures() fills them by
// position.
struct handshakeFigures {
  uint64_t pending = 0, peak = 0, retries = 0, dropped = 0;
};

handshakeFigures figures(Connection& c) {
  handshakeFigures f;
  auto s = command(c, 't');
  if (!s) return f;
  (void)s->Close();
  // Reads until the peer ends its side, so a short reply shows up as a wrong size.
  auto [b, err] = base::ReadAll(*s);
  EXPECT_FALSE(err) << err.Message();
  // Four counts of 8 bytes each; the reads below rely on this length.
  if (b.size() != 32) {
    ADD_FAILURE() << "figures: " << b.size() << " bytes";
    return f;
  }
  f = {getCount(b.data()), getCount(b.data() + 8), getCount(b.data() + 16),
       getCount(b.data() + 24)};
  return f;
}

}  // namespace

// 10,000 first flights under distinct connection IDs from a socket that never answers, once
// offering the listener's protocol and once one it refuses (each of those handshakes fails at
// once): the listener keeps at most its cap of handshakes under way or failed and not yet gone,
// its process stays small, and a client that does answer connects in the middle of it.
TEST(QuicProcess, InitialFloodKeepsHandshakesBounded) {
  const int cap = testConfig().maxPendingHandshakes;
  for (std::string protocol : {"test/1", "refused/1"}) {
    SCOPED_TRACE(protocol);
    // A new process for each protocol, so that counters and peak memory from the first round don't
    // carry over into the second.
    Peer peer(QUIC_PEER_PATH, "quic");
    ASSERT_TRUE(peer.ok);
    auto addr = loopback(peer.port);
    Flooder flood;
    ASSERT_TRUE(flood.ok());
    auto pkts = makeInitials(10000, flood.addr(), addr, {protocol});
    ASSERT_EQ(pkts.size(), 10000u);

    // Settle the peer's own allocations with one handshake before the baseline.
    {
      auto [dialed, err] =
          DialAddr(timeout(10s), addr, clientTLS(asPinned(peer.cert)), testConfig());
      ASSERT_FALSE(err) << err.Message();
      (void)dialed.conn->CloseWithError(0, "end");
    }
    long before = procStatusKB(peer.pid(), "VmRSS");
    ASSERT_GT(before, 0);

    std::thread sender([&] { flood.send(pkts, addr, 400ms); });
    std::this_thread::sleep_for(150ms);
    auto [dialed, err] = DialAddr(timeout(10s), addr, clientTLS(asPinned(peer.cert)), testConfig());
    // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the whole process.
    sender.join();
    ASSERT_FALSE(err) << err.Message();
    auto& c = dialed.conn;
    auto s = command(*c, 'e');
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->Write(base::AsBytes("still here")).err);
    (void)s->Close();
    EXPECT_EQ(base::AsString(base::ReadAll(*s).value), "still here");

    auto f = figures(*c);
    // VmHWM is the highest resident size over the process's life, so a spike that is over by now
    // still counts against the baseline.
    long peak = procStatusKB(peer.pid(), "VmHWM");
    (void)c->CloseWithError(0, "end");
    // The listener evicts an older handshake before it counts a new one, so even the peak stays
    // within the cap.
    EXPECT_LE(f.peak, uint64_t(cap));
    // From half the cap on, an Initial without a token is answered with a Retry, which the
    // flooding socket doesn't follow up. The margin of 1000 leaves room for handshakes admitted
    // before that and for datagrams lost on the way.
    EXPECT_GT(f.retries + f.dropped, 9000u) << "most of the flood made no connection";
    // Sanitizers add memory of their own, which would make the 60 MiB limit meaningless.
    if (!testsupport::kSanitized) {
      EXPECT_LT(peak - before, 60 * 1024) << "grew from " << before << " KiB to " << peak << " KiB";
    }
    RecordProperty("peak_pending_" + protocol, int(f.peak));
    RecordProperty("growth_kib_" + protocol, int(peak - before));
  }
}

TEST(QuicProcess, PinnedHandshakeEchoExportDatagrams) {
  Peer peer(QUIC_PEER_PATH, "quic");
  ASSERT_TRUE(peer.ok);
  auto addr = loopback(peer.port);

  // A fresh certificate is not the one the peer presents, so the dial must fail on the client's
  // own check. The same peer must then still accept the correct pin.
  auto wrong = makeCert();
  auto [bad, berr] = DialAddr(timeout(10s), addr, clientTLS(wrong), testConfig());
  EXPECT_TRUE(base::Is(berr, ErrCertificate)) << berr.Message();

  auto [dialed, err] = DialAddr(timeout(10s), addr, clientTLS(asPinned(peer.cert)), testConfig());
  ASSERT_FALSE(err) << err.Message();
  auto& c = dialed.conn;
  EXPECT_EQ(c->State().peerCertificates.at(0), peer.cert);

  auto s = command(*c, 'e');
  ASSERT_TRUE(s);
  Bytes data(300000);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7);
  ASSERT_FALSE(s->Write(data).err);
  (void)s->Close();
  auto [back, rerr] = base::ReadAll(*s);
  ASSERT_FALSE(rerr) << rerr.Message();
  EXPECT_EQ(back, data);

  auto x = command(*c, 'x');
  ASSERT_TRUE(x);
  (void)x->Close();
  auto [theirs, xerr] = base::ReadAll(*x);
  ASSERT_FALSE(xerr);
  // Both ends derive these bytes from the TLS session, so they match only for the same label,
  // context and length. The peer sends 32 bytes made with a context followed by 8 made without
  // one, hence the order of joining here.
  auto a = c->State().ExportKeyingMaterial("EXPORTER-quic-peer", base::AsBytes("ctx"), 32);
  auto b = c->State().ExportKeyingMaterial("EXPORTER-quic-peer", std::nullopt, 8);
  Bytes mine = a.value;
  mine.insert(mine.end(), b.value.begin(), b.value.end());
  EXPECT_EQ(theirs, mine);

  for (int i = 0; i < 20; i++) {
    Bytes d(100 + i, uint8_t(i));
    ASSERT_FALSE(c->SendDatagram(d));
    auto [got, derr] = c->ReceiveDatagram(timeout(200ms));
    if (derr) continue;  // unreliable; most come back
    // Only a lower bound: an echo that missed its 200 ms may turn up in a later round, such as the
    // 100-byte one of round 0 when i is 3.
    EXPECT_EQ(got.size() >= 100u, true);
  }
  (void)c->CloseWithError(0, "end");
}

TEST(QuicProcess, CertificateChecksAcrossProcesses) {
  auto mine = makeCert({});
  // The client certificate as hex, high digit first (0xaf becomes "af"), so that it can be handed
  // to the peer process, which needs it to recognise this client.
  std::string mineHex;
  for (uint8_t b : mine.der) {
    static const char* d = "0123456789abcdef";
    mineHex += d[b >> 4];
    mineHex += d[b & 15];
  }
  struct Case {
    const char* name;
    const char* mode;
    bool presentCert;
    bool ok;
  } cases[] = {
      {"expired server certificate", "quic-expired", false, false},
      {"no IP entry for 127.0.0.1", "quic-noip", false, false},
      {"client certificate required and given", "quic-mutual", true, true},
      {"client certificate required, none given", "quic-mutual", false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(QUIC_PEER_PATH, c.mode, mineHex);
    ASSERT_TRUE(peer.ok);
    auto tls = clientTLS(asPinned(peer.cert));
    if (c.presentCert) tls.certificate = mine;
    auto [dialed, err] = DialAddr(timeout(10s), loopback(peer.port), tls, testConfig());
    auto& conn = dialed.conn;
    if (!c.ok) {
      ASSERT_TRUE(err);
      // Which side refused decides the error: the client's own check gives ErrCertificate, while a
      // server that misses the client's certificate gives a TransportError marked remote.
      if (c.presentCert || std::string(c.mode) == "quic-mutual") {
        auto* te = base::As<TransportError>(err);  // the peer refused us with an alert
        ASSERT_NE(te, nullptr) << err.Message();
        EXPECT_TRUE(te->remote);
      } else {
        EXPECT_TRUE(base::Is(err, ErrCertificate)) << err.Message();  // we refused the peer
      }
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    // The peer accepted us: an echo goes through.
    auto s = command(*conn, 'e');
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->Write(base::AsBytes("hi")).err);
    (void)s->Close();
    EXPECT_EQ(base::AsString(base::ReadAll(*s).value), "hi");
    (void)conn->CloseWithError(0, "end");
  }
}

TEST(QuicProcess, LossyRelayTransfersIntact) {
  auto cert = makeCert();
  auto cfg = testConfig();
  // The 64 MiB sent below are four times this stream window, so the transfer completes only if
  // flow control credit keeps being renewed despite the losses.
  cfg.maxStreamReceiveWindow = 16 << 20;
  cfg.maxConnectionReceiveWindow = 32 << 20;
  auto [listening, lerr] = ListenAddr(loopback(), serverTLS(cert), cfg);
  ASSERT_FALSE(lerr);
  auto& ln = listening.listener;
  Relay relay(ln->Addr(), 0.05, 300us);
  auto ctx = timeout(50s);
  const size_t total = 64 << 20;
  Bytes got;
  std::thread srv([&] {
    auto [conn, err] = ln->Accept(ctx);
    if (err) return;
    auto [s, serr] = conn->AcceptStream(ctx);
    if (serr) return;
    // The limit is one byte above the expected size, so that surplus data isn't cut off unnoticed.
    got = base::ReadAll(*s, total + 1).value;
    (void)s->Close();
    // Keeps conn in scope until the client closes, for 5 s at most, so that the end of the stream
    // can still be resent if the relay drops it.
    conn->Context().WaitUntil(base::SteadyClock::now() + 5s);
  });
  auto [dialed, err] = DialAddr(ctx, relay.addr(), clientTLS(cert), cfg);
  ASSERT_FALSE(err) << err.Message();
  auto& c = dialed.conn;
  auto [s, serr] = c->OpenStreamSync(ctx);
  ASSERT_FALSE(serr);
  Bytes chunk(1 << 20);
  uint32_t x = 12345;
  Bytes all;
  all.reserve(total);
  for (size_t off = 0; off < total; off += chunk.size()) {
    for (auto& b : chunk) {
      // A fixed seed makes the data the same on every run. The arithmetic wraps at 32 bits and the
      // top byte is used, as the low bits of such a generator repeat quickly; the first step gives
      // x = 3554416254 and the byte 211.
      x = x * 1103515245 + 12345;
      b = uint8_t(x >> 24);
    }
    all.insert(all.end(), chunk.begin(), chunk.end());
    ASSERT_FALSE(s->Write(chunk).err);
  }
  (void)s->Close();
  // The server closes its side only after reading everything, so reaching the end here means that
  // closing the connection next cuts nothing off.
  auto [rest, rerr] = base::ReadAll(*s);
  EXPECT_FALSE(rerr) << rerr.Message();
  (void)c->CloseWithError(0, "end");
  // The server thread writes got, so it may be looked at only after the join.
  srv.join();
  EXPECT_EQ(got.size(), total);
  EXPECT_TRUE(got == all);
  // Without a dropped packet the run would say nothing about loss recovery.
  EXPECT_GT(relay.dropped(), 0u);
}
