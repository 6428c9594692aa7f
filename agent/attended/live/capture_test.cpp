#include "agent/attended/live/capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>

#include "base/bytes.h"
#include "platform/fake/synthetic_capture.h"

namespace attended {
namespace {

using namespace std::chrono_literals;

// A platform capture that answers from a script: each Wait takes the next size (or failure),
// and the test sees every Open and Configure.
class scriptedCapture final : public platform::ScreenCapture {
 public:
  std::vector<platform::Display> displays = {{1, 0, 0, 800, 600, 1}};
  std::deque<int> waits;  // -1 failed, 0 nothing, else a picture of the configured size...
  std::deque<std::pair<int, int>> sizes;  // ...or, when set, of the next size listed here
  int opens = 0, configures = 0, listed = 0;
  bool refuse = false;
  int cw = 0, ch = 0;                // configured output
  std::pair<int, int> forced{0, 0};  // reported by Configure when set

  std::vector<platform::Display> Displays() override {
    listed++;
    return displays;
  }
  base::Error Open(uint32_t, platform::Display* shown) override {
    if (refuse) return platform::ErrNoDisplay;
    opens++;
    *shown = displays[0];
    return {};
  }
  void Configure(int edge, int, bool, int* w, int* h) override {
    configures++;
    platform::ScaledSize(800, 600, edge, w, h);
    if (forced.first) std::tie(*w, *h) = forced;
    cw = *w;
    ch = *h;
  }
  int Wait(base::Duration, int* w, int* h) override {
    if (waits.empty()) return 0;
    int r = waits.front();
    waits.pop_front();
    if (r != 1) return r;
    *w = cw;
    *h = ch;
    if (!sizes.empty()) {
      std::tie(*w, *h) = sizes.front();
      sizes.pop_front();
    }
    lastW = *w;
    lastH = *h;
    return 1;
  }
  void Copy(uint8_t* y, uint8_t* uv) override {
    int E = (lastW + 1) & ~1;
    std::memset(y, fill, size_t(E) * lastH);
    std::memset(uv, 0x80, size_t(E) * ((lastH + 1) / 2));
  }
  bool Stale(uint32_t) override { return false; }
  void Close() override {}
  bool CursorAt(int* x, int* y) override {
    *x = 10;
    *y = 20;
    return true;
  }
  bool CursorShape(uint8_t* rgba, size_t, int, platform::CursorImage* out) override {
    std::memset(rgba, shapeByte, 16 * 16 * 4);
    *out = {16, 16, 16, 16, 1, 2};
    return true;
  }
  uint8_t shapeByte = 7;
  uint8_t fill = 0x55;  // the luma of the pictures copied out
  int lastW = 0, lastH = 0;
};

TEST(LiveCapture, PicturesOfAnOldSizeAreDroppedWhileTheCaptureSettles) {
  auto cap = std::make_shared<scriptedCapture>();
  base::FakeClock clock;
  liveCapture src(cap, clock);
  ASSERT_TRUE(src.open());
  // The first call configures 400 x 300; two pictures of the old size arrive in the settle time.
  cap->waits = {1, 1, 1};
  cap->sizes = {{800, 600}, {800, 600}};
  for (int i = 0; i < 2; i++) {
    auto [p, err] = src.picture(400, 60, 0ms);
    EXPECT_FALSE(err);
    EXPECT_FALSE(p);
  }
  auto [p, err] = src.picture(400, 60, 0ms);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->w, 400);
  EXPECT_EQ(cap->configures, 1);
  // A capture that keeps sending another size: outside the settle time each wrong picture
  // counts and configures again (which restarts the settle time); the fourth counted one is
  // delivered at its own size.
  cap->sizes.assign(100, {640, 480});
  cap->waits.assign(100, 1);
  int dropped = 0;
  std::optional<rawPicture> got;
  for (int i = 0; i < 20 && !got; i++) {
    clock.Advance(600ms);
    got = src.picture(400, 60, 0ms).value;
    if (!got) dropped++;
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->w, 640);
  EXPECT_TRUE(valid(*got));
  EXPECT_EQ(dropped, 6);  // three counted ones, each followed by one in the new settle time
  EXPECT_EQ(cap->configures, 4);
}

TEST(LiveCapture, OddWidthsAreStoredAtAnEvenStrideInAlternatingBuffers) {
  auto cap = std::make_shared<scriptedCapture>();
  cap->forced = {33, 17};
  liveCapture src(cap);
  ASSERT_TRUE(src.open());
  cap->waits = {1, 1};
  auto a = src.picture(33, 60, 0ms);
  ASSERT_TRUE(a.value);
  EXPECT_EQ(a.value->w, 33);
  EXPECT_EQ(a.value->yRow, 34);
  EXPECT_EQ(a.value->cRow, 34);
  EXPECT_EQ(a.value->uv.size(), size_t(34) * 9);
  EXPECT_TRUE(valid(*a.value));
  auto b = src.picture(33, 60, 0ms);
  ASSERT_TRUE(b.value);
  EXPECT_NE(a.value->y.data(), b.value->y.data());  // the picture handed out before stays intact
}

TEST(LiveCapture, SharedPicturesStayIntactWhileHeldAndOutliveTheCapture) {
  auto cap = std::make_shared<scriptedCapture>();
  auto src = std::make_unique<liveCapture>(cap);
  ASSERT_TRUE(src->open());
  cap->waits.assign(11, 1);  // eleven pictures, then nothing new
  cap->fill = 1;
  auto held = src->sharedPicture(800, 60, 0ms).value;
  ASSERT_TRUE(held);
  EXPECT_TRUE(valid(*held));
  // Later pictures, each let go at once, reuse buffers but never the held one's.
  const uint8_t* seen = nullptr;
  for (uint8_t n = 2; n < 12; n++) {
    cap->fill = n;
    auto p = src->sharedPicture(800, 60, 0ms).value;
    ASSERT_TRUE(p);
    EXPECT_EQ(p->y[0], n);
    EXPECT_NE(p->y.data(), held->y.data());
    if (seen) {
      EXPECT_EQ(p->y.data(), seen) << "a buffer let go is made again";
    }
    seen = p->y.data();
  }
  // Nothing new: no picture, and no error.
  auto none = src->sharedPicture(800, 60, 0ms);
  EXPECT_FALSE(none.err);
  EXPECT_FALSE(none.value);
  src.reset();
  EXPECT_EQ(std::count(held->y.begin(), held->y.end(), uint8_t(1)), ptrdiff_t(held->y.size()));
}

// A clock whose sleeps pass at once: each sleep moves it to the end of the sleep.
class steppingClock final : public base::Clock {
 public:
  base::TimePoint Now() override { return now_; }
  base::Error SleepUntil(const base::Context&, base::TimePoint t) override {
    sleeps++;
    if (t > now_) now_ = t;
    return {};
  }
  int64_t UnixMilli() override { return 0; }
  int sleeps = 0;

 private:
  base::TimePoint now_ = base::TimePoint(std::chrono::hours(1));
};

TEST(LiveCapture, ALostCaptureIsReopenedAndGivenUpAfterTwentySeconds) {
  auto cap = std::make_shared<scriptedCapture>();
  steppingClock clock;
  liveCapture src(cap, clock);
  ASSERT_TRUE(src.open());
  cap->waits = {-1};
  auto [p, err] = src.picture(800, 60, 0ms);
  EXPECT_FALSE(err);
  EXPECT_FALSE(p);
  // The next call reopens it.
  cap->waits = {1};
  auto [q, qerr] = src.picture(800, 60, 0ms);
  EXPECT_EQ(cap->opens, 2);
  // Lost for good: each failed reopen sleeps 300 ms; after 20 s the source gives up.
  cap->waits = {-1};
  (void)src.picture(800, 60, 0ms);
  cap->refuse = true;
  base::Error last;
  int tries = 0;
  for (; tries < 200; tries++) {
    auto [r, rerr] = src.picture(800, 60, 0ms);
    if (rerr) {
      last = rerr;
      break;
    }
  }
  EXPECT_TRUE(base::Is(last, ErrDesktopUnavailable));
  EXPECT_EQ(tries, 67);  // the first try after 20 s of 300 ms pauses
  EXPECT_EQ(clock.sleeps, 67);
}

TEST(LiveCapture, DisplayListOrderLimitAndMain) {
  auto cap = std::make_shared<scriptedCapture>();
  cap->displays.clear();
  for (uint32_t i = 1; i <= 17; i++)
    cap->displays.push_back({i, double(int(i) * 100 - 900), 0, 100, 100, 1});
  liveCapture src(cap);
  ASSERT_TRUE(src.open());
  auto s = src.screens();
  ASSERT_EQ(s.All.size(), 16u);
  EXPECT_EQ(s.All[0].X, -800);
  EXPECT_EQ(s.Shown, 1u);
  int mains = 0;
  for (auto& d : s.All) mains += d.Main;
  EXPECT_EQ(mains, 1);  // the display at (0, 0)
}

TEST(LiveCapture, TheDisplayListIsAskedForAtOpenAndAtEachCheckNotForEveryPicture) {
  auto cap = std::make_shared<scriptedCapture>();
  base::FakeClock clock;
  liveCapture src(cap, clock);
  ASSERT_TRUE(src.open());
  cap->waits.assign(200, 1);
  for (int i = 0; i < 30; i++) {
    clock.Advance(16ms);
    ASSERT_TRUE(src.picture(800, 60, 0ms).value);
    EXPECT_EQ(src.screens().All.size(), 1u);
  }
  EXPECT_EQ(cap->listed, 1);
  // A display added shows in the list once the next check is due.
  cap->displays.push_back({2, 800, 0, 640, 480, 1});
  clock.Advance(1100ms);
  ASSERT_TRUE(src.picture(800, 60, 0ms).value);
  auto s = src.screens();
  EXPECT_EQ(s.All.size(), 2u);
  EXPECT_EQ(s.Shown, 1u);
  EXPECT_EQ(cap->listed, 2);
}

TEST(LiveCapture, CursorImageOnlyWhenForcedOrChanged) {
  auto cap = std::make_shared<scriptedCapture>();
  cap->displays = {{1, 5, 5, 800, 600, 1}};
  base::FakeClock clock;
  liveCapture src(cap, clock);
  ASSERT_TRUE(src.open());
  auto first = src.cursor(true);
  EXPECT_EQ(first.at, (point{5, 15}));
  EXPECT_TRUE(first.on);
  ASSERT_TRUE(first.image);
  EXPECT_EQ(first.image->HotY, 2);
  EXPECT_FALSE(src.cursor(false).image);  // not due yet
  clock.Advance(100ms);
  EXPECT_FALSE(src.cursor(false).image);  // due, unchanged
  EXPECT_TRUE(src.cursor(true).image);    // forced
  cap->shapeByte = 9;
  clock.Advance(100ms);
  EXPECT_TRUE(src.cursor(false).image);  // changed
}

TEST(LiveCapture, AWantedDisplayThatGoesAwayFallsBackToTheMainOne) {
  base::FakeClock clock;
  auto cap = std::make_shared<platform::SyntheticCapture>(platform::SyntheticOptions{
      .displays = {{1, 0, 0, 640, 400, 1}, {2, 640, 0, 800, 600, 1}}, .clock = &clock});
  liveCapture src(cap, clock);
  src.choose(2);
  ASSERT_TRUE(src.open());
  EXPECT_EQ(src.bounds(), (point{800, 600}));
  EXPECT_EQ(src.origin(), (point{640, 0}));
  clock.Advance(1100ms);
  cap->SetDisplays({{1, 0, 0, 640, 400, 1}});
  (void)src.picture(640, 60, 0ms);  // the check is due: the capture is reopened
  EXPECT_EQ(cap->Opened(), 1u);
  EXPECT_EQ(src.bounds(), (point{640, 400}));
  EXPECT_EQ(src.screens().Shown, 1u);
  // The display comes back: display 2 is still wanted and is shown again at the next check.
  cap->SetDisplays({{1, 0, 0, 640, 400, 1}, {2, 640, 0, 800, 600, 1}});
  (void)src.picture(640, 60, 0ms);
  EXPECT_EQ(cap->Opened(), 1u);  // not before the check is due
  clock.Advance(1100ms);
  (void)src.picture(640, 60, 0ms);
  (void)src.picture(640, 60, 0ms);
  EXPECT_EQ(cap->Opened(), 2u);
  EXPECT_EQ(src.origin(), (point{640, 0}));
}

}  // namespace
}  // namespace attended
