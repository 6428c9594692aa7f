/*
 * Provides loops that read a stream to a given size or to its end, and an in-memory duplex pipe.
 * Both pipe ends share one state block with a byte queue per direction, one mutex and one
 * condition variable. Reads and writes check for closing, deadlines and data under that mutex and
 * sleep when they can't go on, so every change to the shared state has to notify all waiters.
 */
#include "base/io.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "base/context.h"

namespace base {

Error ReadFull(Reader& r, MutableByteView buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto [n, err] = r.Read(buf.subspan(got));
    got += n;
    // Tested before err, so a last chunk that arrives together with an error still counts as
    // success.
    if (got == buf.size()) return Error();
    if (err) {
      if (Is(err, ErrEOF)) return got == 0 ? ErrEOF : ErrUnexpectedEOF;
      return err;
    }
  }
  return Error();
}

Result<Bytes> ReadAll(Reader& r, size_t limit) {
  Bytes out;
  uint8_t buf[16384];
  for (;;) {
    auto [n, err] = r.Read(MutableByteView(buf, sizeof buf));
    if (n > 0) {
      // Checked before the append, so out never grows past limit; exactly limit bytes pass. On
      // overflow the bytes gathered so far are dropped, while a read error below returns them.
      if (out.size() + n > limit) return Result<Bytes>(ErrTooLong);
      out.insert(out.end(), buf, buf + n);
    }
    if (err) {
      if (Is(err, ErrEOF)) return Result<Bytes>(std::move(out));
      return Result<Bytes>(std::move(out), err);
    }
  }
}

namespace {

// One direction of a pipe.
struct pipeBuffer {
  std::deque<uint8_t> data;
  bool writerClosed = false;  // the writing end closed: reads drain, then EOF
  bool readerClosed = false;  // the reading end closed: writes fail
  TimePoint readDeadline{};
  TimePoint writeDeadline{};
};

struct pipeShared {
  std::mutex mu;
  std::condition_variable cv;
  pipeBuffer dir[2];  // dir[i]: bytes written by end i, read by end 1-i
  size_t capacity;
};

bool past(TimePoint d) { return d != TimePoint{} && SteadyClock::now() >= d; }

class pipeEnd final : public PipeEnd {
 public:
  pipeEnd(std::shared_ptr<pipeShared> s, int side) : s_(std::move(s)), side_(side) {}
  ~pipeEnd() override { (void)Close(); }

  Result<size_t> Read(MutableByteView buf) override {
    if (buf.empty()) return size_t(0);
    std::unique_lock<std::mutex> l(s_->mu);
    pipeBuffer& in = s_->dir[1 - side_];
    pipeBuffer& own = s_->dir[side_];
    for (;;) {
      // Only this end's Close sets this flag. A close by the peer shows up as in.writerClosed,
      // tested after the queue so that buffered bytes come out before ErrEOF.
      if (own.writerClosed) return Result<size_t>(ErrClosed);  // this end closed
      if (past(in.readDeadline)) return Result<size_t>(ErrDeadline);
      if (!in.data.empty()) {
        size_t n = std::min(buf.size(), in.data.size());
        std::copy_n(in.data.begin(), n, buf.begin());
        in.data.erase(in.data.begin(), in.data.begin() + n);
        s_->cv.notify_all();
        return n;
      }
      if (in.writerClosed) return Result<size_t>(ErrEOF);
      waitLocked(l, in.readDeadline);
    }
  }

  Result<size_t> Write(ByteView data) override {
    std::unique_lock<std::mutex> l(s_->mu);
    pipeBuffer& out = s_->dir[side_];
    size_t done = 0;
    // Empty data enters the loop too, so that a zero-length write still reports a closed pipe or a
    // passed deadline before it returns 0.
    while (done < data.size() || data.empty()) {
      if (out.writerClosed || out.readerClosed) return Result<size_t>(done, ErrClosed);
      if (past(out.writeDeadline)) return Result<size_t>(done, ErrDeadline);
      if (data.empty()) return size_t(0);
      // With capacity 4 and 10 bytes to send, the first pass queues 4 and the next waits until a
      // read makes room.
      size_t room = s_->capacity - std::min(s_->capacity, out.data.size());
      if (room == 0) {
        waitLocked(l, out.writeDeadline);
        continue;
      }
      size_t n = std::min(room, data.size() - done);
      out.data.insert(out.data.end(), data.begin() + done, data.begin() + done + n);
      done += n;
      s_->cv.notify_all();
    }
    return done;
  }

  Error Close() override {
    std::lock_guard<std::mutex> l(s_->mu);
    s_->dir[side_].writerClosed = true;
    s_->dir[1 - side_].readerClosed = true;
    s_->cv.notify_all();
    return Error();
  }

  Error SetDeadline(TimePoint t) override {
    (void)SetReadDeadline(t);
    return SetWriteDeadline(t);
  }
  Error SetReadDeadline(TimePoint t) override { return setDeadline(t, /*read=*/true); }
  Error SetWriteDeadline(TimePoint t) override { return setDeadline(t, /*read=*/false); }

 private:
  Error setDeadline(TimePoint t, bool read) {
    std::lock_guard<std::mutex> l(s_->mu);
    // This end reads the peer's direction and writes its own. Blocked calls wake up and
    // wait again against the new deadline.
    if (read) {
      s_->dir[1 - side_].readDeadline = t;
    } else {
      s_->dir[side_].writeDeadline = t;
    }
    s_->cv.notify_all();
    return Error();
  }

  // Can return on a notification, a timeout or a spurious wake-up, so callers loop and test
  // everything again. The deadline is a copy; a new one takes effect only because setDeadline
  // notifies.
  void waitLocked(std::unique_lock<std::mutex>& l, TimePoint deadline) {
    if (deadline == TimePoint{}) {
      s_->cv.wait(l);
    } else {
      s_->cv.wait_until(l, deadline);
    }
  }

  std::shared_ptr<pipeShared> s_;
  int side_;
};

}  // namespace

std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> Pipe(size_t capacity) {
  auto s = std::make_shared<pipeShared>();
  // With a capacity of 0 no write would ever find room.
  s->capacity = capacity == 0 ? 1 : capacity;
  return {std::make_shared<pipeEnd>(s, 0), std::make_shared<pipeEnd>(s, 1)};
}

}  // namespace base
