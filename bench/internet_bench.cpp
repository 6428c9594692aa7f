// Time from ZeduvorDirect to the admitted stream over the internet route, through the
// namespaced translators with 20 ms of round trip added between host and viewer, for the
// translator kinds 1 and 1 (knocking) and 1 and 2 (fan and sweep, sequential ports), beside the
// local-network path with the same round trip, in one run. The host approves at once.
//
// Needs root (network namespaces); says so and stops otherwise.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/attended/link/internet.h"
#include "base/fs.h"
#include "tests/coordinator/coordinator.h"
#include "tests/netns/internet.h"
#include "tests/netns/netns.h"

using namespace std::chrono_literals;
using namespace attended;

namespace {

// Each scenario gets a network of its own: run() starts a coordinator in the public namespace and
// a host loop in a private one, then dials viewers one at a time and returns the raw durations.
// The host counts itself ready in a shared counter, and each dial waits for that count to move, so
// no dial starts before the host has signalled. main() sorts the durations, prints percentiles
// against the aims, and sets both internet kinds against the local path.
constexpr int kRuns = 15;
const std::string kID = "123456789012";

struct scenario {
  const char* name;
  bool lan;
  netns::mapping viewerKind;
  base::Duration target;  // the p50 or p95 aim, "" when none
  bool p95;
};

// Signals that the host is ready for the next viewer.
struct readiness {
  // A count rather than a flag: a signal that comes before the wait is still seen. With seen at 0
  // and one add() already made, waitBeyond(0) returns at once. It returns false when the limit
  // passes first.
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  void add() {
    std::lock_guard<std::mutex> l(mu);
    n++;
    cv.notify_all();
  }
  bool waitBeyond(int seen, base::Duration limit = 30s) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, limit, [&] { return n > seen; });
  }
  int count() {
    std::lock_guard<std::mutex> l(mu);
    return n;
  }
};

double ms(base::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::vector<base::Duration> run(const scenario& sc, const std::string& dir) {
  std::vector<base::Duration> out;
  netns::natOptions host, viewer;
  // The internet path crosses both translators, so 5 ms at each makes 10 ms one way and 20 ms
  // there and back.
  host.delay = 5ms;
  viewer.delay = 5ms;
  viewer.kind = sc.viewerKind;
  std::vector<netns::internet::site> sites;
  if (sc.lan) {
    sites = {{host, 2, 10ms}};
  } else {
    sites = {{host, 1}, {viewer, 1}};
  }
  netns::internet net(sites, 1);
  if (!net.error().empty()) {
    std::printf("%s: network failed: %s\n", sc.name, net.error().c_str());
    return out;
  }
  // Declared after net, so it is destroyed while the network still exists.
  std::unique_ptr<coordinator::Server> server;
  // On Linux a network namespace belongs to a thread, so the coordinator is started on one placed
  // in the public side. The join below makes server readable here without a lock.
  std::thread st = net.runPublic(0, [&] {
    coordinator::Options o;
    o.listen = quic::Addr::FromIP(net.publicAddress(0), rendezvous::Port).value;
    quic::CertOptions co;
    co.commonName = "coordinator";
    auto now = std::chrono::system_clock::now();
    co.notBefore = now - 1h;
    co.notAfter = now + 1h;
    o.certificate = quic::MakeCertificate(co).value;
    server = std::move(coordinator::Server::Start(o).value);
  });
  st.join();
  // The host thread does not exist yet, so this return leaves nothing to join; main() prints the
  // empty result as 0 runs.
  if (!server || UseServer(net.publicAddress(0), server->Pin())) return out;

  std::string profile = dir + "/" + sc.name;
  (void)base::fs::MkdirAll(profile, 0700);
  readiness ready;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  Network hostNet = Network::parse(net.privatePrefix(0, 0)).value();
  std::thread h = net.runPrivate(0, 0, [&, c = ctx] {
    while (!c.IsDone()) {
      (void)ReceiveDirect(
          hostNet, c, kID,
          [&] {
            if (sc.lan) ready.add();
          },
          [](const base::Context&, const std::string&) { return true; },
          // The host's half waits for the viewer's end, so nothing is cut short.
          [](const base::Context&, SessionStream& st) {
            uint8_t b[64];
            while (!st.Read(b).err) {
            }
            return base::Error();
          },
          "", false, sc.lan ? "" : profile,
          [&](const base::Error& e) {
            // Over the internet route readiness comes from this callback, when it reports no
            // error; on the local network it comes from the earlier one. Each scenario uses just
            // one, so an attempt is not counted through both.
            if (!e && !sc.lan) ready.add();
          });
    }
  });
  int seen = 0;
  for (int i = 0; i < kRuns; i++) {
    if (!ready.waitBeyond(seen)) break;
    // Takes in all signals so far, so the next round needs a new one: if the count has reached 3,
    // the next wait ends at 4.
    seen = ready.count();
    std::this_thread::sleep_for(100ms);  // let a LAN host's listener settle after its answer
    base::TimePoint t0, t1;
    base::Error err;
    int site = sc.lan ? 0 : 1, member = sc.lan ? 1 : 0;
    Network viewerNet = sc.lan ? Network::parse(net.privatePrefix(0, 1)).value() : Network();
    std::thread v = net.runPrivate(site, member, [&] {
      // Taken inside the viewer's thread, so starting that thread is not measured.
      t0 = base::SteadyClock::now();
      err = ZeduvorDirect(
          viewerNet, base::Background(), kID, "",
          [](const base::Context&, const std::string&) { return true; },
          [&](const base::Context&, SessionStream&) {
            t1 = base::SteadyClock::now();
            return base::Error();
          },
          [](const base::Context&, const std::string&) {
            return std::pair<std::string, bool>{"", false};
          });
    });
    v.join();
    // t1 is set only on admission, so the default value marks a failed run, which adds no sample.
    if (t1 == base::TimePoint{}) {
      std::printf("%s: run %d failed: %s\n", sc.name, i, err.Message().c_str());
      continue;
    }
    out.push_back(t1 - t0);
  }
  // Cancel before joining, or the host loop would not end. The join must precede the return
  // because that thread uses this function's locals.
  cancel();
  h.join();
  (void)UseServer("", "");
  return out;
}

}  // namespace

int main() {
  if (std::string why = netns::unavailable(); !why.empty()) {
    std::printf("internet_bench: skipped: %s\n", why.c_str());
    return 0;
  }
  char tmpl[] = "/tmp/vz-ibench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const scenario scenarios[] = {
      {"internet, kinds 1 and 1", false, netns::mapping::independent, 500ms, false},
      {"internet, kinds 1 and 2", false, netns::mapping::dependentSequential, 5s, true},
      {"local network", true, netns::mapping::independent, base::Duration::zero(), false},
  };
  std::printf("ZeduvorDirect to the admitted stream, 20 ms round trip added, %d runs each\n",
              kRuns);
  std::printf("%-26s %5s %10s %10s %10s  %s\n", "path", "runs", "p50 ms", "p95 ms", "max ms",
              "target");
  double lanP50 = 0;
  struct row {
    std::string line;
    double p50;
  };
  std::vector<row> rows;
  for (const auto& sc : scenarios) {
    auto d = run(sc, tmpl);
    if (d.empty()) {
      std::printf("%-26s %5d %10s\n", sc.name, 0, "-");
      continue;
    }
    std::sort(d.begin(), d.end());
    double p50 = ms(d[d.size() / 2]);
    // Nearest rank, rounded up: 20 samples give index 18, while the full 15 give index 14, so p95
    // then equals the maximum.
    double p95 = ms(d[std::min(d.size() - 1, (d.size() * 95 + 99) / 100 - 1)]);
    double mx = ms(d.back());
    std::string target = "-";
    if (sc.target > base::Duration::zero()) {
      double want = ms(sc.target);
      bool met = (sc.p95 ? p95 : p50) < want;
      char b[64];
      std::snprintf(b, sizeof b, "%s < %.0f ms: %s", sc.p95 ? "p95" : "p50", want,
                    met ? "met" : "MISSED");
      target = b;
    }
    if (sc.lan) lanP50 = p50;
    char line[256];
    std::snprintf(line, sizeof line, "%-26s %5zu %10.1f %10.1f %10.1f  %s", sc.name, d.size(), p50,
                  p95, mx, target.c_str());
    std::printf("%s\n", line);
    rows.push_back({line, p50});
  }
  // A failed scenario adds no row, so the fixed indexes below match their labels only when all
  // three are present.
  if (lanP50 > 0 && rows.size() == 3) {
    std::printf("p50 against the local network: kinds 1 and 1 x%.2f, kinds 1 and 2 x%.2f\n",
                rows[0].p50 / lanP50, rows[1].p50 / lanP50);
  }
  (void)base::fs::RemoveAll(tmpl);
  return 0;
}
