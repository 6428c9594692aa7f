// Closes a stream when a context ends, until released: how a blocked read is unblocked.
#pragma once

#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/io.h"

namespace mcp {

class closeOnDone {
 public:
  // target may be null (then nothing is closed).
  closeOnDone(const base::Context& ctx, base::Closer* target) : state_(std::make_shared<state>()) {
    state_->target = target;
    if (!target) return;
    stop_ = base::AfterFunc(ctx, [s = state_] {
      std::lock_guard l(s->mu);
      if (s->target) (void)s->target->Close();
    });
  }
  ~closeOnDone() { Release(); }
  closeOnDone(const closeOnDone&) = delete;
  closeOnDone& operator=(const closeOnDone&) = delete;

  // From here on the stream is left alone; a close that has begun has ended when this returns.
  void Release() {
    if (stop_) stop_();
    std::lock_guard l(state_->mu);
    state_->target = nullptr;
  }

 private:
  struct state {
    std::mutex mu;
    base::Closer* target = nullptr;
  };
  std::shared_ptr<state> state_;
  base::StopFunc stop_;
};

}  // namespace mcp
