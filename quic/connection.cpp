// ngtcp2 for a connection: setup, the library's callbacks, and the connection's events (reading
// a packet, timers, writing, closing), all with the transport's lock held.
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>

#include "quic/internal.h"

namespace quic {

namespace {

bool isLoopback(const Addr& a) {
  Addr u = a.Unmapped();
  Bytes ip = u.IP();
  if (ip.size() == 4) return ip[0] == 127;
  static const uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.size() == 16 && std::equal(ip.begin(), ip.end(), one);
}

// The connection whose packet is being decrypted on this thread (for the STOP_SENDING scan).
thread_local connImpl* tlsReading = nullptr;
// The connection writing packets on this thread (for the ACK bookkeeping of holdAck).
thread_local connImpl* tlsWriting = nullptr;

const ngtcp2_callbacks& callbacks() {
  static const ngtcp2_callbacks cb = [] {
    ngtcp2_callbacks c{};
    c.client_initial = ngtcp2_crypto_client_initial_cb;
    c.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    c.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    c.encrypt = connImpl::onEncrypt;
    c.decrypt = connImpl::onDecrypt;
    c.hp_mask = ngtcp2_crypto_hp_mask_cb;
    c.recv_retry = ngtcp2_crypto_recv_retry_cb;
    c.update_key = ngtcp2_crypto_update_key_cb;
    c.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    c.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    c.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    c.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    c.recv_stream_data = connImpl::onRecvStreamData;
    c.acked_stream_data_offset = connImpl::onAcked;
    c.stream_open = connImpl::onStreamOpen;
    c.stream_close = connImpl::onStreamClose;
    c.stream_reset = connImpl::onStreamReset;
    c.extend_max_local_streams_bidi = connImpl::onExtendStreams;
    c.extend_max_stream_data = connImpl::onExtendStreamData;
    c.rand = connImpl::onRand;
    c.get_new_connection_id = connImpl::onNewCID;
    c.remove_connection_id = connImpl::onRemoveCID;
    c.handshake_completed = connImpl::onHandshakeCompleted;
    c.handshake_confirmed = connImpl::onHandshakeConfirmed;
    c.recv_datagram = connImpl::onRecvDatagram;
    return c;
  }();
  return cb;
}

}  // namespace

void connImpl::fillParams(ngtcp2_settings& s, ngtcp2_transport_params& p) {
  ngtcp2_settings_default(&s);
  s.initial_ts = nowTs();
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  s.handshake_timeout = toNs(cfg.handshakeIdleTimeout);
  s.max_window = cfg.maxConnectionReceiveWindow;
  s.max_stream_window = cfg.maxStreamReceiveWindow;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = cfg.initialStreamReceiveWindow;
  p.initial_max_stream_data_bidi_remote = cfg.initialStreamReceiveWindow;
  p.initial_max_stream_data_uni = cfg.initialStreamReceiveWindow;
  p.initial_max_data = cfg.initialConnectionReceiveWindow;
  p.initial_max_streams_bidi = uint64_t(std::max<int64_t>(cfg.maxIncomingStreams, 0));
  p.initial_max_streams_uni = uint64_t(std::max<int64_t>(cfg.maxIncomingUniStreams, 0));
  p.max_idle_timeout = toNs(cfg.maxIdleTimeout);
  p.max_datagram_frame_size = cfg.enableDatagrams ? 65535 : 0;
  p.grease_quic_bit = 0;
  if (cfg.loopbackPackets && isLoopback(remote)) {
    // The path never leaves this machine: packets take the loopback interface's size from the
    // start instead of the network's (path-MTU discovery still runs and reports what it finds).
    maxPacket = kLoopbackPacket;
    s.max_tx_udp_payload_size = kLoopbackPacket;
    s.no_tx_udp_payload_size_shaping = 1;
  }
}

base::Error connImpl::initClient(const Addr& to) {
  remote = to;
  ngtcp2_cid dcid, scid;
  dcid.datalen = kCIDLen;
  randomBytes(dcid.data, dcid.datalen);
  scid.datalen = kCIDLen;
  randomBytes(scid.data, scid.datalen);
  ngtcp2_path path{{const_cast<sockaddr*>(local.sa()), local.len},
                   {const_cast<sockaddr*>(remote.sa()), remote.len},
                   nullptr};
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  fillParams(s, p);
  int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks(), &s,
                                  &p, nullptr, this);
  if (rv != 0) return ngErr("client", rv);
  if (cfg.keepAlivePeriod > base::Duration::zero()) {
    ngtcp2_conn_set_keep_alive_timeout(conn, toNs(cfg.keepAlivePeriod));
  }
  cids.push_back(cidKey(scid.data, scid.datalen));
  return initTLS();
}

base::Error connImpl::initServer(const ngtcp2_pkt_hd& hd, const Addr& from,
                                 const ngtcp2_cid* odcid) {
  remote = from;
  ngtcp2_cid scid;
  scid.datalen = kCIDLen;
  randomBytes(scid.data, scid.datalen);
  ngtcp2_path path{{const_cast<sockaddr*>(local.sa()), local.len},
                   {const_cast<sockaddr*>(remote.sa()), remote.len},
                   nullptr};
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  fillParams(s, p);
  if (odcid) {
    // The client came back with our Retry token: its address is proven, and the transport
    // parameters name both the first destination ID and the Retry's.
    p.original_dcid = *odcid;
    p.retry_scid = hd.dcid;
    p.retry_scid_present = 1;
    s.token = hd.token;
  } else {
    p.original_dcid = hd.dcid;
  }
  int rv = ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &callbacks(), &s, &p,
                                  nullptr, this);
  if (rv != 0) return ngErr("server", rv);
  if (cfg.keepAlivePeriod > base::Duration::zero()) {
    ngtcp2_conn_set_keep_alive_timeout(conn, toNs(cfg.keepAlivePeriod));
  }
  cids.push_back(cidKey(scid.data, scid.datalen));
  cids.push_back(cidKey(hd.dcid.data, hd.dcid.datalen));
  return initTLS();
}

void streamImpl::freeAcked() {
  while (!sq.empty() && sqBase + sq.front().size() <= acked && (sq.size() > 1 || acked == queued)) {
    sqBase += sq.front().size();
    c->t->giveChunk(c->t->sendPool, std::move(sq.front()), kSendChunk, kPooledSendChunks);
    sq.pop_front();
  }
}

void streamImpl::append(const uint8_t* p, size_t n) {
  while (n > 0) {
    if (sq.empty() || sq.back().size() == sq.back().capacity()) {
      // A pooled chunk when there is one; a write of some size gets a full chunk (which goes
      // back to the pool once acknowledged), a small one a small chunk.
      Bytes b = c->t->takeChunk(c->t->sendPool);
      if (b.capacity() == 0)
        b.reserve(n >= kSendChunk / 16 ? kSendChunk : std::max(n, kMinSendChunk));
      sq.push_back(std::move(b));
    }
    Bytes& back = sq.back();
    size_t k = std::min(n, back.capacity() - back.size());
    back.insert(back.end(), p, p + k);
    p += k;
    n -= k;
  }
}

void streamImpl::dropSendQueue() {
  for (auto& b : sq) c->t->giveChunk(c->t->sendPool, std::move(b), kSendChunk, kPooledSendChunks);
  sq.clear();
}

void streamImpl::dropReceived() {
  if (rqBytes > 0 && c->conn) {
    ngtcp2_conn_extend_max_stream_offset(c->conn, id, rqBytes);
    ngtcp2_conn_extend_max_offset(c->conn, rqBytes);
  }
  for (auto& b : rq) c->t->giveChunk(c->t->recvPool, std::move(b), kRecvChunk, kPooledRecvChunks);
  rq.clear();
  rqOff = 0;
  rqBytes = 0;
}

std::shared_ptr<streamImpl> connImpl::newStream(int64_t id) {
  auto s = std::make_shared<streamImpl>();
  s->c = shared_from_this();
  s->id = id;
  auto [sctx, scancel] = base::WithCancel(ctx);
  s->ctx = sctx;
  s->cancel = scancel;
  streams[id] = s;
  return s;
}

int connImpl::onRecvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t,
                               const uint8_t* data, size_t len, void* ud, void* sud) {
  auto* s = static_cast<streamImpl*>(sud);
  if (!s) return 0;
  if (s->readErr) {  // reading was cancelled: give the credit straight back
    if (len) {
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      ngtcp2_conn_extend_max_offset(conn, len);
    }
    return 0;
  }
  if (len && s->take) {
    // The reader is waiting with nothing unread: the bytes go straight on from this thread,
    // which saves waking it. What the taker leaves stays for the reader.
    size_t k = std::min((*s->take)(ByteView(data, len)), len);
    if (k > 0) {
      ngtcp2_conn_extend_max_stream_offset(conn, id, k);
      ngtcp2_conn_extend_max_offset(conn, k);
      data += k;
      len -= k;
      // A relay in an exchange: its local program's answer is read before the loop sleeps.
      if (s->src && k <= kRelaySpinBelow) {
        static_cast<connImpl*>(ud)->t->spinUntil = nowTs() + kRelaySpin;
      }
    }
    if (len > 0) s->take = nullptr;
    if (len == 0 && !(flags & NGTCP2_STREAM_DATA_FLAG_FIN)) return 0;
  }
  if (len && s->hand && s->hand->n < s->hand->cap) {
    // A Read waits with nothing unread: the bytes go into its buffer (see notifyReadable).
    auto* h = s->hand;
    size_t k = std::min(len, h->cap - h->n);
    std::memcpy(h->buf + h->n, data, k);
    h->n += k;
    data += k;
    len -= k;
    ngtcp2_conn_extend_max_stream_offset(conn, id, k);
    ngtcp2_conn_extend_max_offset(conn, k);
    static_cast<connImpl*>(ud)->consumed(k);
  }
  if (len) {
    if (s->rq.empty() || s->rq.back().capacity() - s->rq.back().size() < len) {
      auto* t = static_cast<connImpl*>(ud)->t.get();
      Bytes b = len <= kRecvChunk ? t->takeChunk(t->recvPool) : Bytes();
      if (b.capacity() == 0) b.reserve(std::max(len, kRecvChunk));
      s->rq.push_back(std::move(b));
    }
    s->rq.back().insert(s->rq.back().end(), data, data + len);
    s->rqBytes += len;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->finReceived = true;
  if (!s->notifyQueued) {
    auto* c = static_cast<connImpl*>(ud);
    auto it = c->streams.find(id);
    if (it != c->streams.end()) {
      s->notifyQueued = true;
      c->t->readable.push_back(it->second);
    }
  }
  return 0;
}

void connImpl::consumed(uint64_t n) {
  // The I/O thread writes after the packets it reads, window updates included (a packet whose
  // ACK is held waits at most kAckHold); it needs a wake from a reader only when the peer may
  // be stalled on flow control. A stalled peer has filled a whole window, which is at least
  // four times this step, so the update goes out at the latest a quarter window after the
  // stall.
  consumedUnannounced += n;
  uint64_t step = std::min(cfg.initialStreamReceiveWindow, cfg.initialConnectionReceiveWindow) / 4;
  if (consumedUnannounced >= std::max<uint64_t>(step, 1)) {
    consumedUnannounced = 0;
    writeByCaller();
  }
}

void connImpl::wakeStream(const std::shared_ptr<streamImpl>& s) {
  // The I/O thread alone sees polling cleared while it holds the lock.
  if (t->polling || t->closed) {
    s->n.Notify();
  } else if (!s->notifyQueued) {
    s->notifyQueued = true;
    t->readable.push_back(s);
  }
}

void connImpl::wakeStream(int64_t id, streamImpl& s) {
  auto it = streams.find(id);
  if (it != streams.end()) {
    wakeStream(it->second);
  } else {
    s.n.Notify();
  }
}

int connImpl::onAcked(ngtcp2_conn*, int64_t, uint64_t offset, uint64_t len, void*, void* sud) {
  auto* s = static_cast<streamImpl*>(sud);
  if (!s) return 0;
  s->acked = std::max(s->acked, offset + len);
  s->freeAcked();
  // A blocked writer is woken once half the send buffer is free, not on every ACK.
  if (s->writersWaiting > 0 && s->queued - s->acked <= kStreamSendBuffer / 2) s->n.Notify();
  return 0;
}

int connImpl::onStreamOpen(ngtcp2_conn* conn, int64_t id, void* ud) {
  auto* c = static_cast<connImpl*>(ud);
  if (id & 0x02) return 0;  // unidirectional streams are not handed out
  auto s = c->newStream(id);
  ngtcp2_conn_set_stream_user_data(conn, id, s.get());
  s->unaccepted = true;
  c->incoming.push_back(s);
  if (c->t->polling || c->t->closed) {
    c->accepted.NotifySome(c->incoming.size());
  } else if (!c->acceptQueued) {
    c->acceptQueued = true;
    c->t->acceptable.push_back(c->shared_from_this());
  }
  return 0;
}

int connImpl::onStreamClose(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t code, void* ud,
                            void* sud) {
  auto* c = static_cast<connImpl*>(ud);
  auto* s = static_cast<streamImpl*>(sud);
  bool remoteBidi = (id & 0x02) == 0 && (bool(id & 0x01) == !c->server);
  // A peer stream that closes before the application accepted it keeps taking its place in
  // the stream limit until it is accepted: otherwise a peer opening and resetting streams
  // would queue them here without end.
  if (remoteBidi && s && s->unaccepted) {
    s->creditOwed = true;
  } else if (remoteBidi) {
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    c->creditDue = true;
  }
  if (!s) return 0;
  s->closed = true;
  bool appCode = flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET;
  if (!s->readErr && !s->finReceived) {
    s->readErr = base::Error(std::make_shared<StreamError>(id, appCode ? code : 0, true));
  }
  if (!s->writeErr && (s->acked < s->queued || (s->finQueued && !s->finSent))) {
    s->writeErr = base::Error(std::make_shared<StreamError>(id, appCode ? code : 0, true));
  }
  s->inSendq = false;
  auto it = std::find_if(c->sendq.begin(), c->sendq.end(), [&](auto& p) { return p.get() == s; });
  if (it != c->sendq.end()) c->sendq.erase(it);
  s->dropSendQueue();
  if (s->cancel) s->cancel();
  c->wakeStream(id, *s);
  c->streams.erase(id);  // s may be gone after this line
  return 0;
}

int connImpl::onStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud,
                            void* sud) {
  auto* c = static_cast<connImpl*>(ud);
  auto* s = static_cast<streamImpl*>(sud);
  if (!s) return 0;
  if (!s->readErr) {
    s->dropReceived();
    s->readErr = base::Error(std::make_shared<StreamError>(id, code, true));
  }
  c->wakeStream(id, *s);
  return 0;
}

int connImpl::onExtendStreams(ngtcp2_conn* conn, uint64_t, void* ud) {
  static_cast<connImpl*>(ud)->credit.NotifySome(ngtcp2_conn_get_streams_bidi_left(conn));
  return 0;
}

int connImpl::onExtendStreamData(ngtcp2_conn*, int64_t, uint64_t, void* ud, void* sud) {
  auto* c = static_cast<connImpl*>(ud);
  auto* s = static_cast<streamImpl*>(sud);
  if (s && s->blocked) {
    s->blocked = false;
    auto it = c->streams.find(s->id);
    if (it != c->streams.end()) c->enqueue(it->second);
  }
  return 0;
}

void connImpl::onRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randomBytes(dest, len); }

int connImpl::onNewCID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  auto* c = static_cast<connImpl*>(ud);
  cid->datalen = cidlen;
  randomBytes(cid->data, cidlen);
  randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  std::string key = cidKey(cid->data, cidlen);
  c->cids.push_back(key);
  c->t->cids[key] = c->shared_from_this();
  return 0;
}

int connImpl::onRemoveCID(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = static_cast<connImpl*>(ud);
  std::string key = cidKey(cid->data, cid->datalen);
  auto it = c->t->cids.find(key);
  if (it != c->t->cids.end() && it->second.get() == c) c->t->cids.erase(it);
  c->cids.erase(std::remove(c->cids.begin(), c->cids.end(), key), c->cids.end());
  return 0;
}

int connImpl::onHandshakeCompleted(ngtcp2_conn*, void* ud) {
  auto* c = static_cast<connImpl*>(ud);
  c->handshakeDone = true;
  c->t->handshakeEnded(*c);
  c->cacheHandshake();
  c->n.Notify();
  c->credit.Notify();  // the peer's transport parameters give the first stream credit
  return 0;
}

int connImpl::onHandshakeConfirmed(ngtcp2_conn*, void* ud) {
  auto* c = static_cast<connImpl*>(ud);
  c->confirmed = true;
  c->n.Notify();
  return 0;
}

int connImpl::onRecvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* ud) {
  auto* c = static_cast<connImpl*>(ud);
  if (c->dgramIn.size() < kDatagramQueue) {
    c->dgramIn.emplace_back(data, data + len);
    c->dgrams.Notify();
  }
  return 0;
}

// ngtcp2 0.12 has no callback for a received STOP_SENDING; its frames are read from the
// decrypted 1-RTT payload instead (the library itself answers with RESET_STREAM). The same
// look tells holdAck what the packet carries and whether it came in order.
int connImpl::onDecrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead,
                        const ngtcp2_crypto_aead_ctx* actx, const uint8_t* ct, size_t ctlen,
                        const uint8_t* nonce, size_t noncelen, const uint8_t* ad, size_t adlen) {
  int rv = ngtcp2_crypto_decrypt_cb(dest, aead, actx, ct, ctlen, nonce, noncelen, ad, adlen);
  if (rv != 0) return rv;
  connImpl* c = tlsReading;
  if (c && adlen > 0 && (ad[0] & 0x80) == 0 && ctlen >= aead->max_overhead) {
    size_t n = ctlen - aead->max_overhead;
    c->in = readPayload(dest, n,
                        [c](int64_t id, uint64_t code) { c->stopsSeen.emplace_back(id, code); });
    c->inSeen = true;
    // The header ends with the packet number, 1 to 4 bytes as its first byte says.
    size_t pnLen = size_t(ad[0] & 0x03) + 1;
    if (adlen > pnLen) {
      uint64_t truncated = 0;
      for (size_t i = adlen - pnLen; i < adlen; i++) truncated = (truncated << 8) | ad[i];
      int64_t pn = decodePacketNumber(c->largestPN, truncated, unsigned(pnLen * 8));
      c->inOrder = c->largestPN < 0 || pn == c->largestPN + 1;
      c->largestPN = std::max(c->largestPN, pn);
    } else {
      c->inOrder = false;
    }
  }
  return 0;
}

// Sees what each 1-RTT packet written carries before it is sealed (in place).
int connImpl::onEncrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead,
                        const ngtcp2_crypto_aead_ctx* actx, const uint8_t* plaintext,
                        size_t plaintextlen, const uint8_t* nonce, size_t noncelen,
                        const uint8_t* ad, size_t adlen) {
  connImpl* c = tlsWriting;
  if (c && adlen > 0 && (ad[0] & 0x80) == 0) {
    payloadKinds k = kindsOf(plaintext, plaintextlen);
    if (k.ack) {
      c->ackOwed = 0;
      c->ackHold = 0;
    }
    if (k.data) c->answered = true;
  }
  return ngtcp2_crypto_encrypt_cb(dest, aead, actx, plaintext, plaintextlen, nonce, noncelen, ad,
                                  adlen);
}

void connImpl::cacheHandshake() {
  if (!session) return;
  // alpn was set by the extension handler.
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  peerCerts.clear();
  for (unsigned i = 0; certs && i < n; i++)
    peerCerts.emplace_back(certs[i].data, certs[i].data + certs[i].size);
}

// Connection events (I/O thread or user threads, always with mu held)

void connImpl::markDirty() {
  if (terminated || dirty) return;
  dirty = true;
  t->dirty.push_back(shared_from_this());
  t->wake();
}

bool connImpl::queue(const std::shared_ptr<streamImpl>& s) {
  if (s->inSendq || s->blocked || s->closed || !s->hasPending()) return false;
  s->inSendq = true;
  sendq.push_back(s);
  return true;
}

void connImpl::enqueue(const std::shared_ptr<streamImpl>& s, bool byCaller) {
  if (!queue(s)) return;
  if (byCaller) {
    writeByCaller();
  } else {
    markDirty();
  }
}

void connImpl::writeByCaller(bool always) {
  if (terminated) return;
  // With other threads queued for the lock (many streams writing at once), the I/O thread
  // writes: one round of its writes packs what they all queued meanwhile into shared packets,
  // where each of them would otherwise send packets of its own while holding the lock.
  if (!always && (!t->polling || dirty || t->mu.contended())) {
    markDirty();
    return;
  }
  t->stats.callerWrites++;
  // The packets are sent once this thread lets go of the lock (see transportMutex::unlock).
  bool was = callerOutbox.deferring;
  callerOutbox.deferring = true;
  flush(nowTs());
  callerOutbox.deferring = was;
  // The loop keeps connections in a timer set keyed by their expiry; this one's has changed,
  // and the loop's timer follows it (later too, so the loop is not woken for nothing).
  t->touched.push_back(shared_from_this());
  t->reschedule();
  t->armNext();
}

void connImpl::flush(ngtcp2_tstamp ts) {
  write(ts);
  // Every write leaves ngtcp2's pacing mark a few nanoseconds after the packets it sent, and
  // that mark is a timer of the connection; when nothing waits to be paced it has already
  // passed, and is handled here instead of waking the I/O thread for a write with nothing to
  // send.
  if (terminated) return;
  ngtcp2_tstamp now = nowTs();
  if (nextTimer() <= now) onExpiry(now);
}

void connImpl::updateStats() {
  if (!conn) return;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn, &st);
  lastStats.minRTT =
      st.min_rtt == UINT64_MAX ? base::Duration::zero() : std::chrono::nanoseconds(st.min_rtt);
  lastStats.smoothedRTT = std::chrono::nanoseconds(st.smoothed_rtt);
  lastStats.latestRTT = std::chrono::nanoseconds(st.latest_rtt);
  lastStats.rttVar = std::chrono::nanoseconds(st.rttvar);
  lastStats.cwnd = st.cwnd;
  lastStats.bytesInFlight = st.bytes_in_flight;
  lastStats.maxUDPPayload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  lastStats.lastReceived = heard;
}

void connImpl::terminate(base::Error e) {
  if (terminated) return;
  terminated = true;
  err = e;
  updateStats();
  for (auto& [id, s] : streams) {
    if (!s->readErr) s->readErr = e;
    if (!s->writeErr) s->writeErr = e;
    s->closed = true;
    s->inSendq = false;
    if (s->cancel) s->cancel();
    s->n.Notify();
  }
  // Streams keep their pointer to the connection; the maps here let go of them so nothing
  // keeps this object alive in a cycle.
  streams.clear();
  incoming.clear();
  sendq.clear();
  dgramOut.clear();
  freeNative();
  if (cancel) cancel(e);
  n.Notify();
  accepted.Notify();
  credit.Notify();
  dgrams.Notify();
  if (!closing) t->remove(shared_from_this());
}

void connImpl::closeWith(const ngtcp2_connection_close_error& ccerr, base::Error e) {
  if (terminated || !conn) return;
  uint8_t buf[kMaxPacket];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  ngtcp2_tstamp ts = nowTs();
  ngtcp2_ssize nw =
      ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf, sizeof(buf), &ccerr, ts);
  if (nw > 0) {
    closePkt.assign(buf, buf + nw);
    closeTo = Addr::FromSockaddr(ps.path.remote.addr, ps.path.remote.addrlen);
    t->sendOne(closeTo, closePkt.data(), closePkt.size());
    closing = true;
    closingUntil = ts + 3 * ngtcp2_conn_get_pto(conn);
  }
  terminate(e);
}

void connImpl::closeLocal(uint64_t code, const std::string& reason) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  closeWith(ccerr, base::Error(std::make_shared<ApplicationError>(code, reason, false)));
}

void connImpl::failFatal(int rv) {
  if (terminated) return;
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn, &ccerr);
    std::string reason(reinterpret_cast<char*>(ccerr.reason), ccerr.reasonlen);
    if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
      terminate(base::Error(std::make_shared<ApplicationError>(ccerr.error_code, reason, true)));
    } else {
      terminate(base::Error(std::make_shared<TransportError>(ccerr.error_code, reason, true)));
    }
    return;
  }
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    terminate(base::Error(std::make_shared<IdleTimeoutError>()));
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    terminate(base::Error(std::make_shared<HandshakeTimeoutError>()));
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    terminate(base::Error(std::make_shared<TransportError>(0, "connection dropped", false)));
    return;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  uint64_t code;
  std::string reason;
  if (rv == NGTCP2_ERR_CRYPTO) {
    uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    code = 0x100 + alert;
    const char* name = gnutls_alert_get_strname(gnutls_alert_description_t(alert));
    reason = name ? name : "tls alert";
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    code = ccerr.error_code;
    reason = ngtcp2_strerror(rv);
  }
  base::Error e =
      certErr ? certErr : base::Error(std::make_shared<TransportError>(code, reason, false));
  closeWith(ccerr, e);
}

void connImpl::read(const uint8_t* data, size_t len, const Addr& from, ngtcp2_tstamp ts) {
  if (terminated) {
    if (closing && closeRepeats < 16 && ts < closingUntil) {
      closeRepeats++;
      t->sendOne(closeTo, closePkt.data(), closePkt.size());
    }
    return;
  }
  ngtcp2_path path{{const_cast<sockaddr*>(local.sa()), local.len},
                   {const_cast<sockaddr*>(from.sa()), from.len},
                   nullptr};
  ngtcp2_pkt_info pi{};
  inSeen = false;
  tlsReading = this;
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, ts);
  tlsReading = nullptr;
  if (rv != 0) {
    failFatal(rv);
    return;
  }
  heard = base::SteadyClock::now();
  afterEvent();
  if (holdAck(ts)) return;
  markDirty();
}

// A packet that only the application answers (stream data, a datagram), read in order while
// nothing of ours waits to be sent, needs no write of its own: its ACK waits for the answer,
// which carries it, or goes out on its own kAckHold after the first packet it covers. Only
// in an exchange, though, where our own data went out since the peer's last packet: packets
// that come in a run (a transfer towards us) are acknowledged as ngtcp2 does, every second one
// at once; and so is anything out of order, or with an ACK that leaves packets of ours
// outstanding (a loss to repair).
bool connImpl::holdAck(ngtcp2_tstamp ts) {
  if (!inSeen || !in.ackEliciting) return false;
  int owedBefore = ackOwed++;
  bool wasAnswered = answered;
  answered = false;
  // A server's handshake is confirmed once it is complete (and ngtcp2 calls no hook for it).
  bool settled = server ? handshakeDone : confirmed;
  // Credit a closed stream gave back goes out at once: a peer that opens streams as fast as
  // they end may be waiting for it.
  if (terminated || !settled || !in.data || !in.plain || !inOrder || dirty || !sendq.empty() ||
      !dgramOut.empty() || creditDue) {
    return false;
  }
  if (!wasAnswered) return false;
  if (in.ack) {
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn, &st);
    if (st.bytes_in_flight > 0) return false;
  }
  if (owedBefore == 0 || ackHold == 0) ackHold = ts + kAckHold;
  return true;
}

// Work that callbacks leave for after the ngtcp2 call: STOP_SENDING seen, a server connection
// ready to hand to the listener.
void connImpl::afterEvent() {
  for (auto [id, code] : stopsSeen) {
    auto it = streams.find(id);
    if (it == streams.end()) continue;
    auto& s = it->second;
    if (!s->writeErr && !(s->finSent && s->acked >= s->queued)) {
      s->writeErr = base::Error(std::make_shared<StreamError>(id, code, true));
      wakeStream(s);
    }
  }
  stopsSeen.clear();
  if (server && handshakeDone && !announced) {
    announced = true;
    auto l = listener.lock();
    if (!l || l->closed || !l->q.TrySend(shared_from_this())) {
      closeLocal(0, "not accepted");
    }
  }
}

ngtcp2_tstamp connImpl::expiry() const {
  if (terminated) return closing ? closingUntil : UINT64_MAX;
  return ngtcp2_conn_get_expiry(conn);
}

ngtcp2_tstamp connImpl::nextTimer() const {
  ngtcp2_tstamp e = expiry();
  if (!terminated && ackHold > e && ackOwed > 0 && sendq.empty() && dgramOut.empty()) {
    return ackHold;
  }
  return e;
}

void connImpl::onExpiry(ngtcp2_tstamp ts) {
  if (terminated) {
    if (closing && ts >= closingUntil) {
      closing = false;
      t->remove(shared_from_this());
    }
    return;
  }
  if (ackHold != 0 && ackHold <= ts) ackHold = 0;  // what is due now is written now
  int rv = ngtcp2_conn_handle_expiry(conn, ts);
  if (rv != 0) {
    failFatal(rv);
    return;
  }
  write(ts);
}

void connImpl::write(ngtcp2_tstamp ts) {
  if (terminated || !conn) return;
  auto self = shared_from_this();
  struct writing {
    explicit writing(connImpl* c) { tlsWriting = c; }
    ~writing() { tlsWriting = nullptr; }
  } mark(this);
  size_t maxPkt = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(conn), maxPacket);
  size_t pathMax = std::max<size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn), 1200);
  if (maxPacket > kMaxPacket) pathMax = maxPkt;
  size_t quantum = ngtcp2_conn_get_send_quantum(conn);
  size_t maxPkts = std::clamp<size_t>(quantum / pathMax, 1, kMaxGSOSegments);
  uint8_t* buf = t->txbuf.data();
  size_t off = 0, segSize = 0, nseg = 0, pkts = 0;
  Addr batchTo;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  auto flush = [&] {
    if (nseg) t->sendBatch(batchTo, buf, off, segSize, nseg);
    off = segSize = nseg = 0;
  };
  bool noStreams = false;  // this packet takes no more stream data
  for (;;) {
    uint8_t* dest = buf + off;
    ngtcp2_ssize nwrite;
    if (!dgramOut.empty()) {
      int accepted = 0;
      ngtcp2_vec v{dgramOut.front().data(), dgramOut.front().size()};
      nwrite = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, dest, maxPkt, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
      if (accepted) {
        dgramOut.pop_front();
        dgramFail = 0;
      } else if (nwrite == NGTCP2_ERR_INVALID_STATE || nwrite == NGTCP2_ERR_INVALID_ARGUMENT ||
                 (nwrite > 0 && ++dgramFail > 2)) {
        dgramOut.pop_front();  // not deliverable on this connection or path
        dgramFail = 0;
        if (nwrite < 0 && nwrite != NGTCP2_ERR_WRITE_MORE) continue;
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
    } else {
      std::shared_ptr<streamImpl> s;
      if (!noStreams && !sendq.empty()) s = sendq.front();
      ngtcp2_vec vecs[16];
      size_t nv = 0;
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      int64_t sid = -1;
      if (s) {
        sid = s->id;
        uint64_t pos = s->sqBase;
        for (auto& ch : s->sq) {
          if (nv == 16) break;
          uint64_t endPos = pos + ch.size();
          if (endPos > s->sent) {
            size_t skip = s->sent > pos ? size_t(s->sent - pos) : 0;
            vecs[nv++] = ngtcp2_vec{ch.data() + skip, ch.size() - skip};
          }
          pos = endPos;
        }
        bool all = pos >= s->queued && nv < 16;
        if (s->finQueued && !s->finSent && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize datalen = -1;
      nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, dest, maxPkt, &datalen, flags, sid,
                                         vecs, nv, ts);
      if (s) {
        if (datalen >= 0) {
          s->sent += uint64_t(datalen);
          if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->queued) s->finSent = true;
        }
        bool drop = !s->hasPending() || s->closed;
        if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          s->blocked = true;
          drop = true;
        } else if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
          if (!s->writeErr)
            s->writeErr = base::Error(std::make_shared<StreamError>(s->id, 0, true));
          s->n.Notify();
          drop = true;
        }
        if (!sendq.empty() && sendq.front() == s) {
          sendq.pop_front();
          if (drop) {
            s->inSendq = false;
          } else {
            sendq.push_back(s);
          }
        }
        if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
            nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
          continue;
        }
        if (nwrite == NGTCP2_ERR_WRITE_MORE) {
          if (datalen <= 0) noStreams = true;
          continue;
        }
      }
    }
    if (nwrite < 0) {
      flush();
      failFatal(int(nwrite));
      return;
    }
    noStreams = false;
    if (nwrite == 0) break;
    Addr to = Addr::FromSockaddr(ps.path.remote.addr, ps.path.remote.addrlen);
    if (nseg > 0 && (size_t(nwrite) > segSize || !(to == batchTo))) {
      // This packet cannot join the batch: send the batch and move the packet to the front.
      Bytes tmp(dest, dest + nwrite);
      flush();
      std::memcpy(buf, tmp.data(), tmp.size());
      dest = buf;
    }
    if (nseg == 0) {
      batchTo = to;
      segSize = size_t(nwrite);
    }
    off += size_t(nwrite);
    nseg++;
    if (size_t(nwrite) < segSize || nseg >= kMaxGSOSegments || off + segSize > kMaxGSOBytes ||
        !t->gso) {
      flush();
    }
    if (++pkts >= maxPkts) break;
  }
  flush();
  if (pkts > 0) creditDue = false;  // ngtcp2 puts MAX_STREAMS into the first packet it writes
  // Pacing spreads packets at cwnd / smoothed RTT. Before the first RTT sample the smoothed RTT
  // is the 333 ms default, which would hold the next flight (the client's Finished, the
  // server's HANDSHAKE_DONE) back by some 25 ms; the bytes sent until then are paced once the
  // first sample exists.
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn, &st);
  if (st.min_rtt != UINT64_MAX) ngtcp2_conn_update_pkt_tx_time(conn, ts);
}

}  // namespace quic
