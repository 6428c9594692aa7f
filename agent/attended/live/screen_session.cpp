#include "agent/attended/live/screen_session.h"
#include "base/scope.h"

#include <mutex>

namespace attended {
namespace {

struct stillHalves {
  std::mutex mu;
  stillShareFunc share;
  stillControlFunc control;
};
stillHalves& still() {
  static stillHalves s;
  return s;
}

}  // namespace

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
  if (!permissions().CanShare(viewOnly)) return ErrDesktopUnavailable;

  if (!isLive(stream)) {
    stillShareFunc share;
    {
      auto& s = still();
      std::lock_guard<std::mutex> l(s.mu);
      share = s.share;
    }
    if (!share) return base::Wrap(ErrDesktopUnavailable, "still pictures are not available");
    return share(ctx, stream, viewOnly, mode, permissions);
  }

  std::shared_ptr<platform::ScreenCapture> cap =
      devices.capture ? devices.capture()
                      : std::shared_ptr<platform::ScreenCapture>(platform::NewScreenCapture());
  base::Clock& clock = devices.clock ? *devices.clock : base::SystemClock();
  liveCapture source(cap, clock);
  if (!source.open()) return ErrDesktopUnavailable;
  base::ScopeExit closeSource([&] { source.close(); });

  liveOptions o;
  o.source = &source;
  if (!viewOnly) {
    std::shared_ptr<platform::InputPoster> poster =
        devices.poster ? devices.poster()
                       : std::shared_ptr<platform::InputPoster>(platform::NewInputPoster());
    if (!poster) return ErrDesktopUnavailable;
    o.hands = std::make_shared<handsOf>(std::make_shared<input::Hands>(poster, clock));
  }
  o.allowed = [permissions, viewOnly] { return permissions().CanShare(viewOnly); };
  o.mode = mode;
  o.hello = Hello{devices.name ? devices.name() : DeviceName(), "macOS", viewOnly};
  o.extras = extras;
  o.clock = devices.clock;
  return shareLive(ctx, stream, std::move(o));
}

base::Error ControlWith(const base::Context& ctx, SessionStream& stream,
                        base::Queue<input::Event>& events, const std::function<void(Frame)>& frame,
                        const ViewerOptions& options) {
  if (isLive(stream)) {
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
  return control(ctx, stream, events, frame);
}

}  // namespace attended
