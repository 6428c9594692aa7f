// The I/O thread of a transport: one loop around the UDP socket that reads in batches
// (recvmmsg, GRO trains), routes packets to connections, runs their timers and writes in GSO
// batches; and closing the transport.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "quic/internal.h"

namespace quic {

void transportImpl::unschedule(connImpl& c) {
  if (!c.timerKeyed) return;
  timers.erase({c.timerKey, &c});
  c.timerKeyed = false;
}

void transportImpl::reschedule() {
  for (auto& c : touched) {
    unschedule(*c);
    if (!conns.count(c)) continue;
    ngtcp2_tstamp e = c->nextTimer();
    if (e == UINT64_MAX) continue;
    c->timerKey = e;
    c->timerKeyed = true;
    timers.emplace(e, c.get());
  }
  touched.clear();
}

void transportImpl::armNext() {
  ngtcp2_tstamp next = UINT64_MAX;
  if (!dirty.empty()) {
    next = 0;
  } else if (!timers.empty()) {
    next = timers.begin()->first;
  }
  if (!conns.empty()) next = std::min<ngtcp2_tstamp>(next, lastSweep + 1000000000ull);
  if (next != armed) arm(next);
}

void transportImpl::remove(const std::shared_ptr<connImpl>& c) {
  unschedule(*c);
  handshakeEnded(*c);
  for (auto& key : c->cids) {
    auto it = cids.find(key);
    if (it != cids.end() && it->second == c) cids.erase(it);
  }
  c->cids.clear();
  conns.erase(c);
}

void transportImpl::sendOne(const Addr& to, const uint8_t* data, size_t len) {
  sendBatch(to, data, len, len, 1);
}

void transportImpl::sendBatch(const Addr& to, const uint8_t* data, size_t total, size_t seg,
                              size_t nseg) {
  for (size_t i = 0; i < nseg; i++) {
    if ((data[i * seg] & 0x40) == 0) stats.sentWithoutFixedBit++;
  }
  stats.packetsSent += nseg;
  stats.sendCalls++;
  outbox& o = callerOutbox;
  if (o.deferring && (o.owner == nullptr || o.owner == &mu)) {
    o.owner = &mu;
    o.fd = fd;
    o.gso = &gso;
    o.batches.push_back(outbox::batch{to, o.buf.size(), total, seg, nseg});
    o.buf.insert(o.buf.end(), data, data + total);
    return;
  }
  std::lock_guard<std::mutex> g(mu.sendMu);
  if (o.owner == &mu) o.send();  // this thread's own earlier packets go first
  sendPackets(fd, gso, to, data, total, seg, nseg);
}

void outbox::send() {
  for (auto& b : batches) sendPackets(fd, *gso, b.to, buf.data() + b.off, b.total, b.seg, b.nseg);
  batches.clear();
  // A caller's write is a few packets; what a large one needed is not kept.
  if (buf.capacity() > (1u << 20)) Bytes().swap(buf);
  buf.clear();
  owner = nullptr;
}

void sendPackets(int fd, std::atomic<bool>& gso, const Addr& to, const uint8_t* data,
                 size_t total, size_t seg, size_t nseg) {
  iovec iov{const_cast<uint8_t*>(data), total};
  msghdr m{};
  m.msg_name = const_cast<sockaddr*>(to.sa());
  m.msg_namelen = to.len;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  alignas(cmsghdr) uint8_t ctl[CMSG_SPACE(sizeof(uint16_t))];
  if (nseg > 1) {
    std::memset(ctl, 0, sizeof(ctl));
    m.msg_control = ctl;
    m.msg_controllen = sizeof(ctl);
    cmsghdr* cm = CMSG_FIRSTHDR(&m);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t s16 = uint16_t(seg);
    std::memcpy(CMSG_DATA(cm), &s16, sizeof(s16));
  }
  for (int attempt = 0; attempt < 50; attempt++) {
    ssize_t r = sendmsg(fd, &m, 0);
    if (r >= 0) return;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 1);
      continue;
    }
    if (nseg > 1 && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP)) {
      // The kernel or device does not take UDP_SEGMENT: send the segments one by one.
      gso = false;
      for (size_t i = 0; i < nseg; i++) {
        size_t len = std::min(seg, total - i * seg);
        sendto(fd, data + i * seg, len, 0, to.sa(), to.len);
      }
    }
    return;  // other errors (unreachable, ...) drop the packet; QUIC recovers
  }
}

void transportImpl::handlePacket(const uint8_t* data, size_t len, const Addr& from,
                                 ngtcp2_tstamp ts) {
  if (len == 0) return;
  if ((data[0] & 0xc0) == 0) {
    stats.nonQUICReceived++;
    if (nonQUIC.size() >= kNonQUICQueue) {
      stats.nonQUICDropped++;
      return;
    }
    nonQUIC.emplace_back(Bytes(data, data + len), from);
    nonQUICn.Notify();
    return;
  }
  stats.packetsReceived++;
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCIDLen) != 0) return;
  auto it = cids.find(cidKey(vc.dcid, vc.dcidlen));
  if (it != cids.end()) {
    auto c = it->second;  // keep it alive through the call
    c->read(data, len, from, ts);
    touched.push_back(c);
    return;
  }
  if ((data[0] & 0x80) && listener && !listener->closed) accept(data, len, from, ts);
}

namespace {

// The source a handshake counts against: the IPv4 address, or the /64 of an IPv6 one (one
// host's whole share of addresses).
std::string sourceKey(const Addr& from) {
  Bytes ip = from.Unmapped().IP();
  if (ip.size() == 16) ip.resize(8);
  return std::string(ip.begin(), ip.end());
}

}  // namespace

// A packet for no known connection that may open one. The listener bounds the handshakes
// under way, in all and per source, and shares them out fairly:
// - from half the cap on, and whenever its source or the listener is full, a client must first
//   come back with the token of a Retry, which proves it receives at the address it sends from
//   (a flood from made-up or silent addresses never does);
// - a client that did prove it takes the place of the oldest handshake of its source when that
//   source holds its share, and of the oldest of all when the listener is full. So one source
//   that completes Retries and then goes silent holds at most its share, and cannot keep a
//   real client out even with many addresses: each new client's handshake runs to its end
//   before that many newer proven ones have arrived.
// Retry tokens are sealed with this transport's own key and name the client's address and its
// first destination ID.
void transportImpl::accept(const uint8_t* data, size_t len, const Addr& from, ngtcp2_tstamp ts) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0 || hd.type != NGTCP2_PKT_INITIAL) return;
  size_t cap = size_t(std::max(listener->cfg.maxPendingHandshakes, 1));
  size_t perSource = size_t(std::max(listener->cfg.maxPendingHandshakesPerSource, 1));
  ngtcp2_cid odcid;
  bool validated = false;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, retrySecret,
                                         sizeof(retrySecret), hd.version, from.sa(), from.len,
                                         &hd.dcid, toNs(kRetryTokenLifetime), ts) != 0) {
      stats.initialsDropped++;
      return;
    }
    validated = true;
  }
  std::string source = sourceKey(from);
  auto counted = pendingBySource.find(source);
  size_t ofSource = counted == pendingBySource.end() ? 0 : counted->second;
  bool sourceFull = ofSource >= perSource;
  bool full = pendingHandshakes >= cap;
  if (!validated && (full || sourceFull || pendingHandshakes >= cap / 2)) {
    sendRetry(hd, from, ts);
    return;
  }
  if (sourceFull || full) {
    connImpl* oldest = nullptr;
    for (auto& [seq, pc] : pendingOrder) {
      if (!sourceFull || pc->pendingSource == source) {
        oldest = pc;
        break;
      }
    }
    if (oldest) evictPending(*oldest);
  }
  auto c = std::make_shared<connImpl>();
  c->t = shared_from_this();
  c->server = true;
  c->tls = listener->tls;
  c->cfg = listener->cfg;
  c->cred = listener->cred;
  c->local = local;
  c->listener = listener;
  auto [cctx, ccancel] = base::WithCancelCause(base::Background());
  c->ctx = cctx;
  c->cancel = ccancel;
  if (c->initServer(hd, from, validated ? &odcid : nullptr)) {
    ccancel(ErrTransportClosed);
    return;
  }
  for (auto& key : c->cids) cids[key] = c;
  conns.insert(c);
  c->pendingCounted = true;
  c->pendingSeq = nextPendingSeq++;
  c->pendingSource = std::move(source);
  pendingOrder.emplace(c->pendingSeq, c.get());
  pendingBySource[c->pendingSource]++;
  pendingHandshakes++;
  stats.peakPendingHandshakes = std::max<uint64_t>(stats.peakPendingHandshakes, pendingHandshakes);
  c->read(data, len, from, ts);
  touched.push_back(c);
}

void transportImpl::evictPending(connImpl& c) {
  stats.handshakesReplaced++;
  auto self = c.shared_from_this();  // kept alive through its removal
  if (!c.terminated) {
    c.terminate(base::Error(std::make_shared<HandshakeTimeoutError>()));
  }
  if (c.closing) c.closing = false;
  remove(self);
}

void transportImpl::sendRetry(const ngtcp2_pkt_hd& hd, const Addr& from, ngtcp2_tstamp ts) {
  ngtcp2_cid scid;
  scid.datalen = kCIDLen;
  randomBytes(scid.data, scid.datalen);
  uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  ngtcp2_ssize tn =
      ngtcp2_crypto_generate_retry_token(token, retrySecret, sizeof(retrySecret), hd.version,
                                         from.sa(), from.len, &scid, &hd.dcid, ts);
  if (tn < 0) return;
  uint8_t buf[256];
  ngtcp2_ssize n = ngtcp2_crypto_write_retry(buf, sizeof(buf), hd.version, &hd.scid, &scid,
                                             &hd.dcid, token, size_t(tn));
  if (n < 0) return;
  stats.retriesSent++;
  sendOne(from, buf, size_t(n));
}

void transportImpl::handshakeEnded(connImpl& c) {
  if (!c.pendingCounted) return;
  c.pendingCounted = false;
  pendingHandshakes--;
  pendingOrder.erase(c.pendingSeq);
  auto it = pendingBySource.find(c.pendingSource);
  if (it != pendingBySource.end() && --it->second == 0) pendingBySource.erase(it);
}

int transportImpl::receive() {
  for (size_t i = 0; i < kRecvBatch; i++) {
    rxiov[i] = iovec{rxbuf.data() + i * kRecvBufSize, kRecvBufSize};
    msghdr& h = rxmsg[i].msg_hdr;
    h = msghdr{};
    h.msg_name = &rxaddr[i];
    h.msg_namelen = sizeof(sockaddr_storage);
    h.msg_iov = &rxiov[i];
    h.msg_iovlen = 1;
    h.msg_control = rxctl[i].data();
    h.msg_controllen = rxctl[i].size();
  }
  return recvmmsg(fd, rxmsg.data(), kRecvBatch, MSG_DONTWAIT, nullptr);
}

void transportImpl::readPackets(ngtcp2_tstamp ts, int n) {
  for (size_t round = 0; round < kRecvRounds; round++) {
    if (round > 0) n = receive();
    stats.recvCalls++;
    if (n <= 0) return;
    for (int i = 0; i < n; i++) {
      msghdr& h = rxmsg[i].msg_hdr;
      size_t len = rxmsg[i].msg_len;
      size_t seg = len;
      for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(&h, cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          int g = 0;
          std::memcpy(&g, CMSG_DATA(cm), sizeof(g));
          if (g > 0) seg = size_t(g);
        }
      }
      Addr from = Addr::FromSockaddr(reinterpret_cast<sockaddr*>(&rxaddr[i]), h.msg_namelen);
      const uint8_t* p = rxbuf.data() + size_t(i) * kRecvBufSize;
      for (size_t o = 0; o < len; o += seg) handlePacket(p + o, std::min(seg, len - o), from, ts);
    }
    if (size_t(n) < kRecvBatch) return;
  }
}

void transportImpl::dropSource(streamImpl& s) {
  if (!s.src) return;
  s.src = nullptr;
  for (auto it = sources.begin(); it != sources.end(); ++it) {
    if (it->get() == &s) {
      sources.erase(it);
      break;
    }
  }
}

bool transportImpl::pump(const std::shared_ptr<streamImpl>& sp, bool byCaller) {
  streamImpl& s = *sp;
  streamImpl::source* src = s.src;
  if (!src) return false;
  auto letGo = [&] {
    src->done = true;
    dropSource(s);
    if (!byCaller) s.c->wakeStream(sp);
    return false;
  };
  if (s.writeErr || s.finQueued || s.closed || !s.c->conn || s.c->terminated) return letGo();
  uint64_t room = kStreamSendBuffer - std::min(kStreamSendBuffer, s.queued - s.acked);
  size_t want = size_t(std::min<uint64_t>({pumpBuf.size(), src->limit - src->n, room}));
  // Too little left of the limit or the send buffer for a read worth making (a framing give
  // may need more than a few bytes for anything at all): the caller goes on.
  if (want < kRelayMinRead) return letGo();
  auto [n, err] = (*src->give)(base::MutableByteView(pumpBuf.data(), want));
  n = std::min(n, want);
  if (n > 0) {
    s.append(pumpBuf.data(), n);
    s.queued += n;
    src->n += n;
    s.c->enqueue(sp, byCaller);
  }
  if (err) {
    src->err = err;
    return letGo();
  }
  if (n == want) return letGo();  // a run of bytes, or the limit or the send buffer reached
  return true;
}

void transportImpl::wakes::give() {
  for (auto& [h, w] : hands) {
    std::lock_guard<std::mutex> wl(w->mu);
    h->done = true;  // the last touch of h: the reader may return once it sees this
    w->woken = true;
    w->cv.notify_all();
  }
  for (auto& s : streams) s->n.Notify();
  for (size_t i = 0; i < conns.size(); i++) conns[i]->accepted.NotifySome(accepts[i]);
}

void transportImpl::arm(ngtcp2_tstamp ts) {
  armed = ts;
  itimerspec its{};
  if (ts != UINT64_MAX) {
    // steady_clock is CLOCK_MONOTONIC; a time already past (0 too) fires at once.
    ts = std::max<ngtcp2_tstamp>(ts, 1);
    its.it_value.tv_sec = time_t(ts / 1000000000ull);
    its.it_value.tv_nsec = long(ts % 1000000000ull);
  }
  timerfd_settime(timerfd, TFD_TIMER_ABSTIME, &its, nullptr);
}

void transportImpl::run() {
  // This thread's packets, too, leave once it has let go of the lock, before it sleeps.
  callerOutbox.deferring = true;
  std::unique_lock<transportMutex> l(mu);
  while (!closed) {
    ngtcp2_tstamp now = nowTs();
    if (now - lastSweep >= 1000000000ull) {
      lastSweep = now;
      touched.insert(touched.end(), conns.begin(), conns.end());
    }
    reschedule();
    std::vector<std::shared_ptr<connImpl>> due;
    while (!timers.empty() && timers.begin()->first <= now) {
      connImpl* c = timers.begin()->second;
      unschedule(*c);
      due.push_back(c->shared_from_this());
    }
    for (auto& c : due) {
      c->onExpiry(now);
      touched.push_back(c);
    }
    auto work = std::move(dirty);
    dirty.clear();
    for (auto& c : work) {
      c->dirty = false;
      c->flush(now);
      touched.push_back(c);
    }
    reschedule();
    armNext();
    pollfds.resize(3 + sources.size());
    pollfds[0] = {fd, POLLIN, 0};
    pollfds[1] = {evfd, POLLIN, 0};
    pollfds[2] = {timerfd, POLLIN, 0};
    polledSources = sources;
    for (size_t i = 0; i < sources.size(); i++) pollfds[3 + i] = {sources[i]->src->fd, POLLIN, 0};
    ngtcp2_tstamp spinTo = dirty.empty() && !sources.empty() ? spinUntil : 0;
    spinUntil = 0;
    roundWakes.clear();  // the last round's, given by now
    takeWakes(roundWakes);
    polling = true;
    l.unlock();
    roundWakes.give();  // a woken reader finds the lock free
    pollfd* fds = pollfds.data();
    nfds_t nfds = nfds_t(pollfds.size());
    int r = 0;
    if (spinTo > 0) {
      // An answer is due on a relay's source: look for it a while rather than sleep at once.
      timespec zero{};
      do {
        r = ppoll(fds, nfds, &zero, nullptr);
      } while (r == 0 && nowTs() < spinTo);
    }
    if (r == 0) r = ppoll(fds, nfds, nullptr, nullptr);
    // The descriptors are read before the lock is taken again, so that the lock's other users
    // wait for none of these system calls: the eventfd and the timer are drained, and the
    // first batch of packets is taken from the socket.
    bool woken = r > 0 && (fds[1].revents & POLLIN);
    bool timer = r > 0 && (fds[2].revents & POLLIN);
    bool readable = r > 0 && (fds[0].revents & (POLLIN | POLLERR));
    uint64_t v;
    if (woken) {
      ssize_t rr = ::read(evfd, &v, sizeof(v));
      (void)rr;
    }
    if (timer) {
      ssize_t rr = ::read(timerfd, &v, sizeof(v));
      (void)rr;
    }
    int got = readable ? receive() : 0;
    l.lock();
    polling = false;
    stats.ioRounds++;
    if (r <= 0) {
      polledSources.clear();
      continue;
    }
    for (size_t i = 0; i < polledSources.size(); i++) {
      auto& s = polledSources[i];
      if (fds[3 + i].revents && s->src && s->src->fd == fds[3 + i].fd) pump(s, false);
    }
    polledSources.clear();
    // A call that finds the thread awake from here on needs no eventfd (see wake).
    if (woken) wakePending = false;
    if (timer) armed = UINT64_MAX;  // fired; the loop sets it again
    if (readable) readPackets(nowTs(), got);
  }
  roundWakes.clear();  // its streams hold their connections, and those this transport
}

base::Error transportImpl::close() {
  {
    std::unique_lock<transportMutex> l(mu);
    if (closed) return {};
    closed = true;
    std::vector<std::shared_ptr<connImpl>> all(conns.begin(), conns.end());
    for (auto& c : all) {
      if (!c->terminated) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
        c->closeWith(ccerr, ErrTransportClosed);
      }
      c->closing = false;
      c->terminate(ErrTransportClosed);
      remove(c);
    }
    conns.clear();
    timers.clear();
    touched.clear();
    cids.clear();
    dirty.clear();
    for (auto& s : sources) {
      s->src->done = true;
      s->src = nullptr;
      s->n.Notify();
    }
    sources.clear();
    if (listener) {
      listener->closed = true;
      listener->q.Close();
    }
    nonQUICn.Notify();
    notifyReadable();  // also lets go of the streams it holds
    wake();
  }
  // Never called on the I/O thread: transports are closed by their owners, on their threads.
  if (thread.joinable()) thread.join();
  // A caller that wrote packets before the close may still be sending them.
  { std::lock_guard<std::mutex> g(mu.sendMu); }
  if (closeFd && fd >= 0) ::close(fd);
  fd = -1;
  // Connections waiting in the listener's queue are already terminated above.
  std::shared_ptr<Listener::state> ls;
  {
    std::lock_guard<transportMutex> l(mu);
    ls = std::move(listener);
  }
  if (ls) {
    while (ls->q.TryRecv()) {
    }
  }
  return {};
}

}  // namespace quic
