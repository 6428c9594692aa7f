#include "agent/attended/live/host.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "agent/attended/testing/live.h"
#include "base/bytes.h"
#include "base/scope.h"
#include "platform/fake/computer_name.h"
#include "platform/fake/recording_poster.h"
#include "platform/fake/synthetic_capture.h"

namespace attended {
namespace {

using namespace std::chrono_literals;
using testing::sessionPipe;
using testing::task;

// The host half on the synthetic desktop, with a scripted viewer on the other end.
struct hostFixture {
  std::shared_ptr<platform::SyntheticCapture> cap;
  std::unique_ptr<liveCapture> source;
  std::shared_ptr<platform::RecordingPoster> poster = std::make_shared<platform::RecordingPoster>();
  std::shared_ptr<testing::pipeStream> hostEnd, viewerEnd;
  base::Context ctx;
  base::CancelFunc cancel;
  std::atomic<bool> allowed{true};
  std::unique_ptr<task> host;

  explicit hostFixture(std::vector<platform::Display> displays = {platform::Display{1, 0, 0, 640,
                                                                                    400, 1}},
                       bool viewOnly = false, PictureMode mode = "") {
    cap = std::make_shared<platform::SyntheticCapture>(
        platform::SyntheticOptions{.displays = displays});
    source = std::make_unique<liveCapture>(cap);
    EXPECT_TRUE(source->open());
    std::tie(hostEnd, viewerEnd) = sessionPipe();
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    liveOptions o;
    o.source = source.get();
    if (!viewOnly) o.hands = std::make_shared<handsOf>(std::make_shared<input::Hands>(poster));
    o.allowed = [this] { return allowed.load(); };
    o.mode = mode;
    o.hello = Hello{"Test Host", "macOS", viewOnly};
    o.speed = 9;
    o.threads = 2;
    host = std::make_unique<task>([this, o] { return shareLive(ctx, *hostEnd, o); });
    (void)viewerEnd->SetReadDeadline(base::SteadyClock::now() + 20s);
  }
  ~hostFixture() {
    cancel();
    (void)host->wait();
  }

  struct rec {
    uint8_t kind = 0;
    base::Bytes body;
  };
  rec read() {
    auto [r, err] = readRecord(*viewerEnd, liveViewerReadLimit);
    EXPECT_FALSE(err) << err.Message();
    if (err) return {};
    return {r.kind, base::Bytes(r.body.begin(), r.body.end())};
  }
  // Reads until a record of the kind comes; acknowledges frames on the way.
  rec until(uint8_t kind) {
    for (;;) {
      auto r = read();
      if (r.kind == 0) return r;
      if (r.kind == kindFrame && kind != kindFrame) ack(base::GetU32(r.body.data()));
      if (r.kind == kind) return r;
    }
  }
  void send(uint8_t kind, base::Bytes body) { EXPECT_FALSE(record(*viewerEnd, kind, {body})); }
  void ack(uint32_t seq) {
    base::Bytes b;
    base::AppendU32(b, seq);
    send(kindAck, b);
  }
  void wish(Wish w) {
    auto j = encodeWish(w);
    send(kindWish, base::Bytes(j.begin(), j.end()));
  }
};

base::Bytes pointerInput(uint8_t action, uint8_t button, uint8_t count, int x, int y) {
  base::Bytes b = {action, button, count, 0};
  base::AppendU16(b, uint16_t(x));
  base::AppendU16(b, uint16_t(y));
  base::AppendU16(b, 0);
  base::AppendU16(b, 0);
  return b;
}

TEST(LiveHost, GreetsAtOnceAndStreamsWithoutAWish) {
  hostFixture f;
  auto hello = f.read();
  ASSERT_EQ(hello.kind, kindHello);
  auto h = decodeHello(hello.body);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Name, "Test Host");
  EXPECT_EQ(h->Files, 0);  // nothing offered yet
  uint32_t last = 0;
  for (int i = 0; i < 5; i++) {
    auto r = f.until(kindFrame);
    auto fh = parseFrameHeader(r.body);
    ASSERT_TRUE(fh);
    EXPECT_EQ(fh->seq, last + 1);
    EXPECT_EQ(fh->key, i == 0);
    EXPECT_EQ(fh->sourceW, 640);
    EXPECT_EQ(fh->sourceH, 400);
    EXPECT_EQ(fh->pictureW, 640);
    last = fh->seq;
    f.ack(fh->seq);
  }
  f.cancel();
  EXPECT_TRUE(base::Is(f.host->wait(), base::ErrCanceled));
}

TEST(LiveHost, MalformedControlRecordsEndTheSession) {
  struct {
    const char* what;
    uint8_t kind;
    base::Bytes body;
  } cases[] = {
      {"ack of 3 bytes", kindAck, {0, 0, 1}},
      {"ack of 5 bytes", kindAck, {0, 0, 0, 1, 0}},
      {"wish that is no JSON", kindWish, {'{'}},
      {"wish with an unknown mode", kindWish,
       base::Bytes{'{', '"', 'p', 'i', 'c', 't', 'u', 'r', 'e', '"', ':', '"', 'x', '"', '}'}},
      {"key record of 5 bytes", kindKeyInput, {0, 0, 0, 4, 0}},
      {"pointer record of 11 bytes", kindPointerInput, base::Bytes(11, 0)},
  };
  for (auto& c : cases) {
    hostFixture f;
    f.read();
    f.send(c.kind, c.body);
    EXPECT_TRUE(base::Is(f.host->wait(), ErrInvalidDesktopData)) << c.what;
  }
  // A record over the host's read limit.
  hostFixture f;
  f.read();
  f.send(kindTextInput, base::Bytes(65536, 'a'));
  EXPECT_TRUE(base::Is(f.host->wait(), ErrInvalidDesktopData));
}

TEST(LiveHost, InputReachesTheHandsInOrderAndViewOnlyIgnoresIt) {
  for (bool viewOnly : {false, true}) {
    hostFixture f({platform::Display{1, 0, 0, 640, 400, 1}}, viewOnly);
    f.read();
    f.wish({0, "", false, 4096, 0});
    f.send(kindPointerInput, pointerInput(0, 0, 0, 10, 20));
    f.send(kindPointerInput, pointerInput(1, 0, 1, 10, 20));
    f.send(kindPointerInput, pointerInput(2, 0, 0, 10, 20));
    f.send(kindTextInput, {'h', 'i'});
    f.send(kindKeyInput, {0, 0, 0, 40});
    f.send(kindPointerInput, pointerInput(0, 0, 0, 9999, 9999));  // clamped to the display
    std::vector<std::string> want = {"move 10,20 m0",           "button 0 down 10,20 x1 m0",
                                     "button 0 up 10,20 x1 m0", "text hi",
                                     "key 40 down m0",          "key 40 up m0",
                                     "move 639,399 m0"};
    if (viewOnly) {
      // The records are read and ignored: the session goes on and frames keep coming.
      f.until(kindFrame);
      f.until(kindFrame);
      EXPECT_EQ(f.poster->Count(), 0u);
      EXPECT_FALSE(f.host->done());
    } else {
      EXPECT_TRUE(testing::eventually([&] { return f.poster->Count() >= want.size(); }));
      EXPECT_EQ(f.poster->Strings(), want);
    }
    f.cancel();
    (void)f.host->wait();
  }
}

TEST(LiveHost, HandsLetGoWhenTheSessionEnds) {
  hostFixture f;
  f.read();
  f.send(kindPointerInput, pointerInput(1, 1, 0, 5, 5));
  f.send(kindKeyInput, {1, 0, 0, 225});
  ASSERT_TRUE(testing::eventually([&] { return f.poster->Count() >= 3; }));
  f.cancel();
  (void)f.host->wait();
  auto got = f.poster->Strings();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[3], "button 1 up 5,5 x1 m1");
  EXPECT_EQ(got[4], "key 225 up m0");
}

TEST(LiveHost, DisplayListAndSwitching) {
  hostFixture f;
  f.read();
  f.wish({0, "", false, 4096, 0});
  // One display: frames, never a list.
  for (int i = 0; i < 3; i++) {
    auto r = f.read();
    EXPECT_EQ(r.kind, kindFrame);
    if (r.kind == kindFrame) f.ack(base::GetU32(r.body.data()));
  }
  // A second display appears: the list follows within about a second.
  f.cap->SetDisplays(
      {platform::Display{1, 0, 0, 640, 400, 1}, platform::Display{2, 640, 0, 800, 600, 1}});
  auto list = f.until(kindScreens);
  auto s = decodeScreens(list.body);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->All.size(), 2u);
  EXPECT_EQ(s->Shown, 1u);
  EXPECT_TRUE(s->All[0].Main);
  // A wish for display 2: the new list comes before the first frame of that display.
  f.wish({0, "", false, 4096, 2});
  for (;;) {
    auto r = f.read();
    ASSERT_NE(r.kind, 0);
    if (r.kind == kindScreens) {
      auto s2 = decodeScreens(r.body);
      ASSERT_TRUE(s2);
      if (s2->Shown == 2) break;
    }
    ASSERT_EQ(r.kind, kindFrame);
    auto fh = parseFrameHeader(r.body);
    EXPECT_EQ(fh->sourceW, 640);  // still display 1 before the list
    f.ack(fh->seq);
  }
  auto r = f.until(kindFrame);
  auto fh = parseFrameHeader(r.body);
  ASSERT_TRUE(fh);
  EXPECT_EQ(fh->sourceW, 800);
  EXPECT_EQ(fh->sourceH, 600);
  EXPECT_TRUE(fh->key);  // a new picture size starts a new stream
  EXPECT_EQ(f.cap->Opened(), 2u);
}

TEST(LiveHost, WithdrawnPermissionEndsTheSession) {
  hostFixture f;
  f.read();
  f.wish({});
  f.until(kindFrame);
  f.allowed = false;
  EXPECT_TRUE(base::Is(f.host->wait(), ErrDesktopUnavailable));
}

TEST(LiveHost, NoFramesWithoutAcknowledgements) {
  hostFixture f;
  f.read();
  f.wish({0, "motion", false, 4096, 0});
  // At 60 frames a second and no delay known the window is 3 frames: those come (however
  // slowly the machine encodes them), then nothing more for a second.
  int frames = 0;
  (void)f.viewerEnd->SetReadDeadline(base::SteadyClock::now() + 20s);
  while (frames < 3) {
    auto [r, err] = readRecord(*f.viewerEnd, liveViewerReadLimit);
    ASSERT_FALSE(err) << err.Message();
    if (r.kind == kindFrame) frames++;
  }
  (void)f.viewerEnd->SetReadDeadline(base::SteadyClock::now() + 1s);
  for (;;) {
    auto [r, err] = readRecord(*f.viewerEnd, liveViewerReadLimit);
    if (err) {
      EXPECT_TRUE(err.Timeout());
      break;
    }
    if (r.kind == kindFrame) frames++;
  }
  EXPECT_EQ(frames, 3);
  EXPECT_FALSE(f.host->done());
}

TEST(LiveHost, CursorAndPointerWhenTheViewerDrawsTheCursor) {
  hostFixture f;
  f.read();
  f.wish({0, "", true, 4096, 0});
  auto cur = f.until(kindCursor);
  auto c = decodeCursor(cur.body);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Width, 12);
  EXPECT_EQ(std::string(c->PNG.begin() + 1, c->PNG.begin() + 4), "PNG");
  auto ptr = f.until(kindPointer);
  ASSERT_EQ(ptr.body.size(), 5u);
  EXPECT_EQ(base::GetU16(ptr.body.data()), 320);  // the synthetic pointer starts in the middle
  EXPECT_EQ(base::GetU16(ptr.body.data() + 2), 200);
  EXPECT_EQ(ptr.body[4], 1);
  // A move of the pointer is reported again.
  f.cap->SetPointer(700, 100);  // off the display
  auto off = f.until(kindPointer);
  EXPECT_EQ(base::GetU16(off.body.data()), 700);
  EXPECT_EQ(off.body[4], 0);
}

// A clock whose sleeps pass at once: a sleep moves it to the sleep's end.
class steppingClock final : public base::Clock {
 public:
  base::TimePoint Now() override {
    std::lock_guard<std::mutex> l(mu_);
    return now_;
  }
  base::Error SleepUntil(const base::Context& ctx, base::TimePoint t) override {
    std::lock_guard<std::mutex> l(mu_);
    if (t > now_) now_ = t;
    return ctx.Err();
  }
  int64_t UnixMilli() override { return 0; }
  void advance(base::Duration d) {
    std::lock_guard<std::mutex> l(mu_);
    now_ += d;
  }

 private:
  std::mutex mu_;
  base::TimePoint now_ = base::TimePoint(std::chrono::hours(1));
};

// A source that takes 2 ms to hand over each picture.
class slowSource final : public liveSource {
 public:
  slowSource(liveSource& inner, steppingClock& clock) : inner_(inner), clock_(clock) {}
  point bounds() override { return inner_.bounds(); }
  void close() override { inner_.close(); }
  base::Result<std::optional<rawPicture>> picture(int edge, int fps, base::Duration wait) override {
    auto r = inner_.picture(edge, fps, wait);
    if (r.value) clock_.advance(2ms);
    return r;
  }

 private:
  liveSource& inner_;
  steppingClock& clock_;
};

TEST(LiveHost, FramesKeepTheSourcesRateWhenPicturesTakeTimeToArrive) {
  // The desktop offers 60 pictures a second and each takes 2 ms to reach the sender: pacing by
  // one interval after each start would lose a picture every eight or nine frames.
  steppingClock clock;
  auto cap = std::make_shared<platform::SyntheticCapture>(
      platform::SyntheticOptions{.displays = {{1, 0, 0, 320, 200, 1}}, .clock = &clock});
  liveCapture inner(cap, clock);
  ASSERT_TRUE(inner.open());
  slowSource source(inner, clock);
  auto [hostEnd, viewerEnd] = sessionPipe();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::mutex mu;
  std::vector<base::TimePoint> sentAt;
  liveOptions o;
  o.source = &source;
  o.mode = "motion";
  o.speed = 9;
  o.threads = 1;
  o.clock = &clock;
  o.onFrame = [&](const sentFrameInfo&) {
    std::lock_guard<std::mutex> l(mu);
    sentAt.push_back(clock.Now());
  };
  {
    auto w = encodeWish({0, "motion", false, 4096, 0});
    ASSERT_FALSE(record(*viewerEnd, kindWish, {base::AsBytes(w)}));
  }
  task host([&, he = hostEnd] { return shareLive(ctx, *he, o); });
  // The viewer acknowledges every frame at once.
  (void)viewerEnd->SetReadDeadline(base::SteadyClock::now() + 60s);
  for (;;) {
    auto [r, err] = readRecord(*viewerEnd, liveViewerReadLimit);
    ASSERT_FALSE(err) << err.Message();
    if (r.kind == kindFrame) {
      ASSERT_FALSE(record(*viewerEnd, kindAck, {r.body.subspan(0, 4)}));
    }
    std::lock_guard<std::mutex> l(mu);
    if (!sentAt.empty() && sentAt.back() - sentAt.front() >= 4s) break;
  }
  cancel();
  (void)host.wait();
  std::lock_guard<std::mutex> l(mu);
  auto from = sentAt.front() + 1s;
  int inWindow = 0;
  for (auto t : sentAt) inWindow += t >= from && t < from + 2s;
  EXPECT_GE(inWindow, 119);
  EXPECT_LE(inWindow, 121);
}

// An encoder whose frames carry the picture's number; its failAt-th call fails (0: never).
class stampEncoder final : public liveEncoder {
 public:
  stampEncoder(int failAt, std::atomic<bool>& closed) : failAt_(failAt), closed_(closed) {}
  void close() override { closed_ = true; }
  base::Result<frame> encode(const rawPicture& p, int, int, int, base::Duration) override {
    if (++calls_ == failAt_) return {{}, ErrVideoCodec};
    out_.assign(700, 0);
    std::memcpy(out_.data(), p.y.data(), 4);
    return frame{out_, calls_ == 1};
  }

 private:
  int failAt_, calls_ = 0;
  std::atomic<bool>& closed_;
  base::Bytes out_;
};

// A desktop that draws a new picture at exactly 60 a second on the clock and keeps only the
// newest; asked before the next one is drawn, it hands it over the moment it is. The stallAt-th
// picture it hands over takes `stall` longer to arrive, as a grab that stalled would. It notes
// when each picture it handed over was drawn and when it was handed over.
class exactRateSource final : public liveSource {
 public:
  static constexpr base::Duration period = std::chrono::nanoseconds(1000000000LL / 60);
  exactRateSource(steppingClock& clock, int stallAt, base::Duration stall)
      : clock_(clock), stallAt_(stallAt), stall_(stall), start_(clock.Now()) {
    plane_.assign(64 * 48 * 3 / 2, 0x80);
  }
  point bounds() override { return {64, 48}; }
  void close() override {}
  base::Result<std::optional<rawPicture>> picture(int, int, base::Duration wait) override {
    auto now = clock_.Now();
    int64_t newest = (now - start_) / period;
    if (newest <= taken_) {
      auto next = start_ + (taken_ + 1) * period;
      if (next > now + wait) {
        (void)clock_.SleepUntil(base::Background(), now + wait);
        return std::optional<rawPicture>();
      }
      (void)clock_.SleepUntil(base::Background(), next);
      newest = taken_ + 1;
    }
    taken_ = newest;
    if (++handedOver_ == stallAt_) clock_.advance(stall_);
    drawn.push_back(start_ + newest * period);
    handed.push_back(clock_.Now());
    base::PutU32(plane_.data(), uint32_t(newest));
    rawPicture p;
    p.w = 64;
    p.h = 48;
    p.yRow = 64;
    p.cRow = 64;
    p.y = base::ByteView(plane_.data(), 64 * 48);
    p.uv = base::ByteView(plane_.data() + 64 * 48, 64 * 24);
    return std::optional<rawPicture>(p);
  }
  std::vector<base::TimePoint> drawn, handed;

 private:
  steppingClock& clock_;
  int stallAt_;
  base::Duration stall_;
  base::TimePoint start_;
  int64_t taken_ = -1;
  int handedOver_ = 0;
  base::Bytes plane_;
};

TEST(LiveHost, OneLatePictureDoesNotDelayTheLaterOnes) {
  // The desktop draws at exactly the session's 60 frames a second, and one picture comes late:
  // the pictures after it are again taken the moment they are drawn, not held to a phase of
  // the pace; the pace still gives at most two pictures within one interval and about 60 a
  // second.
  struct kase {
    const char* name;
    base::Duration stall;
  } cases[] = {
      {"half an interval", 8ms},
      {"an interval and a half", 25ms},
      {"over two intervals", 40ms},
      {"six intervals", 100ms},
  };
  const auto interval = exactRateSource::period;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    steppingClock clock;
    exactRateSource source(clock, 30, k.stall);
    auto [hostEnd, viewerEnd] = sessionPipe();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::atomic<int> frames{0};
    liveOptions o;
    o.source = &source;
    o.mode = "motion";
    o.clock = &clock;
    // An encoder that takes no time on the clock: a real one's time would show on it whenever
    // the capture's sleeps move the clock meanwhile, and on a slow machine the host would then
    // wait for an encoder it takes to be behind, which is not what this test is about.
    std::atomic<bool> closed{false};
    o.encoder = [&](int, int) { return std::make_unique<stampEncoder>(0, closed); };
    o.onFrame = [&](const sentFrameInfo&) { frames++; };
    {
      auto w = encodeWish({0, "motion", false, 4096, 0});
      ASSERT_FALSE(record(*viewerEnd, kindWish, {base::AsBytes(w)}));
    }
    task host([&, he = hostEnd] { return shareLive(ctx, *he, o); });
    (void)viewerEnd->SetReadDeadline(base::SteadyClock::now() + 60s);
    while (frames.load() < 150) {
      auto [r, err] = readRecord(*viewerEnd, liveViewerReadLimit);
      ASSERT_FALSE(err) << err.Message();
      if (r.kind == kindFrame) {
        ASSERT_FALSE(record(*viewerEnd, kindAck, {r.body.subspan(0, 4)}));
      }
    }
    cancel();
    (void)host.wait();
    const auto& drawn = source.drawn;
    const auto& handed = source.handed;
    ASSERT_GE(handed.size(), 120u);
    // From the third picture after the late one on, each is taken within 2 ms of its drawing.
    base::Duration worst{};
    size_t worstAt = 0;
    for (size_t i = 33; i < handed.size(); i++) {
      if (handed[i] - drawn[i] > worst) {
        worst = handed[i] - drawn[i];
        worstAt = i;
      }
    }
    EXPECT_LE(worst, 2ms) << "picture " << worstAt << " was taken "
                          << std::chrono::duration<double, std::milli>(worst).count()
                          << " ms after it was drawn";
    for (size_t i = 0; i + 2 < handed.size(); i++)
      EXPECT_GE(handed[i + 2] - handed[i], interval)
          << "three pictures within an interval at " << i;
    // On average no more than the frame rate: the late picture's time is made up by the one
    // after it, and no more.
    auto span = handed.back() - handed.front();
    EXPECT_LE(double(handed.size() - 1), double(span / interval) + 2.0);
  }
}

// A source with a new picture on every call, its number in the first luma bytes; after
// failAfter pictures (0: never) it reports the capture lost.
const base::Error errCaptureLost = base::NewError("capture lost");
class countingSource final : public liveSource {
 public:
  explicit countingSource(int failAfter = 0) : failAfter_(failAfter) {
    for (auto& b : planes_) b.assign(64 * 48 + 2 * 32 * 24, 0x80);
  }
  point bounds() override { return {64, 48}; }
  void close() override {}
  base::Result<std::optional<rawPicture>> picture(int, int, base::Duration) override {
    if (failAfter_ > 0 && handed_ == failAfter_) return {std::nullopt, errCaptureLost};
    auto& b = planes_[handed_ % 2];
    handed_++;
    base::PutU32(b.data(), uint32_t(handed_));
    rawPicture p;
    p.w = 64;
    p.h = 48;
    p.yRow = 64;
    p.cRow = 32;
    p.y = base::ByteView(b.data(), 64 * 48);
    p.u = base::ByteView(b.data() + 64 * 48, 32 * 24);
    p.v = base::ByteView(b.data() + 64 * 48 + 32 * 24, 32 * 24);
    return std::optional<rawPicture>(p);
  }

 private:
  int failAfter_;
  int handed_ = 0;
  base::Bytes planes_[2];
};

// The same pictures shared: copied once into buffers of a pool of its own, which the host keeps
// as they are.
class sharedCountingSource final : public liveSource, public sharingSource {
 public:
  explicit sharedCountingSource(int failAfter) : inner_(failAfter) {}
  point bounds() override { return inner_.bounds(); }
  void close() override {}
  base::Result<std::optional<rawPicture>> picture(int edge, int fps, base::Duration wait) override {
    return inner_.picture(edge, fps, wait);
  }
  base::Result<std::shared_ptr<const rawPicture>> sharedPicture(int edge, int fps,
                                                                base::Duration wait) override {
    shared++;
    auto [p, err] = inner_.picture(edge, fps, wait);
    if (err || !p) return {nullptr, err};
    return pool_.copy(*p);
  }
  std::atomic<int> shared{0};

 private:
  countingSource inner_;
  picturePool pool_;
};

TEST(LiveHost, PipelineKeepsOrderAndEndsCleanly) {
  enum class ending { sessionEnd, sourceLost, encoderFails, viewerGone };
  struct {
    const char* name;
    ending how;
    int failAfter, failAt;
    base::Error want;
  } cases[] = {
      {"session end", ending::sessionEnd, 0, 0, base::ErrCanceled},
      {"source lost", ending::sourceLost, 40, 0, errCaptureLost},
      {"encoder failure", ending::encoderFails, 0, 40, ErrVideoCodec},
      {"viewer gone", ending::viewerGone, 0, 0, {}},
  };
  for (bool sharing : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (sharing ? ", shared pictures" : ", copied pictures"));
      countingSource copied(c.failAfter);
      sharedCountingSource shared(c.failAfter);
      std::atomic<bool> closed{false};
      auto [hostEnd, viewerEnd] = sessionPipe();
      auto [ctx, cancel] = base::WithCancel(base::Background());
      liveOptions o;
      o.source = sharing ? static_cast<liveSource*>(&shared) : &copied;
      o.mode = "motion";
      o.encoder = [&](int, int) { return std::make_unique<stampEncoder>(c.failAt, closed); };
      liveHost host(ctx, *hostEnd, o);
      task running([&] { return host.run(); });
      ASSERT_FALSE(
          record(*viewerEnd, kindWish, {base::AsBytes(encodeWish({0, "motion", false, 4096, 0}))}));
      // The viewer acknowledges every frame; frames come in order, one sequence number after
      // the other, each from a newer picture than the one before.
      uint32_t lastSeq = 0, lastPicture = 0;
      int frames = 0;
      for (;;) {
        (void)viewerEnd->SetReadDeadline(base::SteadyClock::now() + 200ms);
        auto [r, err] = readRecord(*viewerEnd, liveViewerReadLimit);
        if (err) {
          ASSERT_TRUE(err.Timeout()) << err.Message();
          if (running.done()) break;
          continue;
        }
        if (r.kind != kindFrame) continue;
        auto fh = parseFrameHeader(r.body);
        ASSERT_TRUE(fh);
        EXPECT_EQ(fh->seq, lastSeq + 1);
        lastSeq = fh->seq;
        uint32_t picture = base::GetU32(r.body.data() + frameHeaderSize);
        EXPECT_GT(picture, lastPicture);
        lastPicture = picture;
        frames++;
        ASSERT_FALSE(record(*viewerEnd, kindAck, {r.body.subspan(0, 4)}));
        if (frames == 40 && c.how == ending::sessionEnd) cancel();
        if (frames == 40 && c.how == ending::viewerGone) (void)viewerEnd->Close();
        if (c.how == ending::viewerGone && frames == 40) break;
      }
      auto err = running.wait();
      if (c.want) {
        EXPECT_TRUE(base::Is(err, c.want)) << err.Message();
      } else {
        EXPECT_TRUE(err) << "the session ends with the stream's error";
      }
      EXPECT_GE(frames, 36);
      EXPECT_EQ(host.picturesHeld(), 0);
      if (sharing) {
        EXPECT_GT(shared.shared.load(), 0) << "the host takes the shared pictures";
      }
      EXPECT_TRUE(closed.load());
      cancel();
    }
}

// Forwards to a source and notes the nice value of the thread that asks for pictures.
class niceSource final : public liveSource {
 public:
  explicit niceSource(liveSource& inner) : inner_(inner) {}
  point bounds() override { return inner_.bounds(); }
  void close() override { inner_.close(); }
  base::Result<std::optional<rawPicture>> picture(int edge, int fps, base::Duration wait) override {
    nice = getpriority(PRIO_PROCESS, id_t(gettid()));
    return inner_.picture(edge, fps, wait);
  }
  std::atomic<int> nice{99};

 private:
  liveSource& inner_;
};

TEST(LiveHost, CaptureAndEncoderRaiseTheirPriorityOnlyWithinTheNiceLimit) {
  // The nice limit (RLIMIT_NICE) alone decides how far the capture and the encoder raise
  // their priority, even for root; the caller's thread keeps its own.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NICE, &saved), 0);
  base::ScopeExit restore([&] { (void)setrlimit(RLIMIT_NICE, &saved); });
  int base = getpriority(PRIO_PROCESS, id_t(gettid()));
  if (base < -15) GTEST_SKIP() << "the test runs at nice " << base;
  struct {
    rlim_t limit;
    int want;
  } cases[] = {{0, base}, {rlim_t(20 - (base - 2)), base - 2}, {40, base - 5}};
  for (auto c : cases) {
    SCOPED_TRACE(c.limit);
    rlimit lim = saved;
    lim.rlim_cur = c.limit;
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < c.limit) lim.rlim_max = c.limit;
    if (setrlimit(RLIMIT_NICE, &lim) != 0) {
      GTEST_SKIP() << "the nice limit cannot be raised to " << c.limit << " here";
    }
    countingSource counting;
    niceSource source(counting);
    std::atomic<bool> closed{false};
    std::atomic<int> encoderNice{99};
    auto [hostEnd, viewerEnd] = sessionPipe();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    liveOptions o;
    o.source = &source;
    o.mode = "motion";
    o.encoder = [&](int, int) {
      encoderNice = getpriority(PRIO_PROCESS, id_t(gettid()));
      return std::make_unique<stampEncoder>(0, closed);
    };
    liveHost host(ctx, *hostEnd, o);
    task running([&] { return host.run(); });
    ASSERT_FALSE(
        record(*viewerEnd, kindWish, {base::AsBytes(encodeWish({0, "motion", false, 4096, 0}))}));
    for (int frames = 0; frames < 3;) {
      (void)viewerEnd->SetReadDeadline(base::SteadyClock::now() + 10s);
      auto [r, err] = readRecord(*viewerEnd, liveViewerReadLimit);
      ASSERT_FALSE(err) << err.Message();
      if (r.kind != kindFrame) continue;
      frames++;
      ASSERT_FALSE(record(*viewerEnd, kindAck, {r.body.subspan(0, 4)}));
    }
    cancel();
    (void)running.wait();
    EXPECT_EQ(encoderNice.load(), c.want);
    EXPECT_EQ(source.nice.load(), c.want);
    EXPECT_EQ(getpriority(PRIO_PROCESS, id_t(gettid())), base);
  }
}

TEST(LiveHost, DeviceName) {
  struct {
    const char* computer;
    const char* host;
    const char* want;
  } cases[] = {{"", "studio-mac.local", "studio mac"},
               {" Anna's Mac ", "x", "Anna's Mac"},
               {"", "box.lan", "box"},
               {"", "", ""},
               {"\x01", "a-b-c.home", "a b c"}};
  for (auto c : cases) {
    platform::FakeComputerNames n(c.computer, c.host);
    EXPECT_EQ(attended::DeviceName(n), c.want) << c.host;
  }
}

}  // namespace
}  // namespace attended
