// Wayland screen capture on a headless GNOME compositor (mutter, PipeWire) at 1920x1080 beside
// the X11 capture on Xvfb, in the same run, of the same content: two halves, a 200 x 200 box
// moving 8 pixels a frame and the frame stamp, drawn at 60 frames a second by a client in a
// process of its own (the Wayland test client, or an X client paced by a timer).
//
// Per picture taken (as the live host takes them: only changed pictures, at most 60 a second,
// NV12 at 1920x1080, the cursor left out): the capture process's CPU, the same with the
// display server's (mutter, or Xvfb), and the delay from the client's frame (committed and
// flushed; on X11 drawn and answered by the server) to the NV12 picture the encoder takes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/cpu_time.h"
#include "platform/fake/synthetic_capture.h"
#include "platform/linux/wayland_capture.h"
#include "platform/linux/wayland_test_client.h"
#include "platform/linux/wayland_testenv.h"
#include "platform/linux/x11_capture.h"
#include "platform/linux/x11_link.h"
#include "platform/linux/x11_testenv.h"

// Measures two screen captures by having the program start itself again as the drawing client, so
// the client's CPU time stays out of the capture process's figures. The client writes each frame's
// number into the picture and its time into a shared table of slots. The capture loop reads the
// number back from the NV12 picture, looks up the time and takes the difference as the delay. The
// X11 and Wayland runs differ only in display server, client and capture object, and share one
// measuring loop. Their results are compared at the end, which needs both runs to succeed.
extern char** environ;

using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

namespace {

using bench::cpuOf;
using bench::processCPU;

constexpr int kW = 1920, kH = 1080;
constexpr auto kRun = 6s;
constexpr auto kWarm = 1s;
// Frame numbers wrap onto this many slots, so frame 8193 reuses slot 1. At 60 frames a second that
// takes over two minutes, far longer than one run.
constexpr size_t kSlots = 8192;
constexpr double kCpuRatioTarget = 1.5, kDelayP95Target = 16.0;

// When each client frame was committed, shared with the client process.
struct slot {
  std::atomic<uint32_t> frame;
  std::atomic<int64_t> ns;
};

// On Linux the steady clock is the system-wide monotonic clock, so a time taken in the client
// process can be subtracted from one taken in the capture process.
int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clk::now().time_since_epoch())
      .count();
}

// Takes the nearest rank without interpolating: for 100 values and p = 95 the index is int(0.95 *
// 99 + 0.5) = 94 in sorted order. The vector is passed by value so that sorting leaves the
// caller's samples in their order. An empty set gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p / 100.0 * double(v.size() - 1) + 0.5))];
}

// MAP_SHARED makes the client's stores visible to the capture process; each side maps the same
// descriptor for itself. A failed mapping becomes null, which the callers check.
slot* shared(int fd) {
  void* m = mmap(nullptr, sizeof(slot) * kSlots, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return m == MAP_FAILED ? nullptr : static_cast<slot*>(m);
}

void record(slot* slots, uint32_t frame) {
  auto& s = slots[frame % kSlots];
  // The time goes in before the frame number. A reader that finds its frame number in the slot
  // therefore also finds the time belonging to it, not the one left by an earlier frame.
  s.ns.store(nowNs());
  s.frame.store(frame);
}

// ---- the clients (child processes) ----

volatile std::sig_atomic_t stopClient = 0;

int waylandClient(int fd) {
  slot* slots = shared(fd);
  platform::TestClient c;
  std::string why;
  if (!slots || !c.Start(&why)) {
    std::fprintf(stderr, "wayland client: %s\n", why.c_str());
    return 1;
  }
  // The handler only sets a flag, which is all that is safe in a signal handler. The drawing loop
  // sees it on its next turn and the process returns normally.
  std::signal(SIGTERM, [](int) { stopClient = 1; });
  c.Show(0x2e4a6b, 0xe8e0d0);
  c.Animate([slots](uint32_t frame) { record(slots, frame); });
  while (!stopClient) std::this_thread::sleep_for(20ms);
  c.Animate(nullptr);
  c.Stop();
  return 0;
}

int x11Client(const std::string& display, int fd) {
  slot* slots = shared(fd);
  platform::X11Link l;
  if (!slots || !l.Connect(display)) return 1;
  std::signal(SIGTERM, [](int) { stopClient = 1; });
  auto* c = l.conn();
  auto* s = l.screen();
  xcb_window_t win = xcb_generate_id(c);
  // The values must follow the order of the mask bits: background pixel first, then
  // override-redirect, which keeps a window manager from moving or framing the window.
  uint32_t values[] = {0x2e4a6b, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, s->root, 0, 0, kW, kH, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, win);
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, win, 0, nullptr);
  // Empty and negative sizes are dropped here, because a negative width cast to uint16_t would
  // become a huge rectangle. The halves below rely on this.
  auto fill = [&](int x, int y, int w, int h, uint32_t rgb) {
    if (w <= 0 || h <= 0) return;
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &rgb);
    xcb_rectangle_t r{int16_t(x), int16_t(y), uint16_t(w), uint16_t(h)};
    xcb_poly_fill_rectangle(c, win, gc, 1, &r);
  };
  // The same picture as the Wayland test client's.
  auto halves = [&](int x, int y, int w, int h) {
    // Splits a rectangle at the middle, 960. For x = 900 and w = 200 the left part is 60 wide and
    // the right part 140; for x = 1000 the left width is -40 and is not drawn.
    int mid = kW / 2;
    fill(x, y, std::min(x + w, mid) - x, h, 0x2e4a6b);
    int rx = std::max(x, mid);
    fill(rx, y, x + w - rx, h, 0xe8e0d0);
  };
  halves(0, 0, kW, kH);
  int bx = 0, by = kH / 3;
  auto next = clk::now();
  for (uint32_t frame = 1; !stopClient; frame++) {
    // Restores the background under the old box before the box moves, so only the box's
    // surroundings and the stamp change. The position wraps at 1720: frame 215 gives 215 * 8 =
    // 1720, which is 0 again.
    halves(bx, by, 200, 200);
    bx = int((frame * 8) % uint32_t(kW - 200));
    fill(bx, by, 200, 200, 0x3080e0);
    // The stamp is a row of blocks along the top edge, highest bit first, light for 1 and dark for
    // 0.
    uint32_t word = platform::StampWord(frame);
    for (int i = 0; i < platform::StampBits; i++)
      fill(i * platform::StampBlock, 0, platform::StampBlock, platform::StampBlock,
           (word >> (31 - i)) & 1 ? 0xebebeb : 0x101010);
    // The server handles one client's requests in order, so this reply arrives only after the
    // drawing above is done. Waiting for it also flushes the queued requests. The reply is
    // allocated by xcb and has to be freed.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // drawn
    record(slots, frame);
    // Adds to the previous deadline instead of to the current time, so the time spent drawing does
    // not slow the frame rate.
    next += std::chrono::microseconds(16667);
    std::this_thread::sleep_until(next);
  }
  return 0;
}

pid_t spawnSelf(std::vector<std::string> args) {
  // The first entry is the program name, which main counts in argc when it recognises the client
  // modes. The strings must all be in place before their pointers are collected, since an
  // insertion could move them.
  args.insert(args.begin(), "wayland_capture_bench");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

void endChild(pid_t pid) {
  // A failed spawn leaves -1 here, and kill with -1 would signal every process this user may
  // signal.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
}

// ---- the capture side ----

struct run {
  bool ok = false;
  std::string why;
  // A picture counts as stamped only if its number was readable and its slot still held that
  // frame, so stamped never exceeds pictures.
  int pictures = 0, stamped = 0;
  double cpu = 0, server = 0;  // seconds, over the measured pictures
  std::vector<double> delayMs;
  std::vector<double> ownMs;  // wayland: from the stream buffer's arrival to NV12
  platform::WaylandStreamStats stats;
};

run capture(platform::ScreenCapture* cap, slot* slots, pid_t server) {
  run r;
  platform::Display shown;
  if (!cap || cap->Open(0, &shown)) {
    r.why = "the capture does not open";
    return r;
  }
  int w = 0, h = 0;
  cap->Configure(kW, 60, false, &w, &h);
  cap->OnlyChanged(true);
  // NV12 has a full-size Y plane and a half-height plane of interleaved UV, rounded up for odd
  // heights: at 1920x1080 that is 2,073,600 and 1,036,800 bytes.
  std::vector<uint8_t> y(size_t(w) * h), uv(size_t(w) * ((h + 1) / 2));
  auto t0 = clk::now();
  double cpu0 = 0, srv0 = 0;
  bool measuring = false;
  while (clk::now() - t0 < kRun) {
    // The first second is captured and converted but not counted, which keeps start-up work out of
    // the figures. Both CPU counters are read at the switch, so the differences at the end cover
    // the measured part alone.
    if (!measuring && clk::now() - t0 >= kWarm) {
      measuring = true;
      cpu0 = processCPU();
      srv0 = cpuOf(server);
    }
    int got = cap->Wait(200ms, &w, &h);
    if (got < 0) {
      r.why = "the capture failed";
      return r;
    }
    if (got == 0) continue;
    cap->Copy(y.data(), uv.data());
    // Taken after the copy, so the delay includes the conversion to NV12.
    int64_t at = nowNs();
    if (!measuring) continue;
    // Counted before the stamp is read: a picture without a readable stamp still cost CPU time,
    // but adds no delay sample.
    r.pictures++;
    uint32_t frame = 0;
    if (!platform::ReadStamp(y.data(), w, w, h, kW, &frame)) continue;
    auto& s = slots[frame % kSlots];
    if (s.frame.load() != frame) continue;
    r.stamped++;
    r.delayMs.push_back(double(at - s.ns.load()) / 1e6);
    platform::WaylandStreamStats st;
    if (platform::WaylandCaptureStats(cap, &st))
      r.ownMs.push_back(
          double(at - std::chrono::duration_cast<std::chrono::nanoseconds>(
                          st.taken.time_since_epoch())
                          .count()) /
          1e6);
  }
  r.cpu = processCPU() - cpu0;
  r.server = cpuOf(server) - srv0;
  platform::WaylandCaptureStats(cap, &r.stats);
  cap->Close();
  r.ok = r.pictures > 0;
  if (!r.ok) r.why = "no pictures";
  return r;
}

int memfd() {
  // Without the close-on-exec flag the descriptor stays open across the spawn under the same
  // number, which is passed to the client as text.
  int fd = memfd_create("vz-bench-frames", 0);  // inherited by the client
  if (fd < 0 || ftruncate(fd, off_t(sizeof(slot) * kSlots)) != 0) return -1;
  return fd;
}

run waylandRun() {
  run r;
  platform::TestMutter desk;
  if (!desk.Start(&r.why, std::to_string(kW) + "x" + std::to_string(kH))) return r;
  int fd = memfd();
  slot* slots = fd >= 0 ? shared(fd) : nullptr;
  if (!slots) {
    r.why = "no shared memory";
    return r;
  }
  pid_t client = spawnSelf({"--wayland-client", std::to_string(fd)});
  std::this_thread::sleep_for(1s);  // the window mapped and animating
  auto cap = platform::NewWaylandScreenCapture();
  r = capture(cap.get(), slots, desk.CompositorPid());
  cap.reset();
  endChild(client);
  close(fd);
  return r;
}

run x11Run() {
  run r;
  platform::TestX x;
  if (!x.Start(&r.why, std::to_string(kW) + "x" + std::to_string(kH) + "x24")) return r;
  int fd = memfd();
  slot* slots = fd >= 0 ? shared(fd) : nullptr;
  if (!slots) {
    r.why = "no shared memory";
    return r;
  }
  pid_t client = spawnSelf({"--x11-client", x.Display(), std::to_string(fd)});
  std::this_thread::sleep_for(1s);
  auto cap = platform::NewX11ScreenCapture(x.Display());
  r = capture(cap.get(), slots, x.Pid());
  cap.reset();
  endChild(client);
  close(fd);
  return r;
}

void line(const char* what, double v, const char* unit) {
  std::printf("%-58s %10.2f %s\n", what, v, unit);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--wayland-client") return waylandClient(std::atoi(argv[2]));
  if (argc == 4 && std::string(argv[1]) == "--x11-client")
    return x11Client(argv[2], std::atoi(argv[3]));

  run xr = x11Run();
  run wr = waylandRun();
  if (!xr.ok) std::printf("x11 capture on Xvfb: not run (%s)\n", xr.why.c_str());
  if (!wr.ok) std::printf("wayland capture on mutter: not run (%s)\n", wr.why.c_str());
  if (!xr.ok || !wr.ok) return 0;

  // Turns seconds into milliseconds per picture: 1.5 s over 300 pictures is 5 ms. The divisor is
  // not zero, because a run without pictures is not ok and main has returned by now.
  auto perPicture = [](const run& r, double cpu) { return 1000 * cpu / r.pictures; };
  double secs = std::chrono::duration<double>(kRun - kWarm).count();
  std::printf("%-58s %10s\n", "measure (1920x1080, moving client at 60/s, NV12)", "value");
  for (auto* r : {&xr, &wr}) {
    const char* n = r == &xr ? "x11 (Xvfb)" : "wayland (mutter)";
    char what[96];
    std::snprintf(what, sizeof what, "%s: pictures/s", n);
    line(what, r->pictures / secs, "");
    std::snprintf(what, sizeof what, "%s: CPU per picture, capture process", n);
    line(what, perPicture(*r, r->cpu), "ms");
    std::snprintf(what, sizeof what, "%s: CPU per picture, with the display server", n);
    line(what, perPicture(*r, r->cpu + r->server), "ms");
    std::snprintf(what, sizeof what, "%s: delay client frame to NV12, p50", n);
    line(what, percentile(r->delayMs, 50), "ms");
    std::snprintf(what, sizeof what, "%s: delay client frame to NV12, p95", n);
    line(what, percentile(r->delayMs, 95), "ms");
    std::snprintf(what, sizeof what, "%s: pictures with a readable stamp", n);
    line(what, 100.0 * r->stamped / r->pictures, "%");
  }
  line("wayland (mutter): of it, stream buffer to NV12, p50", percentile(wr.ownMs, 50), "ms");
  line("wayland (mutter): of it, stream buffer to NV12, p95", percentile(wr.ownMs, 95), "ms");
  std::printf("wayland stream: %s buffers, %s\n", wr.stats.dmabuf ? "DMA-BUF" : "shared-memory",
              wr.stats.damage ? "damage from the stream" : "no damage from the stream (every buffer counts as changed)");

  double ratio = perPicture(wr, wr.cpu) / perPicture(xr, xr.cpu);
  double ratioAll = perPicture(wr, wr.cpu + wr.server) / perPicture(xr, xr.cpu + xr.server);
  double p95 = percentile(wr.delayMs, 95);
  std::printf("\n%-58s %10s %10s %s\n", "target", "value", "target", "");
  std::printf("%-58s %10.2f %10s %s\n", "CPU per picture, wayland / x11 (capture process)", ratio,
              "<= 1.5", ratio <= kCpuRatioTarget ? "met" : "not met");
  std::printf("%-58s %10.2f %10s %s\n", "delay p95, wayland (ms)", p95, "< 16",
              p95 < kDelayP95Target ? "met" : "not met");
  std::printf("%-58s %10.2f %10s %s\n", "CPU per picture, wayland / x11 (with display server)",
              ratioAll, "-", "(for information)");
  return 0;
}
