// The password back-off and the either mode.
//
// strikes slows password guessing on a host: after each failed proof the next one is held
// back 1, 2, 4, 8, 16, then 32 s, across requests and across the local and internet
// receivers (one record for the process). In the either mode a viewer is admitted by whichever
// comes first, the host user's approval or a valid device password: the question to the user
// runs on a task of its own while the SCRAM frames travel, and an empty open frame (00 00)
// tells the other end that the request was granted; the other end answers with its own.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/attended/link/admission.h"
#include "agent/attended/link/password.h"
#include "base/clock.h"
#include "base/queue.h"

namespace attended {

inline const base::Error ErrNotOpened = base::NewError("not opened");

struct strikes {
  explicit strikes(base::Clock& clock = base::SystemClock()) : clock(&clock) {}
  std::mutex mu;
  int failed = 0;
  base::TimePoint next{};
  base::Clock* clock;

  // Blocks until next has passed or ctx ends.
  void wait(const base::Context& ctx);
  void record(bool success);
};
// The forms for a record that may be absent.
void waitStrikes(strikes* s, const base::Context& ctx);
void recordStrike(strikes* s, bool success);
// The one record of the process, shared by every host receiver in login mode.
strikes& processStrikes();

struct frame {
  std::string text;
  base::Error err;
};
struct entry {
  std::string password;
  bool ok = false;
};

base::Error sendOpen(base::Writer& w);

// A reader task handing over at most three frames on an unbuffered queue: it stops after an
// error, after an open frame, after the third frame or when ctx ends. Before handing over the
// first non-empty frame it runs onFirst. The destructor releases a blocked read through the
// stream's deadline and joins the task.
class frameReader {
 public:
  frameReader(const base::Context& ctx, base::Reader& r, base::DeadlineSetter* deadlines,
              std::function<void()> onFirst = nullptr);
  ~frameReader();
  base::Queue<frame>& frames() { return *queue_; }

 private:
  std::shared_ptr<base::Queue<frame>> queue_;
  base::DeadlineSetter* deadlines_;
  std::shared_ptr<std::atomic<bool>> finished_;
  std::thread task_;
};

// Sends the open frame and waits for the peer's, skipping SCRAM frames.
base::Error openSession(const base::Context& ctx, base::Writer& w, base::Queue<frame>& frames);

// Host side (approval or verified password). code goes to the approval question.
base::Error admit(const passwordExchange& ex, const base::Context& requestCtx,
                  const keyingExporter& tls, base::ReadWriter& stream, const Confirm& confirm,
                  const std::string& code = "");
// Viewer side. code goes to the password prompt.
base::Error enter(const passwordExchange& ex, const base::Context& requestCtx,
                  const keyingExporter& tls, base::ReadWriter& stream,
                  const std::string& code = "");

}  // namespace attended
