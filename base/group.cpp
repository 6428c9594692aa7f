/*
 * Runs tasks on threads under one cancellable context: the first failure is stored and cancels it,
 * and Wait joins the threads and returns that error.
 */
#include "base/group.h"

namespace base {

Group::Group(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
}

Group::~Group() {
  cancel_();
  (void)Wait();
}

void Group::Go(std::function<Error(const Context&)> task) {
  std::lock_guard<std::mutex> l(mu_);
  threads_.emplace_back([this, task = std::move(task)] {
    Error err = task(ctx_);
    if (err) {
      bool first;
      {
        std::lock_guard<std::mutex> l(mu_);
        first = !first_;
        if (first) first_ = err;
      }
      if (first) cancel_();
    }
  });
}

Error Group::Wait() {
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Joining happens without mu_, which a failing task needs to store its error; the loop picks
      // up threads added meanwhile.
      threads.swap(threads_);
    }
    if (threads.empty()) break;
    for (auto& t : threads) t.join();
  }
  cancel_();
  std::lock_guard<std::mutex> l(mu_);
  return first_;
}

}  // namespace base
