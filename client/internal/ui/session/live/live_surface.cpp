/*
 * Shows frames of a remote computer's screen in a Qt widget and turns local mouse, wheel and key
 * events into input events for that computer. A frame goes through present into a canvas, drawn by
 * OpenGL or by the CPU; arrange then fits the canvas, the cursor and the marker to the area that
 * pictureArea computes. The Qt handlers at the end first record the modifiers, then call
 * toolkit-neutral methods such as mouseDown and keyDown, which map positions with placePoint and
 * pass events to send. These methods share the sets of pressed keys and buttons and the modifier
 * names last sent, so that releases can be sent when the focus goes.
 */
#include "client/internal/ui/session/live/live_surface.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPainter>
#include <QTimer>
#include <QWheelEvent>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "client/internal/desktoplog/desktoplog.h"
#include "client/internal/ui/session/live/live_keys.h"
#include "client/internal/ui/session/live/live_picture.h"

namespace ui {

// The OpenGL canvas (live_canvas_gl.cpp).
std::unique_ptr<liveCanvas> newGLCanvas(QWidget* parent, canvasStats& stats);

namespace {

using namespace std::chrono_literals;

constexpr auto loneTap = 500ms;  // a lone Super tap opens the Start menu when shorter
constexpr int maxCursorSide = 1024;
constexpr double cursorUnits = 40;    // a cursor is drawn at least this large (or its size)
constexpr double cursorPixels = 256;  // and at most this many pixels

// The match is exact and case-sensitive. It decides how Control and Command are renamed and
// whether a lone Super tap is sent.
bool apple(const std::string& os) { return os == "macOS" || os == "iOS"; }

// Left and right keys share one bit. Other keys give 0, so setting or clearing the result in a
// mask changes nothing.
uint8_t modifierBit(std::string_view key) {
  if (key == "LeftShift" || key == "RightShift") return input::modShift;
  if (key == "LeftControl" || key == "RightControl") return input::modControl;
  if (key == "LeftAlt" || key == "RightAlt") return input::modOption;
  if (key == "LeftSuper" || key == "RightSuper") return input::modCommand;
  return 0;
}

uint8_t bitsOf(Qt::KeyboardModifiers m) {
  uint8_t b = 0;
  if (m & Qt::ShiftModifier) b |= input::modShift;
  if (m & Qt::ControlModifier) b |= input::modControl;
  if (m & Qt::AltModifier) b |= input::modOption;
  if (m & Qt::MetaModifier) b |= input::modCommand;
  return b;
}

// An empty name marks a button that is not forwarded; mouseDown and mouseUp return on it.
std::string buttonName(Qt::MouseButton b) {
  switch (b) {
    case Qt::LeftButton:
      return "left";
    case Qt::RightButton:
      return "right";
    case Qt::MiddleButton:
      return "middle";
    default:
      return {};
  }
}

// The factor 257 widens the 8-bit alpha to 16 bits: 160 * 257 = 41120 passes the limit of 40960,
// 159 * 257 = 40863 does not.
bool solid(QRgb p) { return qAlpha(p) * 257 > 0xA000; }

// The remote pointer where the host reports it.
class markerWidget final : public QWidget {
 public:
  explicit markerWidget(QWidget* parent) : QWidget(parent) {
    // The marker lies above the canvas, so mouse events must fall through it to the surface.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setObjectName("liveMarker");
    hide();
  }
  void setImage(const QImage& img) {
    img_ = img;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (img_.isNull()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // The image is stretched to the widget; placeMarker sizes the widget to the scale of the
    // picture.
    p.drawImage(QRectF(rect()), img_);
  }

 private:
  QImage img_;
};

// The canvas without OpenGL: paints the RGBA picture the view converted.
class rasterCanvas final : public QWidget, public liveCanvas {
 public:
  // The give callback takes back the pixels of RGBA pictures; frames of another kind are released
  // through the frame itself, as drop shows.
  rasterCanvas(QWidget* parent, canvasStats& stats, std::function<void(attended::Picture)> give)
      : QWidget(parent), stats_(stats), give_(std::move(give)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // paintEvent fills the whole rectangle, so Qt need not erase the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setObjectName("liveCanvas");
  }
  ~rasterCanvas() override { clear(); }

  QWidget* widget() override { return this; }
  bool planes() const override { return false; }
  // A frame that gives way before it was painted counts as replaced. The old frame must be dropped
  // before the new one moves in, since drop hands back whatever frame_ holds.
  void present(attended::Frame f) override {
    if (has_ && !painted_) stats_.replaced++;
    drop();
    frame_ = std::move(f);
    has_ = true;
    painted_ = false;
    // An RGBA picture is wrapped, so the image may use the frame's own pixels and must not outlive
    // frame_. Other kinds are converted here, once per frame and not at each paint.
    image_ = frame_.Image.kind == attended::Picture::rgba ? wrapRGBA(frame_.Image)
                                                          : toImage(frame_.Image);
    update();
  }
  QSize pictureSize() const override {
    return has_ ? QSize(frame_.Image.w, frame_.Image.h) : QSize();
  }
  // The rectangle is in device pixels, relative to the canvas's own corner.
  void setPlace(QRect r) override {
    place_ = r;
    update();
  }
  QImage still() const override { return has_ ? toImage(frame_.Image) : QImage(); }
  const attended::Picture* picture() const override { return has_ ? &frame_.Image : nullptr; }
  void clear() override {
    drop();
    image_ = QImage();
  }
  // Unlike update, repaint paints before it returns.
  void drawNow() override { repaint(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    if (image_.isNull()) return;
    // The painter works in widget units while place_ is in device pixels: at a ratio of 1.5, a
    // place 1500 pixels wide becomes a target of 1000 units.
    double px = devicePixelRatioF();
    QRectF target(place_.x() / px, place_.y() / px, place_.width() / px, place_.height() / px);
    // One picture pixel per device pixel: as it is; any other scale: filtered.
    if (place_.size() != image_.size()) p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(target, image_);
    // Only the first paint of a frame counts as an upload and reports it as shown; an expose or
    // resize that paints it again adds just to draws.
    if (!painted_) {
      painted_ = true;
      stats_.uploads++;
      // On the screen once the window's paint has been flushed, after this event.
      if (stats_.shown) {
        // The size is copied now because another frame may be in frame_ by the time the timer
        // fires.
        int bytes = frame_.Bytes;
        // Passing this as the context object cancels the call if the canvas is deleted first.
        QTimer::singleShot(0, this, [this, bytes] {
          if (stats_.shown) stats_.shown(bytes);
        });
      }
    }
    stats_.draws++;
  }

 private:
  // Gives up the current frame, and does nothing when there is none, so repeated calls are
  // harmless. The image goes first, then the pixels it may point to.
  void drop() {
    if (!has_) return;
    image_ = QImage();  // it may look into the picture's pixels
    if (frame_.Image.kind == attended::Picture::rgba) {
      if (give_) give_(std::move(frame_.Image));
    } else {
      frame_.Release();
    }
    frame_ = attended::Frame{};
    has_ = false;
  }
  canvasStats& stats_;
  std::function<void(attended::Picture)> give_;
  attended::Frame frame_;
  // has_ says that frame_ holds a frame; painted_ says that this frame has been drawn at least
  // once.
  bool has_ = false, painted_ = false;
  QImage image_;
  QRect place_;
};

}  // namespace

// ---- rules ----

pictureRect pictureArea(QSize picture, attended::point source, QSizeF surface, double px) {
  // An unknown source size or an empty surface gives an empty area, which callers treat as no
  // picture.
  if (source.x < 1 || source.y < 1 || surface.width() <= 0 || surface.height() <= 0) return {};
  double iw = picture.width(), ih = picture.height();
  if (iw <= 0 || ih <= 0) return {};
  double W = surface.width(), H = surface.height();
  // The scale m is device pixels per picture pixel, and the smaller ratio keeps the whole picture
  // visible. For a 1920x1080 picture on 1200x800 units at px 1.5, it is min(0.9375, 1.11), so the
  // area is 1200x675 units.
  double m = std::min(px * W / iw, px * H / ih);
  // A scale this close to 1 becomes exactly 1, so the picture is drawn pixel for pixel instead of
  // being filtered.
  if (m > 0.9999 && m < 1.01) m = 1;
  double w = iw * m / px, h = ih * m / px;
  // The margins are floored to whole device pixels, and 0.01 absorbs rounding errors just below a
  // whole number. In the example above, the top margin of 62.5 units is 93.75 pixels, floored to
  // 93, which is 62 units.
  double x = std::floor(px * (W - w) * 0.5 + 0.01) / px;
  double y = std::floor(px * (H - h) * 0.5 + 0.01) / px;
  return {x, y, w, h};
}

// Maps a widget position to a pixel of the remote screen. With outside set, a position beyond the
// area is pulled to its nearest edge; without it, such a position gives nothing. A locked view
// gives nothing in either case.
std::optional<attended::point> placePoint(const pictureRect& a, attended::point source, QPointF p,
                                          bool outside, bool locked) {
  // Sizes below 2 are refused because the mapping divides by the size minus 1.
  if (a.w < 2 || a.h < 2 || locked) return std::nullopt;
  double rx = p.x() - a.x, ry = p.y() - a.y;
  if (!outside && (rx < 0 || ry < 0 || rx >= a.w || ry >= a.h)) return std::nullopt;
  auto map = [](double r, double size, int span) {
    // The first and last unit of the area map to the first and last source pixel: with 1200 units
    // for 1920 pixels, r = 0 gives 0, r = 600 gives 960 and r = 1199 gives 1919.
    double v = r / (size - 1) * (span - 1) + 0.5;
    long i = v < 0 ? long(std::ceil(v)) : long(v);  // the integer part
    // The clamp also matters inside the area: r = 1199.9 of 1200 units would otherwise map to
    // 1920, one past the last pixel.
    return int(std::clamp<long>(i, 0, std::max(span - 1, 0)));
  };
  return attended::point{map(rx, a.w, source.x), map(ry, a.h, source.y)};
}

// Gives the longer edge, in device pixels, at which the source fills the surface. A 1920x1080
// source on 1200x800 units at px 1.5 scales by 0.9375, which gives 1800. The result is never below
// agentEdge.
int usefulEdge(attended::point source, QSizeF surface, double px, int agentEdge) {
  double sw = source.x, sh = source.y;
  // Until the source size is known, a 16:10 shape stands in for it.
  if (sw < 1 || sh < 1) {
    sw = 16;
    sh = 10;
  }
  double s = std::min(surface.width() * px / sw, surface.height() * px / sh);
  long e = long(s * std::max(sw, sh) + 0.01);
  // Clears the lowest bit to make the edge even, so 1801 becomes 1800.
  e &= ~1L;
  return int(std::max<long>(e, agentEdge));
}

// Translates modifier bits to the names the remote computer expects. From a Mac, Command becomes
// ctrl unless the remote is an Apple system; from another computer, Control becomes cmd on an
// Apple remote and Command becomes ctrl there. Shift is added first, and emitEvent relies on that
// position.
std::vector<std::string> modifierNames(uint8_t mods, bool mac, const std::string& remote) {
  std::vector<std::string> out;
  auto add = [&](const char* n) {
    // Two bits can map to one name, as Control and Command do from a Mac to a remote that is not
    // Apple's, so duplicates are dropped.
    if (std::find(out.begin(), out.end(), n) == out.end()) out.emplace_back(n);
  };
  bool a = apple(remote);
  if (mods & input::modShift) add("shift");
  if (mods & input::modOption) add("alt");
  if (mac) {
    if (mods & input::modControl) add("ctrl");
    if (mods & input::modCommand) add(a ? "cmd" : "ctrl");
  } else {
    if (mods & input::modControl) add(a ? "cmd" : "ctrl");
    if (mods & input::modCommand) add(a ? "ctrl" : "cmd");
  }
  return out;
}

// Guesses from the outline whether a remote cursor is an ordinary arrow or text beam, so that the
// local system cursor can replace it. fx and fy are the hot spot as fractions of the whole
// picture.
pointerShape pointerKind(const QImage& picture, double fx, double fy) {
  QImage img = picture.convertToFormat(QImage::Format_ARGB32);
  // The box starts inside out: right stays -1 when no pixel is solid, which is the test for an
  // empty picture below.
  int left = img.width(), top = img.height(), right = -1, bottom = -1;
  for (int yy = 0; yy < img.height(); yy++) {
    auto* row = reinterpret_cast<const QRgb*>(img.constScanLine(yy));
    for (int xx = 0; xx < img.width(); xx++) {
      if (!solid(row[xx])) continue;
      left = std::min(left, xx);
      right = std::max(right, xx);
      top = std::min(top, yy);
      bottom = std::max(bottom, yy);
    }
  }
  if (right < 0) return pointerShape::none;
  int bw = right - left + 1, bh = bottom - top + 1;
  if (bw < 3 || bh < 8) return pointerShape::none;
  if (!std::isfinite(fx)) fx = 0;
  if (!std::isfinite(fy)) fy = 0;
  // The hot spot is measured again relative to the solid box, so transparent margins do not count.
  // It can fall outside 0 to 1.
  double ax = (img.width() * fx - left) / bw;
  double ay = (img.height() * fy - top) / bh;
  // Counts the solid pixels in the row at a given fraction of the box height, 0 being the top row
  // and 1 the bottom one.
  auto count = [&](double frac) {
    int yy = top + int(frac * (bh - 1));
    auto* row = reinterpret_cast<const QRgb*>(img.constScanLine(yy));
    int n = 0;
    for (int xx = left; xx <= right; xx++) n += solid(row[xx]) ? 1 : 0;
    return n;
  };
  // An arrow has its hot spot near the top left, a narrow tip, a wide middle and a narrower tail.
  // A box 12 wide must be more than 15 and less than 24 high.
  if (ax < 0.2 && ay < 0.2 && bh > 1.25 * bw && bh < 2 * bw && count(0.08) < 0.35 * bw &&
      count(0.5) > 0.4 * bw && count(0.9) < 0.5 * bw)
    return pointerShape::arrow;
  // A text beam has its hot spot near the middle, a thin stem and a wider bar in one of the top
  // rows.
  if (ax > 0.25 && ax < 0.75 && ay > 0.25 && ay < 0.75 && bh > 1.5 * bw && count(0.5) < 0.55 * bw &&
      std::max(count(0.02), count(0.05)) > 0.5 * bw)
    return pointerShape::text;
  return pointerShape::none;
}

namespace {

// The weight is 1 at 0 and falls to 0 at 1 and 2. Between 1 and 2 it is negative, for example
// -0.0625 at 1.5, so filtered values can leave the input range and must be clamped later.
double catmullRom(double t) {
  t = std::abs(t);
  if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
  if (t < 2) return ((-0.5 * t + 2.5) * t - 4) * t + 2;
  return 0;
}

// One pass of the separable filter along x (or y) over premultiplied floats.
std::vector<float> resample(const std::vector<float>& in, int w, int h, int nw, bool alongX) {
  // w and h are the input size and nw is the new length of the filtered axis; the other axis keeps
  // its length.
  int n = alongX ? w : h, nn = nw;
  int other = alongX ? h : w;
  std::vector<float> out(size_t(alongX ? nw * h : w * nw) * 4, 0);
  double scale = double(n) / nn;
  // When shrinking, the kernel widens with the scale so that every input pixel contributes; when
  // enlarging, it keeps its natural reach of 2.
  double support = 2 * std::max(scale, 1.0);
  for (int d = 0; d < nn; d++) {
    // Finds the centre of the output pixel in input coordinates. Halving 4 pixels to 2 puts output
    // 0 at 0.5 with a support of 4, so the taps run from -3 to 4.
    double c = (d + 0.5) * scale - 0.5;
    int lo = int(std::floor(c - support)) + 1, hi = int(std::ceil(c + support)) - 1;
    std::vector<std::pair<int, double>> taps;
    double sum = 0;
    for (int s = lo; s <= hi; s++) {
      double wgt = catmullRom((s - c) / std::max(scale, 1.0));
      if (wgt == 0) continue;
      // Taps beyond the border read the border pixel again, so edges do not fade.
      taps.emplace_back(std::clamp(s, 0, n - 1), wgt);
      sum += wgt;
    }
    if (sum == 0) continue;
    for (int o = 0; o < other; o++) {
      double acc[4] = {0, 0, 0, 0};
      for (auto [s, wgt] : taps) {
        size_t i = alongX ? (size_t(o) * w + s) * 4 : (size_t(s) * w + o) * 4;
        for (int k = 0; k < 4; k++) acc[k] += in[i + k] * wgt;
      }
      size_t j = alongX ? (size_t(o) * nw + d) * 4 : (size_t(d) * w + o) * 4;
      // Dividing by the sum of the weights keeps an evenly coloured area unchanged.
      for (int k = 0; k < 4; k++) out[j + k] = float(acc[k] / sum);
    }
  }
  return out;
}

}  // namespace

// Scales in two passes, first the width and then the height. An empty source or target size gives
// a null image, which fitPointer checks for.
QImage scaleCatmullRom(const QImage& src, int w, int h) {
  QImage in = src.convertToFormat(QImage::Format_RGBA8888);
  int sw = in.width(), sh = in.height();
  if (sw <= 0 || sh <= 0 || w <= 0 || h <= 0) return {};
  std::vector<float> px(size_t(sw) * sh * 4);
  for (int yy = 0; yy < sh; yy++) {
    const uint8_t* row = in.constScanLine(yy);
    for (int xx = 0; xx < sw; xx++) {
      float a = row[xx * 4 + 3] / 255.f;
      size_t i = (size_t(yy) * sw + xx) * 4;
      // Colours are multiplied by alpha before filtering; otherwise the hidden colour of
      // transparent pixels would bleed into the edges.
      for (int k = 0; k < 3; k++) px[i + k] = row[xx * 4 + k] * a;
      px[i + 3] = a * 255.f;
    }
  }
  std::vector<float> across = resample(px, sw, sh, w, true);
  std::vector<float> both = resample(across, w, sh, h, false);
  QImage out(w, h, QImage::Format_RGBA8888);
  for (int yy = 0; yy < h; yy++) {
    uint8_t* row = out.scanLine(yy);
    for (int xx = 0; xx < w; xx++) {
      size_t i = (size_t(yy) * w + xx) * 4;
      float a = std::clamp(both[i + 3], 0.f, 255.f);
      for (int k = 0; k < 3; k++) {
        // Undoes the multiplication by alpha. A fully transparent pixel has no colour to recover
        // and becomes 0, which also avoids a division by zero.
        float v = a > 0 ? both[i + k] / (a / 255.f) : 0;
        // The clamp removes the filter's overshoot before the half is added for rounding, and the
        // outer limit keeps 255.5 from passing 255.
        row[xx * 4 + k] = uint8_t(std::min(std::clamp(v, 0.f, 255.f) + 0.5f, 255.f));
      }
      row[xx * 4 + 3] = uint8_t(std::min(a + 0.5f, 255.f));
    }
  }
  return out;
}

// Reads the size from the header alone, so setPointer can refuse a huge image before decoding it.
// The 24 bytes are the signature (8), the chunk length (4), its type (4), the width (4) and the
// height (4).
std::optional<QSize> pngSize(base::ByteView png) {
  static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (png.size() < 24 || !std::equal(sig, sig + 8, png.begin())) return std::nullopt;
  if (std::string_view(reinterpret_cast<const char*>(png.data()) + 12, 4) != "IHDR")
    return std::nullopt;
  // PNG stores its integers with the most significant byte first.
  auto u32 = [&](size_t at) {
    return uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 | uint32_t(png[at + 2]) << 8 |
           uint32_t(png[at + 3]);
  };
  uint32_t w = u32(16), h = u32(20);
  // A larger value would not fit the int of QSize. Zero passes here and is left to the caller.
  if (w > 0x7fffffff || h > 0x7fffffff) return std::nullopt;
  return QSize(int(w), int(h));
}

namespace {

struct glProbe {
  bool made = false;
  std::string renderer;
};

// Makes one OpenGL context and reads its renderer, once per process.
const glProbe& probeGL() {
  static const glProbe probe = [] {
    glProbe p;
    QOpenGLContext ctx;
    p.made = ctx.create();
    if (p.made) {
      QOffscreenSurface surface;
      // The offscreen surface has to match the context's format before the context can be made
      // current on it.
      surface.setFormat(ctx.format());
      surface.create();
      p.made = surface.isValid() && ctx.makeCurrent(&surface);
      if (p.made) {
        const GLubyte* r = ctx.functions()->glGetString(GL_RENDERER);
        // glGetString can return null, and the renderer name then stays empty.
        if (r) p.renderer = reinterpret_cast<const char*>(r);
        ctx.doneCurrent();
      }
    }
    if (!p.made)
      desktoplog::Info("Live view without OpenGL: pictures are converted and painted by the CPU");
    return p;
  }();
  return probe;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, hence the cast to unsigned char.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool openGLAvailable() { return probeGL().made; }

std::string openGLRenderer() { return probeGL().renderer; }

// Looks for a known name anywhere in the string, ignoring case. An empty renderer name does not
// count as software.
bool softwareRenderer(std::string_view renderer) {
  std::string r = lower(renderer);
  for (const char* name : {"llvmpipe", "softpipe", "swrast", "software rasterizer"})
    if (r.find(name) != std::string::npos) return true;
  return false;
}

// The order of the tests sets the priority: raster is always obeyed, missing OpenGL overrides a
// wish for it, and gl or opengl accepts even a software renderer. Any other setting leaves the
// choice to the renderer name.
canvasKind chooseCanvas(bool available, std::string_view renderer, std::string_view setting) {
  std::string want = lower(setting);
  if (want == "raster") return canvasKind::raster;
  if (!available) return canvasKind::raster;
  if (want == "gl" || want == "opengl") return canvasKind::openGL;
  return softwareRenderer(renderer) ? canvasKind::raster : canvasKind::openGL;
}

// ---- the surface ----

liveSurface::liveSurface(std::function<void(QWidget*)> focusAction,
                         std::function<void(const input::Event&)> sendAction, options o)
    : focus(std::move(focusAction)),
      send(std::move(sendAction)),
      clock_(o.clock ? *o.clock : base::SystemClock()) {
  setObjectName("liveSurface");
  setFocusPolicy(Qt::StrongFocus);
  // Without tracking, Qt reports moves only while a button is down, and the remote pointer would
  // not follow.
  setMouseTracking(true);
  setAttribute(Qt::WA_InputMethodEnabled, false);
  setAttribute(Qt::WA_NoSystemBackground);
  if (!focus) focus = [](QWidget* w) { w->setFocus(Qt::MouseFocusReason); };
  // Modifiers come from the last Qt event by default; mods is replaceable, as is grabKeys below,
  // which does nothing until it is set.
  mods = [this] { return tracked_; };
  grabKeys = [](bool) {};
  canvasKind kind = o.canvas;
  if (kind == canvasKind::automatic) {
    // The choice is made once per process, so changing the environment variable later has no
    // effect on new surfaces.
    static const canvasKind chosen = [] {
      const char* setting = std::getenv("VAVOZIRADAD_CANVAS");
      bool available = openGLAvailable();
      std::string renderer = openGLRenderer();
      canvasKind k = chooseCanvas(available, renderer, setting ? setting : "");
      if (available && k == canvasKind::raster && (!setting || !*setting))
        desktoplog::Info("Live view draws with the CPU: the OpenGL renderer " + renderer +
                         " is a software one (VAVOZIRADAD_CANVAS=gl draws with it anyway)");
      return k;
    }();
    kind = chosen;
  }
  if (kind == canvasKind::openGL) canvas_ = newGLCanvas(this, stats_);
  // Covers both a choice of raster and an OpenGL canvas that could not be made, so canvas_ is
  // never null from here on.
  if (!canvas_) canvas_ = std::make_unique<rasterCanvas>(this, stats_, std::move(o.giveBack));
  canvas_->widget()->hide();
  marker_ = new markerWidget(this);
  marker_->raise();
  applyCursor();
}

liveSurface::~liveSurface() {
  // Every frame goes back before the canvas (a child widget) is deleted.
  canvas_->clear();
}

bool liveSurface::hasPicture() const { return !canvas_->pictureSize().isEmpty(); }

// Returns true when the layout may have changed: on the first picture, or when the picture or
// source size differs. It does not update source or call arrange itself.
bool liveSurface::present(attended::Frame f) {
  bool had = hasPicture();
  QSize before = canvas_->pictureSize();
  QSize now(f.Image.w, f.Image.h);
  // The sizes are copied out before the frame is moved into the canvas.
  attended::point src = f.Source;
  canvas_->present(std::move(f));
  return !had || !(src == source) || now != before;
}

double liveSurface::pixels() const {
  double px = devicePixelRatioF();
  return px > 0 ? px : 1;
}

// Computed anew at each call from the current picture, source and widget size, so there is no
// stored area to go stale.
pictureRect liveSurface::area() const {
  if (!hasPicture()) return {};
  return pictureArea(canvas_->pictureSize(), source, QSizeF(width(), height()), pixels());
}

void liveSurface::arrange() {
  pictureRect a = area();
  QWidget* c = canvas_->widget();
  if (!a.empty()) {
    double px = pixels();
    // The canvas covers the area's whole units; the picture lies in it on device pixels.
    int x0 = int(std::floor(a.x + 1e-9)), y0 = int(std::floor(a.y + 1e-9));
    // The small tolerance keeps rounding noise from adding a whole unit to the canvas.
    int x1 = int(std::ceil(a.x + a.w - 1e-9)), y1 = int(std::ceil(a.y + a.h - 1e-9));
    QRect unitsRect(x0, y0, std::max(x1 - x0, 1), std::max(y1 - y0, 1));
    // Restores the exact position inside the rounded canvas: at 1.25 pixels per unit, an area
    // starting at 0.8 units has x0 = 0 and a device offset of 1.
    QRect device(int(std::lround((a.x - x0) * px)), int(std::lround((a.y - y0) * px)),
                 int(std::lround(a.w * px)), int(std::lround(a.h * px)));
    if (c->geometry() != unitsRect) c->setGeometry(unitsRect);
    canvas_->setPlace(device);
    if (!c->isVisible()) c->show();
    marker_->raise();
  }
  // The cursor and marker sizes depend on the scale of the picture, so both are fitted again after
  // each layout.
  fitPointer();
  placeMarker();
}

// Stores the mapped point in x and y only on success; after a failure they still hold the last
// valid position, which the button releases use.
bool liveSurface::place(bool outside, QPointF p) {
  auto r = placePoint(area(), source, p, outside, locked);
  if (!r) return false;
  x = r->x;
  y = r->y;
  return true;
}

std::vector<std::string> liveSurface::modifiers() const {
  return modifierNames(mods ? mods() : 0, mac, remote);
}

// Adds the current modifiers and sends the event. The names are kept in held, so that settle can
// later release those no longer pressed.
void liveSurface::emitEvent(input::Event e) {
  e.Modifiers = modifiers();
  // A purely horizontal pan goes out without shift. Looking at the front is enough because
  // modifierNames puts shift first.
  if (e.Action == "pan" && e.Dy == 0 && !e.Modifiers.empty() && e.Modifiers.front() == "shift")
    e.Modifiers.erase(e.Modifiers.begin());
  // Moves happen all the time, so they neither change the held modifiers nor spoil a lone Super
  // tap.
  if (e.Action != "move") {
    held = e.Modifiers;
    lone.clear();
  }
  if (send) send(e);
}

// Sends a keyup for each held modifier missing from now: held shift and ctrl with now shift
// releases ctrl. It calls send directly, since emitEvent would overwrite held during the loop.
void liveSurface::settle(const std::vector<std::string>& now) {
  std::vector<std::string> keep;
  for (const std::string& name : held) {
    if (std::find(now.begin(), now.end(), name) != now.end()) {
      keep.push_back(name);
      continue;
    }
    input::Event e;
    e.Action = "keyup";
    e.Key = name;
    e.Modifiers = now;
    if (send) send(e);
  }
  held = std::move(keep);
}

void liveSurface::hideMarker() {
  spot = {};
  marked = false;
  placeMarker();
}

// The surface takes the focus even when the press itself is not forwarded, as with an unnamed
// button or a point beside the picture.
void liveSurface::mouseDown(Qt::MouseButton b, QPointF p) {
  if (focus) focus(this);
  std::string name = buttonName(b);
  if (name.empty()) return;
  if (!place(false, p)) return;
  if (marked) hideMarker();
  buttons.insert(name);
  input::Event e;
  e.Action = "down";
  e.X = x;
  e.Y = y;
  e.Button = name;
  emitEvent(std::move(e));
}

// Only a button whose press was sent is released. The release goes out even when the pointer has
// left the picture or the view has been locked, so no button stays down remotely.
void liveSurface::mouseUp(Qt::MouseButton b, QPointF p) {
  std::string name = buttonName(b);
  if (name.empty() || !buttons.count(name)) return;
  (void)place(true, p);  // when it fails, the last position stays
  buttons.erase(name);
  input::Event e;
  e.Action = "up";
  e.X = x;
  e.Y = y;
  e.Button = name;
  emitEvent(std::move(e));
}

// With a button held, a position outside the picture is pulled to its edge, so a drag goes on;
// otherwise it is ignored.
void liveSurface::move(QPointF p) {
  if (!place(!buttons.empty(), p)) return;
  if (marked) hideMarker();
  input::Event e;
  e.Action = "move";
  e.X = x;
  e.Y = y;
  emitEvent(std::move(e));
}

// Releases the right and middle buttons but keeps the left one, so a left drag can continue
// outside the surface.
void liveSurface::mouseOut() {
  for (const char* b : {"right", "middle"}) {
    if (!buttons.count(b)) continue;
    buttons.erase(b);
    input::Event e;
    e.Action = "up";
    e.X = x;
    e.Y = y;
    e.Button = b;
    emitEvent(std::move(e));
  }
}

// Releases every button still down at the last known position; focusLost relies on it.
void liveSurface::dragEnd() {
  for (const char* b : {"left", "middle", "right"}) {
    if (!buttons.count(b)) continue;
    buttons.erase(b);
    input::Event e;
    e.Action = "up";
    e.X = x;
    e.Y = y;
    e.Button = b;
    emitEvent(std::move(e));
  }
}

void liveSurface::scrolled(QPointF p, double dx, double dy) {
  if (!place(false, p)) return;
  float f = mac ? 1 : 4;
  restX += f * float(dx);
  restY += f * float(dy);
  // Events carry whole units, and the remainder waits for the next call. Off a Mac, three steps of
  // 0.1 add up to 0.4, 0.8 and 1.2; the third sends 1 and keeps 0.2.
  int ix = int(restX), iy = int(restY);  // towards zero
  if (ix == 0 && iy == 0) return;
  restX -= float(ix);
  restY -= float(iy);
  input::Event e;
  e.Action = "pan";
  e.X = x;
  e.Y = y;
  e.Dx = ix;
  e.Dy = iy;
  emitEvent(std::move(e));
}

// A modifier is not sent by itself: it only starts the lone-tap clock and travels as a name on
// later events. A key with a remote name is sent at once and remembered for its release.
void liveSurface::keyDown(const std::string& name) {
  if (locked) return;
  if (isModifierKey(name)) {
    lone = name;
    loneAt = clock_.Now();
    return;
  }
  last = name;
  // Marks that this press has been handled, so the typedKey or typedShortcut call for the same
  // press does not send it twice.
  fresh = true;
  lone.clear();
  if (auto r = remoteKeyName(name)) {
    keys.insert(name);
    input::Event e;
    e.Action = "keydown";
    e.Key = std::string(*r);
    emitEvent(std::move(e));
  }
}

// The first call after keyDown belongs to the same press and is swallowed. Later calls are
// auto-repeats and send another keydown while the key is held.
void liveSurface::typedKey(const std::string& name) {
  if (fresh) {
    fresh = false;
    return;
  }
  auto r = remoteKeyName(name);
  if (r && keys.count(name)) {
    input::Event e;
    e.Action = "keydown";
    e.Key = std::string(*r);
    emitEvent(std::move(e));
  }
}

void liveSurface::keyUp(const std::string& name) {
  if (keys.count(name)) {
    keys.erase(name);
    input::Event e;
    e.Action = "keyup";
    // The name always resolves, because keyDown adds a key to the set only when it has a remote
    // name.
    e.Key = std::string(*remoteKeyName(name));
    emitEvent(std::move(e));
  }
  if (!isModifierKey(name)) return;
  // The modifiers must already lack the released key, or settle would keep it held;
  // keyReleaseEvent therefore updates them first.
  settle(modifiers());
  // A lone tap of the Super key opens the Start menu of a computer that is not a Mac.
  if ((name == "LeftSuper" || name == "RightSuper") && name == lone && !apple(remote) &&
      clock_.Now() - loneAt < loneTap) {
    input::Event e;
    e.Action = "key";
    e.Key = "win";
    // Sent directly and without modifiers. Another key, a click or a scroll in between has cleared
    // lone, so a Super combination does not end up here.
    if (send) send(e);
  }
  lone.clear();
}

// Space, control characters and DEL (127) do not go as text. The character already reflects Shift,
// so the event carries no modifiers.
void liveSurface::typedRune(char32_t r) {
  if (locked || r <= 32 || r == 127) return;
  lone.clear();
  input::Event e;
  e.Action = "text";
  e.Text = QString::fromUcs4(&r, 1).toStdString();
  if (send) send(e);
}

// Handles a key pressed with Control or Command. A key with a remote name was already sent by
// keyDown, so only its repeats are sent here; another key goes out as one complete "key" event.
void liveSurface::typedShortcut(const std::string& name, char latin) {
  if (remoteKeyName(last)) {
    if (fresh) {
      fresh = false;
    } else if (keys.count(last)) {
      input::Event e;
      e.Action = "keydown";
      e.Key = std::string(*remoteKeyName(last));
      emitEvent(std::move(e));
    }
    return;
  }
  fresh = false;
  uint8_t m = mods ? mods() : 0;
  bool control = m & input::modControl, command = m & input::modCommand;
  if (!control && !command) return;
  // Off a Mac, Alt with Command but without Control sends nothing.
  if (!mac && (m & input::modOption) && !control) return;
  if (locked) return;
  std::string key;
  // The Latin letter of the physical key comes first, so a shortcut does not depend on the
  // characters of the current layout. Without one, the lowered key name is used, so "C" gives "c".
  if (latin) {
    key = std::string(1, latin);
  } else {
    for (char c : name) key += char(std::tolower(static_cast<unsigned char>(c)));
  }
  // Longer names, and characters of more than one byte, cannot be sent as a shortcut.
  if (key.size() != 1) return;
  input::Event e;
  e.Action = "key";
  e.Key = key;
  emitEvent(std::move(e));
}

void liveSurface::focusGained() {
  active = true;
  if (grabKeys) grabKeys(!locked);
}

// Releases everything the remote computer believes is pressed, since the local releases will go to
// another window. Keys come first, then buttons, then modifiers.
void liveSurface::focusLost() {
  if (active) {
    active = false;
    if (grabKeys) grabKeys(false);
  }
  // Works on a copy because the loop erases from the set.
  std::vector<std::string> down(keys.begin(), keys.end());
  for (const std::string& k : down) {
    keys.erase(k);
    input::Event e;
    e.Action = "keyup";
    e.Key = std::string(*remoteKeyName(k));
    if (send) send(e);
  }
  dragEnd();
  // Must follow dragEnd, whose button releases put the current modifiers back into held.
  settle({});
  last.clear();
  fresh = false;
  lone.clear();
}

// Only records the state; event reads it to decide who gets the shortcut keys.
void liveSurface::grabSessionKeys(bool on) { grabbing_ = on; }

// A picture that is missing, broken or too large leaves the previous pointer in place. The width,
// height and hot spot are in pixels of the remote screen, which can differ from the size of the
// PNG.
void liveSurface::setPointer(base::ByteView png, double w, double h, double hx, double hy) {
  auto side = pngSize(png);
  if (!side || side->width() < 1 || side->height() < 1 || side->width() > maxCursorSide ||
      side->height() > maxCursorSide)
    return;
  QImage img;
  if (!img.loadFromData(png.data(), int(png.size()), "PNG") || img.isNull()) return;
  if (img.width() > maxCursorSide || img.height() > maxCursorSide) return;
  img = img.convertToFormat(QImage::Format_RGBA8888);
  shape = img;
  cursorW = w;
  cursorH = h;
  hotX = hx;
  hotY = hy;
  pointerShape kind = pointerKind(img, w > 0 ? hx / w : 0, h > 0 ? hy / h : 0);
  custom = kind == pointerShape::none;
  // A recognised shape uses the system cursor at its native size. Any other shape is built from
  // the picture by fitPointer, which arrange calls below.
  if (!custom) {
    pointer = QCursor(kind == pointerShape::arrow ? Qt::ArrowCursor : Qt::IBeamCursor);
    remoteCursor = false;
  }
  static_cast<markerWidget*>(marker_)->setImage(img);
  arrange();
  applyCursor();
}

void liveSurface::fitPointer() {
  if (!shape || !custom) return;
  double m = std::max(cursorW, cursorH);
  if (m <= 0) return;
  // The target for the longer side starts at the cursor's own size, up to 40 units, and grows when
  // the picture is enlarged. A 32-pixel cursor on a 1920-wide source shown 960 units wide stays at
  // 32 units rather than 16.
  double t = std::min(m, cursorUnits);
  if (source.x >= 1) t = std::max(t, m * area().w / source.x);
  double s = mac ? 1 : pixels();
  // Converts the target to device pixels and caps it: 32 units at a ratio of 2 are 64 pixels, so f
  // is 2 for a 32-pixel cursor.
  double f = std::min(t * s, cursorPixels) / m;
  int pw = std::max(1, int(cursorW * f + 0.5)), ph = std::max(1, int(cursorH * f + 0.5));
  QImage img = scaleCatmullRom(*shape, pw, ph);
  if (img.isNull()) return;
  // Rounding could push the hot spot past the edge, so it is kept inside the scaled image.
  int hx = std::min(int(hotX * f + 0.5), pw - 1), hy = std::min(int(hotY * f + 0.5), ph - 1);
  // arrange runs at every resize, so an identical cursor is not set again.
  if (remoteCursor) {
    QPixmap cur = pointer.pixmap();
    QPoint hot = pointer.hotSpot();
    if (hot == QPoint(int(hx / s), int(hy / s)) && cur.size() == img.size() &&
        cur.toImage().convertToFormat(QImage::Format_RGBA8888) == img)
      return;
  }
  QPixmap pm = QPixmap::fromImage(img);
  pm.setDevicePixelRatio(s);
  // QCursor takes the hot spot in units, not in the pixmap's device pixels.
  pointer = QCursor(pm, int(hx / s), int(hy / s));
  remoteCursor = true;
  applyCursor();
}

// A locked view shows a plain arrow; the remote pointer stays stored for when the lock ends.
void liveSurface::applyCursor() { setCursor(locked ? QCursor(Qt::ArrowCursor) : pointer); }

void liveSurface::placeMarker() {
  pictureRect a = area();
  if (marked && shape && !a.empty() && source.x >= 1) {
    // k is units per source pixel. With a source of 1920 shown 960 wide, k is 0.5, so a spot at
    // 100 with a hot spot of 4 puts the left edge 48 units into the picture.
    double k = a.w / source.x;
    QRectF r(k * (spot.x - hotX) + a.x, k * (spot.y - hotY) + a.y, cursorW * k, cursorH * k);
    marker_->setGeometry(r.toAlignedRect());
    marker_->raise();
    marker_->show();
    marker_->update();
  } else if (!marker_->isHidden()) {
    marker_->hide();
  }
}

// ---- Qt events ----

void liveSurface::trackModifiers(Qt::KeyboardModifiers m, const QKeyEvent* key) {
  tracked_ = bitsOf(m);
  if (!key) return;
  // The event's modifier flags may not yet include the change made by this key, so its own bit is
  // set or cleared by hand.
  uint8_t bit = modifierBit(toolkitKeyName(*key));
  if (key->type() == QEvent::KeyPress) {
    tracked_ |= bit;
  } else {
    tracked_ &= uint8_t(~bit);
  }
}

bool liveSurface::event(QEvent* e) {
  // While the surface holds the grab, window shortcuts leave the keys to the remote computer.
  if (e->type() == QEvent::ShortcutOverride && grabbing_) {
    // Accepting the override makes Qt deliver the key as an ordinary key press instead of
    // triggering the shortcut.
    e->accept();
    return true;
  }
  return QWidget::event(e);
}

bool liveSurface::focusNextPrevChild(bool) { return false; }  // Tab goes to the remote computer

void liveSurface::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  arrange();
}

void liveSurface::mousePressEvent(QMouseEvent* e) {
  trackModifiers(e->modifiers(), nullptr);
  mouseDown(e->button(), e->position());
}

void liveSurface::mouseDoubleClickEvent(QMouseEvent* e) {
  // The second press of a double click: the remote computer counts the clicks itself.
  trackModifiers(e->modifiers(), nullptr);
  mouseDown(e->button(), e->position());
}

void liveSurface::mouseReleaseEvent(QMouseEvent* e) {
  trackModifiers(e->modifiers(), nullptr);
  mouseUp(e->button(), e->position());
}

void liveSurface::mouseMoveEvent(QMouseEvent* e) {
  trackModifiers(e->modifiers(), nullptr);
  move(e->position());
}

void liveSurface::wheelEvent(QWheelEvent* e) {
  trackModifiers(e->modifiers(), nullptr);
  // One notch (120) is 10 units.
  scrolled(e->position(), e->angleDelta().x() / 12.0, e->angleDelta().y() / 12.0);
  e->accept();
}

// Entering is enough to take the focus, so keys go to the remote computer before any click.
void liveSurface::enterEvent(QEnterEvent* e) {
  if (focus) focus(this);
  move(e->position());
}

void liveSurface::leaveEvent(QEvent*) { mouseOut(); }

void liveSurface::keyPressEvent(QKeyEvent* e) {
  trackModifiers(e->modifiers(), e);
  std::string name = toolkitKeyName(*e);
  QString text = e->text();
  if (name.empty() && text.isEmpty()) return;  // a dead key or a level switch
  bool modifier = isModifierKey(name);
  // keyDown must come before the typed calls, because it sets the flag that tells a first press
  // from a repeat. Repeats skip it and reach only those calls.
  if (!e->isAutoRepeat()) keyDown(name);
  if (modifier) return;
  // With Control or Command the text may be a control character or empty, so the key is handled as
  // a shortcut instead.
  uint8_t m = mods ? mods() : 0;
  if (m & (input::modControl | input::modCommand)) {
    char latin = latinKeys::Get().Letter(e->nativeScanCode());
    typedShortcut(name, latin);
    return;
  }
  for (char32_t r : text.toUcs4()) typedRune(r);
  typedKey(name);
}

void liveSurface::keyReleaseEvent(QKeyEvent* e) {
  // Auto-repeat can arrive as pairs of release and press; ignoring these releases keeps the key
  // held on the remote computer.
  if (e->isAutoRepeat()) return;
  trackModifiers(e->modifiers(), e);
  keyUp(toolkitKeyName(*e));
}

void liveSurface::focusInEvent(QFocusEvent* e) {
  QWidget::focusInEvent(e);
  // The Latin letters used for shortcuts are reloaded at each focus, since the keyboard layout may
  // have changed meanwhile.
  latinKeys::Get().Reload();
  focusGained();
}

void liveSurface::focusOutEvent(QFocusEvent* e) {
  QWidget::focusOutEvent(e);
  focusLost();
}

}  // namespace ui
