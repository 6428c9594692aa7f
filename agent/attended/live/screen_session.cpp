/*
 * Starts one screen session on either side and picks the live or the still-picture protocol from
 * the stream. The host checks permission first, then either hands over to the registered still
 * half or opens capture and input and passes them to shareLive. The viewer has no devices to open
 * and only adapts its picture callback to the chosen half. The still halves sit in one
 * process-wide, locked pair, copied out at the start of each still session.
 */
#include "agent/attended/live/screen_session.h"

#include "agent/attended/live/still.h"
#include "base/scope.h"

#include <mutex>

namespace attended {
namespace {

struct stillHalves {
  std::mutex mu;
  stillShareFunc share = shareStill;
  stillControlFunc control = controlStill;
};
// A function-local static is built on first use, so registering from another file's static
// initializer works too.
stillHalves& still() {
  static stillHalves s;
  return s;
}

}  // namespace

// Both halves change under one lock. A running session keeps the copy it took, and an empty
// function makes later still sessions end with an error.
void registerStill(stillShareFunc share, stillControlFunc control) {
  auto& s = still();
  std::lock_guard<std::mutex> l(s.mu);
  s.share = std::move(share);
  s.control = std::move(control);
}

base::Error ShareWith(const base::Context& ctx, SessionStream& stream, bool viewOnly,
                      const PictureMode& mode, const Extras* extras) {
  return shareWith(ctx, stream, viewOnly, mode, extras, shareDevices{});
}

base::Error shareWith(const base::Context& ctx, SessionStream& stream, bool viewOnly,
                      const PictureMode& mode, const Extras* extras, const shareDevices& devices) {
  std::function<Access()> permissions =
      devices.permissions ? devices.permissions : LocalPermissions;
  // Comes before the protocol choice and before any device is created, so a refused share touches
  // neither.
  if (!permissions().CanShare(viewOnly)) return ErrDesktopUnavailable;

  if (!isLive(stream)) {
    stillShareFunc share;
    {
      auto& s = still();
      std::lock_guard<std::mutex> l(s.mu);
      // Copied so the lock is free during the call, which lasts as long as the session; holding it
      // would block registerStill and other sessions.
      share = s.share;
    }
    if (!share) return base::Wrap(ErrDesktopUnavailable, "still pictures are not available");
    shareDevices d = devices;
    // Passes on the reader already chosen, so the still half uses the same one as the check above.
    d.permissions = permissions;
    return share(ctx, stream, viewOnly, mode, d);
  }

  std::shared_ptr<platform::ScreenCapture> cap =
      devices.capture ? devices.capture()
                      : std::shared_ptr<platform::ScreenCapture>(platform::NewScreenCapture());
  base::Clock& clock = devices.clock ? *devices.clock : base::SystemClock();
  liveCapture source(cap, clock);
  if (!source.open()) return ErrDesktopUnavailable;
  // Set up only after a successful open, and it covers each later return, including the one for a
  // missing poster.
  base::ScopeExit closeSource([&] { source.close(); });

  liveOptions o;
  o.source = &source;
  // A view-only share creates no poster and leaves o.hands unset.
  if (!viewOnly) {
    std::shared_ptr<platform::InputPoster> poster =
        devices.poster ? devices.poster()
                       : std::shared_ptr<platform::InputPoster>(platform::NewInputPoster());
    if (!poster) return ErrDesktopUnavailable;
    // A poster whose events carry no modifier state (XTest) gets the modifier keys an event
    // asks for pressed around it.
    o.hands = std::make_shared<handsOf>(std::make_shared<input::Hands>(
        poster, clock, std::function<void(base::Duration)>{}, poster->NeedsModifierKeys()));
  }
  // Captures copies and reads the permissions anew on each call, so one withdrawn during the
  // session is noticed.
  o.allowed = [permissions, viewOnly] { return permissions().CanShare(viewOnly); };
  o.mode = mode;
  o.hello = Hello{devices.name ? devices.name() : DeviceName(), HostSystem, viewOnly};
  o.extras = extras;
  o.clock = devices.clock;
  return shareLive(ctx, stream, std::move(o));
}

base::Error shareStill(const base::Context& ctx, SessionStream& stream, bool viewOnly,
                       const PictureMode& mode, const shareDevices& devices) {
  std::function<Access()> permissions =
      devices.permissions ? devices.permissions : LocalPermissions;
  std::shared_ptr<platform::ScreenCapture> cap =
      devices.capture ? devices.capture()
                      : std::shared_ptr<platform::ScreenCapture>(platform::NewScreenCapture());
  // Stays null for a view-only share, and openDesktop is then called without a poster.
  std::shared_ptr<platform::InputPoster> poster;
  if (!viewOnly) {
    poster = devices.poster ? devices.poster()
                            : std::shared_ptr<platform::InputPoster>(platform::NewInputPoster());
    if (!poster) return ErrDesktopUnavailable;
  }
  auto [opened, err] = openDesktop(cap, poster, [permissions] { return permissions().Control; });
  if (err) return ErrDesktopUnavailable;
  std::unique_ptr<desktop> d = std::move(opened);
  // The wrapper takes over the opened desktop, and checkedDisplay in turn takes over whichever of
  // the two results.
  if (viewOnly) d = std::make_unique<readOnlyDisplay>(std::move(d));
  base::Clock& clock = devices.clock ? *devices.clock : base::SystemClock();
  checkedDisplay checked(std::move(d), viewOnly, permissions, clock);
  // The result is kept so the display can be closed before it is returned.
  base::Error result = share(ctx, stream, checked, mode, clock);
  checked.close();
  return result;
}

base::Error controlStill(const base::Context& ctx, SessionStream& stream,
                         base::Queue<input::Event>& events,
                         const std::function<void(Frame)>& frame) {
  // Captures by reference, which holds because controlFrames runs within this call.
  jpegHandler jpeg = [&ctx, &frame](base::ByteView bytes, point source,
                                    int streamBytes) -> base::Error {
    auto [pic, err] = decodeJPEG(bytes);
    if (err) return ErrInvalidDesktopData;
    // Decoding takes time; if the session ended meanwhile, the picture is dropped without an error
    // and frame is not called.
    if (ctx.IsDone()) return {};
    Frame f;
    f.Image = std::move(pic);
    f.Source = source;
    f.Bytes = int(bytes.size());
    f.StreamBytes = streamBytes;
    if (frame) {
      frame(std::move(f));
    } else {
      // With no receiver to take over the picture, it has to be released here.
      f.Release();
    }
    return {};
  };
  return controlFrames(ctx, stream, events, frame, jpeg);
}

base::Error ControlWith(const base::Context& ctx, SessionStream& stream,
                        base::Queue<input::Event>& events, const std::function<void(Frame)>& frame,
                        const ViewerOptions& options) {
  if (isLive(stream)) {
    // Gives the callback the error result that controlLive expects; delivering a picture always
    // reports success.
    auto deliver = [&frame](Frame f) -> base::Error {
      if (frame) {
        frame(std::move(f));
      } else {
        f.Release();
      }
      return {};
    };
    return controlLive(ctx, stream, events, deliver, options);
  }
  stillControlFunc control;
  {
    auto& s = still();
    std::lock_guard<std::mutex> l(s.mu);
    control = s.control;
  }
  if (!control) return base::Wrap(ErrInvalidDesktopData, "still pictures are not available");
  // The options go to the live half only; the still half has no parameter for them.
  return control(ctx, stream, events, frame);
}

}  // namespace attended
