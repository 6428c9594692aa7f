/*
 * Tests contexts and task groups through what a caller can observe: errors, causes, deadlines,
 * values and callbacks. Cancellation reaches child contexts before the cancel function returns, so
 * those checks follow at once, while callbacks run on the runtime's thread and are awaited through
 * a Signal with a 5 s limit. The group tests check that one failing task ends the context the
 * others wait on, and that success yields an empty error.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/group.h"

namespace base {
namespace {

using namespace std::chrono_literals;

const Error errCause = NewError("peer left");

TEST(Context, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_FALSE(bg.IsDone());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitUntil(SteadyClock::now() + 1ms));
}

TEST(Context, CancelEndsChildrenNotParents) {
  auto [parent, cancelParent] = WithCancel(Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithCancel(child);
  auto [sibling, cancelSibling] = WithCancel(parent);

  cancelChild();
  EXPECT_TRUE(child.IsDone());
  EXPECT_TRUE(grandchild.IsDone());
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_FALSE(parent.IsDone());
  EXPECT_FALSE(sibling.IsDone());

  cancelParent();
  EXPECT_TRUE(sibling.IsDone());
  // The parent's callbacks have already run, so WithCancel must end the new child itself while
  // registering it.
  auto [late, cancelLate] = WithCancel(parent);
  EXPECT_TRUE(late.IsDone()) << "a child of an ended context starts ended";
  cancelGrandchild();
  cancelSibling();
  cancelLate();
}

TEST(Context, CancelWithCause) {
  auto [ctx, cancel] = WithCancelCause(Background());
  auto [child, cancelChild] = WithCancel(ctx);
  cancel(errCause);
  // The state already holds an error, so this call returns before touching the cause.
  cancel(NewError("second cause is ignored"));
  EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
  EXPECT_TRUE(Is(ctx.Cause(), errCause));
  EXPECT_TRUE(Is(child.Cause(), errCause)) << "children inherit the cause";
  cancelChild();

  auto [plain, cancelPlain] = WithCancel(Background());
  cancelPlain();
  EXPECT_TRUE(Is(plain.Cause(), ErrCanceled));
}

TEST(Context, Deadlines) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_FALSE(ctx.IsDone());
  // Nothing cancels here; the callback thread ends the context when its 20 ms timer comes due.
  ctx.Wait();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(ctx.Err().Timeout());
  cancel();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded)) << "the first end stays";

  // A deadline already passed ends the context inside WithDeadline, with no timer, so the next
  // check needs no wait.
  auto [past, cancelPast] = WithDeadline(Background(), SteadyClock::now() - 1s);
  EXPECT_TRUE(past.IsDone());

  // A child cannot extend its parent's deadline.
  auto [parent, cancelParent] = WithTimeout(Background(), 1h);
  auto [child, cancelChild] = WithTimeout(parent, 2h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  cancelParent();
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  cancelPast();
  cancelChild();
}

TEST(Context, Values) {
  // Both ints hold 0; lookups compare their addresses, which is what keeps the keys apart.
  static const int keyA = 0, keyB = 0;
  Context a = WithValue(Background(), &keyA, std::string("alpha"));
  auto [c, cancel] = WithCancel(a);
  Context b = WithValue(c, &keyB, 7);
  ASSERT_NE(ValueAs<std::string>(b, &keyA), nullptr);
  EXPECT_EQ(*ValueAs<std::string>(b, &keyA), "alpha");
  EXPECT_EQ(*ValueAs<int>(b, &keyB), 7);
  EXPECT_EQ(ValueAs<int>(b, &keyA), nullptr) << "wrong type";
  EXPECT_EQ(a.Value(&keyB), nullptr);
  cancel();
  EXPECT_TRUE(b.IsDone()) << "a value context shares its parent's end";
}

TEST(Context, AfterFunc) {
  auto [ctx, cancel] = WithCancel(Background());
  Signal ran, never;
  AfterFunc(ctx, [&] { ran.Fire(); });
  StopFunc stop = AfterFunc(ctx, [&] { never.Fire(); });
  // The first stop removes the callback; the second finds nothing to remove.
  EXPECT_TRUE(stop());
  EXPECT_FALSE(stop());
  cancel();
  EXPECT_TRUE(ran.WaitUntil(SteadyClock::now() + 5s));
  // On an ended context it runs at once (on the callback thread).
  Signal again;
  StopFunc late = AfterFunc(ctx, [&] { again.Fire(); });
  EXPECT_TRUE(again.WaitUntil(SteadyClock::now() + 5s));
  EXPECT_FALSE(late());
  // Had the stopped callback survived, cancel would have queued it ahead of the late one, so it
  // would have fired by now.
  EXPECT_FALSE(never.Fired());
}

// What a runtime task captures may itself use the runtime when it is destroyed: after the
// task ran, and when it is stopped before it runs.
TEST(Context, TaskCapturesAreReleasedOutsideTheRuntime) {
  // Made in place and never copied: only the one object's end fires its signal (a temporary's
  // would fire early, and the real end could then fire after the test's signals are gone).
  struct usesRuntimeOnDestroy {
    explicit usesRuntimeOnDestroy(Signal* d) : done(d) {}
    usesRuntimeOnDestroy(const usesRuntimeOnDestroy&) = delete;
    usesRuntimeOnDestroy& operator=(const usesRuntimeOnDestroy&) = delete;
    ~usesRuntimeOnDestroy() {
      // The task runs after this object is gone, so it captures the copied pointer and not this.
      Signal* d = done;
      // Locks the runtime's mutex, which would deadlock if the destructor ran with that mutex
      // held.
      RunSoon([d] { d->Fire(); });
    }
    Signal* done;
  };
  Signal ranDone, stoppedDone;
  {
    auto holder = std::make_shared<usesRuntimeOnDestroy>(&ranDone);
    RunSoon([holder] {});
  }
  EXPECT_TRUE(ranDone.WaitUntil(SteadyClock::now() + 5s));

  StopFunc stop;
  {
    auto holder = std::make_shared<usesRuntimeOnDestroy>(&stoppedDone);
    stop = RunAt(SteadyClock::now() + 1h, [holder] {});
  }
  // Once the block has dropped its reference, the queued task holds the last one, so the object
  // lives until stop.
  EXPECT_FALSE(stoppedDone.Fired());
  EXPECT_TRUE(stop());
  EXPECT_TRUE(stoppedDone.WaitUntil(SteadyClock::now() + 5s));
}

TEST(Group, FirstErrorCancelsTheRest) {
  Group g(Background());
  std::atomic<int> finished{0};
  g.Go([&](const Context& ctx) {
    // Returns only because the other task's error ends ctx; otherwise Wait would hang.
    ctx.Wait();
    ++finished;
    return Error();
  });
  g.Go([&](const Context&) {
    ++finished;
    return errCause;
  });
  Error err = g.Wait();
  EXPECT_TRUE(Is(err, errCause));
  EXPECT_EQ(finished.load(), 2);
  EXPECT_TRUE(g.ctx().IsDone());
}

TEST(Group, AllSucceed) {
  Group g;
  std::atomic<int> n{0};
  for (int i = 0; i < 8; ++i)
    g.Go([&](const Context&) {
      ++n;
      return Error();
    });
  EXPECT_FALSE(g.Wait());
  EXPECT_EQ(n.load(), 8);
}

}  // namespace
}  // namespace base
