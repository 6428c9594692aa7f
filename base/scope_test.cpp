/*
 * Checks ScopeExit through a string that its functions append to, and ScopedCancel through a call
 * counter and a copy of the context that outlives the scope.
 */
#include "base/scope.h"

#include <string>

#include <gtest/gtest.h>

#include "base/context.h"

namespace base {
namespace {

std::string exitOrder(bool early) {
  std::string trace;
  auto run = [&] {
    ScopeExit first([&] { trace += "1"; });
    ScopeExit second([&] { trace += "2"; });
    // Returning here leaves just first and second constructed, which gives "21".
    if (early) return;
    ScopeExit third([&] { trace += "3"; });
    ScopeExit released([&] { trace += "x"; });
    released.Release();
  };
  run();
  return trace;
}

TEST(ScopeTest, ScopeExitRunsOnEveryWayOutInReverseOrder) {
  EXPECT_EQ(exitOrder(false), "321");
  EXPECT_EQ(exitOrder(true), "21");
}

TEST(ScopeTest, ScopedCancelEndsTheContextOnceEarlyOrAtTheEnd) {
  int calls = 0;
  Context kept;
  {
    auto [ctx, cancel] = WithCancel(Background());
    kept = ctx;
    ScopedCancel end([&, cancel = cancel] {
      ++calls;
      cancel();
    });
    EXPECT_FALSE(ctx.IsDone());
    end();
    EXPECT_TRUE(ctx.IsDone());
    // The first call emptied the stored function, so this one and the destructor leave calls at 1.
    end();
  }
  EXPECT_EQ(calls, 1);
  {
    auto [ctx, cancel] = WithCancel(Background());
    kept = ctx;
    ScopedCancel end(cancel);
  }
  EXPECT_TRUE(kept.IsDone()) << "the end of the scope cancels";
}

}  // namespace
}  // namespace base
