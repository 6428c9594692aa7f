// The terminal window, offscreen: 50 MB of coloured text lines from an in-memory shell through
// the real Screen and view at 100 x 24, beside raw libvterm fed the same bytes in 2048-byte
// pieces. Reports the rate, redraws per second, the UI thread's longest stall and the delay
// from a key press to the shell's write during the flood.
//
// Targets: at least 0.8 x raw libvterm's rate; at most 63 redraws per second; longest stall
// under 50 ms; key-to-send p95 under 20 ms.
#include <vterm.h>

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "client/internal/ui/terminal/terminal_window.h"
#include "client/internal/ui/testing/harness.h"

namespace {

using clk = std::chrono::steady_clock;
double ms(clk::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string flood(size_t bytes) {
  std::string out;
  out.reserve(bytes + 256);
  for (int i = 0; out.size() < bytes; i++) {
    char line[200];
    std::snprintf(line, sizeof line,
                  "\x1b[3%dm%06d\x1b[0m \x1b[1;3%dmbuild\x1b[0m step %d of the long job: "
                  "compiling unit_%d.cpp \x1b[2m(%d ms)\x1b[0m\r\n",
                  i % 7 + 1, i, (i + 3) % 7 + 1, i % 97, i, i % 1000);
    out += line;
  }
  return out;
}

// A shell that gives the flood in 32 KiB reads, records typed bytes with their arrival time,
// then ends with code 1 (the window stays open).
class floodShell final : public ui::remoteShell {
 public:
  explicit floodShell(const std::string* data) : data_(data) {}
  std::mutex mu;
  std::vector<clk::time_point> arrivals;
  std::atomic<bool> drained{false};
  clk::time_point drainedAt;

  base::Result<size_t> Read(base::MutableByteView buf) override {
    if (at_ >= data_->size()) {
      if (!drained) {
        drainedAt = clk::now();
        drained = true;
      }
      std::unique_lock<std::mutex> l(mu);
      cv_.wait(l, [&] { return closed_; });
      return {0, base::ErrEOF};
    }
    size_t n = std::min(buf.size(), data_->size() - at_);
    std::memcpy(buf.data(), data_->data() + at_, n);
    at_ += n;
    return {n, {}};
  }
  base::Result<size_t> Write(base::ByteView d) override {
    std::lock_guard<std::mutex> l(mu);
    for (size_t i = 0; i < d.size(); i++) arrivals.push_back(clk::now());
    return {d.size(), {}};
  }
  base::Error Resize(int, int) override { return {}; }
  std::optional<int32_t> Code() override { return 1; }
  base::Error Close() override {
    std::lock_guard<std::mutex> l(mu);
    closed_ = true;
    cv_.notify_all();
    return {};
  }

 private:
  const std::string* data_;
  size_t at_ = 0;
  std::condition_variable cv_;
  bool closed_ = false;
};

double rawVterm(const std::string& data) {
  VTerm* vt = vterm_new(24, 100);
  vterm_set_utf8(vt, 1);
  VTermScreen* s = vterm_obtain_screen(vt);
  vterm_screen_reset(s, 1);
  auto t0 = clk::now();
  for (size_t at = 0; at < data.size(); at += 2048) {
    vterm_input_write(vt, data.data() + at, std::min<size_t>(2048, data.size() - at));
  }
  double took = ms(clk::now() - t0);
  vterm_free(vt);
  return double(data.size()) / 1e6 / (took / 1000);
}

}  // namespace

int main() {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ui::testing::harness h;
  const std::string data = flood(50 * 1000 * 1000);
  double raw = rawVterm(data);

  auto shell = std::make_shared<floodShell>(&data);
  auto [live, endLive] = base::WithCancel(base::Background());
  std::atomic<int64_t> openedAt{0};
  ui::openShell open = [&](const base::Context&, int,
                           int) -> base::Result<std::shared_ptr<ui::remoteShell>> {
    openedAt = clk::now().time_since_epoch().count();
    return {shell, {}};
  };
  auto* w = ui::newTerminalWindow(h.s(), live, open, "Bench");
  ui::terminalView* v = w->view;
  w->resize(int(std::ceil(v->cell.width() * 100)) + 16, int(std::ceil(v->cell.height() * 24)) + 16);
  w->show();

  // The UI thread's longest gap between 1-ms ticks, and a key every 25 ms during the flood.
  double stall = 0;
  clk::time_point last = clk::now();
  QTimer tick;
  tick.setInterval(1);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    auto now = clk::now();
    if (openedAt) stall = std::max(stall, ms(now - last));
    last = now;
  });
  tick.start();
  std::vector<clk::time_point> pressed;
  QTimer keys;
  keys.setInterval(25);
  QObject::connect(&keys, &QTimer::timeout, [&] {
    if (!openedAt || shell->drained) return;
    pressed.push_back(clk::now());
    QTest::keyClick(v, Qt::Key_X);
  });
  keys.start();

  auto limit = clk::now() + std::chrono::minutes(5);
  while (!shell->drained && clk::now() < limit)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  // Let the typed keys arrive.
  auto settle = clk::now() + std::chrono::milliseconds(300);
  while (clk::now() < settle) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  keys.stop();
  tick.stop();

  clk::time_point start{clk::duration(openedAt.load())};
  double seconds = ms(shell->drainedAt - start) / 1000;
  double rate = double(data.size()) / 1e6 / seconds;
  double redraws = double(v->redraws) / seconds;
  std::vector<double> delays;
  {
    std::lock_guard<std::mutex> l(shell->mu);
    for (size_t i = 0; i < pressed.size() && i < shell->arrivals.size(); i++) {
      delays.push_back(ms(shell->arrivals[i] - pressed[i]));
    }
  }
  std::sort(delays.begin(), delays.end());
  double p95 = delays.empty() ? 0 : delays[size_t(double(delays.size() - 1) * 0.95)];

  std::printf("terminal view (offscreen, 100 x 24, %.0f MB of coloured lines)\n",
              data.size() / 1e6);
  std::printf("%-30s %10s %12s %10s %12s\n", "path", "MB/s", "redraws/s", "stall ms", "key p95 ms");
  std::printf("%-30s %10.1f %12s %10s %12s\n", "raw libvterm, 2048-byte pieces", raw, "-", "-",
              "-");
  std::printf("%-30s %10.1f %12.1f %10.1f %12.2f\n", "Screen + view", rate, redraws, stall, p95);
  std::printf("ratio to raw libvterm: %.2f (target >= 0.8); keys measured: %zu\n", rate / raw,
              delays.size());
  std::printf("targets: redraws <= 63/s, stall < 50 ms, key-to-send p95 < 20 ms\n");
  w->close();
  QCoreApplication::processEvents();
  endLive();
  return 0;
}
