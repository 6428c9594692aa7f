/*
 * Checks sharing a screen as still pictures, from the arithmetic of frame pacing and input checks
 * up to whole sessions over a pipe. In the session cases, share or the viewer loop runs in a task
 * of its own while the body plays the other end, the desktop or the user. Scripted desktops feed
 * pictures in and record the qualities and events they were given, under a mutex because both
 * threads touch them. Timing cases use a fake clock that a helper thread moves on, so send times
 * are exact. Tasks hold references to locals of the body, so each session has to be ended and
 * waited for before those locals go.
 */
#include "agent/attended/live/still.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "agent/attended/live/capture.h"
#include "agent/attended/live/screen_session.h"
#include "agent/attended/live/viewer.h"
#include "agent/attended/testing/live.h"
#include "agent/attended/testing/still.h"
#include "base/bytes.h"
#include "platform/fake/recording_poster.h"
#include "platform/fake/synthetic_capture.h"

namespace attended {
namespace {

using namespace std::chrono_literals;
using testing::sessionPipe;
using testing::task;

// Leaves the button, key, text and step fields at their defaults; callers fill in the ones their
// action needs.
input::Event ev(std::string action, int x = 0, int y = 0) {
  input::Event e;
  e.Action = std::move(action);
  e.X = x;
  e.Y = y;
  return e;
}

TEST(StillPacer, TicksFollowSendTimesAndSizes) {
  // Saver: two ticks at least; three slow sends add one, up to 4 extra.
  framePacer s = framePacer::of(tuningFor("saver"));
  // No frame and no send time yet gives the bare base of the mode.
  EXPECT_EQ(s.ticks(0, {}), 2);
  std::vector<int> got;
  // The result rises on the 3rd, 6th, 9th and 12th slow send. The 15th would be a fifth rise, but
  // the cap of 4 extra ticks holds it at 2 + 4 = 6.
  for (int i = 0; i < 15; i++) got.push_back(s.ticks(100, 30ms));
  EXPECT_EQ(got, (std::vector<int>{2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 6, 6, 6, 6}));
  EXPECT_EQ(s.extra, 4);
  // Fifteen fast sends take one away; a send in between restarts both counts.
  for (int i = 0; i < 14; i++) EXPECT_EQ(s.ticks(100, 1ms), 6);
  // The fifteenth fast send in a row gives back one tick, 6 to 5.
  EXPECT_EQ(s.ticks(100, 1ms), 5);
  // Fourteen fast sends are one short of the next step down. The 10 ms send clears them, so the
  // fast send after it is the first of a new run and the wait stays at 5.
  for (int i = 0; i < 14; i++) (void)s.ticks(100, 1ms);
  (void)s.ticks(100, 10ms);
  EXPECT_EQ(s.ticks(100, 1ms), 5);
  EXPECT_EQ(s.fast, 1);

  // Large frames wait as many ticks as the budget needs; the running average remembers.
  framePacer b = framePacer::of(tuningFor(""));
  // 12500 bytes are exactly one tick of budget. The first size also becomes the average as it is,
  // not blended with zero, which the sum on the next line relies on.
  EXPECT_EQ(b.ticks(12500, 10ms), 1);
  // The frame's own size decides here: 50000 / 12500 is 4 ticks, where the average alone would
  // need 2.
  EXPECT_EQ(b.ticks(50000, 10ms), 4);  // average (3 x 12500 + 50000) / 4 = 21875
  EXPECT_EQ(b.average, 21875);
  // Now the frame is tiny and the average decides: (3 x 21875 + 100) / 4 = 16431, and 16431 /
  // 12500 rounds up to 2.
  EXPECT_EQ(b.ticks(100, 10ms), 2);  // average 16431 still needs two ticks
  // No budget: only the base and the extra ticks.
  framePacer none;
  // A default pacer has no budget, so even a megabyte waits a single tick.
  EXPECT_EQ(none.ticks(1 << 20, 10ms), 1);
}

// The edge is the longest side asked of the capture. It falls when frames stay far above the
// budget and climbs in fixed steps when they stay small; each change starts its counting afresh.
TEST(StillPacer, EdgeShrinksAndGrowsBack) {
  framePacer p = framePacer::of(tuningFor(""));  // budget 12500, min edge 720, edge 1280
  p.adaptEdge(100000, 1920);                     // the first oversized frame only arms
  EXPECT_EQ(p.edge, 1280);
  EXPECT_TRUE(p.over);
  // Any nonzero value would do: the zero expected below then shows that shrinking cleared the
  // average, which was gathered at the old edge.
  p.average = 777;
  // The target of 50000 bytes is four budgets of 12500. The result is rounded down to an even
  // number, hence 904 and not 905.
  p.adaptEdge(100000, 1920);  // 1280 x sqrt(50000 / 100000) = 905.09 -> 904
  EXPECT_EQ(p.edge, 904);
  EXPECT_EQ(p.average, 0);
  EXPECT_FALSE(p.over);
  // The shrink disarmed the pacer, so it takes two oversized frames again. The formula would give
  // 904 x sqrt(50000 / 1000000), about 202, and the minimum of 720 wins.
  p.adaptEdge(1000000, 1920);
  p.adaptEdge(1000000, 1920);
  EXPECT_EQ(p.edge, 720) << "never below the mode's smallest edge";
  // Twelve small frames grow the edge by 120; a larger one restarts the count.
  for (int i = 0; i < 11; i++) p.adaptEdge(1000, 1920);
  // Eleven small frames are one short, so the edge has not moved yet.
  EXPECT_EQ(p.edge, 720);
  p.adaptEdge(1000, 1920);
  EXPECT_EQ(p.edge, 840);
  for (int i = 0; i < 11; i++) p.adaptEdge(1000, 1920);
  // 40000 bytes are 3.2 budgets: too large to count as small and too small to shrink the edge, so
  // only the growth count is lost.
  p.adaptEdge(40000, 1920);  // between three and six budgets
  EXPECT_EQ(p.grow, 0);
  // Saver shrinks at the first oversized frame; the edge never exceeds 1440.
  framePacer s = framePacer::of(tuningFor("saver"));
  s.adaptEdge(60000, 1920);
  EXPECT_EQ(s.edge, 554);  // 960 x sqrt(20000 / 60000) = 554.3
  framePacer d = framePacer::of(tuningFor("detail"));
  // Twenty-four small frames are enough for two steps of growth, yet the edge has nowhere to go.
  for (int i = 0; i < 24; i++) d.adaptEdge(100, 1920);
  EXPECT_EQ(d.edge, 0);  // 0 is 1440 already
  // Nothing happens without a size or a screen.
  framePacer z = framePacer::of(tuningFor(""));
  z.adaptEdge(0, 1920);
  z.adaptEdge(100000, 0);
  EXPECT_FALSE(z.over);
}

// These are the rules an event must meet before the host applies it: a known action, a permitted
// key or button, printable text of limited length, and a position inside the shared picture.
TEST(StillEvents, TheHostsCheck) {
  auto key = [](std::string k) {
    input::Event e = ev("key");
    e.Key = std::move(k);
    return e;
  };
  auto text = [](std::string t) {
    input::Event e = ev("text");
    e.Text = std::move(t);
    return e;
  };
  auto button = [](std::string action, std::string b, int x = 5, int y = 5) {
    input::Event e = ev(std::move(action), x, y);
    e.Button = std::move(b);
    return e;
  };
  auto scroll = [](int dx, int dy) {
    input::Event e = ev("scroll", 1, 1);
    e.Dx = dx;
    e.Dy = dy;
    return e;
  };
  // Enter passes without a modifier, so the refusal of this one is due to the modifier alone.
  input::Event withMods = key("enter");
  withMods.Modifiers = {"shift"};
  // Checked against a picture of 100 x 50, so x runs from 0 to 99 and y from 0 to 49. The C1 case
  // is well-formed UTF-8 for U+0085 and is refused for the character it encodes, unlike the 0xff
  // case, which is refused as bytes.
  struct {
    const char* name;
    input::Event e;
    bool ok;
  } cases[] = {
      {"named key", key("pagedown"), true},
      {"forward_delete is not a still key", key("forward_delete"), false},
      {"a character key", key("a"), false},
      {"key with a modifier", withMods, false},
      {"text", text("héllo wörld"), true},
      {"2000 bytes", text(std::string(2000, 'x')), true},
      {"2001 bytes", text(std::string(2001, 'x')), false},
      {"empty text", text(""), false},
      {"tab", text("a\tb"), false},
      {"newline", text("a\nb"), false},
      {"DEL", text("a\x7f"), false},
      {"C1 control", text("a\xc2\x85"), false},
      {"invalid UTF-8", text("a\xff"), false},
      {"move inside", ev("move", 99, 49), true},
      {"move at the width", ev("move", 100, 10), false},
      {"move negative", ev("move", -1, 10), false},
      {"left click", button("click", "left"), true},
      {"right double click", button("double_click", "right"), true},
      {"middle click", button("click", "middle"), false},
      {"click with no button", button("click", ""), false},
      {"click outside", button("click", "left", 5, 50), false},
      {"scroll 8", scroll(-8, 8), true},
      {"scroll 9", scroll(9, 0), false},
      {"down", button("down", "left"), false},
      {"pan", ev("pan", 1, 1), false},
      {"empty action", ev(""), false},
  };
  for (auto& c : cases) EXPECT_EQ(validEvent(c.e, 100, 50), c.ok) << c.name;
  // With a size of 0 x 0 even a key is refused, though it has no position to check. This keeps all
  // input out until a picture has set the size.
  EXPECT_FALSE(validEvent(key("enter"), 0, 0)) << "no frame yet";
}

// The translator turns presses, pans and key downs into the simpler clicks, scrolls and keys. It
// keeps state between calls, the press position and the pan remainder, so the order of the calls
// below matters. The second value of each result says whether there is anything to send.
TEST(StillEvents, OlderHostsGetClicksAndScrolls) {
  olderInput o;
  auto up = [](int x, int y, std::string button = "") {
    input::Event e = ev("up", x, y);
    e.Button = std::move(button);
    return e;
  };
  // A press only records where it happened; whether it is a click is known when the button comes
  // up.
  EXPECT_FALSE(o.translate(ev("down", 100, 100)).second);
  EXPECT_FALSE(o.translate(up(109, 100)).second) << "9 points away";
  EXPECT_FALSE(o.translate(ev("grab", 100, 100)).second);
  // 8 points right and 8 up is still a click although the straight distance is about 11.3, so the
  // limit of 8 holds for each axis on its own. The click carries the position of the release.
  auto [click, keep] = o.translate(up(108, 92));
  ASSERT_TRUE(keep);
  EXPECT_EQ(click.Action, "click");
  EXPECT_EQ(click.Button, "left");
  EXPECT_EQ(click.X, 108);
  // The press position outlives the click, so another release near it clicks again without a new
  // press.
  EXPECT_TRUE(o.translate(up(100, 100, "right")).second);
  EXPECT_EQ(o.translate(up(100, 100, "right")).first.Button, "right");
  EXPECT_FALSE(o.translate(up(100, 100, "middle")).second);

  auto pan = [](int dx, int dy) {
    input::Event e = ev("pan", 3, 4);
    e.Dx = dx;
    e.Dy = dy;
    // A pan has no use for a key; it is set here so that a copy of the whole event would be
    // noticed.
    e.Key = "forward_delete";
    return e;
  };
  // A step is 24 pixels. 23 pixels send nothing but are remembered, and the single pixel that
  // follows completes the step.
  EXPECT_FALSE(o.translate(pan(23, 0)).second);
  auto [s1, k1] = o.translate(pan(1, 0));
  ASSERT_TRUE(k1);
  EXPECT_EQ(s1.Action, "scroll");
  EXPECT_EQ(s1.Dx, 1);
  EXPECT_EQ(s1.Dy, 0);
  EXPECT_EQ(s1.X, 3);
  EXPECT_EQ(s1.Key, "") << "a pan's scroll carries only its position and steps";
  // Horizontally 400 pixels make 16 steps, but one event carries at most 8, the most the host
  // accepts; 8 x 24 = 192 are used and 208 stay. Vertically -30 makes one step back and leaves -6.
  auto [s2, k2] = o.translate(pan(400, -30));
  ASSERT_TRUE(k2);
  EXPECT_EQ(s2.Dx, 8);
  EXPECT_EQ(s2.Dy, -1);
  // 208 pixels remain: the next pan of 0 sends 8 steps again.
  EXPECT_EQ(o.translate(pan(0, 0)).first.Dx, 8);

  // validEvent refuses forward_delete, so the translator has to replace the key as well as the
  // action.
  input::Event kd = ev("keydown");
  kd.Key = "forward_delete";
  auto [k, kk] = o.translate(kd);
  EXPECT_TRUE(kk);
  EXPECT_EQ(k.Action, "key");
  EXPECT_EQ(k.Key, "delete");
  input::Event t = ev("text");
  t.Text = "x";
  // Text needs no translation and passes as it is.
  EXPECT_EQ(o.translate(t).first.Action, "text");
}

TEST(StillEvents, JSONBothWays) {
  input::Event e = ev("click", 3, 4);
  e.Button = "left";
  std::string j = writeEvent(e);
  // The exact string pins the order of the fields and shows that empty ones are written too.
  EXPECT_EQ(j, R"({"action":"click","x":3,"y":4,"dx":0,"dy":0,"button":"left","key":"",)"
               R"("text":"","modifiers":[]})");
  auto [back, err] = readEvent(base::AsBytes(j));
  ASSERT_FALSE(err);
  EXPECT_EQ(back.Action, "click");
  EXPECT_EQ(back.Y, 4);
  // Reading is lenient about missing fields, unknown keys, a null list and the case of keys, but
  // strict about types: a fraction or a quoted number is not a coordinate, and the top level must
  // be a complete object.
  struct {
    const char* json;
    bool ok;
  } cases[] = {
      {R"({"ACTION":"move","X":1})", true},  // keys match without case
      {R"({"action":"text","text":"a","modifiers":null,"extra":[1]})", true},
      {R"({"action":"move","x":1.5})", false},
      {R"({"action":"move","x":"1"})", false},
      {R"({"action":7})", false},
      {R"({"action":"key","modifiers":"shift"})", false},
      {R"([1,2])", false},
      {R"({"action":"move")", false},
      {"", false},
  };
  for (auto& c : cases) EXPECT_EQ(!readEvent(base::AsBytes(c.json)).err, c.ok) << c.json;
  // Coordinates beyond an int are kept out of range rather than wrapped.
  auto [big, berr] = readEvent(base::AsBytes(R"({"action":"move","x":99999999999})"));
  // Parsing succeeds and the range check does the refusing: 99999999999 is far above 2147483647,
  // the largest 32-bit int.
  ASSERT_FALSE(berr);
  EXPECT_FALSE(validEvent(big, 100, 100));
}

TEST(StillEvents, LongTextTravelsInPiecesThatFit) {
  // 2000 bytes that escape to six each: one event would be about 12 kB of JSON.
  for (std::string text : {std::string(2000, '<'), std::string(1000, '"') + std::string(1000, '&'),
                           [] {
                             // Stops at 666 characters of three bytes, 1998 bytes, since one more
                             // would pass the limit of 2000.
                             std::string s;
                             while (s.size() + 3 <= 2000) s += "\xe2\x80\xa8";  // U+2028
                             return s;
                           }(),
                           std::string(666, 'x') + std::string(444, '>') + "\xf0\x9f\x98\x80"}) {
    input::Event e = ev("text");
    e.Text = text;
    ASSERT_TRUE(validEvent(e, 10, 10));
    auto packets = eventPackets(e);
    ASSERT_FALSE(packets.empty());
    // Text is split only when its JSON as a whole is too long, so the escaped length counts and
    // not the length of the text.
    EXPECT_EQ(packets.size() > 1, writeEvent(e).size() > stillEventLimit);
    std::string joined;
    for (auto& p : packets) {
      EXPECT_LE(p.size(), stillEventLimit);
      auto [piece, err] = readEvent(base::AsBytes(p));
      ASSERT_FALSE(err);
      // This also proves that no piece is empty and that no cut falls inside a character, because
      // validEvent refuses both empty text and broken UTF-8.
      EXPECT_TRUE(validEvent(piece, 10, 10)) << "each piece is an ordinary text event";
      joined += piece.Text;
    }
    EXPECT_EQ(joined, text);
  }
  // Short events go as they are.
  input::Event m = ev("move", 1, 2);
  EXPECT_EQ(eventPackets(m), std::vector<std::string>{writeEvent(m)});
  // An event that is not text and does not fit cannot be sent.
  input::Event k = ev("key");
  k.Key = std::string(5000, 'k');
  // Part of a key name would be no key, so there is nothing to split; an empty list tells the
  // caller that the event cannot go out.
  EXPECT_TRUE(eventPackets(k).empty());
}

// A desktop of scripted pictures that records what it is asked.
class scriptedDesktop final : public desktop {
 public:
  // Guards everything below except closes. The session writes these from its own thread, so a body
  // that reads them while the session runs must hold it.
  std::mutex mu;
  std::vector<int> qualities, edges;
  std::vector<input::Event> applied;
  // Must be set before the first capture. It is called with mu held, so it must not lock mu
  // itself.
  std::function<base::Result<stillPicture>(int)> next;  // by capture number
  int captures = 0;
  std::atomic<int> closes{0};

  base::Error apply(const input::Event& e) override {
    std::lock_guard<std::mutex> l(mu);
    applied.push_back(e);
    return {};
  }
  base::Result<stillPicture> capture(int quality, int edge) override {
    std::lock_guard<std::mutex> l(mu);
    qualities.push_back(quality);
    edges.push_back(edge);
    // The first call gets 0, and failed captures use up a number too.
    return next(captures++);
  }
  void close() override { closes++; }
};

// Makes a picture that is told apart by the number in its first four bytes; the filler alone would
// repeat after 256 pictures. The bytes are no real JPEG, which is enough where nothing decodes
// them. The size must be at least 4 to hold the number.
stillPicture numbered(int i, size_t size = 600) {
  stillPicture p;
  p.w = 640;
  p.h = 480;
  p.jpeg.assign(size, uint8_t(i));
  base::PutU32(p.jpeg.data(), uint32_t(i));
  return p;
}

// The clock of one session: a fake clock moved by one tick whenever the session sleeps on it.
// A tick is given only while the session is inside SleepUntil (checked under the lock the
// session takes on waking), so it never lands in the send that follows the sleep, where it
// would count as send time.
class clockPump final : public base::Clock {
 public:
  explicit clockPump(base::FakeClock& c) : clock_(c) {
    t_ = std::thread([this] { run(); });
  }
  // Nothing moves the clock after this, so a session still asleep on it would not be woken by a
  // tick. The bodies wait for their session before the pump goes out of scope.
  ~clockPump() override {
    stop_ = true;
    t_.join();
  }
  base::TimePoint Now() override { return clock_.Now(); }
  int64_t UnixMilli() override { return clock_.UnixMilli(); }
  base::Error SleepUntil(const base::Context& ctx, base::TimePoint t) override {
    {
      // Raised before the sleep starts, so the pump never finds a sleeper on the clock that is not
      // yet counted here.
      std::lock_guard<std::mutex> l(mu_);
      sleeping_++;
    }
    // Sleeps without the lock; holding it would keep the pump from ever giving the tick.
    base::Error err = clock_.SleepUntil(ctx, t);
    std::lock_guard<std::mutex> l(mu_);
    sleeping_--;
    // Counts each wake, one by cancellation included, so the pump does not wait for a sleeper that
    // has already left.
    woke_++;
    return err;
  }

 private:
  void run() {
    while (!stop_) {
      // The short timeout lets the loop look at stop_ again when nobody sleeps.
      if (!clock_.WaitForSleepers(1, 5ms)) continue;
      uint64_t woke;
      {
        std::lock_guard<std::mutex> l(mu_);
        // The sleeper seen a moment ago may have left since, for instance by cancellation, so the
        // count is read again under the lock.
        if (sleeping_ == 0) continue;
        woke = woke_;
        // The lock is held across the move: a woken session cannot leave SleepUntil until the
        // whole tick has been given.
        clock_.Advance(stillTick);
      }
      // Lets the sleeper wake before the next tick (a tick always reaches its deadline).
      auto until = base::SteadyClock::now() + 5ms;
      // Without this wait the loop could give several ticks to one sleeper that is slow to wake.
      // The limit is in real time, so a sleeper that does not wake cannot hold the pump for good.
      while (!stop_ && base::SteadyClock::now() < until) {
        {
          std::lock_guard<std::mutex> l(mu_);
          if (woke_ != woke) break;
        }
        std::this_thread::sleep_for(50us);
      }
    }
  }

  base::FakeClock& clock_;
  // Guards sleeping_ and woke_.
  std::mutex mu_;
  int sleeping_ = 0;
  uint64_t woke_ = 0;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// A pipe end whose writes take the given time on the fake clock.
class slowStream final : public SessionStream, public mediaNamer {
 public:
  slowStream(std::shared_ptr<testing::pipeStream> s, base::FakeClock& c)
      : s_(std::move(s)), clock_(c) {}
  base::Result<size_t> Read(base::MutableByteView b) override { return s_->Read(b); }
  base::Result<size_t> Write(base::ByteView b) override {
    // The time passes before the bytes go on, so whoever reads the clock around a write sees
    // delayMs as the time the write took.
    clock_.Advance(std::chrono::milliseconds(delayMs.load()));
    return s_->Write(b);
  }
  base::Error Close() override { return s_->Close(); }
  base::Error SetDeadline(base::TimePoint t) override { return s_->SetDeadline(t); }
  base::Error SetReadDeadline(base::TimePoint t) override { return s_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::TimePoint t) override { return s_->SetWriteDeadline(t); }
  std::string mediaName() override { return std::string(mediaStill); }
  // Atomic because the body changes it while the session is writing.
  std::atomic<int> delayMs{0};

 private:
  std::shared_ptr<testing::pipeStream> s_;
  base::FakeClock& clock_;
};

// Reads frames off the viewer's end until n have come.
std::vector<base::Bytes> readFrames(testing::pipeStream& s, size_t n) {
  std::vector<base::Bytes> out;
  (void)s.SetReadDeadline(base::SteadyClock::now() + 20s);
  while (out.size() < n) {
    auto [p, err] = packet(s, stillFrameLimit);
    if (err) break;
    out.push_back(std::move(p));
  }
  return out;
}

TEST(StillHost, QualityFollowsSendTimesAndALostPictureLowersIt) {
  base::FakeClock clock;
  auto [hostEnd, viewerEnd] = sessionPipe(std::string(mediaStill));
  slowStream stream(hostEnd, clock);
  scriptedDesktop d;
  // Every number makes a different picture, so each successful capture is sent and counts as a
  // send.
  d.next = [](int i) -> base::Result<stillPicture> {
    if (i == 3 || i == 4) return errPictureFailed;  // two lost pictures
    return numbered(i);
  };
  stream.delayMs = 30;  // slow sends
  auto [ctx, cancel] = base::WithCancel(base::Background());
  clockPump pump(clock);
  task host([&] { return share(ctx, stream, d, "", pump); });
  // Ten frames received mean captures 0 to 11 have been made, as 3 and 4 gave nothing. That is why
  // twelve recorded qualities can be compared below.
  auto frames = readFrames(*viewerEnd, 10);
  ASSERT_EQ(frames.size(), 10u);
  {
    std::lock_guard<std::mutex> l(d.mu);
    // Start 68; the third slow send lowers it by 8, and so does each lost picture, down to
    // the balanced minimum of 44.
    std::vector<int> want = {68, 68, 68, 60, 52, 44, 44, 44, 44, 44, 44, 44};
    EXPECT_EQ(std::vector<int>(d.qualities.begin(), d.qualities.begin() + 12), want);
    EXPECT_EQ(d.edges[0], 1280);
  }
  // Fast sends raise it by 2 after thirty in a row, up to 70.
  stream.delayMs = 0;
  size_t before;
  {
    std::lock_guard<std::mutex> l(d.mu);
    // Taken after the delay was cleared, so later captures are counted from here.
    before = d.qualities.size();
  }
  // Seventy pictures taken after the change, each sent fast: however many slow ones the pipe
  // still held, the last was taken after sixty fast sends.
  auto taken = [&] {
    std::lock_guard<std::mutex> l(d.mu);
    return d.qualities.size();
  };
  auto until = base::SteadyClock::now() + 20s;
  // Reading keeps the pipe from filling up, which would stop the host from sending and capturing.
  while (taken() < before + 70 && base::SteadyClock::now() < until) {
    if (readFrames(*viewerEnd, 1).empty()) break;
  }
  {
    std::lock_guard<std::mutex> l(d.mu);
    EXPECT_GE(d.qualities.size(), before + 70);
    // The index is clamped because the check above does not stop the test when there are too few
    // entries. From 44, sixty fast sends give two raises of 2, hence at least 48.
    int q = d.qualities[std::min(before + 69, d.qualities.size() - 1)];
    EXPECT_GE(q, 48);
    EXPECT_LE(q, 70);
    bool stepsOfTwo = true;
    // Compares neighbours only: from here on the quality may stay or rise by 2, and one late drop
    // of 8 would fail.
    for (size_t i = before + 1; i < d.qualities.size(); i++) {
      int step = d.qualities[i] - d.qualities[i - 1];
      if (step != 0 && step != 2) stepsOfTwo = false;
    }
    EXPECT_TRUE(stepsOfTwo);
  }
  cancel();
  (void)viewerEnd->Close();
  EXPECT_TRUE(base::Is(host.wait(), base::ErrCanceled));
}

// A failed picture merely lowers the quality, but ErrDesktopUnavailable from a capture is passed
// on as the result of share.
TEST(StillHost, RepeatsAreNotSentAndAGoneCaptureEndsTheSession) {
  base::FakeClock clock;
  auto [hostEnd, viewerEnd] = sessionPipe(std::string(mediaStill));
  scriptedDesktop d;
  d.next = [](int i) -> base::Result<stillPicture> {
    if (i < 3) return numbered(0);     // one picture, then two repeats
    if (i < 5) return stillPicture{};  // nothing new
    if (i == 5) return numbered(5);
    return ErrDesktopUnavailable;
  };
  clockPump pump(clock);
  task host([&] { return share(base::Background(), *hostEnd, d, "", pump); });
  EXPECT_TRUE(base::Is(host.wait(), ErrDesktopUnavailable));
  (void)hostEnd->Close();
  // Asks for one frame more than is expected. The host end is already closed, so the read ends
  // after the second frame and shows that neither repeats nor empty pictures were sent.
  auto frames = readFrames(*viewerEnd, 3);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(base::GetU16(frames[0].data()), 640);
  // A frame is two bytes of width, two of height, then the picture, so offset 4 is the number that
  // numbered wrote.
  EXPECT_EQ(base::GetU32(frames[1].data() + 4), 5u);
}

TEST(StillHost, EventsAreCheckedAgainstTheSharedSize) {
  base::FakeClock clock;
  // Runs one session, sends it the given event and then a move that is fine once a picture exists,
  // and returns the error of share with the number of events applied. A count of 0 thus shows that
  // a refused event also stops those after it.
  auto run = [&](bool firstFrame, const std::string& json) {
    auto [hostEnd, viewerEnd] = sessionPipe(std::string(mediaStill));
    scriptedDesktop d;
    d.next = [firstFrame](int i) -> base::Result<stillPicture> {
      if (i == 0 && firstFrame) return numbered(0);
      return stillPicture{};
    };
    clockPump pump(clock);
    task host([&, he = hostEnd] { return share(base::Background(), *he, d, "", pump); });
    // Having the frame in hand means the host has already set the size to 640 x 480; sending the
    // event sooner would race with that.
    if (firstFrame) {
      EXPECT_EQ(readFrames(*viewerEnd, 1).size(), 1u);
    }
    EXPECT_FALSE(send(*viewerEnd, {}, base::AsBytes(json), stillEventLimit));
    input::Event last = ev("move", 1, 1);
    EXPECT_FALSE(send(*viewerEnd, {}, base::AsBytes(writeEvent(last)), stillEventLimit));
    (void)viewerEnd->Close();
    base::Error err = host.wait();
    std::lock_guard<std::mutex> l(d.mu);
    return std::make_pair(err, d.applied.size());
  };
  // Before the first frame every event is refused.
  auto [e1, n1] = run(false, writeEvent(ev("move", 1, 1)));
  EXPECT_TRUE(base::Is(e1, ErrInvalidDesktopData));
  EXPECT_EQ(n1, 0u);
  // After it, events inside the screen pass; one outside ends the session.
  auto [e2, n2] = run(true, writeEvent(ev("move", 639, 479)));
  EXPECT_EQ(n2, 2u);
  // The session still ends with an error, since the viewer closed the pipe, but not with the one
  // for bad data.
  EXPECT_FALSE(base::Is(e2, ErrInvalidDesktopData));
  auto [e3, n3] = run(true, writeEvent(ev("move", 640, 0)));
  EXPECT_TRUE(base::Is(e3, ErrInvalidDesktopData));
  EXPECT_EQ(n3, 0u);
  // Input that does not parse ends the session with the same error as a position outside the
  // screen.
  auto [e4, n4] = run(true, "not json");
  EXPECT_TRUE(base::Is(e4, ErrInvalidDesktopData));
}

// The wrapper asks for permission before it passes calls on. The number of questions matters as
// much as the answers, so the expected counts add up from step to step.
TEST(StillDisplays, CheckedAndReadOnly) {
  base::FakeClock clock;
  std::atomic<int> checks{0};
  std::atomic<bool> screen{true}, control{true};
  auto check = [&] {
    checks++;
    return Access{screen.load(), control.load()};
  };
  auto inner = std::make_unique<scriptedDesktop>();
  // Ownership moves into the wrapper below; this pointer stays valid as long as the wrapper lives.
  auto* raw = inner.get();
  raw->next = [](int) { return base::Result<stillPicture>(stillPicture{}); };
  checkedDisplay c(std::move(inner), false, check, clock);
  // At most one check a second while granted.
  for (int i = 0; i < 5; i++) EXPECT_TRUE(c.canCapture());
  EXPECT_EQ(checks, 1);
  clock.Advance(1s);
  EXPECT_TRUE(c.canCapture());
  EXPECT_EQ(checks, 2);
  // Input is checked on every event.
  EXPECT_FALSE(c.apply(ev("move")));
  EXPECT_FALSE(c.apply(ev("move")));
  EXPECT_EQ(checks, 4);
  EXPECT_EQ(raw->applied.size(), 2u);
  control = false;
  EXPECT_TRUE(base::Is(c.apply(ev("move")), ErrDesktopUnavailable));
  EXPECT_EQ(raw->applied.size(), 2u);
  clock.Advance(1s);
  // Without view-only, capturing needs the control permission too. The refused event made the
  // count 5, and these two calls make it 7.
  EXPECT_FALSE(c.canCapture());
  EXPECT_FALSE(c.canCapture());
  EXPECT_EQ(checks, 7) << "after a refusal every call asks";
  EXPECT_TRUE(base::Is(c.capture(50, 1440).err, ErrDesktopUnavailable));

  // View-only: capture needs only the screen; events are accepted and do nothing.
  checks = 0;
  auto inner2 = std::make_unique<scriptedDesktop>();
  auto* raw2 = inner2.get();
  raw2->next = [](int) { return base::Result<stillPicture>(stillPicture{}); };
  checkedDisplay v(std::make_unique<readOnlyDisplay>(std::move(inner2)), true, check, clock);
  // control is still false here, so only the screen permission can have let this through.
  EXPECT_TRUE(v.canCapture());
  EXPECT_FALSE(v.apply(ev("move")));
  // The one check came from canCapture; an event that does nothing has no need to ask.
  EXPECT_EQ(checks, 1);
  EXPECT_TRUE(raw2->applied.empty());
  v.close();
  EXPECT_EQ(raw2->closes, 1);
}

TEST(StillViewer, FramesThatEndTheSession) {
  // A payload starts with width and height, two bytes each, high byte first: 0x10 0x00 is 4096 and
  // 0x40 0x01 is 16385, one above the limit. 4096 x 2160 is accepted and one more row is not.
  struct {
    const char* name;
    base::Bytes payload;
    bool ok;
  } cases[] = {
      {"4 bytes", {0, 10, 0, 10}, false},
      {"width 0",
       [] {
         base::Bytes b = {0x80, 0, 0, 10};
         auto j = testing::jpegOf(16, 16);
         b.insert(b.end(), j.begin(), j.end());
         return b;
       }(),
       false},
      {"height over 16384",
       [] {
         base::Bytes b = {0, 10, 0x40, 0x01};
         b.push_back(0);
         return b;
       }(),
       false},
      {"not a JPEG", {0, 10, 0, 10, 1, 2, 3, 4}, false},
      {"VP9 to a plain viewer", {0, 10, 0x80, 10, 0, 10, 0, 10, 0x82, 0x49}, false},
      {"4096 x 2160",
       [] {
         base::Bytes b = {0x10, 0, 0x08, 0x70};
         auto j = testing::jpegOf(4096, 2160, 0, TJSAMP_420, 30);
         b.insert(b.end(), j.begin(), j.end());
         return b;
       }(),
       true},
      {"4096 x 2161",
       [] {
         base::Bytes b = {0x10, 0, 0x08, 0x71};
         auto j = testing::jpegOf(4096, 2161, 0, TJSAMP_420, 30);
         b.insert(b.end(), j.begin(), j.end());
         return b;
       }(),
       false},
  };
  for (auto& c : cases) {
    auto [hostEnd, viewerEnd] = sessionPipe(std::string(mediaStill));
    // Stays open and empty, so the viewer has no input to send and the frame alone decides how it
    // ends.
    base::Queue<input::Event> events(1);
    std::atomic<int> jpegs{0};
    task viewer([&, ve = viewerEnd] {
      return controlFrames(base::Background(), *ve, events, nullptr,
                           [&](base::ByteView, point, int) {
                             jpegs++;
                             return base::Error();
                           });
    });
    // One frame and then a closed pipe, so the viewer ends in the good cases too, only with a
    // different error.
    ASSERT_FALSE(send(*hostEnd, {}, c.payload, stillFrameLimit));
    (void)hostEnd->Close();
    base::Error err = viewer.wait();
    EXPECT_EQ(base::Is(err, ErrInvalidDesktopData), !c.ok) << c.name << ": " << err.Message();
    EXPECT_EQ(jpegs, c.ok ? 1 : 0) << c.name;
  }
  // A closed input queue ends the viewer with "session ended".
  auto [hostEnd, viewerEnd] = sessionPipe(std::string(mediaStill));
  base::Queue<input::Event> events(1);
  // Closed before the viewer starts. No frame ever comes, so both handlers can be null.
  events.Close();
  EXPECT_TRUE(base::Is(controlFrames(base::Background(), *viewerEnd, events, nullptr, nullptr),
                       ErrSessionEnded));
}

// A desktop that passes everything to another and keeps each distinct picture it gave.
class keepingDesktop final : public desktop {
 public:
  explicit keepingDesktop(std::unique_ptr<desktop> d) : d_(std::move(d)) {}
  base::Error apply(const input::Event& e) override { return d_->apply(e); }
  base::Result<stillPicture> capture(int quality, int edge) override {
    auto r = d_->capture(quality, edge);
    if (!r.err && !r.value.jpeg.empty()) {
      std::lock_guard<std::mutex> l(mu);
      // Drops a picture equal to the one just before it, as the host does not send such repeats.
      // This keeps kept[n] in step with the n-th frame sent.
      if (kept.empty() || kept.back() != r.value.jpeg) kept.push_back(r.value.jpeg);
    }
    return r;
  }
  void close() override { d_->close(); }
  std::mutex mu;
  std::vector<base::Bytes> kept;

 private:
  std::unique_ptr<desktop> d_;
};

TEST(StillSession, EachMediaNameOnTheSyntheticDesktop) {
  for (auto media : {mediaStill, mediaStillDelta, mediaStillVP9}) {
    auto cap = std::make_shared<platform::SyntheticCapture>(platform::SyntheticOptions{
        .displays = {{1, 0, 0, 960, 600, 1}}, .content = platform::SyntheticContent::heavy});
    auto poster = std::make_shared<platform::RecordingPoster>();
    auto [opened, oerr] = openDesktop(cap, poster, [] { return true; });
    ASSERT_FALSE(oerr);
    keepingDesktop host(std::move(opened));
    auto [hostEnd, viewerEnd] = sessionPipe(std::string(media) + std::string(suffixScram));
    auto [ctx, cancel] = base::WithCancel(base::Background());
    task hostHalf([&, he = hostEnd] { return share(ctx, *he, host, ""); });

    std::mutex mu;
    std::vector<base::Bytes> jpegs;               // what the JPEG handler got
    std::vector<std::pair<size_t, Picture>> vp9;  // frame number and picture
    // Counted by both handlers, so it numbers frames in order of arrival whichever form they came
    // in.
    size_t frames = 0;
    base::Queue<input::Event> events(16);
    task viewer([&, ve = viewerEnd] {
      return controlFrames(
          ctx, *ve, events,
          [&](Frame f) {
            std::lock_guard<std::mutex> l(mu);
            EXPECT_EQ(f.Source, (point{960, 600}));
            vp9.push_back({frames++, std::move(f.Image)});
          },
          [&](base::ByteView j, point source, int) {
            std::lock_guard<std::mutex> l(mu);
            EXPECT_EQ(source, (point{960, 600}));
            jpegs.emplace_back(j.begin(), j.end());
            frames++;
            return base::Error();
          });
    });
    ASSERT_TRUE(testing::eventually([&] {
      std::lock_guard<std::mutex> l(mu);
      return frames >= 6;
    }));
    // Input, in order, once the first frame set the screen size.
    input::Event click = ev("click", 640, 400);  // inside 960 x 600
    click.Button = "left";
    // 48 pixels of pan are two steps of 24 and arrive as a wheel of -2 lines, while the key below
    // arrives as a press and a release.
    input::Event scroll = ev("pan", 10, 10);
    scroll.Dy = -48;
    input::Event key = ev("keydown");
    key.Key = "forward_delete";
    input::Event text = ev("text");
    text.Text = "hi <there>";
    for (auto& e : {ev("move", 100, 200), click, scroll, key, text})
      ASSERT_FALSE(events.Send(ctx, e));
    // Seven posts: one for the move, two for the click, one for the scroll, two for the key and
    // one for the text.
    ASSERT_TRUE(testing::eventually([&] { return poster->Count() >= 7; }));
    EXPECT_EQ(poster->Strings(),
              (std::vector<std::string>{"move 100,200 m0", "button 0 down 640,400 x0 m0",
                                        "button 0 up 640,400 x0 m0", "wheel 0,-2 lines m0",
                                        "key 42 down m0", "key 42 up m0", "text hi <there>"}))
        << media;
    cancel();
    (void)hostHalf.wait();
    (void)viewer.wait();

    // Every frame matches the picture the host captured for it: JPEGs byte for byte, VP9
    // pictures above 26 dB against their JPEG (the heavy content at the balanced rate).
    std::lock_guard<std::mutex> l(mu);
    std::lock_guard<std::mutex> k(host.mu);
    // The host may hold more than arrived, since the cancel can fall between a capture and its
    // delivery.
    ASSERT_GE(host.kept.size(), frames);
    size_t j = 0;
    // Walks all frames in order of arrival with one cursor for each list; the stored frame number
    // tells which list the next one came from.
    for (size_t n = 0, v = 0; n < frames; n++) {
      if (v < vp9.size() && vp9[v].first == n) {
        auto src = decodeJPEG(host.kept[n]);
        ASSERT_FALSE(src.err);
        EXPECT_GT(testing::psnr(testing::lumaOf(vp9[v].second), testing::lumaOf(src.value)), 26.0)
            << media << " frame " << n;
        v++;
        continue;
      }
      ASSERT_LT(j, jpegs.size());
      EXPECT_EQ(jpegs[j], host.kept[n]) << media << " frame " << n;
      auto dec = decodeJPEG(jpegs[j]);
      EXPECT_FALSE(dec.err);
      j++;
    }
    // The VP9 name must produce VP9 at least once, though JPEG frames may be among them; the other
    // two names must not produce it at all.
    if (media == mediaStillVP9) {
      EXPECT_GT(vp9.size(), 0u);
    } else {
      EXPECT_EQ(vp9.size(), 0u) << media;
    }
  }
}

TEST(StillSession, ThroughTheSessionEntry) {
  auto cap = std::make_shared<platform::SyntheticCapture>(
      platform::SyntheticOptions{.displays = {{1, 0, 0, 800, 600, 1}}});
  auto poster = std::make_shared<platform::RecordingPoster>();
  std::atomic<bool> control{true};
  shareDevices devices;
  // Reads the flag at every call, so a change made during the session is seen at the next check.
  devices.permissions = [&] { return Access{true, control.load()}; };
  devices.capture = [&] { return cap; };
  devices.poster = [&] { return poster; };
  auto [hostEnd, viewerEnd] = sessionPipe(std::string(mediaStillDelta));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  task host([&, he = hostEnd] { return shareWith(ctx, *he, false, "detail", nullptr, devices); });
  std::atomic<int> frames{0};
  std::atomic<int> width{0};
  base::Queue<input::Event> events(4);
  task viewer([&, ve = viewerEnd] {
    return ControlWith(
        ctx, *ve, events,
        [&](Frame f) {
          // The handler runs on the viewer's thread, hence the atomics.
          width = f.Image.w;
          EXPECT_EQ(f.Source, (point{800, 600}));
          EXPECT_GT(f.Bytes, 0);
          EXPECT_GT(f.StreamBytes, 8);
          frames++;
          f.Release();
        },
        ViewerOptions{});
  });
  ASSERT_TRUE(testing::eventually([&] { return frames >= 1; }));
  // The detail mode allows an edge of 1440, so a screen 800 wide comes through at full size.
  EXPECT_EQ(width, 800);
  ASSERT_FALSE(events.Send(ctx, ev("move", 5, 6)));
  ASSERT_TRUE(testing::eventually([&] { return poster->Count() >= 1; }));
  EXPECT_EQ(poster->Strings()[0], "move 5,6 m0");
  // Accessibility goes: the next event ends the session.
  control = false;
  // Sending succeeds because it only queues the event; the refusal happens at the host.
  ASSERT_FALSE(events.Send(ctx, ev("move", 7, 8)));
  EXPECT_TRUE(base::Is(host.wait(), ErrDesktopUnavailable));
  cancel();
  (void)viewer.wait();
  // Still only the first move: the second was refused before it reached the poster.
  EXPECT_EQ(poster->Count(), 1u);
}

}  // namespace
}  // namespace attended
