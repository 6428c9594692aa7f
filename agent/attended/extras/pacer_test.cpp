#include "agent/attended/extras/pacer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/attended/extras/files.h"

namespace attended {
namespace {

using namespace std::chrono_literals;
using ns = std::chrono::nanoseconds;

struct fakeStats {
  base::Duration min = 20ms, smoothed = 50ms;
  int reads = 0;
  filePacer::statsFunc func() {
    return [this] {
      reads++;
      return std::pair{min, smoothed};
    };
  }
};

TEST(Pacer, BookingsTable) {
  base::FakeClock clock;
  fakeStats st;  // q = 30 ms: inside the band, the rate stays
  filePacer p(st.func(), clock);
  auto t0 = clock.Now();
  struct step {
    base::Duration at;  // after t0
    int64_t bytes;
    base::Duration wait;
  };
  std::vector<step> steps = {
      {0ms, 65536, 0ns},                       // the first chunk is never delayed
      {0ms, 65536, ns(7812500)},               // 65536 bytes at 8 MiB/s book 7.8125 ms
      {0ms, 1000, ns(15625000)},               //
      {0ms, 1000, ns(15625000 + 119209)},      // 1000 bytes book 119209 ns
      {10ms, 1000, ns(5625000 + 2 * 119209)},  // time passing pays the backlog
      {1s, 65536, 0ns},                        // idle time is no credit
      {1s, 65536, ns(7812500)},
  };
  for (size_t i = 0; i < steps.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(p.next(t0 + steps[i].at, steps[i].bytes), steps[i].wait);
  }
  EXPECT_EQ(p.rate(), pacerStartRate);
}

TEST(Pacer, RateFollowsTheQueueingDelayWithStrictBounds) {
  struct row {
    base::Duration smoothed;
    double factor;
  };
  // Minimum 20 ms: above 10 + 40 ms lowers, below 5 + 15 ms raises, the bounds themselves stay;
  // below 2.5 + 2 ms (hardly a queue) the rate doubles.
  std::vector<row> rows = {{71ms, 0.8}, {70ms, 1.0}, {39ms, 1.25},    {40ms, 1.0},
                           {60ms, 1.0}, {24ms, 2.0}, {24500us, 1.25}, {20ms, 2.0}};
  for (const auto& r : rows) {
    base::FakeClock clock;
    fakeStats st;
    st.smoothed = r.smoothed;
    filePacer p(st.func(), clock);
    p.next(clock.Now(), 1);
    EXPECT_DOUBLE_EQ(p.rate(), pacerStartRate * r.factor) << r.smoothed.count();
  }
}

TEST(Pacer, FloorCeilingAndStatisticsAtMostEvery50ms) {
  base::FakeClock clock;
  fakeStats st;
  st.smoothed = 200ms;
  filePacer p(st.func(), clock);
  auto t = clock.Now();
  for (int i = 0; i < 40; i++, t += 50ms) p.next(t, 1);
  EXPECT_EQ(p.rate(), pacerMinRate);
  EXPECT_EQ(st.reads, 40);
  t += 10s;
  p.next(t, 65536);
  EXPECT_EQ(p.next(t, 1), 250ms);  // 65536 bytes at the floor book 0.25 s
  // Bookings less than 50 ms after the last adjustment never read the statistics.
  p.next(t + 49ms, 1);
  EXPECT_EQ(st.reads, 41);
  st.smoothed = 21ms;
  for (int i = 1; i <= 60; i++) p.next(t + i * 50ms, 1);
  EXPECT_EQ(p.rate(), pacerMaxRate);
}

TEST(Pacer, WaitSleepsOnTheClockAndEndsWithTheContext) {
  base::FakeClock clock;
  fakeStats st;
  filePacer p(st.func(), clock);
  EXPECT_FALSE(p.wait(base::Background(), 65536));  // nothing booked before it: no wait
  {
    std::atomic<bool> done{false};
    std::thread w([&] {
      EXPECT_FALSE(p.wait(base::Background(), 1000));  // 7.8 ms on the clock
      done = true;
    });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(7ms);
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(done.load());
    clock.Advance(1ms);
    w.join();
  }
  p.next(clock.Now(), 65536);  // a backlog for the next writer
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::atomic<bool> done{false};
  base::Error got;
  std::thread w([&] {
    got = p.wait(ctx, 65536);
    done = true;
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_FALSE(done.load());
  cancel();
  w.join();
  EXPECT_TRUE(got.Same(base::ErrCanceled));
  // Its booked time stays booked.
  EXPECT_EQ(p.next(clock.Now(), 1), std::chrono::nanoseconds(2 * 7812500));
  // An ended context is reported even when no wait is needed.
  clock.Advance(10s);
  EXPECT_TRUE(p.wait(ctx, 1).Same(base::ErrCanceled));
}

TEST(CopyPace, SpeedAndRemainingTimeTable) {
  base::FakeClock clock;
  auto t0 = clock.Now();
  CopyPace pace;
  struct row {
    base::Duration at;
    int64_t bytes, all;
    double speed;
    base::Duration left;
  };
  std::vector<row> rows = {
      {0ms, 0, 1000000, 0, 0ns},           // no history
      {400ms, 200000, 1000000, 0, 0ns},    // under 0.5 s
      {1s, 500000, 1000000, 500000, 1s},   // 500 kB in 1 s, 500 kB left
      {2s, 500000, 1000000, 250000, 2s},   // no new bytes: the average falls
      {5s, 1000000, 2000000, 125000, 8s},  // one point 4 s old or older is kept
      {6s, 1100000, 2000000, 150000, 6s},  // the window moved on
      {7s, 50000, 1900000, 0, 0ns},        // a failed item was subtracted
  };
  for (const auto& r : rows) {
    CopyProgress p;
    p.Bytes = r.bytes;
    p.AllBytes = r.all;
    auto [speed, left] = pace.Add(p, t0 + r.at);
    EXPECT_NEAR(speed, r.speed, 1e-6) << r.at.count();
    EXPECT_EQ(left, r.left) << r.at.count();
  }
}

TEST(CopyPlan, FilesEmptyFoldersAndAnEmptyTop) {
  auto entry = [](std::vector<std::string> path, bool dir) {
    Entry e;
    e.Name = path.back();
    e.Path = std::move(path);
    e.Dir = dir;
    return e;
  };
  auto targets = [](const std::vector<copyItem>& items) {
    std::vector<std::string> out;
    for (const auto& it : items) {
      std::string t;
      for (const auto& n : it.target) t += (t.empty() ? "" : "/") + n;
      out.push_back(t + (it.info.Dir ? "/" : ""));
    }
    return out;
  };
  Entry file;
  file.Name = "f.txt";
  Entry top;
  top.Name = "top";
  top.Dir = true;
  EXPECT_EQ(targets(plan("/h/f.txt", file, {})), std::vector<std::string>{"f.txt"});
  EXPECT_EQ(targets(plan("/h/top", top, {})), std::vector<std::string>{"top/"});
  EXPECT_EQ(targets(plan("/h/top", top, {entry({"a.txt"}, false)})),
            std::vector<std::string>{"top/a.txt"});
  // A folder with an empty subfolder and a file: the file and the empty subfolder.
  auto items = plan(
      "/h/top", top,
      {entry({"d"}, true), entry({"d", "x"}, false), entry({"empty"}, true), entry({"y"}, false)});
  EXPECT_EQ(targets(items), (std::vector<std::string>{"top/d/x", "top/empty/", "top/y"}));
  EXPECT_EQ(items[0].source, "/h/top");
  EXPECT_EQ(items[0].inside, (std::vector<std::string>{"d", "x"}));
  // Nested folders, in no particular order: a folder that holds only a folder is not an item
  // of its own, whether it comes before or after what it holds; a name that begins like a
  // folder's is no part of it.
  items = plan(
      "/h/top", top,
      {entry({"d", "e", "x"}, false), entry({"d"}, true), entry({"d", "e"}, true),
       entry({"de"}, true), entry({"g", "h"}, true), entry({"g"}, true), entry({"d", "ex"}, true)});
  EXPECT_EQ(targets(items),
            (std::vector<std::string>{"top/d/e/x", "top/de/", "top/g/h/", "top/d/ex/"}));
}

}  // namespace
}  // namespace attended
