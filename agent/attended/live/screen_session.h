// The entry of a screen session: ShareWith on the host and ControlWith on the viewer.
//
// The admission code hands an admitted session stream to the session interface, which calls
// one of these. Each checks what it must, picks the protocol by the stream's media name and
// runs the matching half until the session ends. On the host, sharing needs screen recording
// and, unless the session is view-only, accessibility; both are read without a prompt before
// anything is sent, and read again while the session runs.
//
// The still-picture protocol plugs in through registerStill; its own halves (still.h) are
// registered from the start. With no halves registered, a stream whose media name is not the
// live one ends at once (the host with "desktop permission or input unavailable", the viewer
// with "invalid desktop data").
#pragma once

#include <functional>
#include <memory>

#include "agent/attended/framing.h"
#include "agent/attended/live/capture.h"
#include "agent/attended/live/host.h"
#include "agent/attended/live/records.h"
#include "agent/attended/live/viewer.h"
#include "agent/attended/permissions.h"
#include "agent/internal/input/input.h"
#include "base/context.h"
#include "base/queue.h"
#include "platform/input_poster.h"
#include "platform/screen_capture.h"

namespace attended {

// The system name a host gives in its hello: the system this program runs on, so a viewer
// maps its modifier keys for the keyboard the host really has.
#if defined(__APPLE__)
inline constexpr const char* HostSystem = "macOS";
#else
inline constexpr const char* HostSystem = "Linux";
#endif

// The host's devices: where a share reads its permissions, captures and posts input. The
// defaults are the system's; tests put fakes in.
struct shareDevices {
  std::function<Access()> permissions;                                // none: LocalPermissions
  std::function<std::shared_ptr<platform::ScreenCapture>()> capture;  // none: the system's
  std::function<std::shared_ptr<platform::InputPoster>()> poster;     // none: the system's
  std::function<std::string()> name;                                  // none: DeviceName()
  base::Clock* clock = nullptr;                                       // none: the system clock
};

// Runs the host's half of the session chosen by the stream's media name. extras: the services
// that may be offered on extra streams (none: nothing is offered).
base::Error ShareWith(const base::Context& ctx, SessionStream& stream, bool viewOnly,
                      const PictureMode& mode, const Extras* extras = nullptr);
base::Error shareWith(const base::Context& ctx, SessionStream& stream, bool viewOnly,
                      const PictureMode& mode, const Extras* extras, const shareDevices& devices);

// Runs the viewer's half of the session chosen by the stream's media name; frame is called on
// the protocol's reader task with each decoded picture.
base::Error ControlWith(const base::Context& ctx, SessionStream& stream,
                        base::Queue<input::Event>& events, const std::function<void(Frame)>& frame,
                        const ViewerOptions& options);

// The still-picture protocol's halves. The host half gets the share's devices: its capture
// device, its poster and its clock (the permissions have been checked once already).
using stillShareFunc =
    std::function<base::Error(const base::Context&, SessionStream&, bool viewOnly,
                              const PictureMode&, const shareDevices& devices)>;
using stillControlFunc =
    std::function<base::Error(const base::Context&, SessionStream&, base::Queue<input::Event>&,
                              const std::function<void(Frame)>&)>;
void registerStill(stillShareFunc share, stillControlFunc control);
// The still-picture protocol's own halves (the ones registered from the start).
base::Error shareStill(const base::Context& ctx, SessionStream& stream, bool viewOnly,
                       const PictureMode& mode, const shareDevices& devices);
base::Error controlStill(const base::Context& ctx, SessionStream& stream,
                         base::Queue<input::Event>& events,
                         const std::function<void(Frame)>& frame);

}  // namespace attended
