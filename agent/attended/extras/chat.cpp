#include "agent/attended/extras/chat.h"

#include <optional>
#include <thread>

#include "agent/attended/extras/clipboard.h"
#include "agent/attended/framing.h"
#include "base/text.h"
#include "platform/clipboard.h"
#include "quic/quic.h"

namespace attended {

std::shared_ptr<Chat> NewChat(std::function<void(std::string)> heard) {
  return std::make_shared<Chat>(std::move(heard));
}

base::Error Chat::Send(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty() || t.size() > chatLineMax || !platform::ValidUTF8(t)) return ErrMessageSize;
  {
    std::lock_guard<std::mutex> l(mu_);
    out_.emplace_back(t);
  }
  (void)wake_.TrySend(true);  // one pending wake-up is enough
  return {};
}

std::optional<std::string> Chat::next() {
  std::lock_guard<std::mutex> l(mu_);
  if (out_.empty()) return std::nullopt;
  return out_.front();
}

void Chat::sent() {
  std::lock_guard<std::mutex> l(mu_);
  if (!out_.empty()) out_.pop_front();
}

base::Error Chat::talk(const base::Context& ctx, quic::Stream& stream, filePacer& pace) {
  auto [c, cancel] = base::WithCancel(ctx);
  auto stopper = std::make_shared<streamStop>(stream);
  uint64_t mine;
  {
    // A newer stream takes over: the running talk ends, and this one waits for its turn.
    // Its stream stops both ways (code 1), so a write waiting on a stalled stream cannot hold
    // up the newer talk.
    std::lock_guard<std::mutex> l(mu_);
    if (current_) current_();
    if (currentStop_) currentStop_->stop(true);
    current_ = cancel;
    currentStop_ = stopper;
    mine = ++talks_;
  }
  base::StopFunc unhook = base::AfterFunc(c, [stopper] { stopper->stop(false); });
  std::unique_lock<std::mutex> turn(turn_);
  auto finish = [&] {
    stopper->release();
    unhook();
    std::lock_guard<std::mutex> l(mu_);
    if (talks_ == mine) {
      current_ = nullptr;
      currentStop_ = nullptr;
    }
  };
  if (c.IsDone()) {
    cancel();
    finish();
    return c.Err();
  }
  if (joined_) joined_();

  base::Queue<base::Error> result(1);
  std::thread reader([&, cancel = cancel] {
    for (;;) {
      auto [rec, err] = readRecord(stream, chatReadLimit);
      if (err) {
        (void)result.TrySend(err);
        cancel();
        return;
      }
      if (rec.kind != chatLine || rec.body.empty() || !heard_) continue;
      std::string line(reinterpret_cast<const char*>(rec.body.data()), rec.body.size());
      if (!platform::ValidUTF8(line)) continue;
      heard_(std::move(line));
    }
  });

  base::Error failed;
  while (!c.IsDone()) {
    if (auto line = next()) {
      if (auto err = pacedRecord(c, stream, pace, chatLine, base::AsBytes(*line))) {
        failed = err;  // the line stays first in the queue
        break;
      }
      sent();
      continue;
    }
    std::optional<bool> woken;
    if (base::Select(c, {wake_.RecvCase(woken)}) < 0) break;
  }

  // The reader's own end decides when it came first; a read stopped by this end does not.
  std::optional<base::Error> read = result.TryRecv();
  bool ended = c.IsDone();
  cancel();
  // The hook stops the stream once the context has ended; the reader then returns.
  reader.join();
  finish();
  if (read) return *read;
  if (failed && !ended) return failed;
  return c.Err();
}

base::Error joinChat(const peer& p, const std::shared_ptr<Chat>& chat) {
  if (!chat) return ErrFailed;
  fileAsk ask{.op = "chat"};
  return p.call(p.live, ask, [&](const base::Context& ctx, quic::Stream& s) -> base::Error {
    if (auto [a, err] = hearAnswer(s); err) return err;
    return chat->talk(ctx, s, *p.pace);
  });
}

}  // namespace attended
