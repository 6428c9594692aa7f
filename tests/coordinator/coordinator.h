// A coordinator server: the other end of the coordinator client. The tests run it in-process;
// vavoziradad-coordinator runs it for a user's own devices.
//
// - QUIC on the given address ("orvu-connect-match/1"), plain UDP echo datagrams on the next
//   port. Each connection carries one request on one stream and gets its answers there.
// - "host": the ownership proof (Ed25519 over the TLS binding of the request with "Proof"
//   null) must verify; the first key that registers a locator owns it (while it keeps
//   registering now and then), another key gets "conflict". The host waits ("waiting") until a viewer joins
//   ("match"), or its registration runs out ("expired"). A newer registration of the same
//   locator replaces a waiting one, which gets "expired".
// - "join": "match" for both sides when a host waits, else "absent". "probe": "online" or
//   "absent". More requests from one IP address than the limit allows: "busy".
// - A waiting host holds no task: the server's loop keeps its timer in a heap; only the short
//   reading of a request runs on a task, with caps in all and per source.
// - The NAT kind of a side: the echo datagram's source port against the QUIC connection's
//   (same: 1, different: 2, no echo within the wait: 0).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/internal/rendezvous/rendezvous.h"
#include "base/context.h"
#include "base/result.h"
#include "quic/quic.h"

namespace coordinator {

struct Options {
  quic::Addr listen;  // the QUIC address; the echo listens on its port + 1
  quic::Certificate certificate;
  base::Duration registration = std::chrono::seconds(90);    // how long a host may wait
  base::Duration echoWait = std::chrono::milliseconds(300);  // for a side's echo datagram
  int requestsPerMinute = 0;                                 // per source IP address; 0: no limit
  // Sources are IPv4 addresses and IPv6 /64s. Hosts that wait at once, in all and per source;
  // beyond them a registration is answered "busy" (a newer one for a waiting locator replaces
  // it and always goes in).
  int maxRegistrations = 20000;
  int maxRegistrationsPerSource = 256;
  // Requests being read and decided at once (each on a short task), in all and per source;
  // a connection beyond them is closed.
  int maxInFlight = 64;
  int maxInFlightPerSource = 8;
  // Locator owners are forgotten once this many are known and one has not registered for the
  // keep time.
  int maxOwners = 100000;
  base::Duration ownerKeep = std::chrono::hours(24);
  // One line for each registration, match and refusal, with the peer's address (at most
  // logPerMinute lines a minute; the lines left out are counted in the next one). Empty: none.
  std::function<void(const std::string&)> log;
  int logPerMinute = 60;
  // Tests: the exact bytes to answer a request with instead of handling it (nullopt: handle).
  std::function<std::optional<base::Bytes>(const rendezvous::Request&)> rawAnswer;
};

struct Counters {
  std::atomic<int> requests{0};
  std::atomic<int> registrations{0};
  std::atomic<int> matches{0};
  std::atomic<int> badProofs{0};
  std::atomic<int> echoes{0};
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> Start(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  quic::Addr Addr() const;
  quic::Addr EchoAddr() const;
  const Counters& counters() const;
  // The pin text a user gives its clients (UseServer's key).
  std::string Pin() const;
  void Stop();

  struct impl;

 private:
  explicit Server(std::shared_ptr<impl> i) : i_(std::move(i)) {}
  std::shared_ptr<impl> i_;
};

// A frame of a message as it goes on the wire.
base::Bytes Frame(std::string_view message);

// Certificate files: PEM certificate and private key (any kind GnuTLS reads).
base::Result<quic::Certificate> LoadCertificate(const std::string& certPath,
                                                const std::string& keyPath);
// A self-signed Ed25519 certificate for a coordinator, valid for years, written as PEM (the key
// file with owner-only permissions).
base::Result<quic::Certificate> CreateCertificate(const std::string& certPath,
                                                  const std::string& keyPath);

}  // namespace coordinator
