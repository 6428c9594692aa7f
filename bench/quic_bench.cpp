// QUIC between two processes on loopback: bulk stream throughput beside TCP with TLS 1.3
// (GnuTLS) moving the same bytes, handshake time, datagram round trip, and many short
// request-and-answer streams on one connection (as small-file copies make them).
#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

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

// Short streams: kLanes threads on one connection, each opening a stream, writing a request of
// kRequest bytes with FIN and reading the peer's 8-byte answer to its FIN, kStreamsPerLane
// times; so kLanes streams are in flight at once.
constexpr int kLanes = 36;
constexpr int kStreamsPerLane = 600;
constexpr size_t kRequest = 4096;

struct ShortStreams {
  double perSecond = 0;
  double cpuUs = 0;      // both processes' CPU per stream (microseconds)
  double peerCpuUs = 0;  // of that, the serving process's
};

ShortStreams shortStreams(const Addr& addr, const Bytes& cert, pid_t peerPid) {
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
    uint8_t out[8];
    for (int i = 0; i < kStreamsPerLane; i++) {
      auto [s, serr] = c->OpenStreamSync(base::Background());
      if (serr || s->Write(req).err || s->Close() ||
          base::ReadFull(*s, base::MutableByteView(out, 8)) || getCount(out) != kRequest - 1 ||
          !base::Is(s->Read(base::MutableByteView(out, 1)).err, base::ErrEOF)) {
        failed++;
        return;
      }
    }
  };
  double cpu0 = bench::processCPU(), peer0 = bench::cpuOf(peerPid);
  auto start = clk::now();
  std::vector<std::thread> ths;
  for (int i = 0; i < kLanes; i++) ths.emplace_back(lane);
  for (auto& t : ths) t.join();
  double secs = seconds(clk::now() - start);
  double cpu = bench::processCPU() - cpu0, peer = bench::cpuOf(peerPid) - peer0;
  (void)c->CloseWithError(0, "end");
  if (failed) {
    fprintf(stderr, "short streams: %d lanes failed\n", failed.load());
    return r;
  }
  double n = double(kLanes) * kStreamsPerLane;
  r.perSecond = n / secs;
  r.cpuUs = (cpu + peer) / n * 1e6;
  r.peerCpuUs = peer / n * 1e6;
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
  auto printStreams = [](const ShortStreams& r) {
    char label[64];
    snprintf(label, sizeof(label), "short streams, %d in flight (streams/s)", kLanes);
    printf("%-44s %12.0f\n", label, r.perSecond);
    printf("%-44s %12.1f\n", "short streams, CPU per stream, both (us)", r.cpuUs);
    printf("%-44s %12.1f\n", "short streams, CPU per stream, server (us)", r.peerCpuUs);
  };
  if (streamsOnly) {
    printStreams(shortStreams(addr, peer.cert, peer.pid()));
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
  ShortStreams best3;
  for (int i = 0; i < 3; i++) {
    auto r = shortStreams(addr, peer.cert, peer.pid());
    if (r.perSecond > best3.perSecond) best3 = r;
  }
  printStreams(best3);
  return 0;
}
