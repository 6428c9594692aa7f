// Group: runs a set of tasks on threads, cancels the rest on the first error, waits for all.
//
//   base::Group g(ctx);
//   g.Go([&](const base::Context& ctx) { return readLoop(ctx); });
//   g.Go([&](const base::Context& ctx) { return writeLoop(ctx); });
//   base::Error err = g.Wait();   // the first error, after every task has returned
//
// The destructor cancels the group's context and joins every task, so no task outlives it.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"

namespace base {

class Group {
 public:
  explicit Group(const Context& parent = Background());
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  ~Group();

  // The context the tasks run with; it ends on the first error or when Wait returns.
  const Context& ctx() const { return ctx_; }

  void Go(std::function<Error(const Context&)> task);
  // Joins every task started so far; returns the first error (empty when none failed).
  Error Wait();
  // Ends the group's context without waiting.
  void Cancel() { cancel_(); }

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  Error first_;
  std::vector<std::thread> threads_;
};

}  // namespace base
