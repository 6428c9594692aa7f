// Test support for the live screen session: session streams over pipes and over any byte
// stream, and a host and viewer pair run on the synthetic desktop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/attended/framing.h"
#include "agent/attended/live/host.h"
#include "agent/attended/live/viewer.h"
#include "base/io.h"
#include "tests/support/wait.h"

namespace attended::testing {

// A session stream over any stream end that reads, writes, closes and has deadlines.
template <class S>
class streamOf final : public SessionStream, public mediaNamer, public deltaEnabler {
 public:
  explicit streamOf(std::shared_ptr<S> s, std::string media = std::string(mediaLive))
      : s_(std::move(s)), media_(std::move(media)) {}
  base::Result<size_t> Read(base::MutableByteView b) override { return s_->Read(b); }
  base::Result<size_t> Write(base::ByteView b) override { return s_->Write(b); }
  base::Error Close() override { return s_->Close(); }
  base::Error SetDeadline(base::TimePoint t) override { return s_->SetDeadline(t); }
  base::Error SetReadDeadline(base::TimePoint t) override { return s_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::TimePoint t) override { return s_->SetWriteDeadline(t); }
  std::string mediaName() override { return media_; }
  bool deltaEnabled() override { return usesDelta(media_); }
  S& inner() { return *s_; }

 private:
  std::shared_ptr<S> s_;
  std::string media_;
};

using pipeStream = streamOf<base::PipeEnd>;

inline std::pair<std::shared_ptr<pipeStream>, std::shared_ptr<pipeStream>> sessionPipe(
    std::string media = std::string(mediaLive)) {
  auto [a, b] = base::Pipe(8 << 20);
  return {std::make_shared<pipeStream>(a, media), std::make_shared<pipeStream>(b, media)};
}

// Waits (in real time, up to limit) until pred holds; true when it did.
template <class P>
bool eventually(P pred, base::Duration limit = std::chrono::seconds(20)) {
  return testsupport::WaitUntil(pred, limit, std::chrono::milliseconds(2));
}

// Runs a function on its own thread and keeps its result.
class task {
 public:
  explicit task(std::function<base::Error()> f)
      : t_([this, f] {
          auto err = f();
          std::lock_guard<std::mutex> l(mu_);
          err_ = err;
          done_ = true;
          cv_.notify_all();
        }) {}
  ~task() {
    if (t_.joinable()) t_.join();
  }
  base::Error wait() {
    if (t_.joinable()) t_.join();
    return err_;
  }
  bool done() {
    std::lock_guard<std::mutex> l(mu_);
    return done_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  base::Error err_;
  bool done_ = false;
  std::thread t_;
};

}  // namespace attended::testing
