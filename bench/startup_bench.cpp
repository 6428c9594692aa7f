// Start-up of the interface on a private Xvfb: process start to the first painted window (20
// runs, p50 and max) — the first frame of the start-up animation, and the shell with the
// animation switched off — and the resident memory after 10 seconds idle; beside a minimal Qt
// Widgets window started the same way.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/x11_testenv.h"

namespace {

using clk = std::chrono::steady_clock;
constexpr int kRuns = 20;
constexpr auto kIdle = std::chrono::seconds(10);
// Bounds the wait of one start, so a program that never paints costs 15 seconds and is then
// counted as a failure.
constexpr auto kGiveUp = std::chrono::seconds(15);

// Reads at most 256 four-byte units (1024 bytes) of the title. The property value has no
// terminating NUL, so the string is built from its explicit length.
std::string windowName(xcb_connection_t* c, xcb_window_t w) {
  auto cookie = xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256);
  xcb_get_property_reply_t* r = xcb_get_property_reply(c, cookie, nullptr);
  // The window can vanish between the tree query and this request. The empty name then simply
  // fails to match the title.
  if (!r) return {};
  std::string name(static_cast<const char*>(xcb_get_property_value(r)),
                   xcb_get_property_value_length(r));
  free(r);
  return name;
}

// A viewable top-level window of that name whose centre pixel is painted (not the black of an
// empty frame buffer).
bool painted(xcb_connection_t* c, xcb_window_t root, const std::string& title) {
  // Only direct children of the root are looked at, so a window reparented into a frame would not
  // be found by its title.
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
  if (!tree) return false;
  bool found = false;
  xcb_window_t* kids = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
    xcb_window_t w = kids[i];
    auto* attr = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
    // A null reply means the window is already gone. It counts as not viewable, and free accepts
    // the null.
    bool viewable = attr && attr->map_state == XCB_MAP_STATE_VIEWABLE;
    free(attr);
    if (!viewable || windowName(c, w) != title) continue;
    auto* geo = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
    if (!geo) continue;
    int x = geo->width / 2, y = geo->height / 2;
    free(geo);
    // Fetches a single pixel, because this runs on every poll and a whole picture would slow the
    // loop that takes the time.
    auto* img = xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, w, x, y, 1, 1, ~0u), nullptr);
    if (img) {
      const uint8_t* d = xcb_get_image_data(img);
      // One non-zero byte among the first three is enough: 00 00 20 counts as painted, 00 00 00
      // does not.
      found = xcb_get_image_data_length(img) >= 3 && (d[0] | d[1] | d[2]) != 0;
      free(img);
    }
  }
  free(tree);
  return found;
}

struct started {
  pid_t pid = -1;
  double ms = -1;  // to the first painted window; -1 when it never came
};

// Launches the program and polls the display until its window is painted or kGiveUp passes. The
// caller must pass the pid to stop() even when ms is -1, since the process may still be running.
started start(const std::string& program, const std::string& title, const std::string& display,
              const std::string& home) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  // Taken after the connection is made and before the fork, so the figure includes fork and exec
  // but not the bench's own connection set-up.
  auto t0 = clk::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("VAVOZIRADAD_LANG", "en", 1);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(program.c_str(), program.c_str(), nullptr);
    ::_exit(127);
  }
  started s{pid, -1};
  while (clk::now() - t0 < kGiveUp) {
    if (painted(c, root, title)) {
      s.ms = std::chrono::duration<double, std::milli>(clk::now() - t0).count();
      break;
    }
    // Sets the resolution: a window can be seen up to about half a millisecond late, plus the
    // round trips of painted().
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  xcb_disconnect(c);
  return s;
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  // Allows 300 x 10 ms, about 3 seconds, for an orderly exit before SIGKILL. Both ways out reap
  // the child, so no zombie is left.
  for (int i = 0; i < 300; ++i) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // For "VmRSS:   51200 kB" the substring starts after the colon; stol skips the blanks and
    // stops at the unit, giving 51200.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Negative figures mean "not measured", and main tests for them before it compares with a target.
struct result {
  double p50 = -1, max = -1;
  int failed = 0;
  double rssMiB = -1;
};

// A fresh home whose preference store has the start-up animation switched off.
void animationOff(const std::string& home) {
  std::string dir = home + "/.config/com.orvu.zeduvor.preview";
  std::filesystem::create_directories(dir);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the program starts.
  std::ofstream(dir + "/preferences.conf") << "[General]\nplayStartup=false\n";
}

result measure(const std::string& program, const std::string& title, const std::string& display,
               bool plain = false) {
  result r;
  std::vector<double> times;
  char t[] = "/tmp/startup-bench-XXXXXX";
  std::string root = ::mkdtemp(t);
  for (int i = 0; i < kRuns; ++i) {
    // Each run gets an empty home, so nothing saved by an earlier run can change the next start.
    std::string home = root + "/run" + std::to_string(i);
    std::filesystem::create_directories(home + "/.config");
    if (plain) animationOff(home);
    started s = start(program, title, display, home);
    if (s.ms < 0) {
      ++r.failed;
    } else {
      times.push_back(s.ms);
    }
    // Must finish before the next start: a window left over with the same title would be taken for
    // the new one.
    stop(s.pid);
  }
  if (!times.empty()) {
    std::sort(times.begin(), times.end());
    // With 20 good runs this is index 10, the 11th smallest. Failed runs are left out of both
    // figures and show only in the count.
    r.p50 = times[times.size() / 2];
    r.max = times.back();
  }
  std::string home = root + "/idle";
  std::filesystem::create_directories(home + "/.config");
  started s = start(program, title, display, home);
  // The idle time begins once start() returns, that is, after the first painted window or after
  // giving up.
  std::this_thread::sleep_for(kIdle);
  long kib = rssKiB(s.pid);
  r.rssMiB = kib < 0 ? -1 : kib / 1024.0;
  stop(s.pid);
  std::filesystem::remove_all(root);
  return r;
}

}  // namespace

int main() {
  platform::TestX x;
  std::string why;
  if (!x.Start(&why, "1440x900x24")) {
    std::printf("startup_bench: skipped (%s)\n", why.c_str());
    return 0;
  }
  result anim = measure(VZ_APP_BINARY, "ORVU ZEDUVOR", x.Display());
  result app = measure(VZ_APP_BINARY, "ORVU ZEDUVOR", x.Display(), true);
  result ref = measure(VZ_MIN_WINDOW_BINARY, "ORVU ZEDUVOR reference", x.Display());
  std::printf("start-up to the first painted window, %d runs each, Xvfb 1440x900\n", kRuns);
  std::printf("%-28s %12s %12s %10s %8s\n", "", "p50 ms", "max ms", "RSS MiB", "failed");
  std::printf("%-28s %12.1f %12.1f %10.1f %8d\n", "first animation frame", anim.p50, anim.max,
              anim.rssMiB, anim.failed);
  std::printf("%-28s %12.1f %12.1f %10.1f %8d\n", "shell, animation off", app.p50, app.max,
              app.rssMiB, app.failed);
  std::printf("%-28s %12.1f %12.1f %10.1f %8d\n", "minimal Qt Widgets window", ref.p50, ref.max,
              ref.rssMiB, ref.failed);
  // Ratios are printed only when all four figures are positive, which keeps the -1 markers and a
  // zero divisor out. For example, 240 ms against 80 ms gives 3.00, which is met.
  if (ref.p50 > 0 && app.p50 > 0 && ref.rssMiB > 0 && app.rssMiB > 0) {
    double t = app.p50 / ref.p50, m = app.rssMiB / ref.rssMiB;
    std::printf("ratio p50: %.2f x the minimal window (target at most 4 x): %s\n", t,
                t <= 4 ? "met" : "NOT met");
    std::printf("ratio RSS: %.2f x the minimal window (target at most 2.5 x): %s\n", m,
                m <= 2.5 ? "met" : "NOT met");
  }
  // The lower bounds matter: an unmeasured -1 would otherwise pass as under 300 ms or under 120
  // MiB.
  bool ok = app.failed == 0 && app.p50 >= 0 && app.p50 < 300 && app.rssMiB >= 0 && app.rssMiB < 120;
  std::printf("targets: p50 under 300 ms, RSS under 120 MiB: %s\n", ok ? "met" : "NOT met");
  // Judged on the slowest run, so a single start of 500 ms or more misses the target.
  bool first = anim.failed == 0 && anim.max >= 0 && anim.max < 500;
  std::printf("target: first animation frame within 500 ms (every run): %s\n",
              first ? "met" : "NOT met");
  return 0;
}
