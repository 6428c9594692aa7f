// A fake of the service's media endpoint ("orvu-screen-udp/1") for tests, on loopback: it checks
// the ticket, sends the initialization data and then whatever frames the test sends, chunked
// with XOR recovery, with losses, reordering and key-frame spacing switched by the test.
#pragma once

#include <array>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quic/quic.h"

namespace fakes {

// The datagrams of one frame: its data chunks and, per group of eight, the recovery chunk.
std::vector<base::Bytes> MediaPackets(uint32_t number, base::ByteView data, bool key,
                                      bool withRecovery = true);

struct MediaOptions {
  std::array<uint8_t, 32> ticket{};
  base::Bytes init = base::Bytes(64, 0x49);
  // The announced initialization length, when it should differ from init's.
  std::optional<uint32_t> initLength;
  uint8_t answer = 0x01;  // the byte sent for a matching ticket
  bool datagrams = true;  // announce datagram support
};

// What happens to the datagrams of a frame on their way.
struct MediaPath {
  // Decides per chunk (index, recovery?) whether it is sent; empty: all are.
  std::function<bool(uint16_t index, bool recovery)> keep;
  double loss = 0;       // probability that a datagram is dropped
  bool reorder = false;  // the frame's datagrams go out in a shuffled order
};

class MediaEndpoint {
 public:
  explicit MediaEndpoint(MediaOptions o);
  ~MediaEndpoint();

  // "127.0.0.1:<port>".
  std::string Endpoint() const;
  // The endpoint's certificate (DER) in standard base64, as the service hands it out.
  std::string CertificateText() const;
  // Waits for a viewer whose ticket was accepted and whose initialization data went out.
  bool WaitViewer(base::Duration limit = std::chrono::seconds(10));
  int TicketsSeen() const;

  // Sends one frame to the current viewer; false when there is none.
  bool Send(uint32_t number, base::ByteView data, bool key, const MediaPath& path = {});
  // Sends frames first..first+count-1 with a key frame every keyEvery (the first is one),
  // frame i's bytes being FrameBytes(i, size).
  void Play(uint32_t first, uint32_t count, uint32_t keyEvery, size_t size,
            const MediaPath& path = {}, base::Duration gap = std::chrono::milliseconds(2));
  static base::Bytes FrameBytes(uint32_t number, size_t size);
  // Closes the viewer's connection.
  void Drop();

 private:
  void serve();
  MediaOptions opts_;
  quic::Certificate cert_;
  std::shared_ptr<quic::Transport> transport_;
  std::shared_ptr<quic::Listener> listener_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<quic::Connection> viewer_;
  int tickets_ = 0;
  std::mt19937 rng_{7};
  std::thread task_;
};

}  // namespace fakes
