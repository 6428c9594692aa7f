// Work done on the way out of a scope, whichever return is taken.
//
//   base::ScopeExit closeFile([&] { (void)file.Close(); });
//   auto [ctx, cancel] = base::WithTimeout(parent, 5s);
//   base::ScopedCancel endCtx(cancel);   // ctx ends when the scope does, or at endCtx()
//
// ScopeExit runs its function once, when it goes out of scope, unless Release() was called.
// ScopedCancel holds a cancel function: calling it cancels at once, and it cancels when it goes
// out of scope unless it has done so already. Neither can be copied; the latest one made goes
// first, as with any local.
#pragma once

#include <functional>
#include <utility>

namespace base {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() {
    if (armed_) f_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

  // The function will not run.
  void Release() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

template <class F>
ScopeExit(F) -> ScopeExit<F>;

class [[nodiscard]] ScopedCancel {
 public:
  explicit ScopedCancel(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  ~ScopedCancel() { (*this)(); }
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;

  // Cancels now; later calls and the end of the scope do nothing more.
  void operator()() {
    if (!cancel_) return;
    auto f = std::move(cancel_);
    cancel_ = nullptr;
    f();
  }

 private:
  std::function<void()> cancel_;
};

}  // namespace base
