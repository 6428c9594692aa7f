// The viewer's half of a live screen session.
//
// controlLive runs two halves on the session stream. The reader decodes frame records into
// pooled pictures, hands each to the session interface as a Frame and acknowledges it; it
// passes the greeting, the cursor, the pointer position and the display list to the
// interface's callbacks. The writer sends the viewer's wishes, the acknowledgements and the
// input events, coalescing pointer moves and holding pointer input back while the host
// switches displays.
#pragma once

#include <functional>

#include "agent/attended/extras/files.h"
#include "agent/attended/extras/protocol.h"
#include "agent/attended/framing.h"
#include "agent/attended/live/records.h"
#include "agent/attended/live/vp9.h"
#include "agent/internal/input/input.h"
#include "base/clock.h"
#include "base/queue.h"

namespace attended {

// The viewer's clients of the services beside files, defined with those services.
struct Tools;
struct Sound;

struct ViewerOptions {
  attended::Wish Wish;                                    // the first wish; its Limit is ignored
  base::Queue<attended::Wish>* Wishes = nullptr;          // later wishes; closing it stops updates
  std::function<void(const attended::Hello&)> Hello;      // every valid greeting
  std::function<void(const attended::Cursor&)> Cursor;    // every valid cursor record
  std::function<void(point, bool)> CursorAt;              // every pointer record
  std::function<void(const attended::Screens&)> Screens;  // every valid display list
  // The services, set up once on the first valid greeting that offers them: the file, tools
  // and sound clients are handed over (the callbacks must return quickly); the clipboard and
  // the chat are joined on tasks of their own.
  std::function<void(attended::Files)> Files;
  std::function<void(attended::Tools)> Tools;
  std::function<void(attended::Sound)> Sound;
  std::shared_ptr<attended::ClipboardAccess> Clipboard;
  std::shared_ptr<attended::Chat> Chat;
  base::Clock* clock = nullptr;  // nullptr: the system clock
};

// One decoded picture handed to the session interface.
struct Frame {
  Picture Image;
  point Source;         // the host's shown display, points
  int Bytes = 0;        // compressed bytes of this frame
  int StreamBytes = 0;  // bytes on the stream: record body + 5

  // Gives a pooled picture's memory back to the frame pool; the frame must not be used
  // afterwards. Pictures that did not come from the pool are left alone.
  void Release();
  // The picture as 4:2:0 YCbCr at (0, 0): itself when it already is, else a converted copy.
  Picture YCbCr() const;
};

// A picture as planar 4:2:0 (I420): the planes themselves when it already is 4:2:0 at (0, 0),
// else converted into storage (full-range BT.601; chroma from the top-left pixel of each
// 2 x 2 block).
rawPicture planar(const Picture& img, Picture* storage);

// Runs the viewer's half until the session ends. deliver is called on the reader's task.
base::Error controlLive(const base::Context& ctx, SessionStream& stream,
                        base::Queue<input::Event>& events,
                        const std::function<base::Error(Frame)>& deliver, const ViewerOptions& o);

}  // namespace attended
