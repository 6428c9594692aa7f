// Remote sound: the host's sound to the viewer during a live session.
//
// The viewer asks with a "sound" request on an extra stream ("size" the bit rate, "offset" the
// stream number that tags the datagrams); the host answers "{}" and then sends 20 ms Opus
// frames as QUIC datagrams, which the viewer plays through its jitter buffer. The request
// stream stays open the whole time: its end stops the sound on both sides.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "agent/attended/extras/files.h"
#include "agent/attended/extras/protocol.h"
#include "agent/sound/packets.h"
#include "agent/sound/sound.h"
#include "base/context.h"

namespace quic {
class Connection;
class Stream;
}  // namespace quic

namespace attended {

inline constexpr int64_t soundSizeMax = 1048576;  // largest bit rate a request may ask
inline constexpr base::Duration soundRetry = std::chrono::seconds(2);
inline constexpr size_t soundQueue = 4;  // datagrams waiting for the network

using soundSourceFunc = std::function<base::Result<std::unique_ptr<sound::Source>>()>;
using soundSpeakerFunc = std::function<base::Result<std::unique_ptr<sound::Speaker>>()>;

// The host's sound policy.
struct SoundAccess {
  std::function<bool()> Allowed;  // none: always
  soundSourceFunc Open;           // none: the system's capture

  // Serves one "sound" request until the viewer ends the stream, the context ends or the
  // connection is gone.
  base::Error serve(const base::Context& ctx, quic::Stream& stream,
                    const std::shared_ptr<quic::Connection>& conn, const fileAsk& ask) const;
};

// What a Play saw, for the interface's statistics and for tests.
struct soundStats {
  std::atomic<int> packets{0};  // packets handed to the receiver
  std::atomic<int> lost{0};     // frames concealed
  std::atomic<int> empty{0};    // times the speaker ran dry
};

// The viewer's sound client, made when the host's greeting offers sound.
struct Sound {
  explicit Sound(peer p) : p_(std::move(p)), state_(std::make_shared<state>()) {}

  // Plays the host's sound until ctx ends (no error), the host ends the stream or the
  // connection fails. One Play at a time: a second one waits. open: the speaker (none: the
  // system's); a bit rate of 0 or less means 96000.
  base::Error Play(const base::Context& ctx, int bitrate, const soundSpeakerFunc& open = {},
                   soundStats* stats = nullptr) const;

 private:
  struct state {
    std::mutex turn;
    uint8_t number = 0;
  };
  peer p_;
  std::shared_ptr<state> state_;
};

}  // namespace attended
