// LAN hosting and joining.
//
// The host opens a QUIC listener on a fresh UDP port with a fresh self-signed certificate
// (one per hosting attempt, so a pinned certificate is worthless after the attempt), makes
// itself findable (discovery and mDNS answers), accepts exactly one viewer from inside its
// private network, takes its opening byte 0x01 and runs admission. The receive loop repeats
// attempts until one reaches the user. The viewer looks the host up by its device ID, dials
// the address and port the answer came from while pinning the certificate it carried, opens
// the session stream, sends 0x01 and runs the same admission.
//
// The viewer's wait and password callbacks receive the confirmation code that admission
// passes (empty in the login mode, where the password alone admits), so its user can compare
// the digits with the host's.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/attended/deviceid/deviceid.h"
#include "agent/attended/link/admission.h"
#include "agent/attended/link/discovery.h"
#include "agent/attended/link/networks.h"
#include "agent/attended/link/password.h"
#include "base/clock.h"
#include "quic/quic.h"

namespace attended {

inline const base::Error ErrWaitTimeout = base::NewError("waiting for a peer timed out");

// Called once per hosting attempt when the host can be found and reached.
using Ready = std::function<void()>;
// The viewer's callbacks: keep waiting for approval; the device password. Both get the
// confirmation code (or "" where admission passes none).
using WaitCallback = std::function<bool(const base::Context&, const std::string& code)>;
using PasswordCallback =
    std::function<std::pair<std::string, bool>(const base::Context&, const std::string& code)>;

// The session QUIC settings, and the TLS settings of the two sides.
quic::Config sessionConfig();
quic::TLSConfig hostTLS(const quic::Certificate& cert, std::vector<std::string> protocols);
quic::TLSConfig viewerTLS(uint32_t hostIP, base::ByteView pinned,
                          std::vector<std::string> protocols);
// A fresh ephemeral certificate for the host's own address.
base::Result<quic::Certificate> identity(uint32_t ip);

// Timings of hosting; tests shorten them.
struct hostTimings {
  base::Duration wait = std::chrono::seconds(120);     // for a viewer to connect
  base::Duration accept = std::chrono::seconds(5);     // for its first stream
  base::Duration opening = std::chrono::seconds(4);    // for the opening byte
  base::Duration request = std::chrono::seconds(120);  // admission
  base::Duration retry = std::chrono::seconds(1);      // between attempts, and the back-off unit
};

// Host side.
base::Error ReceiveWithPassword(const Network& net, const base::Context& ctx, std::string_view id,
                                const Ready& ready, const Confirm& confirm, const Session& session,
                                std::string_view verifier);
base::Error Receive(const Network& net, const base::Context& ctx, std::string_view id,
                    const Ready& ready, const Confirm& confirm, const Session& session);
base::Error ReceivePasswordLogin(const Network& net, const base::Context& ctx, std::string_view id,
                                 const Ready& ready, const Confirm& confirm, const Session& session,
                                 std::string_view verifier);
base::Error Host(const Network& net, const base::Context& ctx, std::string_view id,
                 const Ready& ready, const Confirm& confirm, const Session& session);

// A hosting attempt.
using hostingAttempt = std::function<base::Error(const base::Context&, std::string_view,
                                                 const Ready&, const Confirm&, const Session&)>;
base::Error receive(const base::Context& ctx, std::string_view id, const Ready& ready,
                    const Confirm& confirm, const Session& session, const hostingAttempt& attempt,
                    const hostTimings& t = {}, base::Clock& clock = base::SystemClock());
// One attempt with a device password (or without: an empty exchange).
hostingAttempt protectedAttempt(const Network& net, passwordExchange ex, hostTimings t = {});
base::Error receiveProtected(const Network& net, const base::Context& ctx, std::string_view id,
                             const Ready& ready, const Confirm& confirm, const Session& session,
                             passwordExchange ex, const hostTimings& t = {},
                             base::Clock& clock = base::SystemClock());
base::Error hostSession(const Network& net, const base::Context& ctx, std::string_view id,
                        std::shared_ptr<udpSocket> discovery, const Ready& ready,
                        const Confirm& confirm, const Session& session, const passwordExchange& ex,
                        const hostTimings& t = {});

// Viewer side.
base::Error RequestDesktop(const Network& net, const base::Context& ctx, std::string_view id,
                           std::string_view peer, const WaitCallback& wait, const Session& session,
                           const PasswordCallback& password);
// The wrappers RequestDesktop hands to admission: each answers false (or "" and false) at
// once when its context has ended, and otherwise calls the viewer's callback with the code.
std::pair<Confirm, PasswordPrompt> viewerCallbacks(const WaitCallback& wait,
                                                   const PasswordCallback& password);
base::Error JoinAtWithPassword(const Network& net, const base::Context& ctx, std::string_view id,
                               std::string_view peer, const Confirm& confirm,
                               const Session& session, const PasswordPrompt& prompt);
base::Error joinSession(const Network& net, const base::Context& ctx, UDPAddr target,
                        std::string_view id, const Confirm& confirm, const Session& session,
                        const passwordExchange& ex,
                        base::Duration request = std::chrono::seconds(120));

// Who is asking: the IP address under the request origin mark, or "".
std::string RequestOrigin(const base::Context& ctx);
base::Context withRequestOrigin(const base::Context& ctx, const quic::Addr& peer);
// Whether a session ended because the link broke.
bool Lost(const base::Error& err);

// Why this side ends a session, sent as the reason text of the connection's close (application
// error code 0, as every end of a session): a peer that knows the reason tells its user, any
// other reads it as "end". Cancel the session's context with EndedBecause(reason) as the cause.
inline constexpr std::string_view EndAccessWithdrawn = "sharing withdrawn";
inline constexpr std::string_view EndViewOnly = "view only";
base::Error EndedBecause(std::string_view reason);
// The close reason for a session whose context ended: the one given to EndedBecause, else "end".
std::string CloseReason(const base::Context& ctx);
// The reason the peer gave when it closed the connection (an application close from the other
// side), or "" for any other end.
std::string PeerEndReason(const base::Error& connectionCause);

}  // namespace attended
