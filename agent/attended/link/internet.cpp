/*
 * Runs the internet route for viewer and host and joins it to the local-network one. A viewer's
 * request or probe goes to the local network first and falls through to route::contact when
 * nothing was found there; contact resolves the coordinator, exchanges certificates and addresses,
 * finds a direct path and runs admission on it. A host runs both receivers at once in
 * firstRequest, where an atomic claim decides which side may ask the user, while receiveInternet
 * keeps registering with back-off. One UDP transport serves the exchange and the path search, so
 * it has to outlive the connection.
 */
#include "agent/attended/link/internet.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "agent/attended/link/discovery.h"
#include "agent/attended/link/either.h"
#include "base/queue.h"
#include "base/scope.h"

namespace attended {

namespace {

using namespace std::chrono_literals;

constexpr auto resolveLimit = 5s;
// Bounds the admission phase; the session itself runs on a context without this limit.
constexpr auto requestLimit = 120s;
constexpr auto backoffUnit = 1s;
constexpr int backoffCap = 5;  // 1, 2, 4, 8, 16, then 32 s
constexpr size_t maxLocalEndpoints = 4;
// Nonzero because 0 in the claim means unclaimed; the values also index cancelOf.
constexpr int32_t sideLAN = 1, sideInternet = 2;

}  // namespace

// Each call makes a new certificate. It is valid from 300 s in the past, which tolerates a peer
// whose clock runs behind, until 600 s ahead. Both key usages are set because the same kind of
// certificate serves the host as TLS server and the viewer as TLS client.
base::Result<quic::Certificate> peerIdentity() {
  quic::CertOptions o;
  o.dnsNames = {std::string(rendezvous::peerName)};
  auto now = std::chrono::system_clock::now();
  o.notBefore = now - 300s;
  o.notAfter = now + 600s;
  o.serial = 1;
  o.keyUsage = quic::kKeyUsageDigitalSignature;
  o.extKeyUsage = quic::kExtKeyUsageServerAuth | quic::kExtKeyUsageClientAuth;
  o.isCA = false;
  return quic::MakeCertificate(o);
}

// Returns an empty list for an invalid address or a port below 1024. Networks beyond the fourth
// are dropped in the order Networks() gives them.
std::vector<std::string> localEndpoints(const quic::Addr& local) {
  std::vector<std::string> out;
  if (!local.Valid() || local.Port() < 1024) return out;
  for (const Network& n : Networks()) {
    if (out.size() >= maxLocalEndpoints) break;
    out.push_back(UDPAddr{n.prefix.addr, local.Port()}.String());
  }
  return out;
}

quic::TLSConfig directTLS(const quic::Certificate& own, base::ByteView peer, bool host,
                          std::vector<std::string> protocols) {
  quic::TLSConfig t;
  t.certificate = own;
  t.protocols = std::move(protocols);
  // An owned copy, since peer is a view and the verify callback can run after the caller's bytes
  // are gone.
  base::Bytes pinned(peer.begin(), peer.end());
  t.trusted = {pinned};
  if (host) {
    t.requireClientCert = true;
  } else {
    t.serverName = std::string(rendezvous::peerName);
  }
  // The peer presents exactly the certificate the coordinator reported.
  t.verify = [pinned](const std::vector<base::Bytes>& chain) -> base::Error {
    if (chain.size() != 1 || chain[0] != pinned) return ErrDeclined;
    return {};
  };
  return t;
}

base::Result<int> route::socket(const std::string& network) const {
  if (open) return open(network);
  // Port 0 lets the system choose; a network name other than "udp6" gets the IPv4 wildcard
  // address.
  const char* any = network == "udp6" ? "::" : "0.0.0.0";
  return quic::OpenUDPSocket(quic::Addr::FromIP(any, 0).value);
}

// Checks its arguments before it touches the network, and a probe needs neither confirm nor
// session. The cleanups run in reverse order of declaration: the request context ends first, then
// the connection, then the transport with its socket.
base::Error route::contact(const base::Context& ctx, std::string_view id, const std::string& action,
                           const std::function<void()>& waiting, const Confirm& confirm,
                           const Session& session, const passwordExchange& ex) const {
  if (!canonicalID(id)) return ErrInvalidDesktopID;
  const bool probing = action == "probe";
  if (!probing && (!confirm || !session)) return ErrDeclined;

  rendezvous::Endpoint ep;
  {
    // The 5 s cover the lookup alone. Whatever error it gives is reported as ErrUnavailable.
    auto [rctx, cancel] = base::WithTimeout(ctx, resolveLimit);
    auto [e, err] =
        resolve ? resolve(rctx) : base::Result<rendezvous::Endpoint>(rendezvous::ErrUnavailable);
    cancel();
    if (err) return rendezvous::ErrUnavailable;
    ep = std::move(e);
  }
  const std::string network = ep.Addr.Unmapped().IsIPv4() ? "udp4" : "udp6";
  auto [fd, serr] = socket(network);
  if (serr) return ErrNoNetwork;
  // On success the transport owns the descriptor and closes it; on failure it is still ours to
  // close.
  auto [transport, terr] = quic::Transport::New(fd, /*closeFd=*/true);
  if (terr) {
    ::close(fd);
    return ErrNoNetwork;
  }
  base::ScopeExit endTransport{[&] { (void)transport->Close(); }};

  auto [cert, cerr] = peerIdentity();
  if (cerr) return cerr;

  rendezvous::Request req;
  req.Action = action;
  req.Locator = rendezvous::Locator(id);
  req.Temporary = temporary;
  // A probe reveals no certificate and no local addresses, and returns right after the exchange.
  if (!probing) {
    req.Certificate = cert.der;
    req.Local = localEndpoints(transport->LocalAddr());
  }
  auto [answer, xerr] =
      ep.Exchange(ctx, transport, owner ? &*owner : nullptr, waiting, std::move(req));
  // Gives an unregistered desktop the same error as one that did not answer on the local network.
  if (base::Is(xerr, rendezvous::ErrNotRegistered)) return ErrNoResponse;
  if (xerr) return xerr;
  if (probing) return {};
  if (ctx.IsDone()) return ctx.Err();

  if (rendezvous::PeerLeaf(answer.peer.Certificate).err) return rendezvous::ErrUnavailable;
  const bool host = action == "host";
  pathPlan plan;
  plan.host = host;
  plan.peer = answer.peer;
  plan.self = answer.self;
  // The host's certificate comes first on both sides, so both derive the same key from the same
  // pair.
  plan.key = host ? pathKey(cert.der, answer.peer.Certificate)
                  : pathKey(answer.peer.Certificate, cert.der);
  plan.tls = directTLS(cert, answer.peer.Certificate, host, ex.protocols());
  plan.open = [this, network] { return socket(network); };
  auto [path, perr] = findPath(ctx, transport, plan);
  if (perr) return ctx.IsDone() ? ctx.Err() : ErrNoUDPPath;
  base::ScopeExit endPath{[&] {
    (void)path.conn->CloseWithError(0, CloseReason(ctx));
    if (path.Close) path.Close();
  }};

  base::Context marked = ctx;
  if (host) marked = withRequestOrigin(marked, path.conn->RemoteAddr().Unmapped());
  base::Context sessionCtx = withFlag(marked, internetKey);
  // Derived from sessionCtx, so ending the session context also ends the request, but the 120 s
  // limit does not reach the session.
  auto [requestCtx, cancelRequest] = base::WithTimeout(sessionCtx, requestLimit);
  base::ScopeExit endRequest{[&] { cancelRequest(); }};
  return authorize(sessionCtx, requestCtx, path.conn, path.stream, confirm, session, ex);
}

// A given peer address ties the request to the local network. Other errors, such as ErrDeclined,
// mean that the local attempt got further than finding nothing, so they are final.
bool canTryInternet(const base::Context& ctx, const base::Error& lanErr, std::string_view peer) {
  if (!peer.empty() || ctx.IsDone()) return false;
  return base::Is(lanErr, ErrNoNetwork) || base::Is(lanErr, ErrNoResponse);
}

base::Error RequestInternet(const base::Context& ctx, std::string_view id, const WaitCallback& wait,
                            const Session& session, const PasswordCallback& password) {
  if (!wait || !session || !password) return ErrDeclined;
  auto [confirm, prompt] = viewerCallbacks(wait, password);
  passwordExchange ex;
  ex.prompt = prompt;
  return route{}.contact(ctx, id, "join", nullptr, confirm, session, ex);
}

base::Error ZeduvorDirect(const Network& net, const base::Context& ctx, std::string_view id,
                          std::string_view peer, const WaitCallback& wait, const Session& session,
                          const PasswordCallback& password) {
  base::Error err = RequestDesktop(net, ctx, id, peer, wait, session, password);
  if (canTryInternet(ctx, err, peer)) return RequestInternet(ctx, id, wait, session, password);
  return err;
}

base::Error ProbeDirect(const Network& net, const base::Context& ctx, std::string_view id,
                        std::string_view peer) {
  base::Error err = ProbeAt(ctx, net, id, peer);
  // Also returns success here, since an empty error matches neither of the two that lead on.
  if (!canTryInternet(ctx, err, peer)) return err;
  return route{}.contact(ctx, id, "probe", nullptr, nullptr, nullptr, passwordExchange{});
}

// Returns the result of the side that claimed the host, or the later result when neither did. Both
// receivers must return once their context is cancelled, because the function joins both threads
// on each way out after starting them.
base::Error firstRequest(const base::Context& ctx, const Confirm& confirm, const receiver& lan,
                         const receiver& internet) {
  if (!confirm) return ErrDeclined;
  struct outcome {
    int32_t side = 0;
    base::Error err;
  };
  auto claim = std::make_shared<std::atomic<int32_t>>(0);
  // Room for one outcome from each side, so a thread can deliver its result and end even when
  // nobody reads it.
  auto results = std::make_shared<base::Queue<outcome>>(2);
  auto [lanCtx, cancelLAN] = base::WithCancel(ctx);
  auto [netCtx, cancelNet] = base::WithCancel(ctx);
  base::CancelFunc cancelOf[3] = {nullptr, cancelLAN, cancelNet};

  auto wrap = [&, claim](int32_t side) -> Confirm {
    base::CancelFunc other = cancelOf[side == sideLAN ? sideInternet : sideLAN];
    return [claim, side, other, confirm](const base::Context& c, const std::string& code) {
      if (c.IsDone()) return false;
      int32_t expected = 0;
      // The first question moves the claim from 0 to its side and cancels the other receiver
      // before the user is asked. If both ask at once, one exchange fails and that side gets false
      // without the user seeing it.
      if (claim->compare_exchange_strong(expected, side)) {
        other();
        return confirm(c, code);
      }
      // The claiming side may ask again after the password is proven; a second unmarked question
      // is refused even there.
      if (PasswordVerified(c) && claim->load() == side) {
        other();
        return confirm(c, code);
      }
      return false;
    };
  };
  Confirm lanConfirm = wrap(sideLAN), netConfirm = wrap(sideInternet);
  std::thread lanTask([&, results, c = lanCtx] {
    (void)results->TrySend(outcome{sideLAN, lan(c, lanConfirm)});
  });
  std::thread netTask([&, results, c = netCtx] {
    (void)results->TrySend(outcome{sideInternet, internet(c, netConfirm)});
  });
  auto endBoth = [&] {
    cancelLAN();
    cancelNet();
    lanTask.join();
    netTask.join();
  };
  base::Error last;
  for (int taken = 0; taken < 2; taken++) {
    auto [o, err] = results->Recv(ctx);
    if (err) {
      endBoth();
      return ctx.Err();
    }
    // With the claim at 2, an early result from side 1 is passed over and the loop waits for side
    // 2.
    if (o.side == claim->load()) {
      endBoth();
      return o.err;
    }
    last = o.err;  // a side that never claimed the host
  }
  endBoth();
  return last;
}

// Loops until a request reaches confirmation, the context ends or the attempt returns ErrClaimed.
// Both flags are new for each attempt.
base::Error receiveInternet(const base::Context& ctx, const Confirm& confirm,
                            const internetAttempt& attempt, const Report& report,
                            base::Clock& clock) {
  int retry = 0;
  for (;;) {
    if (ctx.IsDone()) return ctx.Err();
    std::atomic<bool> registered{false}, asked{false};
    auto waiting = [&] {
      registered = true;
      if (report) report(base::Error());
    };
    Confirm counted = [&](const base::Context& c, const std::string& code) {
      asked = true;
      return confirm(c, code);
    };
    base::Error err = attempt(ctx, waiting, counted);
    if (asked.load() || ctx.IsDone()) return err;
    // An expired registration is renewed at once, without a report, a pause or a change to the
    // count.
    if (base::Is(err, rendezvous::ErrExpired)) continue;
    if (report) report(err);
    if (base::Is(err, rendezvous::ErrClaimed)) return err;
    // A wrong password keeps the count although the host had registered, so repeated guesses still
    // meet growing pauses. After waits of 1 and 2 s it leads to 4 s, while another error after a
    // registration goes back to 1 s.
    if (registered.load() && !base::Is(err, ErrPasswordFailed)) retry = 0;
    base::Duration pause = backoffUnit * (1 << std::min(retry, backoffCap));
    if (clock.Sleep(ctx, pause)) return ctx.Err();
    retry++;
  }
}

base::Error ReceiveDirect(const Network& net, const base::Context& ctx, std::string_view id,
                          const Ready& ready, const Confirm& confirm, const Session& session,
                          std::string_view verifier, bool login, std::string_view profile,
                          const Report& report) {
  if (!ready || !confirm || !session) return ErrDeclined;
  if (login || !verifier.empty()) {
    // A login needs a verifier; a verifier without login is allowed but still has to parse.
    if (login && verifier.empty()) return ErrDeclined;
    if (parseVerifier(verifier).err) return ErrPasswordFailed;
  }
  const std::string sid(id), sverifier(verifier);
  receiver lan = [net, sid, ready, session, sverifier, login](const base::Context& c,
                                                              const Confirm& conf) {
    // Ends this side without a claim, so the internet side can still win in firstRequest.
    if (net.empty()) return ErrNoNetwork;
    if (login) return ReceivePasswordLogin(net, c, sid, ready, conf, session, sverifier);
    return ReceiveWithPassword(net, c, sid, ready, conf, session, sverifier);
  };
  if (profile.empty()) return lan(ctx, confirm);
  auto [key, kerr] = rendezvous::ProfileKey(std::string(profile));
  if (kerr) {
    // Reported as ErrClaimed whatever the key error was; the local network then goes on alone.
    if (report) report(rendezvous::ErrClaimed);
    return lan(ctx, confirm);
  }
  route r;
  r.owner = key;
  passwordExchange ex;
  ex.verifier = sverifier;
  ex.login = login;
  // A pointer, so the copies of ex in later attempts count failures in the same record.
  ex.strikes = &processStrikes();
  internetAttempt attempt = [sid, session, ex, r](const base::Context& c,
                                                  const std::function<void()>& waiting,
                                                  const Confirm& conf) {
    return r.contact(c, sid, "host", waiting, conf, session, ex);
  };
  receiver internet = [attempt, report](const base::Context& c, const Confirm& conf) {
    return receiveInternet(c, conf, attempt, report);
  };
  return firstRequest(ctx, confirm, lan, internet);
}

}  // namespace attended
