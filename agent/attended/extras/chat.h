// Chat: short text lines between the two users of a session, on one extra stream (request op
// "chat"). Lines are records of kind 1 (1 to 2000 bytes of UTF-8), paced with the connection's
// pacer; received records of another kind, empty ones and invalid UTF-8 are ignored.
//
// A line leaves the queue only after it has been written to a stream, so lines typed before
// the stream exists, or while it is being replaced, are sent by the next stream. One stream
// runs per chat at a time: a new one takes over, and the older one ends (reset with code 1).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/attended/extras/files.h"
#include "agent/attended/extras/pacer.h"
#include "base/context.h"
#include "base/queue.h"

namespace quic {
class Stream;
}

namespace attended {

class streamStop;

inline const base::Error ErrMessageSize = base::NewError("a message has 1 to 2000 bytes of text");

inline constexpr size_t chatLineMax = 2000;
inline constexpr uint8_t chatLine = 1;  // record kind

class Chat {
 public:
  explicit Chat(std::function<void(std::string)> heard) : heard_(std::move(heard)) {}

  // Sets the callback for the start of each chat stream; before the chat is handed over.
  void OnJoin(std::function<void()> joined) { joined_ = std::move(joined); }
  // Queues one line: the text trimmed of white space at both ends, 1 to 2000 bytes of valid
  // UTF-8, else ErrMessageSize and nothing is queued. Needs no running stream.
  base::Error Send(std::string_view text);

  // The first queued line, without removing it.
  std::optional<std::string> next();
  // Removes the first queued line.
  void sent();
  // Runs the chat on one stream until the stream or the context ends, or a newer stream takes
  // over (then the result is the cancellation error).
  base::Error talk(const base::Context& ctx, quic::Stream& stream, filePacer& pace);

 private:
  std::function<void(std::string)> heard_;
  std::function<void()> joined_;
  std::mutex mu_;
  std::deque<std::string> out_;
  base::Queue<bool> wake_{1};

  std::mutex turn_;                          // held by the running talk
  base::CancelFunc current_;                 // ends the running (or waiting) talk
  std::shared_ptr<streamStop> currentStop_;  // and stops its stream
  uint64_t talks_ = 0;
};

std::shared_ptr<Chat> NewChat(std::function<void(std::string)> heard);

// The viewer's start: the "chat" request on the session's connection, the host's answer, then
// talk. Runs until the session or the stream ends.
base::Error joinChat(const peer& p, const std::shared_ptr<Chat>& chat);

}  // namespace attended
