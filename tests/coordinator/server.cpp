#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <queue>
#include <system_error>
#include <thread>
#include <unordered_map>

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
constexpr auto answerWrite = 1s;  // for an answer to leave
constexpr auto echoKeep = 30s;    // how long an echo datagram is remembered
constexpr auto echoPoll = 100ms;
constexpr auto recentPrune = 60s;  // the request-rate map drops addresses quiet this long
constexpr size_t maxEchoes = 65536;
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
  // Many devices may sit behind one address translator.
  c.maxPendingHandshakes = 256;
  c.maxPendingHandshakesPerSource = 8;
  return c;
}

// The source a request counts against: the IPv4 address, or the /64 of an IPv6 one.
std::string sourceOf(const quic::Addr& a) {
  base::Bytes ip = a.Unmapped().IP();
  if (ip.size() == 16) ip.resize(8);
  return std::string(ip.begin(), ip.end());
}

// The echo table's hash: tags are chosen by whoever sends the datagram, so the hash is keyed
// with a secret of this server.
struct tagHash {
  uint64_t k0 = 0, k1 = 0;
  size_t operator()(const std::array<uint8_t, 16>& t) const {
    uint64_t a, b;
    std::memcpy(&a, t.data(), 8);
    std::memcpy(&b, t.data() + 8, 8);
    uint64_t h = (a ^ k0) * 0x9e3779b97f4a7c15ull;
    h ^= (h >> 29) ^ ((b ^ k1) * 0xbf58476d1ce4e5b9ull);
    h ^= h >> 32;
    return size_t(h);
  }
};

}  // namespace

// A host that waits for a viewer. It holds no task: the loop's timer ends it, a viewer's
// request or a newer registration answers it, and the end of its connection drops it.
struct registration {
  std::string locator, source;
  Reply::Peer contact;
  std::shared_ptr<quic::Connection> conn;
  std::shared_ptr<quic::Stream> stream;
  bool over = false;     // answered or dropped (under the server's lock)
  bool counted = false;  // among the waiting ones (under the server's lock)
  base::StopFunc untie;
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
  std::thread acceptTask, echoTask, loopTask;

  // Never held while calling into a connection or stream.
  std::mutex mu;
  std::condition_variable echoSeen;
  struct echo {
    quic::Addr from;
    base::TimePoint at;
  };
  tagHash echoHash;
  std::unordered_map<std::array<uint8_t, 16>, echo, tagHash> echoes{16, echoHash};
  std::deque<std::pair<base::TimePoint, std::array<uint8_t, 16>>> echoOrder;  // oldest first
  struct owner {
    base::Bytes key;
    base::TimePoint last;  // its last registration
  };
  std::map<std::string, owner> owners;
  std::map<std::string, std::shared_ptr<registration>> waiting;
  std::unordered_map<std::string, size_t> waitingBySource;
  std::unordered_map<std::string, std::deque<base::TimePoint>> recent;
  base::TimePoint recentPruned{};

  // The log's rate limit: lines written in the current minute, lines left out since.
  std::mutex logMu;
  base::TimePoint logMinute{};
  int logLines = 0, logLeftOut = 0;

  void note(const std::string& line) {
    if (!opts.log) return;
    std::string out;
    {
      std::lock_guard<std::mutex> l(logMu);
      base::TimePoint now = base::SteadyClock::now();
      if (now - logMinute >= std::chrono::minutes(1)) {
        logMinute = now;
        logLines = 0;
      }
      if (logLines >= opts.logPerMinute) {
        ++logLeftOut;
        return;
      }
      ++logLines;
      out = line;
      if (logLeftOut > 0) {
        out += " (" + std::to_string(logLeftOut) + " lines left out before)";
        logLeftOut = 0;
      }
    }
    opts.log(out);
  }
  static std::string shortLocator(const std::string& locator) { return locator.substr(0, 8); }

  // Requests being read and decided, each on a short task of its own (at most maxInFlight in
  // all and maxInFlightPerSource per source).
  struct handler {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<handler> handlers;
  std::unordered_map<std::string, size_t> inFlight;
  bool stopped = false;

  // The loop's timers, the earliest first.
  struct timer {
    base::TimePoint at;
    uint64_t seq;
    std::function<void()> fire;
    bool operator>(const timer& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };
  std::mutex timerMu;
  std::condition_variable timerCv;
  std::priority_queue<timer, std::vector<timer>, std::greater<timer>> timers;
  uint64_t timerSeq = 0;

  void after(base::TimePoint at, std::function<void()> f) {
    {
      std::lock_guard<std::mutex> l(timerMu);
      timers.push(timer{at, timerSeq++, std::move(f)});
    }
    timerCv.notify_one();
  }

  void loop() {
    std::unique_lock<std::mutex> l(timerMu);
    while (!ctx.IsDone()) {
      if (timers.empty()) {
        timerCv.wait_for(l, 1s);
        continue;
      }
      auto at = timers.top().at;
      if (base::SteadyClock::now() < at) {
        timerCv.wait_until(l, at);
        continue;
      }
      auto f = std::move(const_cast<timer&>(timers.top()).fire);
      timers.pop();
      l.unlock();
      f();
      l.lock();
    }
  }

  // After the last answer: the stream ends, and the connection is closed when the client has
  // not closed it within the linger limit. No task waits for it.
  void park(const std::shared_ptr<quic::Connection>& conn,
            const std::shared_ptr<quic::Stream>& stream) {
    (void)stream->Close();
    after(base::SteadyClock::now() + lingerLimit, [conn] { (void)conn->CloseWithError(0, ""); });
  }

  void answerOn(quic::Stream& stream, const Reply& r) {
    (void)stream.SetWriteDeadline(base::SteadyClock::now() + answerWrite);
    (void)rendezvous::WriteMessage(stream, rendezvous::EncodeReply(r));
  }

  // Takes a registration out of the waiting ones (under mu); false when it was over already.
  bool endRegistration(registration& reg) {
    if (reg.over) return false;
    reg.over = true;
    if (!reg.counted) return true;
    auto it = waiting.find(reg.locator);
    if (it != waiting.end() && it->second.get() == &reg) waiting.erase(it);
    auto c = waitingBySource.find(reg.source);
    if (c != waitingBySource.end() && --c->second == 0) waitingBySource.erase(c);
    return true;
  }

  // Answers a registration that was taken out, and parks its connection.
  void finish(const std::shared_ptr<registration>& reg, const Reply& r) {
    if (reg->untie) (void)reg->untie();
    answerOn(*reg->stream, r);
    park(reg->conn, reg->stream);
  }

  void reap() {  // under mu
    for (auto it = handlers.begin(); it != handlers.end();) {
      if (it->done->load()) {
        it->t.join();
        it = handlers.erase(it);
      } else {
        ++it;
      }
    }
  }

  void acceptLoop() {
    for (;;) {
      auto [conn, err] = listener->Accept(ctx);
      if (err) return;
      std::string source = sourceOf(conn->RemoteAddr());
      std::unique_lock<std::mutex> l(mu);
      reap();
      size_t& mine = inFlight[source];
      if (handlers.size() >= size_t(std::max(opts.maxInFlight, 1)) ||
          mine >= size_t(std::max(opts.maxInFlightPerSource, 1))) {
        if (mine == 0) inFlight.erase(source);
        l.unlock();
        (void)conn->CloseWithError(0, "busy");
        continue;
      }
      mine++;
      auto done = std::make_shared<std::atomic<bool>>(false);
      auto self = shared_from_this();
      try {
        handlers.push_back(handler{std::thread([self, conn, done, source] {
                                     self->handle(conn);
                                     {
                                       std::lock_guard<std::mutex> g(self->mu);
                                       auto it = self->inFlight.find(source);
                                       if (it != self->inFlight.end() && --it->second == 0) {
                                         self->inFlight.erase(it);
                                       }
                                     }
                                     done->store(true);
                                   }),
                                   done});
      } catch (const std::system_error&) {
        // No task to be had for now: this client is turned away, the server goes on.
        if (--inFlight[source] == 0) inFlight.erase(source);
        l.unlock();
        (void)conn->CloseWithError(0, "busy");
      }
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
      // Expired entries leave from the old end; a full table lets its oldest go, so a flood
      // of made-up tags only shortens how long an entry stays (seconds even at many
      // thousands a second), while a client's echo is looked up within a moment of arriving.
      while (!echoOrder.empty() &&
             (now - echoOrder.front().first > echoKeep || echoes.size() >= maxEchoes)) {
        auto it = echoes.find(echoOrder.front().second);
        if (it != echoes.end() && it->second.at == echoOrder.front().first) echoes.erase(it);
        echoOrder.pop_front();
      }
      echoes[tag] =
          echo{quic::Addr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len).Unmapped(), now};
      echoOrder.emplace_back(now, tag);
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

  bool overLimit(const std::string& source) {
    if (opts.requestsPerMinute <= 0) return false;
    auto now = base::SteadyClock::now();
    std::lock_guard<std::mutex> l(mu);
    if (now - recentPruned > recentPrune) {  // addresses quiet for a minute are forgotten
      recentPruned = now;
      for (auto it = recent.begin(); it != recent.end();) {
        if (it->second.empty() || now - it->second.back() > 60s) {
          it = recent.erase(it);
        } else {
          ++it;
        }
      }
    }
    auto& q = recent[source];
    while (!q.empty() && now - q.front() > 60s) q.pop_front();
    if (int(q.size()) >= opts.requestsPerMinute) return true;
    q.push_back(now);
    return false;
  }

  // Owners whose locator has not been registered for the keep time are forgotten (under mu).
  void pruneOwners(base::TimePoint now) {
    if (owners.size() < size_t(std::max(opts.maxOwners, 1))) return;
    for (auto it = owners.begin(); it != owners.end();) {
      if (now - it->second.last > opts.ownerKeep && !waiting.count(it->first)) {
        it = owners.erase(it);
      } else {
        ++it;
      }
    }
  }

  void handle(const std::shared_ptr<quic::Connection>& conn) {
    bool parked = false;
    base::ScopeExit closeConn{[&] {
      if (!parked) (void)conn->CloseWithError(0, "");
    }};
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
    auto last = [&](const Reply& r) {
      answerOn(*stream, r);
      park(conn, stream);
      parked = true;
    };
    if (opts.rawAnswer) {
      if (auto raw = opts.rawAnswer(req)) {
        (void)stream->Write(*raw);
        park(conn, stream);
        parked = true;
        return;
      }
    }
    auto word = [&](std::string_view s) {
      Reply r;
      r.Status = std::string(s);
      last(r);
    };
    std::string source = sourceOf(conn->RemoteAddr());
    const std::string from = conn->RemoteAddr().Unmapped().String();
    if (overLimit(source)) {
      note("refused " + from + ": busy");
      return word(rendezvous::status::busy);
    }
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
          endRegistration(*host);
        }
      }
      if (!host) return word(rendezvous::status::absent);
      Reply toHost;
      toHost.Status = std::string(rendezvous::status::match);
      toHost.peer = me;
      toHost.Self = host->contact.NAT;
      finish(host, toHost);
      Reply toViewer;
      toViewer.Status = std::string(rendezvous::status::match);
      toViewer.peer = host->contact;
      toViewer.Self = me.NAT;
      counters.matches++;
      note("match " + shortLocator(req.Locator) + ": host " + host->contact.Address +
           ", viewer " + from);
      return last(toViewer);
    }

    // host: the ownership proof, then the registration.
    if (req.Owner.size() != 32 || req.Proof.size() != 64) {
      counters.badProofs++;
      note("refused " + from + ": bad proof");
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
      note("refused " + from + ": bad proof");
      (void)conn->CloseWithError(closeBadRequest, "bad proof");
      return;
    }
    auto reg = std::make_shared<registration>();
    reg->locator = req.Locator;
    reg->source = source;
    reg->contact = me;
    reg->conn = conn;
    reg->stream = stream;
    enum { ok, conflict, busy } verdict = ok;
    {
      std::lock_guard<std::mutex> l(mu);
      auto now = base::SteadyClock::now();
      auto found = owners.find(req.Locator);
      auto bySource = waitingBySource.find(source);
      size_t ofSource = bySource == waitingBySource.end() ? 0 : bySource->second;
      bool replaces = waiting.count(req.Locator) > 0;
      if (found != owners.end() && found->second.key != req.Owner) {
        verdict = conflict;  // a second key for an owned ID
      } else if (!replaces &&
                 (waiting.size() >= size_t(std::max(opts.maxRegistrations, 1)) ||
                  ofSource >= size_t(std::max(opts.maxRegistrationsPerSource, 1)))) {
        verdict = busy;
      } else {
        if (found == owners.end()) {
          pruneOwners(now);
          found = owners.emplace(req.Locator, owner{req.Owner, now}).first;
        }
        found->second.last = now;
      }
    }
    if (verdict == conflict) {
      note("refused " + from + ": " + shortLocator(req.Locator) + " belongs to another key");
      return word(rendezvous::status::conflict);
    }
    if (verdict == busy) {
      note("refused " + from + ": too many waiting hosts");
      return word(rendezvous::status::busy);
    }
    Reply w;
    w.Status = std::string(rendezvous::status::waiting);
    answerOn(*stream, w);
    (void)stream->SetWriteDeadline(base::TimePoint{});

    // Waiting from here, without a task: registered under its locator, ended by the loop's
    // timer, a viewer, a newer registration or the end of its connection.
    std::weak_ptr<registration> weak = reg;
    std::weak_ptr<impl> me_ = shared_from_this();
    reg->untie = base::AfterFunc(conn->Context(), [weak, me_] {
      auto r = weak.lock();
      auto self = me_.lock();
      if (!r || !self) return;
      std::lock_guard<std::mutex> l(self->mu);
      self->endRegistration(*r);  // the host went away: nothing to answer
    });
    std::shared_ptr<registration> replaced;
    {
      std::lock_guard<std::mutex> l(mu);
      if (stopped || reg->over) {  // stopping, or the host went away already
        reg->over = true;
        return;
      }
      if (auto it = waiting.find(req.Locator); it != waiting.end()) {
        replaced = it->second;
        endRegistration(*replaced);
      }
      waiting[req.Locator] = reg;
      waitingBySource[source]++;
      reg->counted = true;
      counters.registrations++;
      note("registration " + shortLocator(req.Locator) + " from " + from);
    }
    if (replaced) {
      Reply r;
      r.Status = std::string(rendezvous::status::expired);
      finish(replaced, r);
    }
    parked = true;
    after(base::SteadyClock::now() + opts.registration, [weak, me_] {
      auto r = weak.lock();
      auto self = me_.lock();
      if (!r || !self) return;
      bool mine;
      {
        std::lock_guard<std::mutex> l(self->mu);
        mine = self->endRegistration(*r);
      }
      if (!mine) return;
      Reply e;
      e.Status = std::string(rendezvous::status::expired);
      self->finish(r, e);
    });
  }

  void stop() {
    {
      std::lock_guard<std::mutex> l(mu);
      if (stopped) return;
      stopped = true;
    }
    cancel();
    timerCv.notify_all();
    if (listener) (void)listener->Close();
    if (acceptTask.joinable()) acceptTask.join();
    if (echoTask.joinable()) echoTask.join();
    if (loopTask.joinable()) loopTask.join();
    echoSeen.notify_all();
    std::list<handler> hs;
    std::vector<std::shared_ptr<registration>> regs;
    {
      std::lock_guard<std::mutex> l(mu);
      hs.swap(handlers);
    }
    for (auto& h : hs) h.t.join();
    {
      std::lock_guard<std::mutex> l(mu);
      for (auto& [loc, reg] : waiting) regs.push_back(reg);
      for (auto& r : regs) endRegistration(*r);
    }
    for (auto& r : regs) {
      if (r->untie) (void)r->untie();
      (void)r->conn->CloseWithError(0, "");
    }
    {
      std::lock_guard<std::mutex> l(timerMu);
      while (!timers.empty()) timers.pop();
    }
    if (transport) (void)transport->Close();
    if (quicFd >= 0) ::close(quicFd);
    if (echoFd >= 0) ::close(echoFd);
    quicFd = echoFd = -1;
  }
};

base::Result<std::unique_ptr<Server>> Server::Start(Options opts) {
  auto s = std::make_shared<impl>();
  s->opts = std::move(opts);
  uint8_t keys[16];
  if (auto err = base::RandomBytes(keys)) return err;
  std::memcpy(&s->echoHash.k0, keys, 8);
  std::memcpy(&s->echoHash.k1, keys + 8, 8);
  s->echoes = decltype(s->echoes)(1024, s->echoHash);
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
  s->loopTask = std::thread([p = s.get()] { p->loop(); });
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
