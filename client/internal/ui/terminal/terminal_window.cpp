// The terminal window: the remote shell's tasks, the view's context menu and the saved text
// size.
#include "client/internal/ui/terminal/terminal_window.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QVBoxLayout>
#include <cmath>
#include <cstdio>

#include "agent/attended/extras/protocol.h"
#include "client/internal/ui/kit/kit.h"
#include "client/internal/ui/app/state.h"

namespace ui {

namespace {

// Runs one remote shell in a window of its own. A task thread waits for the view's first size,
// opens the shell with it and feeds the shell's output to the Screen until that ends, while two
// helper threads carry typed bytes and later sizes to the shell. Both reach the helpers through
// queues. The window's context derives from the session's, and ending it is what wakes the
// threads, so it is ended before they are joined. A shell that exits with 0 closes the window;
// otherwise a closing line is written to the Screen.
constexpr auto firstSizeWait = std::chrono::seconds(3);
constexpr auto resizeGap = std::chrono::milliseconds(60);
const char* const textKey = "terminalText";

// A session's terminal as a remoteShell.
class toolShell final : public remoteShell {
 public:
  explicit toolShell(std::shared_ptr<attended::Terminal> t) : t_(std::move(t)) {}
  base::Result<size_t> Read(base::MutableByteView buf) override { return t_->Read(buf); }
  base::Result<size_t> Write(base::ByteView data) override { return t_->Write(data); }
  base::Error Resize(int cols, int rows) override { return t_->Resize(cols, rows); }
  // An empty result means that no code is known, which run() must tell apart from a real code 0,
  // since only that one closes the window.
  std::optional<int32_t> Code() override {
    auto [code, known] = t_->Code();
    if (!known) return std::nullopt;
    return code;
  }
  base::Error Close() override { return t_->Close(); }

 private:
  std::shared_ptr<attended::Terminal> t_;
};

}  // namespace

openShell shellsOf(attended::Tools tools) {
  // The function keeps its own copy of the tools, so a window can hold on to it and pass it to
  // another window for a further shell.
  return [tools](const base::Context& ctx, int cols,
                 int rows) mutable -> base::Result<std::shared_ptr<remoteShell>> {
    auto [t, err] = tools.Terminal(ctx, cols, rows);
    if (err) return {nullptr, err};
    return {std::make_shared<toolShell>(t), {}};
  };
}

std::string toolProblemText(const i18n::T& T, const base::Error& err) {
  if (err && base::Is(err, attended::ErrToolsOff)) {
    return std::string(T.S("Terminal access is off on the other computer."));
  }
  if (err && base::Is(err, attended::ErrNoService)) {
    return std::string(T.S("Nothing answers at this address on the other computer."));
  }
  if (err && base::Is(err, attended::ErrSessionEnded)) {
    return std::string(T.S("The session has ended."));
  }
  // Also the answer for an empty error: run() comes here when a null shell arrives without one, or
  // when the output ended without a code.
  return std::string(T.S("The other computer could not open it."));
}

std::string terminalWindow::T(std::string_view english) const {
  return std::string(state.ui.T.S(english));
}

terminalWindow::terminalWindow(appState& s, base::Context liveCtx, openShell o, std::string p)
    : QWidget(nullptr, Qt::Window),
      state(s),
      live(std::move(liveCtx)),
      open(std::move(o)),
      peer(std::move(p)) {
  setObjectName("terminalWindow");
  setAttribute(Qt::WA_DeleteOnClose);
  std::tie(ctx_, end) = base::WithCancel(live);
  float size = terminalView::defaultText;
  if (state.app) size = float(state.app->Prefs().Float(textKey, terminalView::defaultText));
  view = new terminalView(size);
  base::Context ctx = ctx_;
  // The emulator's bytes go to the writer task; dropped once the window's context ended.
  auto* q = &typed;
  screen = terminal::Screen::New(
      80, 24,
      [q, ctx](base::ByteView b) {
        (void)q->Send(ctx, std::string(reinterpret_cast<const char*>(b.data()), b.size()));
      },
      [target = view.data()] {
        // The view outlives the Screen: the Screen is destroyed before the window's children.
        target->changed();
      });
  view->screen = screen.get();
  setWindowTitle(kit::Q(T("Terminal") + "  ·  " + peer));

  view->focus = [this] {
    if (view) view->setFocus();
  };
  view->copied = [](const std::string& t) {
    if (auto* c = QGuiApplication::clipboard()) c->setText(kit::Q(t));
  };
  view->paste = []() -> std::string {
    auto* c = QGuiApplication::clipboard();
    return c ? kit::Utf8(c->text()) : std::string();
  };
  view->menu = [this](QPoint at) { menu(at)->popup(at); };
  // The new window gets the session's context, not this window's, so closing this one leaves the
  // other's shell running.
  view->again = [this] {
    if (live.IsDone()) return;
    newTerminalWindow(state, live, open, peer)->showWindow();
  };
  auto* sz = &sizes;
  // Replaces a size still waiting in the one-place queue, so the task sees the newest. With 50x20
  // waiting, a change to 51x20 leaves just 51x20.
  view->resized = [sz](int cols, int rows) {
    (void)sz->TryRecv();
    (void)sz->TrySend({cols, rows});
  };

  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(view);
  setMinimumSize(240, 120);
  // Room for 100 columns and 30 rows plus the view's margin of 8 on both sides. Rounding up keeps
  // a fractional cell size from costing the last column or row.
  resize(int(std::ceil(view->cell.width() * 100)) + 16, int(std::ceil(view->cell.height() * 30)) + 16);
  // Started last, because run() uses the queues, the Screen and the context set up above.
  task_ = std::jthread([this] { run(); });
}

terminalWindow* newTerminalWindow(appState& s, base::Context live, openShell open,
                                  const std::string& peer) {
  return new terminalWindow(s, std::move(live), std::move(open), peer);
}

terminalWindow::~terminalWindow() {
  // Covers deletion without a close event. The text size is saved in closeEvent() alone, so it is
  // not stored on this path.
  if (!over) {
    over = true;
    if (view) view->close();
    end();
    screen->Close();
  }
  // The task uses this object's queues and Screen, so it must be finished before the members go.
  // The ended context wakes it from its waits.
  if (task_.joinable()) task_.join();
}

void terminalWindow::showWindow() {
  if (QScreen* sc = QWidget::screen() ? QWidget::screen() : QGuiApplication::primaryScreen()) {
    QRect area = sc->availableGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
  show();
  raise();
  activateWindow();
  view->setFocus();
}

void terminalWindow::closeEvent(QCloseEvent* e) {
  if (!over) {
    if (state.app) state.app->Prefs().SetFloat(textKey, view->text);
    // Set before the teardown so that neither the destructor nor the close posted by run() repeats
    // it.
    over = true;
    view->close();
    end();
    screen->Close();
  }
  QWidget::closeEvent(e);
}

void terminalWindow::finish(const std::string& text) {
  // Leaves the alternate screen, hides the cursor and resets the colours before writing the text
  // in yellow. Without the first step the line would land on a full-screen program's page instead
  // of below the earlier output.
  std::string s = "\x1b[?1049l\x1b[?25l\x1b[0m\r\n\x1b[33m" + text + "\x1b[0m\r\n";
  (void)screen->Write(base::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

QMenu* terminalWindow::menu(QPoint) {
  auto* m = new QMenu(this);
  m->setObjectName("terminalMenu");
  m->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<terminalView> v(view);
  auto add = [&](const std::string& text, bool enabled, std::function<void()> f) {
    QAction* a = m->addAction(kit::Q(text));
    a->setEnabled(enabled);
    // The actions hold a guarded pointer, so one triggered after the view is gone does nothing.
    QObject::connect(a, &QAction::triggered, m, [v, f] {
      if (v) f();
    });
  };
  // Read once while the menu is built; a session that ends while the menu is open does not grey
  // out its entries.
  bool ended = live.IsDone();
  add(T("Copy"), !view->selected().empty(), [v] { v->copy(); });
  add(T("Paste"), !ended, [v] { v->insert(); });
  add(T("Select all"), true, [v] { v->selectAll(); });
  m->addSeparator();
  add(T("Larger text"), true, [v] { v->zoom(1); });
  add(T("Smaller text"), true, [v] { v->zoom(-1); });
  m->addSeparator();
  add(T("New terminal"), !ended, [v] {
    if (v->again) v->again();
  });
  return m;
}

void terminalWindow::run() {
  base::Context ctx = ctx_;
  int cols = 80, rows = 24;
  {
    auto [wait, stop] = base::WithTimeout(ctx, firstSizeWait);
    auto r = sizes.Recv(wait);
    stop();
    // Both a timeout and a closed window make Recv fail. Only the closed window ends the context
    // itself; after a mere timeout the shell opens at 80x24.
    if (ctx.IsDone()) {
      end();
      return;
    }
    if (!r.err) std::tie(cols, rows) = r.value;
  }
  auto [shell, err] = open(ctx, cols, rows);
  if (err || !shell) {
    finish(toolProblemText(state.ui.T, err));
    end();
    return;
  }
  // The shell ends with the window's context.
  auto unhook = base::AfterFunc(ctx, [shell] { (void)shell->Close(); });
  // Separate from the reading below, so a slow write to the shell does not hold up its output.
  std::jthread writer([this, ctx, shell] {
    for (;;) {
      auto r = typed.Recv(ctx);
      if (r.err) return;
      const std::string& b = r.value;
      auto [n, werr] =
          shell->Write(base::ByteView(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
      if (werr) return;
    }
  });
  std::jthread resizer([this, ctx, shell] {
    for (;;) {
      auto r = sizes.Recv(ctx);
      if (r.err) return;
      (void)shell->Resize(r.value.first, r.value.second);
      // Leaves at least 60 ms between two resizes. Sizes arriving meanwhile overwrite each other
      // in the queue, so the next round sends the latest.
      if (ctx.WaitUntil(base::SteadyClock::now() + resizeGap)) return;
    }
  });
  // Holds this thread for as long as the shell's output is followed; everything below is the
  // ending.
  base::Error followed = screen->Follow(*shell);
  std::optional<int32_t> code = shell->Code();
  if (code == 0) {
    QPointer<terminalWindow> self(this);
    // Widgets may be touched only on the main thread. By the time this runs there the window may
    // be gone or already closed, hence both checks.
    kit::DoOnMain([self] {
      if (self && !self->over) self->close();
    });
  } else if (code) {
    std::string t = T("The terminal has ended. Code %d");
    // The number is put in by hand because the translated text is only known at run time; a
    // translation without the placeholder is shown as it is.
    auto at = t.find("%d");
    if (at != std::string::npos) t.replace(at, 2, std::to_string(*code));
    finish(t);
  } else if (live.IsDone()) {
    finish(T("The session has ended."));
  } else {
    finish(toolProblemText(state.ui.T, followed));
  }
  (void)shell->Close();
  // Must come before the joins: both helpers may be waiting on their queues and leave only when
  // the context ends.
  end();
  writer.join();
  resizer.join();
  (void)unhook();
}

}  // namespace ui
