// The live surface: the widget of the session window that shows the remote picture and turns
// the local pointer, wheel and keyboard into the live protocol's input events.
//
// The picture is drawn by the surface's canvas, which lies inside the surface where area()
// puts the picture (aspect kept, on whole device pixels, exactly one picture pixel per device
// pixel when the scale is within 1 % of one):
//   - with OpenGL, a QOpenGLWidget with three one-channel textures (Y, Cb, Cr) made once per
//     picture size; the newest frame's planes are uploaded with glTexSubImage2D when it is
//     drawn and converted in a fragment shader with the converter's numbers (live_picture.h);
//     the frame shown before goes back to the engine's frame pool then;
//   - without OpenGL, a plain widget that paints the RGBA picture the view converted.
// The remote pointer's marker lies over the canvas; both let the mouse through to the
// surface.
//
// Everything here runs on the UI thread.
#pragma once

#include <QCursor>
#include <QImage>
#include <QPointer>
#include <QWidget>
#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/attended/live/viewer.h"
#include "agent/internal/input/input.h"
#include "base/clock.h"
#include "base/io.h"

namespace ui {

// ---- the rules of the surface, as functions of their inputs ----

// Where the picture lies inside the surface, in toolkit units.
struct pictureRect {
  double x = 0, y = 0, w = 0, h = 0;
  bool empty() const { return w == 0 || h == 0; }
  bool operator==(const pictureRect&) const = default;
};
// picture: the picture's size in pixels; source: the remote screen's size in points;
// surface: the surface's size in units; px: device pixels per unit.
pictureRect pictureArea(QSize picture, attended::point source, QSizeF surface, double px);

// The remote point of a surface point over the area; nothing when it does not map (area
// under 2 x 2, locked, or outside while outside points are not allowed).
std::optional<attended::point> placePoint(const pictureRect& area, attended::point source,
                                          QPointF p, bool outside, bool locked);

// The stream long edge worth asking for: the remote screen scaled into the surface, in
// device pixels, even, at least agentEdge.
int usefulEdge(attended::point source, QSizeF surface, double px, int agentEdge);

// The names of held modifiers (bits: Shift 1, Control 2, Option 4, Command 8) for the peer's
// OS, in order and without repeats. mac: the local keyboard follows Mac conventions.
std::vector<std::string> modifierNames(uint8_t mods, bool mac, const std::string& remote);

// A standard cursor a remote cursor picture looks like: the arrow, the text cursor, or none.
enum class pointerShape { none, arrow, text };
pointerShape pointerKind(const QImage& picture, double fx, double fy);

// The remote cursor scaled with the Catmull-Rom filter (straight alpha, replacing).
QImage scaleCatmullRom(const QImage& src, int w, int h);

// The side of a PNG picture read from its header; nothing when the header is not a PNG's.
std::optional<QSize> pngSize(base::ByteView png);

// ---- the canvas ----

// What draws the picture. The surface owns it; it lies inside the surface at the area.
class liveCanvas {
 public:
  virtual ~liveCanvas() = default;
  virtual QWidget* widget() = 0;
  // Whether it draws YCbCr planes itself (else it wants RGBA pictures).
  virtual bool planes() const = 0;
  // Takes the newest frame; a frame handed before and not drawn yet goes back at once.
  virtual void present(attended::Frame f) = 0;
  // The newest frame's picture size; empty before the first.
  virtual QSize pictureSize() const = 0;
  // The picture's place inside the canvas in device pixels.
  virtual void setPlace(QRect devicePixels) = 0;
  // The picture last shown (or handed), as an image of its own.
  virtual QImage still() const = 0;
  // The newest picture handed, as it is; nullptr before the first. Valid until the next
  // present or clear.
  virtual const attended::Picture* picture() const = 0;
  // Gives every frame back.
  virtual void clear() = 0;
  // Draws the newest frame now, outside the toolkit's repaint (tests and benchmarks).
  virtual void drawNow() = 0;
};

// Counters of the canvas for tests and the benchmark.
struct canvasStats {
  std::atomic<uint64_t> uploads{0};   // frames uploaded or painted
  std::atomic<uint64_t> replaced{0};  // frames replaced before they were drawn
  std::atomic<uint64_t> textures{0};  // texture sets made
  std::atomic<uint64_t> draws{0};     // draws of the picture
  // Called on the UI thread once a newly drawn frame is on the screen, with the frame's Bytes
  // (the benchmark); the OpenGL canvas then waits for the GPU first. Empty: nothing is waited
  // for.
  std::function<void(int bytes)> shown;
};

enum class canvasKind { automatic, openGL, raster };

// Whether this process can make an OpenGL context (tried once).
bool openGLAvailable();

// The OpenGL renderer's name (GL_RENDERER) of that context; empty without one.
std::string openGLRenderer();

// Whether a GL_RENDERER names a software renderer (Mesa's llvmpipe, softpipe, swrast).
bool softwareRenderer(std::string_view renderer);

// The canvas an automatic live view uses: setting (VAVOZIRADAD_CANVAS) "raster" or "gl"
// forces one (raster when "gl" is asked without OpenGL); otherwise the OpenGL canvas on a real
// GPU and the raster canvas without OpenGL or on a software renderer, which draws with more
// CPU and memory than the raster canvas does.
canvasKind chooseCanvas(bool available, std::string_view renderer, std::string_view setting);

// ---- the surface ----

class liveSurface : public QWidget {
 public:
  struct options {
    canvasKind canvas = canvasKind::automatic;
    // Where the raster canvas gives back the RGBA pictures it no longer shows.
    std::function<void(attended::Picture)> giveBack;
    base::Clock* clock = nullptr;  // none: the system clock
  };
  liveSurface(std::function<void(QWidget*)> focus, std::function<void(const input::Event&)> send,
              options o);
  ~liveSurface() override;

  // ---- for the screen view ----
  // Hands the newest frame to the canvas; true when the picture's size or the source changed
  // (the caller arranges).
  bool present(attended::Frame f);
  bool hasPicture() const;
  void arrange();
  double pixels() const;
  void setPointer(base::ByteView png, double width, double height, double hotX, double hotY);
  void placeMarker();
  void grabSessionKeys(bool on);
  liveCanvas* canvas() const { return canvas_.get(); }
  bool planes() const { return canvas_->planes(); }
  QImage still() const { return canvas_->still(); }
  const attended::Picture* picture() const { return canvas_->picture(); }
  canvasStats& stats() { return stats_; }

  // ---- state (the screen view and tests read and set these) ----
  attended::point source;
  std::function<void(QWidget*)> focus;
  std::function<void(const input::Event&)> send;
  std::function<uint8_t()> mods;  // the local modifiers held now
  bool active = false;
  std::function<void(bool)> grabKeys;  // the key grab; a no-op until the view sets it
  bool mac = false;                    // a Linux keyboard: Control, Alt and Super
  std::string remote;                  // the peer's OS
  bool locked = false;
  int x = 0, y = 0;
  std::set<std::string> buttons;
  std::set<std::string> keys;
  std::vector<std::string> held;
  std::string last;
  bool fresh = false;
  std::string lone;
  base::TimePoint loneAt{};
  float restX = 0, restY = 0;
  QCursor pointer{Qt::ArrowCursor};
  bool remoteCursor = false;  // pointer is a picture of the remote cursor
  std::optional<QImage> shape;
  bool custom = false;
  double cursorW = 0, cursorH = 0, hotX = 0, hotY = 0;  // the remote cursor, points
  attended::point spot;
  bool marked = false;
  QWidget* marker() const { return marker_; }
  bool grabbing() const { return grabbing_; }

  // ---- the operations behind the widget's events ----
  pictureRect area() const;
  bool place(bool outside, QPointF p);
  std::vector<std::string> modifiers() const;
  void emitEvent(input::Event e);
  void settle(const std::vector<std::string>& now);
  void mouseDown(Qt::MouseButton b, QPointF p);
  void mouseUp(Qt::MouseButton b, QPointF p);
  void move(QPointF p);
  void mouseOut();
  void dragEnd();
  void scrolled(QPointF p, double dx, double dy);
  void keyDown(const std::string& name);
  void typedKey(const std::string& name);
  void keyUp(const std::string& name);
  void typedRune(char32_t r);
  void typedShortcut(const std::string& name, char latin);
  void focusGained();
  void focusLost();
  void fitPointer();
  void applyCursor();

 protected:
  bool event(QEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void keyReleaseEvent(QKeyEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  bool focusNextPrevChild(bool next) override;

 private:
  void trackModifiers(Qt::KeyboardModifiers m, const QKeyEvent* key);
  void hideMarker();
  base::Clock& clock_;
  canvasStats stats_;
  std::unique_ptr<liveCanvas> canvas_;
  QWidget* marker_ = nullptr;
  uint8_t tracked_ = 0;
  bool grabbing_ = false;
  QSize shownSize_;
};

}  // namespace ui
