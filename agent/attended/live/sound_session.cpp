/*
 * Carries sound from host to viewer as datagrams, with the request stream kept open as the stop
 * signal. On the host, serve reads and encodes on the calling thread and passes datagrams through
 * a short queue to a network thread. On the viewer, Play filters arriving datagrams by stream
 * number and feeds a receiver bound to the speaker. Both sides run a watcher thread that must be
 * released and joined before the stream goes away.
 */
#include "agent/attended/live/sound_session.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "base/queue.h"
#include "quic/quic.h"

namespace attended {
namespace {

constexpr base::Duration idleFrame = std::chrono::milliseconds(20);  // no source: one frame

// Reads one byte of the stream and then ends the context: any byte, the end of the stream
// or an error stops the sound.
std::thread watch(quic::Stream& stream, base::CancelFunc cancel) {
  // The thread keeps a reference to the stream and may block in Read, so callers use CancelRead
  // before joining it.
  return std::thread([&stream, cancel] {
    uint8_t b[1];
    (void)stream.Read(b);
    cancel();
  });
}

}  // namespace

base::Error SoundAccess::serve(const base::Context& ctx, quic::Stream& stream,
                               const std::shared_ptr<quic::Connection>& conn,
                               const fileAsk& ask) const {
  // A refusal that was delivered is not an error of serve: the result is that of sending the
  // answer.
  auto refuse = [&] {
    fileAnswer a;
    a.error = std::string(problemWord(ErrFailed));
    return sayFile(stream, a);
  };
  if (!conn || conn->MaxDatagramSize() == 0) return refuse();
  // A request for 5000000 becomes 1048576, and a negative one becomes 0.
  int rate = int(std::clamp<int64_t>(ask.size, 0, soundSizeMax));
  auto [sender, serr] = sound::Sender::New(rate);
  if (serr) return refuse();
  // The empty answer accepts the request, so everything that can still lead to a refusal comes
  // before it.
  if (auto err = sayFile(stream, fileAnswer{})) return err;

  auto [c, cancel] = base::WithCancel(ctx);
  uint8_t number = uint8_t(ask.offset);
  // Four frames of 20 ms bound the backlog to about 80 ms, so a slow network loses sound instead
  // of delaying it further.
  base::Queue<base::Bytes> out(soundQueue);
  std::thread watcher = watch(stream, cancel);
  std::thread network([&, cancel = cancel] {
    for (;;) {
      auto [d, err] = out.Recv(c);
      if (err) return;
      // A failed send alone only loses that datagram.
      if (conn->SendDatagram(d) && conn->Context().IsDone()) {
        cancel();  // the connection is gone: so is the sound
        return;
      }
    }
  });

  std::unique_ptr<sound::Source> source;
  base::TimePoint retry{};
  std::vector<float> buf(sound::kFrameFloats);
  base::Error result;
  while (!c.IsDone()) {
    bool heard = false;
    // Asked on every turn, so withdrawn permission closes the source while the request itself
    // stays open.
    if (Allowed && !Allowed()) {
      if (source) {
        source->Close();
        source.reset();
      }
    } else if (!source && base::SteadyClock::now() >= retry) {
      auto [s, oerr] = Open ? Open() : sound::Open();
      if (oerr || !s) {
        retry = base::SteadyClock::now() + soundRetry;
      } else {
        source = std::move(s);
      }
    }
    if (source) {
      auto [got, rerr] = source->Read(buf);
      if (rerr) {
        source->Close();
        source.reset();
        retry = base::SteadyClock::now() + soundRetry;
      } else {
        heard = got;
      }
    } else if (c.WaitUntil(base::SteadyClock::now() + idleFrame)) {
      break;
    }
    // Also called on turns without sound, with heard false; an empty packet means there is nothing
    // to send.
    auto [packet, perr] = sender->Packet(buf, heard);
    if (perr) {
      result = perr;
      break;
    }
    if (packet.empty()) continue;
    base::Bytes d;
    d.reserve(packet.size() + 2);
    d.push_back(sound::kSoundDatagram);
    d.push_back(number);
    d.insert(d.end(), packet.begin(), packet.end());
    (void)out.TrySend(std::move(d));  // a full queue drops the datagram
  }

  if (source) source->Close();
  // CancelRead frees the watcher and cancel frees the network thread from Recv. Both must happen
  // before the joins, which in turn must precede the end of the locals the threads use.
  stream.CancelRead(0);
  cancel();
  watcher.join();
  network.join();
  sender->Close();
  return result;
}

base::Error Sound::Play(const base::Context& ctx, int bitrate, const soundSpeakerFunc& open,
                        soundStats* stats) const {
  // Held for the whole playback; copies of a Sound share this state, so they wait for each other
  // too.
  std::lock_guard<std::mutex> turn(state_->turn);
  auto [speaker, err] = open ? open() : sound::OpenSpeaker();
  if (err) return err;
  if (!speaker) return sound::ErrNoSound;
  struct closer {
    sound::Speaker& s;
    ~closer() { s.Close(); }
  } closeSpeaker{*speaker};
  auto [receiver, rerr] = sound::Receiver::New(*speaker);
  if (rerr) return rerr;
  // Declared after closeSpeaker and so destroyed first: the receiver closes before the speaker it
  // plays on.
  struct closing {
    sound::Receiver& r;
    ~closing() { r.Close(); }
  } closeReceiver{*receiver};

  // The first Play gets 1, and 255 wraps to 0. Late datagrams of the previous Play carry the old
  // number and are skipped.
  uint8_t number = ++state_->number;
  fileAsk ask{.op = "sound"};
  ask.size = bitrate > 0 ? bitrate : sound::kBitrateDefault;
  ask.offset = number;
  return p_.call(ctx, ask, [&](const base::Context& request, quic::Stream& s) -> base::Error {
    if (auto [a, aerr] = hearAnswer(s); aerr) return aerr;
    auto [c, cancel] = base::WithCancel(request);
    std::thread watcher = watch(s, cancel);
    base::Error result;
    for (;;) {
      auto [d, derr] = p_.conn->ReceiveDatagram(c);
      if (derr) {
        // If the context has ended, by the caller or by the watcher, this is a normal stop and
        // result stays empty.
        if (!c.IsDone()) result = derr;
        break;
      }
      base::ByteView packet = sound::soundPacketOf(d, number);
      if (packet.empty()) continue;
      receiver->Packet(packet);
      if (stats) {
        stats->packets++;
        stats->lost = receiver->Lost;
        stats->empty = receiver->Empty;
      }
    }
    cancel();
    s.CancelRead(0);
    watcher.join();
    return result;
  });
}

}  // namespace attended
