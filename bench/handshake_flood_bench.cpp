// Handshakes a listener completes while a flood of client Initials arrives (10,000 a second,
// distinct connection IDs, from one socket that never answers), beside the same without the
// flood, with the listening process's peak memory in both. The listener runs in a process of
// its own (quic_peer) with the session listeners' settings; dialers (each on an address of its
// own, apart from the flood's) open a fresh socket and connection each time, as a viewer does,
// and close it once the handshake is confirmed.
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

constexpr auto kPhase = 1500ms;  // one measuring phase
constexpr int kRounds = 3;       // each kind measured this often, the kinds taking turns
constexpr int kDialers = 4;
constexpr size_t kFloodRate = 10000;  // Initials a second

uint64_t getCount(const uint8_t* p) {
  uint64_t n = 0;
  for (int i = 0; i < 8; i++) n = (n << 8) | p[i];
  return n;
}

struct totals {
  uint64_t done = 0, failed = 0;
  double secs = 0;
  long baseKB = 0, peakKB = 0;
  uint64_t peakPending = 0, retries = 0, dropped = 0;
  double rate() const { return secs > 0 ? double(done) / secs : 0; }
};

// Asks the peer for its handshake figures (command 't').
void figures(const Addr& addr, const Bytes& cert, totals& t) {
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
    t.peakPending = getCount(out + 8);
    t.retries = getCount(out + 16);
    t.dropped = getCount(out + 24);
  }
  (void)c->CloseWithError(0, "end");
}

// One listener process and the dialers' count against it.
struct target {
  Peer peer{QUIC_PEER_PATH, "quic"};
  Addr addr;
  TLSConfig tls;
  totals t;
  bool start() {
    if (!peer.ok) return false;
    addr = loopback(peer.port);
    tls = clientTLS(Certificate{peer.cert, {}});
    // Warm up the listener, then take its memory as the baseline.
    for (int i = 0; i < 20; i++) {
      auto [dialed, err] = DialAddr(base::Background(), addr, tls, testConfig());
      if (!err) (void)dialed.conn->CloseWithError(0, "end");
    }
    t.baseKB = procStatusKB(peer.pid(), "VmRSS");
    return true;
  }
  // Dials for one phase with kDialers dialers, each from an address of its own, apart from the
  // flood's (the listener shares its handshakes out per source address).
  void phase() {
    auto r = DialFromOwnAddresses(addr, tls, kDialers, kPhase);
    t.secs += r.secs;
    t.done += r.done;
    t.failed += r.failed;
  }
  void finish() {
    t.peakKB = procStatusKB(peer.pid(), "VmHWM");
    figures(addr, peer.cert, t);
  }
};

}  // namespace

int main() {
  target calm, flooded;
  if (!calm.start() || !flooded.start()) {
    fprintf(stderr, "cannot start quic_peer\n");
    return 1;
  }
  Flooder flood;
  // Enough distinct Initials for every flooded phase, with a lead-in before each count.
  auto lead = 300ms;
  double perPhase = std::chrono::duration<double>(kPhase + lead).count();
  auto pkts = makeInitials(size_t(kFloodRate * perPhase) * kRounds, flood.addr(), flooded.addr);
  size_t slice = pkts.size() / kRounds;
  for (int r = 0; r < kRounds; r++) {
    calm.phase();
    std::vector<Bytes> mine(pkts.begin() + long(r * slice), pkts.begin() + long((r + 1) * slice));
    std::thread flooder([&] {
      flood.send(mine, flooded.addr,
                 std::chrono::nanoseconds(uint64_t(1e9 * double(mine.size()) / kFloodRate)));
    });
    std::this_thread::sleep_for(lead);  // the flood is under way before the count starts
    flooded.phase();
    flooder.join();
  }
  calm.finish();
  flooded.finish();

  double ratio = calm.t.rate() > 0 ? flooded.t.rate() / calm.t.rate() : 0;
  long growth = flooded.t.peakKB - flooded.t.baseKB;
  printf("Handshakes a listener completes under a flood of %zu Initials a second\n", kFloodRate);
  printf(
      "(listener in its own process with the session listeners' cap of %d; %d dialers, a fresh\n",
      testConfig().maxPendingHandshakes, kDialers);
  printf("socket and connection each; %d rounds of %.1f s per kind, the kinds taking turns)\n",
         kRounds, std::chrono::duration<double>(kPhase).count());
  printf("%-24s %14s %15s %13s %8s\n", "", "handshakes/s", "peak RSS (MB)", "growth (MB)",
         "failed");
  for (auto [name, p] :
       {std::pair{"without flood", &calm.t}, std::pair{"with flood", &flooded.t}}) {
    printf("%-24s %14.0f %15.1f %13.1f %8llu\n", name, p->rate(), p->peakKB / 1024.0,
           (p->peakKB - p->baseKB) / 1024.0, (unsigned long long)p->failed);
  }
  printf("%-24s %13.0f %%   (target: at least 90 %%)\n", "flooded / unflooded", ratio * 100);
  printf("%-24s %11.1f MB   (target: under 60 MB)\n", "growth under the flood", growth / 1024.0);
  printf("%-24s peak handshakes under way %llu, Retry packets %llu, Initials dropped %llu\n",
         "flooded listener", (unsigned long long)flooded.t.peakPending,
         (unsigned long long)flooded.t.retries, (unsigned long long)flooded.t.dropped);
  return 0;
}
