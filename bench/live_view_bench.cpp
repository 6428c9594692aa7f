// The live view on a private Xvfb: a screen view in a 1920 x 1080 window fed decoded 1080p
// frames at 60 per second, 20 s per content (scrolling text; a still page with a moving box),
// drawn by the OpenGL canvas and, beside it on the same frames, by the CPU converter and a
// painted QImage. Each run is a child process of its own, so its peak RSS is its own.
//
// Per run: frame-to-glass delay (arrival in receive to the picture on screen: frameSwapped
// after glFinish; for the painted image the end of the paint's flush) p50 / p95, drawing cost
// per frame (the canvas's paint event to that point) p50 / p95, the conversion on the feeding
// task (the CPU path), the UI thread's CPU and the whole process's, peak RSS, frames shown
// and dropped, and the allocations per frame of the steady state.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QFont>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLWidget>
#include <QPainter>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "agent/attended/live/viewer.h"
#include "agent/attended/live/vp9.h"
#include "client/internal/ui/session/live/live_session.h"
#include "client/internal/ui/session/live/live_surface.h"
#include "client/internal/ui/testing/harness.h"
#include "libyuv.h"
#include "platform/linux/x11_testenv.h"

namespace {
// Switched on only for the measured stretch, so start-up, warm-up and tear-down allocations stay
// out of the count.
std::atomic<bool> counting{false};
// Shared by all threads of the process, hence atomic: the feeding thread and the UI thread both
// allocate while counting is on.
std::atomic<uint64_t> allocations{0};
}  // namespace

// Replaces the global operator new for the whole program. Code that calls malloc directly bypasses
// it and is not counted. A size of 0 asks malloc for 1 byte, because malloc(0) may return null and
// that would be taken for exhaustion here.
void* operator new(size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
// Memory from the replaced new comes from malloc, so every matching delete form has to end in
// free. The sized forms ignore the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;
using attended::Picture;

constexpr int W = 1920, H = 1080;
constexpr auto runFor = 20s;
constexpr auto warmUp = 1s;
constexpr auto every = std::chrono::nanoseconds(16'666'667);

double ms(clk::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Nearest-rank percentile with no interpolation. The vector is taken by value, so sorting leaves
// the caller's order alone. With 10 samples, p = 0.5 gives 4.5 + 0.5 = index 5 and p = 0.95 gives
// 8.55 + 0.5, cut to index 9, the largest. An empty set gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// CPU seconds of the calling thread only, so it must be called on the UI thread to give the UI
// figure.
double threadCPU() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// User plus system time of all threads in this process, in seconds.
double processCPU() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

long peakRSSKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // VmHWM is the kernel's high-water mark of resident memory, in kB. The offset 6 skips the
    // label; atol then passes over the blanks and stops at the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// An I420 picture of an ARGB image (BT.601, as a decoder gives).
struct i420 {
  int w = 0, h = 0;
  std::vector<uint8_t> y, u, v;
};
i420 toI420(const QImage& img) {
  // Format_ARGB32 is stored as B, G, R, A bytes on a little-endian machine, which is the order
  // libyuv calls ARGB.
  QImage a = img.convertToFormat(QImage::Format_ARGB32);
  i420 p;
  p.w = a.width();
  p.h = a.height();
  p.y.resize(size_t(p.w) * p.h);
  // Chroma is halved both ways by integer division, so the width and height must be even; 1920 x
  // 1080 and 1920 x 2160 both are.
  p.u.resize(size_t(p.w / 2) * (p.h / 2));
  p.v.resize(p.u.size());
  libyuv::ARGBToI420(a.constBits(), int(a.bytesPerLine()), p.y.data(), p.w, p.u.data(), p.w / 2,
                     p.v.data(), p.w / 2, p.w, p.h);
  return p;
}

// The contents: a tall page of text scrolled 4 rows a frame; a still page with a 160 x 120 box
// moving across it.
QImage textPage(int height) {
  QImage img(W, height, QImage::Format_ARGB32);
  img.fill(Qt::white);
  QPainter p(&img);
  QFont f("DejaVu Sans Mono");
  f.setPixelSize(15);
  p.setFont(f);
  p.setPen(QColor(30, 30, 30));
  for (int line = 0, y = 18; y < height; line++, y += 19) {
    std::string s = std::to_string(line) + "  ";
    for (int k = 0; s.size() < 230; k++)
      s += "lorem ipsum dolor sit amet " + std::to_string(k * line % 97) + " ";
    p.drawText(8, y, QString::fromStdString(s));
  }
  return img;
}

// Renders and converts the page once in the constructor; each frame is then just plane copies,
// which keeps the cost of making test content low during the measurement.
class feeder {
 public:
  explicit feeder(bool scrolling) : scrolling_(scrolling) {
    if (scrolling) {
      // Twice the window height, so that a full 1080-row slice can start at any scroll offset
      // below 1080.
      page_ = toI420(textPage(H * 2));
    } else {
      QImage img = textPage(H);
      QPainter p(&img);
      p.fillRect(QRect(200, 120, 700, 400), QColor(40, 110, 200));
      p.end();
      page_ = toI420(img);
    }
  }
  // Frame n into a buffer from the engine's frame pool when one fits.
  attended::Frame frame(int n) {
    size_t total = attended::i420Size(W, H);
    base::Bytes buf;
    // Takes buffers out of the pool until one has the exact size; those of another size are
    // dropped. If none fits, a new one is allocated below.
    while (auto b = attended::framePool().TryRecv()) {
      if (b->size() == total) {
        buf = std::move(*b);
        break;
      }
    }
    if (buf.size() != total) buf.assign(total, 0);
    // Steps through 0, 4, ... 1076 and jumps back to 0 after 270 frames, or 4.5 s. The last slice
    // ends at row 2156 of 2160. The offset stays even, so top / 2 is an exact chroma row.
    int top = scrolling_ ? (n * 4) % H : 0;
    uint8_t* y = buf.data();
    uint8_t* u = y + size_t(W) * H;
    uint8_t* v = u + size_t(W / 2) * (H / 2);
    // The whole page is copied every time, even when it is still, because a reused buffer holds
    // older content, such as the box at a former place.
    std::memcpy(y, page_.y.data() + size_t(top) * W, size_t(W) * H);
    std::memcpy(u, page_.u.data() + size_t(top / 2) * (W / 2), size_t(W / 2) * (H / 2));
    std::memcpy(v, page_.v.data() + size_t(top / 2) * (W / 2), size_t(W / 2) * (H / 2));
    if (!scrolling_) {
      // The box moves 8 pixels a frame and wraps after 220 frames, before its right edge would
      // pass the picture's. Both coordinates are even, so its 80 x 60 chroma area lines up with
      // the 160 x 120 luma area.
      int bx = (n * 8) % (W - 160), by = 600;
      for (int r = by; r < by + 120; r++) std::memset(y + size_t(r) * W + bx, 60, 160);
      for (int r = by / 2; r < (by + 120) / 2; r++) {
        std::memset(u + size_t(r) * (W / 2) + bx / 2, 200, 80);
        std::memset(v + size_t(r) * (W / 2) + bx / 2, 90, 80);
      }
    }
    attended::Frame f;
    f.Image.kind = Picture::ycbcr420;
    f.Image.w = W;
    f.Image.h = H;
    f.Image.yStride = W;
    f.Image.cStride = W / 2;
    // These offsets must match the plane pointers used for the copies above: Cb starts at
    // 2,073,600 and Cr at 2,592,000.
    f.Image.cbOff = size_t(W) * H;
    f.Image.crOff = f.Image.cbOff + size_t(W / 2) * (H / 2);
    f.Image.buf = std::move(buf);
    f.Source = {W, H};
    f.Bytes = n;  // the frame's number, for the delay
    f.StreamBytes = 20000;
    return f;
  }

 private:
  bool scrolling_;
  i420 page_;
};

struct result {
  double glass50 = 0, glass95 = 0, draw50 = 0, draw95 = 0, convert50 = 0, convert95 = 0;
  double uiCores = 0, processCores = 0;
  long rssMiB = 0;
  int fed = 0, shown = 0;
  double allocsPerFrame = 0;
};

// One run in this process: prints one line "result ..." for the parent.
int runOne(bool gl, bool scrolling) {
  ui::testing::harness h;
  QWidget win;
  win.setWindowTitle("live view bench");
  auto v = ui::newScreenView(h.s(), base::Background(), "123456789012", &win,
                             {.canvas = gl ? ui::canvasKind::openGL : ui::canvasKind::raster});
  QWidget* content = v->build(nullptr);
  content->setParent(&win);
  // A window of the whole screen: under the toolbar the picture is scaled down a little, as
  // in a user's 1920 x 1080 session window.
  win.setGeometry(0, 0, W, H);
  content->resize(W, H);
  win.show();
  h.settle(10);
  ui::liveSurface* s = v->surface;
  // Compares the canvas in use with the one asked for, so that figures of one path are never
  // reported under the other's name. The parent then finds no result line and reports the run as
  // failed.
  if (gl != s->planes()) {
    std::fprintf(stderr, "the %s canvas is not available\n", gl ? "OpenGL" : "raster");
    return 2;
  }

  feeder feed(scrolling);
  // Room for every frame number, warm-up included: 21,000 ms / 16 + 120 = 1432, against about 1260
  // frames at 60 per second. The arrival table is shared by both threads, so it must not grow
  // while they run.
  size_t most =
      size_t(std::chrono::duration_cast<std::chrono::milliseconds>(runFor + warmUp).count()) / 16 +
      120;
  std::vector<clk::time_point> arrival(most);
  std::vector<double> glass, draw, convert;
  glass.reserve(most);
  draw.reserve(most);
  convert.reserve(most);
  clk::time_point paintAt{};
  std::atomic<bool> measuring{false};
  int shown = 0;
  std::atomic<int> fed{0};

  struct painter final : QObject {
    clk::time_point* at;
    explicit painter(clk::time_point* a) : at(a) {}
    bool eventFilter(QObject*, QEvent* e) override {
      // Notes the time before the widget handles the paint event; returning false lets the event
      // go on to it.
      if (e->type() == QEvent::Paint) *at = clk::now();
      return false;
    }
  } paintFilter(&paintAt);
  s->canvas()->widget()->installEventFilter(&paintFilter);
  // The argument n is the number that feeder put into the frame's Bytes, used as the index of its
  // arrival time. The counter and the two vectors have no lock, so this hook must run on the UI
  // thread. Frames shown outside the measured stretch are ignored.
  s->stats().shown = [&](int n) {
    auto now = clk::now();
    if (!measuring.load() || n < 0 || size_t(n) >= arrival.size()) return;
    shown++;
    glass.push_back(ms(now - arrival[size_t(n)]));
    if (paintAt != clk::time_point{}) draw.push_back(ms(now - paintAt));
  };

  // The engine's reader: a frame every 1/60 s.
  std::atomic<bool> stop{false};
  std::jthread reader([&] {
    auto next = clk::now();
    for (int n = 0; !stop.load() && size_t(n) < arrival.size(); n++) {
      // Sleeps until a point on a fixed schedule, so the time spent on a frame does not add up to
      // drift. After a delay the late frames follow one another without a pause until the schedule
      // is met again.
      std::this_thread::sleep_until(next);
      next += every;
      attended::Frame f = feed.frame(n);
      // Taken after the frame is built, so making the test content counts neither as delay nor as
      // conversion.
      auto t0 = clk::now();
      // Must be stored before receive, since the frame can be shown as soon as it is handed over.
      arrival[size_t(n)] = t0;
      v->receive(std::move(f));
      if (measuring.load()) {
        // Only the reader touches this vector until it is joined; the percentiles are read after
        // that.
        convert.push_back(ms(clk::now() - t0));
        fed++;
      }
    }
  });

  // The view's 60 Hz ticker, as the session runs it.
  QTimer ticker;
  ticker.setTimerType(Qt::PreciseTimer);
  // Slightly shorter than the 16.67 ms between frames, so ticks come a little more often than new
  // pictures.
  ticker.setInterval(16);
  QObject::connect(&ticker, &QTimer::timeout, [&] { v->tick(clk::now()); });
  ticker.start();
  // Runs the event loop for the given time; a plain sleep here would stop the ticker and the
  // painting.
  auto spin = [&](clk::duration d) {
    QEventLoop loop;
    QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(d), &loop,
                       &QEventLoop::quit);
    loop.exec();
  };
  // Frames already flow during this second, but nothing of it is measured.
  spin(warmUp);
  double ui0 = threadCPU(), p0 = processCPU();
  auto wall0 = clk::now();
  allocations = 0;
  measuring = true;
  counting = true;
  spin(runFor);
  counting = false;
  measuring = false;
  double wall = std::chrono::duration<double>(clk::now() - wall0).count();
  result r;
  // CPU seconds over wall seconds, thus a share of one core: 4 s of CPU in a 20 s run is 0.2. The
  // process figure can exceed 1 with several threads.
  r.uiCores = (threadCPU() - ui0) / wall;
  r.processCores = (processCPU() - p0) / wall;
  stop = true;
  // Joined before the results are read, as the reader may still be inside receive when stop is
  // set.
  reader.join();
  ticker.stop();
  r.fed = fed.load();
  r.shown = shown;
  r.glass50 = percentile(glass, 0.5);
  r.glass95 = percentile(glass, 0.95);
  r.draw50 = percentile(draw, 0.5);
  r.draw95 = percentile(draw, 0.95);
  r.convert50 = percentile(convert, 0.5);
  r.convert95 = percentile(convert, 0.95);
  r.rssMiB = peakRSSKiB() / 1024;
  r.allocsPerFrame = r.fed ? double(allocations.load()) / r.fed : 0;
  // The order and number of the fields must match the sscanf in runChild, which demands all 12.
  std::printf("result %.3f %.3f %.3f %.3f %.3f %.3f %.4f %.4f %ld %d %d %.3f\n", r.glass50,
              r.glass95, r.draw50, r.draw95, r.convert50, r.convert95, r.uiCores, r.processCores,
              r.rssMiB, r.fed, r.shown, r.allocsPerFrame);
  std::fflush(stdout);
  // The hook refers to locals declared after the view, which are destroyed before it, so it is
  // removed first.
  s->stats().shown = nullptr;
  return 0;
}

// Needs a running QApplication. Gives "none" when no context can be created or made current, since
// glGetString requires a current one.
std::string rendererString() {
  QOpenGLContext ctx;
  if (!ctx.create()) return "none";
  QOffscreenSurface surface;
  surface.setFormat(ctx.format());
  surface.create();
  if (!ctx.makeCurrent(&surface)) return "none";
  auto* f = ctx.functions();
  auto str = [&](GLenum e) {
    const GLubyte* s = f->glGetString(e);
    return s ? std::string(reinterpret_cast<const char*>(s)) : std::string("?");
  };
  std::string out = str(GL_RENDERER) + " (" + str(GL_VERSION) + ")";
  // The surface is destroyed before the context, being declared later, so the context lets go of
  // it first.
  ctx.doneCurrent();
  return out;
}

// Starts this program again with --run and reads its standard output through a pipe. Success
// depends on a complete result line alone; the exit status is collected but not judged.
bool runChild(const char* self, bool gl, bool scrolling, result* r) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    // execl does not search PATH, so self must be usable as a path as it stands.
    execl(self, self, "--run", gl ? "gl" : "cpu", scrolling ? "text" : "box", nullptr);
    // Reached only if execl fails. _exit skips the exit handlers and leaves the stdio buffers
    // copied from the parent unwritten, which would otherwise appear twice.
    _exit(127);
  }
  // The parent must close its own write end, or read would never report the end of the output.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  // Comes after reading to the end: waiting first could hang both sides if the child filled the
  // pipe.
  waitpid(pid, &status, 0);
  // Searches for the marker, so other text printed before it does no harm.
  auto at = out.find("result ");
  if (at == std::string::npos) return false;
  return std::sscanf(out.c_str() + at, "result %lf %lf %lf %lf %lf %lf %lf %lf %ld %d %d %lf",
                     &r->glass50, &r->glass95, &r->draw50, &r->draw95, &r->convert50, &r->convert95,
                     &r->uiCores, &r->processCores, &r->rssMiB, &r->fed, &r->shown,
                     &r->allocsPerFrame) == 12;
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before the test display is started: a child inherits DISPLAY and the Qt platform from
  // its parent's environment.
  if (argc == 4 && std::string(argv[1]) == "--run") {
    return runOne(std::string(argv[2]) == "gl", std::string(argv[3]) == "text");
  }
  platform::TestX x;
  std::string why;
  if (!x.Start(&why, "1920x1080x24")) {
    std::printf("live_view_bench: no Xvfb (%s); skipped\n", why.c_str());
    return 0;
  }
  ::setenv("DISPLAY", x.Display().c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  std::string renderer;
  {
    int one = 1;
    char name[] = "live_view_bench";
    char* args[] = {name, nullptr};
    // Lives only in this block, so the parent's Qt application is gone before any child is forked.
    QApplication app(one, args);
    renderer = rendererString();
  }
  std::printf(
      "live view, 1920 x 1080 window, 1080p frames at 60/s, %lld s per content\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(runFor).count()));
  std::printf("GL renderer: %s\n", renderer.c_str());
  std::printf("%-22s %-6s %9s %9s %9s %9s %9s %9s %6s %6s %6s %6s %6s %7s\n", "content", "path",
              "glass p50", "glass p95", "draw p50", "draw p95", "conv p50", "conv p95", "UI",
              "proc", "RSS", "fed", "shown", "allocs");
  std::printf("%-22s %-6s %9s %9s %9s %9s %9s %9s %6s %6s %6s %6s %6s %7s\n", "", "", "ms", "ms",
              "ms", "ms", "ms", "ms", "cores", "cores", "MiB", "", "", "/frame");
  // Becomes false when any run fails or an OpenGL figure misses its limit. The CPU path's figures
  // are there for comparison and are not held to the limits.
  bool met = true;
  for (bool scrolling : {true, false}) {
    for (bool gl : {true, false}) {
      result r;
      const char* content = scrolling ? "scrolling text" : "still page, moving box";
      if (!runChild(argv[0], gl, scrolling, &r)) {
        std::printf("%-22s %-6s failed\n", content, gl ? "OpenGL" : "CPU");
        met = false;
        continue;
      }
      std::printf("%-22s %-6s %9.2f %9.2f %9.2f %9.2f %9.2f %9.2f %6.3f %6.3f %6ld %6d %6d %7.3f\n",
                  content, gl ? "OpenGL" : "CPU", r.glass50, r.glass95, r.draw50, r.draw95,
                  gl ? 0.0 : r.convert50, gl ? 0.0 : r.convert95, r.uiCores, r.processCores,
                  r.rssMiB, r.fed, r.shown, r.allocsPerFrame);
      if (gl && (r.draw95 >= 2 || r.uiCores >= 0.2 || r.rssMiB >= 200)) met = false;
    }
  }
  std::printf(
      "dropped = fed - shown. Targets (OpenGL): drawing p95 < 2 ms, UI thread < 0.2 core, "
      "RSS < 200 MiB, no allocation per frame: %s\n",
      met ? "met" : "NOT met");
  std::printf(
      "allocs/frame counts the whole process (the toolkit's event loop and, on the CPU "
      "path, this benchmark's own hook); the frame path itself is checked by "
      "LiveViewGL.SteadyStateAllocatesNothing\n");
  std::printf(
      "(software OpenGL when the renderer is llvmpipe: every OpenGL figure above is the "
      "CPU's work)\n");
  // A missed target shows only in the printed text; the exit status stays 0.
  return 0;
}
