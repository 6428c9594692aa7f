// Handshakes a listener completes while a flood of client Initials arrives (10,000 a second,
// distinct connection IDs, from one socket that never answers), beside the same without the
// flood, with the listening process's peak memory in both. The listener runs in a process of
// its own (quic_peer) with the session listeners' settings; dialers open a fresh socket and
// connection each time, as a viewer does, and close it once the handshake is confirmed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "quic/flood.h"
#include "quic/quic.h"
#include "quic/testutil.h"

using namespace quic;
using namespace quic::testutil;
using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

namespace {

constexpr auto kRun = 3s;
constexpr int kDialers = 4;
constexpr size_t kFloodRate = 10000;  // Initials a second

uint64_t getCount(const uint8_t* p) {
  uint64_t n = 0;
  for (int i = 0; i < 8; i++) n = (n << 8) | p[i];
  return n;
}

struct phase {
  double rate = 0;  // handshakes a second
  long baseKB = 0, peakKB = 0;
  uint64_t failed = 0;
  uint64_t peakPending = 0, retries = 0, dropped = 0;
};

// Asks the peer for its handshake figures (command 't').
void figures(const Addr& addr, const Bytes& cert, phase& p) {
  auto [dialed, err] =
      DialAddr(base::Background(), addr, clientTLS(Certificate{cert, {}}), testConfig());
  if (err) return;
  auto& c = dialed.conn;
  auto [s, serr] = c->OpenStreamSync(base::Background());
  if (serr) return;
  uint8_t cmd = 't';
  (void)s->Write(ByteView(&cmd, 1));
  (void)s->Close();
  uint8_t out[32];
  if (!base::ReadFull(*s, base::MutableByteView(out, sizeof(out)))) {
    p.peakPending = getCount(out + 8);
    p.retries = getCount(out + 16);
    p.dropped = getCount(out + 24);
  }
  (void)c->CloseWithError(0, "end");
}

phase run(bool flooded) {
  phase p;
  Peer peer(QUIC_PEER_PATH, "quic");
  if (!peer.ok) {
    fprintf(stderr, "cannot start quic_peer\n");
    return p;
  }
  auto addr = loopback(peer.port);
  auto tls = clientTLS(Certificate{peer.cert, {}});
  Flooder flood;
  std::vector<Bytes> pkts;
  if (flooded) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(kRun).count() + 1;
    pkts = makeInitials(kFloodRate * size_t(secs), flood.addr(), addr);
  }
  // Warm up the listener, then take its memory as the baseline.
  for (int i = 0; i < 20; i++) {
    auto [dialed, err] = DialAddr(base::Background(), addr, tls, testConfig());
    if (!err) (void)dialed.conn->CloseWithError(0, "end");
  }
  p.baseKB = procStatusKB(peer.pid(), "VmRSS");

  std::atomic<bool> stop{false};
  std::thread flooder;
  if (flooded) {
    flooder = std::thread([&] {
      auto spread = std::chrono::nanoseconds(1000000000ull * pkts.size() / kFloodRate);
      flood.send(pkts, addr, spread);
    });
    std::this_thread::sleep_for(300ms);  // the flood is under way before the count starts
  }
  std::atomic<uint64_t> done{0}, failed{0};
  auto start = clk::now();
  std::vector<std::thread> dialers;
  for (int i = 0; i < kDialers; i++) {
    dialers.emplace_back([&] {
      while (!stop) {
        auto [ctx, cancel] = base::WithTimeout(base::Background(), 5s);
        auto [dialed, err] = DialAddr(ctx, addr, tls, testConfig());
        cancel();
        if (err) {
          failed++;
          continue;
        }
        (void)dialed.conn->CloseWithError(0, "end");
        if (!stop) done++;
      }
    });
  }
  std::this_thread::sleep_until(start + kRun);
  stop = true;
  double secs = std::chrono::duration<double>(clk::now() - start).count();
  for (auto& t : dialers) t.join();
  if (flooder.joinable()) flooder.join();
  p.rate = double(done) / secs;
  p.failed = failed;
  p.peakKB = procStatusKB(peer.pid(), "VmHWM");
  figures(addr, peer.cert, p);
  return p;
}

}  // namespace

int main() {
  phase calm = run(false);
  phase flooded = run(true);
  double ratio = calm.rate > 0 ? flooded.rate / calm.rate : 0;
  long growth = flooded.peakKB - flooded.baseKB;
  printf("Handshakes under a flood of %zu Initials a second (listener in its own process,\n",
         kFloodRate);
  printf("%d dialers, %lld s each, handshake cap %d)\n", kDialers,
         (long long)std::chrono::duration_cast<std::chrono::seconds>(kRun).count(),
         testConfig().maxPendingHandshakes);
  printf("%-28s %14s %14s %14s %10s\n", "", "handshakes/s", "peak RSS (MB)", "growth (MB)",
         "failed");
  for (auto [name, p] : {std::pair{"without flood", &calm}, std::pair{"with flood", &flooded}}) {
    printf("%-28s %14.0f %14.1f %14.1f %10llu\n", name, p->rate, p->peakKB / 1024.0,
           (p->peakKB - p->baseKB) / 1024.0, (unsigned long long)p->failed);
  }
  printf("%-28s %13.0f %%   (target: at least 90 %%)\n", "flooded / unflooded", ratio * 100);
  printf("%-28s %11.1f MB   (target: under 60 MB)\n", "growth under the flood", growth / 1024.0);
  printf("%-28s peak handshakes under way %llu, Retry packets %llu, Initials dropped %llu\n",
         "listener under the flood", (unsigned long long)flooded.peakPending,
         (unsigned long long)flooded.retries, (unsigned long long)flooded.dropped);
  return 0;
}
