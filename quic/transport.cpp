// The public classes of the QUIC component: thin wrappers that take the transport's lock and
// reach into the implementation classes (internal.h).
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "quic/internal.h"

namespace quic {

Transport::Transport(std::shared_ptr<transportImpl> t) : t_(std::move(t)) {}
Transport::~Transport() { (void)Close(); }

base::Result<std::shared_ptr<Transport>> Transport::New(int fd, bool closeFd) {
  ensureGnuTLS();
  auto t = std::make_shared<transportImpl>();
  t->fd = fd;
  t->closeFd = closeFd;
  sockaddr_storage ss{};
  socklen_t sl = sizeof(ss);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0)
    return base::Errno("getsockname");
  t->local = Addr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), sl);
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return base::Errno("fcntl");
  int one = 1;
  setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof(one));
  int buf = kSocketBuffer;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof(buf)) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof(buf)) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
  }
  if (t->local.IsIPv4()) {
    int pmtu = IP_PMTUDISC_PROBE;  // DF set, so path-MTU probes are not fragmented
    setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof(pmtu));
  } else {
    int pmtu = IPV6_PMTUDISC_PROBE;
    setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &pmtu, sizeof(pmtu));
  }
  if (gnutls_rnd(GNUTLS_RND_KEY, t->retrySecret, sizeof(t->retrySecret)) < 0)
    return base::NewError("quic: random source failed");
  t->evfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (t->evfd < 0) return base::Errno("eventfd");
  t->timerfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (t->timerfd < 0) return base::Errno("timerfd_create");
  t->thread = std::thread([t = t.get()] { t->run(); });
  return access::transport(t);
}

base::Error Transport::Close() { return t_->close(); }
Addr Transport::LocalAddr() const { return t_->local; }

TransportStats Transport::Stats() const {
  std::lock_guard<transportMutex> l(t_->mu);
  TransportStats s = t_->stats;
  s.pendingHandshakes = t_->pendingHandshakes;
  const auto& k = t_->mu.counts;
  s.lockRounds = k.rounds;
  s.lockContended = k.contended;
  s.sleeps = k.sleeps;
  s.idleWakes = k.idleWakes;
  return s;
}

base::Error Transport::WriteTo(ByteView data, const quic::Addr& to) {
  {
    std::lock_guard<transportMutex> l(t_->mu);
    if (t_->closed) return ErrTransportClosed;
  }
  for (;;) {
    ssize_t r = sendto(t_->fd, data.data(), data.size(), 0, to.sa(), to.len);
    if (r >= 0) return {};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{t_->fd, POLLOUT, 0};
      poll(&p, 1, 10);
      continue;
    }
    return base::Errno("sendto", {to.String()});
  }
}

base::Result<std::pair<Bytes, quic::Addr>> Transport::ReadNonQUICPacket(const base::Context& ctx) {
  std::unique_lock<transportMutex> l(t_->mu);
  auto err = waitLocked(l, t_->nonQUICn, &ctx, noDeadline,
                        [&] { return !t_->nonQUIC.empty() || t_->closed; });
  if (!t_->nonQUIC.empty()) {
    auto v = std::move(t_->nonQUIC.front());
    t_->nonQUIC.pop_front();
    return v;
  }
  if (t_->closed) return ErrTransportClosed;
  return err;
}

base::Result<std::shared_ptr<Listener>> Transport::Listen(const TLSConfig& tls, const Config& cfg) {
  if (!tls.certificate) return base::Wrap(base::ErrInvalid, "quic: listen without a certificate");
  auto st = std::make_shared<Listener::state>();
  st->t = t_;
  st->tls = tls;
  st->cfg = cfg;
  auto [cred, err] = makeCred(tls);
  if (err) return err;
  st->cred = cred;
  std::lock_guard<transportMutex> l(t_->mu);
  if (t_->closed) return ErrTransportClosed;
  if (t_->listener && !t_->listener->closed)
    return base::Wrap(base::ErrInvalid, "quic: already listening");
  t_->listener = st;
  return access::listener(st);
}

base::Result<std::shared_ptr<Connection>> Transport::Dial(const base::Context& ctx,
                                                          const quic::Addr& remote,
                                                          const TLSConfig& tls, const Config& cfg) {
  if (ctx.IsDone()) return ctx.Err();
  auto c = std::make_shared<connImpl>();
  c->t = t_;
  c->tls = tls;
  c->cfg = cfg;
  c->local = t_->local;
  auto [cred, cerr] = makeCred(tls);
  if (cerr) return cerr;
  c->cred = cred;
  auto [cctx, ccancel] = base::WithCancelCause(base::Background());
  c->ctx = cctx;
  c->cancel = ccancel;
  std::unique_lock<transportMutex> l(t_->mu);
  if (t_->closed) return ErrTransportClosed;
  if (auto e = c->initClient(remote)) {
    c->freeNative();
    return e;
  }
  for (auto& key : c->cids) t_->cids[key] = c;
  t_->conns.insert(c);
  c->markDirty();
  auto err = waitLocked(l, c->n, &ctx, noDeadline, [&] { return c->confirmed || c->terminated; });
  if (c->terminated) return c->certErr ? c->certErr : c->err;
  if (err) {
    c->closeLocal(0, "");
    return err;
  }
  auto conn = access::conn(c);
  c->handle = conn;
  return conn;
}

// Listener

Listener::Listener(std::shared_ptr<state> s) : s_(std::move(s)) {}
Listener::~Listener() { (void)Close(); }

base::Result<std::shared_ptr<Connection>> Listener::Accept(const base::Context& ctx) {
  for (;;) {
    auto [c, err] = s_->q.Recv(ctx);
    if (err) return base::Is(err, base::ErrClosed) ? ErrListenerClosed : err;
    std::lock_guard<transportMutex> l(s_->t->mu);
    if (c->terminated) continue;  // ended while it waited in the queue
    auto conn = access::conn(c);
    c->handle = conn;
    return conn;
  }
}

base::Error Listener::Close() {
  if (s_->closed.exchange(true)) return {};
  s_->q.Close();
  std::vector<std::shared_ptr<connImpl>> left;
  while (auto c = s_->q.TryRecv()) left.push_back(*c);
  {
    std::lock_guard<transportMutex> l(s_->t->mu);
    for (auto& c : left) c->closeLocal(0, "listener closed");
  }
  return {};
}

quic::Addr Listener::Addr() const { return s_->t->local; }

// Connection

Connection::Connection(std::shared_ptr<connImpl> c) : c_(std::move(c)) {}

Connection::~Connection() {
  {
    std::lock_guard<transportMutex> l(c_->t->mu);
    if (!c_->terminated) c_->closeLocal(0, "");
  }
}

base::Result<std::shared_ptr<Stream>> Connection::OpenStreamSync(const base::Context& ctx) {
  std::unique_lock<transportMutex> l(c_->t->mu);
  auto err = waitLocked(l, c_->credit, &ctx, noDeadline, [&] {
    return c_->terminated || ngtcp2_conn_get_streams_bidi_left(c_->conn) > 0;
  });
  if (c_->terminated) return c_->connErr();
  if (err) return err;
  int64_t id;
  int rv = ngtcp2_conn_open_bidi_stream(c_->conn, &id, nullptr);
  if (rv != 0) return ngErr("open stream", rv);
  auto s = c_->newStream(id);
  ngtcp2_conn_set_stream_user_data(c_->conn, id, s.get());
  return access::stream(s);
}

base::Result<std::shared_ptr<Stream>> Connection::AcceptStream(const base::Context& ctx) {
  auto [streams, err] = AcceptStreams(ctx, 1);
  if (err) return err;
  return std::move(streams.front());
}

base::Result<std::vector<std::shared_ptr<Stream>>> Connection::AcceptStreams(
    const base::Context& ctx, size_t max) {
  std::unique_lock<transportMutex> l(c_->t->mu);
  auto err = waitLocked(l, c_->accepted, &ctx, noDeadline,
                        [&] { return c_->terminated || !c_->incoming.empty(); });
  std::vector<std::shared_ptr<Stream>> out;
  while (!c_->incoming.empty() && out.size() < std::max<size_t>(max, 1)) {
    auto s = c_->incoming.front();
    c_->incoming.pop_front();
    s->unaccepted = false;
    if (s->creditOwed && c_->conn) {
      s->creditOwed = false;
      ngtcp2_conn_extend_max_streams_bidi(c_->conn, 1);
      c_->creditDue = true;
      c_->writeByCaller();
    }
    out.push_back(access::stream(s));
  }
  if (!out.empty()) return out;
  if (c_->terminated) return c_->connErr();
  return err;
}

static size_t maxDatagramLocked(connImpl* c) {
  if (c->terminated || !c->conn || !c->cfg.enableDatagrams) return 0;
  const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(c->conn);
  if (!rp || rp->max_datagram_frame_size == 0) return 0;
  // Short header (1 + connection ID + up to 4 bytes of packet number), AEAD tag, frame type
  // and length.
  size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(c->conn);
  size_t overhead = 1 + NGTCP2_MAX_CIDLEN + 4 + 16 + 1 + 4;
  size_t byPath = path > overhead ? path - overhead : 0;
  size_t byPeer = rp->max_datagram_frame_size > 5 ? size_t(rp->max_datagram_frame_size - 5) : 0;
  return std::min(byPath, byPeer);
}

size_t Connection::MaxDatagramSize() {
  std::lock_guard<transportMutex> l(c_->t->mu);
  return maxDatagramLocked(c_.get());
}

base::Error Connection::SendDatagram(ByteView data) {
  std::lock_guard<transportMutex> l(c_->t->mu);
  if (c_->terminated) return c_->connErr();
  if (!c_->cfg.enableDatagrams) return ErrDatagramsDisabled;
  size_t max = maxDatagramLocked(c_.get());
  if (max == 0) return ErrDatagramsDisabled;
  if (data.size() > max) return ErrDatagramTooLarge;
  if (c_->dgramOut.size() >= kDatagramQueue)
    return {};  // unreliable: dropped when the queue is full
  c_->dgramOut.emplace_back(data.begin(), data.end());
  // Datagrams are for latency: this thread writes the packet itself instead of handing it to
  // the I/O thread.
  c_->writeByCaller(true);
  return {};
}

base::Result<Bytes> Connection::ReceiveDatagram(const base::Context& ctx) {
  std::unique_lock<transportMutex> l(c_->t->mu);
  auto err = waitLocked(l, c_->dgrams, &ctx, noDeadline,
                        [&] { return c_->terminated || !c_->dgramIn.empty(); });
  if (!c_->dgramIn.empty()) {
    Bytes b = std::move(c_->dgramIn.front());
    c_->dgramIn.pop_front();
    return b;
  }
  if (c_->terminated) return c_->connErr();
  return err;
}

base::Error Connection::CloseWithError(uint64_t code, std::string reason) {
  std::lock_guard<transportMutex> l(c_->t->mu);
  if (!c_->terminated) c_->closeLocal(code, reason);
  return {};
}

const base::Context& Connection::Context() const { return c_->ctx; }
Addr Connection::LocalAddr() const { return c_->local; }

Addr Connection::RemoteAddr() const {
  std::lock_guard<transportMutex> l(c_->t->mu);
  if (c_->conn) {
    const ngtcp2_path* p = ngtcp2_conn_get_path(c_->conn);
    return Addr::FromSockaddr(p->remote.addr, p->remote.addrlen);
  }
  return c_->remote;
}

bool Connection::IsClient() const { return !c_->server; }

ConnectionState Connection::State() const {
  std::lock_guard<transportMutex> l(c_->t->mu);
  ConnectionState s;
  s.negotiatedProtocol = c_->alpn;
  s.peerCertificates = c_->peerCerts;
  s.handshakeComplete = c_->handshakeDone;
  access::setConn(s, c_);
  return s;
}

base::Result<Bytes> ConnectionState::ExportKeyingMaterial(std::string_view label,
                                                          std::optional<ByteView> context,
                                                          size_t length) const {
  if (!conn_) return ErrNotHandshaken;
  std::lock_guard<transportMutex> l(conn_->t->mu);
  if (conn_->terminated || !conn_->session) return conn_->connErr();
  if (!conn_->handshakeDone) return ErrNotHandshaken;
  Bytes out(length);
  int rv =
      gnutls_prf_rfc5705(conn_->session, label.size(), label.data(), context ? context->size() : 0,
                         context ? reinterpret_cast<const char*>(context->data()) : nullptr, length,
                         reinterpret_cast<char*>(out.data()));
  if (rv < 0)
    return base::NewError(std::string("quic: export keying material: ") + gnutls_strerror(rv));
  return out;
}

Stats Connection::Stats() const {
  std::lock_guard<transportMutex> l(c_->t->mu);
  c_->updateStats();
  return c_->lastStats;
}

// Stream

Stream::Stream(std::shared_ptr<streamImpl> s) : s_(std::move(s)) {}
Stream::~Stream() = default;

int64_t Stream::ID() const { return s_->id; }
const base::Context& Stream::Context() const { return s_->ctx; }
std::shared_ptr<Connection> Stream::Conn() const {
  std::lock_guard<transportMutex> l(s_->c->t->mu);
  return s_->c->handle.lock();
}

base::Result<size_t> Stream::Read(base::MutableByteView buf) { return ReadThrough(buf, nullptr); }

base::Result<size_t> Stream::ReadThrough(base::MutableByteView buf, const Take& take) {
  if (buf.empty()) return size_t(0);
  auto& s = *s_;
  std::unique_lock<transportMutex> l(s.c->t->mu);
  if (!take && !s.hand && s.rqBytes == 0 && !s.finReceived && !s.readErr && s.c->conn &&
      !deadlinePassed(s.rdl)) {
    // Nothing to read yet: the I/O thread fills buf itself (see streamImpl::handoff).
    streamImpl::handoff h{buf.data(), buf.size(), 0, nullptr, false};
    base::Waiter w;
    h.w = &w;
    s.n.AddWaiter(&w);
    s.n.waiting++;
    s.hand = &h;
    for (;;) {
      base::TimePoint d = s.rdl.load();
      s.c->t->mu.counts.sleeps++;
      l.unlock();
      {
        std::unique_lock<std::mutex> wl(w.mu);
        if (d == base::TimePoint{}) {
          w.cv.wait(wl, [&] { return w.woken; });
        } else {
          w.cv.wait_until(wl, d, [&] { return w.woken; });
        }
        w.woken = false;
        if (h.done) return h.n;  // the I/O thread no longer touches h or w
      }
      l.lock();
      if (s.hand != &h) {
        // The I/O thread took the hand-off on its way here, and lets go of it (done) only
        // after it let go of the lock: the waiter stays until then.
        l.unlock();
        std::unique_lock<std::mutex> wl(w.mu);
        w.cv.wait(wl, [&] { return h.done; });
        return h.n;
      }
      if (s.rqBytes > 0 || s.finReceived || s.readErr || deadlinePassed(s.rdl) || !s.c->conn) {
        s.hand = nullptr;
        s.n.waiting--;
        s.n.RemoveWaiter(&w);
        break;  // on as below
      }
      s.c->t->mu.counts.idleWakes++;
    }
  }
  // Only while nothing is unread: bytes handed on by the I/O thread must never overtake
  // bytes this thread has still to write.
  if (take && s.rqBytes == 0 && !s.finReceived && !s.readErr) s.take = &take;
  auto err = waitLocked(
      l, s.n, nullptr, [&] { return s.rdl.load(); },
      [&] { return s.rqBytes > 0 || s.finReceived || s.readErr || deadlinePassed(s.rdl); });
  s.take = nullptr;
  if (deadlinePassed(s.rdl)) return base::ErrDeadline;
  if (s.readErr) return s.readErr;
  if (err) return err;
  if (s.rqBytes == 0) {
    s.eofDelivered = true;
    s.dropReceived();  // the emptied chunk goes back to the pool for the next stream
    return base::ErrEOF;
  }
  size_t n = 0;
  while (n < buf.size() && n < s.rqBytes) {
    Bytes& front = s.rq.front();
    size_t k = std::min(buf.size() - n, front.size() - s.rqOff);
    std::memcpy(buf.data() + n, front.data() + s.rqOff, k);
    n += k;
    s.rqOff += k;
    if (s.rqOff == front.size()) {
      // The last chunk stays, emptied, so the next packets reuse its room.
      if (s.rq.size() > 1) {
        s.c->t->giveChunk(s.c->t->recvPool, std::move(front), kRecvChunk, kPooledRecvChunks);
        s.rq.pop_front();
      } else {
        front.clear();
      }
      s.rqOff = 0;
    }
  }
  s.rqBytes -= n;
  if (s.c->conn) {
    ngtcp2_conn_extend_max_stream_offset(s.c->conn, s.id, n);
    ngtcp2_conn_extend_max_offset(s.c->conn, n);
    s.c->consumed(n);
  }
  return n;
}

size_t Stream::Unread() const {
  std::lock_guard<transportMutex> l(s_->c->t->mu);
  return s_->rqBytes;
}

namespace {

// Waits, with the transport's lock held in l, until the stream's send buffer has room, and
// says why a write cannot go on: the stream's write error, its end already queued, the write
// deadline, or the wait's own error.
base::Error waitForSendRoom(std::unique_lock<transportMutex>& l, streamImpl& s) {
  s.writersWaiting++;
  auto err = waitLocked(
      l, s.n, nullptr, [&] { return s.wdl.load(); },
      [&] {
        return s.writeErr || s.finQueued || deadlinePassed(s.wdl) ||
               (s.queued - s.acked) < kStreamSendBuffer;
      });
  s.writersWaiting--;
  if (s.writeErr) return s.writeErr;
  if (s.finQueued) return ErrStreamClosed;
  if (deadlinePassed(s.wdl)) return base::ErrDeadline;
  return err;
}

// Write, and with fin the FIN queued together with the last of data, so that both leave in
// the same packet.
base::Result<size_t> queueWrite(const std::shared_ptr<streamImpl>& sp, ByteView data, bool fin) {
  auto& s = *sp;
  std::unique_lock<transportMutex> l(s.c->t->mu);
  size_t done = 0;
  while (done < data.size() || data.empty()) {
    if (deadlinePassed(s.wdl)) return {done, base::ErrDeadline};
    if (auto err = waitForSendRoom(l, s)) return {done, err};
    if (data.empty()) break;
    size_t room = size_t(kStreamSendBuffer - (s.queued - s.acked));
    size_t k = std::min(room, data.size() - done);
    s.append(data.data() + done, k);
    s.queued += k;
    done += k;
    if (fin && done == data.size()) s.finQueued = true;
    s.c->enqueue(sp, true);
  }
  if (fin && !s.writeErr && !s.finQueued) {
    s.finQueued = true;
    s.c->enqueue(sp, true);
  }
  return done;
}

}  // namespace

base::Result<size_t> Stream::Write(ByteView data) { return queueWrite(s_, data, false); }

base::Result<size_t> Stream::WriteClose(ByteView data) { return queueWrite(s_, data, true); }

base::Result<size_t> Stream::WriteThrough(int fd, const Give& give, size_t limit) {
  auto& s = *s_;
  auto& t = *s.c->t;
  std::unique_lock<transportMutex> l(t.mu);
  if (limit == 0) return size_t(0);
  if (deadlinePassed(s.wdl)) return base::ErrDeadline;
  if (auto err = waitForSendRoom(l, s)) return err;
  if (t.closed) return ErrTransportClosed;
  if (s.src) return base::Wrap(base::ErrInvalid, "quic: the stream's source is taken already");
  streamImpl::source src{fd, &give, limit, 0, {}, false};
  s.src = &src;
  t.sources.push_back(s_);
  // What is there already goes at once, from this thread; then the I/O thread watches fd.
  if (t.pump(s_, true)) {
    t.wake();
    // How the wait ended is read from the source and the stream below.
    (void)waitLocked(
        l, s.n, nullptr, [&] { return s.wdl.load(); },
        [&] { return src.done || s.writeErr || deadlinePassed(s.wdl); });
    t.dropSource(s);
  }
  if (src.err) return {src.n, src.err};
  if (s.writeErr) return {src.n, s.writeErr};
  if (!src.done && deadlinePassed(s.wdl)) return {src.n, base::ErrDeadline};
  if (t.closed && !src.done) return {src.n, ErrTransportClosed};
  return src.n;
}

base::Error Stream::Close() {
  auto& s = *s_;
  std::lock_guard<transportMutex> l(s.c->t->mu);
  if (s.writeErr || s.finQueued) return {};
  s.finQueued = true;
  s.c->enqueue(s_, true);
  return {};
}

namespace {

// Stops the reading of s with code (STOP_SENDING queued in ngtcp2); false when reading had
// ended already and nothing changed. With the transport's lock held.
bool stopReading(streamImpl& s, uint64_t code) {
  if (s.readErr || s.eofDelivered || s.closed || !s.c->conn) return false;
  ngtcp2_conn_shutdown_stream_read(s.c->conn, s.id, code);
  s.dropReceived();
  s.readErr = base::Error(std::make_shared<StreamError>(s.id, code, false));
  s.n.Notify();
  return true;
}

}  // namespace

void Stream::CancelRead(uint64_t code) {
  auto& s = *s_;
  std::lock_guard<transportMutex> l(s.c->t->mu);
  // The frame goes out from this thread while the I/O thread sleeps, instead of waking it.
  if (stopReading(s, code)) s.c->writeByCaller();
}

void Stream::Finish(uint64_t code) {
  auto& s = *s_;
  std::lock_guard<transportMutex> l(s.c->t->mu);
  bool fin = !s.writeErr && !s.finQueued;
  if (fin) s.finQueued = true;
  bool stopped = stopReading(s, code);
  bool queued = fin && s.c->queue(s_);
  if (queued || stopped) s.c->writeByCaller();
}

void Stream::CancelWrite(uint64_t code) {
  auto& s = *s_;
  std::lock_guard<transportMutex> l(s.c->t->mu);
  if (s.writeErr || s.closed || !s.c->conn) return;
  if (s.finSent && s.acked >= s.queued) return;  // everything was delivered already
  ngtcp2_conn_shutdown_stream_write(s.c->conn, s.id, code);
  s.writeErr = base::Error(std::make_shared<StreamError>(s.id, code, false));
  s.n.Notify();
  s.c->markDirty();
}

namespace {

// A deadline takes effect for the calls that start after it was set, which read it under the
// lock they take anyway; only calls that wait on the stream now need waking to look at it
// again. So no lock is taken while nobody waits: the stream's own reader and writer set their
// deadlines between their calls. (The store comes before the look at the waiters, and a
// waiter counts itself before it reads the deadline, so one of the two always sees the other.)
void deadlineSet(streamImpl& s) {
  if (s.n.waiting.load() == 0) return;
  std::lock_guard<transportMutex> l(s.c->t->mu);
  s.n.Notify();
}

}  // namespace

base::Error Stream::SetDeadline(base::TimePoint t) {
  s_->rdl.store(t);
  s_->wdl.store(t);
  deadlineSet(*s_);
  return {};
}

base::Error Stream::SetReadDeadline(base::TimePoint t) {
  s_->rdl.store(t);
  deadlineSet(*s_);
  return {};
}

base::Error Stream::SetWriteDeadline(base::TimePoint t) {
  s_->wdl.store(t);
  deadlineSet(*s_);
  return {};
}

// Convenience constructors

namespace {

// A transport on a new UDP socket bound to addr, owning the socket.
base::Result<std::shared_ptr<Transport>> ownTransport(const Addr& addr) {
  auto [fd, err] = OpenUDPSocket(addr);
  if (err) return err;
  auto [tr, terr] = Transport::New(fd, true);
  if (terr) {
    ::close(fd);
    return terr;
  }
  return tr;
}

}  // namespace

base::Result<Listening> ListenAddr(const Addr& addr, const TLSConfig& tls, const Config& cfg) {
  auto [tr, err] = ownTransport(addr);
  if (err) return err;
  auto [ln, lerr] = tr->Listen(tls, cfg);
  if (lerr) return lerr;  // the transport closes here, on the caller's thread
  return Listening{std::move(tr), std::move(ln)};
}

base::Result<Dialed> DialAddr(const base::Context& ctx, const Addr& addr, const TLSConfig& tls,
                              const Config& cfg) {
  Addr any = addr.IsIPv4() ? Addr::FromBytes(Bytes(4, 0), 0) : Addr::FromBytes(Bytes(16, 0), 0);
  auto [tr, err] = ownTransport(any);
  if (err) return err;
  auto [conn, derr] = tr->Dial(ctx, addr, tls, cfg);
  if (derr) return derr;
  return Dialed{std::move(tr), std::move(conn)};
}

}  // namespace quic
