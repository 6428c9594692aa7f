// The host's half of a live screen session.
//
// shareLive greets the viewer, then runs two halves on the session stream: the sender
// captures, encodes and sends frames under the delay-based rate control, together with the
// cursor, the pointer position and the display list; the reader takes the viewer's
// acknowledgements, wishes and input records and applies the input to the hands. Both halves
// re-check the host's permissions while they run.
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

struct liveOptions {
  liveSource* source = nullptr;      // required; may also be a screenSource and a cursorSource
  std::shared_ptr<liveHands> hands;  // none: view-only
  std::function<bool()> allowed;     // sharing may go on; none means always
  PictureMode mode;                  // used whenever the viewer's wish names none
  Hello hello;
  const Extras* extras = nullptr;  // services offered on extra streams
  int speed = 0;                   // libvpx speed; 0 means 7
  int threads = 0;                 // encoder threads; 0 means clamp(processors / 2, 2, 4)
  bool far = false;                // the session came over the internet path (also
                                   // when the session context carries the mark)
  base::Clock* clock = nullptr;    // nullptr: the system clock
  std::function<void(const sentFrameInfo&)> onFrame;  // called after every frame sent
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
