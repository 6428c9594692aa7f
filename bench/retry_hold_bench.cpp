// Handshakes real clients complete while clients that answer the listener's Retry and then go
// silent hold handshakes open, beside the same listener without them. The listener runs in a
// process of its own (quic_peer) with the session listeners' settings; each real client dials
// from an address of its own on loopback (127.0.0.10 on), with a fresh socket and connection
// each time, and closes it once the handshake is confirmed. Two loads: one holder at 20
// half-open handshakes a second (one address), and holders on eight addresses at 10 a second
// each (enough to fill every slot).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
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

struct totals {
  uint64_t done = 0, failed = 0;
  double secs = 0;
  double rate() const { return secs > 0 ? double(done) / secs : 0; }
};

struct target {
  Peer peer{QUIC_PEER_PATH, "quic"};
  Addr addr;
  TLSConfig tls;
  bool start() {
    if (!peer.ok) return false;
    addr = loopback(peer.port);
    tls = clientTLS(Certificate{peer.cert, {}});
    for (int i = 0; i < 20; i++) {  // warm up
      auto [dialed, err] = DialAddr(base::Background(), addr, tls, testConfig());
      if (!err) (void)dialed.conn->CloseWithError(0, "end");
    }
    return true;
  }
  // Dials for one phase with kDialers dialers, each from an address of its own.
  void phase(totals& t) {
    auto r = DialFromOwnAddresses(addr, tls, kDialers, kPhase);
    t.secs += r.secs;
    t.done += r.done;
    t.failed += r.failed;
  }
};

struct load {
  const char* name;
  int sources;
  double rate;  // half-open handshakes a second from each source
};

}  // namespace

int main() {
  const load loads[] = {{"one holder, 20/s", 1, 20}, {"8 holders, 10/s each", 8, 10}};
  target calm;
  if (!calm.start()) {
    fprintf(stderr, "cannot start quic_peer\n");
    return 1;
  }
  printf("Handshakes of real clients while Retry-answering clients hold handshakes half-open\n");
  printf("(listener in its own process with the session listeners' cap of %d, %d per source;\n",
         testConfig().maxPendingHandshakes, Config{}.maxPendingHandshakesPerSource);
  printf("%d dialers on addresses of their own; %d rounds of %.1f s per kind, taking turns)\n",
         kDialers, kRounds, std::chrono::duration<double>(kPhase).count());
  printf("%-28s %14s %8s %10s %10s\n", "", "handshakes/s", "failed", "held", "vs calm");
  for (const auto& l : loads) {
    target held;
    if (!held.start()) {
      fprintf(stderr, "cannot start quic_peer\n");
      return 1;
    }
    totals c, h;
    uint64_t heldCount = 0;
    for (int r = 0; r < kRounds; r++) {
      calm.phase(c);
      std::vector<std::unique_ptr<RetryHolder>> holders;
      for (int i = 0; i < l.sources; i++) {
        holders.push_back(
            std::make_unique<RetryHolder>("127.0.0." + std::to_string(2 + i), held.addr, l.rate));
      }
      std::this_thread::sleep_for(500ms);  // the holders are under way before the count starts
      held.phase(h);
      for (auto& x : holders) heldCount += x->held();
    }
    double ratio = c.rate() > 0 ? h.rate() / c.rate() : 0;
    printf("%-28s %14.0f %8llu %10s %10s\n", "without holders", c.rate(),
           (unsigned long long)c.failed, "", "");
    printf("%-28s %14.0f %8llu %10llu %9.0f%%\n", l.name, h.rate(), (unsigned long long)h.failed,
           (unsigned long long)heldCount, ratio * 100);
  }
  printf("(target: at least 90 %% of the rate without holders)\n");
  return 0;
}
