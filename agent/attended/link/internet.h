// The entry points of the session interface and the internet route behind them.
//
// A viewer tries the local network first (RequestDesktop); when no private network fits or no
// device answered there, and no address was given, it asks the coordinator for the host, opens
// a direct path by hole punching and runs admission on it. A host listens on the local network
// and, with a profile folder (and so a meeting key), registers at the coordinator at the same
// time: the first request that reaches confirmation on either path claims the host and the other
// receiver is cancelled.
//
// The viewer's callbacks get the confirmation code on both routes, as on the local network, so
// its user can compare the digits with the host's.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/attended/link/admission.h"
#include "agent/attended/link/lan.h"
#include "agent/attended/link/networks.h"
#include "agent/attended/link/password.h"
#include "agent/attended/link/path.h"
#include "agent/internal/rendezvous/rendezvous.h"
#include "base/clock.h"
#include "quic/quic.h"

namespace attended {

inline const base::Error ErrNoUDPPath = base::NewError("cannot establish direct UDP path");

// The host's report of its internet reception: no error once it is registered and waits at the
// coordinator, then each error of the internet receiver.
using Report = std::function<void(const base::Error&)>;

// Viewer: the local network, then (as canTryInternet says) the internet route.
base::Error ZeduvorDirect(const Network& net, const base::Context& ctx, std::string_view id,
                          std::string_view peer, const WaitCallback& wait, const Session& session,
                          const PasswordCallback& password);
// Host: the local-network receiver and, with a profile folder, the internet receiver.
base::Error ReceiveDirect(const Network& net, const base::Context& ctx, std::string_view id,
                          const Ready& ready, const Confirm& confirm, const Session& session,
                          std::string_view verifier, bool login, std::string_view profile,
                          const Report& report);
// Whether the desktop can be reached: the local probe, then the coordinator's "probe".
base::Error ProbeDirect(const Network& net, const base::Context& ctx, std::string_view id,
                        std::string_view peer);

// The user's coordinator: set (or cleared by an empty address), read, and tried.
base::Error UseServer(std::string_view address, std::string_view key);
std::pair<std::string, std::string> ServerInUse();
base::Error CheckServer(const base::Context& ctx, std::string_view address, std::string_view key);

// ---- Internal ----

// The endpoint of the coordinator in use.
base::Result<rendezvous::Endpoint> meeting(const base::Context& ctx);
bool canTryInternet(const base::Context& ctx, const base::Error& lanErr, std::string_view peer);
base::Error RequestInternet(const base::Context& ctx, std::string_view id, const WaitCallback& wait,
                            const Session& session, const PasswordCallback& password);

// How to reach the coordinator for one request.
struct route {
  std::function<base::Result<rendezvous::Endpoint>(const base::Context&)> resolve = meeting;
  std::optional<base::Ed25519KeyPair> owner;
  bool temporary = false;
  // Opens the UDP socket for "udp4" or "udp6"; empty: an unbound socket of that family.
  std::function<base::Result<int>(const std::string& network)> open;

  base::Result<int> socket(const std::string& network) const;
  base::Error contact(const base::Context& ctx, std::string_view id, const std::string& action,
                      const std::function<void()>& waiting, const Confirm& confirm,
                      const Session& session, const passwordExchange& ex) const;
};

// The internet route's ephemeral certificate (made for "peer.invalid", valid 900 s).
base::Result<quic::Certificate> peerIdentity();
// This device's private addresses with the socket's port (at most 4), as endpoint texts.
std::vector<std::string> localEndpoints(const quic::Addr& local);
// The TLS settings of the direct connection: the peer pinned to the certificate the coordinator
// reported.
quic::TLSConfig directTLS(const quic::Certificate& own, base::ByteView peer, bool host,
                          std::vector<std::string> protocols);

using receiver = std::function<base::Error(const base::Context&, const Confirm&)>;
// Runs both receivers; the first request that reaches confirmation claims the host.
base::Error firstRequest(const base::Context& ctx, const Confirm& confirm, const receiver& lan,
                         const receiver& internet);
// One registration at the coordinator and what follows it (route::contact with "host").
using internetAttempt = std::function<base::Error(
    const base::Context&, const std::function<void()>& waiting, const Confirm&)>;
// The internet receiver's loop: registers again after each attempt, with back-off.
base::Error receiveInternet(const base::Context& ctx, const Confirm& confirm,
                            const internetAttempt& attempt, const Report& report,
                            base::Clock& clock = base::SystemClock());

}  // namespace attended
