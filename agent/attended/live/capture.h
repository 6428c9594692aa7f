// Live screen capture: the picture type that capture hands to the encoder, the interfaces
// through which the live host reaches its screen, and liveCapture, the live host's source on
// top of a platform screen capture.
//
// liveCapture captures one display as NV12 pictures at the long edge and rate the sender asks
// for on every call, keeps only the newest picture, notices when the display changed or the
// capture was lost and reopens it, gives display geometry in global points and reads the
// pointer and the cursor image.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "agent/attended/live/records.h"
#include "base/clock.h"
#include "base/io.h"
#include "platform/screen_capture.h"

namespace attended {

inline const base::Error ErrDesktopUnavailable =
    base::NewError("desktop permission or input unavailable");

// One captured or converted picture. NV12 when uv is set (interleaved Cb,Cr), else I420.
// The planes view memory owned by whoever made the picture.
struct rawPicture {
  int w = 0, h = 0;
  base::ByteView y, u, v, uv;
  int yRow = 0, cRow = 0;
};
bool valid(const rawPicture& p);

// Picture buffers for pictures that are shared: a buffer comes back to the pool when the last
// holder of its picture lets go, and is made again for a later picture. Pictures may outlive
// the pool. Thread-safe.
class picturePool {
 public:
  picturePool();
  // An NV12 picture of w x h, rows of the even width in both planes; *y and *uv point to its
  // planes, which the caller fills before it shares the picture.
  std::shared_ptr<const rawPicture> make(int w, int h, uint8_t** y, uint8_t** uv);
  // A copy of src with its rows packed.
  std::shared_ptr<const rawPicture> copy(const rawPicture& src);
  // Pictures handed out and not given back.
  int held() const;

 private:
  struct slot {
    rawPicture pic;
    base::Bytes buf;
  };
  struct state {
    mutable std::mutex mu;
    std::vector<std::unique_ptr<slot>> free;
    int held = 0;
  };
  std::unique_ptr<slot> take();
  std::shared_ptr<const rawPicture> hand(std::unique_ptr<slot> s);
  std::shared_ptr<state> s_;
};

// The screen source of a live host session. picture gives the newest picture with its long
// edge at most edge, waiting at most wait; nothing (and no error) when nothing new came. The
// picture stays intact until the call after next.
class liveSource {
 public:
  virtual ~liveSource() = default;
  virtual point bounds() = 0;  // size of the shown display, points
  virtual void close() = 0;
  virtual base::Result<std::optional<rawPicture>> picture(int edge, int fps,
                                                          base::Duration wait) = 0;
};

class screenSource {
 public:
  virtual ~screenSource() = default;
  virtual void choose(uint32_t display) = 0;  // 0 = the main display
  virtual point origin() = 0;                 // top-left corner of the shown display, global points
  virtual Screens screens() = 0;
};

struct cursorReading {
  point at;                     // relative to the shown display, points
  bool on = false;              // the pointer lies on the shown display
  std::optional<Cursor> image;  // a new cursor image
};

class cursorSource {
 public:
  virtual ~cursorSource() = default;
  virtual cursorReading cursor(bool force) = 0;
  virtual void showCursor(bool show) = 0;
};

// A source whose pictures may be kept without a copy: sharedPicture does what picture does, and
// gives a picture that stays intact as long as anyone holds it (none when nothing new came).
class sharingSource {
 public:
  virtual ~sharingSource() = default;
  virtual base::Result<std::shared_ptr<const rawPicture>> sharedPicture(int edge, int fps,
                                                                        base::Duration wait) = 0;
};

// The live host's source over a platform capture. Not thread-safe: the live host session
// serialises its calls.
class liveCapture final : public liveSource,
                          public sharingSource,
                          public screenSource,
                          public cursorSource {
 public:
  explicit liveCapture(std::shared_ptr<platform::ScreenCapture> cap,
                       base::Clock& clock = base::SystemClock());
  ~liveCapture() override;

  bool open();
  point bounds() override { return size_; }
  void close() override;
  base::Result<std::optional<rawPicture>> picture(int edge, int fps, base::Duration wait) override;
  base::Result<std::shared_ptr<const rawPicture>> sharedPicture(int edge, int fps,
                                                                base::Duration wait) override;
  void choose(uint32_t display) override;
  point origin() override { return corner_; }
  Screens screens() override;
  cursorReading cursor(bool force) override;
  void showCursor(bool show) override;

 private:
  Screens listScreens();

  std::shared_ptr<platform::ScreenCapture> cap_;
  base::Clock& clock_;
  Screens list_;         // the display list last asked for...
  bool listed_ = false;  // ...and still current
  bool isOpen_ = false;
  point size_, corner_;
  uint32_t wanted_ = 0, shown_ = 0;
  int edge_ = 0, fps_ = 0;
  bool apart_ = false;
  base::TimePoint nextCheck_{}, lostSince_{};
  bool lost_ = false;
  base::Bytes canvas_, shape_;
  base::TimePoint nextShape_{};
  picturePool pool_;
  std::shared_ptr<const rawPicture> given_[2];  // picture's last two, kept intact for the caller
  int turn_ = 0;
  point expected_;
  int tries_ = 0;
  base::TimePoint settledAt_{};
};

// Encodes RGBA pixels (stride w*4) as a PNG.
base::Bytes encodePNG(const uint8_t* rgba, int w, int h);

}  // namespace attended
