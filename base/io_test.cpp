/*
 * Tests the pipe, the two read helpers and the fake clock. Blocking cases put one side on a
 * jthread, which joins when its scope ends, and use short real sleeps to let the other side block
 * first. The clock test moves time by hand instead and waits for the sleeper to register before
 * each step.
 */
#include "base/io.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Pipe, BothDirections) {
  auto [a, b] = Pipe();
  ASSERT_FALSE(a->Write(AsBytes("hello")).err);
  ASSERT_FALSE(b->Write(AsBytes("world!")).err);
  uint8_t buf[5];
  ASSERT_FALSE(ReadFull(*b, buf));
  EXPECT_EQ(AsString(buf), "hello");
  uint8_t buf2[6];
  ASSERT_FALSE(ReadFull(*a, buf2));
  EXPECT_EQ(AsString(buf2), "world!");
}

TEST(Pipe, WriterWaitsWhileFull) {
  auto [a, b] = Pipe(4);
  // The init-capture gives the thread its own shared_ptr to the end. The write of 10 bytes can't
  // finish until this reader drains the 4-byte buffer.
  std::jthread reader([&, b = b] {
    std::this_thread::sleep_for(10ms);
    uint8_t buf[10];
    EXPECT_FALSE(ReadFull(*b, buf));
  });
  auto [n, err] = a->Write(AsBytes("0123456789"));
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 10u);
}

TEST(Pipe, CloseGivesEOFAfterBufferedBytes) {
  auto [a, b] = Pipe();
  (void)a->Write(AsBytes("ab"));
  (void)a->Close();
  uint8_t buf[4];
  // Asks for 4 bytes with 2 queued: Read returns what is there instead of waiting for more.
  auto r = b->Read(buf);
  EXPECT_EQ(r.value, 2u);
  EXPECT_TRUE(Is(b->Read(buf).err, ErrEOF));
  EXPECT_TRUE(Is(b->Write(AsBytes("x")).err, ErrClosed));
  EXPECT_TRUE(Is(a->Read(buf).err, ErrClosed));
  EXPECT_TRUE(Is(ReadFull(*b, buf), ErrEOF));
}

TEST(ReadFull, ShortStream) {
  auto [a, b] = Pipe();
  (void)a->Write(AsBytes("abc"));
  (void)a->Close();
  uint8_t buf[5];
  // Three of five bytes arrive before the end, hence not a plain ErrEOF.
  EXPECT_TRUE(Is(ReadFull(*b, buf), ErrUnexpectedEOF));
}

TEST(Pipe, DeadlineReleasesBlockedRead) {
  auto [a, b] = Pipe();
  std::jthread setter([&, a = a] {
    std::this_thread::sleep_for(20ms);
    (void)a->SetDeadline(SteadyClock::now());
  });
  uint8_t buf[1];
  Error err = a->Read(buf).err;
  EXPECT_TRUE(Is(err, ErrDeadline));
  EXPECT_TRUE(err.Timeout());
  // Clearing the deadline makes the end usable again.
  (void)a->SetDeadline(TimePoint{});
  (void)b->Write(AsBytes("z"));
  EXPECT_EQ(a->Read(buf).value, 1u);

  (void)a->SetReadDeadline(SteadyClock::now() + 10ms);
  EXPECT_TRUE(Is(a->Read(buf).err, ErrDeadline)) << "a future deadline passes while blocked";
}

TEST(Pipe, WriteDeadline) {
  auto [a, b] = Pipe(2);
  (void)a->SetWriteDeadline(SteadyClock::now() + 10ms);
  // Nobody reads, so two bytes fill the buffer and the write blocks until its deadline.
  auto [n, err] = a->Write(AsBytes("abcdef"));
  EXPECT_TRUE(Is(err, ErrDeadline));
  EXPECT_EQ(n, 2u) << "what fitted went out";
}

TEST(ReadAll, Limit) {
  auto [a, b] = Pipe();
  (void)a->Write(AsBytes("0123456789"));
  (void)a->Close();
  EXPECT_TRUE(Is(ReadAll(*b, 5).err, ErrTooLong));
  auto [c, d] = Pipe();
  (void)c->Write(AsBytes("01234"));
  (void)c->Close();
  // Five bytes with a limit of 5 sit exactly on the boundary and must pass.
  auto [all, err] = ReadAll(*d, 5);
  EXPECT_FALSE(err);
  EXPECT_EQ(AsString(all), "01234");
}

TEST(FakeClock, SleepersWakeOnAdvance) {
  FakeClock clock;
  TimePoint start = clock.Now();
  Error slept = NewError("not yet");
  std::jthread sleeper([&] { slept = clock.Sleep(Background(), 5s); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // Four of the five seconds must leave the sleeper asleep; the fifth releases it.
  clock.Advance(4s);
  EXPECT_EQ(clock.Sleepers(), 1u);
  clock.Advance(1s);
  // The thread writes slept without a lock, so it must be joined before the value is read.
  sleeper.join();
  EXPECT_FALSE(slept);
  EXPECT_EQ(clock.Now() - start, 5s);

  int64_t ms = clock.UnixMilli();
  clock.Advance(1500ms);
  EXPECT_EQ(clock.UnixMilli() - ms, 1500);

  auto [ctx, cancel] = WithCancel(Background());
  std::jthread sleeper2([&, ctx = ctx] { slept = clock.Sleep(ctx, 1h); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // The clock doesn't move here, so only the cancellation can end the one-hour sleep.
  cancel();
  sleeper2.join();
  EXPECT_TRUE(Is(slept, ErrCanceled));
}

}  // namespace
}  // namespace base
