// X11 screen capture at 1920x1080 on a private Xvfb: the cost of one picture (MIT-SHM grab,
// cursor, NV12 conversion) and the rate reached when 60 pictures a second are asked for,
// beside ffmpeg's x11grab reading the same display at the same size in the same run.
//
// CPU is counted for the capturing process and, separately, for the X server, which does the
// copy into the shared segment for both.
//
// On a still desktop our capture grabs only what the server reports damaged (nothing, but
// for a whole grab every 2 s), so its cost is also measured with the whole screen changing
// between pictures: a full-screen window mapped and unmapped in turn, the server repainting
// what it covers (that repaint counts in the server's CPU there).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/cpu_time.h"
#include "platform/linux/x11_capture.h"
#include "platform/linux/x11_link.h"
#include "platform/linux/x11_testenv.h"

extern char** environ;

using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

namespace {

using bench::cpuOf;
using bench::processCPU;

constexpr int kW = 1920, kH = 1080;
constexpr auto kRateRun = 5s;
constexpr int kCostFrames = 300;

double seconds(clk::duration d) { return std::chrono::duration<double>(d).count(); }

// Desktop-like content: a background and a few coloured windows, drawn by the server.
void drawDesktop(platform::X11Link& l) {
  auto* c = l.conn();
  auto* s = l.screen();
  struct box {
    int x, y, w, h;
    uint32_t pixel;
  } boxes[] = {{0, 0, kW, kH, 0x2e4a6b},
               {100, 80, 900, 600, 0xf0f0f0},
               {700, 300, 1000, 650, 0xe8e0d0},
               {1500, 50, 380, 980, 0x203040},
               {0, 1040, kW, 40, 0x101010}};
  for (auto& b : boxes) {
    auto win = xcb_generate_id(c);
    uint32_t values[] = {b.pixel, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, s->root, int16_t(b.x), int16_t(b.y),
                      uint16_t(b.w), uint16_t(b.h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      s->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, win);
  }
  xcb_warp_pointer(c, XCB_NONE, l.root(), 0, 0, 0, 0, 640, 400);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

struct run {
  int frames = 0;
  double wall = 0, cpu = 0, server = 0;  // seconds
};

// Our capture: pictures at fps for the given time, or count pictures at the highest rate.
// With churn, the window cover is mapped or unmapped over the whole screen before each wait.
run ours(const std::string& display, pid_t server, int fps, clk::duration length, int count,
         platform::X11Link* churn = nullptr, xcb_window_t cover = 0) {
  auto cap = platform::NewX11ScreenCapture(display);
  platform::Display shown;
  if (cap->Open(0, &shown)) {
    fprintf(stderr, "capture_bench: cannot open the capture\n");
    std::exit(1);
  }
  int w = 0, h = 0;
  cap->Configure(kW, fps, true, &w, &h);
  std::vector<uint8_t> y(size_t(w) * h), uv(size_t(w) * ((h + 1) / 2));
  run r;
  double cpu0 = processCPU(), srv0 = cpuOf(server);
  auto t0 = clk::now();
  bool mapped = false;
  while (count > 0 ? r.frames < count : clk::now() - t0 < length) {
    if (churn) {
      auto* c = churn->conn();
      mapped = !mapped;
      if (mapped) {
        xcb_map_window(c, cover);
      } else {
        xcb_unmap_window(c, cover);
      }
      free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    int got = cap->Wait(200ms, &w, &h);
    if (got < 0) {
      fprintf(stderr, "capture_bench: the capture failed\n");
      std::exit(1);
    }
    if (got == 1) {
      cap->Copy(y.data(), uv.data());
      r.frames++;
    }
  }
  r.wall = seconds(clk::now() - t0);
  r.cpu = processCPU() - cpu0;
  r.server = cpuOf(server) - srv0;
  cap->Close();
  return r;
}

// ffmpeg's x11grab on the same display, converting to NV12 and throwing the pictures away.
// Without convert the pictures stay in the server's 32-bit format (the grab alone).
run ffmpeg(const std::string& display, pid_t server, int fps, clk::duration length, int count,
           bool convert = true) {
  char path[] = "/tmp/capture-bench-XXXXXX";
  int out = mkstemp(path);
  std::vector<std::string> args = {"ffmpeg",
                                   "-hide_banner",
                                   "-nostdin",
                                   "-loglevel",
                                   "fatal",
                                   "-progress",
                                   "pipe:1",
                                   "-f",
                                   "x11grab",
                                   "-framerate",
                                   std::to_string(fps),
                                   "-video_size",
                                   std::to_string(kW) + "x" + std::to_string(kH),
                                   "-draw_mouse",
                                   "1",
                                   "-i",
                                   display + ".0+0,0"};
  if (count > 0) {
    args.insert(args.end(), {"-frames:v", std::to_string(count)});
  } else {
    args.insert(args.end(), {"-t", std::to_string(seconds(length))});
  }
  if (convert) args.insert(args.end(), {"-vf", "format=nv12"});
  args.insert(args.end(), {"-fps_mode", "passthrough", "-f", "null", "-"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  run r;
  double srv0 = cpuOf(server);
  auto t0 = clk::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, "ffmpeg", &fa, nullptr, argv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    close(out);
    unlink(path);
    r.frames = -1;
    return r;
  }
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  r.wall = seconds(clk::now() - t0);
  r.server = cpuOf(server) - srv0;
  r.cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  close(out);
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("frame=", 0) == 0) r.frames = std::atoi(line.c_str() + 6);
  unlink(path);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) r.frames = -1;
  return r;
}

void row(const char* what, double v, const char* fmt = "%-58s %10.2f\n") { printf(fmt, what, v); }

}  // namespace

int main() {
  platform::TestX x;
  std::string why;
  if (!x.Start(&why, "1920x1080x24")) {
    fprintf(stderr, "capture_bench: %s\n", why.c_str());
    return 1;
  }
  platform::X11Link l;
  if (!l.Connect(x.Display())) {
    fprintf(stderr, "capture_bench: cannot connect to %s\n", x.Display().c_str());
    return 1;
  }
  drawDesktop(l);

  auto rate = ours(x.Display(), x.Pid(), 60, kRateRun, 0);
  auto cost = ours(x.Display(), x.Pid(), 240, {}, kCostFrames);
  auto* c = l.conn();
  auto cover = xcb_generate_id(c);
  {
    uint32_t values[] = {0x6b4a2e, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, cover, l.root(), 0, 0, kW, kH, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, l.screen()->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  }
  auto changing = ours(x.Display(), x.Pid(), 240, {}, kCostFrames, &l, cover);
  xcb_destroy_window(c, cover);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  auto frate = ffmpeg(x.Display(), x.Pid(), 60, kRateRun, 0);
  // ffmpeg's start-up is taken out: the cost of the pictures between a short and a long run.
  auto marginal = [&](bool convert) {
    auto full = ffmpeg(x.Display(), x.Pid(), 1000, {}, kCostFrames, convert);
    auto part = ffmpeg(x.Display(), x.Pid(), 1000, {}, kCostFrames / 10, convert);
    if (full.frames > 0 && part.frames > 0 && full.frames > part.frames) {
      full.cpu -= part.cpu;
      full.server -= part.server;
      full.wall -= part.wall;
      full.frames -= part.frames;
    }
    return full;
  };
  auto fcost = marginal(true);
  auto fgrab = marginal(false);
  // The rate run's length is its -t, not the wall time with start-up.
  frate.wall = seconds(kRateRun);

  printf("%-58s %10s\n", "measure (1920x1080, Xvfb, MIT-SHM, NV12)", "value");
  row("x11 capture: CPU per picture, capture process (ms)", 1000 * cost.cpu / cost.frames);
  row("x11 capture: CPU per picture, with the X server (ms)",
      1000 * (cost.cpu + cost.server) / cost.frames);
  row("x11 capture: wall time per picture, at most 240/s (ms)", 1000 * cost.wall / cost.frames);
  row("x11 capture, screen changing: CPU/picture, process (ms)",
      1000 * changing.cpu / changing.frames);
  row("x11 capture, screen changing: CPU/picture, server too (ms)",
      1000 * (changing.cpu + changing.server) / changing.frames);
  row("x11 capture, screen changing: wall time per picture (ms)",
      1000 * changing.wall / changing.frames);
  row("x11 capture: pictures/s at 60 asked", rate.frames / rate.wall);
  row("x11 capture: cores used at 60/s, capture process", rate.cpu / rate.wall);
  row("x11 capture: cores used at 60/s, with the X server", (rate.cpu + rate.server) / rate.wall);
  if (frate.frames < 0 || fcost.frames <= 0) {
    printf("%-58s %10s\n", "ffmpeg x11grab", "not run");
    return 0;
  }
  row("ffmpeg x11grab: CPU per picture, ffmpeg (ms)", 1000 * fcost.cpu / fcost.frames);
  row("ffmpeg x11grab: CPU per picture, with the X server (ms)",
      1000 * (fcost.cpu + fcost.server) / fcost.frames);
  row("ffmpeg x11grab: wall time per picture, unlimited (ms)", 1000 * fcost.wall / fcost.frames);
  if (fgrab.frames > 0)
    row("ffmpeg x11grab, grab alone (no NV12): CPU per picture (ms)",
        1000 * fgrab.cpu / fgrab.frames);
  row("ffmpeg x11grab: pictures/s at 60 asked", frate.frames / frate.wall);
  row("ffmpeg x11grab: cores used at 60/s, ffmpeg", frate.cpu / frate.wall);
  row("ffmpeg x11grab: cores used at 60/s, with the X server",
      (frate.cpu + frate.server) / frate.wall);
  row("CPU per picture, x11 capture / ffmpeg (process only)",
      (cost.cpu / cost.frames) / (fcost.cpu / fcost.frames));
  row("CPU per picture, screen changing / ffmpeg (process only)",
      (changing.cpu / changing.frames) / (fcost.cpu / fcost.frames));
  row("CPU per picture, x11 capture / ffmpeg (with X server)",
      ((cost.cpu + cost.server) / cost.frames) / ((fcost.cpu + fcost.server) / fcost.frames));
  return 0;
}
