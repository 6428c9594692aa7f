// The file manager's pane, offscreen: a tmpfs folder of 100,000 files in the left pane (beside
// `ls -l` of the same folder) and 100,000 and 500,000 entries of an in-memory storage in the
// right pane. Reports listing arrival to first painted rows, re-sorting by size and by name,
// wheel scrolling through the whole list at 60 Hz (paint p99, rows painted per frame), the UI
// thread's longest stall, and ICU sort keys beside a compare-based sort of the same names.
//
// Targets: first rows under 100 ms at 100,000; re-sorts under 100 ms; paint p99 under 16 ms
// with no more rows painted per frame than are visible.
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "client/internal/ui/files/files_window.h"
#include "client/internal/ui/testing/harness.h"

namespace {

using clk = std::chrono::steady_clock;
double ms(clk::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string name(int i, std::mt19937& rng) {
  static const char* words[] = {"Report", "photo", "Invoice", "notes",  "Backup",
                                "draft",  "Song",  "video",   "Budget", "summary"};
  std::string w = words[rng() % 10];
  if (rng() % 2) w[0] = char(std::toupper(w[0]));
  return w + " " + std::to_string(i) + (rng() % 3 ? ".txt" : ".jpg");
}

std::vector<attended::Entry> entries(int n) {
  std::mt19937 rng(7);
  std::vector<attended::Entry> out(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    auto& e = out[size_t(i)];
    e.Name = name(i, rng);
    e.Dir = i % 100 == 0;
    e.Size = e.Dir ? 0 : int64_t(rng() % 10000000);
    e.Modified = 1700000000000 + int64_t(rng() % 100000000);
  }
  return out;
}

class memStorage final : public ui::fileCopier {
 public:
  std::map<std::string, attended::Folder> folders;
  std::atomic<int64_t> returnedAt{0};
  base::Result<attended::Folder> List(const base::Context&, const std::string& p) override {
    auto it = folders.find(p);
    if (it == folders.end()) return {{}, attended::ErrNotFound};
    attended::Folder f = it->second;
    returnedAt = clk::now().time_since_epoch().count();
    return {f, {}};
  }
  base::Error MakeFolder(const base::Context&, const std::string&, const std::string&) override {
    return {};
  }
  base::Result<std::vector<attended::Place>> Places(const base::Context&) override {
    return {{{"desktop", "/m100000"}}, {}};
  }
  base::Error Remove(const base::Context&, const std::string&) override { return {}; }
  base::Error Rename(const base::Context&, const std::string&, const std::string&) override {
    return {};
  }
  base::Result<attended::CopyProgress> Download(const base::Context&,
                                                const std::vector<std::string>&, const std::string&,
                                                const attended::CopyOptions&) override {
    return {{}, {}};
  }
  base::Result<attended::CopyProgress> Upload(const base::Context&, const std::vector<std::string>&,
                                              const std::string&,
                                              const attended::CopyOptions&) override {
    return {{}, {}};
  }
};

// Longest gap between 1-ms timer ticks of the UI thread while f runs the event loop.
struct stallWatch {
  QTimer t;
  clk::time_point last = clk::now();
  double worst = 0;
  stallWatch() {
    t.setInterval(1);
    QObject::connect(&t, &QTimer::timeout, [this] {
      auto now = clk::now();
      worst = std::max(worst, ms(now - last));
      last = now;
    });
    t.start();
  }
};

template <class F>
bool spin(F done, int limitMs = 120000) {
  auto end = clk::now() + std::chrono::milliseconds(limitMs);
  while (!done()) {
    if (clk::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
  }
  return true;
}

struct paneRun {
  double firstRows = 0, bySize = 0, byName = 0, p99 = 0, stall = 0;
  int64_t maxRowsPerFrame = 0;
  int visible = 0;
};

paneRun measure(ui::fileSide& side, const std::string& path,
                const std::function<int64_t()>& listedAt) {
  paneRun r;
  stallWatch watch;
  int64_t before = side.rows->painted;
  side.open(path, false);
  spin([&] { return side.folder.Path == path; });
  spin([&] { return side.rows->painted > before; });
  auto painted = clk::now();
  r.firstRows = ms(painted - clk::time_point(clk::duration(listedAt())));
  for (auto [order, out] : {std::pair{ui::bySize, &r.bySize}, std::pair{ui::byName, &r.byName}}) {
    auto t0 = clk::now();
    side.sortBy(order);
    side.list->viewport()->repaint();
    *out = ms(clk::now() - t0);
  }
  // Wheel scrolling: one step of three rows per frame through the whole list.
  QScrollBar* bar = side.list->verticalScrollBar();
  bar->setValue(0);
  r.visible = side.list->viewport()->height() / 30 + 2;
  std::vector<double> frames;
  // Three rows a step; through long lists at most 5000 frames, spread over the whole list.
  int step = std::max(3 * 30, bar->maximum() / 5000);
  for (int v = 0; v <= bar->maximum(); v += step) {
    auto t0 = clk::now();
    int64_t p0 = side.rows->painted;
    bar->setValue(v);
    side.list->viewport()->repaint();
    frames.push_back(ms(clk::now() - t0));
    r.maxRowsPerFrame = std::max(r.maxRowsPerFrame, side.rows->painted - p0);
    QCoreApplication::processEvents();
  }
  std::sort(frames.begin(), frames.end());
  r.p99 = frames.empty() ? 0 : frames[size_t(double(frames.size() - 1) * 0.99)];
  r.stall = watch.worst;
  return r;
}

// ICU keys made once against a compare-based sort, for 100,000 names.
std::pair<double, double> collation(int n) {
  auto es = entries(n);
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(icu::Locale::getEnglish(), st));
  c->setStrength(icu::Collator::SECONDARY);
  c->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, st);
  std::vector<icu::UnicodeString> names;
  for (const auto& e : es) names.push_back(icu::UnicodeString::fromUTF8(e.Name));
  std::vector<int> idx(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) idx[size_t(i)] = i;
  auto t0 = clk::now();
  std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) {
    UErrorCode s = U_ZERO_ERROR;
    return c->compare(names[size_t(a)], names[size_t(b)], s) < 0;
  });
  double compared = ms(clk::now() - t0);
  t0 = clk::now();
  std::vector<std::string> keys(static_cast<size_t>(n));
  uint8_t buf[512];
  for (int i = 0; i < n; i++) {
    int32_t len = c->getSortKey(names[size_t(i)], buf, sizeof buf);
    keys[size_t(i)].assign(reinterpret_cast<char*>(buf), size_t(std::max(len - 1, 0)));
  }
  for (int i = 0; i < n; i++) idx[size_t(i)] = i;
  std::stable_sort(idx.begin(), idx.end(),
                   [&](int a, int b) { return keys[size_t(a)] < keys[size_t(b)]; });
  double keyed = ms(clk::now() - t0);
  return {compared, keyed};
}

}  // namespace

int main() {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ui::testing::harness h;
  auto remote = std::make_shared<memStorage>();
  for (int n : {100000, 500000}) {
    attended::Folder f;
    f.Path = "/m" + std::to_string(n);
    f.Parent = "/";
    f.Entries = entries(n);
    remote->folders[f.Path] = std::move(f);
  }
  // The tmpfs folder: 100,000 entries, 1,000 of them folders.
  std::string dir =
      std::filesystem::exists("/dev/shm") ? "/dev/shm/file-pane-bench" : "/tmp/file-pane-bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    std::mt19937 rng(3);
    for (int i = 0; i < 100000; i++) {
      std::string p = dir + "/" + name(i, rng);
      if (i % 100 == 0) {
        std::filesystem::create_directory(p);
      } else {
        std::ofstream(p) << "";
      }
    }
  }
  auto [live, endLive] = base::WithCancel(base::Background());
  auto* w = new ui::filesWindow(h.s(), live, remote, "Bench");
  w->resize(1080, 680);
  w->show();
  QCoreApplication::processEvents();

  std::printf("file pane (offscreen, 1080 x 680 window)\n");
  std::printf("%-22s %10s %9s %9s %9s %8s %8s %9s\n", "listing", "first rows", "by size", "by name",
              "paint p99", "rows/frm", "visible", "stall");
  std::printf("%-22s %10s %9s %9s %9s %8s %8s %9s\n", "", "ms", "ms", "ms", "ms", "", "", "ms");
  auto row = [](const char* what, const paneRun& r) {
    std::printf("%-22s %10.1f %9.1f %9.1f %9.2f %8ld %8d %9.1f\n", what, r.firstRows, r.bySize,
                r.byName, r.p99, long(r.maxRowsPerFrame), r.visible, r.stall);
  };
  // Left pane: the tmpfs folder; its listing is timed from the open call.
  {
    auto t0 = clk::now();
    auto r = measure(*w->nearSide, dir, [t0] { return t0.time_since_epoch().count(); });
    row("tmpfs 100000 (open)", r);
    auto l0 = clk::now();
    std::string cmd = "ls -l " + dir + " > /dev/null";
    if (std::system(cmd.c_str()) != 0) std::printf("ls -l failed\n");
    std::printf("  ls -l of the same folder: %.1f ms\n", ms(clk::now() - l0));
  }
  for (int n : {100000, 500000}) {
    auto r =
        measure(*w->farSide, "/m" + std::to_string(n), [&] { return remote->returnedAt.load(); });
    row(("memory " + std::to_string(n)).c_str(), r);
  }
  auto [compared, keyed] = collation(100000);
  std::printf("collation of 100000 names: compare-based sort %.1f ms, sort keys and sort %.1f ms\n",
              compared, keyed);
  std::printf(
      "targets: first rows < 100 ms at 100000, re-sorts < 100 ms, paint p99 < 16 ms, rows "
      "per frame <= visible\n");
  delete w;
  endLive();
  std::filesystem::remove_all(dir);
  return 0;
}
