// The chat window, offscreen: a peer that sends lines of 2,000 bytes as fast as the window
// takes them. Reports the UI thread's time per received line (the line handed over, the view
// updated and painted) around line 10 and around line 1,000, and beyond the kept history
// (line 3,000), with their ratio.
//
// Target: the time per line at line 1,000 within 2x of the time at line 10.
#include <QApplication>
#include <QPlainTextEdit>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/clock.h"
#include "client/internal/ui/session/extras/chat_window.h"
#include "client/internal/ui/testing/harness.h"

namespace {

using clk = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ui::testing::harness h;
  auto chat = ui::newSessionChat(h.s(), [] { return std::string("Chat · Bench"); });
  chat->notifier = [](const std::string&) {};
  // The lines come at the rate the window shows, so none is left out.
  base::FakeClock clock;
  chat->clock = &clock;
  chat->show();
  chat->win->resize(420, 520);
  QApplication::processEvents();
  std::string text;
  while (text.size() < 2000) text += "lorem ipsum dolor sit amet, consectetur adipiscing ";
  text.resize(2000);
  const int last = 3000;
  std::vector<double> us(size_t(last) + 1);
  for (int i = 1; i <= last; i++) {
    clock.Advance(std::chrono::milliseconds(1000 / ui::chatRate));
    auto t0 = clk::now();
    chat->heard(std::to_string(i) + " " + text.substr(0, 1990));
    QApplication::processEvents();
    chat->win->repaint();
    us[size_t(i)] = std::chrono::duration<double, std::micro>(clk::now() - t0).count();
  }
  auto around = [&](int at) {
    std::vector<double> v;
    for (int i = std::max(1, at - 5); i <= std::min(last, at + 5); i++) v.push_back(us[size_t(i)]);
    return median(v);
  };
  double at10 = around(10), at1000 = around(1000), at3000 = around(2995);
  std::printf("chat window, UI time per received line of 2,000 bytes (median of 11 lines):\n");
  std::printf("  line 10      %8.0f us\n", at10);
  std::printf("  line 1,000   %8.0f us   (%.2fx line 10; target within 2x)\n", at1000,
              at10 > 0 ? at1000 / at10 : 0);
  std::printf("  line 3,000   %8.0f us   (%.2fx line 10; history kept: %zu lines, view blocks %d)\n",
              at3000, at10 > 0 ? at3000 / at10 : 0, chat->lines.size(),
              chat->box ? chat->box->document()->blockCount() : 0);
  chat->win->close();
  QApplication::processEvents();
  return 0;
}
