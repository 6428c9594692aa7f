#include "agent/attended/extras/dispatcher.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "quic/quic.h"

namespace attended {
namespace {

// How long a task that served its stream waits for another before it ends.
constexpr auto idleTaskLife = std::chrono::seconds(5);
// Streams taken from the connection at once, at most.
constexpr size_t acceptBatch = 64;

// A task that serves accepted streams, one after the other.
struct streamTask {
  std::thread thread;
  std::atomic<bool> done{false};
};

// The file requests whose service reads nothing of the stream after the request.
bool answersOnly(const std::string& op) {
  static const std::array<std::string_view, 7> ops = {"places", "list",   "tree",  "get",
                                                      "remove", "rename", "folder"};
  return std::find(ops.begin(), ops.end(), op) != ops.end();
}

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
    // Only the request is read under this deadline. A request that is only answered leaves
    // it in place, since nothing reads the stream again: one round of the transport's lock
    // less for each of a copy's many short requests.
    if (!answersOnly(ask.op)) (void)stream->SetReadDeadline(base::TimePoint{});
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
  // A task that has served its stream waits a while for the next one, so that a run of short
  // requests (a copy of many small files) does not start a thread for each.
  struct waiting {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::shared_ptr<quic::Stream>> streams;
    size_t idle = 0;  // tasks waiting for a stream
    bool closed = false;
  } w;
  std::list<streamTask> tasks;
  auto reap = [&tasks] {
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (it->done.load()) {
        it->thread.join();
        it = tasks.erase(it);
      } else {
        ++it;
      }
    }
  };
  auto task = [&ctx, &conn, &extras, pace, &w](std::shared_ptr<quic::Stream> stream,
                                               streamTask& t) {
    for (;;) {
      serveOne(ctx, conn, stream, *pace, extras);
      stream.reset();
      std::unique_lock<std::mutex> l(w.mu);
      w.idle++;
      w.cv.wait_for(l, idleTaskLife, [&] { return !w.streams.empty() || w.closed; });
      w.idle--;
      if (w.streams.empty()) break;
      stream = std::move(w.streams.front());
      w.streams.pop_front();
    }
    t.done.store(true);
  };
  for (;;) {
    // Every stream waiting is taken in one round of the transport's lock: this loop is the
    // only way in for a session's requests, and a copy of many small files opens them faster
    // than one lock round each would let in.
    auto [streams, err] = conn->AcceptStreams(ctx, acceptBatch);
    if (err) break;
    reap();
    size_t handed = 0;
    {
      std::lock_guard<std::mutex> l(w.mu);
      for (; handed < streams.size() && w.idle > w.streams.size(); handed++) {
        w.streams.push_back(std::move(streams[handed]));
        w.cv.notify_one();
      }
    }
    for (size_t i = handed; i < streams.size(); i++) {
      auto& t = tasks.emplace_back();
      try {
        t.thread = std::thread(task, streams[i], std::ref(t));
      } catch (const std::system_error&) {
        // No task to be had for now: this stream is refused, the session goes on.
        tasks.pop_back();
        endStream(*streams[i], base::ErrCanceled);
      }
    }
  }
  {
    std::lock_guard<std::mutex> l(w.mu);
    w.closed = true;
    w.cv.notify_all();
  }
  for (auto& t : tasks) t.thread.join();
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
