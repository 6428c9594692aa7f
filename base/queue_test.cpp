/*
 * Drives Queue and Select from several threads: buffered order, the rendezvous at room 0, closing,
 * contexts that end a wait, and a balanced load of producers and consumers. Short sleeps let one
 * side block before the other acts. An Error tests true when it is set, so EXPECT_FALSE around a
 * Send means that the send succeeded.
 */
#include "base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Queue, BufferedOrderAndRoom) {
  Queue<int> q(2);
  EXPECT_TRUE(q.TrySend(1));
  EXPECT_TRUE(q.TrySend(2));
  EXPECT_FALSE(q.TrySend(3)) << "full";
  EXPECT_EQ(q.TryRecv(), 1);
  EXPECT_TRUE(q.TrySend(3));
  EXPECT_EQ(q.Recv(Background()).value, 2);
  EXPECT_EQ(q.Recv(Background()).value, 3);
  EXPECT_FALSE(q.TryRecv());
}

TEST(Queue, SendWaitsForRoom) {
  Queue<int> q(1);
  ASSERT_FALSE(q.Send(Background(), 1));
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  // The queue still holds 1, so this send times out while waiting for room and 2 is not queued;
  // once the receiver takes 1, the next value out is 3.
  EXPECT_TRUE(Is(q.Send(ctx, 2), ErrDeadlineExceeded));
  std::jthread receiver([&] {
    std::this_thread::sleep_for(10ms);
    (void)q.Recv(Background());
  });
  EXPECT_FALSE(q.Send(Background(), 3));
  receiver.join();
  EXPECT_EQ(q.TryRecv(), 3);
  cancel();
}

TEST(Queue, RoomZeroIsARendezvous) {
  Queue<int> q(0);
  // recvWaiting_ and the queue's size are both 0 here, and 0 <= 0 makes TrySend refuse.
  EXPECT_FALSE(q.TrySend(1)) << "nobody is receiving";
  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    EXPECT_FALSE(q.Send(Background(), 5));
    sent = true;
  });
  // Without this pause the check below could pass merely because the sender has not run yet.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent) << "a room-0 send waits for its receiver";
  EXPECT_EQ(q.Recv(Background()).value, 5);
  // Recv may return before the sender stores its flag, so the join has to come before the check.
  sender.join();
  EXPECT_TRUE(sent);

  // A sender that gives up withdraws its value.
  auto [ctx, cancel] = WithTimeout(Background(), 10ms);
  EXPECT_TRUE(Is(q.Send(ctx, 6), ErrDeadlineExceeded));
  EXPECT_FALSE(q.TryRecv());
  cancel();

  // TrySend succeeds when a receiver already waits.
  std::jthread receiver([&] { EXPECT_EQ(q.Recv(Background()).value, 9); });
  while (!q.TrySend(9)) std::this_thread::sleep_for(1ms);
}

TEST(Queue, CloseDrainsThenReports) {
  Queue<std::string> q(4);
  q.TrySend("a");
  q.Close();
  EXPECT_TRUE(Is(q.Send(Background(), "b"), ErrClosed));
  EXPECT_FALSE(q.TrySend("b"));
  EXPECT_EQ(q.Recv(Background()).value, "a");
  EXPECT_TRUE(Is(q.Recv(Background()).err, ErrClosed));

  Queue<int> r(0);
  std::jthread closer([&] {
    std::this_thread::sleep_for(10ms);
    r.Close();
  });
  EXPECT_TRUE(Is(r.Send(Background(), 1), ErrClosed)) << "a waiting room-0 sender is released";
}

TEST(Queue, RecvGivesUpWithContext) {
  Queue<int> q(1);
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_TRUE(Is(q.Recv(ctx).err, ErrCanceled));
}

TEST(Select, PicksReadyCaseOrContext) {
  Queue<int> a(1), b(1);
  Signal s;
  std::optional<int> va, vb;
  b.TrySend(2);
  // a is empty but open, so the scan passes over it and takes b at index 1.
  EXPECT_EQ(Select(Background(), {a.RecvCase(va), b.RecvCase(vb), SignalCase(s)}), 1);
  EXPECT_EQ(vb, 2);

  std::jthread firer([&] {
    std::this_thread::sleep_for(10ms);
    s.Fire();
  });
  // The first Select drained b, so just the signal at index 2 can end this wait.
  EXPECT_EQ(Select(Background(), {a.RecvCase(va), b.RecvCase(vb), SignalCase(s)}), 2);

  auto [ctx, cancel] = WithTimeout(Background(), 10ms);
  EXPECT_EQ(Select(ctx, {a.RecvCase(va)}), -1);
  cancel();

  a.Close();
  // A leftover value proves that taking a closed queue's case resets out.
  va = 1;
  EXPECT_EQ(Select(Background(), {a.RecvCase(va)}), 0);
  EXPECT_FALSE(va) << "a closed queue is ready with no value";
}

TEST(Select, WakesOnSendFromAnotherThread) {
  Queue<int> q(0);
  std::optional<int> v;
  std::jthread sender([&] { EXPECT_FALSE(q.Send(Background(), 42)); });
  EXPECT_EQ(Select(Background(), {q.RecvCase(v)}), 0);
  EXPECT_EQ(v, 42);
}

TEST(Queue, ManyProducersManyConsumers) {
  Queue<int> q(3);
  std::atomic<long> sum{0};
  {
    std::vector<std::jthread> threads;
    for (int p = 0; p < 4; ++p)
      threads.emplace_back([&] {
        for (int i = 1; i <= 1000; ++i) (void)q.Send(Background(), i);
      });
    for (int c = 0; c < 4; ++c)
      threads.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) sum += q.Recv(Background()).value;
      });
  }
  // One producer sends 1 to 1000, which adds up to 500500; four make 2002000. Sends and receives
  // both number 4000, so no thread is left waiting.
  EXPECT_EQ(sum.load(), 4L * 1000 * 1001 / 2);
}

}  // namespace
}  // namespace base
