// The still-picture protocol, for peers whose media name is not the live one
// ("orvu-attended/2", "/2+delta1", "/2+vp9").
//
// On the session stream the host sends its screen as paced JPEG pictures, each possibly
// re-coded by the codec the media name selects (still_codec.h), and the viewer sends its input
// as JSON events, which the host checks and injects. Each side runs a reader half and a writer
// half under duplex.
//
// Frame, host to viewer: one packet frame (limit 3145728): [width u16 BE][height u16 BE][body].
// The size is the shared screen's, 1..16384, the coordinate space of input events; the
// picture itself may be smaller. Event, viewer to host: one packet frame (limit 4096) of an
// input event in JSON with all nine keys written.
//
// Until the first frame has passed, the shared screen size is 0 x 0, so the host refuses (and
// the viewer drops) every event.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/attended/framing.h"
#include "agent/attended/live/records.h"
#include "agent/attended/live/still_codec.h"
#include "agent/attended/permissions.h"
#include "agent/internal/input/input.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/queue.h"
#include "platform/input_poster.h"
#include "platform/screen_capture.h"
#include "platform/still_capture.h"

namespace attended {

struct Frame;

inline constexpr int stillSizeMax = 16384;        // screen sides in a frame head
inline constexpr int stillJPEGSideMax = 4096;     // sides of a JPEG the viewer accepts
inline constexpr int stillJPEGAreaMax = 8847360;  // and its area
inline constexpr size_t stillTextMax = 2000;      // bytes of a text event
inline constexpr int stillScrollMax = 8;          // wheel steps of a scroll event
inline constexpr int stillEdge = 1440;            // longest captured side by default
inline constexpr base::Duration stillTick = std::chrono::nanoseconds(33333333);
inline constexpr base::Duration stillSlowSend = std::chrono::nanoseconds(22222222);
inline constexpr base::Duration stillFastSend = std::chrono::nanoseconds(8333333);

// One captured picture: the JPEG (empty when nothing new) and the screen's size in the
// coordinate space of events.
struct stillPicture {
  base::Bytes jpeg;
  int w = 0, h = 0;
};

// A capture of which one picture could not be made: the session goes on with the next.
inline const base::Error errPictureFailed = base::NewError("a still picture could not be made");

// The host's still-picture source and input sink.
class desktop {
 public:
  virtual ~desktop() = default;
  virtual base::Error apply(const input::Event& e) = 0;
  // The newest picture as a JPEG of quality 0..100 whose longer side is at most edge.
  // errPictureFailed: this picture is lost, the next may come; any other error: the capture
  // is gone.
  virtual base::Result<stillPicture> capture(int quality, int edge) = 0;
  virtual void close() = 0;
};

// The system's still capture and input posting. apply goes through injectPlatform, asking
// trusted whether posting is permitted.
class systemDisplay final : public desktop {
 public:
  systemDisplay(std::unique_ptr<platform::StillCapture> handle, int w, int h,
                std::shared_ptr<platform::InputPoster> poster, std::function<bool()> trusted);
  ~systemDisplay() override { close(); }
  base::Error apply(const input::Event& e) override;
  base::Result<stillPicture> capture(int quality, int edge) override;
  void close() override;

 private:
  std::unique_ptr<platform::StillCapture> handle_;
  int w_, h_;
  std::shared_ptr<platform::InputPoster> poster_;
  std::function<bool()> trusted_;
};

// A desktop whose input is ignored (view-only sessions).
class readOnlyDisplay final : public desktop {
 public:
  explicit readOnlyDisplay(std::unique_ptr<desktop> d) : d_(std::move(d)) {}
  base::Error apply(const input::Event&) override { return {}; }
  base::Result<stillPicture> capture(int quality, int edge) override {
    return d_->capture(quality, edge);
  }
  void close() override { d_->close(); }

 private:
  std::unique_ptr<desktop> d_;
};

// Re-checks the local permissions for the host session: capture is allowed for 1 s after a
// granted check; input is checked on every event.
class checkedDisplay final : public desktop {
 public:
  checkedDisplay(std::unique_ptr<desktop> d, bool viewOnly, std::function<Access()> check,
                 base::Clock& clock = base::SystemClock())
      : d_(std::move(d)), viewOnly_(viewOnly), check_(std::move(check)), clock_(clock) {}
  base::Error apply(const input::Event& e) override;
  base::Result<stillPicture> capture(int quality, int edge) override;
  void close() override { d_->close(); }
  bool canCapture();

 private:
  std::unique_ptr<desktop> d_;
  bool viewOnly_;
  std::function<Access()> check_;
  base::Clock& clock_;
  base::TimePoint nextCheck_{};
};

// Opens the still capture on the capture device and wraps it with the poster for input.
// Failure: ErrDesktopUnavailable.
base::Result<std::unique_ptr<desktop>> openDesktop(std::shared_ptr<platform::ScreenCapture> cap,
                                                   std::shared_ptr<platform::InputPoster> poster,
                                                   std::function<bool()> trusted);

// The tuning of one picture mode.
struct stillTuning {
  int quality = 68, qualityMin = 44, qualityMax = 70;
  int budget = 12500;  // bytes per tick
  int minEdge = 720;
  int edge = 1280;  // 0 means 1440
  bool saver = false;
};
stillTuning tuningFor(const PictureMode& mode);

// The frame pacing of one host session.
struct framePacer {
  bool saver = false;
  int extra = 0;    // extra ticks after each frame
  int slow = 0;     // consecutive slow sends
  int fast = 0;     // consecutive fast sends
  int average = 0;  // running average of frame sizes on the wire
  int edge = 0;     // longest side to capture; 0 means 1440
  int grow = 0;     // small frames counted toward a larger edge
  int budget = 0;   // bytes one tick may carry
  int minEdge = 0;
  bool over = false;  // the previous frame was already over budget

  static framePacer of(const stillTuning& t);
  // Ticks to wait after a frame of size bytes on the wire whose send took elapsed (0, 0 when
  // nothing was sent).
  int ticks(int size, base::Duration elapsed);
  void adaptEdge(int size, int longest);
};

// Whether the host accepts the event with the shared screen size.
bool validEvent(const input::Event& e, int width, int height);

// An event from its JSON; ErrInvalidDesktopData when it is not an event.
base::Result<input::Event> readEvent(base::ByteView json);
// The event's JSON with all nine keys.
std::string writeEvent(const input::Event& e);
// The event as JSON packets of at most limit bytes each: one, or a text event split at
// character boundaries into several in order. Empty when it cannot fit.
std::vector<std::string> eventPackets(const input::Event& e, size_t limit = stillEventLimit);

// The viewer's adaptation of its events for older hosts.
class olderInput {
 public:
  // The event to send, and whether to send it.
  std::pair<input::Event, bool> translate(input::Event e);

 private:
  int pressX_ = 0, pressY_ = 0;
  int panX_ = 0, panY_ = 0;
};

// The shared screen size of one side.
class sharedSize {
 public:
  void set(int w, int h) {
    std::lock_guard<std::mutex> l(mu_);
    w_ = w;
    h_ = h;
  }
  std::pair<int, int> get() {
    std::lock_guard<std::mutex> l(mu_);
    return {w_, h_};
  }

 private:
  std::mutex mu_;
  int w_ = 0, h_ = 0;
};

// Host side: runs the two host halves and returns the first result. The clock paces the
// pictures and times their sends.
base::Error share(const base::Context& ctx, SessionStream& stream, desktop& d,
                  const PictureMode& mode, base::Clock& clock = base::SystemClock());

// Takes a JPEG (bytes, source size, bytes on the stream) on the viewer's reader task.
using jpegHandler = std::function<base::Error(base::ByteView, point, int)>;

// Viewer side: runs the two viewer halves. frame gets the VP9 pictures, jpeg the JPEG ones.
base::Error controlFrames(const base::Context& ctx, SessionStream& stream,
                          base::Queue<input::Event>& events,
                          const std::function<void(Frame)>& frame, const jpegHandler& jpeg);

// Decodes a JPEG into a picture (4:2:0, 4:2:2, 4:4:4 as they come, other layouts as RGBA);
// ErrInvalidDesktopData when it cannot.
base::Result<Picture> decodeJPEG(base::ByteView jpeg);

// The codec of a session side: VP9 for the VP9 name, the delta codec when the stream enables
// it, else frames as they are. The host passes its mode, the viewer an empty one.
std::unique_ptr<wireCodec> pictureCodec(SessionStream& stream, const PictureMode& mode);

}  // namespace attended
