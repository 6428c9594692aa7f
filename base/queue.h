// Queue<T>: a first-in first-out hand-over between tasks, and Select over queues and signals.
//
// - Room N > 0: Send waits while N values are queued. Room 0: Send waits until a receiver has
//   taken its value (a rendezvous).
// - Close(): later sends fail with ErrClosed; receivers take what is queued, then get ErrClosed.
//   A room-0 sender still waiting when the queue closes gets ErrClosed and its value is dropped.
// - Send and Recv give up when their context ends, returning ctx.Err().
// - TrySend never waits: it fails when the queue is full or closed (room 0: unless a receiver is
//   already waiting in Recv). TryRecv never waits either.
// - A signal is a queue that is closed once; base::Signal is the cheaper form of that.
//
// Select(ctx, {cases...}) waits until one case is ready and takes it, returning its index,
// or -1 when ctx ended first. Cases: RecvCase(queue, out) (ready when a value can be taken or
// the queue is closed; out is empty then) and SignalCase(signal).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/signal.h"

namespace base {

namespace internal {

// A first-in first-out list in one circular buffer that grows as needed and is kept, so a
// queue in steady use allocates nothing.
template <class E>
class ring {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  E& front() { return *slots_[head_]; }
  const E& at(size_t i) const { return *slots_[(head_ + i) % slots_.size()]; }
  void push_back(E e) {
    if (size_ == slots_.size()) grow();
    slots_[(head_ + size_) % slots_.size()].emplace(std::move(e));
    size_++;
  }
  void pop_front() {
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    size_--;
  }
  // Removes the element at position i, keeping the order of the others.
  void erase(size_t i) {
    for (; i + 1 < size_; i++) {
      slots_[(head_ + i) % slots_.size()] = std::move(slots_[(head_ + i + 1) % slots_.size()]);
    }
    slots_[(head_ + size_ - 1) % slots_.size()].reset();
    size_--;
  }

 private:
  void grow() {
    std::vector<std::optional<E>> bigger(slots_.empty() ? 4 : slots_.size() * 2);
    for (size_t i = 0; i < size_; i++) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(bigger);
    head_ = 0;
  }
  std::vector<std::optional<E>> slots_;
  size_t head_ = 0, size_ = 0;
};

}  // namespace internal

struct SelectCase {
  Waitable* source;
  std::function<bool()> take;  // tries to take the case; true when it was ready
};

// Waits for the first ready case; -1 when ctx ends first. Earlier cases win ties.
int Select(const Context& ctx, const std::vector<SelectCase>& cases);
inline int Select(const Context& ctx, std::initializer_list<SelectCase> cases) {
  return Select(ctx, std::vector<SelectCase>(cases));
}

inline SelectCase SignalCase(Signal& s) {
  return SelectCase{&s, [&s] { return s.Fired(); }};
}

template <class T>
class Queue final : public Waitable {
 public:
  explicit Queue(size_t room = 0) : room_(room) {}

  Error Send(const Context& ctx, T v) {
    uint64_t seq;
    {
      std::unique_lock<std::mutex> l(mu_);
      if (closed_) return ErrClosed;
      if (room_ > 0 && items_.size() >= room_) {
        l.unlock();
        Error err = waitFor(ctx, [this] { return closed_ || items_.size() < room_; });
        if (err) return err;
        l.lock();
        if (closed_) return ErrClosed;
      }
      seq = pushed_++;
      items_.push_back(entry{seq, std::move(v)});
    }
    NotifyWaiters();
    if (room_ > 0) return Error();
    // Room 0: wait until a receiver has taken this value.
    Error err = waitFor(ctx, [this, seq] { return taken(seq) || closed_; });
    std::lock_guard<std::mutex> l(mu_);
    if (taken(seq)) return Error();
    removeSeq(seq);
    return err ? err : ErrClosed;
  }

  Result<T> Recv(const Context& ctx) {
    std::optional<T> v;
    bool closed = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      ++recvWaiting_;
    }
    Error err = waitFor(ctx, [&] { return takeLocked(v, closed); });
    {
      std::lock_guard<std::mutex> l(mu_);
      --recvWaiting_;
    }
    if (v) {
      NotifyWaiters();
      return Result<T>(std::move(*v));
    }
    if (closed) return Result<T>(ErrClosed);
    return Result<T>(err);
  }

  bool TrySend(T v) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return false;
      if (room_ > 0 ? items_.size() >= room_ : recvWaiting_ <= items_.size()) return false;
      uint64_t seq = pushed_++;
      items_.push_back(entry{seq, std::move(v)});
    }
    NotifyWaiters();
    return true;
  }

  std::optional<T> TryRecv() {
    std::optional<T> v;
    bool closed = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      takeLocked(v, closed);
    }
    if (v) NotifyWaiters();
    return v;
  }

  void Close() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return;
      closed_ = true;
    }
    NotifyWaiters();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> l(mu_);
    return items_.size();
  }
  size_t Room() const { return room_; }

  // A Select case that takes a value into out, or leaves out empty when the queue is closed.
  SelectCase RecvCase(std::optional<T>& out) {
    return SelectCase{this, [this, &out] {
                        bool closed = false;
                        bool ready;
                        {
                          std::lock_guard<std::mutex> l(mu_);
                          ready = takeLocked(out, closed);
                        }
                        if (ready && out) NotifyWaiters();
                        return ready;
                      }};
  }

 private:
  struct entry {
    uint64_t seq;
    T v;
  };

  // A room-0 value is taken once it has left the queue (a withdrawn one is removed by its
  // own sender only).
  bool taken(uint64_t seq) const {
    for (size_t i = 0; i < items_.size(); i++) {
      if (items_.at(i).seq == seq) return false;
    }
    return true;
  }
  void removeSeq(uint64_t seq) {
    for (size_t i = 0; i < items_.size(); i++) {
      if (items_.at(i).seq == seq) {
        items_.erase(i);
        return;
      }
    }
  }

  // With mu_ held: takes the front value, or reports closed. True when the case was ready.
  bool takeLocked(std::optional<T>& out, bool& closed) {
    if (!items_.empty()) {
      out.emplace(std::move(items_.front().v));
      items_.pop_front();
      return true;
    }
    if (closed_) {
      out.reset();
      closed = true;
      return true;
    }
    return false;
  }

  // Waits until pred() (evaluated with mu_ held) is true or ctx ends. Returns ctx.Err() when
  // the context ended before pred held.
  template <class Pred>
  Error waitFor(const Context& ctx, Pred pred) {
    Waiter w;
    AddWaiter(&w);
    ctx.Done().AddWaiter(&w);
    Error err;
    for (;;) {
      {
        std::lock_guard<std::mutex> l(mu_);
        if (pred()) break;
      }
      if (ctx.IsDone()) {
        err = ctx.Err();
        break;
      }
      w.Wait();
    }
    ctx.Done().RemoveWaiter(&w);
    RemoveWaiter(&w);
    return err;
  }

  mutable std::mutex mu_;
  const size_t room_;
  internal::ring<entry> items_;
  uint64_t pushed_ = 0;
  size_t recvWaiting_ = 0;
  bool closed_ = false;
};

}  // namespace base
