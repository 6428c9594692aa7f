// Pictures of the session extras for `make screens`: the toolbar with the display picker and
// the sound button (playing, and given up), the terminal entry's explanation and the ports
// window with three forwards.
#include <QPushButton>

#include "client/internal/ui/session/live/live_session.h"
#include "client/internal/ui/screens/screen.h"
#include "client/internal/ui/screens/screen_cover.h"
#include "client/internal/ui/session/extras/session_tools.h"
#include "client/internal/ui/session/extras/toolbar.h"
#include "client/internal/ui/app/state.h"

namespace ui {

namespace {

// A plain remote desktop: two bands of colour.
attended::Frame plainDesktop(int w, int h) {
  attended::Frame f;
  attended::Picture& p = f.Image;
  p.kind = attended::Picture::ycbcr420;
  p.w = w;
  p.h = h;
  p.yStride = w;
  p.cStride = (w + 1) / 2;
  p.cbOff = size_t(w) * h;
  p.crOff = p.cbOff + size_t(p.cStride) * ((h + 1) / 2);
  p.buf.assign(attended::i420Size(w, h), 128);
  for (int y = 0; y < h; y++) {
    std::fill_n(p.buf.begin() + size_t(y) * w, w, uint8_t(70 + y * 90 / h));
  }
  std::fill(p.buf.begin() + p.cbOff, p.buf.begin() + p.crOff, uint8_t(160));
  f.Source = {w, h};
  f.StreamBytes = 9000;
  return f;
}

std::shared_ptr<screenView> extrasView(appState& s, bool viewOnly) {
  auto v = newScreenView(s, base::Background(), "482913650274", s.window,
                         {.canvas = canvasKind::raster, .ticker = false});
  auto* disconnect = new QPushButton(kit::Q(s.tr("Disconnect")));
  kit::SetImportance(disconnect, kit::Importance::High);
  QWidget* content = v->build(disconnect);
  content->setParent(s.window);
  coverWindow(s.window, content, v);
  attended::Hello hello{"Studio PC", "Windows", viewOnly};
  hello.Sound = 1;
  v->meet(hello);
  v->receive(plainDesktop(1600, 1000));
  v->tick(base::SteadyClock::now());
  return v;
}

screen toolbar{
    "session-view-extras", [](appState& s) {
      auto v = extrasView(s, false);
      v->screens->learn({{{1, 0, 0, 2560, 1440, true}, {2, 2560, 0, 1920, 1080, false}}, 2});
      v->sound->offer([](const base::Context& ctx, int) {
        ctx.Wait();
        return base::Error();
      });
    }};

// The sound button after the last try failed (this computer has no sound output).
screen soundLost{"session-sound-lost", [](appState& s) {
                   auto v = extrasView(s, false);
                   v->sound->offer([](const base::Context& ctx, int) {
                     ctx.Wait();
                     return base::Error();
                   });
                   v->sound->lose(true);
                 }};

screen noTerminal{"session-no-terminal", [](appState& s) {
                    auto v = extrasView(s, true);
                    v->showTerminal();
                  }};

screen ports{
    "ports-window", [](appState& s) {
      static auto session = base::WithCancel(base::Background());
      attended::Tools unconnected;
      auto p = newPortsWindow(
          s, session.first,
          [unconnected](const base::Context& ctx, int port, const std::string& target) mutable {
            return unconnected.Forward(ctx, port, target);
          },
          "Studio PC");
      auto rows = remoteServices(s.ui.T);
      (void)p->start(rows[0], 0, "127.0.0.1:22");
      (void)p->start(rows[4], 0, "192.168.1.40:80");
      // A web server on a port of no service, opened by an agent: the plain address.
      (void)p->start({"", "", "%s", false}, 0, "127.0.0.1:8765", true);
      p->port->setText("70000");
      p->add(rows[0]);
      QWidget* w = p->win;
      w->setWindowFlags(Qt::Widget);
      w->setParent(s.window);
      coverWindow(s.window, w, p);
      w->show();
    }};

}  // namespace

}  // namespace ui
