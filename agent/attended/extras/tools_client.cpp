// The viewer's side of the remote tools: Tools, its terminals, commands and port forwards.
#include <poll.h>

#include <algorithm>
#include <system_error>

#include "agent/attended/extras/tools.h"
#include "agent/internal/console/console.h"
#include "base/bytes.h"
#include "base/scope.h"
#include "quic/quic.h"

namespace attended {

namespace {

// Opens a tool stream (waiting for the session's stream credit) without saying anything on it.
base::Result<toolStream> openToolStream(const peer& p, const base::Context& ctx) {
  auto [sctx, cancel] = base::WithCancel(ctx);
  // sctx now ends with the caller's context or with the session, whichever is first, and that also
  // ends the wait for stream credit below.
  base::StopFunc unhookLive = base::AfterFunc(p.live, cancel);
  if (!p.conn) {
    unhookLive();
    cancel();
    return ErrSessionEnded;
  }
  auto [stream, oerr] = p.conn->OpenStreamSync(sctx);
  if (oerr) {
    unhookLive();
    cancel();
    return p.problem(sctx, oerr);
  }
  // The hook holds the stream weakly, so a context that lives long does not keep a finished stream
  // alive; end below holds the strong reference.
  std::weak_ptr<quic::Stream> weak = stream;
  base::StopFunc unhookStream = base::AfterFunc(sctx, [weak] {
    if (auto s = weak.lock()) endStream(*s, base::ErrCanceled);
  });
  // Copies of a toolStream share this flag, so the hooks are released once whichever copy ends
  // first. Both hooks are removed before cancel; otherwise cancelling sctx would run the stream
  // hook and end the stream again with ErrCanceled.
  auto once = std::make_shared<std::once_flag>();
  auto release = [once, unhookLive, unhookStream, cancel] {
    std::call_once(*once, [&] {
      unhookLive();
      unhookStream();
      cancel();
    });
  };
  auto end = [stream, release](const base::Error& err) {
    endStream(*stream, err);
    release();
  };
  return toolStream{stream, sctx, end};
}

// Says the request on an opened tool stream and reads the host's answer; a failure ends the
// stream.
base::Error askTool(const peer& p, const toolStream& s, const fileAsk& ask) {
  base::Error err = sayFile(*s.stream, ask);
  if (!err) err = hearAnswer(*s.stream).err;
  if (err) {
    // Mapped before s.end, which cancels s.ctx: afterwards the context handed to problem would be
    // done whatever the real cause was.
    base::Error mapped = p.problem(s.ctx, err);
    s.end(mapped);
    return mapped;
  }
  return {};
}

}  // namespace

// Opening and asking are separate steps because a Forward waits for the stream in its accept loop
// but asks on the connection's own task.
base::Result<toolStream> openTool(const peer& p, const base::Context& ctx, const fileAsk& ask) {
  auto [s, err] = openToolStream(p, ctx);
  if (err) return err;
  if (auto aerr = askTool(p, s, ask)) return aerr;
  return s;
}

Tools::Tools(peer p) : link_(std::make_shared<peer>(std::move(p))) {}

base::Result<toolStream> Tools::open(const base::Context& ctx, const fileAsk& ask) const {
  return openTool(*link_, ctx, ask);
}

// ---- Terminal ----

base::Result<std::shared_ptr<attended::Terminal>> Tools::Terminal(const base::Context& ctx,
                                                                  int cols, int rows) {
  fileAsk ask{.op = "terminal",
              .cols = std::clamp(cols, console::MinCols, console::MaxCols),
              .rows = std::clamp(rows, console::MinRows, console::MaxRows)};
  auto [s, err] = open(ctx, ask);
  if (err) return err;
  return std::make_shared<attended::Terminal>(link_, std::move(s));
}

Terminal::Terminal(std::shared_ptr<const peer> link, toolStream s)
    : link_(std::move(link)), st_(std::move(s.stream)), ctx_(s.ctx), end_(std::move(s.end)) {}

Terminal::~Terminal() { (void)Close(); }

base::Result<size_t> Terminal::Read(base::MutableByteView buf) {
  auto [n, err] = out_.read(*st_, buf);
  // Once the exit code is in, ErrEOF is the normal end and passes unchanged; an error before that
  // is translated for the caller.
  if (err && !out_.code().second) return {n, problem(err)};
  return {n, err};
}

base::Result<size_t> Terminal::Write(base::ByteView data) {
  // Held for the whole of data, so a resize cannot fall between the pieces of one write: 70000
  // bytes go out as records of 32768, 32768 and 4464. On failure the count covers only the records
  // sent before it.
  std::lock_guard<std::mutex> l(mu_);
  size_t done = 0;
  while (done < data.size()) {
    size_t n = std::min(toolPiece, data.size() - done);
    if (auto err = record(*st_, toolData, {data.subspan(done, n)})) {
      return {done, problem(err)};
    }
    done += n;
  }
  return done;
}

base::Error Terminal::problem(const base::Error& err) const {
  if (closing_) return base::ErrCanceled;
  return link_->problem(ctx_, err);
}

base::Error Terminal::Resize(int cols, int rows) {
  uint8_t b[4];
  // Clamped before the cast, since -1 cast directly would become 65535.
  base::PutU16(b, uint16_t(std::clamp(cols, console::MinCols, console::MaxCols)));
  base::PutU16(b + 2, uint16_t(std::clamp(rows, console::MinRows, console::MaxRows)));
  std::lock_guard<std::mutex> l(mu_);
  return record(*st_, toolResize, {base::ByteView(b, 4)});
}

base::Error Terminal::Close() {
  std::call_once(closed_, [this] {
    closing_ = true;
    end_(base::ErrCanceled);
  });
  return {};
}

// ---- Run ----

Tools::lingering::~lingering() {
  // Destroying a joinable std::thread terminates the process, so the last owner waits here for
  // input tasks still blocked in their reader.
  for (auto& [t, done] : tasks_) t.join();
}

void Tools::lingering::keep(std::thread t, std::shared_ptr<std::atomic<bool>> done) {
  std::lock_guard<std::mutex> l(mu_);
  // Finished tasks are collected at each call, so the list does not grow with every Run. A done
  // flag is a task's last act, which makes these joins short.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->second->load()) {
      it->first.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  if (done->load()) {
    t.join();
    return;
  }
  tasks_.emplace_back(std::move(t), std::move(done));
}

base::Result<int> Tools::Run(const base::Context& ctx, const Command& cmd) {
  auto [s, err] = open(ctx, {.op = "command", .path = cmd.Folder, .line = cmd.Line});
  if (err) return {-1, err};
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Captures its own references to the stream and the reader, and nothing of cmd or s, because the
  // task may still be running when Run returns.
  std::thread input([st = s.stream, in = cmd.Input, done] {
    if (in) {
      base::Bytes buf(toolPiece);
      for (;;) {
        auto [n, rerr] = in->Read(buf);
        // Bytes that arrive together with an error are sent before the error is looked at. A
        // failed send ends the loop too.
        if (n > 0 && record(*st, toolData, {base::ByteView(buf.data(), n)})) break;
        if (rerr) break;
      }
    }
    (void)st->Close();
    done->store(true);
  });
  // Output is read here while the other task sends input, so a command that writes before it has
  // read all its input does not stall both sides.
  auto [code, rerr] = readCommandOutput(*s.stream, cmd.Out, cmd.Err);
  base::Error mapped;
  if (rerr) {
    // Translated before s.end cancels s.ctx, as in askTool.
    mapped = link_->problem(s.ctx, rerr);
    s.end(base::ErrCanceled);
  } else {
    s.end(base::Error());
  }
  lingering_->keep(std::move(input), done);
  if (mapped) return {-1, mapped};
  return int(code);
}

// ---- Forward ----

base::Result<std::shared_ptr<attended::Forward>> Tools::Forward(const base::Context& ctx, int port,
                                                                const std::string& target) {
  // The target is checked before the port is bound, so a bad one never opens a listener.
  auto [normal, terr] = ServiceAddress(target);
  if (terr) return ErrInvalidDesktopData;
  auto [listener, lerr] = tcpListener::Listen(port);
  if (lerr) return lerr;
  return std::make_shared<attended::Forward>(link_, std::move(listener), ctx, std::move(normal));
}

Forward::Forward(std::shared_ptr<const peer> link, std::shared_ptr<tcpListener> listener,
                 const base::Context& ctx, std::string target)
    : Local(listener->Addr()),
      Target(std::move(target)),
      link_(std::move(link)),
      listener_(std::move(listener)) {
  std::tie(ctx_, end_) = base::WithCancel(ctx);
  unhookLive_ = base::AfterFunc(link_->live, end_);
  closeListener_ = std::make_unique<endWatch>(ctx_, [l = listener_] { l->Close(); });
  // Started last, because acceptLoop uses the context, end_ and unhookLive_ set above.
  accepter_ = std::thread([this] { acceptLoop(); });
}

Forward::~Forward() {
  Close();
  // done_ fires inside accepter_ just before that thread returns, so the thread itself must still
  // be joined.
  accepter_.join();
}

std::pair<int, base::Error> Forward::State() const {
  std::lock_guard<std::mutex> l(mu_);
  return {open_.load(), problem_};
}

void Forward::Close() {
  end_();
  done_.Wait();
}

namespace {

// Whether the local end of a connection has already gone while it waited: reset, or closed
// without having sent anything.
bool gone(tcpConn& c) {
  pollfd p{c.FD(), POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  if (p.revents & (POLLHUP | POLLERR)) return true;
  if (!(p.revents & POLLRDHUP)) return false;
  uint8_t b;
  // Peeks, so nothing is taken from the relay. A client that sent a request and then closed its
  // sending side yields 1 here and is still served; 0 means it closed with nothing to read.
  return ::recv(c.FD(), &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace

// One task accepts: it takes one local connection and waits for a tool stream for it before it
// takes the next, so a forward holds at most one local connection more than the session has
// streams for, and the rest wait in the listener's backlog without costing anything here. Each connection with its
// stream is then relayed on a task of its own.
void Forward::acceptLoop() {
  struct task {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  // A list, because each thread keeps a reference to its own entry, which must not move when
  // others are added or erased.
  std::list<task> tasks;
  auto reap = [&] {
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (it->done.load()) {
        it->thread.join();
        it = tasks.erase(it);
      } else {
        ++it;
      }
    }
  };
  for (;;) {
    auto [c, err] = listener_->Accept();
    if (err) break;
    reap();
    if (gone(*c)) continue;
    // Counted before the wait for a stream, so State includes a connection still waiting. Each way
    // out takes it off once: the two failure paths here, or serveConnection.
    open_.fetch_add(1);
    auto [s, oerr] = openToolStream(*link_, ctx_);
    if (oerr) {
      setProblem(oerr);
      (void)c->Close();
      open_.fetch_sub(1);
      // Only the end of the forward stops the loop; another failure to open costs just this
      // connection.
      if (ctx_.IsDone()) break;
      continue;
    }
    auto& t = tasks.emplace_back();
    try {
      t.thread = std::thread([this, c = c, s = s, &t] {
        serveConnection(c, s);
        t.done.store(true);
      });
    } catch (const std::system_error&) {
      // No task to be had for now: this connection is refused, the forward goes on.
      tasks.pop_back();
      s.end(base::ErrCanceled);
      (void)c->Close();
      open_.fetch_sub(1);
    }
  }
  // Accept may also have failed by itself; cancelling ctx_ ends the streams opened under it, so
  // the joins below do not wait for relays to finish naturally.
  end_();
  (void)unhookLive_();
  listener_->Close();
  for (auto& t : tasks) t.thread.join();
  // Fired after every join, which is what lets Close promise that no relay is left.
  done_.Fire();
}

void Forward::setProblem(const base::Error& err) {
  std::lock_guard<std::mutex> l(mu_);
  problem_ = err;
}

void Forward::serveConnection(const std::shared_ptr<tcpConn>& c, const toolStream& s) {
  base::ScopeExit counted([this] { open_.fetch_sub(1); });
  base::Error err = askTool(*link_, s, {.op = "port", .address = Target});
  // Stored on success too, which clears the problem of an earlier attempt.
  setProblem(err);
  // askTool has already ended the stream on failure, so only the local connection is left to
  // close.
  if (err) {
    (void)c->Close();
    return;
  }
  s.end(join(s.ctx, *s.stream, *c, *link_->pace));
}

}  // namespace attended
