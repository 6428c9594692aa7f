// The terminal view and window through their real widgets, offscreen, with the real terminal
// Screen: over a fake shell, and once over a loopback session with the host's real shell.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QTest>
#include <QWheelEvent>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>

#include "agent/attended/extras/protocol.h"
#include "agent/attended/extras/tools.h"
#include "agent/attended/testing/extras.h"
#include "client/internal/ui/terminal/terminal_window.h"
#include "client/internal/ui/testing/harness.h"

namespace ui {
namespace {

using namespace std::chrono_literals;

// Drives the view and the window with synthetic Qt events and checks what reaches the Screen, the
// shell and the callbacks. The view tests use a bare view whose Screen sends into a locked buffer;
// the window tests put a scripted shell behind the opener, and the last one runs a real shell over
// a loopback link. Output and redraws arrive from other threads or timers, so tests wait with
// until() for a condition, or with pause() for a fixed time when they must show that nothing more
// happens.
template <class F>
bool until(F f, int ms = 15000) {
  return testing::waitFor(f, std::chrono::milliseconds(ms));
}
// The condition never holds, so the wait runs its full time.
void pause(int ms) {
  until([] { return false; }, ms);
}

// What a Screen sent towards the shell.
struct sent {
  // The Screen delivers from a thread of its own while the test reads on the main thread.
  std::mutex mu;
  std::string bytes;
  terminal::Screen::SendFunc func() {
    return [this](base::ByteView b) {
      std::lock_guard<std::mutex> l(mu);
      bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
    };
  }
  // Waits 30 ms for bytes still on their way, then empties the buffer, so each call returns just
  // what came since the last one. An empty result means nothing arrived in that time.
  std::string take() {
    until([] { return false; }, 30);
    std::lock_guard<std::mutex> l(mu);
    return std::exchange(bytes, {});
  }
};

void feed(terminal::Screen& s, const std::string& text) {
  (void)s.Write(base::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// A view of 40 x 10 cells over a real Screen, without a window.
struct viewFixture {
  // First member on purpose: Qt needs its application object before any widget such as v is built.
  QApplication* app = testing::qtApp();
  sent out;
  terminalView v;
  // Declared after out and v, so it is destroyed before them; its callbacks write to the one and
  // call the other.
  std::unique_ptr<terminal::Screen> screen;
  std::vector<std::pair<int, int>> sizes;
  viewFixture() {
    screen = terminal::Screen::New(80, 24, out.func(), [this] { v.changed(); });
    v.screen = screen.get();
    v.resized = [this](int c, int r) { sizes.push_back({c, r}); };
    // The 16 is the margin of 8 on both sides. With a cell 7.83 wide, 40 columns take 313.2,
    // rounded up to 314, so the width is 330 and 40 whole columns still fit.
    v.resize(int(std::ceil(v.cell.width() * 40)) + 16, int(std::ceil(v.cell.height() * 10)) + 16);
    v.show();
    pause(20);
  }
  ~viewFixture() {
    // Stops the view's redraws before the Screen it draws is closed.
    v.close();
    screen->Close();
  }
  // The middle of a cell in widget coordinates, past the margin of 8. With cells of 8 x 16, at(6,
  // 0) is x = 8 + 52 = 60 and y = 8 + 8 = 16.
  QPoint at(int col, int row) {
    return QPoint(int(8 + v.cell.width() * (col + 0.5)), int(8 + v.cell.height() * (row + 0.5)));
  }
};

TEST(TerminalView, FitAndZoom) {
  viewFixture f;
  EXPECT_EQ(f.v.shown.Cols, 40);
  EXPECT_EQ(f.v.shown.Rows, 10);
  EXPECT_EQ(f.sizes.back(), (std::pair<int, int>{40, 10}));
  size_t heard = f.sizes.size();
  // The same cells again: no resize and the selection stays.
  f.v.selectAll();
  // One pixel more is too little for a 41st column.
  f.v.resize(f.v.width() + 1, f.v.height());
  pause(20);
  EXPECT_EQ(f.sizes.size(), heard);
  EXPECT_TRUE(f.v.marked);
  // 0 x 0 leaves the Screen alone; smaller than a cell gives 2 x 1.
  f.v.resize(0, 0);
  pause(20);
  EXPECT_EQ(f.screen->View().Cols, 40);
  // The margins leave 4 pixels each way, less than a cell, so the lower limit of 2 x 1 applies.
  f.v.resize(20, 20);
  pause(20);
  EXPECT_EQ(f.sizes.back(), (std::pair<int, int>{2, 1}));
  // Unlike the one-pixel change above, a new cell count drops the selection.
  EXPECT_FALSE(f.v.marked);
  // Zoom limits.
  for (const auto& [start, step, want] : std::vector<std::tuple<float, int, float>>{
           {32, 1, 32}, {8, -1, 8}, {20, 0, 13}, {13, 1, 14}, {13, -1, 12}}) {
    f.v.text = start;
    // Step 0 returns to the default, so 20 becomes 13. At the limits a step has no effect: 32
    // stays 32 going up and 8 stays 8 going down.
    f.v.zoom(step);
    EXPECT_EQ(f.v.text, want) << start << " " << step;
  }
  float w13 = 0;
  // The last row left the size at 12; this sets 13 as the base, and the step to 14 must then
  // measure a wider cell.
  f.v.zoom(0);
  w13 = float(f.v.cell.width());
  f.v.zoom(1);
  EXPECT_GT(f.v.cell.width(), w13);
}

TEST(TerminalView, FiftyNoticesGiveOneRedrawAndNoneAfterClose) {
  viewFixture f;
  // Lets redraws left from the set-up finish, so that the count taken next is stable.
  pause(50);
  int64_t before = f.v.redraws;
  for (int i = 0; i < 50; i++) f.v.changed();
  ASSERT_TRUE(until([&] { return f.v.redraws > before; }));
  // Several times the 16 ms redraw interval, so a second redraw would have shown up in the count.
  pause(60);
  EXPECT_EQ(f.v.redraws, before + 1);
  f.v.close();
  f.v.changed();
  pause(60);
  EXPECT_EQ(f.v.redraws, before + 1);
}

TEST(TerminalView, SelectionWordsAndMouseReports) {
  viewFixture f;
  feed(*f.screen, "first line here\r\nfoo-bar.baz qux\r\n");
  f.v.refresh();
  QWidget* w = &f.v;
  // A drag from a later cell to an earlier one selects the same text as the other way.
  auto drag = [&](QPoint a, QPoint b) {
    QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, a);
    // Built by hand to state what a drag looks like to Qt: no button changed by this event, the
    // left one held throughout.
    QMouseEvent move(QEvent::MouseMove, QPointF(b), w->mapToGlobal(QPointF(b)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &move);
    QTest::mouseRelease(w, Qt::LeftButton, Qt::NoModifier, b);
    return f.v.selected();
  };
  // Both end cells are included: column 6 of the first row is the l of line, and column 2 of the
  // second is the last o of foo. The blanks after here are left out.
  std::string forward = drag(f.at(6, 0), f.at(2, 1));
  std::string backward = drag(f.at(2, 1), f.at(6, 0));
  EXPECT_EQ(forward, "line here\nfoo");
  EXPECT_EQ(backward, forward);
  // Double-click inside a word with hyphens and dots selects it whole; a blank selects nothing.
  f.v.clearSelection();
  // Column 5 is the a of bar, so the word has to grow past the hyphen on its left and the dot on
  // its right.
  QTest::mouseDClick(w, Qt::LeftButton, Qt::NoModifier, f.at(5, 1));
  EXPECT_EQ(f.v.selected(), "foo-bar.baz");
  f.v.clearSelection();
  QTest::mouseDClick(w, Qt::LeftButton, Qt::NoModifier, f.at(30, 1));
  EXPECT_FALSE(f.v.marked);
  // With mouse reports asked for, a click is reported and selects nothing; Shift+click selects.
  feed(*f.screen, "\x1b[?1000h");
  (void)f.out.take();
  // The program has now asked for mouse reports, and what was sent before this click has been
  // thrown away, so the next take() holds the click alone.
  QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, f.at(3, 2));
  QTest::mouseRelease(w, Qt::LeftButton, Qt::NoModifier, f.at(3, 2));
  std::string report = f.out.take();
  EXPECT_TRUE(report.starts_with("\x1b[M")) << report;
  EXPECT_FALSE(f.v.marked);
  drag(f.at(0, 1), f.at(2, 1));
  EXPECT_FALSE(f.v.marked);  // without Shift a drag is reported, not selected
  f.v.clearSelection();
  // Shift has to be on the press, the move and the release alike, as each event carries its own
  // modifiers.
  QTest::mousePress(w, Qt::LeftButton, Qt::ShiftModifier, f.at(0, 1));
  QMouseEvent move(QEvent::MouseMove, QPointF(f.at(2, 1)), w->mapToGlobal(QPointF(f.at(2, 1))),
                   Qt::NoButton, Qt::LeftButton, Qt::ShiftModifier);
  QApplication::sendEvent(w, &move);
  QTest::mouseRelease(w, Qt::LeftButton, Qt::ShiftModifier, f.at(2, 1));
  EXPECT_EQ(f.v.selected(), "foo");
}

TEST(TerminalView, HalfLineWheelEventsMoveEverySecondEvent) {
  viewFixture f;
  std::string lines;
  // Forty lines on ten rows leave enough history to scroll back into.
  for (int i = 0; i < 40; i++) lines += "line " + std::to_string(i) + "\r\n";
  feed(*f.screen, lines);
  f.v.refresh();
  int top = f.screen->View().Top;
  std::vector<int> tops;
  for (int i = 0; i < 4; i++) {
    QPointF p(f.at(1, 1));
    // Half a line per event in both measures: half the cell height in pixels, and 60 of the 120
    // units of one wheel notch.
    QWheelEvent e(p, f.v.mapToGlobal(p), QPoint(0, int(f.v.cell.height() / 2 + 0.5)), QPoint(0, 60),
                  Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&f.v, &e);
    // Counted as lines moved back from the start, so scrolling up gives positive numbers.
    tops.push_back(top - f.screen->View().Top);
  }
  // The view must carry the half over between events: 0.5, 1, 1.5 and 2 lines in total show as 0,
  // 1, 1 and 2.
  EXPECT_EQ(tops, (std::vector<int>{0, 1, 1, 2}));
}

TEST(TerminalView, Shortcuts) {
  viewFixture f;
  int again = 0;
  std::string copied, clip = "pasted\nline";
  f.v.copied = [&](const std::string& s) { copied = s; };
  f.v.paste = [&] { return clip; };
  f.v.again = [&] { again++; };
  feed(*f.screen, "some words\r\n");
  f.v.refresh();
  QWidget* w = &f.v;
  (void)f.out.take();
  struct row {
    Qt::Key key;
    Qt::KeyboardModifiers mods;
    std::string text;  // the key's text
    // Empty for the window's own commands, which must not leak a byte to the shell.
    std::string wantSent;
  };
  for (const auto& r : std::vector<row>{
           {Qt::Key_C, Qt::ControlModifier, "\x03", "\x03"},
           {Qt::Key_D, Qt::ControlModifier, "\x04", "\x04"},
           {Qt::Key_Return, Qt::NoModifier, "\r", "\r"},
           {Qt::Key_Up, Qt::NoModifier, "", "\x1b[A"},
           {Qt::Key_Delete, Qt::NoModifier, "", "\x1b[3~"},
           {Qt::Key_A, Qt::NoModifier, "a", "a"},
           {Qt::Key_Space, Qt::NoModifier, " ", " "},
           {Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier, "C", ""},
           {Qt::Key_T, Qt::ControlModifier | Qt::ShiftModifier, "T", ""},
           {Qt::Key_N, Qt::MetaModifier, "n", ""},
       }) {
    QTest::keyClick(w, r.key, r.mods);
    // Taking the bytes after each key keeps one row's output from being counted in the next.
    EXPECT_EQ(f.out.take(), r.wantSent) << int(r.key);
  }
  // Ctrl+Shift+T and Super+N each asked for a new terminal.
  EXPECT_EQ(again, 2);
  EXPECT_TRUE(copied.empty());  // Ctrl+Shift+C with nothing selected
  // A typed line feed is not sent.
  QKeyEvent lf(QEvent::KeyPress, Qt::Key_J, Qt::NoModifier, "\n");
  QApplication::sendEvent(w, &lf);
  EXPECT_EQ(f.out.take(), "");
  // Copy with a selection; paste with Ctrl+Shift+V and Shift+Insert as one paste.
  QTest::keyClick(w, Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
  QTest::keyClick(w, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
  // Only the start is compared, since select all also covers the rows below the text.
  EXPECT_TRUE(copied.starts_with("some words\n")) << copied;
  QTest::keyClick(w, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
  // The line feed inside the pasted text goes out as a carriage return, the byte the Return key
  // sends.
  EXPECT_EQ(f.out.take(), "pasted\rline");
  EXPECT_FALSE(f.v.marked);
  QTest::keyClick(w, Qt::Key_Insert, Qt::ShiftModifier);
  EXPECT_EQ(f.out.take(), "pasted\rline");
  // Zoom keys.
  QTest::keyClick(w, Qt::Key_Plus, Qt::ControlModifier | Qt::ShiftModifier);
  // One step up from 13; the two steps down that follow give 12, and the 0 key restores 13.
  EXPECT_EQ(f.v.text, 14);
  QTest::keyClick(w, Qt::Key_Minus, Qt::ControlModifier | Qt::ShiftModifier);
  QTest::keyClick(w, Qt::Key_Minus, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(f.v.text, 12);
  QTest::keyClick(w, Qt::Key_0, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(f.v.text, 13);
}

// ---- the window over a fake shell ----

class fakeShell final : public remoteShell {
 public:
  // Guards all the fields below: the window's task reads, its helper threads write and resize, and
  // the test looks in from the main thread.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> out;
  bool ended = false, closed = false;
  std::optional<int32_t> code;
  std::string in;
  std::vector<std::pair<int, int>> sizes;

  void say(const std::string& s) {
    std::lock_guard<std::mutex> l(mu);
    out.push_back(s);
    cv.notify_all();
  }
  void exit(int c) {
    // The code and the end are set under one lock, so a reader woken to the end of the output
    // already finds the code.
    std::lock_guard<std::mutex> l(mu);
    code = c;
    ended = true;
    cv.notify_all();
  }
  base::Result<size_t> Read(base::MutableByteView buf) override {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return !out.empty() || ended || closed; });
    // The end is reported only once the queue is empty, so text said just before exit() still
    // reaches the Screen.
    if (out.empty()) return {0, base::ErrEOF};
    std::string s = out.front();
    out.pop_front();
    size_t n = std::min(s.size(), buf.size());
    std::memcpy(buf.data(), s.data(), n);
    // What does not fit the caller's buffer goes back to the front, which keeps the bytes in
    // order. A chunk of 10 read into 4 leaves 6 for the next call.
    if (n < s.size()) out.push_front(s.substr(n));
    return {n, {}};
  }
  base::Result<size_t> Write(base::ByteView d) override {
    std::lock_guard<std::mutex> l(mu);
    in.append(reinterpret_cast<const char*>(d.data()), d.size());
    return {d.size(), {}};
  }
  base::Error Resize(int c, int r) override {
    std::lock_guard<std::mutex> l(mu);
    sizes.push_back({c, r});
    return {};
  }
  std::optional<int32_t> Code() override {
    std::lock_guard<std::mutex> l(mu);
    return code;
  }
  base::Error Close() override {
    std::lock_guard<std::mutex> l(mu);
    // Has to wake a waiting Read: the window closes the shell when its context ends and then joins
    // the task that sits in that Read.
    closed = true;
    cv.notify_all();
    return {};
  }
  std::vector<std::pair<int, int>> seen() {
    std::lock_guard<std::mutex> l(mu);
    return sizes;
  }
};

struct windowFixture {
  testing::harness h;
  base::Context live;
  base::CancelFunc endSession;
  std::shared_ptr<fakeShell> shell = std::make_shared<fakeShell>();
  // Atomic because the opener runs on the window's task thread while the test polls from the main
  // thread.
  std::atomic<int> opened{0};
  std::pair<int, int> openedAt;
  base::Error openErr;
  QPointer<terminalWindow> w;

  windowFixture() { std::tie(live, endSession) = base::WithCancel(base::Background()); }
  openShell opener() {
    return
        [this](const base::Context&, int c, int r) -> base::Result<std::shared_ptr<remoteShell>> {
          // Stored before the count goes up, so a test that has seen the count may read the size.
          openedAt = {c, r};
          opened++;
          if (openErr) return {nullptr, openErr};
          return {shell, {}};
        };
  }
  // With show false the window gets no layout and so reports no size. It may be called again once
  // the earlier window is gone.
  void start(bool show = true) {
    w = newTerminalWindow(h.s(), live, opener(), "Peer");
    if (show) w->showWindow();
  }
  ~windowFixture() {
    endSession();
    // A window that closed itself has already cleared the guarded pointer. One still alive must go
    // here, before the members its opener refers to.
    if (w) delete w.data();
  }
};

TEST(TerminalWindow, ExitCodesAndTheClosingLine) {
  {
    windowFixture f;
    f.start();
    ASSERT_TRUE(until([&] { return f.opened == 1; }));
    // The size asked for by the window's constructor, which shows that the shell waited for the
    // layout instead of starting at 80x24.
    EXPECT_EQ(f.openedAt.first, 100);
    EXPECT_EQ(f.openedAt.second, 30);
    f.shell->say("hello\r\n");
    // The keys travel through the view, the Screen, the typed queue and the writer thread before
    // the shell sees them.
    QTest::keyClicks(f.w->view, "ls");
    ASSERT_TRUE(until([&] {
      std::lock_guard<std::mutex> l(f.shell->mu);
      return f.shell->in == "ls";
    }));
    f.shell->exit(0);
    // Exit code 0 closes the window, and closing deletes it, which clears the pointer.
    ASSERT_TRUE(until([&] { return f.w.isNull(); }));
  }
  {
    windowFixture f;
    f.start();
    ASSERT_TRUE(until([&] { return f.opened == 1; }));
    f.shell->say("before\r\n\x1b[?1049hFULL SCREEN");
    f.shell->exit(2);
    ASSERT_TRUE(until([&] { return f.w->screen->All().find("Code 2") != std::string::npos; }));
    // Time for a wrong close to happen; after a code other than 0 the window must stay.
    pause(50);
    ASSERT_TRUE(f.w);
    std::string all = f.w->screen->All();
    EXPECT_NE(all.find("before"), std::string::npos);
    EXPECT_EQ(all.find("FULL SCREEN"), std::string::npos);  // the alternate screen is left
    auto v = f.w->screen->View();
    bool yellow = false;
    for (const auto& line : v.Lines) {
      for (const auto& run : line) {
        if (run.Text.find("The terminal has ended. Code 2") != std::string::npos) {
          // Palette entry 3 is the yellow chosen by the escape code 33 in finish(). The flag also
          // stays false if the line is missing.
          yellow = run.Fg == terminal::PaletteColour(3);
        }
      }
    }
    EXPECT_TRUE(yellow);
    EXPECT_FALSE(v.CursorOn);
  }
}

TEST(TerminalWindow, FirstSizeAfterThreeSecondsAndResizesCoalesced) {
  {
    windowFixture f;
    f.start(false);  // never laid out: no size arrives
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(until([&] { return f.opened == 1; }, 10000));
    // Slightly under three seconds, because the clock is read after the window has already begun
    // to wait.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 2900ms);
    EXPECT_EQ(f.openedAt, (std::pair<int, int>{80, 24}));
  }
  {
    windowFixture f;
    f.start();
    ASSERT_TRUE(until([&] { return f.opened == 1; }));
    pause(100);
    size_t before = f.shell->seen().size();
    // Ten sizes from 50x20 to 59x20 in one burst. The resizer may catch one, then waits 60 ms
    // while the rest overwrite each other, so at most two calls follow and the last is 59x20.
    for (int i = 0; i < 10; i++) f.w->view->resized(50 + i, 20);
    pause(300);
    auto seen = f.shell->seen();
    ASSERT_GT(seen.size(), before);
    EXPECT_LE(seen.size() - before, 2u);
    EXPECT_EQ(seen.back(), (std::pair<int, int>{59, 20}));
  }
}

TEST(TerminalWindow, AccessOffMenusAndTheSavedTextSize) {
  {
    windowFixture f;
    f.openErr = attended::ErrToolsOff;
    f.start();
    ASSERT_TRUE(until([&] {
      return f.w->screen->All().find("Terminal access is off on the other computer.") !=
             std::string::npos;
    }));
    // A shell that could not be opened leaves the window up, so the reason can be read.
    EXPECT_TRUE(f.w);
  }
  {
    windowFixture f;
    f.start();
    ASSERT_TRUE(until([&] { return f.opened == 1; }));
    auto states = [&] {
      // Built but never popped up, so it gets no close event to delete it and is deleted by hand
      // below.
      QMenu* m = f.w->menu(QPoint());
      std::map<std::string, bool> out;
      for (QAction* a : m->actions()) {
        if (!a->isSeparator()) out[kit::Utf8(a->text())] = a->isEnabled();
      }
      delete m;
      return out;
    };
    auto m = states();
    EXPECT_FALSE(m["Copy"]);
    EXPECT_TRUE(m["Paste"]);
    EXPECT_TRUE(m["New terminal"]);
    // Selecting an empty screen gives no text; Copy turns on once the shell's output puts some
    // inside the selection.
    f.w->view->selectAll();
    f.shell->say("x");
    ASSERT_TRUE(until([&] { return !f.w->view->selected().empty(); }));
    EXPECT_TRUE(states()["Copy"]);
    f.endSession();
    // A fresh menu is needed, because the enabled states are fixed when the menu is built.
    m = states();
    EXPECT_FALSE(m["Paste"]);
    EXPECT_FALSE(m["New terminal"]);
    EXPECT_TRUE(m["Select all"]);
    EXPECT_TRUE(m["Larger text"]);
    // The session's end without an exit code leaves its line.
    (void)f.shell->Close();
    ASSERT_TRUE(until(
        [&] { return f.w->screen->All().find("The session has ended.") != std::string::npos; }));
    // Larger text, kept for the next window.
    QTest::keyClick(f.w->view, Qt::Key_Plus, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(f.w->view->text, 14);
    // Closing is what stores the text size; the next window reads it in its constructor, so it
    // need not be shown.
    f.w->close();
    ASSERT_TRUE(until([&] { return f.w.isNull(); }));
    f.start(false);
    EXPECT_EQ(f.w->view->text, 14);
  }
}

// ---- a loopback session with the host's real shell ----

TEST(TerminalWindow, RealShellOverALoopbackSession) {
  testing::scopedHome home;
  attended::Extras e;
  auto access = std::make_shared<attended::ToolAccess>();
  e.Tools = access;
  attended::testing::extrasLink link(e);
  ASSERT_FALSE(link.pair.err) << link.pair.err.Message();
  attended::Tools tools(attended::peer{link.viewerCtx, link.pair.viewerConn,
                                       attended::newFilePacer(link.pair.viewerConn)});
  testing::harness h;
  QPointer<terminalWindow> w = newTerminalWindow(h.s(), link.viewerCtx, shellsOf(tools), "Host");
  w->showWindow();
  auto shows = [&](const std::string& s) {
    return until([&] { return w && w->screen->All().find(s) != std::string::npos; }, 20000);
  };
  // The quotes split the word in the echoed command line, so the plain word can appear only in the
  // command's output.
  QTest::keyClicks(w->view, "echo rea''dy");
  QTest::keyClick(w->view, Qt::Key_Return);
  ASSERT_TRUE(shows("ready"));
  // A full-screen program: the alternate screen with a coloured frame, until a key arrives.
  QTest::keyClicks(w->view,
                   "printf '\\033[?1049h\\033[2J\\033[1;1H\\033[44;97m FULL SCREEN "
                   "\\033[0m\\033[3;3H\\033[1;32mcolour\\033[0m'; read x; printf '\\033[?1049l'");
  QTest::keyClick(w->view, Qt::Key_Return);
  ASSERT_TRUE(until(
      [&] {
        // The typed command itself contains FULL SCREEN, so searching all the text would match its
        // echo. Looking at the first run of the top row, with no lines above, waits for the
        // program's own page.
        auto v = w->screen->View();
        return v.Past == 0 && !v.Lines.empty() && !v.Lines[0].empty() &&
               v.Lines[0][0].Text.find("FULL SCREEN") != std::string::npos;
      },
      20000));
  pause(100);
  // Takes the current contents into the view first, so the picture saved below does not show an
  // older state.
  w->view->refresh();
  pause(50);
  std::filesystem::create_directories("terminal-screens");
  w->grab().save("terminal-screens/terminal-full-screen.png");
  // Satisfies the waiting read, after which the second printf leaves the alternate screen and the
  // shell takes commands again.
  QTest::keyClick(w->view, Qt::Key_Return);
  // A code other than 0, so the window stays open with its closing line.
  QTest::keyClicks(w->view, "exit 2");
  QTest::keyClick(w->view, Qt::Key_Return);
  ASSERT_TRUE(shows("The terminal has ended. Code 2"));
  // The first command's output is back, as the main screen was kept while the alternate one was
  // shown.
  EXPECT_NE(w->screen->All().find("ready"), std::string::npos);
  w->close();
  ASSERT_TRUE(until([&] { return w.isNull(); }));
  link.stop();
}

}  // namespace
}  // namespace ui
