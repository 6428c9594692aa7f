/*
 * Runs the password exchange beside a question to a person, on the host (admit) and on the viewer
 * (enter). Each side has one task reading frames and one asking its user; both feed queues, and a
 * Select loop acts on whichever delivers first. The host grants by sending an open frame and then
 * waits for the viewer's, while the viewer answers the host's with its own. Failed proofs go into
 * a strikes record, which delays the first SCRAM frame of later requests.
 */
#include "agent/attended/link/either.h"
#include "base/scope.h"

#include <algorithm>
#include <chrono>
#include <optional>

namespace attended {

namespace {
// Wait before declining when the password was right but the final confirmation refused.
constexpr auto refusedPause = std::chrono::milliseconds(300);
// Caps the shift in record: 1 << 5 gives the longest delay, 32 s.
constexpr int maxFailures = 6;
}  // namespace

void strikes::wait(const base::Context& ctx) {
  base::TimePoint until;
  {
    // Only the copy is made under the lock; sleeping with it held would block record and other
    // waiters for up to 32 s.
    std::lock_guard<std::mutex> l(mu);
    until = next;
  }
  if (until == base::TimePoint{} || clock->Now() >= until) return;
  (void)clock->SleepUntil(ctx, until);
}

void strikes::record(bool success) {
  std::lock_guard<std::mutex> l(mu);
  if (success) {
    failed = 0;
    next = base::TimePoint{};
    return;
  }
  failed = std::min(failed + 1, maxFailures);
  // The first failure gives 1 s, the third 4 s, the sixth and later ones 32 s.
  next = clock->Now() + std::chrono::seconds(1) * (1 << (failed - 1));
}

void waitStrikes(strikes* s, const base::Context& ctx) {
  if (s) s->wait(ctx);
}
void recordStrike(strikes* s, bool success) {
  if (s) s->record(success);
}

strikes& processStrikes() {
  static strikes s;
  return s;
}

base::Error sendOpen(base::Writer& w) {
  static const uint8_t open[2] = {0, 0};
  auto [n, err] = w.Write(base::ByteView(open, 2));
  // A partial write counts as a failure, since the peer would be left with half a frame.
  if (err || n != 2) return ErrNotOpened;
  return {};
}

frameReader::frameReader(const base::Context& ctx, base::Reader& r, base::DeadlineSetter* deadlines,
                         std::function<void()> onFirst)
    : queue_(std::make_shared<base::Queue<frame>>(0)),
      deadlines_(deadlines),
      finished_(std::make_shared<std::atomic<bool>>(false)) {
  // The task shares ownership of the queue and the flag but only refers to r, so the stream must
  // outlive the reader.
  task_ = std::thread([ctx, &r, q = queue_, done = finished_, onFirst = std::move(onFirst)] {
    // Three frames are a full exchange: on the host two SCRAM messages and the open frame, on the
    // viewer the challenge, the server's final message and the open frame.
    for (int i = 0; i < 3; ++i) {
      auto [text, err] = readFrame(r);
      if (i == 0 && !err && !text.empty() && onFirst) onFirst();
      // Worked out before the text is moved into the queue, after which it could no longer be
      // tested.
      bool stop = err || text.empty();
      if (q->Send(ctx, frame{std::move(text), err})) break;
      if (stop) break;
    }
    done->store(true);
    q->Close();
  });
}

frameReader::~frameReader() {
  // The join returns only once the task has left both its read and its hand-over, so the steps
  // that release it come first.
  queue_->Close();
  if (!finished_->load() && deadlines_) (void)deadlines_->SetReadDeadline(base::SteadyClock::now());
  task_.join();
}

base::Error openSession(const base::Context& ctx, base::Writer& w, base::Queue<frame>& frames) {
  if (!ctx.IsDone() && sendOpen(w)) return ErrDeclined;
  // Checked again because the context may have ended during the write.
  if (ctx.IsDone()) return ErrDeclined;
  for (;;) {
    auto [f, err] = frames.Recv(ctx);
    // The first error belongs to the queue or context, the second to the stream read.
    if (err || f.err) return ErrDeclined;
    if (f.text.empty()) return {};
  }
}

namespace {

// A question to the user on a task of its own; its answer lands in a one-place queue. The
// destructor cancels the question and waits for the task, so no dialog outlives the call.
template <class T>
class question {
 public:
  // The one-place queue lets the task leave its answer and finish even if nobody receives it.
  // Context and cancel function are set before the thread starts, because it reads ctx_.
  question(const base::Context& ctx, std::function<T(const base::Context&)> ask) : answer_(1) {
    auto [c, cancel] = base::WithCancel(ctx);
    ctx_ = c;
    cancel_ = cancel;
    task_ = std::thread([this, ask = std::move(ask)] {
      T v = ask(ctx_);
      answer_.TrySend(std::move(v));
    });
  }
  ~question() { stop(); }
  // May be called repeatedly. It blocks until ask returns, so ask has to react to its context
  // ending.
  void stop() {
    cancel_();
    if (task_.joinable()) task_.join();
  }
  base::Queue<T>& answer() { return answer_; }
  const base::Context& ctx() const { return ctx_; }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Queue<T> answer_;
  std::thread task_;
};

// Null when the stream has no deadlines; the reader then skips that step.
base::DeadlineSetter* deadlinesOf(base::ReadWriter& s) {
  return dynamic_cast<base::DeadlineSetter*>(&s);
}

}  // namespace

base::Error admit(const passwordExchange& ex, const base::Context& requestCtx,
                  const keyingExporter& tls, base::ReadWriter& stream, const Confirm& confirm,
                  const std::string& code) {
  auto [binding, berr] = channelBinding(tls);
  if (berr) return ErrPasswordFailed;
  auto [creds, verr] = parseVerifier(ex.verifier);
  if (verr) return verr;
  scramServer server(creds, binding);

  auto [working, cancelWorking] = base::WithCancel(requestCtx);

  question<bool> approval(working, [&](const base::Context& c) { return confirm(c, code); });
  attended::strikes* backoff = ex.strikes;
  // The back-off waits on the approval's context, so stopping the approval also ends the delay.
  base::Context approvalCtx = approval.ctx();
  frameReader reader(working, stream, deadlinesOf(stream),
                     [backoff, approvalCtx] { waitStrikes(backoff, approvalCtx); });
  // Destroyed first: ending the working context releases the reader and the question.
  base::ScopedCancel endWorking(cancelWorking);

  for (;;) {
    std::optional<frame> f;
    std::optional<bool> approved;
    int which =
        base::Select(working, {reader.frames().RecvCase(f), approval.answer().RecvCase(approved)});
    if (which == 0) {
      if (!f || f->err || f->text.empty()) return ErrDeclined;
      auto [reply, serr] = server.step(f->text);
      // Only the second step carries the proof, so an exchange dropped after its first message
      // leaves the record unchanged.
      bool proofStep = server.steps() == 2;
      if (proofStep) recordStrike(backoff, !serr && server.proofValid() && !server.authzidAsked());
      if (serr || server.authzidAsked()) return ErrDeclined;
      if (sendSCRAM(stream, reply)) return ErrDeclined;
      if (!proofStep) continue;
      if (!server.finished() || !server.proofValid()) return ErrDeclined;
      // Closes the open dialog before confirm is called again, so the two never overlap.
      approval.stop();
      if (confirm(withFlag(working, verifiedKey), ""))
        return openSession(working, stream, reader.frames());
      working.WaitUntil(base::SteadyClock::now() + refusedPause);
      return ErrDeclined;
    }
    if (which == 1) {
      // A refusal by the user ends the request even while a password exchange is under way.
      if (!approved || !*approved) return ErrDeclined;
      // Releases a first frame still held by the back-off; openSession can then skip it and reach
      // the viewer's open frame.
      approval.stop();
      return openSession(working, stream, reader.frames());
    }
    return ErrDeclined;
  }
}

base::Error enter(const passwordExchange& ex, const base::Context& requestCtx,
                  const keyingExporter& tls, base::ReadWriter& stream, const std::string& code) {
  auto [binding, berr] = channelBinding(tls);
  if (berr) return ErrPasswordFailed;
  auto [working, cancelWorking] = base::WithCancel(requestCtx);

  base::Context promptParent = withFlag(working, acceptableKey);
  question<entry> prompt(promptParent, [&](const base::Context& c) {
    // Without a prompt the entry has ok false, so the request is declined.
    if (!ex.prompt) return entry{};
    auto [pw, ok] = ex.prompt(c, code);
    return entry{std::move(pw), ok};
  });
  frameReader reader(working, stream, deadlinesOf(stream));
  base::ScopedCancel endWorking(cancelWorking);

  std::optional<scramClient> client;
  bool proofSent = false;
  bool serverVerified = false;
  // A failure between sending the proof and verifying the server is reported as a wrong password,
  // at other times as a refusal.
  auto failure = [&] { return proofSent && !serverVerified ? ErrPasswordFailed : ErrDeclined; };
  for (;;) {
    std::optional<entry> e;
    std::optional<frame> f;
    int which = base::Select(working, {reader.frames().RecvCase(f), prompt.answer().RecvCase(e)});
    if (which == 1) {
      if (!e || !e->ok) return ErrDeclined;
      // Refused before a single frame has been sent.
      if (!ValidZeduvorionPassword(e->password)) return ErrPasswordFailed;
      client.emplace(e->password, binding);
      auto [first, nerr] = client->first();
      if (nerr) return nerr;
      if (sendSCRAM(stream, first)) return ErrDeclined;
      continue;
    }
    if (which != 0) return failure();
    if (!f || f->err) return failure();
    // Accepted at each stage, because the host's user may approve while the prompt is open or the
    // exchange is half done.
    if (f->text.empty()) {
      if (sendOpen(stream)) return ErrDeclined;
      return {};
    }
    if (!client || serverVerified) return ErrDeclined;
    if (proofSent) {
      if (client->verify(f->text)) return ErrPasswordFailed;
      // Not yet a grant: the loop continues until the host's open frame arrives.
      serverVerified = true;
      continue;
    }
    if (!validChallenge(f->text)) return ErrPasswordFailed;
    auto [final, ferr] = client->final(f->text);
    if (ferr) return ErrPasswordFailed;
    if (sendSCRAM(stream, final)) return ErrDeclined;
    proofSent = true;
  }
}

}  // namespace attended
