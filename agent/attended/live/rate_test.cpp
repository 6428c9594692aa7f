#include "agent/attended/live/rate.h"

#include <gtest/gtest.h>

namespace attended {

// Sets the controller's state for a test.
struct liveRateProbe {
  static void set(liveRate& r, int kbps, double excess, bool starting) {
    r.kbps_ = kbps;
    r.excess_ = excess;
    r.starting_ = starting;
    r.nextChange_ = {};
  }
  static void base(liveRate& r, base::Duration d) { r.base_[0] = d; }
};

namespace {

using namespace std::chrono_literals;

base::TimePoint t0() { return base::TimePoint(std::chrono::hours(1000)); }

TEST(LiveRate, StartingPoint) {
  struct {
    const char* mode;
    bool far;
    int kbps, edge, fps, minQ, maxQ;
  } cases[] = {
      {"saver", true, 900, 1280, 12, 14, 60},   {"saver", false, 900, 1280, 12, 14, 60},
      {"", true, 2200, 2560, 30, 6, 56},        {"", false, 5000, 2560, 60, 6, 56},
      {"motion", false, 5000, 1920, 60, 8, 58}, {"detail", false, 5000, 2560, 24, 2, 44},
      {"bogus", false, 5000, 2560, 60, 6, 56},
  };
  for (auto c : cases) {
    liveRate r(c.mode, c.far, 0, t0());
    EXPECT_EQ(r.kbps(), c.kbps) << c.mode << c.far;
    EXPECT_EQ(r.size(t0()), c.edge) << c.mode << c.far;
    EXPECT_EQ(r.fps(), c.fps) << c.mode << c.far;
    EXPECT_EQ(r.quantizers(), std::make_pair(c.minQ, c.maxQ)) << c.mode;
  }
}

TEST(LiveRate, WishesSetLimitsAndMode) {
  struct {
    int edge, limit, wantLimit, wantEdge;
  } cases[] = {{300, 0, 2560, 640},
               {0, 10000, 4096, 4096},
               {0, 0, 2560, 2560},
               {0, 100, 640, 640},
               {1001, 0, 2560, 1000}};
  for (auto c : cases) {
    liveRate r("detail", false, 0, t0());
    r.wish({c.edge, "detail", false, c.limit, 0});
    EXPECT_EQ(r.limit(), c.wantLimit) << c.edge << "/" << c.limit;
    EXPECT_EQ(r.size(t0()), c.wantEdge) << c.edge << "/" << c.limit;
  }
  // A wish for "saver" re-clamps the rate into its range.
  liveRate r("", false, 0, t0());
  r.wish({0, "saver", false, 0, 0});
  EXPECT_EQ(r.kbps(), 900);
  EXPECT_EQ(r.size(t0()), 1280);
}

TEST(LiveRate, Cut) {
  // excess 50 ms, 10000 kbit/s, the acknowledged frame 40 ms late: delivery = queued * 8 /
  // 40 * 0.85.
  struct {
    int64_t queued;
    int want;
  } cases[] = {{50000, 7800}, {10000, 3000}, {200000, 7800}};
  for (auto c : cases) {
    liveRate r("detail", false, 0, t0());
    liveRateProbe::base(r, 10ms);
    liveRateProbe::set(r, 10000, 50, true);
    auto now = t0() + 1s;
    r.sent(1, c.queued - 1000, now);
    r.sent(2, 1000, now);
    r.acked(2, now + 50ms);
    EXPECT_EQ(r.kbps(), c.want) << c.queued;
    EXPECT_FALSE(r.starting());
    EXPECT_EQ(r.inFlight(), 0u);
    // The next change waits max(2 rtt, 250 ms): a second bad acknowledgement 200 ms later
    // changes nothing.
    r.sent(3, 1000, now + 200ms);
    r.acked(3, now + 250ms);
    EXPECT_EQ(r.kbps(), c.want);
  }
  // Never below the floor.
  liveRate r("saver", false, 0, t0());
  liveRateProbe::base(r, 10ms);
  liveRateProbe::set(r, 130, 60, false);
  r.sent(1, 100, t0());
  r.acked(1, t0() + 60ms);
  EXPECT_EQ(r.kbps(), 120);
}

TEST(LiveRate, Raise) {
  struct {
    const char* mode;
    int kbps;
    bool starting;
    int want;
  } cases[] = {{"saver", 120, false, 128},
               {"", 5000, true, 6250},
               {"", 5000, false, 5300},
               {"", 39900, false, 40000},
               {"saver", 890, true, 900}};
  for (auto c : cases) {
    liveRate r(c.mode, false, 0, t0());
    liveRateProbe::base(r, 10ms);
    liveRateProbe::set(r, c.kbps, 0, c.starting);
    // A large frame acknowledged with no extra delay shows headroom.
    r.sent(1, 7000, t0());
    r.acked(1, t0() + 10ms);
    EXPECT_EQ(r.kbps(), c.want) << c.mode << " " << c.kbps;
    // Within 200 ms of a raise nothing changes.
    r.sent(2, 7000, t0() + 100ms);
    r.acked(2, t0() + 110ms);
    EXPECT_EQ(r.kbps(), c.want);
    r.sent(3, 7000, t0() + 300ms);
    r.acked(3, t0() + 310ms);
    EXPECT_GE(r.kbps(), c.want);
  }
  // No headroom (small frames, nothing used): no raise.
  liveRate r("", false, 0, t0());
  liveRateProbe::base(r, 10ms);
  r.sent(1, 500, t0());
  r.acked(1, t0() + 10ms);
  EXPECT_EQ(r.kbps(), 5000);
}

TEST(LiveRate, AcknowledgementsBySerialOrder) {
  liveRate r("", false, 0, t0());
  for (uint32_t s : {0xfffffffeu, 0xffffffffu, 0u, 1u}) r.sent(s, 100, t0());
  r.acked(0xfffffffdu, t0() + 5ms);  // older than every frame in flight
  EXPECT_EQ(r.inFlight(), 4u);
  EXPECT_EQ(r.kbps(), 5000);
  r.acked(0xffffffffu, t0() + 5ms);
  EXPECT_EQ(r.inFlight(), 2u);
  r.acked(1000u, t0() + 5ms);  // far ahead after the wrap
  EXPECT_EQ(r.inFlight(), 0u);
}

TEST(LiveRate, FramesInFlightWindow) {
  struct {
    const char* mode;
    base::Duration base;
    size_t window;
  } cases[] = {{"motion", 0ms, 3}, {"motion", 50ms, 6}, {"motion", 10s, 14}, {"saver", 0ms, 2}};
  for (auto c : cases) {
    liveRate r(c.mode, false, 0, t0());
    liveRateProbe::base(r, c.base);
    size_t n = 0;
    while (r.room() && n < 100) r.sent(uint32_t(++n), 100, t0());
    EXPECT_EQ(n, c.window) << c.mode;
  }
}

TEST(LiveRate, BalancedFrameRate) {
  struct {
    bool far;
    base::Duration base;
    int kbps;
    base::Duration encode;
    int fps;
  } cases[] = {{false, 5ms, 5000, 0ms, 60},  {true, 5ms, 5000, 0ms, 30},
               {false, 25ms, 5000, 0ms, 30}, {false, 25ms, 419, 0ms, 20},
               {false, 5ms, 5000, 20ms, 30}, {false, 24ms, 420, 0ms, 60}};
  for (auto c : cases) {
    liveRate r("", c.far, 0, t0());
    liveRateProbe::base(r, c.base);
    liveRateProbe::set(r, c.kbps, 0, true);
    for (int i = 0; i < 40; i++) r.encoded(c.encode, t0());
    EXPECT_EQ(r.fps(), c.fps) << c.far << " " << c.kbps;
  }
}

TEST(LiveRate, BalancedLeavesAndRegainsSixtyByTheEncodeTime) {
  // Phases of encode times; after each phase the frame rate. A frame encoded at 30 frames a
  // second carries twice the change, so its time counts three quarters toward 60.
  struct phase {
    int encodeMs, frames, fps;
  };
  struct {
    const char* name;
    std::vector<phase> phases;
  } cases[] = {
      {"quick encodes keep 60", {{11, 200, 60}, {13, 200, 60}}},
      {"encodes that fill most of the interval leave 60", {{11, 100, 60}, {16, 60, 30}}},
      {"at 30, encodes that would fit at 60 bring it back",
       {{16, 60, 30}, {15, 60, 60}, {11, 200, 60}}},
      {"at 30, encodes too slow for 60 keep 30", {{16, 60, 30}, {17, 300, 30}}},
      {"between the two marks the rate stays where it is",
       {{16, 60, 30}, {17, 100, 30}, {13 * 4 / 3 + 1, 300, 30}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    liveRate r("", false, 0, t0());
    liveRateProbe::base(r, 5ms);
    liveRateProbe::set(r, 5000, 0, false);
    for (const auto& p : c.phases) {
      for (int i = 0; i < p.frames; i++) r.encoded(std::chrono::milliseconds(p.encodeMs), t0());
      EXPECT_EQ(r.fps(), p.fps) << p.encodeMs << " ms";
    }
  }
}

TEST(LiveRate, PictureEdgeLadderAndHoldTimes) {
  // Balanced at 1200 kbit/s, edge 2560: shrinks to 1920 after 1.5 s.
  liveRate r("", false, 0, t0());
  liveRateProbe::set(r, 1200, 0, false);
  EXPECT_EQ(r.size(t0()), 2560);
  EXPECT_EQ(r.size(t0() + 1499ms), 2560);
  EXPECT_EQ(r.size(t0() + 1500ms), 1920);
  // At 1699 it never grows back; at 1700 it grows after 4 s.
  liveRateProbe::set(r, 1699, 0, false);
  EXPECT_EQ(r.size(t0() + 10s), 1920);
  EXPECT_EQ(r.size(t0() + 20s), 1920);
  liveRateProbe::set(r, 1700, 0, false);
  EXPECT_EQ(r.size(t0() + 30s), 1920);
  EXPECT_EQ(r.size(t0() + 33999ms), 1920);
  EXPECT_EQ(r.size(t0() + 34s), 2560);

  // Saver: 1280 down to 127 kbit/s; below it 1024 after 1.5 s; back at 170 after 4 s.
  liveRate s("saver", false, 0, t0());
  liveRateProbe::set(s, 127, 0, false);
  EXPECT_EQ(s.size(t0() + 10s), 1280);
  liveRateProbe::set(s, 126, 0, false);
  EXPECT_EQ(s.size(t0() + 20s), 1280);
  EXPECT_EQ(s.size(t0() + 21500ms), 1024);
  liveRateProbe::set(s, 169, 0, false);
  EXPECT_EQ(s.size(t0() + 40s), 1024);
  liveRateProbe::set(s, 170, 0, false);
  EXPECT_EQ(s.size(t0() + 50s), 1024);
  EXPECT_EQ(s.size(t0() + 54s), 1280);

  // Detail never shrinks by bit rate.
  liveRate d("detail", false, 0, t0());
  liveRateProbe::set(d, 160, 0, false);
  EXPECT_EQ(d.size(t0() + 10s), 2560);
  EXPECT_EQ(d.size(t0() + 20s), 2560);

  // A wish makes the next size take effect at once.
  liveRate w("", false, 0, t0());
  liveRateProbe::set(w, 400, 0, false);
  w.wish({0, "", false, 0, 0});
  EXPECT_EQ(w.size(t0()), 1280);
}

TEST(LiveRate, SlowEncoderCap) {
  struct {
    int limit;
    int encodeMs;
    int frames;
    int wantSlow, wantEdge;
  } cases[] = {{2560, 30, 25, 1920, 1920},
               {2560, 30, 24, 0, 2560},
               {1600, 30, 25, 0, 1600},
               {4096, 30, 25, 3072, 3072},
               {2560, 28, 100, 0, 2560}};
  for (auto c : cases) {
    liveRate r("", false, 0, t0());
    r.wish({0, "", false, c.limit, 0});
    liveRateProbe::set(r, 40000, 0, false);
    ASSERT_EQ(r.size(t0()), c.limit);
    for (int i = 0; i < c.frames; i++) r.encoded(std::chrono::milliseconds(c.encodeMs), t0());
    EXPECT_EQ(r.slow(), c.wantSlow) << c.limit << " " << c.frames;
    EXPECT_EQ(r.size(t0()), c.wantEdge) << c.limit << " " << c.frames;
  }
  // Detail allows 56 ms.
  liveRate d("detail", false, 0, t0());
  for (int i = 0; i < 30; i++) d.encoded(50ms, t0());
  EXPECT_EQ(d.slow(), 0);
  // A late score decays by two for every quick frame.
  liveRate q("", false, 0, t0());
  for (int i = 0; i < 24; i++) q.encoded(30ms, t0());
  q.encoded(5ms, t0());
  q.encoded(30ms, t0());
  q.encoded(30ms, t0());
  EXPECT_EQ(q.slow(), 0);
  q.encoded(30ms, t0());
  EXPECT_EQ(q.slow(), 1920);
}

TEST(LiveRate, SlowEncoderCapStepsBackUpOnceEncodesAreQuick) {
  // Phases of encode times at 60 frames a second on a fake clock; after each phase the slow
  // cap and the edge. The bit rate is high, so only the encode time decides the edge.
  struct phase {
    int encodeMs;
    base::Duration lasting;
    int wantSlow, wantEdge;
  };
  struct {
    const char* name;
    const char* mode;
    int limit;
    std::vector<phase> phases;
  } cases[] = {
      {"shrink twice, hold, then two rungs back up to the wish",
       "",
       2560,
       {{30, 25 * 16ms, 1920, 1920},
        {30, 25 * 16ms, 1600, 1600},
        {10, 3900ms, 1600, 1600},
        {10, 200ms, 1920, 1920},
        {10, 3900ms, 1920, 1920},
        {10, 200ms, 0, 2560},
        {10, 30s, 0, 2560}}},
      {"motion: back at its own largest edge, never above it",
       "motion",
       2560,
       {{35, 30 * 16ms, 1600, 1600}, {8, 4500ms, 0, 1920}, {8, 20s, 0, 1920}}},
      {"a slow frame during the hold starts it again",
       "",
       2560,
       {{30, 25 * 16ms, 1920, 1920},
        {10, 3s, 1920, 1920},
        {40, 16ms, 1920, 1920},
        {10, 3s, 1920, 1920},
        {10, 1100ms, 0, 2560}}},
      {"encodes that would be too slow one rung up keep the cap",
       "",
       2560,
       {{30, 50 * 16ms, 1600, 1600}, {22, 20s, 1600, 1600}}},
      {"a viewer's wished edge bounds the recovery",
       "viewer1600",
       2560,
       {{30, 25 * 16ms, 0, 1600}, {10, 10s, 0, 1600}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string mode = c.mode == std::string("viewer1600") ? "" : c.mode;
    liveRate r(mode, false, 0, t0());
    r.wish({c.mode == std::string("viewer1600") ? 1600 : 0, mode, false, c.limit, 0});
    liveRateProbe::set(r, 40000, 0, false);
    auto now = t0();
    int last = r.size(now);
    for (const auto& p : c.phases) {
      for (auto end = now + p.lasting; now < end; now += 16ms) {
        r.encoded(std::chrono::milliseconds(p.encodeMs), now);
        int e = r.size(now);
        // Under slow encodes the edge only ever goes down, and never above the wish.
        if (p.encodeMs > 28) {
          EXPECT_LE(e, last);
        }
        EXPECT_LE(e, r.largest());
        last = e;
      }
      EXPECT_EQ(r.slow(), p.wantSlow) << p.encodeMs << " ms";
      EXPECT_EQ(r.size(now), p.wantEdge) << p.encodeMs << " ms";
    }
  }
}

// Frames at the mode's rate on a fake clock, each encoded in encodeMs, for the given time; the
// edge is asked for after every frame, as the host does. Returns the time reached.
base::TimePoint runFrames(liveRate& r, base::TimePoint now, int encodeMs, base::Duration lasting) {
  for (auto end = now + lasting; now < end;) {
    r.encoded(std::chrono::milliseconds(encodeMs), now);
    (void)r.size(now);
    now += std::chrono::nanoseconds(1000000000LL / r.fps());
  }
  return now;
}

TEST(LiveRate, EdgeCasesHoldWithFramesOnAFakeClock) {
  // The rate controller's edge cases, each run with frames encoded at the given time on a
  // fake clock, as the host feeds it: quick encodes must leave them as they are, and the
  // slow cap keeps its own rule.
  struct {
    const char* name;
    const char* mode;
    int limit, viewerEdge;
    int kbps;
    int encodeMs;
    base::Duration lasting;
    int wantEdge, wantSlow;
  } cases[] = {
      {"balanced at 1200 kbit/s, 2560 shrinks to 1920 after 1.5 s", "", 2560, 0, 1200, 8,
       1550ms, 1920, 0},
      {"... and not before", "", 2560, 0, 1200, 8, 1450ms, 2560, 0},
      {"detail keeps its limit at the floor rate", "detail", 2560, 0, 160, 8, 20s, 2560, 0},
      {"saver keeps 1280 at 127 kbit/s", "saver", 0, 0, 127, 8, 20s, 1280, 0},
      {"saver below 127 kbit/s shrinks to 1024 after 1.5 s", "saver", 0, 0, 126, 8, 1550ms, 1024,
       0},
      {"a viewer edge of 300 counts as 640", "detail", 0, 300, 5000, 8, 5s, 640, 0},
      {"a limit of 10000 counts as 4096", "detail", 10000, 0, 5000, 8, 5s, 4096, 0},
      {"a limit of 0 keeps 2560", "", 0, 0, 40000, 8, 5s, 2560, 0},
      {"25 frames of 30 ms at 2560 set the slow cap to 1920", "", 2560, 0, 40000, 30, 25 * 33ms,
       1920, 1920},
      {"25 frames of 30 ms at 1600 change nothing", "", 1600, 0, 40000, 30, 25 * 33ms, 1600, 0},
      {"... nor in motion at 60 frames a second", "motion", 0, 1600, 40000, 30, 25 * 16ms, 1600,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    liveRate r(c.mode, false, 0, t0());
    r.wish({c.viewerEdge, c.mode, false, c.limit, 0});
    auto now = t0();
    (void)r.size(now);  // the wish's edge at the start rate, then the case's rate
    liveRateProbe::set(r, c.kbps, 0, false);
    now = runFrames(r, now, c.encodeMs, c.lasting);
    EXPECT_EQ(r.size(now), c.wantEdge);
    EXPECT_EQ(r.slow(), c.wantSlow);
  }
}

TEST(LiveRate, MeasuredSendRate) {
  liveRate r("", false, 0, t0());
  r.sent(1, 125000, t0());
  r.sent(2, 125000, t0() + 500ms);
  r.sent(3, 1, t0() + 1s);  // one second: 250000 bytes = 2000 kbit/s
  EXPECT_EQ(r.used(), 2000);
}

}  // namespace
}  // namespace attended
