/*
 * Keeps two clipboards in step over one stream: a reader thread applies what the peer sends while
 * the calling thread polls the local board and sends its changes. Both use the board under one
 * mutex, along with the change stamp and the last content. Whichever ends first cancels the shared
 * context, whose hook stops reading on the stream so that the reader can return.
 */
#include "agent/attended/extras/clipboard.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/attended/framing.h"
#include "base/bytes.h"
#include "base/queue.h"
#include "quic/quic.h"

namespace attended {
namespace {

const uint8_t pngSignature[4] = {0x89, 0x50, 0x4E, 0x47};

// What a received record carries, if anything may be applied.
bool contentOf(const recordView& rec, Clip* out) {
  if (rec.kind == clipText && !rec.body.empty()) {
    std::string_view text(reinterpret_cast<const char*>(rec.body.data()), rec.body.size());
    if (!platform::ValidUTF8(text)) return false;
    out->Text.assign(text);
    return true;
  }
  // The size test comes first so that memcmp has four bytes to read.
  if (rec.kind == clipPNG && rec.body.size() > 3 &&
      std::memcmp(rec.body.data(), pngSignature, 4) == 0) {
    out->PNG.assign(rec.body.begin(), rec.body.end());
    return true;
  }
  return false;
}

// A write may take only part of the bytes. One that takes none counts as closed, or the loop would
// spin.
base::Error writeAll(base::Writer& w, base::ByteView b) {
  while (!b.empty()) {
    auto [n, err] = w.Write(b);
    if (err) return err;
    if (n == 0) return base::ErrClosed;
    b = b.subspan(std::min(n, b.size()));
  }
  return {};
}

}  // namespace

// The lock is held during the calls, so release waits for a running stop and the stream may go
// away afterwards.
void streamStop::stop(bool writing) {
  std::lock_guard<std::mutex> l(mu_);
  if (!s_) return;
  s_->CancelRead(1);
  if (writing) s_->CancelWrite(1);
}

void streamStop::release() {
  std::lock_guard<std::mutex> l(mu_);
  s_ = nullptr;
}

// The length counts the kind byte: a body of 70000 bytes is announced as 70001 and leaves as 65536
// and 4464. An error midway leaves a partial record on the stream.
base::Error pacedRecord(const base::Context& ctx, base::Writer& stream, filePacer& pace,
                        uint8_t kind, base::ByteView body) {
  uint8_t head[5];
  base::PutU32(head, uint32_t(body.size() + 1));
  head[4] = kind;
  if (auto err = writeAll(stream, base::ByteView(head, 5))) return err;
  while (!body.empty()) {
    size_t n = std::min(body.size(), pacedPiece);
    if (auto err = pace.wait(ctx, int64_t(n))) return err;
    if (auto err = writeAll(stream, body.first(n))) return err;
    body = body.subspan(n);
  }
  return {};
}

base::Error ClipboardAccess::share(const base::Context& ctx, quic::Stream& stream, filePacer& pace,
                                   bool first) const {
  if (!Board) return ErrFailed;
  auto [c, cancel] = base::WithCancel(ctx);
  auto stopper = std::make_shared<streamStop>(stream);
  base::StopFunc unhook = base::AfterFunc(c, [stopper] { stopper->stop(false); });
  auto allowed = [this] { return !Allowed || Allowed(); };

  std::mutex mu;  // stamp and last; serialises the board's reads and writes
  int64_t stamp = Board->Stamp();
  if (first) stamp--;  // the first poll sends the current content
  Clip last;
  base::Queue<base::Error> result(1);

  std::thread reader([&, cancel = cancel] {
    for (;;) {
      auto [rec, err] = readRecord(stream, clipboardReadLimit);
      if (err) {
        (void)result.TrySend(err);
        // The error is queued before the cancel, so the loop this wakes finds it.
        cancel();
        return;
      }
      Clip content;
      if (!contentOf(rec, &content) || !allowed()) continue;
      // Write, stamp and last change under one lock; a poll in between would take the peer's
      // content for a local change.
      std::lock_guard<std::mutex> l(mu);
      if (!Board->Write(content)) {
        stamp = Board->Stamp();
        last = std::move(content);
      }
    }
  });

  base::Error failed;
  auto next = base::SteadyClock::now();
  while (!c.IsDone()) {
    bool moved = false, send = false;
    Clip out;
    {
      std::lock_guard<std::mutex> l(mu);
      int64_t now = Board->Stamp();
      if (now != stamp) {
        // Noted even when sharing is not allowed, so content copied then is not sent once it is
        // allowed again.
        stamp = now;
        moved = true;
        if (allowed()) {
          auto [clip, ok] = Board->Read();
          if (ok && !clip.empty() && !(clip == last)) {
            last = clip;
            out = std::move(clip);
            send = true;
          }
        }
      }
    }
    // Sent outside the lock, so a slow paced write does not hold up the reader.
    if (send) {
      bool png = !out.PNG.empty();
      base::ByteView body = png ? base::ByteView(out.PNG) : base::AsBytes(out.Text);
      // One byte of the record length belongs to the kind; larger content is skipped.
      if (!body.empty() && body.size() <= maxRecordLength - 1) {
        if (auto err = pacedRecord(c, stream, pace, png ? clipPNG : clipText, body)) {
          failed = err;
          break;
        }
      }
    }
    if (moved && Settled) Settled();
    next += clipboardPoll;
    if (c.WaitUntil(next)) break;
  }

  // The reader's own end decides when it came first; a read stopped by this end does not.
  std::optional<base::Error> read = result.TryRecv();
  // Read before the cancel below, which would make it true in every case.
  bool ended = c.IsDone();
  cancel();
  // The join comes before the release: a released stopper does nothing, and the reader could stay
  // blocked.
  reader.join();
  stopper->release();
  unhook();
  if (read) return *read;
  if (failed && !ended) return failed;
  return c.Err();
}

base::Error shareClipboard(const peer& p, const ClipboardAccess& access) {
  fileAsk ask{.op = "clipboard"};
  return p.call(p.live, ask, [&](const base::Context& ctx, quic::Stream& s) -> base::Error {
    if (auto [a, err] = hearAnswer(s); err) return err;
    return access.share(ctx, s, *p.pace, true);
  });
}

}  // namespace attended
