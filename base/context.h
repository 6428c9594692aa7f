// Context: cancellation, an optional deadline and keyed values, shared by a tree of tasks.
//
//   auto [ctx, cancel] = base::WithTimeout(parent, 5s);
//   ... blocking calls take ctx and return ctx.Err() once it is done ...
//   cancel();
//
// - Background() is never done; it is the root of every tree.
// - A child ends when its parent ends (with the parent's error and cause), when its cancel
//   function is called, or when its deadline passes. Ending a child never ends its parent.
// - Err() is empty while the context runs, then ErrCanceled or ErrDeadlineExceeded.
//   Cause() is the error given to a cancel-with-cause function, else Err().
// - Done() is a Signal: wait on it alone or together with queues in base::Select.
// - AfterFunc(ctx, f) runs f once, soon after ctx ends, on the runtime's callback thread (never
//   on the caller's or canceller's stack). f must not block for long. The returned stop
//   function prevents the call if it has not been started and reports whether it did.
// - Values: WithValue(parent, key, value) adds a keyed value; lookups walk up to the root.
//   Keys are addresses of objects private to a component, so keys never collide.
//
// A Context is a cheap handle; copies share state. It is safe to use from any thread.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/signal.h"

namespace base {

inline const Error ErrCanceled = NewError("context canceled");
inline const Error ErrDeadlineExceeded = NewError("context deadline exceeded", /*timeout=*/true);

namespace internal {
struct ctxNode;
}

class Context {
 public:
  // The background context.
  Context();

  Signal& Done() const;
  bool IsDone() const { return Done().Fired(); }
  Error Err() const;
  Error Cause() const;
  std::optional<TimePoint> Deadline() const;

  // The value stored under key by this context or the nearest ancestor, or nullptr.
  const std::any* Value(const void* key) const;

  // Waits until the context ends or until the time point; returns IsDone().
  bool WaitUntil(TimePoint until) const { return Done().WaitUntil(until); }
  void Wait() const { Done().Wait(); }

  explicit Context(std::shared_ptr<internal::ctxNode> n) : node_(std::move(n)) {}
  const std::shared_ptr<internal::ctxNode>& node() const { return node_; }

 private:
  std::shared_ptr<internal::ctxNode> node_;
};

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error)>;
using StopFunc = std::function<bool()>;

Context Background();
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// The cancel function takes the cause (an empty cause means ErrCanceled).
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
// The earlier of the parent's deadline and `deadline` applies.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
Context WithValue(const Context& parent, const void* key, std::any value);

// The typed value under key, or nullptr when missing or of another type.
template <class T>
const T* ValueAs(const Context& ctx, const void* key) {
  const std::any* a = ctx.Value(key);
  return a ? std::any_cast<T>(a) : nullptr;
}

StopFunc AfterFunc(const Context& ctx, std::function<void()> f);

// Runs f on the runtime's callback thread as soon as possible (or at `when`). Used by
// components that must not run a callback on their caller's stack.
void RunSoon(std::function<void()> f);
// Returns a cancel function for the scheduled call; true if it was cancelled before it ran.
StopFunc RunAt(TimePoint when, std::function<void()> f);

}  // namespace base
