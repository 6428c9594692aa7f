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
// The host runs in a child process (this binary with --host) so that each side's CPU time and
// peak memory are its own. Pictures carry their frame number stamped into the luma; the host
// reports when it took each one, and the viewer reads the number back after decoding.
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
double peakMB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;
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

  auto cap = std::make_shared<platform::SyntheticCapture>(
      platform::SyntheticOptions{.displays = {{1, 0, 0, double(kW), double(kH), 1}},
                                 .content = contentOf(content),
                                 .stamp = true});
  attended::liveCapture source(cap);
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
  // Under load: the edge over time, to see how soon it is back once the load ends.
  std::vector<std::pair<double, int>> edgeAt;  // seconds from the first frame, long edge
  pid_t busy = -1;
  o.onFrame = [&](const attended::sentFrameInfo& f) {
    std::lock_guard<std::mutex> l(mu);
    auto now = clk::now();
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
  std::printf("allocs_per_frame %.2f\nlarge_per_frame %.3f\n",
              double(allocs.load() - steadyAllocs) / double(n),
              double(largeAllocs.load() - steadyLarge) / double(n));
  // When each stamped picture was taken, for the viewer's delays.
  uint32_t last = cap->TakenFrame();
  for (uint32_t f = last > 4000 ? last - 4000 : 0; f <= last; f++) {
    base::TimePoint at;
    if (cap->TakenAt(f, &at)) std::printf("taken %u %lld\n", f, (long long)nsOf(at));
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
                                   run.busy ? "busy" : "calm"};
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

struct result {
  hostRun run;
  std::string mode, content;
  int speed = 0;
  bool ok = false;
  double fps = 0, p50 = 0, p95 = 0, mbps = 0, stall = 0, load = 0;
  std::map<std::string, double> host;
  double viewerCPU = 0, viewerPeak = 0, viewerAllocs = 0, viewerLarge = 0;
  int undecodable = 0;
};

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

  struct decoded {
    uint32_t frame;
    int64_t at;
  };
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

  std::map<uint32_t, int64_t> taken;
  while (fgets(line, sizeof(line), h.out)) {
    std::string s(line);
    if (s.rfind("end", 0) == 0) break;
    std::istringstream in(s);
    std::string key;
    in >> key;
    if (key == "taken") {
      uint32_t f;
      long long at;
      in >> f >> at;
      taken[f] = at;
    } else {
      double v;
      in >> v;
      r.host[key] = v;
    }
  }
  fclose(h.out);
  int status = 0;
  waitpid(h.pid, &status, 0);

  std::vector<double> delays;
  for (size_t i = 1; i < got.size(); i++)
    r.stall = std::max(r.stall, double(got[i].at - got[i - 1].at) / 1e6);
  for (auto& g : got) {
    auto it = taken.find(g.frame);
    if (it != taken.end()) delays.push_back(double(g.at - it->second) / 1e6);
  }
  r.fps = double(frames) / secs(kRun);
  r.p50 = percentile(delays, 50);
  r.p95 = percentile(delays, 95);
  r.mbps = double(bytes) * 8 / secs(kRun) / 1e6;
  r.undecodable = undecodable;
  r.ok = frames > 0 && !delays.empty();
  return r;
}

// ---------------------------------------------------------------------------------------------
// Reference: the same heavy frames through ffmpeg's libvpx-vp9 and through our encoder.

struct refFrames {
  std::vector<base::Bytes> nv12;
};

refFrames heavyFrames(int count) {
  base::FakeClock clock;
  platform::SyntheticCapture cap(
      platform::SyntheticOptions{.displays = {{1, 0, 0, double(kW), double(kH), 1}},
                                 .content = platform::SyntheticContent::code,
                                 .clock = &clock});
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

int main(int argc, char** argv) {
  // A child started as a host or as the competing load never runs the benchmark itself.
  if (argc >= 2 && std::string(argv[1]) == "--host") {
    if (argc < 8) return 2;
    hostRun run{std::string(argv[2]).substr(5),
                argv[3],
                std::atoi(argv[4]),
                std::atoi(argv[5]),
                std::string(argv[6]) == "serial",
                std::string(argv[7]) == "busy"};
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
  std::vector<result> results;
  for (auto& k : cases) {
    results.push_back(runOne({k.mode, k.content, 0, 0, false, k.busy}));
    results.push_back(runOne({k.mode, k.content, 7, threads, true, k.busy}));
  }

  std::printf("\n%-8s %-9s %-6s %-4s %5s %6s %7s %7s %7s %7s %7s %7s %6s %5s %9s %6s %6s %7s %7s\n",
              "host", "mode", "content", "load", "avg", "fps", "p50 ms", "p95 ms", "stall",
              "Mbit/s", "enc ms", "enc p95", "rc fps", "edge", "low/back", "host%", "view%",
              "host MB", "view MB");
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
    std::printf(
        "%-8s %-9s %-6s %-4s %5.1f %6.1f %7.1f %7.1f %7.0f %7.2f %7.2f %7.2f %6.0f %5.0f %9s "
        "%6.0f %6.0f %7.0f %7.0f\n",
        host, modeName(r.mode), r.content.c_str(), r.run.busy ? "busy" : "-", r.load, r.fps, r.p50,
        r.p95, r.stall, r.mbps, r.host["encode_mean"], r.host["encode_p95"], r.host["fps_median"],
        r.host["edge"], lb, r.host["cpu_pct"], r.viewerCPU, r.host["peak_mb"], r.viewerPeak);
  }
  std::printf(
      "(load avg: the 1-minute load average when the run started; stall: the longest time between "
      "two decoded frames; rc fps: the frame rate the rate control chose, median; edge: the long "
      "edge sent most; low/back: under load, the smallest edge sent while loaded and how long "
      "after the load ended the pictures were back at the full edge; CPU in %% of one "
      "processor; busy: %d spinning threads for the first %lld s)\n",
      std::max(1, procs - 2),
      (long long)std::chrono::duration_cast<std::chrono::seconds>(kBusyFor).count());
  std::printf("\npipelined / serial, same case, same run:\n");
  for (size_t i = 0; i + 1 < results.size(); i += 2) {
    auto& a = results[i];
    auto& b = results[i + 1];
    if (!a.ok || !b.ok) continue;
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

  settingsTable(frames, kbps);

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
  double hostMB = 0, viewMB = 0;
  for (auto& r : results) {
    if (!r.ok || r.run.serial) continue;
    hostMB = std::max(hostMB, r.host["peak_mb"]);
    viewMB = std::max(viewMB, r.viewerPeak);
  }
  std::snprintf(b, sizeof(b), "host RSS %.0f MB <= 120, viewer %.0f MB <= 60", hostMB, viewMB);
  say(hostMB <= 120 && viewMB <= 60, b);
  return 0;
}
