/*
 * Runs the host half of a screen share on fakes over a session pipe, to check when it may start,
 * how it fails and which protocol it speaks. The tests pass the callbacks of a fakeHost to
 * shareWith, usually on a task of its own, then read the viewer end directly or run ControlWith on
 * it. They judge by the returned error, by what reached the viewer end, and by the counters those
 * callbacks raise. The protocol test also swaps the registered still-picture handlers, which are
 * shared state, and puts them back at its end.
 */
#include "agent/attended/live/screen_session.h"

#include <gtest/gtest.h>

#include <atomic>

#include "agent/attended/testing/live.h"
#include "base/bytes.h"
#include "platform/fake/recording_poster.h"
#include "platform/fake/synthetic_capture.h"

namespace attended {
namespace {

using namespace std::chrono_literals;
using testing::sessionPipe;
using testing::task;

// Devices of a host made of fakes, with counters of what the share asked for.
struct fakeHost {
  // Atomic because a test can flip a permission while the share's task is reading it.
  std::atomic<bool> screen{true}, control{true};
  std::atomic<int> permissionReads{0}, captures{0}, posters{0};
  // One object is handed out on every call, so a test can still ask it how many sources are open
  // after the share has returned.
  std::shared_ptr<platform::SyntheticCapture> cap = std::make_shared<platform::SyntheticCapture>(
      platform::SyntheticOptions{.displays = {{1, 0, 0, 320, 200, 1}}});
  std::shared_ptr<platform::RecordingPoster> poster = std::make_shared<platform::RecordingPoster>();

  // The callbacks hold this, so the fakeHost must outlive the share; the tests declare it ahead of
  // the task.
  shareDevices devices() {
    shareDevices d;
    d.permissions = [this] {
      permissionReads++;
      return Access{screen.load(), control.load()};
    };
    d.capture = [this] {
      captures++;
      return cap;
    };
    d.poster = [this] {
      posters++;
      return poster;
    };
    d.name = [] { return std::string("Fake Host"); };
    return d;
  }
};

// True when nothing at all was written on the stream before its writer closed it.
bool nothingSent(testing::pipeStream& viewerEnd) {
  // One byte separates the outcomes: data gives n == 1, a close without data gives n == 0 with
  // ErrEOF, and a stream left open runs into the deadline and counts as false.
  uint8_t b[1];
  (void)viewerEnd.SetReadDeadline(base::SteadyClock::now() + 10s);
  auto [n, err] = viewerEnd.Read(b);
  return n == 0 && base::Is(err, base::ErrEOF);
}

TEST(ScreenSession, PermissionGateBeforeAnythingIsSent) {
  // The expected rule is screen && (control || viewOnly). Screen alone is enough to watch, so
  // {true, false, true} shares, while {true, false, false} is refused because a controlling share
  // needs both.
  struct {
    bool screen, control, viewOnly, shares;
  } cases[] = {
      {false, true, false, false}, {false, true, true, false}, {false, false, true, false},
      {true, false, false, false}, {true, false, true, true},  {true, true, false, true},
  };
  for (auto c : cases) {
    fakeHost h;
    h.screen = c.screen;
    h.control = c.control;
    auto [hostEnd, viewerEnd] = sessionPipe();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // The host end is closed once shareWith returns; otherwise nothingSent would wait out its
    // deadline instead of seeing the end of the stream.
    task host([&, he = hostEnd] {
      auto err = shareWith(ctx, *he, c.viewOnly, "", nullptr, h.devices());
      (void)he->Close();
      return err;
    });
    // Names the case by its flags in failure messages: screen and view-only without control reads
    // "101".
    std::string what =
        std::to_string(c.screen) + std::to_string(c.control) + std::to_string(c.viewOnly);
    if (!c.shares) {
      // Waiting first means the share is over, so the stream and the counters below can no longer
      // change.
      EXPECT_TRUE(base::Is(host.wait(), ErrDesktopUnavailable)) << what;
      EXPECT_TRUE(nothingSent(*viewerEnd)) << what;
      EXPECT_EQ(h.captures, 0) << what;
      continue;
    }
    (void)viewerEnd->SetReadDeadline(base::SteadyClock::now() + 20s);
    auto [rec, err] = readRecord(*viewerEnd, liveViewerReadLimit);
    ASSERT_FALSE(err) << what << " " << err.Message();
    ASSERT_EQ(rec.kind, kindHello);
    auto hello = decodeHello(rec.body);
    ASSERT_TRUE(hello);
    EXPECT_EQ(*hello, (Hello{"Fake Host", HostSystem, c.viewOnly}));
    // A view-only share builds no hands.
    EXPECT_EQ(h.posters, c.viewOnly ? 0 : 1) << what;
    // Checked straight after the hello without polling, so the share must have built its poster
    // and opened its source before greeting the viewer.
    EXPECT_EQ(h.cap->Opened(), 1u);
    cancel();
    EXPECT_TRUE(base::Is(host.wait(), base::ErrCanceled)) << what;
    // The source is closed on the way out.
    EXPECT_EQ(h.cap->Opened(), 0u) << what;
  }
}

TEST(ScreenSession, PermissionWithdrawnWhileSharing) {
  fakeHost h;
  auto [hostEnd, viewerEnd] = sessionPipe();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  task host([&, he = hostEnd] { return shareWith(ctx, *he, false, "", nullptr, h.devices()); });
  (void)viewerEnd->SetReadDeadline(base::SteadyClock::now() + 20s);
  // The hello shows that the share got past its first check, so the withdrawal below hits a
  // running share and not the gate.
  auto [rec, err] = readRecord(*viewerEnd, liveViewerReadLimit);
  ASSERT_FALSE(err);
  // Accessibility goes: a controlling share stops at the next check.
  h.control = false;
  // Nothing has cancelled the context yet, so the share must have ended on its own, by reading the
  // permissions again.
  EXPECT_TRUE(base::Is(host.wait(), ErrDesktopUnavailable));
  EXPECT_EQ(h.cap->Opened(), 0u);
  cancel();
}

TEST(ScreenSession, CaptureThatCannotOpen) {
  fakeHost h;
  // Both permissions stay granted, so this failure comes after the gate, yet it must still leave
  // the stream empty.
  h.cap->RefuseOpen(true);
  auto [hostEnd, viewerEnd] = sessionPipe();
  task host([&, he = hostEnd] {
    auto err = shareWith(base::Background(), *he, true, "", nullptr, h.devices());
    (void)he->Close();
    return err;
  });
  EXPECT_TRUE(base::Is(host.wait(), ErrDesktopUnavailable));
  EXPECT_TRUE(nothingSent(*viewerEnd));
}

TEST(ScreenSession, MediaNameChoosesTheProtocol) {
  std::atomic<int> stillShares{0}, stillControls{0};
  std::atomic<bool> stillViewOnly{false};
  // The stubs replace the handlers for the whole process and refer to locals of this test, so they
  // must not stay registered after it returns.
  registerStill(
      [&](const base::Context&, SessionStream&, bool viewOnly, const PictureMode&,
          const shareDevices&) {
        stillShares++;
        stillViewOnly = viewOnly;
        // Both stubs return this error so that the waits below can tell that shareWith and
        // ControlWith pass a handler's result on.
        return base::Error(ErrSessionEnded);
      },
      [&](const base::Context&, SessionStream&, base::Queue<input::Event>&,
          const std::function<void(Frame)>&) {
        stillControls++;
        return base::Error(ErrSessionEnded);
      });
  // A suffix must not change the choice: the live name stays live with either suffix, and the
  // delta name with a suffix still goes to the still-picture handlers.
  struct {
    std::string media;
    bool live;
  } cases[] = {
      {std::string(mediaLive), true},
      {std::string(mediaLive) + std::string(suffixEither), true},
      {std::string(mediaLive) + std::string(suffixScram), true},
      {std::string(mediaStillVP9), false},
      {std::string(mediaStillDelta) + std::string(suffixLogin), false},
      {std::string(mediaStill), false},
  };
  for (auto& c : cases) {
    stillShares = stillControls = 0;
    fakeHost h;
    // The media name is given only to the pipe. Neither shareWith nor ControlWith takes a protocol
    // argument, so both have to read it from their stream.
    auto [hostEnd, viewerEnd] = sessionPipe(c.media);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    task host([&, he = hostEnd] { return shareWith(ctx, *he, true, "", nullptr, h.devices()); });
    // The viewer: its options carry callbacks that only the live protocol calls.
    std::atomic<int> hellos{0}, frames{0};
    ViewerOptions vo;
    vo.Hello = [&](const Hello&) { hellos++; };
    base::Queue<input::Event> events(8);
    task viewer([&, ve = viewerEnd] {
      return ControlWith(
          ctx, *ve, events,
          [&](Frame f) {
            frames++;
            f.Release();
          },
          vo);
    });
    // A live session runs until it is cancelled, so it is stopped here and both tasks are awaited
    // before the counters they refer to go out of scope. The stubs return by themselves, so the
    // other branch waits without cancelling.
    if (c.live) {
      EXPECT_TRUE(testing::eventually([&] { return hellos > 0 && frames > 0; })) << c.media;
      cancel();
      (void)host.wait();
      (void)viewer.wait();
      EXPECT_EQ(stillShares + stillControls, 0) << c.media;
    } else {
      EXPECT_TRUE(base::Is(host.wait(), ErrSessionEnded)) << c.media;
      EXPECT_TRUE(base::Is(viewer.wait(), ErrSessionEnded)) << c.media;
      EXPECT_EQ(stillShares, 1) << c.media;
      EXPECT_TRUE(stillViewOnly) << c.media;
      EXPECT_EQ(stillControls, 1) << c.media;
      EXPECT_EQ(hellos, 0) << c.media;
      // The stub ignores the devices it is given, so a capture counted here would have come from
      // shareWith itself.
      EXPECT_EQ(h.captures, 0) << c.media;
      cancel();
    }
  }
  // Without the still-picture protocol such a stream ends at once.
  registerStill(nullptr, nullptr);
  fakeHost h;
  auto [hostEnd, viewerEnd] = sessionPipe(std::string(mediaStill));
  EXPECT_TRUE(base::Is(shareWith(base::Background(), *hostEnd, true, "", nullptr, h.devices()),
                       ErrDesktopUnavailable));
  // The two halves report a missing handler differently: the host as an unavailable desktop, the
  // viewer as invalid data. The null frame callback is never reached.
  base::Queue<input::Event> events(1);
  EXPECT_TRUE(
      base::Is(ControlWith(base::Background(), *viewerEnd, events, nullptr, ViewerOptions{}),
               ErrInvalidDesktopData));
  // The checks above are all EXPECT, so a failed one does not skip this restore.
  registerStill(shareStill, controlStill);
}

}  // namespace
}  // namespace attended
