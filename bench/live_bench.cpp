// A live screen session end to end: a host process on the synthetic desktop at 1920x1080 with
// 60 pictures a second offered, and a viewer (this process) decoding, over QUIC on loopback.
// Each picture mode runs 20 s on two contents: heavy (the synthetic code page: anti-aliased,
// coloured text of several sizes on a light background scrolling 4 pixels a frame over half
// the screen, and a textured 160 x 120 box bouncing 8 pixels a frame) and light (typing into a
// still page, a small window moving). Reported per run: frames per second delivered,
// capture-to-decoded delay p50 and p95, bit rate, mean and p95 encode time, host and viewer CPU,
// peak memory, and allocations per frame in steady state (all, and picture-sized ones that the
// pools should absorb).
//
// Each session runs twice in the same run: with the pipelined host (capture, encode and send
// overlapping) at its default encoder setting, and with the one-stage serial host it replaced
// at speed 7. The motion runs on the heavy content are repeated with (processors - 2) busy
// threads competing for the first half of the run, to see the frame rate under load, the
// longest stall and how soon the picture is back at its full edge once the load ends. Each
// run reports the load average when it started.
//
// Beside it, in the same run, the encode time of the same heavy frames with ffmpeg's
// libvpx-vp9 encoder in realtime mode at the same speed, threads and bit rate, our own
// encoder on those frames outside a session, and a table of encoder settings (speed, threads,
// row-based multithreading): encode time, bit rate and luma PSNR.
//
// On a private Xvfb, the benchmark's X client (bench/code_page.h) draws the same kind of page
// as the synthetic code page; our encoder's time on its pictures, grabbed through the X11
// capture, is set beside its time on the synthetic frames, and three sessions run over real
// X11 capture of that page (pipelined host, its default setting): motion, balanced, and motion
// with the busy threads beside it (its frame rate and delays also over the loaded part alone).
// For the pipelined host the delay is split by picture: from the draw to the picture out of
// the capture, the wait for the encoder, the encode, and the rest (to decoded); of the capture,
// the X server's own part (from the draw to the server having done it, which the X client
// learns from a round trip after each frame) is given apart from the rest, which is ours.
//
// The host runs in a child process (this binary with --host) so that each side's CPU time and
// peak memory are its own. Pictures carry their frame number stamped into the luma, and the
// viewer reads the number back after decoding. The delay is counted from the moment the
// source drew the picture: for the synthetic desktop, the frame's time on its frame clock (the
// host reports it, and when it took the picture, the "grab" delay beside it); for the X
// client, the moment it sent the frame's drawing to the X server (it reports its frames; all
// processes read the same steady clock).
//
// `live_bench --x11` runs only the synthetic motion session on the heavy content and the X
// client's part; `live_bench --settings KBPS` prints the encoder setting table alone;
// `live_bench --x11-case motion|balanced|busy [THREADS...]` runs one X client session once per
// encoder thread count given (the host's default when none), one after the other, and prints
// their delays and split alone (under the busy load also the split over the loaded part, the
// smallest edge sent then and how soon after the load the pictures were back at the full
// edge); `live_bench --case motion|balanced heavy|light [N]` runs one session of the synthetic
// desktop with the pipelined host N times and prints the same.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <libyuv.h>

#include "agent/attended/live/capture.h"
#include "agent/attended/live/host.h"
#include "agent/attended/live/viewer.h"
#include "agent/attended/live/vp9.h"
#include "agent/attended/testing/live_quic.h"
#include "base/crypto.h"
#include "bench/serial_host.h"
#include "platform/fake/synthetic_capture.h"
#include "platform/linux/x11_capture.h"
#include "platform/linux/x11_testenv.h"
#include "platform/screen_capture.h"

extern char** environ;

// The replaced operators below pair malloc with free; the compiler cannot see that pairing.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Allocation counters for the steady-state check: every operator new, and those of at least
// one picture's worth of memory.
namespace {
std::atomic<uint64_t> allocs{0}, largeAllocs{0};
constexpr size_t largeAlloc = 1 << 20;
}  // namespace

void* operator new(size_t n) {
  allocs.fetch_add(1, std::memory_order_relaxed);
  if (n >= largeAlloc) largeAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

constexpr int kW = 1920, kH = 1080;
constexpr auto kRun = 20s;
constexpr auto kSteadyAfter = 5s;  // allocations are counted from here to the end
constexpr auto kBusyFor = 10s;     // competing load in the load runs, from the first frame
constexpr int kRefFrames = 240, kRefShort = 24;

double secs(base::Duration d) { return std::chrono::duration<double>(d).count(); }
double ms(base::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
int64_t nsOf(clk::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
// The peak resident memory of this process image (VmHWM). Not getrusage's ru_maxrss: a
// child started with posix_spawn carries its parent's peak into that figure.
double peakMB() {
  double kb = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof(line), f)) {
      if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::atof(line + 6);
    }
    std::fclose(f);
  }
  return kb / 1024.0;
}

// The resident memory of this process by kind, in MB, from /proc/self/status: anonymous
// (heap, libvpx's buffers, picture pools, thread stacks), mapped files (the program and its
// libraries) and shared memory (the X11 grab segment).
struct residentSplit {
  double anon = 0, file = 0, shmem = 0;
};
residentSplit residentMB() {
  residentSplit r;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof(line), f)) {
      if (std::strncmp(line, "RssAnon:", 8) == 0) r.anon = std::atof(line + 8) / 1024.0;
      if (std::strncmp(line, "RssFile:", 8) == 0) r.file = std::atof(line + 8) / 1024.0;
      if (std::strncmp(line, "RssShmem:", 9) == 0) r.shmem = std::atof(line + 9) / 1024.0;
    }
    std::fclose(f);
  }
  return r;
}

double loadAverage() {
  double l = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = 0;
    std::fclose(f);
  }
  return l;
}

// Spins n threads for the given time: the competing load.
int busyMain(int n, int seconds) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> spin;
  for (int i = 0; i < n; i++) {
    spin.emplace_back([&] {
      volatile uint64_t x = 0;
      while (!stop.load(std::memory_order_relaxed)) x = x + 1;
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : spin) t.join();
  return 0;
}

pid_t spawnBusy(int n, int seconds) {
  std::vector<std::string> args = {"live_bench", "--busy", std::to_string(n),
                                   std::to_string(seconds)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, size_t(p / 100.0 * double(v.size() - 1) + 0.5));
  return v[i];
}
double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / double(v.size());
}

platform::SyntheticContent contentOf(const std::string& c) {
  return c == "light" ? platform::SyntheticContent::light : platform::SyntheticContent::code;
}

// ---------------------------------------------------------------------------------------------
// Host process: serves one session, then prints its figures as "key value" lines.

struct hostRun {
  std::string mode, content;
  int speed = 0, threads = 0;  // 0: the host's defaults
  bool serial = false;         // the one-stage host
  bool busy = false;           // competing load for kBusyFor from the first frame
  std::string display = "-";   // content "x11": the X display captured
};

// Where each stamped picture's time went on the host: when it came out of the capture (the
// picture copied into the host's buffer) and when its first encode started and ended. The
// viewer adds the draw and the decode, and splits the delay into capture, encode and the rest.
struct hostSplit {
  int64_t grabbed = 0, encodeStart = 0, encodeEnd = 0;
};
std::mutex splitMu;
std::map<uint32_t, hostSplit> splits;

// The source's capture, timing the moment each picture is handed over.
class timedCapture final : public platform::ScreenCapture {
 public:
  explicit timedCapture(std::shared_ptr<platform::ScreenCapture> in) : in_(std::move(in)) {}
  std::vector<platform::Display> Displays() override { return in_->Displays(); }
  base::Error Open(uint32_t wanted, platform::Display* shown) override {
    return in_->Open(wanted, shown);
  }
  void Configure(int edge, int fps, bool cursor, int* w, int* h) override {
    in_->Configure(edge, fps, cursor, w, h);
  }
  int Wait(base::Duration wait, int* w, int* h) override {
    int r = in_->Wait(wait, &w_, &h_);
    if (w) *w = w_;
    if (h) *h = h_;
    return r;
  }
  void Copy(uint8_t* y, uint8_t* uv) override {
    in_->Copy(y, uv);
    auto now = nsOf(clk::now());
    uint32_t n = 0;
    if (!platform::ReadStamp(y, (w_ + 1) & ~1, w_, h_, kW, &n)) return;
    std::lock_guard<std::mutex> l(splitMu);
    auto& s = splits[n];
    if (s.grabbed == 0) s.grabbed = now;
  }
  bool Stale(uint32_t wanted) override { return in_->Stale(wanted); }
  void OnlyChanged(bool on) override { in_->OnlyChanged(on); }
  void Close() override { in_->Close(); }
  bool CursorAt(int* x, int* y) override { return in_->CursorAt(x, y); }
  bool CursorShape(uint8_t* rgba, size_t capacity, int edge,
                   platform::CursorImage* out) override {
    return in_->CursorShape(rgba, capacity, edge, out);
  }

 private:
  std::shared_ptr<platform::ScreenCapture> in_;
  int w_ = 0, h_ = 0;
};

// The session's encoder, timing the first encode of each stamped picture.
class timedEncoder final : public attended::liveEncoder {
 public:
  timedEncoder(int speed, int threads) : in_(speed, threads) {}
  void close() override { in_.close(); }
  base::Result<frame> encode(const attended::rawPicture& p, int kbps, int minQ, int maxQ,
                             base::Duration d) override {
    auto start = nsOf(clk::now());
    auto r = in_.encode(p, kbps, minQ, maxQ, d);
    auto end = nsOf(clk::now());
    uint32_t n = 0;
    if (platform::ReadStamp(p.y.data(), p.yRow, p.w, p.h, kW, &n)) {
      std::lock_guard<std::mutex> l(splitMu);
      auto& s = splits[n];
      if (s.encodeStart == 0) {
        s.encodeStart = start;
        s.encodeEnd = end;
      }
    }
    return r;
  }

 private:
  attended::vpxEncoder in_;
};

int hostMain(const hostRun& run) {
  const auto& mode = run.mode;
  const auto& content = run.content;
  auto cert = quic::testutil::makeCert();
  quic::Config cfg = attended::sessionConfig();
  cfg.maxIdleTimeout = 30s;
  auto [listening, lerr] =
      quic::ListenAddr(quic::testutil::loopback(),
                       quic::testutil::serverTLS(cert, {std::string(attended::mediaLive)}), cfg);
  auto& ln = listening.listener;
  if (lerr) {
    std::fprintf(stderr, "host: listen: %s\n", lerr.Message().c_str());
    return 1;
  }
  std::printf("port %u cert %s\n", ln->Addr().Port(), base::HexEncode(cert.der).c_str());
  std::fflush(stdout);
  auto [actx, acancel] = base::WithTimeout(base::Background(), 30s);
  auto [conn, aerr] = ln->Accept(actx);
  if (aerr) return 1;
  auto [qs, serr] = conn->AcceptStream(actx);
  acancel();
  if (serr) return 1;
  attended::plainStream stream(qs, conn, conn->State().negotiatedProtocol);

  // The synthetic desktop, or the X11 capture of a display (the X client's page).
  std::shared_ptr<platform::SyntheticCapture> synthetic;
  std::shared_ptr<platform::ScreenCapture> cap;
  if (content == "x11") {
    cap = platform::NewX11ScreenCapture(run.display);
  } else {
    synthetic = std::make_shared<platform::SyntheticCapture>(
        platform::SyntheticOptions{.displays = {{1, 0, 0, double(kW), double(kH), 1}},
                                   .content = contentOf(content),
                                   .stamp = true});
    cap = synthetic;
  }
  attended::liveCapture source(std::make_shared<timedCapture>(cap));
  if (!source.open()) return 1;

  std::mutex mu;
  std::vector<double> encodeMs, kbps, fps;
  std::map<int, int> edges;
  uint64_t frames = 0, steadyFrames = 0, steadyAllocs = 0, steadyLarge = 0;
  clk::time_point first{};
  double steadyCPU = 0;
  attended::liveOptions o;
  o.source = &source;
  o.mode = mode;
  o.hello = attended::Hello{"Bench Host", "macOS", true};
  o.speed = run.speed;
  o.threads = run.threads;
  if (!run.serial) {
    o.encoder = [](int speed, int threads) -> std::unique_ptr<attended::liveEncoder> {
      return std::make_unique<timedEncoder>(speed, threads);
    };
  }
  // Under load: the edge over time, to see how soon it is back once the load ends.
  std::vector<std::pair<double, int>> edgeAt;  // seconds from the first frame, long edge
  pid_t busy = -1;
  residentSplit during;
  o.onFrame = [&](const attended::sentFrameInfo& f) {
    std::lock_guard<std::mutex> l(mu);
    auto now = clk::now();
    // Twice a second, where the memory is while the session runs.
    if (frames % 30 == 29) during = residentMB();
    if (frames == 0) {
      first = now;
      if (run.busy) {
        int n = std::max(1, int(std::thread::hardware_concurrency()) - 2);
        busy =
            spawnBusy(n, int(std::chrono::duration_cast<std::chrono::seconds>(kBusyFor).count()));
      }
    }
    edgeAt.push_back({secs(now - first), std::max(f.width, f.height)});
    frames++;
    encodeMs.push_back(ms(f.encode));
    kbps.push_back(f.kbps);
    fps.push_back(f.fps);
    edges[std::max(f.width, f.height)]++;
    if (steadyFrames == 0 && now - first >= kSteadyAfter) {
      steadyFrames = frames;
      steadyAllocs = allocs.load();
      steadyLarge = largeAllocs.load();
      steadyCPU = cpuSeconds();
    }
  };
  auto start = clk::now();
  double cpu0 = cpuSeconds();
  (void)(run.serial ? attended::shareLiveSerial(base::Background(), stream, o)
                    : attended::shareLive(base::Background(), stream, o));
  auto end = clk::now();
  if (busy > 0) {
    int st = 0;
    waitpid(busy, &st, 0);
  }
  double cpu = cpuSeconds();
  (void)conn->CloseWithError(0, "end");

  std::lock_guard<std::mutex> l(mu);
  uint64_t n = frames > steadyFrames ? frames - steadyFrames : 1;
  std::printf("frames %llu\n", (unsigned long long)frames);
  std::printf("encode_mean %.3f\nencode_p95 %.3f\n", mean(encodeMs), percentile(encodeMs, 95));
  std::printf("kbps_mean %.0f\nkbps_last %.0f\nfps_median %.0f\n", mean(kbps),
              kbps.empty() ? 0 : kbps.back(), percentile(fps, 50));
  int edge = 0, most = 0;
  for (auto [e, c] : edges) {
    if (c > most) {
      most = c;
      edge = e;
    }
  }
  std::printf("edge %d\n", edge);
  {
    // The largest edge sent in the run, the smallest while loaded, and how long after the
    // load ended the pictures were back at the largest (-1: never).
    int top = 0, low = 1 << 30;
    double busyEnd = secs(kBusyFor), back = -1;
    for (auto [t, e] : edgeAt) top = std::max(top, e);
    for (auto [t, e] : edgeAt)
      if (t < busyEnd) low = std::min(low, e);
    for (size_t i = 0; i < edgeAt.size(); i++) {
      if (edgeAt[i].first < busyEnd) continue;
      bool stays = true;
      for (size_t k = i; k < edgeAt.size() && stays; k++) stays = edgeAt[k].second == top;
      if (stays) {
        back = std::max(0.0, edgeAt[i].first - busyEnd);
        break;
      }
    }
    std::printf("edge_top %d\nedge_low %d\nback_s %.1f\n", top, low == (1 << 30) ? 0 : low, back);
  }
  std::printf("cpu_pct %.1f\n", 100.0 * (cpu - cpu0) / secs(end - start));
  std::printf("steady_cpu_pct %.1f\n",
              steadyFrames ? 100.0 * (cpu - steadyCPU) / secs(end - first - kSteadyAfter) : 0.0);
  std::printf("peak_mb %.1f\n", peakMB());
  auto split = during;
  std::printf("anon_mb %.1f\nfile_mb %.1f\nshmem_mb %.1f\n", split.anon, split.file, split.shmem);
  std::printf("allocs_per_frame %.2f\nlarge_per_frame %.3f\n",
              double(allocs.load() - steadyAllocs) / double(n),
              double(largeAllocs.load() - steadyLarge) / double(n));
  // When each stamped picture was drawn and taken, for the viewer's delays.
  uint32_t last = synthetic ? synthetic->TakenFrame() : 0;
  for (uint32_t f = last > 4000 ? last - 4000 : 0; synthetic && f <= last; f++) {
    base::TimePoint at, drawn;
    if (synthetic->TakenAt(f, &at) && synthetic->DrawnAt(f, &drawn))
      std::printf("taken %u %lld %lld\n", f, (long long)nsOf(at), (long long)nsOf(drawn));
  }
  {
    std::lock_guard<std::mutex> sl(splitMu);
    for (auto& [f, sp] : splits)
      std::printf("split %u %lld %lld %lld\n", f, (long long)sp.grabbed,
                  (long long)sp.encodeStart, (long long)sp.encodeEnd);
  }
  std::printf("end\n");
  std::fflush(stdout);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Viewer side.

struct child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

child spawnHost(const hostRun& run) {
  int p[2];
  if (pipe(p) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addclose(&fa, p[0]);
  std::string m = "mode=" + run.mode;
  std::vector<std::string> args = {"live_bench",
                                   "--host",
                                   m,
                                   run.content,
                                   std::to_string(run.speed),
                                   std::to_string(run.threads),
                                   run.serial ? "serial" : "pipeline",
                                   run.busy ? "busy" : "calm",
                                   run.display};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  child c;
  if (posix_spawn(&c.pid, "/proc/self/exe", &fa, nullptr, argv.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  c.out = fdopen(p[0], "r");
  return c;
}

struct decoded {
  uint32_t frame;
  int64_t at;  // steady clock, ns
};

struct result {
  hostRun run;
  std::string mode, content;
  int speed = 0;
  bool ok = false;
  double fps = 0, p50 = 0, p95 = 0, mbps = 0, stall = 0, load = 0;
  double grab50 = -1, grab95 = -1;  // delay from the grab; < 0: the host cannot tell
  int frames = 0;
  std::vector<decoded> got;                  // frames decoded, in order
  std::map<uint32_t, int64_t> taken, drawn;  // frame -> when grabbed, when drawn (ns)
  std::map<uint32_t, int64_t> shown;         // the X client's frame -> when the server had it (ns)
  std::map<uint32_t, hostSplit> split;       // frame -> out of the capture, encode (ns)
  // The delay split, ms: draw to out of the capture, waiting for the encoder, the encode, and
  // the rest (the encoded frame to decoded: queue, QUIC, decode); < 0: not known.
  double cap50 = -1, cap95 = -1, wait50 = -1, enc50 = -1, enc95 = -1, rest50 = -1, rest95 = -1;
  // Of the capture, the X server's part: from the draw to the server having done it (p50).
  double server50 = -1;
  // Under load: frames a second and delays over the loaded part of the run only.
  double loadedFps = 0, loaded50 = 0, loaded95 = 0;
  // The delay split (p50) over the loaded part only.
  double loadedCap = -1, loadedWait = -1, loadedEnc = -1, loadedRest = -1;
  std::map<std::string, double> host;
  double viewerCPU = 0, viewerPeak = 0, viewerAllocs = 0, viewerLarge = 0;
  int undecodable = 0;
};

// The delays of the decoded frames from their draw (and, where known, their grab).
void delaysOf(result& r) {
  std::vector<double> fromDraw, fromGrab;
  for (auto& g : r.got) {
    if (auto it = r.drawn.find(g.frame); it != r.drawn.end())
      fromDraw.push_back(double(g.at - it->second) / 1e6);
    if (auto it = r.taken.find(g.frame); it != r.taken.end())
      fromGrab.push_back(double(g.at - it->second) / 1e6);
  }
  r.p50 = percentile(fromDraw, 50);
  r.p95 = percentile(fromDraw, 95);
  // Each picture once, at its first decode.
  std::vector<double> cap, wait, enc, rest, loaded, server;
  std::vector<double> capL, waitL, encL, restL;
  std::map<uint32_t, bool> seen;
  int loadedFrames = 0;
  int64_t begin = r.got.empty() ? 0 : r.got.front().at;
  int64_t busyNs = std::chrono::duration_cast<std::chrono::nanoseconds>(kBusyFor).count();
  for (auto& g : r.got) {
    bool inLoad = g.at - begin < busyNs;
    if (inLoad) loadedFrames++;
    auto d = r.drawn.find(g.frame);
    if (inLoad && d != r.drawn.end()) loaded.push_back(double(g.at - d->second) / 1e6);
    if (seen[g.frame]) continue;
    seen[g.frame] = true;
    auto s = r.split.find(g.frame);
    if (s == r.split.end() || s->second.grabbed == 0 || s->second.encodeStart == 0) continue;
    auto& sp = s->second;
    if (d != r.drawn.end()) cap.push_back(double(sp.grabbed - d->second) / 1e6);
    if (auto sh = r.shown.find(g.frame); d != r.drawn.end() && sh != r.shown.end())
      server.push_back(double(sh->second - d->second) / 1e6);
    wait.push_back(double(sp.encodeStart - sp.grabbed) / 1e6);
    enc.push_back(double(sp.encodeEnd - sp.encodeStart) / 1e6);
    rest.push_back(double(g.at - sp.encodeEnd) / 1e6);
    if (inLoad) {
      if (d != r.drawn.end()) capL.push_back(cap.back());
      waitL.push_back(wait.back());
      encL.push_back(enc.back());
      restL.push_back(rest.back());
    }
  }
  if (!encL.empty()) {
    r.loadedCap = capL.empty() ? -1 : percentile(capL, 50);
    r.loadedWait = percentile(waitL, 50);
    r.loadedEnc = percentile(encL, 50);
    r.loadedRest = percentile(restL, 50);
  }
  if (!server.empty()) r.server50 = percentile(server, 50);
  if (!cap.empty()) {
    r.cap50 = percentile(cap, 50);
    r.cap95 = percentile(cap, 95);
  }
  if (!enc.empty()) {
    r.wait50 = percentile(wait, 50);
    r.enc50 = percentile(enc, 50);
    r.enc95 = percentile(enc, 95);
    r.rest50 = percentile(rest, 50);
    r.rest95 = percentile(rest, 95);
  }
  r.loadedFps = double(loadedFrames) / secs(kBusyFor);
  r.loaded50 = percentile(loaded, 50);
  r.loaded95 = percentile(loaded, 95);
  r.grab50 = fromGrab.empty() ? -1 : percentile(fromGrab, 50);
  r.grab95 = fromGrab.empty() ? -1 : percentile(fromGrab, 95);
  r.ok = r.frames > 0 && !fromDraw.empty();
}

result runOne(const hostRun& run) {
  result r;
  r.run = run;
  r.mode = run.mode;
  r.content = run.content;
  r.speed = run.speed;
  r.load = loadAverage();
  const auto& mode = run.mode;
  child h = spawnHost(run);
  if (h.pid < 0 || !h.out) return r;
  char line[8192];
  unsigned port = 0;
  std::string certHex;
  if (fgets(line, sizeof(line), h.out)) {
    char hex[4096];
    if (std::sscanf(line, "port %u cert %4095s", &port, hex) == 2) certHex = hex;
  }
  auto der = base::HexDecode(certHex);
  if (port == 0 || der.err) {
    std::fprintf(stderr, "host did not start\n");
    kill(h.pid, SIGKILL);
    fclose(h.out);
    waitpid(h.pid, nullptr, 0);
    return r;
  }
  quic::Certificate pinned{der.value, {}};
  quic::Config cfg = attended::sessionConfig();
  cfg.maxIdleTimeout = 30s;
  auto [dctx, dcancel] = base::WithTimeout(base::Background(), 30s);
  auto [dialed, derr] =
      quic::DialAddr(dctx, quic::testutil::loopback(uint16_t(port)),
                     quic::testutil::clientTLS(pinned, {std::string(attended::mediaLive)}), cfg);
  auto& conn = dialed.conn;
  if (derr) {
    std::fprintf(stderr, "dial: %s\n", derr.Message().c_str());
    return r;
  }
  auto [qs, oerr] = conn->OpenStreamSync(dctx);
  dcancel();
  if (oerr) return r;
  attended::plainStream stream(qs, conn, conn->State().negotiatedProtocol);

  std::mutex mu;
  std::vector<decoded> got;
  got.reserve(4096);
  int64_t bytes = 0;
  int frames = 0, undecodable = 0;
  clk::time_point first{};
  uint64_t steadyAllocs = 0, steadyLarge = 0;
  int steadyFrames = 0;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto deliver = [&](attended::Frame f) -> base::Error {
    auto now = clk::now();
    uint32_t n = 0;
    bool stamped = platform::ReadStamp(f.Image.Y(), f.Image.yStride, f.Image.w, f.Image.h, kW, &n);
    {
      std::lock_guard<std::mutex> l(mu);
      if (frames == 0) first = now;
      if (now - first < kRun) {
        frames++;
        bytes += f.StreamBytes;
        if (stamped) {
          got.push_back({n, nsOf(now)});
        } else {
          undecodable++;
        }
      }
      if (steadyFrames == 0 && now - first >= kSteadyAfter) {
        steadyFrames = frames;
        steadyAllocs = allocs.load();
        steadyLarge = largeAllocs.load();
      }
    }
    f.Release();
    if (now - first >= kRun) cancel();
    return {};
  };
  base::Queue<input::Event> events(1);
  attended::ViewerOptions vo;
  vo.Wish = attended::Wish{0, mode, false, 0, 0};
  double cpu0 = cpuSeconds();
  auto t0 = clk::now();
  uint64_t allocsEnd = 0, largeEnd = 0;
  int framesEnd = 0;
  (void)attended::controlLive(ctx, stream, events, deliver, vo);
  {
    std::lock_guard<std::mutex> l(mu);
    allocsEnd = allocs.load();
    largeEnd = largeAllocs.load();
    framesEnd = frames;
  }
  double wall = secs(clk::now() - t0);
  r.viewerCPU = 100.0 * (cpuSeconds() - cpu0) / wall;
  r.viewerPeak = peakMB();
  int n = std::max(1, framesEnd - steadyFrames);
  r.viewerAllocs = double(allocsEnd - steadyAllocs) / n;
  r.viewerLarge = double(largeEnd - steadyLarge) / n;
  (void)conn->CloseWithError(0, "end");

  while (fgets(line, sizeof(line), h.out)) {
    std::string s(line);
    if (s.rfind("end", 0) == 0) break;
    std::istringstream in(s);
    std::string key;
    in >> key;
    if (key == "taken") {
      uint32_t f;
      long long at, drawnAt;
      in >> f >> at >> drawnAt;
      r.taken[f] = at;
      r.drawn[f] = drawnAt;
    } else if (key == "split") {
      uint32_t f;
      long long g, es, ee;
      in >> f >> g >> es >> ee;
      r.split[f] = hostSplit{g, es, ee};
    } else {
      double v;
      in >> v;
      r.host[key] = v;
    }
  }
  fclose(h.out);
  int status = 0;
  waitpid(h.pid, &status, 0);

  for (size_t i = 1; i < got.size(); i++)
    r.stall = std::max(r.stall, double(got[i].at - got[i - 1].at) / 1e6);
  r.frames = frames;
  r.got = std::move(got);
  r.fps = double(frames) / secs(kRun);
  r.mbps = double(bytes) * 8 / secs(kRun) / 1e6;
  r.undecodable = undecodable;
  delaysOf(r);
  return r;
}

// ---------------------------------------------------------------------------------------------
// Reference: the same heavy frames through ffmpeg's libvpx-vp9 and through our encoder.

struct refFrames {
  std::vector<base::Bytes> nv12;
};

refFrames heavyFrames(int count, bool stamp = false) {
  base::FakeClock clock;
  platform::SyntheticCapture cap(
      platform::SyntheticOptions{.displays = {{1, 0, 0, double(kW), double(kH), 1}},
                                 .content = platform::SyntheticContent::code,
                                 .clock = &clock,
                                 .stamp = stamp});
  refFrames r;
  if (cap.Open(0, nullptr)) return r;
  int w = 0, h = 0;
  cap.Configure(kW, 60, true, &w, &h);
  for (int i = 0; i < count; i++) {
    clock.Advance(std::chrono::nanoseconds(1000000000LL / 60));
    if (cap.Wait(0ms, &w, &h) != 1) break;
    base::Bytes b(size_t(kW) * kH * 3 / 2);
    cap.Copy(b.data(), b.data() + size_t(kW) * kH);
    r.nv12.push_back(std::move(b));
  }
  return r;
}

// ffmpeg's wall time for the first n frames, from its -benchmark line; < 0 when it failed.
double ffmpegSeconds(const refFrames& f, int n, int kbps, int speed, int threads) {
  int in[2], err[2];
  if (pipe(in) != 0 || pipe(err) != 0) return -1;
  std::string k = std::to_string(kbps) + "k";
  std::vector<std::string> args = {"ffmpeg",
                                   "-hide_banner",
                                   "-nostdin",
                                   "-nostats",
                                   "-loglevel",
                                   "info",
                                   "-benchmark",
                                   "-f",
                                   "rawvideo",
                                   "-pix_fmt",
                                   "yuv420p",
                                   "-s",
                                   std::to_string(kW) + "x" + std::to_string(kH),
                                   "-r",
                                   "60",
                                   "-i",
                                   "pipe:0",
                                   "-c:v",
                                   "libvpx-vp9",
                                   "-deadline",
                                   "realtime",
                                   "-cpu-used",
                                   std::to_string(speed),
                                   "-threads",
                                   std::to_string(threads),
                                   "-row-mt",
                                   "1",
                                   "-tile-columns",
                                   "2",
                                   "-frame-parallel",
                                   "0",
                                   "-aq-mode",
                                   "3",
                                   "-tune-content",
                                   "screen",
                                   "-static-thresh",
                                   "1",
                                   "-max-intra-rate",
                                   "900",
                                   "-lag-in-frames",
                                   "0",
                                   "-error-resilient",
                                   "0",
                                   "-b:v",
                                   k,
                                   "-minrate",
                                   k,
                                   "-maxrate",
                                   k,
                                   "-undershoot-pct",
                                   "50",
                                   "-overshoot-pct",
                                   "50",
                                   "-bufsize",
                                   std::to_string(kbps) + "k",
                                   "-qmin",
                                   "8",
                                   "-qmax",
                                   "58",
                                   "-g",
                                   "100000",
                                   "-f",
                                   "null",
                                   "-"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, err[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  pid_t pid;
  int rc = posix_spawnp(&pid, "ffmpeg", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(err[0]);
    return -1;
  }
  std::thread writer([&] {
    base::Bytes i420(size_t(kW) * kH * 3 / 2);
    for (int i = 0; i < n && i < int(f.nv12.size()); i++) {
      const uint8_t* y = f.nv12[size_t(i)].data();
      libyuv::NV12ToI420(y, kW, y + size_t(kW) * kH, kW, i420.data(), kW,
                         i420.data() + size_t(kW) * kH, kW / 2,
                         i420.data() + size_t(kW) * kH * 5 / 4, kW / 2, kW, kH);
      size_t off = 0;
      while (off < i420.size()) {
        ssize_t w = write(in[1], i420.data() + off, i420.size() - off);
        if (w <= 0) break;
        off += size_t(w);
      }
    }
    close(in[1]);
  });
  std::string text;
  char buf[4096];
  ssize_t got;
  while ((got = read(err[0], buf, sizeof(buf))) > 0) text.append(buf, size_t(got));
  close(err[0]);
  writer.join();
  int status = 0;
  waitpid(pid, &status, 0);
  auto at = text.find("rtime=");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || at == std::string::npos) {
    std::fprintf(stderr, "ffmpeg failed: %s\n", text.c_str());
    return -1;
  }
  return std::atof(text.c_str() + at + 6);
}

// Our encoder on the same frames: per-frame times in ms.
std::vector<double> ourEncode(const refFrames& f, int kbps, int speed, int threads) {
  attended::vpxEncoder enc(speed, threads);
  std::vector<double> t;
  for (const auto& b : f.nv12) {
    attended::rawPicture p;
    p.w = kW;
    p.h = kH;
    p.y = base::ByteView(b.data(), size_t(kW) * kH);
    p.uv = base::ByteView(b.data() + size_t(kW) * kH, size_t(kW) * kH / 2);
    p.yRow = p.cRow = kW;
    auto s = clk::now();
    auto [fr, err] = enc.encode(p, kbps, 8, 58, std::chrono::nanoseconds(1000000000LL / 60));
    t.push_back(ms(clk::now() - s));
    if (err) break;
  }
  return t;
}

// One encoder setting on the heavy frames: encode time, bit rate and luma PSNR (decoded).
struct setting {
  int speed = 7, threads = 4;
  bool rowMT = true;
  double mean = 0, p95 = 0, mbps = 0, psnr = 0;
};

setting measureSetting(const refFrames& f, int kbps, setting s) {
  attended::vpxEncoder enc(s.speed, s.threads, s.rowMT);
  attended::vpxDecoder dec;
  std::vector<double> t, psnr;
  double bytes = 0;
  for (const auto& b : f.nv12) {
    attended::rawPicture p;
    p.w = kW;
    p.h = kH;
    p.y = base::ByteView(b.data(), size_t(kW) * kH);
    p.uv = base::ByteView(b.data() + size_t(kW) * kH, size_t(kW) * kH / 2);
    p.yRow = p.cRow = kW;
    auto st = clk::now();
    auto [fr, err] = enc.encode(p, kbps, 8, 58, std::chrono::nanoseconds(1000000000LL / 60));
    t.push_back(ms(clk::now() - st));
    if (err) break;
    if (fr.bytes.empty()) continue;
    bytes += double(fr.bytes.size());
    auto [pic, derr] = dec.decode(fr.bytes, kW, kH);
    if (derr) break;
    double se = 0;
    for (int y = 0; y < kH; y++) {
      const uint8_t* a = b.data() + size_t(y) * kW;
      const uint8_t* d = pic.Y() + size_t(pic.y0 + y) * pic.yStride + pic.x0;
      for (int x = 0; x < kW; x++) {
        double e = double(a[x]) - double(d[x]);
        se += e * e;
      }
    }
    double mse = std::max(se / (double(kW) * kH), 1e-3);
    psnr.push_back(10 * std::log10(255.0 * 255.0 / mse));
  }
  s.mean = mean(t);
  s.p95 = percentile(t, 95);
  s.mbps = bytes * 8 / (double(f.nv12.size()) / 60.0) / 1e6;
  s.psnr = mean(psnr);
  return s;
}

const char* modeName(const std::string& m) { return m.empty() ? "balanced" : m.c_str(); }

// ---------------------------------------------------------------------------------------------
// The X client (bench/code_page.h) on the private Xvfb.

struct xClient {
  pid_t pid = -1;
  FILE* out = nullptr;
};

// Stops the client; what it drew: frame -> when (steady clock, ns), and when the server had done
// it (where it knows).
void stopClient(xClient* c, std::map<uint32_t, int64_t>* drawn,
                std::map<uint32_t, int64_t>* shown = nullptr) {
  if (c->pid > 0) kill(c->pid, SIGTERM);
  if (c->out) {
    char line[256];
    while (fgets(line, sizeof(line), c->out)) {
      if (std::strncmp(line, "end", 3) == 0) break;
      unsigned f = 0;
      long long at = 0, done = 0;
      int got = std::sscanf(line, "drawn %u %lld %lld", &f, &at, &done);
      if (drawn && got >= 2) (*drawn)[f] = at;
      if (shown && got == 3 && done > 0) (*shown)[f] = done;
    }
    fclose(c->out);
  }
  if (c->pid > 0) waitpid(c->pid, nullptr, 0);
  *c = {};
}

// Starts the client on display for at most `seconds`; true once its first frame is shown.
bool startClient(const std::string& display, int seconds, xClient* c) {
  int p[2];
  if (pipe(p) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addclose(&fa, p[0]);
  std::vector<std::string> args = {VZ_CODE_PAGE_CLIENT, display, std::to_string(seconds)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&c->pid, VZ_CODE_PAGE_CLIENT, &fa, nullptr, argv.data(), environ) != 0)
    c->pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  c->out = fdopen(p[0], "r");
  char line[256];
  if (c->pid < 0 || !c->out || !fgets(line, sizeof(line), c->out) ||
      std::strncmp(line, "ready", 5) != 0) {
    stopClient(c, nullptr);
    return false;
  }
  return true;
}

// Successive frames of the X client's page through the X11 capture (asking for 60 a second,
// grabbing on change), each frame once; *gap: the client's frames per picture taken (1: none
// skipped).
refFrames x11Frames(const std::string& display, int count, double* gap) {
  refFrames r;
  *gap = 0;
  auto cap = platform::NewX11ScreenCapture(display);
  platform::Display d;
  if (cap->Open(0, &d)) return r;
  cap->OnlyChanged(true);
  int w = 0, h = 0;
  cap->Configure(kW, 60, false, &w, &h);
  if (w != kW || h != kH) return r;
  base::Bytes b(size_t(kW) * kH * 3 / 2);
  uint32_t first = 0, last = 0;
  auto until = clk::now() + 60s;
  while (int(r.nv12.size()) < count && clk::now() < until) {
    int got = cap->Wait(200ms, &w, &h);
    if (got < 0) break;
    if (got == 0) continue;
    cap->Copy(b.data(), b.data() + size_t(kW) * kH);
    uint32_t n = 0;
    if (!platform::ReadStamp(b.data(), kW, kW, kH, kW, &n)) continue;
    if (!r.nv12.empty() && n == last) continue;
    if (r.nv12.empty()) first = n;
    last = n;
    r.nv12.push_back(b);
  }
  cap->Close();
  if (r.nv12.size() > 1) *gap = double(last - first) / double(r.nv12.size() - 1);
  return r;
}

// The mean share of luma pixels that differ (by more than 2) from the frame before.
double changedShare(const refFrames& f) {
  std::vector<double> share;
  size_t n = size_t(kW) * kH;
  for (size_t i = 1; i < f.nv12.size(); i++) {
    size_t c = 0;
    const uint8_t *a = f.nv12[i - 1].data(), *b = f.nv12[i].data();
    for (size_t k = 0; k < n; k++) c += std::abs(int(a[k]) - int(b[k])) > 2;
    share.push_back(double(c) / double(n));
  }
  return mean(share);
}

struct encodeCheck {
  bool ran = false;
  double ratio = 0, ratioP95 = 0;  // X client / synthetic, default setting
};

// Our encoder on the synthetic code page and on the X client's page: the same settings, rate
// and frame count.
encodeCheck compareContents(const refFrames& synthetic, const refFrames& client, double gap,
                            int kbps) {
  encodeCheck out;
  std::printf(
      "\nour encoder on the synthetic code page and on the X client's page (Xvfb, grabbed by "
      "the X11 capture), %dx%d, %d kbit/s (load average %.1f):\n",
      kW, kH, kbps, loadAverage());
  if (client.nv12.size() < 2) {
    std::printf("  the X client's page could not be grabbed\n");
    return out;
  }
  std::printf("  %-9s %6s %5s %8s %5s %7s %6s %8s %8s %7s %7s\n", "content", "frames", "gap",
              "changed", "speed", "threads", "row-mt", "enc ms", "enc p95", "Mbit/s", "PSNR-Y");
  auto def = attended::defaultEncoderSetting();
  auto classic = attended::classicEncoderSetting();
  size_t n = std::min(synthetic.nv12.size(), client.nv12.size());
  refFrames a, b;
  a.nv12.assign(synthetic.nv12.begin(), synthetic.nv12.begin() + long(n));
  b.nv12.assign(client.nv12.begin(), client.nv12.begin() + long(n));
  double shareA = changedShare(a), shareB = changedShare(b);
  for (auto [speed, threads] :
       {std::pair{def.speed, def.threads}, {classic.speed, classic.threads}}) {
    // In the order synthetic, X client, X client, synthetic, and the two times averaged, so
    // that a change in the machine's load during the check weighs on both alike.
    auto x = measureSetting(a, kbps, {speed, threads, true});
    auto y = measureSetting(b, kbps, {speed, threads, true});
    auto y2 = measureSetting(b, kbps, {speed, threads, true});
    auto x2 = measureSetting(a, kbps, {speed, threads, true});
    for (auto [m, m2] : {std::pair{&x, &x2}, {&y, &y2}}) {
      m->mean = (m->mean + m2->mean) / 2;
      m->p95 = (m->p95 + m2->p95) / 2;
    }
    std::printf("  %-9s %6zu %5s %7.1f%% %5d %7d %6s %8.2f %8.2f %7.2f %7.2f\n", "synthetic", n,
                "1.00", 100 * shareA, speed, threads, "on", x.mean, x.p95, x.mbps, x.psnr);
    char g[16];
    std::snprintf(g, sizeof(g), "%.2f", gap);
    std::printf("  %-9s %6zu %5s %7.1f%% %5d %7d %6s %8.2f %8.2f %7.2f %7.2f\n", "X client", n, g,
                100 * shareB, speed, threads, "on", y.mean, y.p95, y.mbps, y.psnr);
    std::printf("  X client / synthetic at speed %d: encode time %.2f, p95 %.2f, bits %.2f\n",
                speed, y.mean / x.mean, y.p95 / x.p95, y.mbps / x.mbps);
    if (!out.ran) {
      out.ran = true;
      out.ratio = y.mean / x.mean;
      out.ratioP95 = y.p95 / x.p95;
    }
  }
  std::printf(
      "  (encode times: the mean of two passes; gap: the client's frames per picture grabbed; "
      "changed: share of luma pixels that differ from the frame before)\n");
  return out;
}

}  // namespace

// Encoder settings on the heavy frames at one rate: the table, and the quickest p95 among
// those within 1 dB of speed 7 with 4 threads and row-based multithreading.
void settingsTable(const refFrames& frames, int kbps) {
  std::printf("\nencoder settings, heavy frames at %d kbit/s (load average %.1f):\n", kbps,
              loadAverage());
  std::printf("  %5s %7s %6s %8s %8s %7s %7s\n", "speed", "threads", "row-mt", "enc ms", "enc p95",
              "Mbit/s", "PSNR-Y");
  std::vector<setting> settings;
  for (int speed : {7, 8, 9})
    for (int th : {4, 8})
      for (bool rowMT : {false, true}) {
        auto m = measureSetting(frames, kbps, {speed, th, rowMT});
        settings.push_back(m);
        std::printf("  %5d %7d %6s %8.2f %8.2f %7.2f %7.2f\n", m.speed, m.threads,
                    m.rowMT ? "on" : "off", m.mean, m.p95, m.mbps, m.psnr);
      }
  double ref = 0;
  for (auto& m : settings)
    if (m.speed == 7 && m.threads == 4 && m.rowMT) ref = m.psnr;
  const setting* best = nullptr;
  for (auto& m : settings)
    if (m.psnr >= ref - 1 && (!best || m.p95 < best->p95)) best = &m;
  if (best)
    std::printf(
        "  quickest p95 within 1 dB of speed 7 (%.2f dB): speed %d, %d threads, row-mt %s\n", ref,
        best->speed, best->threads, best->rowMT ? "on" : "off");
}

// One X client session per thread count, one after the other in the same run.
int x11CaseMain(const std::string& which, const std::vector<int>& threadList) {
  signal(SIGPIPE, SIG_IGN);
  platform::TestX xvfb;
  std::string why;
  if (!xvfb.Start(&why)) {
    std::printf("no Xvfb (%s)\n", why.c_str());
    return 1;
  }
  std::string mode = which == "balanced" ? "" : "motion";
  bool busy = which == "busy";
  std::printf("the X client's page over X11 capture, %s%s, default speed %d (%u processors)\n",
              modeName(mode), busy ? " under the busy load" : "",
              attended::defaultEncoderSetting().speed, std::thread::hardware_concurrency());
  std::printf("  %7s %5s %6s %6s %13s %13s %5s %13s %13s %13s %7s %6s %7s %6s %6s\n", "threads",
              "load", "fps", "stall", "delay", "capture", "wait", "encode", "rest", "loaded", "fps",
              "rc fps", "host MB", "host%", "Mbit/s");
  for (int th : threadList) {
    xClient c;
    if (!startClient(xvfb.Display(), 120, &c)) {
      std::printf("the X client did not start\n");
      return 1;
    }
    auto r = runOne({mode, "x11", 0, th, false, busy, xvfb.Display()});
    stopClient(&c, &r.drawn, &r.shown);
    delaysOf(r);
    if (!r.ok) {
      std::printf("  %7d failed\n", th);
      continue;
    }
    char d[32], cap[32], e[32], rest[32], ld[32];
    std::snprintf(d, sizeof(d), "%.1f/%.1f", r.p50, r.p95);
    std::snprintf(cap, sizeof(cap), "%.1f/%.1f", r.cap50, r.cap95);
    std::snprintf(e, sizeof(e), "%.1f/%.1f", r.enc50, r.enc95);
    std::snprintf(rest, sizeof(rest), "%.1f/%.1f", r.rest50, r.rest95);
    std::snprintf(ld, sizeof(ld), "%.1f/%.1f", r.loaded50, r.loaded95);
    std::printf(
        "  %7d %5.1f %6.1f %6.0f %13s %13s %5.1f %13s %13s %13s %7.1f %6.0f %7.0f %6.0f %6.2f\n",
        th ? th : attended::defaultEncoderSetting().threads, r.load, r.fps, r.stall, d, cap,
        r.wait50, e, rest, busy ? ld : "-", busy ? r.loadedFps : 0.0, r.host["fps_median"],
        r.host["peak_mb"], r.host["cpu_pct"], r.mbps);
    if (r.server50 >= 0)
      std::printf("          of the capture, p50: the X server drawing %.1f, the rest %.1f\n",
                  r.server50, r.cap50 - r.server50);
    std::printf(
        "          host resident in the session, MB: anonymous %.1f, files %.1f, shared %.1f\n",
        r.host["anon_mb"], r.host["file_mb"], r.host["shmem_mb"]);
    if (busy) {
      std::printf(
          "          while loaded, p50: capture %.1f, wait %.1f, encode %.1f, rest %.1f; smallest "
          "edge %.0f, back at the full edge %.1f s after the load\n",
          r.loadedCap, r.loadedWait, r.loadedEnc, r.loadedRest, r.host["edge_low"],
          r.host["back_s"]);
    }
    std::fflush(stdout);
  }
  return 0;
}

// One session of the synthetic desktop with the pipelined host at its defaults, `reps` times
// one after the other: its delays and split alone.
int syntheticCaseMain(const std::string& which, const std::string& content, int reps) {
  signal(SIGPIPE, SIG_IGN);
  std::string mode = which == "balanced" ? "" : "motion";
  std::printf("the synthetic desktop, %s on the %s content, default speed %d (%u processors)\n",
              modeName(mode), content.c_str(), attended::defaultEncoderSetting().speed,
              std::thread::hardware_concurrency());
  std::printf("  %5s %6s %6s %13s %13s %5s %13s %13s %7s %6s\n", "load", "fps", "stall", "delay",
              "capture", "wait", "encode", "rest", "host MB", "host%");
  for (int i = 0; i < reps; i++) {
    auto r = runOne({mode, content, 0, 0, false, false});
    delaysOf(r);
    if (!r.ok) {
      std::printf("  failed\n");
      continue;
    }
    char d[32], cap[32], e[32], rest[32];
    std::snprintf(d, sizeof(d), "%.1f/%.1f", r.p50, r.p95);
    std::snprintf(cap, sizeof(cap), "%.1f/%.1f", r.cap50, r.cap95);
    std::snprintf(e, sizeof(e), "%.1f/%.1f", r.enc50, r.enc95);
    std::snprintf(rest, sizeof(rest), "%.1f/%.1f", r.rest50, r.rest95);
    std::printf("  %5.1f %6.1f %6.0f %13s %13s %5.1f %13s %13s %7.0f %6.0f\n", r.load, r.fps,
                r.stall, d, cap, r.wait50, e, rest, r.host["peak_mb"], r.host["cpu_pct"]);
    std::fflush(stdout);
  }
  return 0;
}

int main(int argc, char** argv) {
  // A child started as a host or as the competing load never runs the benchmark itself.
  if (argc >= 2 && std::string(argv[1]) == "--host") {
    if (argc < 9) return 2;
    hostRun run{std::string(argv[2]).substr(5),
                argv[3],
                std::atoi(argv[4]),
                std::atoi(argv[5]),
                std::string(argv[6]) == "serial",
                std::string(argv[7]) == "busy",
                argv[8]};
    return hostMain(run);
  }
  if (argc >= 2 && std::string(argv[1]) == "--busy") {
    if (argc < 4) return 2;
    return busyMain(std::atoi(argv[2]), std::atoi(argv[3]));
  }
  if (argc >= 3 && std::string(argv[1]) == "--settings") {  // the encoder table alone
    settingsTable(heavyFrames(kRefFrames), std::atoi(argv[2]));
    return 0;
  }

  if (argc >= 4 && std::string(argv[1]) == "--case") {
    return syntheticCaseMain(argv[2], argv[3], argc >= 5 ? std::max(1, std::atoi(argv[4])) : 1);
  }
  bool x11Only = argc >= 2 && std::string(argv[1]) == "--x11";
  if (argc >= 3 && std::string(argv[1]) == "--x11-case") {
    std::vector<int> threadList;
    for (int i = 3; i < argc; i++) threadList.push_back(std::atoi(argv[i]));
    if (threadList.empty()) threadList.push_back(0);
    return x11CaseMain(argv[2], threadList);
  }
  signal(SIGPIPE, SIG_IGN);  // a reference encoder that stops early must not end the run
  int threads = std::clamp(int(std::thread::hardware_concurrency()) / 2, 2, 4);
  int procs = int(std::thread::hardware_concurrency());
  std::printf(
      "live session over QUIC on loopback: synthetic desktop %dx%d, 60 pictures/s offered, %lld s "
      "per run, %u processors; the host's default encoder setting: speed %d, %d threads\n",
      kW, kH, (long long)std::chrono::duration_cast<std::chrono::seconds>(kRun).count(),
      std::thread::hardware_concurrency(), attended::defaultEncoderSetting().speed,
      attended::defaultEncoderSetting().threads);
  // Each case with the pipelined host at its defaults and the serial host at speed 7 (the
  // Part's thread rule), one right after the other.
  struct kase {
    std::string mode, content;
    bool busy;
  };
  std::vector<kase> cases = {{"motion", "heavy", false},
                             {"", "light", false},
                             {"motion", "heavy", true},
                             {"", "heavy", false},
                             {"motion", "light", false}};
  if (x11Only) cases.resize(1);
  std::vector<result> results;
  for (auto& k : cases) {
    results.push_back(runOne({k.mode, k.content, 0, 0, false, k.busy}));
    if (!x11Only) results.push_back(runOne({k.mode, k.content, 7, threads, true, k.busy}));
  }

  // The X client's page on a private Xvfb: one motion session over the X11 capture with the
  // pipelined host at its defaults, then pictures for the encoder check (after the session,
  // since both processes' peak memory would count those held here).
  platform::TestX xvfb;
  std::string why;
  refFrames clientFrames;
  double clientGap = 0;
  bool haveX = xvfb.Start(&why);
  if (!haveX) {
    std::printf("\nthe X client's page: no Xvfb (%s)\n", why.c_str());
  } else {
    xClient c;
    // Motion, balanced (the default mode) and motion under the competing load.
    struct x11Case {
      std::string mode;
      bool busy;
    };
    for (auto k : {x11Case{"motion", false}, x11Case{"", false}, x11Case{"motion", true}}) {
      if (startClient(xvfb.Display(), 120, &c)) {
        auto r = runOne({k.mode, "x11", 0, 0, false, k.busy, xvfb.Display()});
        stopClient(&c, &r.drawn, &r.shown);
        delaysOf(r);
        results.push_back(std::move(r));
      } else {
        std::printf("\nthe X client did not start\n");
      }
    }
    if (startClient(xvfb.Display(), 120, &c)) {
      clientFrames = x11Frames(xvfb.Display(), kRefFrames, &clientGap);
      stopClient(&c, nullptr);
    }
  }

  std::printf(
      "\n%-8s %-9s %-6s %-4s %5s %6s %7s %7s %9s %7s %7s %7s %7s %6s %5s %9s %6s %6s %7s %7s\n",
      "host", "mode", "content", "load", "avg", "fps", "p50 ms", "p95 ms", "grab p50", "stall",
      "Mbit/s", "enc ms", "enc p95", "rc fps", "edge", "low/back", "host%", "view%", "host MB",
      "view MB");
  for (auto& r : results) {
    const char* host = r.run.serial ? "serial" : "pipeline";
    if (!r.ok) {
      std::printf("%-8s %-9s %-6s %-4s  failed\n", host, modeName(r.mode), r.content.c_str(),
                  r.run.busy ? "busy" : "-");
      continue;
    }
    char lb[32] = "-";
    if (r.run.busy)
      std::snprintf(lb, sizeof(lb), "%.0f/%.1fs", r.host["edge_low"], r.host["back_s"]);
    char grab[16] = "-";
    if (r.grab50 >= 0) std::snprintf(grab, sizeof(grab), "%.1f", r.grab50);
    std::printf(
        "%-8s %-9s %-6s %-4s %5.1f %6.1f %7.1f %7.1f %9s %7.0f %7.2f %7.2f %7.2f %6.0f %5.0f %9s "
        "%6.0f %6.0f %7.0f %7.0f\n",
        host, modeName(r.mode), r.content.c_str(), r.run.busy ? "busy" : "-", r.load, r.fps, r.p50,
        r.p95, grab, r.stall, r.mbps, r.host["encode_mean"], r.host["encode_p95"],
        r.host["fps_median"], r.host["edge"], lb, r.host["cpu_pct"], r.viewerCPU, r.host["peak_mb"],
        r.viewerPeak);
  }
  std::printf(
      "(content x11: the X client's page on Xvfb through the X11 capture; p50/p95: delay from "
      "the moment the source drew the picture to decoded; grab p50: from the host's grab, where "
      "the host knows it; load avg: the 1-minute load average when the run started; stall: the "
      "longest time between two decoded frames; rc fps: the frame rate the rate control chose, "
      "median; edge: the long "
      "edge sent most; low/back: under load, the smallest edge sent while loaded and how long "
      "after the load ended the pictures were back at the full edge; CPU in %% of one "
      "processor; busy: %d spinning threads for the first %lld s)\n",
      std::max(1, procs - 2),
      (long long)std::chrono::duration_cast<std::chrono::seconds>(kBusyFor).count());
  std::printf(
      "\ndelay split, pipelined host, ms (p50/p95): capture: drawn to out of the capture; wait: "
      "out of the capture to the encoder; encode; rest: encoded to decoded (queue, QUIC, "
      "decode)\n");
  std::printf("  %-9s %-7s %-4s %13s %6s %13s %13s %13s\n", "mode", "content", "load", "capture",
              "wait", "encode", "rest", "delay");
  for (auto& r : results) {
    if (!r.ok || r.run.serial || r.enc50 < 0) continue;
    char capture[32] = "-";
    if (r.cap50 >= 0) std::snprintf(capture, sizeof(capture), "%.1f/%.1f", r.cap50, r.cap95);
    char e[32], rest[32], total[32];
    std::snprintf(e, sizeof(e), "%.1f/%.1f", r.enc50, r.enc95);
    std::snprintf(rest, sizeof(rest), "%.1f/%.1f", r.rest50, r.rest95);
    std::snprintf(total, sizeof(total), "%.1f/%.1f", r.p50, r.p95);
    std::printf("  %-9s %-7s %-4s %13s %6.1f %13s %13s %13s\n", modeName(r.mode),
                r.content.c_str(), r.run.busy ? "busy" : "-", capture, r.wait50, e, rest, total);
    if (r.server50 >= 0)
      std::printf("  %-9s %-7s %-4s of the capture, p50: the X server drawing %.1f, the rest %.1f\n",
                  "", "", "", r.server50, r.cap50 - r.server50);
    if (r.run.busy)
      std::printf("  %-9s %-7s %-4s while loaded (first %lld s): %.1f fps, delay %.1f/%.1f\n", "",
                  "", "",
                  (long long)std::chrono::duration_cast<std::chrono::seconds>(kBusyFor).count(),
                  r.loadedFps, r.loaded50, r.loaded95);
  }
  if (!x11Only) std::printf("\npipelined / serial, same case, same run:\n");
  for (auto& a : results) {
    if (a.run.serial || !a.ok) continue;
    auto pair = std::find_if(results.begin(), results.end(), [&](const result& b) {
      return b.run.serial && b.ok && b.mode == a.mode && b.content == a.content &&
             b.run.busy == a.run.busy;
    });
    if (pair == results.end()) continue;
    auto& b = *pair;
    std::printf(
        "  %-9s %-6s %-4s fps %.2f  p50 %.2f  p95 %.2f  stall %.2f  Mbit/s %.2f  host MB %.2f\n",
        modeName(a.mode), a.content.c_str(), a.run.busy ? "busy" : "-", a.fps / b.fps,
        a.p50 / b.p50, a.p95 / b.p95, b.stall > 0 ? a.stall / b.stall : 0, a.mbps / b.mbps,
        a.host["peak_mb"] / b.host["peak_mb"]);
  }

  // The reference encodes at the motion run's mean target rate: at speed 7, and at 8, the
  // fastest that ffmpeg's command line takes.
  int kbps = 20000;
  for (auto& r : results) {
    if (r.ok && r.mode == "motion" && r.content == "heavy" && !r.run.busy && r.run.serial)
      kbps = int(r.host["kbps_mean"]);
  }
  auto frames = heavyFrames(kRefFrames);
  for (int speed : {7, 8}) {
    if (x11Only) break;
    auto ours = ourEncode(frames, kbps, speed, threads);
    double longRun = ffmpegSeconds(frames, kRefFrames, kbps, speed, threads);
    double shortRun = ffmpegSeconds(frames, kRefShort, kbps, speed, threads);
    std::printf("\nheavy frames %dx%d, %zu frames at %d kbit/s, speed %d, %d threads:\n", kW, kH,
                frames.nv12.size(), kbps, speed, threads);
    std::printf("  ours (session encoder, same frames): mean %.2f ms, p95 %.2f ms per frame\n",
                mean(ours), percentile(ours, 95));
    if (longRun > 0 && shortRun > 0) {
      double ff = (longRun - shortRun) * 1000 / double(kRefFrames - kRefShort);
      std::printf("  ffmpeg libvpx-vp9 realtime:          %.2f ms per frame (start-up taken out)\n",
                  ff);
      std::printf("  ours / ffmpeg: %.2f\n", mean(ours) / ff);
    } else {
      std::printf("  ffmpeg libvpx-vp9 realtime: not available\n");
    }
  }

  if (!x11Only) settingsTable(frames, kbps);

  // The encoder check at the pipelined motion session's rate on the heavy content.
  int checkKbps = 9000;
  for (auto& r : results) {
    if (r.ok && r.mode == "motion" && r.content == "heavy" && !r.run.busy && !r.run.serial)
      checkKbps = int(r.host["kbps_mean"]);
  }
  encodeCheck check;
  // Both with the frame number stamped, as in a session.
  if (haveX)
    check = compareContents(heavyFrames(kRefFrames, true), clientFrames, clientGap, checkKbps);

  // Targets.
  auto find = [&](const std::string& m, const std::string& c, bool serial, bool busy) -> result* {
    for (auto& r : results) {
      if (r.ok && r.mode == m && r.content == c && r.run.serial == serial && r.run.busy == busy)
        return &r;
    }
    return nullptr;
  };
  std::printf("\ntargets (pipelined host):\n");
  auto say = [](bool ok, const std::string& what) {
    std::printf("  [%s] %s\n", ok ? "met " : "MISS", what.c_str());
  };
  char b[256];
  if (auto* r = find("motion", "heavy", false, false)) {
    std::snprintf(b, sizeof(b), "motion/heavy: %.1f fps >= 59", r->fps);
    say(r->fps >= 59, b);
    std::snprintf(b, sizeof(b), "motion/heavy: p50 %.1f ms <= 16, p95 %.1f ms <= 25", r->p50,
                  r->p95);
    say(r->p50 <= 16 && r->p95 <= 25, b);
    std::snprintf(b, sizeof(b), "motion/heavy: %.2f Mbit/s <= 10", r->mbps);
    say(r->mbps <= 10, b);
  }
  if (auto* r = find("", "light", false, false)) {
    std::snprintf(b, sizeof(b), "balanced/light: %.1f fps (60), p50 %.1f ms <= 10", r->fps, r->p50);
    say(r->fps >= 59 && r->p50 <= 10, b);
  }
  if (auto* r = find("motion", "heavy", false, true)) {
    std::snprintf(b, sizeof(b),
                  "motion/heavy under load: %.1f fps >= 50, longest stall %.0f ms <= 100, back at "
                  "the full edge %.1f s <= 10 after the load",
                  r->fps, r->stall, r->host["back_s"]);
    say(r->fps >= 50 && r->stall <= 100 && r->host["back_s"] >= 0 && r->host["back_s"] <= 10, b);
  }
  if (check.ran) {
    std::snprintf(b, sizeof(b),
                  "our encoder takes about as long on the synthetic code page as on the X "
                  "client's page: X client / synthetic %.2f (p95 %.2f), within 0.8-1.25",
                  check.ratio, check.ratioP95);
    say(check.ratio >= 0.8 && check.ratio <= 1.25, b);
  }
  if (auto* r = find("motion", "x11", false, false)) {
    std::snprintf(b, sizeof(b),
                  "motion over X11 capture of the X client's page: %.1f fps >= 59, p50 %.1f ms "
                  "<= 12, p95 %.1f ms <= 20",
                  r->fps, r->p50, r->p95);
    say(r->fps >= 59 && r->p50 <= 12 && r->p95 <= 20, b);
    std::snprintf(b, sizeof(b), "motion over X11 capture of the X client's page: %.2f Mbit/s <= 10",
                  r->mbps);
    say(r->mbps <= 10, b);
  }
  if (auto* r = find("", "x11", false, false)) {
    std::snprintf(b, sizeof(b), "balanced over X11 capture of the X client's page: %.1f fps >= 59",
                  r->fps);
    say(r->fps >= 59, b);
  }
  if (auto* r = find("motion", "x11", false, true)) {
    std::snprintf(b, sizeof(b),
                  "motion over X11 capture of the X client's page under load (while loaded): "
                  "%.1f fps >= 55, p50 %.1f ms <= 25",
                  r->loadedFps, r->loaded50);
    say(r->loadedFps >= 55 && r->loaded50 <= 25, b);
  }
  double hostMB = 0, viewMB = 0;
  for (auto& r : results) {
    if (!r.ok || r.run.serial || r.content == "x11") continue;
    hostMB = std::max(hostMB, r.host["peak_mb"]);
    viewMB = std::max(viewMB, r.viewerPeak);
  }
  std::snprintf(b, sizeof(b), "host RSS %.0f MB <= 120, viewer %.0f MB <= 60", hostMB, viewMB);
  say(hostMB <= 120 && viewMB <= 60, b);
  return 0;
}
