// The viewer's connection: dial, ticket, initialization data and the reception task.
#include <atomic>
#include <mutex>
#include <thread>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/queue.h"
#include "base/scope.h"
#include "base/text.h"
#include "sdk/mediaquic/frame.h"
#include "sdk/mediaquic/mediaquic.h"

namespace mediaquic {

namespace {

using namespace std::chrono_literals;

// One budget for name lookup, handshake and opening the stream together. The ticket exchange and
// the initialization data have their own limits, set as deadlines on the stream.
constexpr auto dialLimit = 8s;
constexpr auto ticketLimit = 5s;
constexpr auto initLimit = 60s;
// Complete frames that may wait for the reader before receive starts dropping.
constexpr size_t queueRoom = 5;
constexpr uint8_t accepted = 0x01;
constexpr std::string_view endedReason = "media session ended";
constexpr std::string_view handshakeFailedReason = "media handshake failed";

// The connection with the transport of its own socket; the transport closes last.
struct peer {
  // Members are destroyed in reverse order, so the transport has to stay declared first to go
  // last.
  std::shared_ptr<quic::Transport> transport;
  std::shared_ptr<quic::Connection> connection;
  std::shared_ptr<quic::Stream> stream;
  void close() const { (void)connection->CloseWithError(0, std::string(endedReason)); }
};

base::Result<quic::Addr> resolve(const base::Context& ctx, const std::string& host,
                                 const std::string& port) {
  // At most five digits keep p at 99999 or less, so the sum below cannot overflow before the range
  // check.
  if (port.empty() || port.size() > 5) return ErrInvalidEndpoint;
  uint32_t p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return ErrInvalidEndpoint;
    p = p * 10 + uint32_t(c - '0');
  }
  if (p == 0 || p > 65535) return ErrInvalidEndpoint;
  // A literal address needs no lookup. Text that does not parse as one is taken as a host name,
  // and the first address found is used.
  if (auto [a, err] = quic::Addr::FromIP(host, uint16_t(p)); !err) return a;
  auto [addrs, err] = quic::LookupHost(ctx, host);
  if (err) return err;
  if (addrs.empty()) return ErrInvalidEndpoint;
  return addrs.front().WithPort(uint16_t(p));
}

base::Result<peer> dial(const base::Context& ctx, std::string_view endpoint,
                        const quic::TLSConfig& tls, const Ticket& ticket) {
  std::string host, port;
  if (!base::SplitHostPort(endpoint, host, port) || host.empty()) return ErrInvalidEndpoint;
  // A copy, because the server name and the protocol belong to this one endpoint.
  quic::TLSConfig t = tls;
  t.serverName = host;
  t.protocols = {std::string(Protocol)};
  auto [dctx, cancel] = base::WithTimeout(ctx, dialLimit);
  base::ScopedCancel endDial(cancel);
  auto [addr, aerr] = resolve(dctx, host, port);
  if (aerr) return aerr;
  auto [dialed, derr] = quic::DialAddr(dctx, addr, t, viewerConfig());
  if (derr) return derr;
  auto& conn = dialed.conn;
  auto [stream, serr] = conn->OpenStreamSync(dctx);
  if (serr) {
    (void)conn->CloseWithError(0, std::string(handshakeFailedReason));
    return serr;
  }
  peer p{dialed.transport, conn, stream};
  (void)stream->SetDeadline(base::SteadyClock::now() + ticketLimit);
  bool ok = !stream->Write(ticket).err;
  uint8_t answer = 0;
  ok = ok && !base::ReadFull(*stream, base::MutableByteView(&answer, 1));
  // A failed write, a missing answer, a wrong answer byte and a peer that takes no datagrams all
  // end in the same error. Frames arrive only as datagrams, so a connection without them is
  // useless here.
  if (!ok || answer != accepted || conn->MaxDatagramSize() == 0) {
    p.close();
    return ErrHandshakeRejected;
  }
  (void)stream->SetDeadline(base::TimePoint{});
  return p;
}

base::Result<base::Bytes> readInit(quic::Stream& s) {
  uint8_t head[4];
  if (auto err = base::ReadFull(s, head); err) return err;
  uint32_t n = base::GetU32(head);
  // The length comes from the peer and is checked before it decides an allocation: 16 bytes to 1
  // MiB.
  if (n < minInit || n > maxInit) return ErrInvalidInitSize;
  base::Bytes init(n);
  if (auto err = base::ReadFull(s, init); err) return err;
  return init;
}

// Two threads meet here: the task runs receive and fills ready_, the caller's Read empties it.
// remaining_ and offset_ belong to the reading side alone, so Read is for one thread at a time.
class viewer final : public ReadCloser {
 public:
  // The initialization bytes start out as the unread remainder, so Read hands them out before it
  // takes any frame from the queue.
  viewer(peer p, base::Context ctx, base::Bytes init)
      : peer_(std::move(p)), ctx_(std::move(ctx)), remaining_(std::move(init)), ready_(queueRoom) {}
  ~viewer() override {
    (void)Close();
    // The task uses the members through this, so it has to end before they are destroyed. Closing
    // the connection first ends its wait for a datagram.
    if (task_.joinable()) task_.join();
  }

  void start(base::StopFunc stop) {
    stop_ = std::move(stop);
    task_ = std::thread([this] { receive(); });
  }

  base::Result<size_t> Read(base::MutableByteView buf) override {
    if (buf.empty()) return size_t(0);
    const base::Context& cc = peer_.connection->Context();
    // An ended connection wins over bytes still buffered. The check is repeated after Recv, since
    // the connection may end during that wait.
    if (cc.IsDone()) return cc.Cause();
    if (offset_ >= remaining_.size()) {
      auto [f, err] = ready_.Recv(ctx_);
      // The queue is closed only after receiveErr_ has been set, so this read needs no lock.
      if (base::Is(err, base::ErrClosed)) {
        return receiveErr_ ? receiveErr_ : base::Error(base::ErrEOF);
      }
      if (err) return err;
      if (cc.IsDone()) return cc.Cause();
      remaining_ = std::move(f);
      offset_ = 0;
    }
    // A call never joins two frames. With a 1000-byte buffer, a 2500-byte frame takes three calls:
    // 1000, 1000 and 500.
    size_t n = std::min(buf.size(), remaining_.size() - offset_);
    std::memcpy(buf.data(), remaining_.data() + offset_, n);
    offset_ += n;
    return n;
  }

  base::Error Close() override {
    // Close may be called again, as the destructor does after an explicit call; only the first
    // call acts.
    if (closed_.exchange(true)) return {};
    if (stop_) (void)stop_();
    peer_.close();
    return {};
  }

 private:
  // Never waits for the reader, so a slow one cannot hold up reception. If five frames wait and a
  // sixth without the key flag arrives, all six are dropped, and so are later frames up to the
  // next key frame. A frame already moved to remaining_ is still read to its end.
  void receive() {
    reassembly r;
    auto next = [this]() { return peer_.connection->ReceiveDatagram(ctx_); };
    bool skipping = false;
    for (;;) {
      auto [f, err] = r.receiveFrame(next);
      if (err) {
        receiveErr_ = err;  // written before the close, so a reader that sees it sees this
        ready_.Close();
        return;
      }
      if (skipping && !f.key) continue;
      skipping = false;
      if (ready_.TrySend(std::move(f.data))) continue;
      // The reader is behind: what waits is dropped, and everything up to a key frame.
      while (ready_.TryRecv()) {
      }
      // A key frame can be shown without the dropped ones, so it goes straight into the emptied
      // queue.
      if (f.key) {
        (void)ready_.TrySend(std::move(f.data));
      } else {
        skipping = true;
      }
    }
  }

  peer peer_;
  base::Context ctx_;
  base::Bytes remaining_;
  size_t offset_ = 0;
  base::Queue<base::Bytes> ready_;
  base::Error receiveErr_;
  base::StopFunc stop_;
  std::atomic<bool> closed_{false};
  std::thread task_;
};

}  // namespace

base::Result<Ticket> ParseTicket(std::string_view text) {
  // 64 digits decode to 32 bytes, exactly what the copy into the array has room for.
  if (text.size() != 64) return ErrInvalidTicket;
  auto [b, err] = base::HexDecode(text);
  if (err) return err;
  Ticket t;
  std::copy(b.begin(), b.end(), t.begin());
  return t;
}

quic::Config viewerConfig() {
  quic::Config c;
  c.enableDatagrams = true;
  c.maxIncomingStreams = 1;
  c.maxIncomingUniStreams = 0;
  c.handshakeIdleTimeout = 5s;
  c.maxIdleTimeout = 12s;
  // Well below the idle timeout, so a session without video traffic is kept open.
  c.keepAlivePeriod = 4s;
  return c;
}

base::Result<quic::TLSConfig> Trust(std::string_view certificate) {
  quic::TLSConfig t;
  if (certificate.empty()) return t;  // the system's roots
  if (certificate.size() > maxCertificateText) return ErrCertificateTooLarge;
  auto [der, err] = base::Base64Decode(certificate, base::Base64Kind::Std);
  if (err) return err;
  // Parsed only to reject bad DER early; the decoded bytes themselves are what gets trusted.
  if (auto info = quic::ParseCertificate(der); info.err) return info.err;
  t.trusted.push_back(std::move(der));
  return t;
}

base::Result<std::unique_ptr<ReadCloser>> OpenViewer(const base::Context& ctx,
                                                     std::string_view endpoint,
                                                     std::string_view certificate,
                                                     const Ticket& ticket) {
  auto [tls, terr] = Trust(certificate);
  if (terr) return terr;
  auto [p, derr] = dial(ctx, endpoint, tls, ticket);
  if (derr) return derr;
  // The callback holds no ownership, so a pending one does not keep a finished connection alive.
  std::weak_ptr<quic::Connection> weak = p.connection;
  // Registered before the initialization data is read, so that a cancelled context also ends that
  // read, which may otherwise last up to a minute.
  base::StopFunc stop = base::AfterFunc(ctx, [weak] {
    if (auto c = weak.lock()) (void)c->CloseWithError(0, std::string(endedReason));
  });
  (void)p.stream->SetReadDeadline(base::SteadyClock::now() + initLimit);
  auto [init, ierr] = readInit(*p.stream);
  if (ierr) {
    (void)stop();
    p.close();
    return ierr;
  }
  (void)p.stream->SetReadDeadline(base::TimePoint{});
  auto v = std::make_unique<viewer>(std::move(p), ctx, std::move(init));
  // The task captures the viewer's address, so it starts only once the object is in its final
  // place on the heap.
  v->start(std::move(stop));
  return std::unique_ptr<ReadCloser>(std::move(v));
}

}  // namespace mediaquic
