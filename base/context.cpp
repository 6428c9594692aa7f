/*
 * Builds context trees from linked nodes, where a cancellable node owns a state and a value node
 * shares its parent's. Ending a state records the error, fires its signal and runs its callbacks;
 * a child is one such callback on its parent's state, so an end travels down the tree and never
 * up. Deadlines are tasks on a single background thread that end the state when due. Links from
 * callbacks and cancel functions to a state are weak, so they don't keep it alive, and functions
 * given to AfterFunc are handed to that same thread.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace base {
namespace internal {

using cancelCallback = std::function<void(const Error& err, const Error& cause)>;

struct cancelState {
  std::mutex mu;
  Signal done;
  Error err;
  Error cause;
  std::optional<TimePoint> deadline;
  uint64_t nextID = 1;
  std::map<uint64_t, cancelCallback> callbacks;
  StopFunc unregister;  // from the parent
  StopFunc timerStop;   // the deadline timer
};

struct ctxNode {
  std::shared_ptr<ctxNode> parent;
  std::shared_ptr<cancelState> cancel;  // nearest cancellable state; null under Background alone
  const void* key = nullptr;
  std::any value;
};

}  // namespace internal

namespace {

using internal::cancelState;
using internal::ctxNode;

// The runtime's one timer and callback thread.
class runtime {
 public:
  static runtime& get() {
    static runtime r;
    return r;
  }

  // Queues f for the callback thread and returns a function that removes it. That function returns
  // true only if it removed the task before the thread took it.
  StopFunc schedule(TimePoint when, std::function<void()> f) {
    std::lock_guard<std::mutex> l(mu_);
    uint64_t id = nextID_++;
    auto it = tasks_.emplace(when, task{id, std::move(f)});
    // Multimap iterators stay valid while other entries come and go, so the id leads straight to
    // the task.
    byID_[id] = it;
    // The new task may be due before the one the thread is waiting for, so the thread must look
    // again.
    cv_.notify_all();
    return [this, id] {
      std::function<void()> dropped;  // destroyed after the lock is released
      std::lock_guard<std::mutex> l(mu_);
      auto f = byID_.find(id);
      if (f == byID_.end()) return false;
      dropped = std::move(f->second->second.f);
      tasks_.erase(f->second);
      byID_.erase(f);
      return true;
    };
  }

  ~runtime() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct task {
    uint64_t id;
    std::function<void()> f;
  };

  runtime() : thread_([this] { loop(); }) {}

  void loop() {
    std::unique_lock<std::mutex> l(mu_);
    while (!stop_) {
      if (tasks_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto it = tasks_.begin();
      if (TimePoint when = it->first; when > SteadyClock::now()) {
        cv_.wait_until(l, when);  // a copy: the task may be removed while we wait
        continue;
      }
      std::function<void()> f = std::move(it->second.f);
      // Both entries go before f runs, so a stop call from here on finds no id and returns false.
      byID_.erase(it->second.id);
      tasks_.erase(it);
      l.unlock();
      f();
      f = nullptr;  // what the task captured is released outside the lock
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<TimePoint, task> tasks_;
  std::unordered_map<uint64_t, std::multimap<TimePoint, task>::iterator> byID_;
  uint64_t nextID_ = 1;
  bool stop_ = false;
  // Declared last so that the mutex, queue and flags exist before the thread starts using them.
  std::thread thread_;
};

Signal& neverDone() {
  static Signal s;
  return s;
}

const std::shared_ptr<ctxNode>& backgroundNode() {
  static const std::shared_ptr<ctxNode> n = std::make_shared<ctxNode>();
  return n;
}

// Ends s once. Under the lock it records the error and moves out the callbacks and stop functions;
// the rest runs unlocked because callbacks lock child states and the stop functions lock the
// parent's state or the runtime.
void cancelWith(const std::shared_ptr<cancelState>& s, const Error& err, const Error& cause) {
  std::map<uint64_t, internal::cancelCallback> callbacks;
  StopFunc unregister, timerStop;
  {
    std::lock_guard<std::mutex> l(s->mu);
    if (s->err) return;
    s->err = err;
    s->cause = cause ? cause : err;
    callbacks.swap(s->callbacks);
    unregister = std::move(s->unregister);
    timerStop = std::move(s->timerStop);
  }
  s->done.Fire();
  // s->cause is read without the lock because nothing writes it once err is set.
  for (auto& [id, cb] : callbacks) cb(err, s->cause);
  if (unregister) unregister();
  if (timerStop) timerStop();
}

// Adds cb to the state's callbacks, or calls it at once when the state has ended.
// Returns a function that removes it again.
StopFunc onCancel(const std::shared_ptr<cancelState>& s, internal::cancelCallback cb) {
  Error err, cause;
  {
    std::lock_guard<std::mutex> l(s->mu);
    if (!s->err) {
      uint64_t id = s->nextID++;
      s->callbacks.emplace(id, std::move(cb));
      std::weak_ptr<cancelState> weak = s;
      return [weak, id] {
        auto s = weak.lock();
        if (!s) return false;
        std::lock_guard<std::mutex> l(s->mu);
        return s->callbacks.erase(id) > 0;
      };
    }
    err = s->err;
    cause = s->cause;
  }
  cb(err, cause);
  return [] { return false; };
}

std::shared_ptr<ctxNode> newCancelNode(const Context& parent) {
  auto n = std::make_shared<ctxNode>();
  n->parent = parent.node();
  n->cancel = std::make_shared<cancelState>();
  const auto& ps = parent.node()->cancel;
  if (ps) {
    {
      std::lock_guard<std::mutex> l(ps->mu);
      n->cancel->deadline = ps->deadline;
    }
    std::weak_ptr<cancelState> weak = n->cancel;
    // If the parent has already ended, this calls cancelWith on the new state at once, so
    // n->cancel->mu must not be held here.
    StopFunc unregister = onCancel(ps, [weak](const Error& err, const Error& cause) {
      if (auto s = weak.lock()) cancelWith(s, err, cause);
    });
    std::lock_guard<std::mutex> l(n->cancel->mu);
    // If the parent ended in the meantime, cancelWith has already collected the stop functions,
    // and one stored now would never be called.
    if (!n->cancel->err) n->cancel->unregister = std::move(unregister);
  }
  return n;
}

}  // namespace

Context::Context() : node_(backgroundNode()) {}

Signal& Context::Done() const { return node_->cancel ? node_->cancel->done : neverDone(); }

Error Context::Err() const {
  if (!node_->cancel) return Error();
  std::lock_guard<std::mutex> l(node_->cancel->mu);
  return node_->cancel->err;
}

Error Context::Cause() const {
  if (!node_->cancel) return Error();
  std::lock_guard<std::mutex> l(node_->cancel->mu);
  return node_->cancel->cause;
}

std::optional<TimePoint> Context::Deadline() const {
  if (!node_->cancel) return std::nullopt;
  std::lock_guard<std::mutex> l(node_->cancel->mu);
  return node_->cancel->deadline;
}

const std::any* Context::Value(const void* key) const {
  for (const ctxNode* n = node_.get(); n; n = n->parent.get()) {
    // Nodes made for cancellation have a null key and no value; has_value keeps a lookup of a null
    // key from matching them.
    if (n->key == key && n->value.has_value()) return &n->value;
  }
  return nullptr;
}

Context Background() { return Context(); }

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto n = newCancelNode(parent);
  std::weak_ptr<cancelState> weak = n->cancel;
  return {Context(n), [weak] {
            if (auto s = weak.lock()) cancelWith(s, ErrCanceled, ErrCanceled);
          }};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto n = newCancelNode(parent);
  std::weak_ptr<cancelState> weak = n->cancel;
  return {Context(n), [weak](Error cause) {
            if (auto s = weak.lock()) cancelWith(s, ErrCanceled, cause ? cause : ErrCanceled);
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline) {
  // With a parent ending in 1h and a request for 2h, the child inherits the 1h deadline and the
  // parent's end reaches it, so no second timer is needed.
  if (auto pd = parent.Deadline(); pd && *pd <= deadline) return WithCancel(parent);
  auto [ctx, cancel] = WithCancel(parent);
  auto s = ctx.node()->cancel;
  {
    std::lock_guard<std::mutex> l(s->mu);
    s->deadline = deadline;
  }
  if (deadline <= SteadyClock::now()) {
    cancelWith(s, ErrDeadlineExceeded, ErrDeadlineExceeded);
    return {ctx, cancel};
  }
  std::weak_ptr<cancelState> weak = s;
  StopFunc stop = runtime::get().schedule(deadline, [weak] {
    if (auto s = weak.lock()) cancelWith(s, ErrDeadlineExceeded, ErrDeadlineExceeded);
  });
  // The state can end between scheduling and this point, through its parent or the timer itself.
  // cancelWith then saw no timerStop, so the task is removed below instead.
  bool ended;
  {
    std::lock_guard<std::mutex> l(s->mu);
    ended = bool(s->err);
    if (!ended) s->timerStop = stop;
  }
  if (ended) stop();
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, SteadyClock::now() + timeout);
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  auto n = std::make_shared<ctxNode>();
  n->parent = parent.node();
  n->cancel = parent.node()->cancel;
  n->key = key;
  n->value = std::move(value);
  return Context(n);
}

StopFunc AfterFunc(const Context& ctx, std::function<void()> f) {
  const auto& s = ctx.node()->cancel;
  if (!s) return [] { return false; };
  auto fn = std::make_shared<std::function<void()>>(std::move(f));
  return onCancel(s, [fn](const Error&, const Error&) { RunSoon(*fn); });
}

// The minimum time sorts no later than any timer, and equal keys keep insertion order, so RunSoon
// calls run first in, first out.
void RunSoon(std::function<void()> f) { runtime::get().schedule(TimePoint::min(), std::move(f)); }

StopFunc RunAt(TimePoint when, std::function<void()> f) {
  return runtime::get().schedule(when, std::move(f));
}

}  // namespace base
