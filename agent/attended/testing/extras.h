// Test support for the session services: a QUIC connection on loopback whose host end runs
// the accept loop of the extra streams and whose viewer end has a file client.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "agent/attended/extras/dispatcher.h"
#include "agent/attended/extras/files.h"
#include "agent/attended/testing/live_quic.h"
#include "quic/quic.h"

namespace attended::testing {

struct extrasLink {
  quicPair pair;
  base::Context ctx;  // the host's session context
  base::CancelFunc cancel;
  base::Context viewerCtx;  // the viewer's session context
  base::CancelFunc endViewer;
  Extras extras;
  std::thread loop;
  std::atomic<bool> loopDone{false};
  Files files;

  explicit extrasLink(Extras e) : extras(std::move(e)) {
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    std::tie(viewerCtx, endViewer) = base::WithCancel(base::Background());
    if (pair.err) return;
    loop = std::thread([this] {
      serveStreams(ctx, pair.hostConn, extras);
      loopDone = true;
    });
    files = Files(peer{viewerCtx, pair.viewerConn, newFilePacer(pair.viewerConn)});
  }
  ~extrasLink() { stop(); }
  void stop() {
    cancel();
    endViewer();
    if (loop.joinable()) loop.join();
  }

  // A raw extra stream carrying the request.
  std::shared_ptr<quic::Stream> open(const fileAsk& ask) {
    auto [s, err] = pair.viewerConn->OpenStreamSync(viewerCtx);
    if (err) return nullptr;
    if (sayFile(*s, ask)) return nullptr;
    (void)s->SetReadDeadline(base::SteadyClock::now() + std::chrono::seconds(60));
    return s;
  }
};

// The code of a reset the peer sent, read from the stream; -1 when it ended otherwise.
inline int64_t resetCode(quic::Stream& s) {
  base::Bytes buf(65536);
  for (;;) {
    auto [n, err] = s.Read(buf);
    if (!err) continue;
    const auto* se = base::As<quic::StreamError>(err);
    return se && se->remote ? int64_t(se->code) : -1;
  }
}

// True when the stream ends gracefully (end of stream) after what was read so far.
inline bool endsGracefully(quic::Stream& s) {
  base::Bytes buf(16);
  auto [n, err] = s.Read(buf);
  return n == 0 && base::Is(err, base::ErrEOF);
}

inline std::shared_ptr<const FileAccess> allowFiles(
    std::function<bool()> allowed = {}, std::function<void(const FileNote&)> note = {}) {
  auto a = std::make_shared<FileAccess>();
  a->Allowed = std::move(allowed);
  a->Note = std::move(note);
  return a;
}

}  // namespace attended::testing
