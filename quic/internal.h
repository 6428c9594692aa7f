// The inside of the QUIC component: the implementation classes behind Transport, Listener,
// Connection and Stream, and what the component's files share. The files:
//   tls.cpp        GnuTLS: the session, transport parameters and protocol names in TLS
//                  extensions, peer verification
//   connection.cpp ngtcp2: connection setup, its callbacks and the connection's events
//   loop.cpp       the I/O thread: the socket loop, recvmmsg, GSO batches
//   transport.cpp  the public classes, thin wrappers that take the lock
//   wire.cpp       byte parsers that need neither library
//   cert.cpp, addr.cpp  certificates and addresses
//
// Locking: every field of transportImpl, connImpl and streamImpl, and every ngtcp2 and GnuTLS
// call, is guarded by transportImpl::mu. The I/O thread holds it except while it sleeps in
// ppoll. (A stream's deadlines alone are set without it, see Stream::SetReadDeadline.) User
// threads take it for their calls; what they have to send they write themselves while the
// I/O thread sleeps (moving its timerfd up when a timer comes earlier) and send just after they
// let go of it, and hand to it (dirty, eventfd wake) while it is awake or while other threads
// wait for the lock. The I/O thread wakes the waiters of what its round changed at the end of
// the round, just after it let go of the lock, and fills the buffer of a Read that waits with
// nothing unread itself. Relays lend it the descriptors their bytes come from (WriteThrough):
// it polls them beside its socket, reads them and sends what they give. Public wrapper objects
// (Connection, Stream) are only ever created and dropped on user threads, so no destructor
// runs with mu held.
#pragma once

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/queue.h"
#include "quic/quic.h"
#include "quic/wire.h"

namespace quic {

// Sizes and limits of the I/O path.
constexpr size_t kCIDLen = 16;
constexpr size_t kMaxGSOSegments = 64;
constexpr size_t kMaxPacket = 1500;  // the largest QUIC packet on a network path
// On loopback the interface takes 64 KiB datagrams and loses none to size, so packets there are
// written this big: the per-packet costs (AEAD calls, frame and ACK bookkeeping, one skb each)
// then fall on a tenth as many packets.
constexpr size_t kLoopbackPacket = 32000;
constexpr size_t kMaxGSOBytes = 65000;  // one UDP_SEGMENT send stays within one IP datagram
constexpr size_t kRecvBatch = 32;       // messages per recvmmsg
constexpr size_t kRecvBufSize = 65536;  // one message (a GRO train)
constexpr size_t kRecvRounds = 16;      // recvmmsg calls before the loop writes again
constexpr uint64_t kStreamSendBuffer = 8 << 20;  // queued + unacknowledged bytes per stream
constexpr size_t kSendChunk = 256 * 1024;  // written stream data is kept in chunks up to this big
constexpr size_t kMinSendChunk = 4096;
constexpr size_t kRecvChunk = 64 * 1024;  // received stream data is gathered in chunks this big
// Emptied full-size chunks a transport keeps for reuse: a fresh chunk is new memory, and every
// page of it faults in on its first write. Enough for one stream's whole send buffer, and for
// a few MiB of received data waiting for its readers.
constexpr size_t kPooledSendChunks = kStreamSendBuffer / kSendChunk + 8;
constexpr size_t kPooledRecvChunks = 64;
constexpr size_t kDatagramQueue = 256;
constexpr size_t kNonQUICQueue = 256;
constexpr size_t kAcceptQueue = 32;
constexpr int kSocketBuffer = 8 << 20;
constexpr uint64_t kGreaseQUICBitParam = 0x2ab2;
constexpr size_t kRetrySecretLen = 32;
constexpr auto kRetryTokenLifetime = std::chrono::seconds(10);
// The longest an acknowledgement is held for the answer to the packet it acknowledges (see
// connImpl::holdAck): well within the 25 ms max_ack_delay the peer counts on.
constexpr uint64_t kAckHold = 2000000;  // ns
// After bytes went to a relay's taker, how long the I/O thread keeps looking at the relay's
// source before it sleeps (a local program's answer arrives within a wake-up or two, and is
// then read without one), and the largest hand-over that starts such a look: a run of bytes
// is no exchange.
constexpr uint64_t kRelaySpin = 150000;  // ns
constexpr size_t kRelaySpinBelow = 4096;
constexpr size_t kRelayPiece = 32 * 1024;  // read from a source at once, at most
constexpr size_t kRelayMinRead = 64;       // the room a read from a source needs, at least
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

inline ngtcp2_tstamp nowTs() {
  return ngtcp2_tstamp(std::chrono::duration_cast<std::chrono::nanoseconds>(
                           base::SteadyClock::now().time_since_epoch())
                           .count());
}

inline uint64_t toNs(base::Duration d) {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

inline void randomBytes(uint8_t* p, size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

inline std::string cidKey(const uint8_t* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

class transportMutex;

// Packets that a thread wrote under the transport's lock, sent by that thread just after it
// let go of the lock (transportMutex::unlock): a caller's writes, and the I/O thread's round.
// The send is the longest part of a write, and the lock's other users need not wait for it.
struct outbox {
  struct batch {
    Addr to;
    size_t off, total, seg, nseg;
  };
  bool deferring = false;  // this thread's writes go here (writeByCaller, the I/O thread)
  transportMutex* owner = nullptr;  // whose packets these are, while there are any
  int fd = -1;
  std::atomic<bool>* gso = nullptr;
  std::vector<batch> batches;
  Bytes buf;
  // Sends what is here and empties it; with the owner's sendMu held.
  void send();
};
inline thread_local outbox callerOutbox;

// One batch of packets to the socket (GSO segments of seg bytes when nseg > 1), without the
// transport's lock; a device without GSO turns gso off and gets the packets one by one.
void sendPackets(int fd, std::atomic<bool>& gso, const Addr& to, const uint8_t* data,
                 size_t total, size_t seg, size_t nseg);

// How long a thread that finds the transport's lock taken keeps trying for it before it
// sleeps on it. A sleep and its wake cost two thread switches, which in a virtual machine
// cost more than this; with many streams' threads and the I/O thread meeting on the lock
// (dozens of small files at once), spinning this long instead halved the switches per stream
// and raised the streams per second by half for the same CPU.
constexpr uint64_t kLockSpin = 50000;  // ns
constexpr int kLockSpinners = 4;       // threads spinning for the lock at once, at most

inline uint64_t monotonicNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000000000ull + uint64_t(t.tv_nsec);
}

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The transport's lock. Every stream and connection call takes it, and the I/O thread holds it
// between its sleeps, for short spells each; a thread that finds it taken spins up to
// kLockSpin before it sleeps, so most handovers between those threads cost no futex sleep and
// wake.
class transportMutex {
 public:
  transportMutex() {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m_, &a);
    pthread_mutexattr_destroy(&a);
  }
  ~transportMutex() { pthread_mutex_destroy(&m_); }
  transportMutex(const transportMutex&) = delete;
  transportMutex& operator=(const transportMutex&) = delete;
  void lock() {
    if (pthread_mutex_trylock(&m_) == 0) {
      counts.rounds++;
      return;
    }
    // A few threads spin at once, at most: on a machine with more threads ready to run than
    // processors, more of them would spin on processors that the lock's holder needs.
    bool spin = queued_.fetch_add(1, std::memory_order_relaxed) < kLockSpinners;
    uint64_t until = spin ? monotonicNs() + kLockSpin : 0;
    for (int i = 1;; i++) {
      if (!spin) {
        pthread_mutex_lock(&m_);
        break;
      }
      cpuRelax();
      if (pthread_mutex_trylock(&m_) == 0) break;
      // The clock is read every few tries; then the mutex's own short spin, and its sleep.
      if (i % 16 == 0 && monotonicNs() >= until) spin = false;
    }
    queued_.fetch_sub(1, std::memory_order_relaxed);
    counts.rounds++;
    counts.contended++;
  }
  bool try_lock() {
    if (pthread_mutex_trylock(&m_) != 0) return false;
    counts.rounds++;
    return true;
  }
  // Lets go of the lock, and then sends the packets this thread put in its outbox under it.
  // They are sent holding sendMu, taken before the lock is let go: every packet of the
  // transport goes to the socket holding sendMu, so packets leave in the order they were
  // written even when the next writer has the lock before this one has sent.
  void unlock() {
    outbox& o = callerOutbox;
    if (o.owner != this || o.batches.empty()) {
      pthread_mutex_unlock(&m_);
      return;
    }
    sendMu.lock();
    pthread_mutex_unlock(&m_);
    o.send();
    sendMu.unlock();
  }
  std::mutex sendMu;
  // Other threads wait for the lock now (a hint: it may change at any moment).
  bool contended() const { return queued_.load(std::memory_order_relaxed) > 0; }

  // What the lock and the waits on it cost, counted by whoever holds it (see TransportStats).
  struct tally {
    uint64_t rounds = 0;     // the lock taken
    uint64_t contended = 0;  // of those, after waiting for another holder
    uint64_t sleeps = 0;     // a caller let go of it to sleep until woken
    uint64_t idleWakes = 0;  // a sleeper woke, took it again and found nothing for it
  };
  tally counts;

 private:
  pthread_mutex_t m_;
  std::atomic<int> queued_{0};
};

// What waitLocked waits on. Its waiters come and go, and Notify is called, with the transport's
// lock held, so a change nobody waits for costs no wake-up at all.
class Notifier final : public base::Waitable {
 public:
  void Notify() {
    if (waiting.load(std::memory_order_relaxed) > 0) NotifyWaiters();
  }
  // For waiters that each take one of what became available (stream credit, a stream the
  // peer opened): wakes the n that have waited longest, instead of all of them, of whom all
  // but n would take the lock only to find nothing left. A woken waiter that leaves without
  // taking its share passes the wake on (see waitLocked).
  void NotifySome(size_t n) {
    if (n > 0 && waiting.load(std::memory_order_relaxed) > 0) NotifyOldest(n);
  }
  // Changed under transportImpl::mu; read without it where a change made without the lock
  // (a stream's deadline) has to reach whoever waits.
  std::atomic<int> waiting{0};
};

inline bool deadlinePassedAt(base::TimePoint d) {
  return d != base::TimePoint{} && base::SteadyClock::now() >= d;
}

// Waits with l held on entry and exit until pred() holds, ctx ends or deadline() passes.
template <class Pred, class Deadline>
base::Error waitLocked(std::unique_lock<transportMutex>& l, Notifier& n, const base::Context* ctx,
                       Deadline deadline, Pred pred) {
  if (pred()) return {};  // no need to register for wake-ups
  base::Waiter w;
  n.AddWaiter(&w);
  n.waiting++;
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
    l.mutex()->counts.sleeps++;
    l.unlock();
    w.Wait(d == base::TimePoint{} ? base::TimePoint::max() : d);
    l.lock();
    if (!pred() && !(ctx && ctx->IsDone()) && !deadlinePassedAt(deadline()))
      l.mutex()->counts.idleWakes++;
  }
  if (ctx) ctx->Done().RemoveWaiter(&w);
  n.waiting--;
  n.RemoveWaiter(&w);
  // Leaving with what it waited for still there (its context ended as it was woken): a wake
  // meant for this waiter alone goes to the next one.
  if (err && pred()) n.NotifySome(1);
  return err;
}

inline base::TimePoint noDeadline() { return {}; }

inline bool deadlinePassed(base::TimePoint d) { return deadlinePassedAt(d); }

inline base::Error ngErr(const char* op, int rv) {
  return base::NewError(std::string("quic: ") + op + ": " + ngtcp2_strerror(rv));
}

// GnuTLS is initialised by its library constructor; this only makes sure of it once.
void ensureGnuTLS();
base::Result<gnutls_x509_crt_t> importCert(ByteView der);
bool certMatchesName(gnutls_x509_crt_t crt, std::string_view nameOrIP);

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
  // A ReadThrough waiting with nothing unread: arriving bytes go to it directly (see
  // onRecvStreamData). Cleared by the waiting call, and by the I/O thread as soon as take
  // leaves bytes behind, so later bytes queue behind those.
  const Stream::Take* take = nullptr;
  // A Read waiting with nothing unread: the I/O thread copies arriving bytes straight into its
  // buffer, and at the end of its round takes the reader off the stream's waiters and wakes
  // it, so the woken reader returns without taking the transport's lock again.
  struct handoff {
    uint8_t* buf;
    size_t cap;
    size_t n = 0;  // bytes copied (under transportImpl::mu)
    base::Waiter* w;
    bool done = false;  // under w->mu: the I/O thread let go of this hand-off
  };
  handoff* hand = nullptr;
  bool eofDelivered = false;
  // A WriteThrough waiting: the I/O thread reads its descriptor when it is readable (see
  // transportImpl::pump) and queues what give gives.
  struct source {
    int fd;
    const Stream::Give* give;
    size_t limit;
    size_t n = 0;  // bytes queued from it so far
    base::Error err;
    bool done = false;  // let go of (by the transport): the call returns
  };
  source* src = nullptr;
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
  bool closed = false;  // ngtcp2 has closed the stream
  // Opened by the peer and not yet handed to the application; creditOwed: it closed
  // meanwhile, and the peer gets its stream credit back only once the application took it.
  bool unaccepted = false;
  bool creditOwed = false;
  bool notifyQueued = false;  // in transportImpl::readable
  int writersWaiting = 0;     // Writes waiting for send-buffer room
  // The deadlines are set without the transport's lock (see Stream::SetReadDeadline) and read
  // under it by the calls they bound.
  std::atomic<base::TimePoint> rdl{base::TimePoint{}}, wdl{base::TimePoint{}};
  base::Context ctx;
  base::CancelFunc cancel;

  bool hasPending() const { return sent < queued || (finQueued && !finSent); }
  // Lets go of the acknowledged chunks at the front of sq (to the transport's pool).
  void freeAcked();
  // Appends data to the send queue. ngtcp2 keeps pointers into queued bytes until they are
  // acknowledged, so a chunk only ever grows within its reserved capacity.
  void append(const uint8_t* p, size_t n);
  // Drops every queued byte (the stream is closed or reset).
  void dropSendQueue();
  void dropReceived();
};

struct Listener::state {
  std::shared_ptr<transportImpl> t;
  TLSConfig tls;
  Config cfg;
  std::shared_ptr<credHolder> cred;
  base::Queue<std::shared_ptr<connImpl>> q{kAcceptQueue};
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
  size_t maxPacket = kMaxPacket;  // kLoopbackPacket on a loopback path
  base::Context ctx;
  base::CancelCauseFunc cancel;
  // Each kind of waiter has its own, so a stream the peer opens does not wake a thread that
  // waits for datagrams: n the handshake and the end (which wakes all four), accepted streams
  // the peer opened, credit stream credit for OpenStreamSync, dgrams datagrams received.
  Notifier n, accepted, credit, dgrams;
  bool handshakeDone = false;
  bool confirmed = false;
  bool announced = false;
  bool terminated = false;
  // Counted in the transport's handshakes under way: a server connection from its first
  // packet until its handshake finishes, or, when it ends before that, until it is gone (its
  // closing period included).
  bool pendingCounted = false;
  uint64_t pendingSeq = 0;     // its place among the handshakes under way
  ngtcp2_tstamp timerKey = 0;  // its place in the transport's timers, when timerKeyed
  bool timerKeyed = false;
  std::string pendingSource;  // the source it counts against (sourceKey)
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
  // Stream credit went back to the peer in ngtcp2 (a stream of its own closed) and waits for a
  // packet to carry it: the packet that closed the stream is not left for a held ACK.
  bool creditDue = false;
  bool acceptQueued = false;  // in transportImpl::acceptable
  std::weak_ptr<Listener::state> listener;
  std::weak_ptr<Connection> handle;
  std::vector<std::pair<int64_t, uint64_t>> stopsSeen;
  uint64_t consumedUnannounced = 0;  // bytes read by the application since the last wake for it
  // Cached at the end of the handshake and at termination.
  std::string alpn;
  std::vector<Bytes> peerCerts;
  quic::Stats lastStats;
  base::TimePoint heard{};  // the last packet read without error
  // Acknowledgement timing. ngtcp2 acknowledges a lone packet an eighth of the RTT after it
  // arrived, and a packet it writes before then carries no ACK; so in an exchange where each
  // side answers the other (a keystroke and its echo, a byte and its echo through a forward)
  // every answer went out with an ACK-only packet beside it, which the peer had to wake for.
  // The ACK of such a packet is held instead, until an answer of ours carries it or kAckHold
  // has passed.
  int ackOwed = 0;            // ack-eliciting packets read since the last ACK written
  bool answered = true;       // data of ours written since the last ack-eliciting packet read
  ngtcp2_tstamp ackHold = 0;  // a held ACK goes out by then; 0: none is held
  int64_t largestPN = -1;     // the largest 1-RTT packet number read
  // The 1-RTT packet being read, as its decryption saw it.
  bool inSeen = false;
  bool inOrder = true;
  payloadKinds in;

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
  // odcid: the client's first destination ID when it came back with a valid Retry token.
  base::Error initServer(const ngtcp2_pkt_hd& hd, const Addr& from, const ngtcp2_cid* odcid);
  void fillParams(ngtcp2_settings& s, ngtcp2_transport_params& p);
  int verifyPeer();

  void markDirty();
  void read(const uint8_t* data, size_t len, const Addr& from, ngtcp2_tstamp ts);
  void afterEvent();
  void onExpiry(ngtcp2_tstamp ts);
  void write(ngtcp2_tstamp ts);
  // write, then the timers that are due by the time it is done (write's own pacing mark).
  void flush(ngtcp2_tstamp ts);
  ngtcp2_tstamp expiry() const;
  // When the loop has to look at this connection next: expiry(), or later while an ACK is
  // held and nothing of ours waits to be sent.
  ngtcp2_tstamp nextTimer() const;
  // After a packet was read: whether its ACK is held rather than written at once.
  bool holdAck(ngtcp2_tstamp ts);
  // Ends the connection: every waiter sees err. Frees ngtcp2 and GnuTLS state at once.
  void terminate(base::Error e);
  // Writes CONNECTION_CLOSE with ccerr, sends it, terminates with e and keeps answering late
  // packets with the close packet for a while.
  void closeWith(const ngtcp2_connection_close_error& ccerr, base::Error e);
  void closeLocal(uint64_t code, const std::string& reason);
  void failFatal(int rv);
  void updateStats();
  void cacheHandshake();
  // Puts a stream with bytes to send in the send queue. From a user thread (byCaller) the
  // packets are written on that thread when the I/O thread is asleep, saving the hand-off.
  void enqueue(const std::shared_ptr<streamImpl>& s, bool byCaller = false);
  // The queueing of enqueue alone: false when s is queued already or has nothing to send.
  bool queue(const std::shared_ptr<streamImpl>& s);
  // A user thread's turn to write: the packets go out from this thread when the I/O thread
  // is asleep (and its timer is moved up when the connection's next timer comes earlier);
  // otherwise the I/O thread writes them before it sleeps.
  void writeByCaller(bool always = false);
  std::shared_ptr<streamImpl> newStream(int64_t id);
  // The application took n bytes whose credit went back to ngtcp2: sees that the window
  // update goes out in time.
  void consumed(uint64_t n);
  // Wakes the stream's waiters: at the end of the I/O thread's round when called on it, at
  // once on a user thread.
  void wakeStream(const std::shared_ptr<streamImpl>& s);
  // The same for the stream of that id, or for s at once when the connection no longer holds it.
  void wakeStream(int64_t id, streamImpl& s);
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
  static int onEncrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead,
                       const ngtcp2_crypto_aead_ctx* actx, const uint8_t* plaintext,
                       size_t plaintextlen, const uint8_t* nonce, size_t noncelen,
                       const uint8_t* ad, size_t adlen);
  static int onDecrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead,
                       const ngtcp2_crypto_aead_ctx* actx, const uint8_t* ct, size_t ctlen,
                       const uint8_t* nonce, size_t noncelen, const uint8_t* ad, size_t adlen);
};

class transportImpl : public std::enable_shared_from_this<transportImpl> {
 public:
  int fd = -1;
  bool closeFd = false;
  int evfd = -1;
  int timerfd = -1;                  // the I/O thread's next timer (CLOCK_MONOTONIC, absolute)
  ngtcp2_tstamp armed = UINT64_MAX;  // what timerfd is set to; UINT64_MAX: unset
  Addr local;
  transportMutex mu;
  std::thread thread;
  bool closed = false;
  std::atomic<bool> gso{true};
  std::atomic<bool> wakePending{false};
  std::unordered_map<std::string, std::shared_ptr<connImpl>> cids;
  std::unordered_set<std::shared_ptr<connImpl>> conns;
  std::vector<std::shared_ptr<connImpl>> dirty;
  // Every connection's next expiry, earliest first, so a round of the loop looks only at the
  // connections that are due or were touched (read, written, expired) rather than at all of
  // them; all are looked at again once a second in case a change went unseen.
  std::set<std::pair<ngtcp2_tstamp, connImpl*>> timers;
  std::vector<std::shared_ptr<connImpl>> touched;
  void reschedule();
  void unschedule(connImpl& c);
  // Sets the timer to the earliest thing the loop has to do (with the timer set up to date).
  void armNext();
  ngtcp2_tstamp lastSweep = 0;
  // Streams that received data (or closed, or were reset) in this round of the I/O thread, and
  // connections the peer opened streams on: their waiters are woken once per round, just
  // before the thread lets go of the lock, rather than once per packet while it still holds it.
  std::vector<std::shared_ptr<streamImpl>> readable;
  std::vector<std::shared_ptr<connImpl>> acceptable;
  // The I/O thread sleeps in ppoll (or is about to): only then does a wake need the eventfd.
  bool polling = false;
  std::shared_ptr<Listener::state> listener;
  // Server connections whose handshake is under way, and the key of this transport's Retry
  // tokens.
  size_t pendingHandshakes = 0;
  uint8_t retrySecret[kRetrySecretLen] = {};
  // The same handshakes oldest first (by their admission number), and how many each source
  // (an IPv4 address, an IPv6 /64) has under way.
  uint64_t nextPendingSeq = 0;
  std::map<uint64_t, connImpl*> pendingOrder;
  std::unordered_map<std::string, size_t> pendingBySource;
  std::deque<std::pair<Bytes, Addr>> nonQUIC;
  Notifier nonQUICn;
  TransportStats stats;
  std::vector<Bytes> sendPool, recvPool;  // emptied chunks, kSendChunk and kRecvChunk big
  Bytes takeChunk(std::vector<Bytes>& pool) {
    if (pool.empty()) return {};
    Bytes b = std::move(pool.back());
    pool.pop_back();
    return b;
  }
  void giveChunk(std::vector<Bytes>& pool, Bytes&& b, size_t size, size_t keep) {
    if (b.capacity() != size || pool.size() >= keep) return;
    b.clear();
    pool.push_back(std::move(b));
  }
  std::vector<uint8_t> txbuf = std::vector<uint8_t>(kMaxGSOBytes + kLoopbackPacket);
  // Receive buffers for recvmmsg.
  std::vector<uint8_t> rxbuf = std::vector<uint8_t>(kRecvBatch * kRecvBufSize);
  std::vector<sockaddr_storage> rxaddr = std::vector<sockaddr_storage>(kRecvBatch);
  std::vector<iovec> rxiov = std::vector<iovec>(kRecvBatch);
  std::vector<mmsghdr> rxmsg = std::vector<mmsghdr>(kRecvBatch);
  std::vector<std::array<uint8_t, 64>> rxctl = std::vector<std::array<uint8_t, 64>>(kRecvBatch);

  ~transportImpl() {
    if (evfd >= 0) ::close(evfd);
    if (timerfd >= 0) ::close(timerfd);
  }
  // Sets the I/O thread's timer to ts (0: at once; UINT64_MAX: none). Needs no wake: the
  // thread sleeps on the timer's descriptor.
  void arm(ngtcp2_tstamp ts);

  void wake() {
    if (!polling) return;  // the I/O thread will look at its work before it sleeps again
    if (!wakePending.exchange(true)) {
      stats.ioWakes++;
      uint64_t one = 1;
      ssize_t r = ::write(evfd, &one, sizeof(one));
      (void)r;
    }
  }
  void run();
  // Wakes the waiters of what the round changed, with the lock held (the transport's close).
  void notifyReadable() {
    takeWakes(closeWakes);
    closeWakes.give();
    closeWakes.clear();
  }
  // The same in two steps for the I/O thread's round: what it changed is taken off the
  // streams under the lock, and the sleepers are woken once it has let go of the lock. Each
  // wake is a system call; made with the lock held, they kept the first readers woken waiting
  // for the lock until the last was woken.
  struct wakes {
    struct hand {
      streamImpl::handoff* h;
      base::Waiter* w;
    };
    std::vector<hand> hands;
    std::vector<std::shared_ptr<streamImpl>> streams;
    std::vector<std::shared_ptr<connImpl>> conns;
    std::vector<size_t> accepts;  // beside conns: the streams waiting to be accepted there
    void give();
    // Lets go of the streams and connections (with the lock held: a last reference may go).
    void clear() {
      hands.clear();
      streams.clear();
      conns.clear();
      accepts.clear();
    }
  };
  wakes roundWakes, closeWakes;
  void takeWakes(wakes& w) {
    for (auto& s : readable) {
      s->notifyQueued = false;
      if (s->hand && s->hand->n > 0) {
        // The reader's buffer holds what this round brought: it returns with that.
        streamImpl::handoff* h = s->hand;
        s->hand = nullptr;
        s->n.waiting--;
        s->n.RemoveWaiter(h->w);
        w.hands.push_back({h, h->w});
      }
    }
    w.streams.insert(w.streams.end(), readable.begin(), readable.end());
    readable.clear();
    for (auto& c : acceptable) {
      c->acceptQueued = false;
      w.accepts.push_back(c->incoming.size());
    }
    w.conns.insert(w.conns.end(), acceptable.begin(), acceptable.end());
    acceptable.clear();
  }
  // One recvmmsg into the receive buffers (the I/O thread's own, used without the lock).
  int receive();
  // Handles the n messages receive() gave, then reads and handles more while batches come full.
  void readPackets(ngtcp2_tstamp ts, int n);
  // Relays' sources (waiting WriteThrough calls), the ones polled in the round under way, and
  // until when the loop looks at them before it sleeps.
  std::vector<std::shared_ptr<streamImpl>> sources, polledSources;
  ngtcp2_tstamp spinUntil = 0;
  std::vector<pollfd> pollfds;
  Bytes pumpBuf = Bytes(kRelayPiece);
  // Reads the stream's source once and queues what it gave; false when it let go of the source
  // (the WriteThrough returns). byCaller: on the caller's thread, which then writes the packets
  // itself while the I/O thread sleeps.
  bool pump(const std::shared_ptr<streamImpl>& s, bool byCaller);
  void dropSource(streamImpl& s);
  void handlePacket(const uint8_t* data, size_t len, const Addr& from, ngtcp2_tstamp ts);
  void accept(const uint8_t* data, size_t len, const Addr& from, ngtcp2_tstamp ts);
  void sendRetry(const ngtcp2_pkt_hd& hd, const Addr& from, ngtcp2_tstamp ts);
  // Ends a handshake under way to make room for a client that proved its address.
  void evictPending(connImpl& c);
  // A server connection's handshake finished, or the connection is gone: it no longer counts.
  void handshakeEnded(connImpl& c);
  void sendBatch(const Addr& to, const uint8_t* data, size_t total, size_t seg, size_t nseg);
  void sendOne(const Addr& to, const uint8_t* data, size_t len);
  void remove(const std::shared_ptr<connImpl>& c);
  base::Error close();
};

// Certificate credentials for a TLS configuration; every peer is checked by our own callback.
base::Result<std::shared_ptr<credHolder>> makeCred(const TLSConfig& tls);

}  // namespace quic
