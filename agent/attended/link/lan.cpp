/*
 * Both ends of a LAN session are built from the same pieces: openTransport supplies the QUIC
 * socket, sessionConfig the limits, and authorize the admission once a stream carries the opening
 * byte. On the host, receive repeats an attempt made by protectedAttempt, which opens a discovery
 * socket and hands it to hostSession; the public Receive functions differ in the passwordExchange
 * they pass down. On the viewer, RequestDesktop leads through JoinAtWithPassword to joinSession.
 * Cleanup hangs on scope guards whose reverse order matters, and the context's cause decides the
 * reason text sent when the connection closes.
 */
#include "agent/attended/link/lan.h"

#include <unistd.h>

#include <atomic>
#include <thread>

#include "agent/attended/link/either.h"
#include "agent/attended/link/mdns.h"
#include "base/scope.h"

namespace attended {

quic::Config sessionConfig() {
  quic::Config c;
  c.maxIncomingStreams = 65;
  c.maxIncomingUniStreams = 0;  // no unidirectional stream is allowed
  c.handshakeIdleTimeout = std::chrono::seconds(5);
  // The keep-alive period must stay below this idle limit. With a ping every 2 seconds a quiet but
  // healthy session survives, while a peer that vanishes is noticed after about 9 seconds.
  c.maxIdleTimeout = std::chrono::seconds(9);
  c.keepAlivePeriod = std::chrono::seconds(2);
  c.enableDatagrams = true;
  // A stream's window starts at 256 KiB and may grow to 2 MiB. The 16 MiB connection window
  // therefore has room for eight streams at full size (8 * 2097152 = 16777216).
  c.initialStreamReceiveWindow = 262144;
  c.maxStreamReceiveWindow = 2097152;
  c.maxConnectionReceiveWindow = 16777216;
  c.maxPendingHandshakes = 16;  // a hosting attempt admits one viewer
  return c;
}

quic::TLSConfig hostTLS(const quic::Certificate& cert, std::vector<std::string> protocols) {
  quic::TLSConfig t;
  t.certificate = cert;
  t.protocols = std::move(protocols);
  return t;
}

quic::TLSConfig viewerTLS(uint32_t hostIP, base::ByteView pinned,
                          std::vector<std::string> protocols) {
  quic::TLSConfig t;
  t.protocols = std::move(protocols);
  // The name checked in the handshake is the host's IP text, so it must be formatted as identity()
  // formats the certificate's address; both go through ipText.
  t.serverName = ipText(hostIP);
  t.trusted.emplace_back(pinned.begin(), pinned.end());
  return t;
}

base::Result<quic::Certificate> identity(uint32_t ip) {
  quic::CertOptions o;
  o.ips = {ipText(ip)};
  auto now = std::chrono::system_clock::now();
  // Validity is judged by the viewer's clock. A certificate made at 12:00 holds from 11:55 to
  // 12:10, so a viewer running up to five minutes slow still accepts it, and the end lies well
  // past the default 120-second wait for a connection.
  o.notBefore = now - std::chrono::minutes(5);
  o.notAfter = now + std::chrono::minutes(10);
  o.serial = 1;
  o.keyUsage = quic::kKeyUsageDigitalSignature;
  o.extKeyUsage = quic::kExtKeyUsageServerAuth;
  o.isCA = false;
  return quic::MakeCertificate(o);
}

std::string RequestOrigin(const base::Context& ctx) {
  const quic::Addr* a = base::ValueAs<quic::Addr>(ctx, &requestOriginKey);
  if (!a || !a->Valid()) return "";
  base::Bytes ip = a->IP();
  bool zero = true;
  for (uint8_t b : ip) zero = zero && b == 0;
  if (ip.empty() || zero) return "";
  return a->IPString();
}

base::Context withRequestOrigin(const base::Context& ctx, const quic::Addr& peer) {
  return base::WithValue(ctx, &requestOriginKey, peer);
}

bool Lost(const base::Error& err) {
  if (!err) return false;
  // The order of these tests matters. An application close is a deliberate end by one side and a
  // passed deadline is a limit set by the caller, so both are ruled out before the general timeout
  // and errno test at the bottom can count them as a broken link.
  if (base::As<quic::ApplicationError>(err)) return false;
  if (base::Is(err, base::ErrDeadlineExceeded)) return false;
  if (base::As<quic::TransportError>(err) || base::As<quic::IdleTimeoutError>(err) ||
      base::As<quic::HandshakeTimeoutError>(err)) {
    return true;
  }
  // Socket errors and i/o timeouts.
  return err.Timeout() || err.Errno() != 0;
}

namespace {

// A type of its own lets CloseReason pick the bare reason out of a context's cause; Text() adds a
// prefix that must not go to the peer.
class endedBecause : public base::ErrorRep {
 public:
  explicit endedBecause(std::string_view r) : reason(r) {}
  std::string Text() const override { return "session ended: " + reason; }
  std::string reason;
};

}  // namespace

base::Error EndedBecause(std::string_view reason) {
  return base::Error(std::make_shared<endedBecause>(reason));
}

std::string CloseReason(const base::Context& ctx) {
  if (ctx.IsDone()) {
    // A context cancelled without a cause, with another error or with an empty reason falls
    // through to "end".
    if (auto* e = base::As<endedBecause>(ctx.Cause()); e && !e->reason.empty()) return e->reason;
  }
  return "end";
}

std::string PeerEndReason(const base::Error& connectionCause) {
  auto* app = base::As<quic::ApplicationError>(connectionCause);
  // The remote flag tells the peer's close from our own, so a reason this side sent is never
  // reported as the peer's.
  return app && app->remote ? app->reason : std::string();
}

namespace {

// A QUIC transport on a fresh UDP socket at this computer's address in the network.
base::Result<std::shared_ptr<quic::Transport>> openTransport(const Network& net) {
  // Port 0 lets the system choose a free port, so successive attempts need not share one.
  auto [local, aerr] = quic::Addr::FromIP(ipText(net.prefix.addr), 0);
  if (aerr) return aerr;
  auto [fd, ferr] = quic::OpenUDPSocket(local);
  if (ferr) return ferr;
  // On success the transport owns the descriptor and closes it. On failure ownership stays here,
  // which is why the error branch closes it by hand.
  auto [transport, terr] = quic::Transport::New(fd, /*closeFd=*/true);
  if (terr) {
    ::close(fd);
    return terr;
  }
  return transport;
}

}  // namespace

base::Error hostSession(const Network& net, const base::Context& ctx, std::string_view id,
                        std::shared_ptr<udpSocket> discovery, const Ready& ready,
                        const Confirm& confirm, const Session& session, const passwordExchange& ex,
                        const hostTimings& t) {
  // Covers the early returns before the answering thread exists; later exits close the socket
  // through stopFinding first.
  base::ScopeExit closeDiscovery([&] { discovery->close(); });

  auto [waiting, cancelWaiting] = base::WithTimeout(ctx, t.wait);
  base::ScopedCancel endWaiting(cancelWaiting);

  auto [cert, cerr] = identity(net.prefix.addr);
  if (cerr) return cerr;

  auto [transport, terr] = openTransport(net);
  if (terr) return terr;
  // Closing the transport ends its connections too.
  base::ScopeExit endTransport([&] { (void)transport->Close(); });
  auto [listener, lerr] = transport->Listen(hostTLS(cert, ex.protocols()), sessionConfig());
  if (lerr) return lerr;
  base::ScopeExit endListener([&] { (void)listener->Close(); });

  // Answers go out from the QUIC socket, so their source port is the listener's.
  std::string sid(id);
  // The thread copies the id, since the caller's view may not outlive the call, but holds net by
  // reference. It must therefore be joined before hostSession returns.
  std::thread answering([&net, discovery, transport, sid, der = cert.der] {
    auto send = [&](base::ByteView d, UDPAddr to) -> base::Error {
      auto [a, err] = quic::Addr::FromIP(ipText(to.ip), to.port);
      if (err) return err;
      return transport->WriteTo(d, a);
    };
    serveQueries(net, *discovery, send, sid, der);
  });
  std::function<void()> stopBonjour = startBonjour(net, id);
  bool stopped = false;
  // Runs once right after Accept and again from the scope guard, so the flag keeps the thread from
  // being joined twice. The socket is closed before the join because serveQueries is given no
  // other stop signal; in the opposite order the join could wait forever.
  auto stopFinding = [&] {
    if (stopped) return;
    stopped = true;
    stopBonjour();
    discovery->close();
    answering.join();
  };
  // Declared after the transport and listener guards, so it runs before them: the thread that
  // writes through the transport is finished by the time the transport closes.
  base::ScopeExit endFinding([&] { stopFinding(); });

  // Called only now that the listener is open and queries are being answered, so a viewer told to
  // start at this moment can succeed.
  ready();

  auto [conn, accErr] = listener->Accept(waiting);
  stopFinding();  // no other viewer can find this host during the session
  if (accErr) {
    // The two reasons for a failed Accept are kept apart because receive retries at once after a
    // wait timeout but pauses after a decline. A cancelled caller counts as declined even if the
    // wait ran out too.
    if (!ctx.IsDone() && base::Is(waiting.Err(), base::ErrDeadlineExceeded)) return ErrWaitTimeout;
    return ErrDeclined;
  }
  // CloseReason is evaluated when the function exits, so a cause set during the session still
  // reaches the peer.
  base::ScopeExit endConn([&] { (void)conn->CloseWithError(0, CloseReason(ctx)); });
  // A viewer may appear as an IPv4-mapped IPv6 address; unmapping it lets the IPv4 checks below
  // apply.
  quic::Addr remote = conn->RemoteAddr().Unmapped();
  base::Bytes rip = remote.IP();
  if (!remote.IsIPv4() || rip.size() != 4) return ErrNoNetwork;
  uint32_t ip = uint32_t(rip[0]) << 24 | uint32_t(rip[1]) << 16 | uint32_t(rip[2]) << 8 | rip[3];
  if (!net.allows(ip)) return ErrNoNetwork;
  (void)listener->Close();

  auto [acceptCtx, cancelAccept] = base::WithTimeout(ctx, t.accept);
  auto [stream, serr] = conn->AcceptStream(acceptCtx);
  cancelAccept();
  if (serr) return serr;
  (void)stream->SetReadDeadline(base::SteadyClock::now() + t.opening);
  uint8_t opening = 0;
  // ReadFull yields an error that is true on failure, so a missing, late or different byte ends
  // the attempt before the user is asked anything.
  if (base::ReadFull(*stream, base::MutableByteView(&opening, 1)) || opening != 0x01) {
    return ErrDeclined;
  }
  (void)stream->SetReadDeadline(base::TimePoint{});
  // Derived from ctx rather than from waiting, so time spent waiting for the viewer is not taken
  // from the admission time.
  auto [request, cancelRequest] = base::WithTimeout(ctx, t.request);
  base::Context marked = withRequestOrigin(request, remote);
  base::Error err = authorize(ctx, marked, conn, stream, confirm, session, ex);
  cancelRequest();
  return err;
}

base::Error receive(const base::Context& ctx, std::string_view id, const Ready& ready,
                    const Confirm& confirm, const Session& session, const hostingAttempt& attempt,
                    const hostTimings& t, base::Clock& clock) {
  if (!ready || !confirm || !session) return ErrDeclined;
  // Counts failed proofs across attempts. Other errors leave it unchanged, so a decline in between
  // does not reset the back-off.
  int failures = 0;
  while (!ctx.IsDone()) {
    // A new flag for each attempt, shared with the wrapper so it stays valid while any copy of the
    // callback exists, and atomic because the callback may run on another thread.
    auto asked = std::make_shared<std::atomic<bool>>(false);
    Confirm counted = [asked, &confirm](const base::Context& c, const std::string& code) {
      asked->store(true);
      return confirm(c, code);
    };
    base::Error err = attempt(ctx, id, ready, counted, session);
    // Once the user has been asked, the outcome is final even if it is an error; asking again
    // unprompted would need a new call.
    if (asked->load() || !err) return err;
    if (base::Is(err, ErrNoNetwork) || base::Is(err, ErrInvalidDesktopID)) return err;
    if (base::Is(err, ErrWaitTimeout)) continue;
    base::Duration pause = t.retry;
    if (base::Is(err, ErrPasswordFailed)) {
      failures = std::min(failures + 1, 6);
      // Doubles with each failed proof: with a 1-second unit the pauses are 1, 2, 4, 8, 16 and 32
      // seconds. The cap of 6 keeps it at 32 and bounds the shift.
      pause = t.retry * (1 << (failures - 1));
    }
    (void)clock.Sleep(ctx, pause);
  }
  return ctx.Err();
}

hostingAttempt protectedAttempt(const Network& net, passwordExchange ex, hostTimings t) {
  // Everything is captured by value, so the attempt can outlive the arguments. Each call opens its
  // own discovery socket, because hostSession closes the one it is given.
  return [net, ex = std::move(ex), t](const base::Context& ctx, std::string_view id,
                                      const Ready& ready, const Confirm& confirm,
                                      const Session& session) -> base::Error {
    auto [disc, err] = listenDiscovery(net, id);
    if (err) return err;
    return hostSession(net, ctx, id, disc, ready, confirm, session, ex, t);
  };
}

base::Error receiveProtected(const Network& net, const base::Context& ctx, std::string_view id,
                             const Ready& ready, const Confirm& confirm, const Session& session,
                             passwordExchange ex, const hostTimings& t, base::Clock& clock) {
  // Checked before the loop starts, so an unusable verifier is reported at once instead of failing
  // in attempt after attempt.
  if (parseVerifier(ex.verifier).err) return ErrPasswordFailed;
  return receive(ctx, id, ready, confirm, session, protectedAttempt(net, std::move(ex), t), t,
                 clock);
}

base::Error Host(const Network& net, const base::Context& ctx, std::string_view id,
                 const Ready& ready, const Confirm& confirm, const Session& session) {
  return protectedAttempt(net, passwordExchange{})(ctx, id, ready, confirm, session);
}

base::Error Receive(const Network& net, const base::Context& ctx, std::string_view id,
                    const Ready& ready, const Confirm& confirm, const Session& session) {
  return receive(ctx, id, ready, confirm, session, protectedAttempt(net, passwordExchange{}));
}

base::Error ReceiveWithPassword(const Network& net, const base::Context& ctx, std::string_view id,
                                const Ready& ready, const Confirm& confirm, const Session& session,
                                std::string_view verifier) {
  // No verifier means hosting by approval alone. ReceivePasswordLogin has no such fallback and
  // passes the verifier on to be parsed.
  if (verifier.empty()) return Receive(net, ctx, id, ready, confirm, session);
  passwordExchange ex;
  ex.verifier = std::string(verifier);
  return receiveProtected(net, ctx, id, ready, confirm, session, ex);
}

base::Error ReceivePasswordLogin(const Network& net, const base::Context& ctx, std::string_view id,
                                 const Ready& ready, const Confirm& confirm, const Session& session,
                                 std::string_view verifier) {
  // receive checks this too, but testing it here makes a missing callback report ErrDeclined even
  // when the verifier is also bad.
  if (!confirm) return ErrDeclined;
  passwordExchange ex;
  ex.verifier = std::string(verifier);
  ex.login = true;
  // A pointer, so the failures recorded here outlast the single attempt although the exchange
  // itself is copied.
  ex.strikes = &processStrikes();
  return receiveProtected(net, ctx, id, ready, confirm, session, ex);
}

// Viewer

base::Error joinSession(const Network& net, const base::Context& ctx, UDPAddr target,
                        std::string_view id, const Confirm& confirm, const Session& session,
                        const passwordExchange& ex, base::Duration requestTime) {
  // One limit spans lookup, dialling, opening the stream and admission, so a slow lookup leaves
  // less time for the user to answer.
  auto [request, cancelRequest] = base::WithTimeout(ctx, requestTime);
  base::ScopedCancel endRequest(cancelRequest);

  auto [host, lerr] = lookup(request, net, target, id);
  if (lerr) return lerr;
  auto [transport, terr] = openTransport(net);
  if (terr) return terr;
  // Closing the transport ends its connections too.
  base::ScopeExit endTransport([&] { (void)transport->Close(); });
  auto [remote, rerr] = quic::Addr::FromIP(ipText(host.host.ip), host.host.port);
  if (rerr) return rerr;
  auto [conn, derr] = transport->Dial(
      request, remote, viewerTLS(host.host.ip, host.certificate, ex.protocols()), sessionConfig());
  if (derr) return derr;
  base::ScopeExit endConn([&] { (void)conn->CloseWithError(0, CloseReason(ctx)); });
  auto [stream, serr] = conn->OpenStreamSync(request);
  if (serr) return serr;
  // Opening a QUIC stream sends nothing by itself. This byte is what makes the stream visible to
  // the host's AcceptStream, so it has to go out before admission starts.
  const uint8_t opening = 0x01;
  if (auto [n, werr] = stream->Write(base::ByteView(&opening, 1)); werr) return werr;
  return authorize(ctx, request, conn, stream, confirm, session, ex);
}

base::Error JoinAtWithPassword(const Network& net, const base::Context& ctx, std::string_view id,
                               std::string_view peer, const Confirm& confirm,
                               const Session& session, const PasswordPrompt& prompt) {
  // The local checks come first, so a malformed ID or an unsuitable own address fails without any
  // traffic.
  if (!canonicalID(id)) return ErrInvalidDesktopID;
  if (!net.allows(net.prefix.addr)) return ErrNoNetwork;
  auto [target, err] = net.destination(peer);
  if (err) return err;
  passwordExchange ex;
  ex.prompt = prompt;
  return joinSession(net, ctx, target, id, confirm, session, ex);
}

std::pair<Confirm, PasswordPrompt> viewerCallbacks(const WaitCallback& wait,
                                                   const PasswordCallback& password) {
  // The callback is copied into the wrapper, which stays usable after the arguments of
  // viewerCallbacks are gone.
  Confirm confirm = [wait](const base::Context& c, const std::string& code) {
    if (c.IsDone()) return false;
    return wait(c, code);
  };
  PasswordPrompt prompt = [password](const base::Context& c, const std::string& code) {
    if (c.IsDone()) return std::pair<std::string, bool>{"", false};
    return password(c, code);
  };
  return {confirm, prompt};
}

base::Error RequestDesktop(const Network& net, const base::Context& ctx, std::string_view id,
                           std::string_view peer, const WaitCallback& wait, const Session& session,
                           const PasswordCallback& password) {
  if (!wait || !session || !password) return ErrDeclined;
  auto [confirm, prompt] = viewerCallbacks(wait, password);
  return JoinAtWithPassword(net, ctx, id, peer, confirm, session, prompt);
}

}  // namespace attended
