// The terminal window's picture for `make screens`: a shell session with coloured output and a
// selection, over the main window.
#include <QEvent>

#include "client/internal/ui/screens/screen.h"
#include "client/internal/ui/screens/screen_cover.h"
#include "client/internal/ui/app/state.h"
#include "client/internal/ui/terminal/terminal_window.h"

namespace ui {

namespace {

// Registers one picture, a terminal window laid over the main window with a fixed transcript in
// it. The text goes straight into the window's screen and not through a shell, so the picture
// needs no remote device and its words stay the same from run to run.
screen terminalScreen{
    "terminal-window", [](appState& s) {
      // Static, so the context outlives this callback: the window made here is still in use when
      // the callback returns. Later pictures share it, and nothing here cancels it.
      static auto session = base::WithCancel(base::Background());
      // The shell never opens: the picture shows what is written below.
      openShell never = [](const base::Context& ctx, int,
                           int) -> base::Result<std::shared_ptr<remoteShell>> {
        // Blocks until the context ends, then hands back a null shell with the context's error.
        ctx.Wait();
        return {nullptr, ctx.Err()};
      };
      auto* w = newTerminalWindow(s, session.first, never, "Ada's MacBook");
      // Qt::Widget takes away the top-level window type, so that the terminal is drawn inside
      // s.window and becomes part of its picture.
      w->setWindowFlags(Qt::Widget);
      w->setParent(s.window);
      coverWindow(s.window, w);
      std::string text =
          "\x1b[1;32mada@macbook\x1b[0m:\x1b[1;34m~/Projects\x1b[0m$ ls -l\r\n"
          "total 24\r\n"
          "drwxr-xr-x  5 ada staff  160 Dec 26 09:20 \x1b[1;34mbuild\x1b[0m\r\n"
          "-rw-r--r--  1 ada staff 2480 Dec 26 09:18 notes.md\r\n"
          "-rwxr-xr-x  1 ada staff 8812 Dec 25 17:02 \x1b[1;32mrun.sh\x1b[0m\r\n"
          "\x1b[1;32mada@macbook\x1b[0m:\x1b[1;34m~/Projects\x1b[0m$ make test\r\n"
          "[\x1b[32m  OK  \x1b[0m] 42 tests passed\r\n"
          "[\x1b[33m WARN \x1b[0m] \x1b[4mcache\x1b[0m is 3 days old\r\n"
          "[\x1b[41;97m FAIL \x1b[0m] \x1b[9mlegacy_test\x1b[0m removed\r\n"
          "\x1b[1;32mada@macbook\x1b[0m:\x1b[1;34m~/Projects\x1b[0m$ ";
      (void)w->screen->Write(
          base::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      w->view->setFocus();
      // Both ends lie on row 3, which counted from 0 is the notes.md line. Its text is 50
      // characters long, so an end at 52 takes in the whole name. The fields are set directly,
      // hence the refresh() after them.
      w->view->from = {0, 3};
      w->view->to = {52, 3};
      w->view->marked = true;
      w->view->refresh();
    }};

}  // namespace
}  // namespace ui
