// The transport, its connections and streams: one I/O thread per UDP socket drives ngtcp2; user
// threads block on state guarded by the transport's one mutex.
//
// Locking: every field of transportImpl, connImpl and streamImpl, and every ngtcp2 and GnuTLS
// call, is guarded by transportImpl::mu. The I/O thread holds it except while it sleeps in
// ppoll. User threads take it for their calls and wake the I/O thread (eventfd) when there is
// something to send. Public wrapper objects (Connection, Stream) are only ever created and
// dropped on user threads, so no destructor runs with mu held.
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/queue.h"
#include "quic/internal.h"
#include "quic/quic.h"

namespace quic {

namespace {

// Sizes and limits of the I/O path.
constexpr size_t kCIDLen = 16;
constexpr size_t kMaxGSOSegments = 64;
constexpr size_t kMaxPacket = 1500;              // the largest QUIC packet this side writes
constexpr size_t kRecvBatch = 32;                // messages per recvmmsg
constexpr size_t kRecvBufSize = 65536;           // one message (a GRO train)
constexpr size_t kRecvRounds = 16;               // recvmmsg calls before the loop writes again
constexpr uint64_t kStreamSendBuffer = 8 << 20;  // queued + unacknowledged bytes per stream
constexpr size_t kSendChunk = 256 * 1024;  // written stream data is kept in chunks up to this big
constexpr size_t kMinSendChunk = 4096;
constexpr size_t kSpareSendChunks = 8;    // emptied chunks a busy stream keeps for reuse
constexpr size_t kRecvChunk = 64 * 1024;  // received stream data is gathered in chunks this big
constexpr size_t kDatagramQueue = 256;
constexpr size_t kNonQUICQueue = 256;
constexpr size_t kAcceptQueue = 32;
constexpr int kSocketBuffer = 8 << 20;
constexpr uint64_t kGreaseQUICBitParam = 0x2ab2;
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

ngtcp2_tstamp nowTs() {
  return ngtcp2_tstamp(std::chrono::duration_cast<std::chrono::nanoseconds>(
                           base::SteadyClock::now().time_since_epoch())
                           .count());
}

uint64_t toNs(base::Duration d) {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

void randomBytes(uint8_t* p, size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

std::string cidKey(const uint8_t* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

class Notifier final : public base::Waitable {
 public:
  void Notify() { NotifyWaiters(); }
};

// Waits with l held on entry and exit until pred() holds, ctx ends or deadline() passes.
template <class Pred, class Deadline>
base::Error waitLocked(std::unique_lock<std::mutex>& l, Notifier& n, const base::Context* ctx,
                       Deadline deadline, Pred pred) {
  base::Waiter w;
  n.AddWaiter(&w);
  if (ctx) ctx->Done().AddWaiter(&w);
  base::Error err;
  for (;;) {
    if (pred()) break;
    if (ctx && ctx->IsDone()) {
      err = ctx->Err();
      break;
    }
    base::TimePoint d = deadline();
    if (d != base::TimePoint{} && base::SteadyClock::now() >= d) {
      err = base::ErrDeadline;
      break;
    }
    l.unlock();
    w.Wait(d == base::TimePoint{} ? base::TimePoint::max() : d);
    l.lock();
  }
  if (ctx) ctx->Done().RemoveWaiter(&w);
  n.RemoveWaiter(&w);
  return err;
}

auto noDeadline = [] { return base::TimePoint{}; };

bool deadlinePassed(base::TimePoint d) {
  return d != base::TimePoint{} && base::SteadyClock::now() >= d;
}

base::Error ngErr(const char* op, int rv) {
  return base::NewError(std::string("quic: ") + op + ": " + ngtcp2_strerror(rv));
}

thread_local connImpl* tlsReading = nullptr;

// A task for base::RunSoon that closes tr and drops it within the call: the task object itself
// may be destroyed under the runner's lock, and the last reference to a transport must not go
// there (closing takes the transport's lock).
std::function<void()> closeSoon(std::shared_ptr<Transport> tr) {
  return [tr = std::move(tr)]() mutable {
    auto t = std::move(tr);
    t->Close();
  };
}

}  // namespace

void ensureGnuTLS() {
  static std::once_flag once;
  std::call_once(once, [] { gnutls_global_init(); });
}

size_t stripTransportParam(uint8_t* buf, size_t len, uint64_t id) {
  const uint8_t* p = buf;
  const uint8_t* end = buf + len;
  uint8_t* out = buf;
  while (p < end) {
    const uint8_t* start = p;
    uint64_t pid, plen;
    if (!detail::readVarint(p, end, pid) || !detail::readVarint(p, end, plen) ||
        uint64_t(end - p) < plen) {
      return len;
    }
    p += plen;
    if (pid == id) continue;
    size_t n = size_t(p - start);
    std::memmove(out, start, n);
    out += n;
  }
  return size_t(out - buf);
}

// ---------------------------------------------------------------------------------------------

// Reaches the private parts of the public classes.
struct access {
  static std::shared_ptr<Connection> conn(std::shared_ptr<connImpl> c) {
    return std::shared_ptr<Connection>(new Connection(std::move(c)));
  }
  static std::shared_ptr<Stream> stream(std::shared_ptr<streamImpl> s) {
    return std::shared_ptr<Stream>(new Stream(std::move(s)));
  }
  static std::shared_ptr<Listener> listener(std::shared_ptr<Listener::state> s) {
    return std::shared_ptr<Listener>(new Listener(std::move(s)));
  }
  static std::shared_ptr<Transport> transport(std::shared_ptr<transportImpl> t) {
    return std::shared_ptr<Transport>(new Transport(std::move(t)));
  }
  static const std::shared_ptr<connImpl>& impl(const Connection& c) { return c.c_; }
  static const std::shared_ptr<Listener::state>& impl(const Listener& l) { return l.s_; }
  static void setConn(ConnectionState& s, std::shared_ptr<connImpl> c) { s.conn_ = std::move(c); }
};

struct credHolder {
  gnutls_certificate_credentials_t cred = nullptr;
  ~credHolder() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

class streamImpl {
 public:
  std::shared_ptr<connImpl> c;
  int64_t id = 0;
  Notifier n;
  // Receiving.
  std::deque<Bytes> rq;
  size_t rqOff = 0;
  size_t rqBytes = 0;
  bool finReceived = false;
  bool eofDelivered = false;
  base::Error readErr;
  // Sending: sq holds the bytes from offset sqBase on, until they are acknowledged.
  std::deque<Bytes> sq;
  uint64_t sqBase = 0;
  uint64_t acked = 0;
  uint64_t sent = 0;
  uint64_t queued = 0;
  bool finQueued = false;
  bool finSent = false;
  base::Error writeErr;
  bool inSendq = false;
  bool blocked = false;
  bool closed = false;        // ngtcp2 has closed the stream
  bool notifyQueued = false;  // in transportImpl::readable
  int writersWaiting = 0;     // Writes waiting for send-buffer room
  base::TimePoint rdl{}, wdl{};
  base::Context ctx;
  base::CancelFunc cancel;

  bool hasPending() const { return sent < queued || (finQueued && !finSent); }
  std::vector<Bytes> spare;  // emptied full-size chunks
  void freeAcked() {
    while (!sq.empty() && sqBase + sq.front().size() <= acked &&
           (sq.size() > 1 || acked == queued)) {
      sqBase += sq.front().size();
      if (sq.front().capacity() == kSendChunk && spare.size() < kSpareSendChunks) {
        spare.push_back(std::move(sq.front()));
        spare.back().clear();
      }
      sq.pop_front();
    }
    if (acked == queued) spare.clear();  // idle: give the memory back
  }
  // Appends data to the send queue. ngtcp2 keeps pointers into queued bytes until they are
  // acknowledged, so a chunk only ever grows within its reserved capacity.
  void append(const uint8_t* p, size_t n) {
    while (n > 0) {
      if (sq.empty() || sq.back().size() == sq.back().capacity()) {
        Bytes b;
        if (n >= kSendChunk && !spare.empty()) {
          b = std::move(spare.back());
          spare.pop_back();
        } else {
          b.reserve(std::clamp(n, kMinSendChunk, kSendChunk));
        }
        sq.push_back(std::move(b));
      }
      Bytes& back = sq.back();
      size_t k = std::min(n, back.capacity() - back.size());
      back.insert(back.end(), p, p + k);
      p += k;
      n -= k;
    }
  }
  void dropReceived();
};

struct Listener::state {
  std::shared_ptr<transportImpl> t;
  TLSConfig tls;
  Config cfg;
  std::shared_ptr<credHolder> cred;
  base::Queue<std::shared_ptr<connImpl>> q{kAcceptQueue};
  std::shared_ptr<Transport> owned;
  std::atomic<bool> closed{false};
};

class connImpl : public std::enable_shared_from_this<connImpl> {
 public:
  std::shared_ptr<transportImpl> t;
  bool server = false;
  TLSConfig tls;
  Config cfg;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  std::shared_ptr<credHolder> cred;
  ngtcp2_crypto_conn_ref ref{};
  Addr local, remote;
  base::Context ctx;
  base::CancelCauseFunc cancel;
  Notifier n;
  bool handshakeDone = false;
  bool confirmed = false;
  bool announced = false;
  bool terminated = false;
  base::Error err;
  base::Error certErr;
  // Closing period after a local close: the close packet is repeated to late packets.
  bool closing = false;
  Bytes closePkt;
  Addr closeTo;
  ngtcp2_tstamp closingUntil = 0;
  int closeRepeats = 0;
  std::map<int64_t, std::shared_ptr<streamImpl>> streams;
  std::deque<std::shared_ptr<streamImpl>> incoming;
  std::deque<std::shared_ptr<streamImpl>> sendq;
  std::deque<Bytes> dgramIn, dgramOut;
  int dgramFail = 0;
  std::vector<std::string> cids;
  bool dirty = false;
  std::weak_ptr<Listener::state> listener;
  std::shared_ptr<Transport> ownedTransport;
  std::weak_ptr<Connection> handle;
  std::vector<std::pair<int64_t, uint64_t>> stopsSeen;
  uint64_t consumedUnannounced = 0;  // bytes read by the application since the last wake for it
  // Cached at the end of the handshake and at termination.
  std::string alpn;
  std::vector<Bytes> peerCerts;
  quic::Stats lastStats;

  ~connImpl() { freeNative(); }

  void freeNative() {
    if (conn) ngtcp2_conn_del(conn);
    conn = nullptr;
    if (session) gnutls_deinit(session);
    session = nullptr;
    cred.reset();
  }

  base::Error initTLS();
  base::Error initClient(const Addr& to);
  base::Error initServer(const ngtcp2_pkt_hd& hd, const Addr& from);
  void fillParams(ngtcp2_settings& s, ngtcp2_transport_params& p);
  int verifyPeer();

  void markDirty();
  void read(const uint8_t* data, size_t len, const Addr& from, ngtcp2_tstamp ts);
  void afterEvent();
  void onExpiry(ngtcp2_tstamp ts);
  void write(ngtcp2_tstamp ts);
  ngtcp2_tstamp expiry() const;
  // Ends the connection: every waiter sees err. Frees ngtcp2 and GnuTLS state at once.
  void terminate(base::Error e);
  // Writes CONNECTION_CLOSE with ccerr, sends it, terminates with e and keeps answering late
  // packets with the close packet for a while.
  void closeWith(const ngtcp2_connection_close_error& ccerr, base::Error e);
  void closeLocal(uint64_t code, const std::string& reason);
  void failFatal(int rv);
  void updateStats();
  void cacheHandshake();
  void enqueue(const std::shared_ptr<streamImpl>& s);
  std::shared_ptr<streamImpl> newStream(int64_t id);
  base::Error connErr() const { return err ? err : ErrTransportClosed; }

  // ngtcp2 callbacks.
  static int onRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t offset,
                              const uint8_t* data, size_t datalen, void* ud, void* sud);
  static int onAcked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t datalen, void* ud,
                     void* sud);
  static int onStreamOpen(ngtcp2_conn*, int64_t id, void* ud);
  static int onStreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud,
                           void* sud);
  static int onStreamReset(ngtcp2_conn*, int64_t id, uint64_t finalSize, uint64_t code, void* ud,
                           void* sud);
  static int onExtendStreams(ngtcp2_conn*, uint64_t, void* ud);
  static int onExtendStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void* sud);
  static void onRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*);
  static int onNewCID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud);
  static int onRemoveCID(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud);
  static int onHandshakeCompleted(ngtcp2_conn*, void* ud);
  static int onHandshakeConfirmed(ngtcp2_conn*, void* ud);
  static int onRecvDatagram(ngtcp2_conn*, uint32_t flags, const uint8_t* data, size_t len,
                            void* ud);
  static int onDecrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead,
                       const ngtcp2_crypto_aead_ctx* actx, const uint8_t* ct, size_t ctlen,
                       const uint8_t* nonce, size_t noncelen, const uint8_t* ad, size_t adlen);
};

class transportImpl : public std::enable_shared_from_this<transportImpl> {
 public:
  int fd = -1;
  bool closeFd = false;
  int evfd = -1;
  Addr local;
  std::mutex mu;
  std::thread thread;
  bool closed = false;
  bool gso = true;
  std::atomic<bool> wakePending{false};
  std::unordered_map<std::string, std::shared_ptr<connImpl>> cids;
  std::unordered_set<std::shared_ptr<connImpl>> conns;
  std::vector<std::shared_ptr<connImpl>> dirty;
  // Streams that received data in this round of reads; their readers are woken once per round
  // rather than once per packet.
  std::vector<std::shared_ptr<streamImpl>> readable;
  // The I/O thread sleeps in ppoll (or is about to): only then does a wake need the eventfd.
  bool polling = false;
  std::shared_ptr<Listener::state> listener;
  std::deque<std::pair<Bytes, Addr>> nonQUIC;
  Notifier nonQUICn;
  TransportStats stats;
  std::vector<uint8_t> txbuf = std::vector<uint8_t>(kMaxGSOSegments * kMaxPacket);
  // Receive buffers for recvmmsg.
  std::vector<uint8_t> rxbuf = std::vector<uint8_t>(kRecvBatch * kRecvBufSize);
  std::vector<sockaddr_storage> rxaddr = std::vector<sockaddr_storage>(kRecvBatch);
  std::vector<iovec> rxiov = std::vector<iovec>(kRecvBatch);
  std::vector<mmsghdr> rxmsg = std::vector<mmsghdr>(kRecvBatch);
  std::vector<std::array<uint8_t, 64>> rxctl = std::vector<std::array<uint8_t, 64>>(kRecvBatch);

  ~transportImpl() {
    if (evfd >= 0) ::close(evfd);
  }

  void wake() {
    if (!polling) return;  // the I/O thread will look at its work before it sleeps again
    if (!wakePending.exchange(true)) {
      uint64_t one = 1;
      ssize_t r = ::write(evfd, &one, sizeof(one));
      (void)r;
    }
  }
  void run();
  void notifyReadable() {
    for (auto& s : readable) {
      s->notifyQueued = false;
      s->n.Notify();
    }
    readable.clear();
  }
  void readPackets(ngtcp2_tstamp ts);
  void handlePacket(const uint8_t* data, size_t len, const Addr& from, ngtcp2_tstamp ts);
  void accept(const uint8_t* data, size_t len, const Addr& from, ngtcp2_tstamp ts);
  void sendBatch(const Addr& to, const uint8_t* data, size_t total, size_t seg, size_t nseg);
  void sendOne(const Addr& to, const uint8_t* data, size_t len);
  void remove(const std::shared_ptr<connImpl>& c);
  base::Error close();
};

// ---------------------------------------------------------------------------------------------
// TLS

namespace {

connImpl* connOf(gnutls_session_t s) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  return static_cast<connImpl*>(ref->user_data);
}

int secretFunc(gnutls_session_t s, gnutls_record_encryption_level_t glevel, const void* rx,
               const void* tx, size_t len) {
  connImpl* c = connOf(s);
  auto level = ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level(glevel);
  if (rx && ngtcp2_crypto_derive_and_install_rx_key(c->conn, nullptr, nullptr, nullptr, level,
                                                    static_cast<const uint8_t*>(rx), len) != 0) {
    return -1;
  }
  if (tx && ngtcp2_crypto_derive_and_install_tx_key(c->conn, nullptr, nullptr, nullptr, level,
                                                    static_cast<const uint8_t*>(tx), len) != 0) {
    return -1;
  }
  return 0;
}

int readFunc(gnutls_session_t s, gnutls_record_encryption_level_t glevel,
             gnutls_handshake_description_t htype, const void* data, size_t len) {
  if (htype == GNUTLS_HANDSHAKE_CHANGE_CIPHER_SPEC) return 0;
  connImpl* c = connOf(s);
  auto level = ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level(glevel);
  int rv = ngtcp2_conn_submit_crypto_data(c->conn, level, static_cast<const uint8_t*>(data), len);
  if (rv != 0) {
    ngtcp2_conn_set_tls_error(c->conn, rv);
    return -1;
  }
  return 0;
}

int alertFunc(gnutls_session_t s, gnutls_record_encryption_level_t, gnutls_alert_level_t,
              gnutls_alert_description_t desc) {
  ngtcp2_conn_set_tls_alert(connOf(s)->conn, uint8_t(desc));
  return 0;
}

// Transport parameters travel in a TLS extension. The grease-QUIC-bit parameter is removed in
// both directions: a peer that never sees it never clears the fixed bit towards us, and without
// the peer's we never clear it towards the peer.
int tpRecv(gnutls_session_t s, const uint8_t* data, size_t len) {
  connImpl* c = connOf(s);
  Bytes b(data, data + len);
  size_t n = stripTransportParam(b.data(), b.size(), kGreaseQUICBitParam);
  int rv = ngtcp2_conn_decode_remote_transport_params(c->conn, b.data(), n);
  if (rv != 0) {
    ngtcp2_conn_set_tls_error(c->conn, rv);
    return -1;
  }
  return 0;
}

int tpSend(gnutls_session_t s, gnutls_buffer_t ext) {
  connImpl* c = connOf(s);
  uint8_t buf[512];
  ngtcp2_ssize n = ngtcp2_conn_encode_local_transport_params(c->conn, buf, sizeof(buf));
  if (n < 0) return -1;
  size_t m = stripTransportParam(buf, size_t(n), kGreaseQUICBitParam);
  if (gnutls_buffer_append_data(ext, buf, m) != 0) return -1;
  return int(m);
}

// Protocol names (ALPN). GnuTLS's own ALPN handler takes at most 8 names of at most 31 bytes
// each and cannot be replaced, and some applications offer more and longer names. So the full
// lists also travel in a private-use extension in the ALPN wire format, while the standard
// extension carries the names that fit (a peer that knows only ALPN sees a normal offer). The
// server chooses in a hook that runs before GnuTLS parses the client's hello: the first of its
// own names that the client offers (in the private extension when present, else in ALPN); no
// shared name, or no offer at all, fails the handshake with the no_application_protocol alert
// (transport error 0x178). It answers in the extensions the client used; the client requires
// an answer that is one of its own names.
constexpr unsigned kALPNExtension = 16;
constexpr unsigned kFullALPNExtension = 0xFF41;  // private use
constexpr size_t kGnuTLSMaxProtocols = 8;
constexpr size_t kGnuTLSMaxProtocolName = 31;

bool validProtocols(const std::vector<std::string>& names) {
  size_t total = 0;
  for (const auto& p : names) {
    if (p.empty() || p.size() > 255) return false;
    total += 1 + p.size();
  }
  return total <= 0xFFFF - 2;
}

Bytes encodeProtocols(const std::vector<std::string>& names) {
  Bytes b(2);
  for (const auto& p : names) {
    b.push_back(uint8_t(p.size()));
    b.insert(b.end(), p.begin(), p.end());
  }
  b[0] = uint8_t((b.size() - 2) >> 8);
  b[1] = uint8_t(b.size() - 2);
  return b;
}

bool decodeProtocols(const uint8_t* data, size_t len, std::vector<std::string>& out) {
  out.clear();
  if (len < 3 || (size_t(data[0]) << 8 | data[1]) != len - 2) return false;
  for (size_t i = 2; i < len;) {
    size_t n = data[i++];
    if (n == 0 || n > len - i) return false;
    out.emplace_back(reinterpret_cast<const char*>(data + i), n);
    i += n;
  }
  return true;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

int fullALPNSend(gnutls_session_t s, gnutls_buffer_t ext) {
  connImpl* c = connOf(s);
  if (c->server && c->alpn.empty()) return 0;
  Bytes b = encodeProtocols(c->server ? std::vector<std::string>{c->alpn} : c->tls.protocols);
  if (gnutls_buffer_append_data(ext, b.data(), b.size()) != 0) return GNUTLS_E_MEMORY_ERROR;
  return int(b.size());
}

int fullALPNRecv(gnutls_session_t s, const uint8_t* data, size_t len) {
  connImpl* c = connOf(s);
  if (c->server) return 0;  // the hook on the client's hello has chosen already
  std::vector<std::string> names;
  if (!decodeProtocols(data, len, names)) return GNUTLS_E_UNEXPECTED_EXTENSIONS_LENGTH;
  if (names.size() != 1 || !contains(c->tls.protocols, names[0])) {
    return GNUTLS_E_RECEIVED_ILLEGAL_PARAMETER;
  }
  c->alpn = names[0];
  return 0;
}

struct protocolOffer {
  bool full = false, plain = false, malformed = false;
  std::vector<std::string> fullNames, plainNames;
};

int offerExtension(void* ctx, unsigned id, const unsigned char* data, unsigned size) {
  auto* o = static_cast<protocolOffer*>(ctx);
  if (id == kFullALPNExtension) {
    o->full = true;
    o->malformed |= !decodeProtocols(data, size, o->fullNames);
  } else if (id == kALPNExtension) {
    o->plain = true;
    o->malformed |= !decodeProtocols(data, size, o->plainNames);
  }
  return 0;
}

int chooseProtocol(gnutls_session_t s, unsigned, unsigned, unsigned, const gnutls_datum_t* msg) {
  connImpl* c = connOf(s);
  c->alpn.clear();
  protocolOffer o;
  int rv = gnutls_ext_raw_parse(&o, offerExtension, msg, GNUTLS_EXT_RAW_FLAG_TLS_CLIENT_HELLO);
  if (rv < 0) return rv;
  if (o.malformed) return GNUTLS_E_UNEXPECTED_EXTENSIONS_LENGTH;
  const auto& offered = o.full ? o.fullNames : o.plainNames;
  for (const auto& p : c->tls.protocols) {
    if (contains(offered, p)) {
      c->alpn = p;
      break;
    }
  }
  if (c->alpn.empty()) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  if (o.plain && contains(o.plainNames, c->alpn) && c->alpn.size() <= kGnuTLSMaxProtocolName) {
    gnutls_datum_t d{reinterpret_cast<unsigned char*>(c->alpn.data()), unsigned(c->alpn.size())};
    if ((rv = gnutls_alpn_set_protocols(s, &d, 1, 0)) < 0) return rv;
  }
  return 0;
}

// The client, when the server's Finished arrives (its encrypted extensions have been read by
// then): an answer must have come.
int requireProtocol(gnutls_session_t s, unsigned, unsigned, unsigned incoming,
                    const gnutls_datum_t*) {
  if (!incoming) return 0;
  connImpl* c = connOf(s);
  if (c->alpn.empty()) {
    gnutls_datum_t p{};
    if (gnutls_alpn_get_selected_protocol(s, &p) == 0) {
      c->alpn.assign(reinterpret_cast<char*>(p.data), p.size);
    }
  }
  if (c->alpn.empty() || !contains(c->tls.protocols, c->alpn)) {
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  return 0;
}

int verifyFunc(gnutls_session_t s) { return connOf(s)->verifyPeer(); }

base::Result<std::shared_ptr<credHolder>> makeCred(const TLSConfig& tls) {
  ensureGnuTLS();
  gnutls_certificate_credentials_t cred;
  int rv = gnutls_certificate_allocate_credentials(&cred);
  if (rv < 0) return base::NewError(std::string("quic: credentials: ") + gnutls_strerror(rv));
  if (tls.certificate) {
    auto [crt, err] = importCert(tls.certificate->der);
    if (err) {
      gnutls_certificate_free_credentials(cred);
      return err;
    }
    gnutls_x509_privkey_t key;
    gnutls_x509_privkey_init(&key);
    gnutls_datum_t kd{const_cast<uint8_t*>(tls.certificate->key.data()),
                      unsigned(tls.certificate->key.size())};
    rv =
        gnutls_x509_privkey_import_pkcs8(key, &kd, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
    if (rv < 0) rv = gnutls_x509_privkey_import2(key, &kd, GNUTLS_X509_FMT_PEM, nullptr, 0);
    if (rv >= 0) rv = gnutls_certificate_set_x509_key(cred, &crt, 1, key);
    gnutls_x509_privkey_deinit(key);
    gnutls_x509_crt_deinit(crt);
    if (rv < 0) {
      gnutls_certificate_free_credentials(cred);
      return base::NewError(std::string("quic: certificate key: ") + gnutls_strerror(rv));
    }
  }
  // Always verify in our own callback: with no trust store and no callback GnuTLS would accept
  // any certificate.
  gnutls_certificate_set_verify_function(cred, verifyFunc);
  auto h = std::make_shared<credHolder>();
  h->cred = cred;
  return h;
}

}  // namespace

base::Error connImpl::initTLS() {
  unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS;
  int rv = gnutls_init(&session, flags);
  if (rv < 0) return base::NewError(std::string("quic: tls init: ") + gnutls_strerror(rv));
  if ((rv = gnutls_priority_set_direct(session, kPriority, nullptr)) < 0) {
    return base::NewError(std::string("quic: tls priority: ") + gnutls_strerror(rv));
  }
  if ((rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred->cred)) < 0) {
    return base::NewError(std::string("quic: tls credentials: ") + gnutls_strerror(rv));
  }
  if (server) {
    gnutls_certificate_server_set_request(
        session, tls.requireClientCert ? GNUTLS_CERT_REQUIRE : GNUTLS_CERT_IGNORE);
  }
  gnutls_handshake_set_secret_function(session, secretFunc);
  gnutls_handshake_set_read_function(session, readFunc);
  gnutls_alert_set_read_function(session, alertFunc);
  rv = gnutls_session_ext_register(
      session, "QUIC Transport Parameters", NGTCP2_TLSEXT_QUIC_TRANSPORT_PARAMETERS_V1,
      GNUTLS_EXT_TLS, tpRecv, tpSend, nullptr, nullptr, nullptr,
      GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
  if (rv < 0) return base::NewError(std::string("quic: tls extension: ") + gnutls_strerror(rv));
  if (!tls.protocols.empty()) {
    if (!validProtocols(tls.protocols)) return base::NewError("quic: alpn: invalid protocol names");
    rv = gnutls_session_ext_register(
        session, "full ALPN", kFullALPNExtension, GNUTLS_EXT_TLS, fullALPNRecv, fullALPNSend,
        nullptr, nullptr, nullptr,
        GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
    if (rv < 0) return base::NewError(std::string("quic: alpn: ") + gnutls_strerror(rv));
    if (server) {
      gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_PRE,
                                         chooseProtocol);
    } else {
      std::vector<gnutls_datum_t> names;
      for (const auto& p : tls.protocols) {
        if (p.size() > kGnuTLSMaxProtocolName || names.size() == kGnuTLSMaxProtocols) continue;
        names.push_back(
            {reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), unsigned(p.size())});
      }
      if (!names.empty() &&
          (rv = gnutls_alpn_set_protocols(session, names.data(), unsigned(names.size()), 0)) < 0) {
        return base::NewError(std::string("quic: alpn: ") + gnutls_strerror(rv));
      }
      gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_FINISHED, GNUTLS_HOOK_PRE,
                                         requireProtocol);
    }
  }
  if (!server && !tls.serverName.empty()) {
    auto ip = Addr::FromIP(tls.serverName, 0);
    if (ip.err) {  // SNI carries DNS names only
      gnutls_server_name_set(session, GNUTLS_NAME_DNS, tls.serverName.data(),
                             tls.serverName.size());
    }
  }
  ref.get_conn = [](ngtcp2_crypto_conn_ref* r) {
    return static_cast<connImpl*>(r->user_data)->conn;
  };
  ref.user_data = this;
  gnutls_session_set_ptr(session, &ref);
  ngtcp2_conn_set_tls_native_handle(conn, session);
  return {};
}

int connImpl::verifyPeer() {
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n == 0) {
    if (server && !tls.requireClientCert) return 0;
    certErr =
        base::Error(std::make_shared<CertificateError>("peer sent no certificate", base::Error()));
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  std::vector<Bytes> chain;
  for (unsigned i = 0; i < n; i++) chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  auto fail = [&](std::string detail, base::Error cause = {}) {
    certErr = base::Error(std::make_shared<CertificateError>(std::move(detail), std::move(cause)));
    return GNUTLS_E_CERTIFICATE_ERROR;
  };
  if (!tls.insecureSkipVerify && (!server || tls.requireClientCert)) {
    std::vector<gnutls_x509_crt_t> crts;
    auto freeCrts = [&] {
      for (auto c : crts) gnutls_x509_crt_deinit(c);
      crts.clear();
    };
    for (auto& der : chain) {
      auto [crt, e] = importCert(der);
      if (e) {
        freeCrts();
        return fail("bad peer certificate");
      }
      crts.push_back(crt);
    }
    gnutls_x509_trust_list_t list;
    gnutls_x509_trust_list_init(&list, 0);
    if (tls.trusted.empty()) {
      gnutls_x509_trust_list_add_system_trust(list, 0, 0);
    } else {
      std::vector<gnutls_x509_crt_t> cas;
      for (auto& der : tls.trusted) {
        auto [crt, e] = importCert(der);
        if (!e) cas.push_back(crt);
      }
      gnutls_x509_trust_list_add_cas(list, cas.data(), unsigned(cas.size()), 0);
    }
    gnutls_typed_vdata_st vdata[1];
    vdata[0].type = GNUTLS_DT_KEY_PURPOSE_OID;
    vdata[0].data = reinterpret_cast<unsigned char*>(
        const_cast<char*>(server ? GNUTLS_KP_TLS_WWW_CLIENT : GNUTLS_KP_TLS_WWW_SERVER));
    vdata[0].size = 0;
    unsigned status = 0;
    int rv = gnutls_x509_trust_list_verify_crt2(list, crts.data(), unsigned(crts.size()), vdata, 1,
                                                0, &status, nullptr);
    gnutls_x509_trust_list_deinit(list, 1);
    std::string detail;
    if (rv < 0) {
      detail = gnutls_strerror(rv);
    } else if (status != 0) {
      gnutls_datum_t out{};
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) >= 0) {
        detail.assign(reinterpret_cast<char*>(out.data), out.size);
        gnutls_free(out.data);
      } else {
        detail = "not trusted";
      }
    } else {
      // The leaf may be trusted by being one of the trusted certificates; check its validity
      // period and name here as well so a pinned certificate gets the full check.
      time_t now = time(nullptr);
      if (gnutls_x509_crt_get_activation_time(crts[0]) > now) {
        detail = "certificate is not yet valid";
      } else if (gnutls_x509_crt_get_expiration_time(crts[0]) < now) {
        detail = "certificate has expired";
      } else if (!server && !tls.serverName.empty() && !certMatchesName(crts[0], tls.serverName)) {
        detail = "certificate is not valid for " + tls.serverName;
      }
    }
    freeCrts();
    if (!detail.empty()) return fail(detail);
  }
  if (tls.verify) {
    base::Error e = tls.verify(chain);
    if (e) return fail("", e);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// ngtcp2 setup and callbacks

namespace {

const ngtcp2_callbacks& callbacks() {
  static const ngtcp2_callbacks cb = [] {
    ngtcp2_callbacks c{};
    c.client_initial = ngtcp2_crypto_client_initial_cb;
    c.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    c.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    c.encrypt = ngtcp2_crypto_encrypt_cb;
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

base::Error connImpl::initServer(const ngtcp2_pkt_hd& hd, const Addr& from) {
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
  p.original_dcid = hd.dcid;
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

void streamImpl::dropReceived() {
  if (rqBytes > 0 && c->conn) {
    ngtcp2_conn_extend_max_stream_offset(c->conn, id, rqBytes);
    ngtcp2_conn_extend_max_offset(c->conn, rqBytes);
  }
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
  if (len) {
    if (s->rq.empty() || s->rq.back().capacity() - s->rq.back().size() < len) {
      s->rq.emplace_back();
      s->rq.back().reserve(std::max(len, kRecvChunk));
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
  c->incoming.push_back(s);
  c->n.Notify();
  return 0;
}

int connImpl::onStreamClose(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t code, void* ud,
                            void* sud) {
  auto* c = static_cast<connImpl*>(ud);
  auto* s = static_cast<streamImpl*>(sud);
  bool remoteBidi = (id & 0x02) == 0 && (bool(id & 0x01) == !c->server);
  if (remoteBidi) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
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
  s->sq.clear();
  if (s->cancel) s->cancel();
  s->n.Notify();
  c->streams.erase(id);  // s may be gone after this line
  return 0;
}

int connImpl::onStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void*, void* sud) {
  auto* s = static_cast<streamImpl*>(sud);
  if (!s) return 0;
  if (!s->readErr) {
    s->dropReceived();
    s->readErr = base::Error(std::make_shared<StreamError>(id, code, true));
  }
  s->n.Notify();
  return 0;
}

int connImpl::onExtendStreams(ngtcp2_conn*, uint64_t, void* ud) {
  static_cast<connImpl*>(ud)->n.Notify();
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
  c->cacheHandshake();
  c->n.Notify();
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
    c->n.Notify();
  }
  return 0;
}

// ngtcp2 0.12 has no callback for a received STOP_SENDING; its frames are read from the
// decrypted 1-RTT payload instead (the library itself answers with RESET_STREAM).
int connImpl::onDecrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead,
                        const ngtcp2_crypto_aead_ctx* actx, const uint8_t* ct, size_t ctlen,
                        const uint8_t* nonce, size_t noncelen, const uint8_t* ad, size_t adlen) {
  int rv = ngtcp2_crypto_decrypt_cb(dest, aead, actx, ct, ctlen, nonce, noncelen, ad, adlen);
  if (rv != 0) return rv;
  connImpl* c = tlsReading;
  if (c && adlen > 0 && (ad[0] & 0x80) == 0 && ctlen >= aead->max_overhead) {
    scanStopSending(dest, ctlen - aead->max_overhead,
                    [c](int64_t id, uint64_t code) { c->stopsSeen.emplace_back(id, code); });
  }
  return 0;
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

// ---------------------------------------------------------------------------------------------
// Connection events (I/O thread or user threads, always with mu held)

void connImpl::markDirty() {
  if (terminated || dirty) return;
  dirty = true;
  t->dirty.push_back(shared_from_this());
  t->wake();
}

void connImpl::enqueue(const std::shared_ptr<streamImpl>& s) {
  if (s->inSendq || s->blocked || s->closed || !s->hasPending()) return;
  s->inSendq = true;
  sendq.push_back(s);
  markDirty();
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
  if (!closing) t->remove(shared_from_this());
  if (ownedTransport) {
    base::RunSoon(closeSoon(std::move(ownedTransport)));
    ownedTransport.reset();
  }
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
  tlsReading = this;
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, ts);
  tlsReading = nullptr;
  if (rv != 0) {
    failFatal(rv);
    return;
  }
  afterEvent();
  markDirty();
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
      s->n.Notify();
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

void connImpl::onExpiry(ngtcp2_tstamp ts) {
  if (terminated) {
    if (closing && ts >= closingUntil) {
      closing = false;
      t->remove(shared_from_this());
    }
    return;
  }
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
  size_t maxPkt = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(conn), kMaxPacket);
  size_t pathMax = std::max<size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn), 1200);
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
    if (size_t(nwrite) < segSize || nseg >= kMaxGSOSegments || !t->gso) flush();
    if (++pkts >= maxPkts) break;
  }
  flush();
  // Pacing spreads packets at cwnd / smoothed RTT. Before the first RTT sample the smoothed RTT
  // is the 333 ms default, which would hold the next flight (the client's Finished, the
  // server's HANDSHAKE_DONE) back by some 25 ms; the bytes sent until then are paced once the
  // first sample exists.
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn, &st);
  if (st.min_rtt != UINT64_MAX) ngtcp2_conn_update_pkt_tx_time(conn, ts);
}

// ---------------------------------------------------------------------------------------------
// The I/O thread

void transportImpl::remove(const std::shared_ptr<connImpl>& c) {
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
    stats.sendCalls++;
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
        stats.sendCalls++;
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
    return;
  }
  if ((data[0] & 0x80) && listener && !listener->closed) accept(data, len, from, ts);
}

void transportImpl::accept(const uint8_t* data, size_t len, const Addr& from, ngtcp2_tstamp ts) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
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
  if (c->initServer(hd, from)) {
    ccancel(ErrTransportClosed);
    return;
  }
  for (auto& key : c->cids) cids[key] = c;
  conns.insert(c);
  c->read(data, len, from, ts);
}

void transportImpl::readPackets(ngtcp2_tstamp ts) {
  for (size_t round = 0; round < kRecvRounds; round++) {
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
    int n = recvmmsg(fd, rxmsg.data(), kRecvBatch, MSG_DONTWAIT, nullptr);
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

void transportImpl::run() {
  std::unique_lock<std::mutex> l(mu);
  while (!closed) {
    ngtcp2_tstamp now = nowTs();
    std::vector<std::shared_ptr<connImpl>> due;
    ngtcp2_tstamp next = UINT64_MAX;
    for (auto& c : conns) {
      ngtcp2_tstamp e = c->expiry();
      if (e <= now) due.push_back(c);
    }
    for (auto& c : due) c->onExpiry(now);
    auto work = std::move(dirty);
    dirty.clear();
    for (auto& c : work) {
      c->dirty = false;
      c->write(now);
    }
    if (!dirty.empty()) {
      next = 0;
    } else {
      for (auto& c : conns) next = std::min(next, c->expiry());
    }
    notifyReadable();
    polling = true;
    l.unlock();
    pollfd fds[2] = {{fd, POLLIN, 0}, {evfd, POLLIN, 0}};
    int timeoutMs = -1;
    timespec tsp{};
    timespec* tp = nullptr;
    if (next != UINT64_MAX) {
      ngtcp2_tstamp cur = nowTs();
      uint64_t wait = next > cur ? next - cur : 0;
      tsp.tv_sec = time_t(wait / 1000000000ull);
      tsp.tv_nsec = long(wait % 1000000000ull);
      tp = &tsp;
    }
    (void)timeoutMs;
    int r = ppoll(fds, 2, tp, nullptr);
    l.lock();
    polling = false;
    if (r <= 0) continue;
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      ssize_t rr = ::read(evfd, &v, sizeof(v));
      (void)rr;
      wakePending = false;
    }
    if (fds[0].revents & (POLLIN | POLLERR)) readPackets(nowTs());
  }
}

base::Error transportImpl::close() {
  {
    std::unique_lock<std::mutex> l(mu);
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
    cids.clear();
    dirty.clear();
    if (listener) {
      listener->closed = true;
      listener->q.Close();
    }
    nonQUICn.Notify();
    notifyReadable();  // also lets go of the streams it holds
    wake();
  }
  if (thread.joinable()) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // cannot happen through the public API; never join oneself
    } else {
      thread.join();
    }
  }
  if (closeFd && fd >= 0) ::close(fd);
  fd = -1;
  // Connections waiting in the listener's queue are already terminated above.
  std::shared_ptr<Listener::state> ls;
  {
    std::lock_guard<std::mutex> l(mu);
    ls = std::move(listener);
  }
  if (ls) {
    while (ls->q.TryRecv()) {
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Public API

Transport::Transport(std::shared_ptr<transportImpl> t) : t_(std::move(t)) {}
Transport::~Transport() { Close(); }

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
  t->evfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (t->evfd < 0) return base::Errno("eventfd");
  t->thread = std::thread([t = t.get()] { t->run(); });
  return access::transport(t);
}

base::Error Transport::Close() { return t_->close(); }
Addr Transport::LocalAddr() const { return t_->local; }

TransportStats Transport::Stats() const {
  std::lock_guard<std::mutex> l(t_->mu);
  return t_->stats;
}

base::Error Transport::WriteTo(ByteView data, const quic::Addr& to) {
  {
    std::lock_guard<std::mutex> l(t_->mu);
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
  std::unique_lock<std::mutex> l(t_->mu);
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
  std::lock_guard<std::mutex> l(t_->mu);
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
  std::unique_lock<std::mutex> l(t_->mu);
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
Listener::~Listener() { Close(); }

base::Result<std::shared_ptr<Connection>> Listener::Accept(const base::Context& ctx) {
  for (;;) {
    auto [c, err] = s_->q.Recv(ctx);
    if (err) return base::Is(err, base::ErrClosed) ? ErrListenerClosed : err;
    std::lock_guard<std::mutex> l(s_->t->mu);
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
    std::lock_guard<std::mutex> l(s_->t->mu);
    for (auto& c : left) c->closeLocal(0, "listener closed");
  }
  if (s_->owned) s_->owned->Close();
  return {};
}

quic::Addr Listener::Addr() const { return s_->t->local; }

// Connection

Connection::Connection(std::shared_ptr<connImpl> c) : c_(std::move(c)) {}

Connection::~Connection() {
  {
    std::lock_guard<std::mutex> l(c_->t->mu);
    if (!c_->terminated) c_->closeLocal(0, "");
  }
}

base::Result<std::shared_ptr<Stream>> Connection::OpenStreamSync(const base::Context& ctx) {
  std::unique_lock<std::mutex> l(c_->t->mu);
  auto err = waitLocked(l, c_->n, &ctx, noDeadline, [&] {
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
  std::unique_lock<std::mutex> l(c_->t->mu);
  auto err = waitLocked(l, c_->n, &ctx, noDeadline,
                        [&] { return c_->terminated || !c_->incoming.empty(); });
  if (!c_->incoming.empty()) {
    auto s = c_->incoming.front();
    c_->incoming.pop_front();
    return access::stream(s);
  }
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
  std::lock_guard<std::mutex> l(c_->t->mu);
  return maxDatagramLocked(c_.get());
}

base::Error Connection::SendDatagram(ByteView data) {
  std::lock_guard<std::mutex> l(c_->t->mu);
  if (c_->terminated) return c_->connErr();
  if (!c_->cfg.enableDatagrams) return ErrDatagramsDisabled;
  size_t max = maxDatagramLocked(c_.get());
  if (max == 0) return ErrDatagramsDisabled;
  if (data.size() > max) return ErrDatagramTooLarge;
  if (c_->dgramOut.size() >= kDatagramQueue)
    return {};  // unreliable: dropped when the queue is full
  c_->dgramOut.emplace_back(data.begin(), data.end());
  // Datagrams are for latency: this thread writes the packet itself instead of handing it to
  // the I/O thread, which is still woken to rearm its timers.
  c_->write(nowTs());
  c_->t->wake();
  return {};
}

base::Result<Bytes> Connection::ReceiveDatagram(const base::Context& ctx) {
  std::unique_lock<std::mutex> l(c_->t->mu);
  auto err = waitLocked(l, c_->n, &ctx, noDeadline,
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
  std::lock_guard<std::mutex> l(c_->t->mu);
  if (!c_->terminated) c_->closeLocal(code, reason);
  return {};
}

const base::Context& Connection::Context() const { return c_->ctx; }
Addr Connection::LocalAddr() const { return c_->local; }

Addr Connection::RemoteAddr() const {
  std::lock_guard<std::mutex> l(c_->t->mu);
  if (c_->conn) {
    const ngtcp2_path* p = ngtcp2_conn_get_path(c_->conn);
    return Addr::FromSockaddr(p->remote.addr, p->remote.addrlen);
  }
  return c_->remote;
}

bool Connection::IsClient() const { return !c_->server; }

ConnectionState Connection::State() const {
  std::lock_guard<std::mutex> l(c_->t->mu);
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
  std::lock_guard<std::mutex> l(conn_->t->mu);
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
  std::lock_guard<std::mutex> l(c_->t->mu);
  c_->updateStats();
  return c_->lastStats;
}

// Stream

Stream::Stream(std::shared_ptr<streamImpl> s) : s_(std::move(s)) {}
Stream::~Stream() = default;

int64_t Stream::ID() const { return s_->id; }
const base::Context& Stream::Context() const { return s_->ctx; }
std::shared_ptr<Connection> Stream::Conn() const {
  std::lock_guard<std::mutex> l(s_->c->t->mu);
  return s_->c->handle.lock();
}

base::Result<size_t> Stream::Read(base::MutableByteView buf) {
  if (buf.empty()) return size_t(0);
  auto& s = *s_;
  std::unique_lock<std::mutex> l(s.c->t->mu);
  auto err = waitLocked(
      l, s.n, nullptr, [&] { return s.rdl; },
      [&] { return s.rqBytes > 0 || s.finReceived || s.readErr || deadlinePassed(s.rdl); });
  if (deadlinePassed(s.rdl)) return base::ErrDeadline;
  if (s.readErr) return s.readErr;
  if (err) return err;
  if (s.rqBytes == 0) {
    s.eofDelivered = true;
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
    // The I/O thread writes after every packet it reads, window updates included; it needs a
    // wake from here only when the peer may be stalled on flow control. A stalled peer has
    // filled a whole window, which is at least four times this step, so the update goes out
    // at the latest a quarter window after the stall.
    auto& c = *s.c;
    c.consumedUnannounced += n;
    uint64_t step =
        std::min(c.cfg.initialStreamReceiveWindow, c.cfg.initialConnectionReceiveWindow) / 4;
    if (c.consumedUnannounced >= std::max<uint64_t>(step, 1)) {
      c.consumedUnannounced = 0;
      c.markDirty();
    }
  }
  return n;
}

base::Result<size_t> Stream::Write(ByteView data) {
  auto& s = *s_;
  std::unique_lock<std::mutex> l(s.c->t->mu);
  size_t done = 0;
  while (done < data.size() || data.empty()) {
    if (deadlinePassed(s.wdl)) return {done, base::ErrDeadline};
    s.writersWaiting++;
    auto err = waitLocked(
        l, s.n, nullptr, [&] { return s.wdl; },
        [&] {
          return s.writeErr || s.finQueued || deadlinePassed(s.wdl) ||
                 (s.queued - s.acked) < kStreamSendBuffer;
        });
    s.writersWaiting--;
    if (s.writeErr) return {done, s.writeErr};
    if (s.finQueued) return {done, ErrStreamClosed};
    if (deadlinePassed(s.wdl)) return {done, base::ErrDeadline};
    if (err) return {done, err};
    if (data.empty()) break;
    size_t room = size_t(kStreamSendBuffer - (s.queued - s.acked));
    size_t k = std::min(room, data.size() - done);
    s.append(data.data() + done, k);
    s.queued += k;
    done += k;
    s.c->enqueue(s_);
  }
  return done;
}

base::Error Stream::Close() {
  auto& s = *s_;
  std::lock_guard<std::mutex> l(s.c->t->mu);
  if (s.writeErr || s.finQueued) return {};
  s.finQueued = true;
  s.c->enqueue(s_);
  return {};
}

void Stream::CancelRead(uint64_t code) {
  auto& s = *s_;
  std::lock_guard<std::mutex> l(s.c->t->mu);
  if (s.readErr || s.eofDelivered || s.closed || !s.c->conn) return;
  ngtcp2_conn_shutdown_stream_read(s.c->conn, s.id, code);
  s.dropReceived();
  s.readErr = base::Error(std::make_shared<StreamError>(s.id, code, false));
  s.n.Notify();
  s.c->markDirty();
}

void Stream::CancelWrite(uint64_t code) {
  auto& s = *s_;
  std::lock_guard<std::mutex> l(s.c->t->mu);
  if (s.writeErr || s.closed || !s.c->conn) return;
  if (s.finSent && s.acked >= s.queued) return;  // everything was delivered already
  ngtcp2_conn_shutdown_stream_write(s.c->conn, s.id, code);
  s.writeErr = base::Error(std::make_shared<StreamError>(s.id, code, false));
  s.n.Notify();
  s.c->markDirty();
}

base::Error Stream::SetDeadline(base::TimePoint t) {
  auto& s = *s_;
  std::lock_guard<std::mutex> l(s.c->t->mu);
  s.rdl = t;
  s.wdl = t;
  s.n.Notify();
  return {};
}

base::Error Stream::SetReadDeadline(base::TimePoint t) {
  auto& s = *s_;
  std::lock_guard<std::mutex> l(s.c->t->mu);
  s.rdl = t;
  s.n.Notify();
  return {};
}

base::Error Stream::SetWriteDeadline(base::TimePoint t) {
  auto& s = *s_;
  std::lock_guard<std::mutex> l(s.c->t->mu);
  s.wdl = t;
  s.n.Notify();
  return {};
}

// Convenience constructors

base::Result<std::shared_ptr<Listener>> ListenAddr(const Addr& addr, const TLSConfig& tls,
                                                   const Config& cfg) {
  auto [fd, err] = OpenUDPSocket(addr);
  if (err) return err;
  auto [tr, terr] = Transport::New(fd, true);
  if (terr) {
    ::close(fd);
    return terr;
  }
  auto [ln, lerr] = tr->Listen(tls, cfg);
  if (lerr) return lerr;
  access::impl(*ln)->owned = tr;
  return ln;
}

base::Result<std::shared_ptr<Connection>> DialAddr(const base::Context& ctx, const Addr& addr,
                                                   const TLSConfig& tls, const Config& cfg) {
  Addr any = addr.IsIPv4() ? Addr::FromBytes(Bytes(4, 0), 0) : Addr::FromBytes(Bytes(16, 0), 0);
  auto [fd, err] = OpenUDPSocket(any);
  if (err) return err;
  auto [tr, terr] = Transport::New(fd, true);
  if (terr) {
    ::close(fd);
    return terr;
  }
  auto [conn, derr] = tr->Dial(ctx, addr, tls, cfg);
  if (derr) return derr;
  auto& c = access::impl(*conn);
  std::lock_guard<std::mutex> l(c->t->mu);
  if (c->terminated) {
    base::RunSoon(closeSoon(tr));
  } else {
    c->ownedTransport = tr;
  }
  return conn;
}

}  // namespace quic
