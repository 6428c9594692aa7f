#include "agent/attended/live/host.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "agent/attended/extras/dispatcher.h"
#include "agent/attended/link/admission.h"
#include "base/bytes.h"
#include "base/processors.h"
#include "base/queue.h"
#include "base/scope.h"

namespace attended {
namespace {

using namespace std::chrono_literals;

// Timing of the host session.
constexpr auto firstWishWait = 400ms;
constexpr auto permissionEvery = 1s;
constexpr auto inputPermissionEvery = 250ms;
constexpr auto ackWait = 100ms;
constexpr auto cursorEvery = 33ms;
constexpr auto idleWaitCursor = 33ms;
constexpr auto idleWait = 100ms;
constexpr auto pointerQuiet = 350ms;
constexpr int repeatsPerPicture = 60;
constexpr size_t smallRepeat = 600;
constexpr int smallRepeatsToStop = 3;
constexpr auto grabMargin = 1ms;
constexpr int priorityRaise = 5;  // nice steps the capture and the encoder ask for

// Raises the calling thread's priority by priorityRaise nice steps, as far as the process's
// nice limit (RLIMIT_NICE, which an administrator may grant ordinary users) allows; without
// such a limit nothing changes. The limit alone decides: a host running as root does not
// take the privilege to push other work aside. The thread gets its previous nice value back
// when the object goes.
class threadPriority {
 public:
  threadPriority() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NICE, &lim) != 0 || lim.rlim_cur == 0) return;
    int lowest = lim.rlim_cur == RLIM_INFINITY ? -20 : 20 - int(std::min<rlim_t>(lim.rlim_cur, 40));
    errno = 0;
    int was = getpriority(PRIO_PROCESS, id_t(gettid()));
    if (errno != 0) return;
    int want = std::max(lowest, was - priorityRaise);
    if (want < was && setpriority(PRIO_PROCESS, id_t(gettid()), want) == 0) was_ = was;
  }
  ~threadPriority() {
    if (was_) (void)setpriority(PRIO_PROCESS, id_t(gettid()), *was_);
  }
  threadPriority(const threadPriority&) = delete;
  threadPriority& operator=(const threadPriority&) = delete;

 private:
  std::optional<int> was_;
};

}  // namespace

cursorTrack::result cursorTrack::step(base::TimePoint now, bool want, point seen,
                                      base::TimePoint movedAt) {
  result r{std::nullopt, std::nullopt, seen};
  if (!source) return r;
  if (apart != want) {
    apart = want;
    started = false;
    source->showCursor(!want);
  }
  if (!want || now < due) return r;
  due = now + cursorEvery;
  auto reading = source->cursor(!started);
  if (reading.image) r.cursor = encodeCursor(*reading.image);
  bool news = reading.on != here || !started || !(reading.at == seen);
  if (news && now - movedAt >= pointerQuiet) {
    here = reading.on;
    started = true;
    r.pointer = pointerBody(reading.at.x, reading.at.y, reading.on);
    r.viewer = reading.at;
    return r;
  }
  started = true;
  return r;
}

encoderSetting classicEncoderSetting() {
  return {7, std::clamp(base::UsableProcessors() / 2, 2, 4)};
}

// Speed 9 holds 60 frames a second on a 1080p code page where speed 7 does not, at the same
// luma PSNR (measured by live_bench's encoder table). A 1080p picture has 4 tile columns, so a
// 5th thread works only through row-based multithreading; it takes 0.5-1 ms off a frame's
// encode on the moving code page, and a 6th nothing more. Each libvpx worker holds about 6 MB
// of its own (the coefficient buffers of its partition contexts, 32-bit coefficients in a
// high-bit-depth libvpx), all of it written within the first frames. On the 1080p X11 motion
// session with 5 threads the host holds about 111 MB: 15 MB of program and libraries, the
// 4 MB grab ring, and 89 MB anonymous, of it the encoder about 61 MB (its reference and
// look-ahead frames, about 1 MB of its worst-case token buffer, given back after large frames,
// and its workers' contexts), the capture's three NV12 pictures (9 MB) and its kept screen
// (3 MB); the C library's arenas hold almost nothing freed. A 6th thread brings the host to
// 117 MB.
encoderSetting defaultEncoderSetting() {
  return {9, std::clamp(base::UsableProcessors() / 2, 2, 5)};
}

std::string DeviceName(platform::ComputerNames& names) {
  std::string n = cleanName(names.ComputerName(), 64);
  if (!n.empty()) return n;
  std::string h = names.HostName();
  for (std::string_view suffix : {".local", ".lan", ".home"}) {
    if (h.size() >= suffix.size() &&
        h.compare(h.size() - suffix.size(), suffix.size(), suffix) == 0) {
      h.resize(h.size() - suffix.size());
    }
  }
  std::replace(h.begin(), h.end(), '-', ' ');
  return cleanName(h, 64);
}

std::string DeviceName() {
  auto names = platform::NewComputerNames();
  if (!names) return "";
  return attended::DeviceName(*names);
}

struct liveHost::impl {
  impl(const base::Context& c, SessionStream& s, liveOptions opts)
      : ctx(c),
        stream(s),
        o(std::move(opts)),
        clock(o.clock ? *o.clock : base::SystemClock()),
        rate(o.mode, o.far || ViaInternet(c), 0, clock.Now()) {}

  base::Error run();
  base::Error sender(const base::Context& c);
  base::Error reader(const base::Context& c);
  base::Error captureStage(const base::Context& c);
  base::Error encodeStage(const base::Context& c);
  base::Error writeStage(const base::Context& c);
  base::Error listRule(const base::Context& c, const Screens& s);  // under listMu
  base::Error send(const base::Context& c, uint8_t kind, base::Bytes head, base::Bytes body = {});

  base::Context ctx;
  SessionStream& stream;
  liveOptions o;
  base::Clock& clock;
  screenSource* screens = nullptr;
  cursorSource* cursors = nullptr;
  sharingSource* sharing = nullptr;  // the source's pictures are kept as they are
  // Pictures of a source that does not share them are copied here, so that the encoder may
  // keep one for repeats while the capture goes on.
  picturePool pool;
  std::atomic<int> sharedHeld{0};  // shared pictures of the source the session holds

  // Shared by the reader and the stages, under mu. The cursor tracker itself belongs to the
  // capture stage; what the reader learns of the viewer's cursor is kept here.
  std::mutex mu;
  liveRate rate;
  uint32_t wanted = 0;         // display the viewer wants
  bool cursorWanted = false;   // the viewer draws the cursor itself
  point viewer;                // pointer position the viewer is known to have
  base::TimePoint moved{};     // when the viewer last sent pointer input
  point rectMin, rectMax;      // the shown display in global points
  size_t pending = 0;          // pictures handed to the encoder and not yet sent or dropped
  base::TimePoint encoding{};  // when the encoder started on its current picture; {} = idle
  uint64_t repeatsEnded = 0;   // the kept picture whose repeats the encoder stopped

  base::Queue<int> ack{1};
  base::Signal start;

  // The display list last sent, under listMu, which also keeps a list ahead of the frame that
  // needs it.
  std::mutex listMu;
  std::optional<Screens> lastList;
  std::atomic<uint64_t> framesSent{0};

  // Capture to encoder: room for one picture. The capture grabs the next picture once the
  // encoder has taken the last one (timed to be ready when the encoder is free), so it works
  // one picture ahead; when the encoder has not taken it within a frame interval, a newer
  // picture takes its place, so that the encoder starts on the newest rather than on one
  // that waited out a slow encode.
  struct job {
    std::shared_ptr<const rawPicture> pic;
    uint64_t number = 0;  // of the picture; repeats share it
    bool repeat = false;
    std::optional<Screens> list;
    point origin, size;
  };
  base::Queue<job> jobs{1};
  std::condition_variable jobTaken;  // with mu
  // Encoder and capture to the writer.
  struct outRecord {
    uint8_t kind = 0;
    base::Bytes head, body;
  };
  base::Queue<outRecord> out{64};
};

liveHost::liveHost(const base::Context& ctx, SessionStream& stream, liveOptions o)
    : p_(std::make_unique<impl>(ctx, stream, std::move(o))) {}
liveHost::~liveHost() = default;
base::Error liveHost::run() { return p_->run(); }
int liveHost::picturesHeld() const { return p_->pool.held() + p_->sharedHeld.load(); }

base::Error shareLive(const base::Context& ctx, SessionStream& stream, liveOptions o) {
  if (!o.source) return ErrDesktopUnavailable;
  liveHost host(ctx, stream, std::move(o));
  return host.run();
}

base::Error liveHost::impl::run() {
  if (!o.source) return ErrDesktopUnavailable;
  if (o.threads == 0) o.threads = defaultEncoderSetting().threads;
  if (o.speed == 0) o.speed = defaultEncoderSetting().speed;
  if (!o.allowed) o.allowed = [] { return true; };
  // The offer: which services the viewer may use, announced in the greeting, served by an
  // accept loop on the session's connection until this half returns.
  Extras offer;
  std::shared_ptr<quic::Connection> conn;
  if (auto* c = dynamic_cast<connected*>(&stream)) conn = c->connection();
  bool offering = false;
  if (o.extras && conn)
    offering = offerExtras(*o.extras, o.hands != nullptr, o.allowed, offer, o.hello);
  auto [extrasCtx, stopExtras] = base::WithCancel(ctx);
  std::thread accepting;
  if (offering) accepting = std::thread([&, c = extrasCtx] { serveStreams(c, conn, offer); });
  base::ScopeExit stopAccepting([&] {
    stopExtras();
    if (accepting.joinable()) accepting.join();
  });
  screens = dynamic_cast<screenSource*>(o.source);
  cursors = dynamic_cast<cursorSource*>(o.source);
  sharing = dynamic_cast<sharingSource*>(o.source);
  point origin = screens ? screens->origin() : point{};
  point b = o.source->bounds();
  rectMin = origin;
  rectMax = {origin.x + b.x, origin.y + b.y};
  return duplex(
      ctx, &stream, [this](const base::Context& c) { return reader(c); },
      [this](const base::Context& c) { return sender(c); });
}

base::Error liveHost::impl::send(const base::Context& c, uint8_t kind, base::Bytes head,
                                 base::Bytes body) {
  return out.Send(c, outRecord{kind, std::move(head), std::move(body)});
}

base::Error liveHost::impl::listRule(const base::Context& c, const Screens& s) {
  bool differs = !lastList || !(s == *lastList);
  bool multi = s.All.size() > 1 || (lastList && lastList->All.size() > 1);
  bool shownIn =
      std::any_of(s.All.begin(), s.All.end(), [&](const Screen& d) { return d.ID == s.Shown; });
  if (!differs || !multi || !shownIn) return {};
  auto j = encodeScreens(s);
  if (auto err = send(c, kindScreens, base::Bytes(j.begin(), j.end()))) return err;
  lastList = s;
  return {};
}

base::Error liveHost::impl::sender(const base::Context& c) {
  if (auto err = record(stream, kindHello, {base::AsBytes(encodeHello(o.hello))})) return err;
  {
    auto [wctx, cancel] = base::WithTimeout(c, firstWishWait);
    base::Select(wctx, {base::SignalCase(start)});
    cancel();
    if (c.IsDone()) return c.Err();
  }
  // The first error of any stage ends them all: its context ends, the hand-overs close and a
  // write in progress gives up.
  auto [sc, stop] = base::WithCancel(c);
  std::mutex failMu;
  base::Error first;
  auto fail = [&](base::Error err) {
    if (!err) return;
    {
      std::lock_guard<std::mutex> l(failMu);
      if (first) return;
      first = err;
    }
    stop();
    (void)stream.SetWriteDeadline(base::SteadyClock::now());
    jobs.Close();
    out.Close();
  };
  std::thread capturing([&, c = sc] { fail(captureStage(c)); });
  std::thread writing([&, c = sc] { fail(writeStage(c)); });
  fail(encodeStage(sc));
  fail(base::ErrCanceled);  // the encoder returns only on an error; make sure all end
  capturing.join();
  writing.join();
  while (out.TryRecv()) {
  }
  while (jobs.TryRecv()) {
  }
  stop();
  std::lock_guard<std::mutex> l(failMu);
  return first;
}

base::Error liveHost::impl::captureStage(const base::Context& c) {
  threadPriority raised;
  cursorTrack track;
  track.source = cursors;
  base::TimePoint nextCheck{}, due{};
  // When the last two pictures were handed on (the newest first).
  base::TimePoint handed[2] = {};
  uint32_t chosen = 0;
  std::shared_ptr<const rawPicture> kept;
  uint64_t keptNumber = 0;
  int repeats = 0;
  base::Duration grabTime{};  // smoothed time from asking for a picture to having it
  for (;;) {
    if (c.IsDone()) return c.Err();
    auto now = clock.Now();
    if (now >= nextCheck) {
      if (!o.allowed()) return ErrDesktopUnavailable;
      nextCheck = now + permissionEvery;
      if (screens && framesSent.load() > 0) {
        Screens s = screens->screens();
        std::lock_guard<std::mutex> l(listMu);
        if (!lastList || s.Shown == lastList->Shown) {
          if (auto err = listRule(c, s)) return err;
        }
      }
    }
    uint32_t display;
    bool room, wantCursor;
    int fps, edge;
    point seen;
    base::TimePoint movedAt;
    {
      std::lock_guard<std::mutex> l(mu);
      display = wanted;
      room = rate.room(pending);
      fps = rate.fps();
      edge = rate.size(now);
      seen = viewer;
      movedAt = moved;
      wantCursor = cursorWanted;
      if (kept && repeatsEnded == keptNumber) repeats = 0;
    }
    if (screens && display != chosen) {
      track.started = false;
      screens->choose(display);
      chosen = display;
      kept.reset();
      repeats = 0;
    }
    auto step = track.step(now, wantCursor, seen, movedAt);
    if (step.cursor) {
      if (auto err = send(c, kindCursor, std::move(*step.cursor))) return err;
    }
    if (step.pointer) {
      {
        std::lock_guard<std::mutex> l(mu);
        if (moved == movedAt) viewer = step.viewer;
      }
      if (auto err = send(c, kindPointer, std::move(*step.pointer))) return err;
    }
    if (!room) {
      auto [actx, cancel] = base::WithTimeout(c, ackWait);
      std::optional<int> token;
      base::Select(actx, {ack.RecvCase(token)});
      cancel();
      continue;
    }
    // Two limits pace the pictures. At most two come within one interval: the next is not
    // asked for before an interval after the one before last. On average at most fps come:
    // due runs one interval per picture and never lags the hand-over, and a picture may be
    // asked for up to two intervals ahead of it. With a source that draws at exactly fps
    // that margin is never used up for good: after a late picture (a grab that stalled, or
    // two within an interval) the even pace lies at most one interval ahead of the source's
    // next picture, which is still asked for before it is drawn. A pace with less margin
    // would hold every later picture back by the same phase after its damage for as long as
    // the source keeps the rate, since a limiter at the source's own rate never gains back a
    // late picture's lateness.
    auto interval = std::chrono::nanoseconds(1000000000LL / fps);
    auto allowed = due - 2 * base::Duration(interval);
    if (handed[1] != base::TimePoint{})
      allowed = std::max(allowed, handed[1] + base::Duration(interval));
    if (clock.Now() < allowed) {
      if (auto err = clock.SleepUntil(c, allowed)) return err;
    }
    base::Duration wait = (kept && repeats > 0)
                              ? base::Duration(interval)
                              : base::Duration(wantCursor ? idleWaitCursor : idleWait);
    base::TimePoint encoderFree{};
    {
      std::unique_lock<std::mutex> l(mu);
      auto since = clock.Now();
      while (jobs.Size() > 0 && !c.IsDone() && clock.Now() - since < interval)
        jobTaken.wait_for(l, 2ms);
      if (jobs.Size() == 0 && encoding != base::TimePoint{} && rate.encoderBehind())
        encoderFree = encoding + rate.encodeTime();
    }
    // While the encoder falls behind the frame rate, so that a picture grabbed at once would
    // wait out most of an encode, the next one is grabbed as late as lets it be ready when
    // the encoder is: the encode then starts on a picture as new as it can be. The margin
    // covers a grab slower than the usual; it never waits longer than an interval. An encoder
    // that keeps the pace takes each picture as it comes.
    if (encoderFree != base::TimePoint{}) {
      auto start = std::min(encoderFree - grabTime - grabTime / 2 - grabMargin,
                            clock.Now() + base::Duration(interval));
      if (clock.Now() < start) {
        if (auto err = clock.SleepUntil(c, start)) return err;
      }
    }
    auto asked = clock.Now();
    std::shared_ptr<const rawPicture> pic;
    if (sharing) {
      // The source's own picture is kept: no copy on the way to the encoder.
      auto [shared, perr] = sharing->sharedPicture(edge, fps, wait);
      if (perr) return perr;
      if (shared) {
        if (!valid(*shared)) return ErrDesktopUnavailable;
        sharedHeld++;
        const rawPicture* at = shared.get();
        pic = std::shared_ptr<const rawPicture>(
            at, [this, keep = std::move(shared)](const rawPicture*) mutable {
              keep.reset();
              sharedHeld--;
            });
      }
    } else {
      auto [got, perr] = o.source->picture(edge, fps, wait);
      if (perr) return perr;
      if (got) {
        if (!valid(*got)) return ErrDesktopUnavailable;
        pic = pool.copy(*got);
      }
    }
    if (pic) grabTime += (clock.Now() - asked - grabTime) / 4;
    job j;
    if (pic) {
      kept = std::move(pic);
      keptNumber++;
      repeats = repeatsPerPicture;
    } else {
      if (!kept || repeats == 0) continue;
      repeats--;
      j.repeat = true;
    }
    j.pic = kept;
    j.number = keptNumber;
    if (screens) {
      j.list = screens->screens();
      j.origin = screens->origin();
    }
    j.size = o.source->bounds();
    // Since the next picture is asked for ahead of the even pace, the time a picture takes to
    // arrive does not add up: a source that delivers exactly fps pictures a second loses none.
    auto grabbed = clock.Now();
    due = std::max(due, grabbed) + interval;
    handed[1] = handed[0];
    handed[0] = grabbed;
    {
      std::lock_guard<std::mutex> l(mu);
      pending++;
    }
    if (!jobs.TrySend(j)) {
      // The waiting picture is dropped for this newer one. The capture is the only sender:
      // once the waiting picture is out of the way (dropped here, or taken by the encoder
      // meanwhile) there is room.
      if (jobs.TryRecv()) {
        std::lock_guard<std::mutex> l(mu);
        pending--;
      }
      if (auto err = jobs.Send(c, std::move(j))) return err;
    }
  }
}

base::Error liveHost::impl::encodeStage(const base::Context& c) {
  threadPriority raised;  // before the encoder, whose worker threads take it over
  std::unique_ptr<liveEncoder> enc =
      o.encoder ? o.encoder(o.speed, o.threads) : std::make_unique<vpxEncoder>(o.speed, o.threads);
  if (!enc) return ErrVideoCodec;
  base::ScopeExit closeEncoder([&] { enc->close(); });
  bool firstFrame = true;
  base::TimePoint lastStart{};
  uint32_t seq = 0;
  uint64_t lastNumber = 0;
  int smallCount = 0;
  for (;;) {
    auto [j, jerr] = jobs.Recv(c);
    if (jerr) return c.IsDone() ? c.Err() : jerr;
    {
      std::lock_guard<std::mutex> l(mu);  // the capture is waiting or will see the room
    }
    jobTaken.notify_all();
    int fps, kbps, minQ, maxQ;
    {
      std::lock_guard<std::mutex> l(mu);
      fps = rate.fps();
      kbps = rate.kbps();
      std::tie(minQ, maxQ) = rate.quantizers();
    }
    auto interval = std::chrono::nanoseconds(1000000000LL / fps);
    auto started = clock.Now();
    {
      std::lock_guard<std::mutex> l(mu);
      encoding = started;
    }
    base::Duration duration =
        firstFrame ? base::Duration(3 * interval)
                   : std::clamp<base::Duration>(started - lastStart, interval / 2, 3 * interval);
    firstFrame = false;
    lastStart = started;
    auto [f, eerr] = enc->encode(*j.pic, kbps, minQ, maxQ, duration);
    if (eerr) return eerr;
    if (f.bytes.empty()) {
      std::lock_guard<std::mutex> l(mu);
      encoding = {};
      pending--;
      continue;
    }
    auto encodeTime = clock.Now() - started;
    if (j.number != lastNumber) {
      lastNumber = j.number;
      smallCount = 0;
    }
    if (j.repeat) {
      if (f.bytes.size() <= smallRepeat) {
        if (++smallCount >= smallRepeatsToStop) {
          std::lock_guard<std::mutex> l(mu);
          repeatsEnded = j.number;
        }
      } else {
        smallCount = 0;
      }
    }
    seq++;
    base::Bytes header(frameHeaderSize);
    putFrameHeader(header.data(), {seq, f.key, uint16_t(std::clamp(j.size.x, 0, 65535)),
                                   uint16_t(std::clamp(j.size.y, 0, 65535)), uint16_t(j.pic->w),
                                   uint16_t(j.pic->h)});
    base::Bytes body(f.bytes.begin(), f.bytes.end());
    size_t bytes = body.size();
    {
      // A display list the viewer has not seen goes ahead of the frame.
      std::lock_guard<std::mutex> l(listMu);
      if (j.list) {
        if (auto err = listRule(c, *j.list)) return err;
      }
    }
    {
      std::lock_guard<std::mutex> l(mu);
      rectMin = j.origin;
      rectMax = {j.origin.x + j.size.x, j.origin.y + j.size.y};
      auto now = clock.Now();
      rate.encoded(encodeTime, now);
      rate.sent(seq, int64_t(bytes) + 18, now);
      encoding = {};
      pending--;
    }
    if (auto err = send(c, kindFrame, std::move(header), std::move(body))) return err;
    framesSent++;
    if (o.onFrame) {
      o.onFrame({seq, f.key, j.repeat, j.pic->w, j.pic->h, bytes, encodeTime, kbps, fps});
    }
  }
}

base::Error liveHost::impl::writeStage(const base::Context& c) {
  for (;;) {
    auto [r, err] = out.Recv(c);
    if (err) return c.IsDone() ? c.Err() : err;
    if (auto werr = record(stream, r.kind, {r.head, r.body})) return werr;
  }
}

base::Error liveHost::impl::reader(const base::Context& c) {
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
        std::lock_guard<std::mutex> l(mu);
        rate.acked(base::GetU32(rec.body.data()), now);
      }
      ack.TrySend(1);
    } else if (rec.kind == kindWish) {
      auto w = decodeWish(rec.body);
      if (!w) return ErrInvalidDesktopData;
      {
        std::lock_guard<std::mutex> l(mu);
        cursorWanted = w->Cursor;
        wanted = w->Screen;
        Wish forRate = *w;
        if (forRate.Picture.empty()) forRate.Picture = o.mode;
        rate.wish(forRate);
      }
      start.Fire();
    } else if (o.hands) {
      if (now >= nextCheck) {
        if (!o.allowed()) return ErrDesktopUnavailable;
        nextCheck = now + inputPermissionEvery;
      }
      point mn, mx;
      {
        std::lock_guard<std::mutex> l(mu);
        mn = rectMin;
        mx = rectMax;
        if (rec.kind == kindPointerInput && rec.body.size() == 12) {
          viewer = {base::GetU16(rec.body.data() + 4), base::GetU16(rec.body.data() + 6)};
          moved = now;
        }
      }
      auto aerr = applyInput(rec.kind, rec.body, mn, mx, *o.hands);
      if (base::Is(aerr, ErrInvalidDesktopData)) return aerr;
    }
  }
}

}  // namespace attended
