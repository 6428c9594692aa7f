// QUIC between two processes on loopback: bulk stream throughput beside TCP with TLS 1.3
// (GnuTLS) moving the same bytes, handshake time, datagram round trip, and many short
// request-and-answer streams on one connection (as small-file copies make them), with what
// each stream costs each side in lock rounds, sleeps, wake-ups and packets.
#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "bench/cpu_time.h"
#include "quic/quic.h"
#include "quic/testutil.h"

using namespace quic;
using namespace quic::testutil;
using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

namespace {

constexpr size_t kBulk = 1024ull << 20;
constexpr size_t kChunk = 1 << 20;

double seconds(clk::duration d) { return std::chrono::duration<double>(d).count(); }

uint64_t getCount(const uint8_t* p) {
  uint64_t n = 0;
  for (int i = 0; i < 8; i++) n = (n << 8) | p[i];
  return n;
}

Config benchConfig() {
  auto cfg = testConfig();
  cfg.maxStreamReceiveWindow = 16 << 20;
  cfg.maxConnectionReceiveWindow = 32 << 20;
  return cfg;
}

double quicBulk(const Addr& addr, const Bytes& cert, TransportStats* ts) {
  auto [dialed, err] =
      DialAddr(base::Background(), addr, clientTLS(Certificate{cert, {}}), benchConfig());
  auto& c = dialed.conn;
  if (err) {
    fprintf(stderr, "dial: %s\n", err.Message().c_str());
    return 0;
  }
  auto [s, serr] = c->OpenStreamSync(base::Background());
  if (serr) return 0;
  Bytes chunk(kChunk, 0xab);
  uint8_t cmd = 's';
  (void)s->Write(ByteView(&cmd, 1));
  auto start = clk::now();
  for (size_t off = 0; off < kBulk; off += kChunk) {
    if (s->Write(chunk).err) return 0;
  }
  (void)s->Close();
  uint8_t out[8];
  if (base::ReadFull(*s, base::MutableByteView(out, 8)) || getCount(out) != kBulk) {
    fprintf(stderr, "quic: count mismatch\n");
    return 0;
  }
  double secs = seconds(clk::now() - start);
  (void)ts;
  (void)c->CloseWithError(0, "end");
  return double(kBulk) / secs / 1e6;
}

double tcpBulk(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  auto addr = loopback(port);
  if (connect(fd, addr.sa(), addr.len) != 0) return 0;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  gnutls_certificate_credentials_t cred;
  gnutls_certificate_allocate_credentials(&cred);
  gnutls_session_t s;
  gnutls_init(&s, GNUTLS_CLIENT | GNUTLS_NO_TICKETS);
  gnutls_priority_set_direct(s, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr);
  gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
  gnutls_transport_set_int(s, fd);
  int rv;
  do {
    rv = gnutls_handshake(s);
  } while (rv < 0 && !gnutls_error_is_fatal(rv));
  if (rv < 0) return 0;
  Bytes chunk(kChunk, 0xab);
  auto start = clk::now();
  for (size_t off = 0; off < kBulk; off += kChunk) {
    size_t done = 0;
    while (done < chunk.size()) {
      ssize_t n = gnutls_record_send(s, chunk.data() + done, chunk.size() - done);
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      if (n < 0) return 0;
      done += size_t(n);
    }
  }
  gnutls_bye(s, GNUTLS_SHUT_WR);
  uint8_t out[8];
  size_t got = 0;
  while (got < 8) {
    ssize_t n = gnutls_record_recv(s, out + got, 8 - got);
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  double secs = seconds(clk::now() - start);
  gnutls_deinit(s);
  gnutls_certificate_free_credentials(cred);
  close(fd);
  if (got != 8 || getCount(out) != kBulk) {
    fprintf(stderr, "tcp: count mismatch\n");
    return 0;
  }
  return double(kBulk) / secs / 1e6;
}

// Short streams: kLanes threads on one connection, each running kStreamsPerLane streams one
// after the other, so kLanes streams are in flight at once. Two shapes, as small-file copies
// make them:
// - up: the lane opens a stream, writes a request of kRequest bytes and ends it, and reads the
//   peer's 8-byte answer to its FIN;
// - down: the lane writes a request of kAsk bytes that asks for kRequest bytes back, reads them
//   to the peer's end and ends the stream both ways; the peer reads the request under a
//   deadline.
constexpr int kLanes = 36;
constexpr int kStreamsPerLane = 600;
constexpr size_t kRequest = 4096;
constexpr size_t kAsk = 160;

// What the transport's lock and threads cost: one side's counts.
struct Costs {
  static constexpr size_t kFields = kCostCounts;
  std::array<double, kFields> v{};  // in the order of kCostNames
};

const char* const kCostNames[Costs::kFields] = {
    "lock rounds",    "  of them contended", "sleeps (futex waits)", "  woken for nothing",
    "I/O thread woken", "I/O thread rounds",  "packets sent",         "sendmsg calls",
    "caller writes",  "thread switches"};

Costs ownCosts(Transport& t) {
  auto v = costCounts(t);
  Costs c;
  for (size_t i = 0; i < Costs::kFields; i++) c.v[i] = double(v[i]);
  return c;
}

// The peer's counts, asked for on a stream of their own.
Costs peerCosts(Connection& c) {
  Costs r;
  auto [s, err] = c.OpenStreamSync(base::Background());
  if (err) return r;
  uint8_t cmd = 'c';
  uint8_t out[8 * Costs::kFields];
  if (s->Write(ByteView(&cmd, 1)).err || s->Close() ||
      base::ReadFull(*s, base::MutableByteView(out, sizeof(out)))) {
    return r;
  }
  for (size_t i = 0; i < Costs::kFields; i++) r.v[i] = double(getCount(out + 8 * i));
  return r;
}

Costs perStream(Costs after, const Costs& before, double n) {
  for (size_t i = 0; i < Costs::kFields; i++) after.v[i] = (after.v[i] - before.v[i]) / n;
  return after;
}

struct ShortStreams {
  double perSecond = 0;
  double cpuUs = 0;      // both processes' CPU per stream (microseconds)
  double peerCpuUs = 0;  // of that, the serving process's
  Costs client, server;  // per stream
};

bool upStream(Connection& c, const Bytes& req) {
  uint8_t out[8];
  auto [s, serr] = c.OpenStreamSync(base::Background());
  return !serr && !s->Write(req).err && !s->Close() &&
         !base::ReadFull(*s, base::MutableByteView(out, 8)) && getCount(out) == kRequest - 1 &&
         base::Is(s->Read(base::MutableByteView(out, 1)).err, base::ErrEOF);
}

bool downStream(Connection& c, const Bytes& ask, Bytes& answer) {
  auto [s, serr] = c.OpenStreamSync(base::Background());
  if (serr || s->Write(ask).err) return false;
  bool ok = !base::ReadFull(*s, base::MutableByteView(answer.data(), kRequest)) &&
            answer[kRequest - 1] == 0x6b &&
            base::Is(s->Read(base::MutableByteView(answer.data(), 1)).err, base::ErrEOF);
  s->Finish(0);
  return ok;
}

ShortStreams shortStreams(const Addr& addr, const Bytes& cert, pid_t peerPid, bool down) {
  ShortStreams r;
  auto [dialed, err] =
      DialAddr(base::Background(), addr, clientTLS(Certificate{cert, {}}), benchConfig());
  auto& c = dialed.conn;
  if (err) {
    fprintf(stderr, "dial: %s\n", err.Message().c_str());
    return r;
  }
  std::atomic<int> failed{0};
  auto lane = [&] {
    Bytes req(kRequest, 0x5a);
    req[0] = 's';  // the peer reads to the end and answers the byte count
    Bytes ask(kAsk, 0x20);
    ask[0] = 'g';
    base::PutU32(ask.data() + 1, uint32_t(kRequest));
    base::PutU32(ask.data() + 5, uint32_t(kAsk - 9));
    Bytes answer(kRequest);
    for (int i = 0; i < kStreamsPerLane; i++) {
      if (!(down ? downStream(*c, ask, answer) : upStream(*c, req))) {
        failed++;
        return;
      }
    }
  };
  Costs server0 = peerCosts(*c), client0 = ownCosts(*dialed.transport);
  double cpu0 = bench::processCPU(), peer0 = bench::cpuOf(peerPid);
  auto start = clk::now();
  std::vector<std::thread> ths;
  for (int i = 0; i < kLanes; i++) ths.emplace_back(lane);
  for (auto& t : ths) t.join();
  double secs = seconds(clk::now() - start);
  double cpu = bench::processCPU() - cpu0, peer = bench::cpuOf(peerPid) - peer0;
  Costs client1 = ownCosts(*dialed.transport), server1 = peerCosts(*c);
  (void)c->CloseWithError(0, "end");
  if (failed) {
    fprintf(stderr, "short streams: %d lanes failed\n", failed.load());
    return r;
  }
  double n = double(kLanes) * kStreamsPerLane;
  r.perSecond = n / secs;
  r.cpuUs = (cpu + peer) / n * 1e6;
  r.peerCpuUs = peer / n * 1e6;
  r.client = perStream(client1, client0, n);
  r.server = perStream(server1, server0, n);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // "quic_bench bulk": only the QUIC bulk transfer, for profiling; "quic_bench handshakes":
  // only the handshakes, ten times as many; "quic_bench streams": only the short streams.
  bool bulkOnly = argc > 1 && std::string(argv[1]) == "bulk";
  bool handshakesOnly = argc > 1 && std::string(argv[1]) == "handshakes";
  bool streamsOnly = argc > 1 && std::string(argv[1]) == "streams";
  // QUIC_PEER names another quic_peer build, for comparing two builds side by side.
  const char* peerPath = getenv("QUIC_PEER") ? getenv("QUIC_PEER") : QUIC_PEER_PATH;
  Peer peer(peerPath, "quic");
  Peer tcp(peerPath, "tcp");
  if (!peer.ok || !tcp.ok) {
    fprintf(stderr, "cannot start quic_peer\n");
    return 1;
  }
  auto addr = loopback(peer.port);
  if (bulkOnly) {
    printf("QUIC bulk, one stream, 1 GiB (MB/s): %.1f\n", quicBulk(addr, peer.cert, nullptr));
    return 0;
  }
  auto printStreams = [](const ShortStreams& r, bool down, bool costs) {
    const char* shape = down ? "down" : "up";
    char label[80];
    snprintf(label, sizeof(label), "short streams %s, %d in flight (streams/s)", shape, kLanes);
    printf("%-44s %12.0f\n", label, r.perSecond);
    snprintf(label, sizeof(label), "short streams %s, CPU per stream, both (us)", shape);
    printf("%-44s %12.1f\n", label, r.cpuUs);
    snprintf(label, sizeof(label), "short streams %s, CPU per stream, server (us)", shape);
    printf("%-44s %12.1f\n", label, r.peerCpuUs);
    if (!costs) return;
    printf("  per stream %-32s %9s %9s\n", "", "client", "server");
    auto cl = r.client, sv = r.server;
    for (size_t i = 0; i < Costs::kFields; i++)
      printf("  %-43s %9.2f %9.2f\n", kCostNames[i], cl.v[i], sv.v[i]);
  };
  if (streamsOnly) {
    // "quic_bench streams up" or "streams down": that shape alone.
    std::string only = argc > 2 ? argv[2] : "";
    for (bool down : {false, true}) {
      if (!only.empty() && only != (down ? "down" : "up")) continue;
      printStreams(shortStreams(addr, peer.cert, peer.pid(), down), down, true);
    }
    return 0;
  }

  // Handshake: a fresh socket and connection each time, until the connection is confirmed.
  std::vector<double> hs;
  for (int i = 0; i < (handshakesOnly ? 300 : 30); i++) {
    auto start = clk::now();
    auto [dialed, err] =
        DialAddr(base::Background(), addr, clientTLS(Certificate{peer.cert, {}}), benchConfig());
    auto& c = dialed.conn;
    double ms = seconds(clk::now() - start) * 1e3;
    if (err) {
      fprintf(stderr, "dial: %s\n", err.Message().c_str());
      return 1;
    }
    hs.push_back(ms);
    (void)c->CloseWithError(0, "end");
  }
  std::sort(hs.begin(), hs.end());
  if (handshakesOnly) {
    printf("handshake median, 90th percentile (ms): %.2f %.2f\n", hs[hs.size() / 2],
           hs[hs.size() * 9 / 10]);
    return 0;
  }

  // Datagram round trip.
  auto [dialed, err] =
      DialAddr(base::Background(), addr, clientTLS(Certificate{peer.cert, {}}), benchConfig());
  auto& c = dialed.conn;
  if (err) return 1;
  std::vector<double> rtt;
  Bytes d(200, 1);
  uint64_t sentBefore = dialed.transport->Stats().packetsSent;
  for (int i = 0; i < 2000; i++) {
    auto start = clk::now();
    (void)c->SendDatagram(d);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 200ms);
    auto [got, rerr] = c->ReceiveDatagram(ctx);
    cancel();
    if (!rerr) rtt.push_back(seconds(clk::now() - start) * 1e6);
  }
  double perRound = double(dialed.transport->Stats().packetsSent - sentBefore) / 2000.0;
  std::sort(rtt.begin(), rtt.end());
  auto st = c->Stats();
  (void)c->CloseWithError(0, "end");

  double best = 0, tcpBest = 0;
  for (int i = 0; i < 3; i++) best = std::max(best, quicBulk(addr, peer.cert, nullptr));
  for (int i = 0; i < 3; i++) tcpBest = std::max(tcpBest, tcpBulk(tcp.port));

  printf("%-44s %12s\n", "measure", "value");
  printf("%-44s %12.1f\n", "QUIC bulk, one stream, 1 GiB (MB/s)", best);
  printf("%-44s %12.1f\n", "TCP + TLS 1.3 (GnuTLS), same bytes (MB/s)", tcpBest);
  double ratio = tcpBest > 0 ? best / tcpBest : 0.0;
  printf("%-44s %12.2f  target >= 0.80: %s\n", "QUIC / TCP+TLS", ratio,
         ratio >= 0.8 ? "met" : "NOT MET");
  printf("%-44s %12.2f\n", "handshake median (ms)", hs[hs.size() / 2]);
  printf("%-44s %12.2f\n", "handshake 90th percentile (ms)", hs[hs.size() * 9 / 10]);
  if (!rtt.empty()) {
    printf("%-44s %12.1f\n", "datagram round trip median (us)", rtt[rtt.size() / 2]);
    printf("%-44s %12.1f\n", "datagram round trip 99th percentile (us)",
           rtt[rtt.size() * 99 / 100]);
    printf("%-44s %12.2f\n", "client packets per datagram round trip", perRound);
  }
  printf("%-44s %12.1f\n", "connection min RTT (us)",
         std::chrono::duration<double, std::micro>(st.minRTT).count());
  printf("%-44s %12zu\n", "path packet size after PMTU discovery", st.maxUDPPayload);
  for (bool down : {false, true}) {
    ShortStreams best3;
    for (int i = 0; i < 3; i++) {
      auto r = shortStreams(addr, peer.cert, peer.pid(), down);
      if (r.perSecond > best3.perSecond) best3 = r;
    }
    printStreams(best3, down, false);
  }
  return 0;
}
