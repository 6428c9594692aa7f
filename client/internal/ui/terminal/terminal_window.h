// The terminal window of a session: a remote shell, the terminal Screen that interprets its
// output, and the view that draws the Screen and takes the user's input.
//
// terminal_pane.cpp: terminalView, the widget (cells, selection, keys, wheel, redraws coalesced
// to one per 16 ms). terminal_window.cpp: terminalWindow (the shell's tasks, the context menu,
// the saved text size) and the shells of a session.
//
// Keys on Linux: Ctrl+Shift with C, V, A, T, N, plus, minus and 0 (and Super with them) are the
// window's commands; Ctrl without Shift goes to the shell; Shift+Insert pastes.
#pragma once

#include <QPointer>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/attended/extras/tools.h"
#include "agent/terminal/terminal.h"
#include "base/context.h"
#include "base/io.h"
#include "base/queue.h"
#include "base/result.h"
#include "client/internal/i18n/i18n.h"

namespace ui {

struct appState;

// ---- the view ----

class terminalView final : public QWidget {
 public:
  static constexpr float defaultText = 13, minText = 8, maxText = 32;
  static constexpr int margin = 8;

  explicit terminalView(float text = defaultText);
  ~terminalView() override;

  terminal::Screen* screen = nullptr;
  std::function<void()> focus;
  std::function<void(int cols, int rows)> resized;
  std::function<void(const std::string&)> copied;
  std::function<std::string()> paste;
  std::function<void(QPoint global)> menu;
  std::function<void()> again;

  float text = defaultText;
  QSizeF cell;
  terminal::View shown;
  bool focused = false;
  terminal::Point from, to;
  bool marked = false, drag = false, mouse = false;
  float rest = 0;
  // Redraws made (tests and the benchmark read it).
  std::atomic<int64_t> redraws{0};

  // The Screen's change callback; any thread.
  void changed();
  // Marks the window closed: a scheduled redraw does nothing.
  void close();
  void zoom(int step);
  std::string selected();
  void selectAll();
  void copy();
  void insert();
  void clearSelection();
  // Takes a new snapshot and schedules a paint.
  void refresh();
  void fit();
  void measure();
  // Presses a key by its toolkit name; false when it is not a terminal key.
  bool press(const std::string& toolkitName, Qt::KeyboardModifiers mods);

  QSize minimumSizeHint() const override { return {240, 120}; }
  QSize sizeHint() const override { return {240, 120}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void keyPressEvent(QKeyEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void focusInEvent(QFocusEvent*) override;
  void focusOutEvent(QFocusEvent*) override;
  bool focusNextPrevChild(bool) override { return false; }

 private:
  struct box {
    QRectF r;
    QColor c;
  };
  struct text_ {
    QPointF at;
    std::string bytes;
    QString s;
    QColor c;
    int font = 0;  // bold 1, italic 2
  };
  terminal::Point cellAt(QPointF p) const;
  void build();
  // Shared with the redraw timers, which may outlive the view.
  struct life {
    std::atomic<bool> pending{false};
    std::atomic<bool> gone{false};
    QPointer<terminalView> view;
  };
  std::shared_ptr<life> life_;
  QFont fonts_[4];
  std::vector<box> back_, fore_;
  std::vector<text_> texts_;
  size_t backN_ = 0, foreN_ = 0, textN_ = 0;
};

// ---- the window ----

// What the window needs of a remote shell stream.
class remoteShell : public base::Reader {
 public:
  virtual base::Result<size_t> Write(base::ByteView data) = 0;
  virtual base::Error Resize(int cols, int rows) = 0;
  // The shell's exit code, once it is known.
  virtual std::optional<int32_t> Code() = 0;
  virtual base::Error Close() = 0;
};

using openShell = std::function<base::Result<std::shared_ptr<remoteShell>>(const base::Context& ctx,
                                                                           int cols, int rows)>;

// The shells of a session, opened through its tools.
openShell shellsOf(attended::Tools tools);

std::string toolProblemText(const i18n::T& T, const base::Error& err);

class terminalWindow final : public QWidget {
 public:
  terminalWindow(appState& s, base::Context live, openShell open, std::string peer);
  ~terminalWindow() override;

  appState& state;
  base::Context live;
  openShell open;
  std::string peer;
  QPointer<terminalView> view;
  base::Queue<std::pair<int, int>> sizes{1};
  base::Queue<std::string> typed{0};
  // After the queues: its delivery thread sends on typed until it is gone.
  std::unique_ptr<terminal::Screen> screen;
  base::CancelFunc end;
  bool over = false;

  void showWindow();
  QMenu* menu(QPoint global);
  void finish(const std::string& text);
  const base::Context& context() const { return ctx_; }

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  void run();
  std::string T(std::string_view english) const;
  base::Context ctx_;
  std::jthread task_;
};

// Builds the window and starts its shell task; does not show it.
terminalWindow* newTerminalWindow(appState& s, base::Context live, openShell open,
                                  const std::string& peer);

}  // namespace ui
