// The screen view's pictures for `make screens`: the view in the whole window (as in its
// session window), waiting for the desktop, showing a desktop with its meter, view only, and
// its dialogs.
#include <QEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>

#include "client/internal/ui/session/live/live_picture.h"
#include "client/internal/ui/screens/live_screens.h"
#include "client/internal/ui/session/live/live_session.h"
#include "client/internal/ui/screens/screen.h"
#include "client/internal/ui/screens/screen_cover.h"
#include "client/internal/ui/app/state.h"

namespace ui {

using namespace std::chrono_literals;

// A remote desktop to show: a wallpaper, a window with a title bar and text lines, a dock.
attended::Frame desktopFrame(int w, int h) {
  // RGB32 stores each pixel as one QRgb, which the conversion below relies on when it casts the
  // rows.
  QImage img(w, h, QImage::Format_RGB32);
  QPainter p(&img);
  QLinearGradient sky(0, 0, w, h);
  sky.setColorAt(0, QColor(34, 72, 128));
  sky.setColorAt(1, QColor(112, 58, 120));
  p.fillRect(img.rect(), sky);
  // All parts scale with the frame. At 1600 x 1000 the window starts at (200, 111) and is 1000 x
  // 600.
  QRect window(w / 8, h / 9, w * 5 / 8, h * 6 / 10);
  p.fillRect(window, QColor(246, 246, 248));
  p.fillRect(QRect(window.topLeft(), QSize(window.width(), h / 22)), QColor(222, 224, 230));
  for (int i = 0; i < 3; i++) {
    p.setBrush(QColor(i == 0   ? 236
                      : i == 1 ? 240
                               : 90,
                      i == 0   ? 96
                      : i == 1 ? 190
                               : 200,
                      i == 0   ? 90
                      : i == 1 ? 60
                               : 90));
    p.setPen(Qt::NoPen);
    // h / 44 is half the title bar's height of h / 22, so the dots sit on its middle line, 20
    // pixels apart.
    p.drawEllipse(QPoint(window.x() + 16 + i * 20, window.y() + h / 44), 6, 6);
  }
  p.setPen(QColor(70, 74, 82));
  for (int line = 0; line < 12; line++) {
    int y = window.y() + h / 22 + 24 + line * (h / 30);
    // The factor 37 spreads the line lengths between 60 and 99 percent without a random source:
    // the first four are 60, 97, 94 and 91 percent of the text width.
    p.fillRect(
        QRect(window.x() + 24, y, (window.width() - 48) * (60 + (line * 37) % 40) / 100, h / 90),
        QColor(150, 156, 168));
  }
  p.fillRect(QRect(w / 3, h - h / 14, w / 3, h / 16), QColor(255, 255, 255, 60));
  // The painter must be finished before the pixels are read below.
  p.end();

  // Into full-range 4:2:0 YCbCr, as a decoder gives it.
  attended::Frame f;
  attended::Picture& pic = f.Image;
  pic.kind = attended::Picture::ycbcr420;
  pic.w = w;
  pic.h = h;
  // One buffer holds the Y, Cb and Cr planes in that order. At 1600 x 1000, Cb starts at 1600000
  // and Cr at 2000000, each chroma plane being 800 x 500. The chroma sizes round up, so an odd
  // last column or row still has a sample.
  pic.yStride = w;
  pic.cStride = (w + 1) / 2;
  pic.cbOff = size_t(w) * h;
  pic.crOff = pic.cbOff + size_t(pic.cStride) * ((h + 1) / 2);
  // 128 is neutral chroma, that is, no colour.
  pic.buf.assign(attended::i420Size(w, h), 128);
  for (int y = 0; y < h; y++) {
    auto* row = reinterpret_cast<const QRgb*>(img.constScanLine(y));
    for (int x = 0; x < w; x++) {
      double r = qRed(row[x]), g = qGreen(row[x]), b = qBlue(row[x]);
      // Full-range BT.601 weights: black gives 0 and white 255. The window's (246, 246, 248) gives
      // 246.2, stored as 246.
      pic.buf[size_t(y) * w + x] =
          uint8_t(std::clamp(0.299 * r + 0.587 * g + 0.114 * b, 0.0, 255.0));
      // One chroma sample serves a block of 2 x 2 pixels. It is taken from the block's top left
      // pixel, not averaged, which is enough for these flat areas.
      if (x % 2 == 0 && y % 2 == 0) {
        size_t c = size_t(y / 2) * pic.cStride + x / 2;
        pic.buf[pic.cbOff + c] =
            uint8_t(std::clamp(128 - 0.168736 * r - 0.331264 * g + 0.5 * b, 0.0, 255.0));
        pic.buf[pic.crOff + c] =
            uint8_t(std::clamp(128 + 0.5 * r - 0.418688 * g - 0.081312 * b, 0.0, 255.0));
      }
    }
  }
  f.Source = {w, h};
  f.StreamBytes = 12500;
  return f;
}

std::shared_ptr<screenView> showView(appState& s) {
  // Without a ticker nothing moves the view on by itself; running() calls tick with times of its
  // own choosing.
  auto v = newScreenView(s, base::Background(), "482913650274", s.window,
                         {.canvas = canvasKind::raster, .ticker = false});
  auto* disconnect = new QPushButton(kit::Q(s.tr("Disconnect")));
  kit::SetImportance(disconnect, kit::Importance::High);
  QWidget* content = v->build(disconnect);
  content->setParent(s.window);
  // The view is handed over as well, so that it lives as long as its content once the recipe has
  // dropped the returned pointer.
  coverWindow(s.window, content, v);
  return v;
}

// The view once pictures flow: the first frame, then the meter's first text a second later.
void running(screenView& v, const attended::Hello& hello) {
  // The greeting comes before the first frame, as in a session.
  v.meet(hello);
  base::TimePoint t0 = base::SteadyClock::now();
  v.receive(desktopFrame(1600, 1000));
  v.tick(t0);
  // Stands for a second of traffic without sending it: 750000 bytes are 60 frames of the 12500
  // that desktopFrame gives in StreamBytes. `received` is set rather than added to, so the first
  // frame is already within the 750000.
  v.meter.frames += 59;
  v.meter.received = 750000;
  // The later time is passed in, not waited for, so the meter sees a whole second go by at once.
  v.tick(t0 + 1s);
}

namespace {

// Stops before running(), so the view has neither a greeting nor a frame.
screen waiting{"session-waiting", [](appState& s) { showView(s); }};

screen connected{"session-view", [](appState& s) {
                   auto v = showView(s);
                   running(*v, attended::Hello{"Studio PC", "Windows", false});
                 }};

// The last value of the greeting is what makes the session view only; the other recipes here pass
// false.
screen viewOnly{"session-view-only", [](appState& s) {
                  auto v = showView(s);
                  running(*v, attended::Hello{"Mira's ThinkPad", "Linux", true});
                }};

screen saveStill{"session-save-screenshot", [](appState& s) {
                   auto v = showView(s);
                   running(*v, attended::Hello{"Studio PC", "Windows", false});
                   // Called after running(), so there is a frame to save.
                   v->saveStill();
                 }};

screen noFiles{"session-no-files", [](appState& s) {
                 auto v = showView(s);
                 running(*v, attended::Hello{"Studio PC", "Windows", false});
                 v->showFiles({});
               }};

}  // namespace

}  // namespace ui
