// The direct-path search: UDP hole punching between a host and a viewer that a coordinator has
// introduced.
//
// Both sides send small authenticated probes (26 bytes: kind 0x11 probe or 0x12 answer, version
// 1, the sending socket's 8-byte nonce, a 16-byte tag: HMAC-SHA256 keyed with the path key over
// the sender's role label and bytes 0 to 9) at the other's public and private addresses, from
// the coordinator socket, and widen the search with extra sockets (fan) or a port sweep when a
// side's address translation is the hard kind (2). The first socket that hears the other side
// becomes a QUIC transport: the viewer dials, the host listens, the viewer's first stream is
// greeted with the byte 0x01, and the first greeted connection is the path. Everything else is
// closed ("unused", or "late" for a path that comes after the search gave up).
//
// Probes share their sockets with QUIC: both kind bytes have the two high bits clear, which no
// QUIC packet of these connections has.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/attended/link/probe.h"
#include "agent/internal/rendezvous/rendezvous.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/queue.h"
#include "quic/quic.h"

namespace attended {

inline const base::Error ErrNoPath = base::NewError("no direct path");

inline constexpr uint8_t greeting = 0x01;

// The ports a sweep tries towards a peer's public port p, in order (at most 3600, all within
// 1024 to 65535): p±1 to p±48, then the rest within 1024 of p in random order, then farther ones.
std::vector<uint16_t> sweepPorts(uint16_t p);

// The inputs of one search.
struct pathPlan {
  bool host = false;
  rendezvous::Contact peer;
  rendezvous::NAT self = 0;
  std::array<uint8_t, 32> key{};
  quic::TLSConfig tls;
  // A new UDP socket of the coordinator socket's family on a system-chosen port (the caller
  // owns nothing of it: the search closes it).
  std::function<base::Result<int>()> open;

  // The probes of this side (probe.h).
  base::Bytes seal(uint8_t kind, const pathNonce& nonce) const {
    return probeSealer{host, key}.seal(kind, nonce);
  }
  probeSealer::opened unseal(base::ByteView datagram) const {
    return probeSealer{host, key}.unseal(datagram);
  }
};

// One UDP socket taking part in a search.
struct pathSocket {
  int fd = -1;  // -1 for the coordinator socket, whose transport is all there is of it
  bool owned = false;
  pathNonce nonce{};
  std::mutex mu;
  std::shared_ptr<quic::Transport> tr;
  std::set<std::string> dialing;

  std::shared_ptr<quic::Transport> transport();
  void send(base::ByteView datagram, const quic::Addr& to);
  // Closes the transport (and its connections) and the socket, when the search owns them.
  void close();
};

struct directPath {
  std::shared_ptr<quic::Connection> conn;
  std::shared_ptr<quic::Stream> stream;
  std::shared_ptr<pathSocket> owner;
  // Releases what the search still holds (the path's own socket, when it was an extra one).
  std::function<void()> Close;
};

// Timings of the search; tests shorten none of them but drive them with a fake clock.
struct pathTimings {
  base::Duration easyLimit = std::chrono::seconds(8);  // both kinds 1
  base::Duration limit = std::chrono::seconds(14);
  base::Duration knockFast = std::chrono::milliseconds(50);
  base::Duration knockSlow = std::chrono::milliseconds(250);
  int fastBursts = 8;        // bursts 0 to 7 are followed by the short pause
  int viewerDialBurst = 12;  // after this burst the viewer dials the public address
  base::Duration fanPause = std::chrono::milliseconds(5);
  int fanRun = 16;
  base::Duration fanRepeat = std::chrono::milliseconds(400);
  base::Duration sweepTick = std::chrono::milliseconds(10);
  int sweepPerTick = 3;
  base::Duration widenDelay = std::chrono::milliseconds(2500);
  int fanHard = 160;    // own kind 2
  int fanUnknown = 80;  // viewer, after the delay, when a kind is unknown
};

// Runs one search on the coordinator's transport. On success the caller owns the connection
// and the stream and calls Close when the session is over. ErrNoPath, or the caller's context
// error when the caller gave up.
base::Result<directPath> findPath(const base::Context& ctx,
                                  const std::shared_ptr<quic::Transport>& transport,
                                  const pathPlan& plan, base::Clock& clock = base::SystemClock(),
                                  const pathTimings& timings = {});

// The search's state (internal; its operations are reachable for tests).
class pathFinder : public std::enable_shared_from_this<pathFinder> {
 public:
  pathFinder(const base::Context& ctx, pathPlan plan, base::Clock& clock, pathTimings t);
  ~pathFinder();

  void knock(const std::shared_ptr<pathSocket>& s);
  void widen(const std::shared_ptr<pathSocket>& s);
  void fan(int count);
  void sweep(const std::shared_ptr<pathSocket>& s);
  void readRaw(const std::shared_ptr<pathSocket>& s);
  void readQUIC(const std::shared_ptr<pathSocket>& s);
  void receive(const std::shared_ptr<pathSocket>& s, base::ByteView d, const quic::Addr& from);
  bool promote(const std::shared_ptr<pathSocket>& s);
  bool serve(const std::shared_ptr<pathSocket>& s);
  void greet(const std::shared_ptr<quic::Connection>& c, const std::shared_ptr<pathSocket>& s);
  void dial(const std::shared_ptr<pathSocket>& s, const quic::Addr& to);
  bool claim();
  void release(const std::shared_ptr<pathSocket>& keep);
  bool sleep(base::Duration d);
  // Starts a task of the search (nothing once the search is over).
  void spawn(std::function<void()> f);
  // Ends the search: cancels its context, closes unclaimed connections, joins every task.
  void finish();

  std::shared_ptr<pathSocket> newSocket(int fd, std::shared_ptr<quic::Transport> tr);

  const pathPlan plan;
  base::Context ctx;
  base::CancelFunc stop;
  base::Queue<directPath> won{1};
  base::Clock& clock;
  const pathTimings timings;

  std::mutex mu;
  bool decided = false;
  bool finishing = false;
  std::vector<std::shared_ptr<pathSocket>> extra;
  std::vector<std::thread> tasks;
  std::set<std::shared_ptr<quic::Connection>> pending;  // accepted or dialled, not yet settled
  std::shared_ptr<quic::Connection> winner;

  // Counts for tests.
  std::atomic<int> unused{0};
  std::atomic<int> dials{0};
};

}  // namespace attended
