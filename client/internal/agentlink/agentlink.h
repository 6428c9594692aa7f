// The agent link: a loopback TCP link between a local AI agent (through the command-line tool)
// and the running application, which serves its tool server on it.
//
// - Listen starts a listener on 127.0.0.1 with a port the system chooses and announces the
//   address and a fresh 32-byte secret in the invitation file of the folder (written whole,
//   mode 0600). Every connection first passes the greeting, on the accepting task (no task per
//   connection): at most 32 greet at once, and the oldest is closed when another arrives. The
//   handler then runs on a task of its own with the listener's context, which ends when the
//   listener closes; at most 16 are served at once, and a caller beyond them is refused like
//   one with a wrong secret (as is one for which no task can be started).
// - Dial reads the invitation, connects within 3 seconds and greets as the caller. Every failure
//   is the one error ErrNotAccepted: a missing file, a stale port, a wrong secret and a
//   switched-off listener look the same to the caller.
// - The greeting: each side sends a fresh 32-byte nonce; the caller then sends its proof and the
//   host answers with its own only when the caller's proof is right. A proof is HMAC-SHA-256,
//   keyed with the secret, over the greeting label, the role word ("caller" or "host"), the
//   host's nonce and the caller's nonce. Proofs are compared in constant time; a wrong one is
//   ErrWrongSecret. The whole greeting has 5 seconds.
// - Pipe relays between a connection and a pair of descriptors until the connection ends.
// - The invitation's file name: "agent.json" in the operator profile (where the background
//   service's record of the same name is never written), "agent-link.json" in the full mode,
//   where "agent.json" is the background service's record.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"

namespace agentlink {

inline const base::Error ErrWrongSecret = base::NewError("wrong secret");
inline const base::Error ErrNotAccepted = base::NewError("ORVU ZEDUVOR does not accept agents");

// The 21-byte label in front of every proof; it ends with a blank.
inline constexpr std::string_view greetingLabel = "orvu-zeduvor-agent/1 ";
static_assert(greetingLabel.size() == 21);

inline constexpr size_t secretSize = 32;
inline constexpr size_t nonceSize = 32;

using Proof = std::array<uint8_t, 32>;

// A TCP connection. Reads and writes honour the deadlines (also when a deadline changes while
// a call waits); Close wakes every waiting call and makes later calls fail with
// base::ErrClosed. The descriptor is closed when the object goes.
class Conn final : public base::ReadWriter, public base::Closer, public base::DeadlineSetter {
 public:
  explicit Conn(int fd);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  base::Result<size_t> Read(base::MutableByteView buf) override;
  base::Result<size_t> Write(base::ByteView data) override;
  base::Error Close() override;
  // Ends the sending direction (the peer reads the end of the stream); reading goes on.
  base::Error CloseWrite();
  base::Error SetDeadline(base::TimePoint t) override;
  base::Error SetReadDeadline(base::TimePoint t) override;
  base::Error SetWriteDeadline(base::TimePoint t) override;

  // "127.0.0.1:port" of either end.
  std::string LocalAddress() const;
  std::string RemoteAddress() const;

 private:
  base::Error waitFor(short events, const std::atomic<int64_t>& deadline);
  void wake();

  int fd_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> readDeadline_{0};  // steady-clock ticks; 0: none
  std::atomic<int64_t> writeDeadline_{0};
  std::mutex mu_;
  std::vector<int> waiters_;  // wake descriptors of the calls waiting now
};

// Connects to a TCP address ("host:port", numeric IPv4) within the time.
base::Result<std::shared_ptr<Conn>> DialTCP(const std::string& address, base::Duration within);

// The invitation's file name for the current mode, and its path in a folder.
std::string InvitationName();
std::string InvitationPath(const std::string& folder);

struct Invitation {
  std::string Address;  // "127.0.0.1:port"
  base::Bytes Secret;
};
std::string EncodeInvitation(const Invitation& inv);
base::Result<Invitation> DecodeInvitation(std::string_view text);

using Handler = std::function<void(const base::Context&, std::shared_ptr<Conn>)>;

class Listener {
 public:
  ~Listener();  // Close, then waits for every task
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Removes the invitation (when it is still this listener's own), ends the listener's context (which closes every open connection)
  // and closes the TCP listener. It does not wait for the tasks.
  void Close();
  // Waits for the accepting task and every connection task.
  void Wait();

  const std::string& Address() const { return address_; }
  const std::string& Path() const { return path_; }

  struct impl;

 private:
  friend base::Result<std::unique_ptr<Listener>> Listen(const std::string& folder, Handler h);
  Listener() = default;
  std::string address_;
  std::string path_;
  std::shared_ptr<impl> p_;
};

// Starts listening and writes the invitation into the folder.
base::Result<std::unique_ptr<Listener>> Listen(const std::string& folder, Handler handler);

// Connects to the application announced in the folder's invitation and greets as the caller.
base::Result<std::shared_ptr<Conn>> Dial(const std::string& folder);

// The greeting on a connection (any stream with deadlines), as the host or as the caller.
base::Error greet(base::ReadWriter& conn, base::ByteView secret, bool asHost);
Proof proof(base::ByteView secret, std::string_view role, base::ByteView hostNonce,
            base::ByteView callerNonce);

// Copies the input descriptor to the connection (then ends the connection's sending
// direction) on a task of its own, and the connection to the output descriptor on the calling
// task until the connection ends. Then the connection is closed, the input task is woken and
// joined, and the error of the second copy is returned (none when the link simply ended).
base::Error Pipe(const std::shared_ptr<Conn>& conn, int input, int output);

// Writes all bytes to a descriptor (waiting while a non-blocking one is full).
base::Error WriteAll(int fd, base::ByteView bytes);

}  // namespace agentlink
