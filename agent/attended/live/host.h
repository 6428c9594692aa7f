// The host's half of a live screen session.
//
// shareLive greets the viewer, then runs two halves on the session stream: the sender
// captures, encodes and sends frames under the delay-based rate control, together with the
// cursor, the pointer position and the display list; the reader takes the viewer's
// acknowledgements, wishes and input records and applies the input to the hands. Both halves
// re-check the host's permissions while they run.
//
// The sender is a pipeline of three stages, each on a thread of its own, so that neither
// capture nor sending waits for the encoder: the capture stage (the only one that touches the
// source) grabs the next picture while the encode stage encodes the current one, and the write
// stage sends a frame while the next one is being encoded.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "agent/attended/framing.h"
#include "agent/attended/live/capture.h"
#include "agent/attended/live/rate.h"
#include "agent/attended/live/records.h"
#include "agent/attended/live/vp9.h"
#include "base/clock.h"
#include "platform/computer_name.h"

namespace attended {

// The services a host offers on extra streams (defined with the session services).
struct Extras;

// What one sent frame cost; reported to an observer for measurements.
struct sentFrameInfo {
  uint32_t seq = 0;
  bool key = false;
  bool repeat = false;
  int width = 0, height = 0;
  size_t bytes = 0;         // VP9 payload
  base::Duration encode{};  // time spent in the encoder
  int kbps = 0, fps = 0;
};

// A libvpx speed and number of encoder threads.
struct encoderSetting {
  int speed = 0, threads = 0;
};
// What a host encodes with when liveOptions leaves speed or threads at 0.
encoderSetting defaultEncoderSetting();
// Speed 7 with clamp(processors / 2, 2, 4) threads: the classic setting, for liveOptions.
encoderSetting classicEncoderSetting();

struct liveOptions {
  liveSource* source = nullptr;      // required; may also be a screenSource and a cursorSource
  std::shared_ptr<liveHands> hands;  // none: view-only
  std::function<bool()> allowed;     // sharing may go on; none means always
  PictureMode mode;                  // used whenever the viewer's wish names none
  Hello hello;
  const Extras* extras = nullptr;  // services offered on extra streams
  int speed = 0;                   // libvpx speed; 0: defaultEncoderSetting's
  int threads = 0;                 // encoder threads; 0: defaultEncoderSetting's
  bool far = false;                // the session came over the internet path (also
                                   // when the session context carries the mark)
  base::Clock* clock = nullptr;    // nullptr: the system clock
  std::function<void(const sentFrameInfo&)> onFrame;  // called after every frame handed on
  // Makes the session's encoder; none: a vpxEncoder with speed and threads.
  std::function<std::unique_ptr<liveEncoder>(int speed, int threads)> encoder;
};

// The host's half of one session. run may be called once.
class liveHost {
 public:
  liveHost(const base::Context& ctx, SessionStream& stream, liveOptions o);
  ~liveHost();
  liveHost(const liveHost&) = delete;
  liveHost& operator=(const liveHost&) = delete;

  // Runs the session until it ends; always returns an error.
  base::Error run();
  // Pictures taken from the source and not yet given back (0 once run has returned).
  int picturesHeld() const;

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

// Runs the host's half until the session ends; always returns an error.
base::Error shareLive(const base::Context& ctx, SessionStream& stream, liveOptions o);

// This computer's name for the greeting.
std::string DeviceName(platform::ComputerNames& names);
std::string DeviceName();

// The sender's view of the cursor.
struct cursorTrack {
  cursorSource* source = nullptr;
  bool wanted = false;      // the viewer draws the cursor itself
  point viewer;             // pointer position the viewer is known to have
  base::TimePoint moved{};  // when the viewer last sent pointer input
  bool apart = false;       // the cursor is kept out of the pictures
  bool here = false;        // visibility last reported
  base::TimePoint due{};    // earliest time of the next poll
  bool started = false;     // a full report was made since the last reset

  struct result {
    std::optional<base::Bytes> cursor;   // cursor record body
    std::optional<base::Bytes> pointer;  // pointer record body
    point viewer;
  };
  result step(base::TimePoint now, bool wanted, point viewer, base::TimePoint moved);
};

}  // namespace attended
