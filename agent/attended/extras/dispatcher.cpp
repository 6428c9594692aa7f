#include "agent/attended/extras/dispatcher.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "quic/quic.h"

namespace attended {
namespace {

// How long a task that served its stream waits for another before it ends.
constexpr auto idleTaskLife = std::chrono::seconds(5);

// A task that serves accepted streams, one after the other.
struct streamTask {
  std::thread thread;
  std::atomic<bool> done{false};
};

base::Error refuse(quic::Stream& stream, const base::Error& problem) {
  fileAnswer a;
  a.error = std::string(problemWord(problem));
  return sayFile(stream, a);
}

void serveOne(const base::Context& ctx, const std::shared_ptr<quic::Connection>& conn,
              const std::shared_ptr<quic::Stream>& stream, filePacer& pace, const Extras& extras) {
  std::weak_ptr<quic::Stream> weak = stream;
  base::StopFunc unhook = base::AfterFunc(ctx, [weak] {
    if (auto s = weak.lock()) endStream(*s, base::ErrCanceled);
  });
  (void)stream->SetReadDeadline(base::SteadyClock::now() + requestWait);
  fileAsk ask;
  if (auto err = hearFile(*stream, ask)) {
    endStream(*stream, ErrInvalidDesktopData);
  } else {
    (void)stream->SetReadDeadline(base::TimePoint{});
    endStream(*stream, extras.serve(ctx, conn, *stream, pace, ask));
  }
  unhook();
}

}  // namespace

Extras Extras::within(const std::function<bool()>& predicate) const {
  Extras out = *this;
  if (Files) {
    auto joined = std::make_shared<FileAccess>(*Files);
    auto own = Files->Allowed;
    joined->Allowed = [predicate, own] { return predicate() && (!own || own()); };
    out.Files = std::move(joined);
  }
  for (const auto& s : extraServices()) {
    if (s.join) s.join(out, predicate);
  }
  return out;
}

base::Error Extras::serve(const base::Context& ctx, const std::shared_ptr<quic::Connection>& conn,
                          quic::Stream& stream, filePacer& pace, const fileAsk& ask) const {
  streamCall call{ctx, conn, stream, pace, ask};
  for (const auto& s : extraServices()) {
    if (std::find(s.ops.begin(), s.ops.end(), ask.op) == s.ops.end()) continue;
    bool ready = s.serve && s.offered && s.offered(*this) && (!s.allowed || s.allowed(*this));
    if (!ready) return refuse(stream, s.refusal);
    return s.serve(*this, call);
  }
  if (!Files || (Files->Allowed && !Files->Allowed())) return refuse(stream, ErrFilesOff);
  return serveFiles(*Files, call);
}

void serveStreams(const base::Context& ctx, const std::shared_ptr<quic::Connection>& conn,
                  const Extras& extras) {
  serveStreams(ctx, conn, extras, newFilePacer(conn));
}

void serveStreams(const base::Context& ctx, const std::shared_ptr<quic::Connection>& conn,
                  const Extras& extras, std::shared_ptr<filePacer> pace) {
  // The tasks take turns at accepting: the one that accepts a stream hands the accepting on
  // to a task that waits (or starts one) and serves its stream itself, so that a stream goes
  // from the connection to its task without a hand-over between threads. A task that has
  // served its stream waits a while for its next turn, so that a run of short requests (a
  // copy of many small files) does not start a thread for each.
  struct pool {
    std::mutex mu;
    std::condition_variable turn, ended;
    bool accepting = false;  // a task is accepting
    size_t waiting = 0;      // tasks waiting for their turn
    bool closed = false;     // the connection or the session ended: no more streams
    std::list<streamTask> tasks;
    size_t running = 0;  // tasks not yet done
  } w;
  std::function<void(streamTask&)> task;
  // Starts a task; false when no thread is to be had. With w.mu held.
  auto start = [&]() -> bool {
    for (auto it = w.tasks.begin(); it != w.tasks.end();) {
      if (it->done.load()) {
        it->thread.join();
        it = w.tasks.erase(it);
      } else {
        ++it;
      }
    }
    auto& t = w.tasks.emplace_back();
    try {
      t.thread = std::thread(task, std::ref(t));
    } catch (const std::system_error&) {
      w.tasks.pop_back();
      return false;
    }
    w.running++;
    return true;
  };
  task = [&](streamTask& t) {
    std::unique_lock<std::mutex> l(w.mu);
    for (;;) {
      w.waiting++;
      bool mine = w.turn.wait_for(l, idleTaskLife, [&] { return !w.accepting || w.closed; });
      w.waiting--;
      if (!mine || w.closed) break;
      w.accepting = true;
      l.unlock();
      auto [stream, err] = conn->AcceptStream(ctx);
      l.lock();
      w.accepting = false;
      if (err) {
        w.closed = true;
        w.turn.notify_all();
        break;
      }
      // The next turn: a waiting task takes it, or a new one. Without a thread to be had, this
      // task takes it again once its stream is served.
      if (w.waiting > 0) {
        w.turn.notify_one();
      } else {
        (void)start();
      }
      l.unlock();
      serveOne(ctx, conn, stream, *pace, extras);
      stream.reset();
      l.lock();
    }
    t.done.store(true);
    if (--w.running == 0) w.ended.notify_all();
  };
  std::unique_lock<std::mutex> l(w.mu);
  if (!start()) return;
  // The last task ends only when the connection or the session has ended (the task that is
  // accepting does not wait for its turn, and one that waits gives up only while another
  // accepts).
  w.ended.wait(l, [&] { return w.running == 0; });
  for (auto& t : w.tasks) t.thread.join();
}

bool offerExtras(const Extras& extras, bool hands, const std::function<bool()>& allowed,
                 Extras& offer, Hello& hello) {
  Extras base;
  if (hands) {
    base = extras;
  } else {
    base.Chat = extras.Chat;
  }
  if (!base.Files && !base.Tools && !base.Clipboard && !base.Sound && !base.Chat) return false;
  offer = base.within(allowed ? allowed : [] { return true; });
  hello.Files = offer.Files ? 1 : 0;
  for (const auto& s : extraServices()) {
    if (!s.announce) continue;
    hello.*s.announce = (s.serve && s.offered && s.offered(offer)) ? 1 : 0;
  }
  return true;
}

}  // namespace attended
