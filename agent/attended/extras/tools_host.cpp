// The host's side of the remote tools: the terminal, command and port services, the relay of
// a forwarded connection, and the paced output writer.
#include <algorithm>
#include <optional>
#include <thread>

#include "agent/attended/extras/store.h"
#include "agent/attended/extras/tools.h"
#include "agent/internal/console/console.h"
#include "base/bytes.h"
#include "base/scope.h"
#include "quic/quic.h"

namespace attended {
namespace {

base::Error answerWord(quic::Stream& stream, const base::Error& problem) {
  fileAnswer a;
  a.error = std::string(problemWord(problem));
  return sayFile(stream, a);
}

base::Error sendExitCode(quic::Stream& stream, int code) {
  uint8_t b[4];
  base::PutI32(b, int32_t(code));
  return record(stream, toolExit, {base::ByteView(b, 4)});
}

// Releases a task blocked reading the stream, without telling the peer anything.
void releaseReader(quic::Stream& stream) { (void)stream.SetReadDeadline(base::SteadyClock::now()); }

int clampSize(int64_t v, int lo, int hi) { return int(std::clamp<int64_t>(v, lo, hi)); }

// A relay's source (a forwarded connection, the shell's terminal) as relayToStream moves it.
struct relaySource {
  int fd;                                                            // what the transport polls
  quic::Stream::Give give;                                           // for the transport, never waits
  std::function<base::Result<size_t>(base::MutableByteView)> read;  // for the task, waits
  std::function<base::Error(base::ByteView)> send;  // writes what the task read to the stream
  std::function<base::Error(size_t)> sent;          // accounts for what the transport sent
};

// How relayToStream ended: with the source's end (ErrEOF, or its error), or with the error
// of the stream's side (the stream, the pacer).
struct relayEnd {
  base::Error source, stream;
};

// Moves what the source gives onto the stream until one of them ends. A run of bytes this task
// moves itself, read by read; once a read finds little (an exchange: echoes, prompts,
// answers), the transport reads the source as bytes arrive and this task only accounts for
// them afterwards, until the transport meets a run of bytes again.
relayEnd relayToStream(quic::Stream& stream, const relaySource& src) {
  constexpr size_t handedLimit = toolPiece * 4;
  base::Error gave;  // the source's end as the transport met it (under its lock)
  const quic::Stream::Give give = [&](base::MutableByteView b) {
    auto r = src.give(b);
    if (r.err) gave = r.err;
    return r;
  };
  base::Bytes buf(toolPiece);
  bool handOver = false;
  for (;;) {
    if (handOver) {
      auto [n, werr] = stream.WriteThrough(src.fd, give, handedLimit);
      if (n > 0) {
        if (auto err = src.sent(n)) return {{}, err};
      }
      if (gave) return {gave, {}};
      if (werr) return {{}, werr};
      handOver = n == handedLimit;  // short of it: the transport met a run of bytes
      continue;
    }
    auto [n, rerr] = src.read(buf);
    if (n > 0) {
      if (auto err = src.send(base::ByteView(buf.data(), n))) return {{}, err};
      handOver = n < toolPiece / 8;  // little at a time: an exchange
    }
    if (rerr) return {rerr, {}};
  }
}

}  // namespace

endWatch::endWatch(const base::Context& ctx, std::function<void()> f)
    : s_(std::make_shared<state>()) {
  s_->f = std::move(f);
  stop_ = base::AfterFunc(ctx, [s = s_] {
    std::lock_guard<std::mutex> l(s->mu);
    if (!s->f) return;
    auto f = std::move(s->f);
    s->f = nullptr;
    f();
  });
}

void endWatch::disarm() {
  if (stop_) {
    (void)stop_();
    stop_ = nullptr;
  }
  std::lock_guard<std::mutex> l(s_->mu);
  s_->f = nullptr;
}

base::Result<size_t> pacedWriter::Write(base::ByteView data) {
  size_t done = 0;
  while (done < data.size()) {
    auto now = clock_.Now();
    if (!started_ || now - since_ > pacedWindow) {
      started_ = true;
      since_ = now;
      burst_ = 0;
    }
    size_t n = std::min(toolPiece, data.size() - done);
    burst_ += n;
    if (burst_ > pacedBurst) {
      if (auto err = pace_.wait(ctx_, int64_t(n))) return {done, err};
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      if (auto err = record(st_, kind_, {data.subspan(done, n)})) return {done, err};
    }
    done += n;
  }
  return done;
}

base::Error pacedWriter::account(size_t n) {
  auto now = clock_.Now();
  if (!started_ || now - since_ > pacedWindow) {
    started_ = true;
    since_ = now;
    burst_ = 0;
  }
  burst_ += n;
  if (burst_ > pacedBurst) return pace_.wait(ctx_, int64_t(n));
  return {};
}

base::Error ToolAccess::serve(const base::Context& ctx, quic::Stream& stream, filePacer& pace,
                              const fileAsk& ask) const {
  auto [tool, cancel] = base::WithCancelCause(ctx);
  // The end of the tool context ends the stream at once, with its cause.
  endWatch endStreamOnEnd(tool, [&stream, tool = tool] { endStream(stream, tool.Cause()); });
  // A viewer that gives the stream up ends a terminal or a command.
  std::optional<endWatch> givenUp;
  if (ask.op == "terminal" || ask.op == "command") {
    givenUp.emplace(stream.Context(), [cancel = cancel] { cancel(base::Error()); });
  }
  std::thread policy([&, tool = tool, cancel = cancel] {
    while (!tool.WaitUntil(base::SteadyClock::now() + toolCheckEvery)) {
      if (Allowed && !Allowed()) {
        cancel(ErrToolsOff);
        return;
      }
    }
  });
  noteFunc note = [&](const std::string& text) -> std::function<void()> {
    if (!Note) return [] {};
    Note(ToolNote{ask.op, text, false});
    return [this, op = ask.op, text] { Note(ToolNote{op, text, true}); };
  };

  base::Error err;
  if (ask.op == "terminal") {
    err = serveTerminal(tool, stream, pace, note, ask);
  } else if (ask.op == "command") {
    err = serveCommand(tool, stream, pace, note, ask);
  } else if (ask.op == "port") {
    err = servePort(tool, stream, pace, note, ask);
  } else {
    err = answerWord(stream, ErrFailed);
  }
  base::Error result = tool.IsDone() ? tool.Cause() : err;
  givenUp.reset();
  endStreamOnEnd.disarm();
  cancel(base::Error());
  policy.join();
  return result;
}

base::Error serveTerminal(const base::Context& ctx, quic::Stream& stream, filePacer& pace,
                          const noteFunc& note, const fileAsk& ask) {
  auto [term, oerr] = console::Open(clampSize(ask.cols, console::MinCols, console::MaxCols),
                                    clampSize(ask.rows, console::MinRows, console::MaxRows));
  if (oerr) return answerWord(stream, fileProblem(oerr));
  base::ScopeExit closeTerminal([t = term] { (void)t->Close(); });
  endWatch closeOnEnd(ctx, [t = term.get()] { (void)t->Close(); });

  if (auto err = sayFile(stream, fileAnswer{})) return err;
  auto over = note("");

  // Keystrokes that arrive while the input task waits go to the terminal from the transport's
  // thread, which saves waking the task for each key; the task writes what that leaves.
  terminalInput keys({
      .tryWrite = [t = term.get()](base::ByteView b) { return t->TryWrite(b); },
      .write = [t = term.get()](base::ByteView b) { return !t->Write(b).err; },
      .resize = [t = term.get()](int cols, int rows) { (void)t->Resize(cols, rows); },
  });
  const quic::Stream::Take take = [&keys](base::ByteView b) { return keys.take(b); };
  std::thread input([&stream, &keys, &take, t = term] {
    base::Bytes buf(toolPiece);
    for (;;) {
      auto [n, err] = stream.ReadThrough(buf, take);
      if (n > 0 && keys.feed(base::ByteView(buf.data(), n))) break;
      if (err) break;
    }
    (void)t->Close();
  });
  base::ScopeExit stopInput([&] {
    releaseReader(stream);
    input.join();
  });

  std::mutex outMu;
  pacedWriter out(ctx, stream, pace, toolData, outMu);
  // While the shell prints a little at a time (echoes, prompts), the transport reads the
  // terminal as output arrives and sends it as output records.
  const quic::Stream::Give give = [t = term.get()](base::MutableByteView b) {
    constexpr size_t frame = 5;  // the record's length and kind
    if (b.size() <= frame) return base::Result<size_t>(size_t(0));
    auto [n, err] = t->TryRead(b.subspan(frame, std::min(b.size() - frame, toolPiece)));
    if (n == 0) return base::Result<size_t>{0, err};
    base::PutU32(b.data(), uint32_t(n + 1));
    b[4] = toolData;
    return base::Result<size_t>{n + frame, err};
  };
  auto [readEnd, writeErr] = relayToStream(
      stream, {.fd = term->PollFD(),
               .give = give,
               .read = [&](base::MutableByteView b) { return term->Read(b); },
               .send = [&](base::ByteView b) { return out.Write(b).err; },
               .sent = [&](size_t n) { return out.account(n); }});
  base::Error copyErr = writeErr;
  if (readEnd && !base::Is(readEnd, base::ErrEOF)) copyErr = readEnd;
  bool writeFailed = bool(writeErr);
  if (copyErr && ctx.IsDone()) {
    over();
    return copyErr;
  }
  // Output that can no longer be sent ends the shell rather than waiting for it to end.
  if (writeFailed) (void)term->Close();
  base::Error err = sendExitCode(stream, term->Wait());
  over();
  return err;
}

base::Error serveCommand(const base::Context& ctx, quic::Stream& stream, filePacer& pace,
                         const noteFunc& note, const fileAsk& ask) {
  if (!usableCommandLine(ask.line)) return answerWord(stream, ErrFailed);
  std::string folder;
  if (!ask.path.empty()) {
    auto [path, perr] = folderPath(ask.path);
    bool isFolder = false;
    if (!perr) {
      auto [e, eerr] = topEntry(path);
      isFolder = !eerr && e.Dir;
    }
    if (!isFolder) return answerWord(stream, ErrNotFound);
    folder = path;
  }
  if (auto err = sayFile(stream, fileAnswer{})) return err;
  auto over = note(visibleLine(ask.line));

  inputPipe pipe;
  std::thread input([&stream, &pipe] {
    for (;;) {
      auto [rec, err] = readRecord(stream, terminalReadLimit);
      if (err) break;
      if (rec.kind == toolData && !rec.body.empty() && pipe.write(rec.body).err) break;
    }
    pipe.closeWrite();
  });
  auto stopInput = [&] {
    (void)pipe.reader().Close();
    releaseReader(stream);
    input.join();
  };

  std::mutex outMu;
  pacedWriter out(ctx, stream, pace, toolData, outMu);
  pacedWriter errors(ctx, stream, pace, toolStderr, outMu);
  auto [code, rerr] = console::Run(ctx, ask.line, folder, &pipe.reader(), &out, &errors);
  if (rerr) {
    stopInput();
    over();
    return rerr;
  }
  base::Error err = sendExitCode(stream, code);
  stopInput();
  over();
  return err;
}

base::Error servePort(const base::Context& ctx, quic::Stream& stream, filePacer& pace,
                      const noteFunc& note, const fileAsk& ask) {
  auto [address, aerr] = ServiceAddress(ask.address);
  if (aerr) return answerWord(stream, ErrNoService);
  auto [conn, derr] = dialTCP(ctx, address, dialLimit);
  if (derr) return answerWord(stream, ErrNoService);
  if (auto err = sayFile(stream, fileAnswer{})) {
    (void)conn->Close();
    return err;
  }
  auto over = note(address);
  base::Error err = join(ctx, stream, *conn, pace);
  over();
  return err;
}

base::Error join(const base::Context& ctx, quic::Stream& stream, tcpConn& conn, filePacer& pace) {
  base::ScopeExit closeConn([&] { (void)conn.Close(); });
  endWatch onEnd(ctx, [&] {
    (void)conn.Close();
    stream.CancelRead(streamCancelled);
  });

  // The stream towards the connection, unpaced. What the socket takes at once the
  // transport hands to it as it arrives; this task writes only what that leaves.
  base::Error inward;
  std::thread toConn([&] {
    base::Bytes buf(toolPiece);
    const quic::Stream::Take take = [&conn](base::ByteView b) { return conn.TryWrite(b); };
    for (;;) {
      auto [n, rerr] = stream.ReadThrough(buf, take);
      if (n > 0) {
        if (auto werr = conn.Write(base::ByteView(buf.data(), n)).err) {
          inward = werr;
          break;
        }
      }
      if (rerr) {
        if (!base::Is(rerr, base::ErrEOF)) inward = rerr;
        break;
      }
    }
    if (inward) {
      (void)conn.Close();
    } else {
      (void)conn.CloseWrite();
    }
  });

  // The connection towards the stream, paced. While the connection sends little at a time
  // (an exchange), the transport reads it as bytes arrive and this task only books them with
  // the pacer afterwards.
  auto paced = [&](size_t n) { return pace.wait(ctx, int64_t(n)); };
  auto [end, streamErr] = relayToStream(
      stream, {.fd = conn.FD(),
               .give = [&conn](base::MutableByteView b) { return conn.TryRead(b); },
               .read = [&conn](base::MutableByteView b) { return conn.Read(b); },
               .send =
                   [&](base::ByteView b) {
                     if (auto err = paced(b.size())) return err;
                     return stream.Write(b).err;
                   },
               .sent = paced});
  bool ended = base::Is(end, base::ErrEOF);
  base::Error outward = streamErr ? streamErr : ended ? base::Error() : end;
  if (ended) {
    (void)stream.Close();
  } else {
    stream.CancelRead(streamPortFailed);
  }
  toConn.join();
  onEnd.disarm();
  return outward ? outward : inward;
}

}  // namespace attended
