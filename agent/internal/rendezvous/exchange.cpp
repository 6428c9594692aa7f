// One conversation with a coordinator.
#include <atomic>
#include <chrono>

#include "agent/internal/rendezvous/rendezvous.h"
#include "base/bytes.h"
#include "base/scope.h"

namespace rendezvous {

namespace {

using namespace std::chrono_literals;

constexpr auto dialLimit = 5s;            // dialling and opening the stream
constexpr auto replyLimit = 5s;           // writing the request and reading the first reply
constexpr auto registrationLimit = 104s;  // a registered host waiting for its match
constexpr auto echoRepeat = 40ms;

}  // namespace

// The 12 s keep-alive is well within the 35 s idle limit, so a host's silent wait for a match does
// not end the connection.
quic::Config coordinatorConfig() {
  quic::Config c;
  c.keepAlivePeriod = 12s;
  c.handshakeIdleTimeout = 4s;
  c.maxIdleTimeout = 35s;
  c.maxIncomingStreams = 0;
  c.maxIncomingUniStreams = 0;
  return c;
}

// Sends one request and turns the reply into an Answer or an error; a host may get a second reply
// after "waiting". The connection must be up before a host's request is signed, because the proof
// is tied to it.
base::Result<Endpoint::Answer> Endpoint::Exchange(const base::Context& ctx,
                                                  const std::shared_ptr<quic::Transport>& transport,
                                                  const base::Ed25519KeyPair* owner,
                                                  const std::function<void()>& waiting,
                                                  Request req) const {
  if (!transport) return ErrUnavailable;
  // This limit covers only dialling and opening the stream. Reads and writes are bound by stream
  // deadlines, and ctx stays in force for the whole exchange.
  auto [limit, cancelLimit] = base::WithTimeout(ctx, dialLimit);
  base::ScopeExit endLimit{[&] { cancelLimit(); }};

  // The echo leaves from the socket that the connection will use, at once and once more.
  base::StopFunc stopEcho = [] { return false; };
  // The probe is made from the certificate, so a request without one sends no echo. A failed send
  // is ignored and does not stop the exchange.
  if (Echo && !req.Certificate.empty()) {
    base::Bytes probe = EchoProbe(req.Certificate);
    (void)transport->WriteTo(probe, *Echo);
    // A weak pointer keeps the pending repeat from holding the transport alive; the probe and
    // address are copied for the same later run.
    std::weak_ptr<quic::Transport> weak = transport;
    quic::Addr to = *Echo;
    stopEcho = base::RunAt(base::SteadyClock::now() + echoRepeat, [weak, probe, to] {
      if (auto t = weak.lock()) (void)t->WriteTo(probe, to);
    });
  }
  base::ScopeExit endEcho{[&] { (void)stopEcho(); }};

  // A pin that refuses the certificate is told apart from a coordinator that does not answer.
  quic::TLSConfig tls = TLS;
  // Shared ownership keeps the flag valid for as long as any copy of the callback exists, and it
  // is atomic in case the check runs on another thread.
  auto refused = std::make_shared<std::atomic<bool>>(false);
  if (tls.verify) {
    tls.verify = [check = tls.verify, refused](const std::vector<base::Bytes>& chain) {
      base::Error e = check(chain);
      if (e) refused->store(true);
      return e;
    };
  }
  auto [conn, derr] = transport->Dial(limit, Addr, tls, coordinatorConfig());
  if (derr) {
    if (refused->load() || base::As<quic::CertificateError>(derr)) return ErrKeyMismatch;
    return ErrUnavailable;
  }
  std::weak_ptr<quic::Connection> weakConn = conn;
  // Cancelling ctx closes the connection, which ends a read that is still waiting. It is tied to
  // ctx and not to limit, since a host waits far longer than 5 s.
  base::StopFunc untie = base::AfterFunc(ctx, [weakConn] {
    if (auto c = weakConn.lock()) (void)c->CloseWithError(0, "");
  });
  base::ScopeExit endConn{[&] {
    (void)untie();
    (void)conn->CloseWithError(0, "");
  }};

  const bool hosting = req.Action == "host";
  if (hosting) {
    if (!owner) return ErrClaimed;
    req.Owner.assign(owner->public_key.begin(), owner->public_key.end());
    // The signature covers the request with Owner filled in and Proof empty, so both must be set
    // before encoding.
    req.Proof.clear();
    std::string unsigned_ = EncodeRequest(req);
    // The exported bytes depend on this TLS session and on the request text, so the signature does
    // not fit another connection or a changed request.
    auto [binding, xerr] =
        conn->State().ExportKeyingMaterial(bindingLabel, base::AsBytes(unsigned_), 32);
    if (xerr || binding.size() != 32) return ErrUnavailable;
    auto sig = base::Ed25519Sign(owner->seed, binding);
    req.Proof.assign(sig.begin(), sig.end());
  }

  auto [stream, serr] = conn->OpenStreamSync(limit);
  if (serr) return ErrUnavailable;
  (void)stream->SetDeadline(base::SteadyClock::now() + replyLimit);
  // Encoded a second time because a host's Proof has been added since.
  std::string text = EncodeRequest(req);
  if (text.size() > maxMessage) return ErrUnavailable;
  if (WriteMessage(*stream, text)) return ErrUnavailable;
  auto read = [&]() -> base::Result<Reply> {
    auto [msg, rerr] = ReadMessage(*stream);
    if (rerr) return ErrUnavailable;
    auto [reply, perr] = ParseReply(msg);
    if (perr) return ErrUnavailable;
    return reply;
  };
  auto [reply, rerr] = read();
  if (rerr) return rerr;
  // Only a host may be told to wait. The deadline then moves from 5 s to 104 s, and a second
  // "waiting" reply falls through to ErrUnavailable at the end.
  if (reply.Status == status::waiting && hosting) {
    if (waiting) waiting();
    (void)stream->SetDeadline(base::SteadyClock::now() + registrationLimit);
    auto next = read();
    if (next.err) return next.err;
    reply = std::move(next.value);
  }

  const std::string& s = reply.Status;
  if (s == status::busy) return ErrBusy;
  if (s == status::absent) return ErrNotRegistered;
  if (s == status::expired) return ErrExpired;
  if (s == status::conflict) return ErrClaimed;
  // A status counts only for the action it belongs to: "online" in reply to a join ends as
  // ErrUnavailable.
  if (s == status::online && req.Action == "probe") return Answer{};
  if (s == status::match && (hosting || req.Action == "join") && reply.peer) {
    const Reply::Peer& p = *reply.peer;
    auto [addr, aerr] = quic::Addr::Parse(p.Address);
    // The peer's address must parse, pass allows and have a port of at least 1024; otherwise the
    // whole match is refused.
    if (aerr || addr.Port() < 1024 || !allows(addr)) return ErrUnavailable;
    // The certificate is parsed only to reject a bad one here; the answer carries the original
    // bytes.
    if (auto leaf = PeerLeaf(p.Certificate); leaf.err) return leaf.err;
    Answer a;
    a.peer.Address = addr.Unmapped();
    a.peer.Certificate = p.Certificate;
    a.peer.NAT = p.NAT;
    std::vector<quic::Addr> local;
    // The local addresses are all or nothing: one that does not parse, or a list that ValidLocal
    // refuses, leaves Local empty while the match itself still stands.
    bool parsed = true;
    for (const auto& t : p.Local) {
      auto [l, lerr] = quic::Addr::Parse(t);
      if (lerr) {
        parsed = false;
        break;
      }
      local.push_back(l);
    }
    if (parsed && ValidLocal(local)) a.peer.Local = std::move(local);
    a.self = reply.Self;
    return a;
  }
  return ErrUnavailable;
}

}  // namespace rendezvous
