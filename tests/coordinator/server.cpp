#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/queue.h"
#include "base/scope.h"
#include "tests/coordinator/coordinator.h"

namespace coordinator {

using rendezvous::Reply;
using rendezvous::Request;
using namespace std::chrono_literals;

namespace {

constexpr auto requestWait = 5s;  // for the request after the handshake
constexpr auto lingerLimit = 5s;  // for the client to close after the last answer
constexpr auto echoKeep = 30s;    // how long an echo datagram is remembered
constexpr auto echoPoll = 100ms;
constexpr size_t maxEchoes = 4096;
constexpr uint64_t closeBadRequest = 1;

bool lowerHex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

quic::Config serverConfig() {
  quic::Config c;
  c.maxIncomingStreams = 1;
  c.maxIncomingUniStreams = 0;
  c.handshakeIdleTimeout = 4s;
  c.maxIdleTimeout = 35s;
  return c;
}

}  // namespace

struct registration {
  Reply::Peer contact;
  base::Queue<Reply> answer{1};
};

struct Server::impl : std::enable_shared_from_this<Server::impl> {
  Options opts;
  Counters counters;
  base::Context ctx;
  base::CancelFunc cancel;
  int quicFd = -1;
  int echoFd = -1;
  std::shared_ptr<quic::Transport> transport;
  std::shared_ptr<quic::Listener> listener;
  std::thread acceptTask, echoTask;

  std::mutex mu;
  std::condition_variable echoSeen;
  struct echo {
    quic::Addr from;
    base::TimePoint at;
  };
  std::map<std::array<uint8_t, 16>, echo> echoes;
  std::map<std::string, base::Bytes> owners;
  std::map<std::string, std::shared_ptr<registration>> waiting;
  std::map<std::string, std::deque<base::TimePoint>> recent;

  struct handler {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<handler> handlers;
  bool stopped = false;

  void acceptLoop() {
    for (;;) {
      auto [conn, err] = listener->Accept(ctx);
      if (err) return;
      std::lock_guard<std::mutex> l(mu);
      for (auto it = handlers.begin(); it != handlers.end();) {
        if (it->done->load()) {
          it->t.join();
          it = handlers.erase(it);
        } else {
          ++it;
        }
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      auto self = shared_from_this();
      handlers.push_back(handler{std::thread([self, conn, done] {
                                   self->handle(conn);
                                   done->store(true);
                                 }),
                                 done});
    }
  }

  void echoLoop() {
    uint8_t buf[64];
    while (!ctx.IsDone()) {
      pollfd p{echoFd, POLLIN, 0};
      if (poll(&p, 1, int(echoPoll / 1ms)) <= 0) continue;
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ssize_t n =
          recvfrom(echoFd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
      if (n != ssize_t(rendezvous::echoLength) || buf[0] != rendezvous::echoKind) continue;
      std::array<uint8_t, 16> tag;
      std::memcpy(tag.data(), buf + 1, 16);
      auto now = base::SteadyClock::now();
      std::lock_guard<std::mutex> l(mu);
      for (auto it = echoes.begin(); it != echoes.end();) {
        it = now - it->second.at > echoKeep ? echoes.erase(it) : std::next(it);
      }
      if (echoes.size() >= maxEchoes) continue;
      echoes[tag] =
          echo{quic::Addr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len).Unmapped(), now};
      counters.echoes++;
      echoSeen.notify_all();
    }
  }

  // 1 when the echo left from the connection's public port, 2 when from another, 0 when none
  // arrived in time.
  uint8_t natOf(const base::Bytes& certificate, const quic::Addr& remote) {
    if (certificate.empty()) return 0;
    auto tag = rendezvous::EchoTag(certificate);
    std::unique_lock<std::mutex> l(mu);
    echoSeen.wait_for(l, opts.echoWait, [&] { return echoes.count(tag) > 0 || ctx.IsDone(); });
    auto it = echoes.find(tag);
    if (it == echoes.end()) return 0;
    return it->second.from.Port() == remote.Port() ? 1 : 2;
  }

  bool overLimit(const quic::Addr& remote) {
    if (opts.requestsPerMinute <= 0) return false;
    auto now = base::SteadyClock::now();
    std::lock_guard<std::mutex> l(mu);
    auto& q = recent[remote.Unmapped().IPString()];
    while (!q.empty() && now - q.front() > 60s) q.pop_front();
    if (int(q.size()) >= opts.requestsPerMinute) return true;
    q.push_back(now);
    return false;
  }

  void handle(const std::shared_ptr<quic::Connection>& conn) {
    base::ScopeExit closeConn{[&] { (void)conn->CloseWithError(0, ""); }};
    auto [actx, cancelAccept] = base::WithTimeout(ctx, requestWait);
    auto [stream, aerr] = conn->AcceptStream(actx);
    cancelAccept();
    if (aerr) return;
    (void)stream->SetDeadline(base::SteadyClock::now() + requestWait);
    auto [msg, merr] = rendezvous::ReadMessage(*stream);
    if (merr) return;
    (void)stream->SetDeadline(base::TimePoint{});
    auto [req, perr] = rendezvous::ParseRequest(msg);
    if (perr) {
      (void)conn->CloseWithError(closeBadRequest, "bad request");
      return;
    }
    counters.requests++;
    auto linger = [&] {
      (void)stream->Close();
      auto [lctx, cancelLinger] = base::WithTimeout(ctx, lingerLimit);
      base::Select(lctx, {base::SignalCase(conn->Context().Done())});
      cancelLinger();
    };
    if (opts.rawAnswer) {
      if (auto raw = opts.rawAnswer(req)) {
        (void)stream->Write(*raw);
        linger();
        return;
      }
    }
    auto answer = [&](const Reply& r) {
      (void)rendezvous::WriteMessage(*stream, rendezvous::EncodeReply(r));
    };
    auto word = [&](std::string_view s) {
      Reply r;
      r.Status = std::string(s);
      answer(r);
      linger();
    };
    if (overLimit(conn->RemoteAddr())) return word(rendezvous::status::busy);
    if (!lowerHex64(req.Locator)) {
      (void)conn->CloseWithError(closeBadRequest, "bad locator");
      return;
    }
    if (req.Action == "probe") {
      std::lock_guard<std::mutex> l(mu);
      bool online = waiting.count(req.Locator) > 0;
      return word(online ? rendezvous::status::online : rendezvous::status::absent);
    }
    if (req.Action != "host" && req.Action != "join") {
      (void)conn->CloseWithError(closeBadRequest, "bad action");
      return;
    }
    if (req.Certificate.empty()) {
      (void)conn->CloseWithError(closeBadRequest, "no certificate");
      return;
    }
    Reply::Peer me;
    me.Address = rendezvous::EndpointText(conn->RemoteAddr().Unmapped());
    me.Certificate = req.Certificate;
    me.Local = req.Local;
    me.NAT = natOf(req.Certificate, conn->RemoteAddr().Unmapped());

    if (req.Action == "join") {
      std::shared_ptr<registration> host;
      {
        std::lock_guard<std::mutex> l(mu);
        auto it = waiting.find(req.Locator);
        if (it != waiting.end()) {
          host = it->second;
          waiting.erase(it);
        }
      }
      if (!host) return word(rendezvous::status::absent);
      Reply toHost;
      toHost.Status = std::string(rendezvous::status::match);
      toHost.peer = me;
      toHost.Self = host->contact.NAT;
      (void)host->answer.TrySend(toHost);
      Reply toViewer;
      toViewer.Status = std::string(rendezvous::status::match);
      toViewer.peer = host->contact;
      toViewer.Self = me.NAT;
      counters.matches++;
      answer(toViewer);
      linger();
      return;
    }

    // host: the ownership proof, then the registration.
    if (req.Owner.size() != 32 || req.Proof.size() != 64) {
      counters.badProofs++;
      (void)conn->CloseWithError(closeBadRequest, "bad proof");
      return;
    }
    Request bare = req;
    bare.Proof.clear();
    std::string signedText = rendezvous::EncodeRequest(bare);
    auto [binding, xerr] =
        conn->State().ExportKeyingMaterial(rendezvous::bindingLabel, base::AsBytes(signedText), 32);
    if (xerr || !base::Ed25519Verify(req.Owner, binding, req.Proof)) {
      counters.badProofs++;
      (void)conn->CloseWithError(closeBadRequest, "bad proof");
      return;
    }
    auto reg = std::make_shared<registration>();
    reg->contact = me;
    bool conflict = false;
    {
      std::lock_guard<std::mutex> l(mu);
      auto [owner, fresh] = owners.emplace(req.Locator, req.Owner);
      if (!fresh && owner->second != req.Owner) {
        conflict = true;  // a second key for an owned ID
      } else {
        if (auto it = waiting.find(req.Locator); it != waiting.end()) {
          Reply r;
          r.Status = std::string(rendezvous::status::expired);
          (void)it->second->answer.TrySend(r);
        }
        waiting[req.Locator] = reg;
        counters.registrations++;
      }
    }
    if (conflict) return word(rendezvous::status::conflict);
    Reply w;
    w.Status = std::string(rendezvous::status::waiting);
    answer(w);
    auto [wctx, cancelWait] = base::WithTimeout(ctx, opts.registration);
    base::StopFunc untie = base::AfterFunc(conn->Context(), cancelWait);
    auto [r, rerr] = reg->answer.Recv(wctx);
    (void)untie();
    cancelWait();
    if (rerr) {
      std::lock_guard<std::mutex> l(mu);
      auto it = waiting.find(req.Locator);
      if (it != waiting.end() && it->second == reg) {
        waiting.erase(it);
        r.Status = std::string(rendezvous::status::expired);
      } else if (auto taken = reg->answer.TryRecv()) {
        r = *taken;  // a viewer matched it just as the wait ended
      } else {
        r.Status = std::string(rendezvous::status::expired);
      }
    }
    if (conn->Context().IsDone()) return;
    answer(r);
    linger();
  }

  void stop() {
    {
      std::lock_guard<std::mutex> l(mu);
      if (stopped) return;
      stopped = true;
    }
    cancel();
    if (listener) (void)listener->Close();
    if (acceptTask.joinable()) acceptTask.join();
    if (echoTask.joinable()) echoTask.join();
    echoSeen.notify_all();
    std::list<handler> hs;
    {
      std::lock_guard<std::mutex> l(mu);
      hs.swap(handlers);
      for (auto& [loc, reg] : waiting) reg->answer.Close();
    }
    for (auto& h : hs) h.t.join();
    if (transport) (void)transport->Close();
    if (quicFd >= 0) ::close(quicFd);
    if (echoFd >= 0) ::close(echoFd);
    quicFd = echoFd = -1;
  }
};

base::Result<std::unique_ptr<Server>> Server::Start(Options opts) {
  auto s = std::make_shared<impl>();
  s->opts = std::move(opts);
  std::tie(s->ctx, s->cancel) = base::WithCancel(base::Background());
  // The echo port is the next one; with a system-chosen port, try again until both are free.
  const bool anyPort = s->opts.listen.Port() == 0;
  base::Error lastErr;
  for (int attempt = 0; attempt < (anyPort ? 50 : 1) && s->echoFd < 0; attempt++) {
    auto [qfd, qerr] = quic::OpenUDPSocket(s->opts.listen);
    if (qerr) return qerr;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(qfd, reinterpret_cast<sockaddr*>(&ss), &len);
    quic::Addr bound = quic::Addr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    if (bound.Port() == 65535) {
      ::close(qfd);
      continue;
    }
    auto [efd, eerr] = quic::OpenUDPSocket(bound.WithPort(uint16_t(bound.Port() + 1)));
    if (eerr) {
      ::close(qfd);
      lastErr = eerr;
      continue;
    }
    s->quicFd = qfd;
    s->echoFd = efd;
  }
  if (s->echoFd < 0) return lastErr ? lastErr : base::NewError("coordinator: no free port pair");
  int qfd = s->quicFd;
  auto [tr, terr] = quic::Transport::New(qfd);
  if (terr) {
    s->stop();
    return terr;
  }
  s->transport = tr;
  quic::TLSConfig tls;
  tls.certificate = s->opts.certificate;
  tls.protocols = {std::string(rendezvous::Protocol)};
  auto [ln, lerr] = tr->Listen(tls, serverConfig());
  if (lerr) {
    s->stop();
    return lerr;
  }
  s->listener = ln;
  s->acceptTask = std::thread([p = s.get()] { p->acceptLoop(); });
  s->echoTask = std::thread([p = s.get()] { p->echoLoop(); });
  return std::unique_ptr<Server>(new Server(s));
}

Server::~Server() { i_->stop(); }
void Server::Stop() { i_->stop(); }
quic::Addr Server::Addr() const { return i_->transport->LocalAddr(); }
quic::Addr Server::EchoAddr() const {
  quic::Addr a = Addr();
  return a.WithPort(uint16_t(a.Port() + 1));
}
const Counters& Server::counters() const { return i_->counters; }
std::string Server::Pin() const {
  auto [pin, err] = rendezvous::PinOf(i_->opts.certificate.der);
  if (err) return "";
  return rendezvous::PinText(pin);
}

base::Bytes Frame(std::string_view message) {
  base::Bytes b;
  base::AppendU16(b, uint16_t(message.size()));
  base::AppendBytes(b, message);
  return b;
}

}  // namespace coordinator
