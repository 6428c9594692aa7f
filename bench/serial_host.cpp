// The live host as it was before the pipeline: capture, encode and send one after the other
// on the sender half. Kept for the benchmark only, to be measured beside the pipelined host in
// the same run. No extra services.
#include "bench/serial_host.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "agent/attended/link/admission.h"
#include "base/bytes.h"
#include "base/queue.h"
#include "base/scope.h"

namespace attended {
namespace {

using namespace std::chrono_literals;

// Timing of the host session.
constexpr auto firstWishWait = 400ms;
constexpr auto permissionEvery = 1s;
// Asked more often than permissionEvery, but only when input arrives.
constexpr auto inputPermissionEvery = 250ms;
constexpr auto ackWait = 100ms;
constexpr auto cursorEvery = 33ms;
constexpr auto idleWaitCursor = 33ms;
constexpr auto idleWait = 100ms;
constexpr auto pointerQuiet = 350ms;
// How often one captured picture may be encoded again while the source has nothing newer; at 30
// fps, 60 repeats last about two seconds.
constexpr int repeatsPerPicture = 60;
// Bytes. A repeat no larger than this counts towards ending the repeats early.
constexpr size_t smallRepeat = 600;
constexpr int smallRepeatsToStop = 3;
constexpr int defaultSpeed = 7;

// State shared by the two halves, under mu.
struct hostState {
  // Held only to copy or update fields, not across a capture, an encode or a write, so neither
  // half stalls the other.
  std::mutex mu;
  liveRate rate;
  cursorTrack track;
  uint32_t wanted = 0;
  point rectMin, rectMax;
  // Wakes the sender when it has no room. One slot is enough: the token carries no data, and the
  // sender reads the rate again after waking.
  base::Queue<int> ack{1};
  base::Signal start;
  hostState(const PictureMode& mode, bool far, base::TimePoint now) : rate(mode, far, 0, now) {}
};

}  // namespace

// Runs two halves that meet in st: the reader stores acks, wishes and pointer positions, and the
// sender takes a snapshot of them on each round. A missing source fails before anything is
// written.
base::Error shareLiveSerial(const base::Context& ctx, SessionStream& stream, liveOptions o) {
  if (!o.source) return ErrDesktopUnavailable;
  base::Clock& clock = o.clock ? *o.clock : base::SystemClock();
  // Half the hardware threads, kept within 2 to 4: 6 give 3, 16 give 4, and an unknown count (0)
  // gives 2.
  if (o.threads == 0) o.threads = std::clamp(int(std::thread::hardware_concurrency()) / 2, 2, 4);
  if (o.speed == 0) o.speed = defaultSpeed;
  if (!o.allowed) o.allowed = [] { return true; };
  // Both interfaces are optional; a source without them leaves null here, so each use of screens
  // is guarded.
  auto* screens = dynamic_cast<screenSource*>(o.source);
  auto* cursors = dynamic_cast<cursorSource*>(o.source);
  hostState st(o.mode, o.far || ViaInternet(ctx), clock.Now());
  point origin = screens ? screens->origin() : point{};
  point b = o.source->bounds();
  // Set before the halves start, so input that arrives ahead of the first frame already has a
  // rectangle.
  st.rectMin = origin;
  st.rectMax = {origin.x + b.x, origin.y + b.y};
  st.track.source = cursors;

  auto sender = [&](const base::Context& c) -> base::Error {
    if (auto err = record(stream, kindHello, {base::AsBytes(encodeHello(o.hello))})) return err;
    vpxEncoder enc(o.speed, o.threads);
    {
      auto [wctx, cancel] = base::WithTimeout(c, firstWishWait);
      // Running out of time is no error: without a wish the sender goes on with the defaults. Only
      // the end of c stops it.
      base::Select(wctx, {base::SignalCase(st.start)});
      cancel();
      if (c.IsDone()) return c.Err();
    }
    // Zero times make the first round check permission at once and capture without sleeping.
    base::TimePoint nextCheck{}, due{}, lastStart{};
    bool firstFrame = true;
    // chosen starts equal to the default wanted, so choose() is called only once a wish names
    // another screen.
    uint32_t chosen = 0, seq = 0;
    uint64_t framesSent = 0;
    std::optional<Screens> lastList;
    std::optional<rawPicture> kept;
    int repeats = 0, smallCount = 0;

    // Sends the screen list only if it changed, names the shown screen, and has several screens
    // now or had them when last sent. A lone screen is thus not announced, but a drop from two to
    // one is.
    auto listRule = [&](const Screens& s) -> base::Error {
      bool differs = !lastList || !(s == *lastList);
      bool multi = s.All.size() > 1 || (lastList && lastList->All.size() > 1);
      bool shownIn =
          std::any_of(s.All.begin(), s.All.end(), [&](const Screen& d) { return d.ID == s.Shown; });
      if (!differs || !multi || !shownIn) return {};
      if (auto err = record(stream, kindScreens, {base::AsBytes(encodeScreens(s))})) return err;
      lastList = s;
      return {};
    };

    for (;;) {
      if (c.IsDone()) return c.Err();
      auto now = clock.Now();
      if (now >= nextCheck) {
        if (!o.allowed()) return ErrDesktopUnavailable;
        nextCheck = now + permissionEvery;
        if (screens && framesSent > 0) {
          Screens s = screens->screens();
          // A change of the shown screen is held back here; it goes out just ahead of the next
          // frame instead.
          if (!lastList || s.Shown == lastList->Shown) {
            if (auto err = listRule(s)) return err;
          }
        }
      }
      uint32_t wanted;
      bool room, cursorWanted;
      int fps, edge, kbps, minQ, maxQ;
      point viewer;
      base::TimePoint moved;
      {
        std::lock_guard<std::mutex> l(st.mu);
        wanted = st.wanted;
        room = st.rate.room();
        fps = st.rate.fps();
        edge = st.rate.size(now);
        kbps = st.rate.kbps();
        std::tie(minQ, maxQ) = st.rate.quantizers();
        viewer = st.track.viewer;
        moved = st.track.moved;
        cursorWanted = st.track.wanted;
      }
      if (screens && wanted != chosen) {
        st.track.started = false;
        screens->choose(wanted);
        chosen = wanted;
        // The kept picture shows the previous screen and must not be repeated after the switch.
        kept.reset();
        repeats = 0;
      }
      auto step = st.track.step(now, cursorWanted, viewer, moved);
      if (step.cursor) {
        if (auto err = record(stream, kindCursor, {*step.cursor})) return err;
      }
      if (step.pointer) {
        {
          std::lock_guard<std::mutex> l(st.mu);
          // If moved has changed since the snapshot, the reader has stored a newer position, which
          // must not be overwritten.
          if (st.track.moved == moved) st.track.viewer = step.viewer;
        }
        if (auto err = record(stream, kindPointer, {*step.pointer})) return err;
      }
      // An ack or the timeout both lead back to the top, so permission and cursor updates continue
      // while frames are held up.
      if (!room) {
        auto [actx, cancel] = base::WithTimeout(c, ackWait);
        std::optional<int> token;
        base::Select(actx, {st.ack.RecvCase(token)});
        cancel();
        continue;
      }
      // Sleeping before the capture, not after it, keeps the picture fresh when it is encoded.
      if (clock.Now() < due) {
        if (auto err = clock.SleepUntil(c, due)) return err;
      }
      auto interval = std::chrono::nanoseconds(1000000000LL / fps);
      // While repeats remain, wait just one interval for a new picture, so repeats keep the frame
      // rate. Otherwise wait longer, though less when the cursor must be followed.
      base::Duration wait = (kept && repeats > 0)
                                ? base::Duration(interval)
                                : base::Duration(cursorWanted ? idleWaitCursor : idleWait);
      auto [pic, perr] = o.source->picture(edge, fps, wait);
      if (perr) return perr;
      bool repeat = false;
      if (pic) {
        if (!valid(*pic)) return ErrDesktopUnavailable;
        kept = *pic;
        repeats = repeatsPerPicture;
        smallCount = 0;
      } else {
        if (!kept || repeats == 0) continue;
        repeats--;
        repeat = true;
      }
      auto start = clock.Now();
      // The real gap since the last start, bounded: at 25 fps (40 ms) it stays within 20 to 120
      // ms, so a long idle spell counts as 120.
      base::Duration duration =
          firstFrame ? base::Duration(3 * interval)
                     : std::clamp<base::Duration>(start - lastStart, interval / 2, 3 * interval);
      firstFrame = false;
      lastStart = start;
      auto [f, eerr] = enc.encode(*kept, kbps, minQ, maxQ, duration);
      if (eerr) return eerr;
      // Frames are paced by a schedule of one interval per frame, not by one interval after
      // each start: the time between a picture's arrival and the start would otherwise add up
      // until a source that delivers exactly fps pictures a second loses one every few dozen
      // frames. A sender more than an interval behind its schedule starts a new one.
      due = start - due > interval ? start + interval : due + interval;
      // Nothing to send, so no sequence number is used up.
      if (f.bytes.empty()) continue;
      auto encodeTime = clock.Now() - start;
      if (screens) {
        if (auto err = listRule(screens->screens())) return err;
      }
      point o0 = screens ? screens->origin() : point{};
      point sz = o.source->bounds();
      if (repeat) {
        if (f.bytes.size() <= smallRepeat) {
          // The small repeats must come in a row: sizes 500, 900, 400, 300, 200 stop after the
          // fifth, because 900 resets the count.
          if (++smallCount >= smallRepeatsToStop) repeats = 0;
        } else {
          smallCount = 0;
        }
      }
      seq++;
      uint8_t header[frameHeaderSize];
      putFrameHeader(header,
                     {seq, f.key, uint16_t(std::clamp(sz.x, 0, 65535)),
                      uint16_t(std::clamp(sz.y, 0, 65535)), uint16_t(kept->w), uint16_t(kept->h)});
      {
        // Done before the write: the rate must know seq before its ack can arrive, and input
        // answering this frame needs this frame's rectangle.
        std::lock_guard<std::mutex> l(st.mu);
        st.rectMin = o0;
        st.rectMax = {o0.x + sz.x, o0.y + sz.y};
        st.rate.encoded(encodeTime, clock.Now());
        st.rate.sent(seq, int64_t(f.bytes.size()) + 18, clock.Now());
      }
      if (auto err = record(stream, kindFrame, {base::ByteView(header, frameHeaderSize), f.bytes}))
        return err;
      framesSent++;
      if (o.onFrame) {
        o.onFrame({seq, f.key, repeat, kept->w, kept->h, f.bytes.size(), encodeTime, kbps, fps});
      }
    }
  };

  auto reader = [&](const base::Context& c) -> base::Error {
    // Runs on every way out of the reader, errors included.
    base::ScopeExit release([h = o.hands.get()] {
      if (h) h->Release();
    });
    base::TimePoint nextCheck{};
    for (;;) {
      if (c.IsDone()) return c.Err();
      auto [rec, err] = readRecord(stream, liveHostReadLimit);
      if (err) return err;
      auto now = clock.Now();
      if (rec.kind == kindAck) {
        if (rec.body.size() != 4) return ErrInvalidDesktopData;
        {
          std::lock_guard<std::mutex> l(st.mu);
          st.rate.acked(base::GetU32(rec.body.data()), now);
        }
        // Comes after the rate update, so the woken sender sees the new room. A full queue already
        // holds a wake-up.
        st.ack.TrySend(1);
      } else if (rec.kind == kindWish) {
        auto w = decodeWish(rec.body);
        if (!w) return ErrInvalidDesktopData;
        {
          std::lock_guard<std::mutex> l(st.mu);
          st.track.wanted = w->Cursor;
          st.wanted = w->Screen;
          Wish forRate = *w;
          // A wish without a picture mode falls back to the mode the session was started with.
          if (forRate.Picture.empty()) forRate.Picture = o.mode;
          st.rate.wish(forRate);
        }
        // Fired once the wish is stored, so the sender's first snapshot after waking includes it.
        st.start.Fire();
      } else if (o.hands) {
        // Any other kind is treated as input, and is ignored when the session has no hands.
        if (now >= nextCheck) {
          if (!o.allowed()) return ErrDesktopUnavailable;
          nextCheck = now + inputPermissionEvery;
        }
        point mn, mx;
        {
          std::lock_guard<std::mutex> l(st.mu);
          mn = st.rectMin;
          mx = st.rectMax;
          if (rec.kind == kindPointerInput && rec.body.size() == 12) {
            st.track.viewer = {base::GetU16(rec.body.data() + 4),
                               base::GetU16(rec.body.data() + 6)};
            st.track.moved = now;
          }
        }
        auto aerr = applyInput(rec.kind, rec.body, mn, mx, *o.hands);
        // Only malformed input ends the session; other errors from applyInput are dropped and
        // reading goes on.
        if (base::Is(aerr, ErrInvalidDesktopData)) return aerr;
      }
    }
  };

  // Both halves refer to locals of this function, so neither may outlive this call.
  return duplex(ctx, &stream, reader, sender);
}

}  // namespace attended
