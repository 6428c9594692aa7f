// QUIC connections with TLS 1.3 over ngtcp2 and GnuTLS, with a blocking, thread-safe API.
//
//   auto [tr, err] = quic::Transport::New(fd);            // fd: a bound UDP socket, still ours
//   auto [ln, err] = tr->Listen(tls, cfg);                 // server side
//   auto [conn, err] = tr->Dial(ctx, remote, tls, cfg);    // client side, same socket if wanted
//   auto [s, err] = conn->OpenStreamSync(ctx);
//   s->Write(data); s->Close();                            // Close = end of sending (FIN)
//
// - A Transport runs one I/O thread for its socket: it reads (batched), routes packets to
//   connections by connection ID, runs the timers and writes (batched, UDP GSO where the kernel
//   takes it). Datagrams whose first byte has the two high bits clear are not QUIC; they are
//   queued for ReadNonQUICPacket. Connections never clear the QUIC fixed bit.
// - Closing a Transport ends all its connections and its listener. The socket is closed only
//   when the transport was told to own it.
// - Every blocking call takes a Context and gives up with ctx.Err() when it ends. Streams also
//   have deadlines (base::DeadlineSetter); a deadline at or before now releases a blocked call
//   at once with an error that Is base::ErrDeadline (Timeout() true).
// - Connection errors are typed (ApplicationError, TransportError, IdleTimeoutError,
//   HandshakeTimeoutError); stream resets are StreamError. Reach them with base::As<T>.
//   Connection::Context() ends when the connection ends; its Cause() is the typed error.
// - Certificates: MakeCertificate makes Ed25519 self-signed certificates; TLSConfig pins peers
//   by trusted certificates (the only trust anchors) and/or a verify hook.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"

namespace quic {

using base::Bytes;
using base::ByteView;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Addresses

// A UDP address (IPv4 or IPv6 and a port).
struct Addr {
  sockaddr_storage ss{};
  socklen_t len = 0;

  // "1.2.3.4:5", "[::1]:5". ErrInvalid-wrapped error for anything else.
  static base::Result<Addr> Parse(std::string_view hostPort);
  // An address from IP text ("10.0.0.1", "::1") and a port.
  static base::Result<Addr> FromIP(std::string_view ip, uint16_t port);
  // An address from raw IP bytes (4 or 16) and a port.
  static Addr FromBytes(ByteView ip, uint16_t port);
  static Addr FromSockaddr(const sockaddr* sa, socklen_t len);

  bool Valid() const { return len > 0; }
  bool IsIPv4() const { return ss.ss_family == AF_INET; }
  // "1.2.3.4:5" or "[::1]:5"; "" when empty.
  std::string String() const;
  // The IP alone as text ("1.2.3.4", "::1").
  std::string IPString() const;
  // The IP as 4 or 16 bytes.
  Bytes IP() const;
  uint16_t Port() const;
  // An IPv4-mapped IPv6 address turned into the plain IPv4 address; others unchanged.
  Addr Unmapped() const;
  // The IPv6 scope (zone) index; 0 for none and for IPv4.
  uint32_t Zone() const;
  // The same IP with another port.
  Addr WithPort(uint16_t port) const;

  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
  sockaddr* sa() { return reinterpret_cast<sockaddr*>(&ss); }

  bool operator==(const Addr& o) const;
};

// ---------------------------------------------------------------------------------------------
// Errors

// Fixed errors of this component.
inline const base::Error ErrTransportClosed = base::NewError("quic: transport closed");
inline const base::Error ErrListenerClosed = base::NewError("quic: listener closed");
inline const base::Error ErrDatagramsDisabled = base::NewError("quic: datagrams not enabled");
inline const base::Error ErrDatagramTooLarge = base::NewError("quic: datagram too large");
inline const base::Error ErrStreamClosed = base::NewError("quic: stream closed for writing");
inline const base::Error ErrNotHandshaken = base::NewError("quic: handshake not complete");
inline const base::Error ErrCertificate = base::NewError("quic: certificate verification failed");

// The connection was closed with an application error code (CONNECTION_CLOSE 0x1d).
// remote: the peer closed it; otherwise this side did.
class ApplicationError : public base::ErrorRep {
 public:
  ApplicationError(uint64_t code, std::string reason, bool remote)
      : code(code), reason(std::move(reason)), remote(remote) {}
  std::string Text() const override;
  uint64_t code;
  std::string reason;
  bool remote;
};

// The connection was closed with a transport error (CONNECTION_CLOSE 0x1c), for instance a TLS
// alert (0x100 + alert: 0x178 no shared application protocol, 0x12a bad certificate, ...).
class TransportError : public base::ErrorRep {
 public:
  TransportError(uint64_t code, std::string reason, bool remote)
      : code(code), reason(std::move(reason)), remote(remote) {}
  std::string Text() const override;
  uint64_t code;
  std::string reason;
  bool remote;
};

// Nothing was heard from the peer for the idle timeout. A network timeout.
class IdleTimeoutError : public base::ErrorRep {
 public:
  std::string Text() const override { return "quic: timeout: no recent network activity"; }
  bool Timeout() const override { return true; }
};

// The handshake did not finish within the handshake timeout. A network timeout.
class HandshakeTimeoutError : public base::ErrorRep {
 public:
  std::string Text() const override { return "quic: timeout: handshake did not complete in time"; }
  bool Timeout() const override { return true; }
};

// A stream direction was reset (RESET_STREAM) or asked to stop (STOP_SENDING). remote: the peer
// did it; otherwise it was done locally (CancelRead / CancelWrite).
class StreamError : public base::ErrorRep {
 public:
  StreamError(int64_t streamID, uint64_t code, bool remote)
      : streamID(streamID), code(code), remote(remote) {}
  std::string Text() const override;
  int64_t streamID;
  uint64_t code;
  bool remote;
};

// The local certificate check failed (trusted certificates, names, validity, or the verify
// hook). Cause() is the verify hook's own error when it returned one, so callers can match it.
class CertificateError : public base::ErrorRep {
 public:
  CertificateError(std::string detail, base::Error cause)
      : detail(std::move(detail)), cause(std::move(cause)) {}
  std::string Text() const override;
  const base::Error* Cause() const override { return cause ? &cause : nullptr; }
  bool Matches(const base::Error& target) const override;
  std::string detail;
  base::Error cause;
};

// ---------------------------------------------------------------------------------------------
// Certificates

enum KeyUsage : uint32_t {
  kKeyUsageDigitalSignature = 1u << 0,
  kKeyUsageKeyEncipherment = 1u << 1,
  kKeyUsageCertSign = 1u << 2,
};
enum ExtKeyUsage : uint32_t {
  kExtKeyUsageServerAuth = 1u << 0,
  kExtKeyUsageClientAuth = 1u << 1,
};

struct CertOptions {
  std::vector<std::string> ips;       // IP address entries as text; IPv4 in its 4-byte form
  std::vector<std::string> dnsNames;  // DNS name entries
  std::string commonName;             // subject CN; empty: no subject
  std::chrono::system_clock::time_point notBefore;
  std::chrono::system_clock::time_point notAfter;
  uint64_t serial = 1;
  uint32_t keyUsage = kKeyUsageDigitalSignature;
  uint32_t extKeyUsage = kExtKeyUsageServerAuth;
  bool isCA = false;  // false: no basic-constraints extension at all
};

// A certificate with its private key, usable in TLSConfig.
struct Certificate {
  Bytes der;  // the leaf certificate, DER
  Bytes key;  // the private key, PKCS#8 DER
};

// A new Ed25519 key and a self-signed certificate for it.
base::Result<Certificate> MakeCertificate(const CertOptions& opts);

// What a certificate says, for checks beyond the TLS handshake's.
struct CertInfo {
  bool isCA = false;     // has basic constraints with CA set
  bool ed25519 = false;  // the public key is Ed25519
  Bytes publicKey;       // raw public key bytes (32 for Ed25519)
  Bytes spki;            // SubjectPublicKeyInfo, DER
  std::chrono::system_clock::time_point notBefore, notAfter;
  std::vector<std::string> dnsNames;
  std::vector<Bytes> ips;           // raw 4- or 16-byte IP entries
  bool selfSignatureValid = false;  // the signature verifies with its own public key
};
base::Result<CertInfo> ParseCertificate(ByteView der);
// True when the certificate is valid for the DNS name or IP text (as TLS checks it).
bool CertificateMatchesName(ByteView der, std::string_view nameOrIP);

// ---------------------------------------------------------------------------------------------
// Settings

struct TLSConfig {
  // Own certificate (a server needs one; a client presents it when the server asks).
  std::optional<Certificate> certificate;
  // Application protocol names (ALPN), most preferred first. The server picks by its own order
  // among the client's names; no shared name fails the handshake (TransportError 0x178).
  std::vector<std::string> protocols;
  // Client: the name the server's certificate must be valid for. IP text (e.g. "10.0.0.2")
  // requires a matching IP address entry; other text a DNS name. Sent as SNI when a DNS name.
  std::string serverName;
  // Trusted certificates (DER). When non-empty they are the only trust anchors: the peer's
  // certificate must chain to one of them (a pinned self-signed certificate: be one of them),
  // be valid now, and (client) be valid for serverName. Empty on a client: the system's roots.
  std::vector<Bytes> trusted;
  // Skips chain, validity and name checks (the verify hook still runs). For key pins.
  bool insecureSkipVerify = false;
  // Server: require a client certificate and verify it against `trusted` (validity too).
  bool requireClientCert = false;
  // Extra check run after the standard one (or instead of it with insecureSkipVerify), with the
  // peer's chain as DER, leaf first. A non-empty error fails the handshake; the dial's error is
  // then a CertificateError whose cause is this error.
  std::function<base::Error(const std::vector<Bytes>& peerChainDER)> verify;
  // Session tickets, resumption and 0-RTT are always off.
};

struct Config {
  int64_t maxIncomingStreams = 100;   // bidirectional streams the peer may open at once; 0: none
  int64_t maxIncomingUniStreams = 0;  // unidirectional streams; 0: none allowed
  base::Duration handshakeIdleTimeout = 5s;  // the handshake must finish within this
  base::Duration maxIdleTimeout = 30s;
  base::Duration keepAlivePeriod = 0s;  // 0: no keep-alive
  bool enableDatagrams = false;
  // On a loopback path (127/8, ::1) packets are written up to 32 000 bytes, the loopback
  // interface taking them whole, instead of the network's ~1 450; false keeps network sizes.
  bool loopbackPackets = true;
  uint64_t initialStreamReceiveWindow = 512 * 1024;
  uint64_t maxStreamReceiveWindow = 6 * 1024 * 1024;
  uint64_t initialConnectionReceiveWindow = 768 * 1024;
  uint64_t maxConnectionReceiveWindow = 15 * 1024 * 1024;
  // Listener: connections whose handshake is under way, at most (at least 1); one whose
  // handshake failed counts until it is gone. From half of it on, a new client first proves
  // its address with a Retry token. A client that finishes its handshake sees no difference
  // but one round trip more while the listener is busy.
  int maxPendingHandshakes = 64;
  // Of those, at most this many from one source (an IPv4 address, an IPv6 /64; at least 1).
  // A client that proved its address replaces the oldest handshake of its source when its
  // source is at this bound, and the oldest of all when the listener is at its cap; an Initial
  // without proof is then answered with a Retry and nothing else.
  int maxPendingHandshakesPerSource = 2;
};

// ---------------------------------------------------------------------------------------------
// Connections and streams

class Connection;
struct access;
class connImpl;
class streamImpl;
class transportImpl;

struct Stats {
  base::Duration minRTT{};       // 0 until the first sample
  base::Duration smoothedRTT{};  // the initial estimate (333 ms) until the first sample
  base::Duration latestRTT{};
  base::Duration rttVar{};
  uint64_t cwnd = 0;
  uint64_t bytesInFlight = 0;
  size_t maxUDPPayload = 0;  // current path's packet size (grows with path-MTU discovery)
  // When the peer was last heard: the last packet of this connection that was read without
  // error (steady clock; the epoch before the first).
  base::TimePoint lastReceived{};
};

class ConnectionState {
 public:
  std::string negotiatedProtocol;       // ALPN name; "" when none
  std::vector<Bytes> peerCertificates;  // DER, leaf first
  bool handshakeComplete = false;

  // TLS keying-material exporter (RFC 5705 / 8446 7.5). context: nullopt means "no context"
  // (under TLS 1.3 the same as an empty one).
  base::Result<Bytes> ExportKeyingMaterial(std::string_view label, std::optional<ByteView> context,
                                           size_t length) const;

 private:
  friend struct access;
  std::shared_ptr<connImpl> conn_;
};

class Stream : public base::Reader,
               public base::Writer,
               public base::Closer,
               public base::DeadlineSetter {
 public:
  ~Stream() override;

  // Reads what has arrived (at least one byte); ErrEOF after the peer's FIN; a StreamError
  // (remote) after the peer's reset; a StreamError (local) after CancelRead.
  base::Result<size_t> Read(base::MutableByteView buf) override;
  // Where a relay sends what it reads from a stream: takes what it can of the bytes at once,
  // without waiting, and returns how many it took. Called on the transport's I/O thread with
  // the transport's lock held, so it must neither block nor call into the transport.
  using Take = std::function<size_t(ByteView)>;
  // Read for a relay. While the call waits with nothing unread, the transport's I/O thread
  // gives arriving bytes to take itself, in order, instead of waking this thread for every
  // piece; bytes that take took are delivered and never returned here. The call returns like
  // Read as soon as bytes are left that take did not take (the caller then writes them the
  // slow way before it calls again), at the end of the stream, or on an error.
  base::Result<size_t> ReadThrough(base::MutableByteView buf, const Take& take);
  // The bytes that have arrived and are not read yet; a Read of at most that many returns
  // at once.
  size_t Unread() const;
  // Where a relay's bytes for a stream come from: reads what is there now into the buffer,
  // without waiting; 0 bytes and no error when nothing is, an error (ErrEOF at the end) when
  // nothing more will come. Called with the transport's lock held, on the I/O thread or the
  // caller's, so it must neither block nor call into the transport.
  using Give = std::function<base::Result<size_t>(base::MutableByteView)>;
  // Write for a relay whose bytes come from a descriptor (a socket). While the call waits, the
  // transport's I/O thread watches fd and, when it is readable, reads it with give on its own
  // thread and queues the bytes for sending, in order, instead of waking this thread for each
  // piece. After the I/O thread has handed bytes of this stream to a ReadThrough's take, it
  // also looks at fd for a few microseconds before it sleeps: the answer to bytes handed to a
  // local program is often that close behind them. The call returns how many bytes it queued
  // once that reaches limit or give fills a whole buffer (a run of bytes, which the caller
  // moves itself with fewer hand-offs), or a little before the limit or a full send buffer
  // when too little is left of them for a read; with give's error once give reports one (the
  // bytes before it are queued); with the stream's errors as Write. Writes of other threads
  // on the stream must not run meanwhile.
  base::Result<size_t> WriteThrough(int fd, const Give& give, size_t limit);
  // Queues all of data for sending, waiting while the send buffer is full. After the peer's
  // STOP_SENDING: StreamError (remote) with its code; after CancelWrite: StreamError (local).
  base::Result<size_t> Write(ByteView data) override;
  // Ends the sending direction (FIN after the queued data). Reading goes on.
  base::Error Close() override;
  // Write, then Close, under one hold of the transport's lock: the FIN leaves in the packet
  // of the last bytes. A write that fails leaves the sending open, as Write does.
  base::Result<size_t> WriteClose(ByteView data);
  // Stops reading: sends STOP_SENDING with code; later reads fail with a local StreamError.
  void CancelRead(uint64_t code);
  // Close, then CancelRead with code, under one hold of the transport's lock: the FIN and
  // the STOP_SENDING leave in the same packets, written from this thread when it can.
  void Finish(uint64_t code);
  // Abandons sending: sends RESET_STREAM with code; later writes fail with a local StreamError.
  void CancelWrite(uint64_t code);

  base::Error SetDeadline(base::TimePoint t) override;
  base::Error SetReadDeadline(base::TimePoint t) override;
  base::Error SetWriteDeadline(base::TimePoint t) override;

  int64_t ID() const;
  // Ends when both directions are finished or the connection ends.
  const base::Context& Context() const;
  std::shared_ptr<Connection> Conn() const;

 private:
  friend struct access;
  explicit Stream(std::shared_ptr<streamImpl> s);
  std::shared_ptr<streamImpl> s_;
};

class Connection {
 public:
  ~Connection();

  // Opens a bidirectional stream, waiting for stream credit from the peer.
  base::Result<std::shared_ptr<Stream>> OpenStreamSync(const base::Context& ctx);
  // Waits for the next bidirectional stream the peer opens.
  base::Result<std::shared_ptr<Stream>> AcceptStream(const base::Context& ctx);
  // Waits like AcceptStream, then takes up to max of the streams waiting to be accepted in the
  // same lock round: a server that is handed many short streams at once takes them without
  // queuing for the transport's lock once for each.
  base::Result<std::vector<std::shared_ptr<Stream>>> AcceptStreams(const base::Context& ctx,
                                                                   size_t max);

  // Sends one unreliable datagram; ErrDatagramTooLarge beyond MaxDatagramSize().
  base::Error SendDatagram(ByteView data);
  base::Result<Bytes> ReceiveDatagram(const base::Context& ctx);
  // The largest datagram payload that fits the current path and the peer's limit; 0 when
  // datagrams are off on either side.
  size_t MaxDatagramSize();

  // Closes with an application error code and reason; the peer sees an ApplicationError with
  // remote = true. Idempotent.
  base::Error CloseWithError(uint64_t code, std::string reason);

  // Ends when the connection ends; Cause() is its typed error.
  const base::Context& Context() const;

  Addr LocalAddr() const;
  Addr RemoteAddr() const;
  ConnectionState State() const;
  quic::Stats Stats() const;
  bool IsClient() const;

 private:
  friend struct access;
  explicit Connection(std::shared_ptr<connImpl> c);
  std::shared_ptr<connImpl> c_;
};

class Listener {
 public:
  ~Listener();
  // Waits for the next connection whose handshake has completed.
  base::Result<std::shared_ptr<Connection>> Accept(const base::Context& ctx);
  // Stops accepting; connections already accepted go on. Idempotent.
  base::Error Close();
  quic::Addr Addr() const;

  struct state;  // internal

 private:
  friend struct access;
  explicit Listener(std::shared_ptr<state> s);
  std::shared_ptr<state> s_;
};

struct TransportStats {
  uint64_t packetsSent = 0;  // QUIC packets (GSO segments counted one by one)
  uint64_t packetsReceived = 0;
  uint64_t sentWithoutFixedBit = 0;  // QUIC packets that left with the fixed bit clear
  uint64_t sendCalls = 0;            // sendmsg system calls
  uint64_t recvCalls = 0;            // recvmmsg system calls
  uint64_t nonQUICReceived = 0;
  uint64_t nonQUICDropped = 0;  // the non-QUIC queue was full
  // The listener's handshakes (server connections whose handshake is under way).
  uint64_t pendingHandshakes = 0;      // now
  uint64_t peakPendingHandshakes = 0;  // the most at once
  uint64_t retriesSent = 0;            // Retry packets sent to check a client's address
  uint64_t initialsDropped = 0;        // a bad Retry token
  uint64_t handshakesReplaced = 0;     // ended to make room for a client that proved its address
  // What the calls of all threads and the I/O thread cost on the transport's one lock.
  uint64_t lockRounds = 0;     // the lock taken (each call takes it once or more)
  uint64_t lockContended = 0;  // of those, after waiting for another holder
  uint64_t sleeps = 0;         // a call slept until woken (for data, room, credit, a stream)
  uint64_t idleWakes = 0;      // a sleeper woke to find nothing for it (a wake meant for others)
  uint64_t ioWakes = 0;        // the I/O thread woken from its sleep by a call (eventfd)
  uint64_t ioRounds = 0;       // rounds of the I/O thread (each after a sleep)
  uint64_t callerWrites = 0;   // packets written on a caller's thread instead of the I/O thread's
};

class Transport {
 public:
  // A transport on a bound UDP socket. The socket stays the caller's (not closed by us) unless
  // closeFd is true.
  static base::Result<std::shared_ptr<Transport>> New(int udpFd, bool closeFd = false);
  ~Transport();

  // At most one listener per transport.
  base::Result<std::shared_ptr<Listener>> Listen(const TLSConfig& tls, const Config& cfg);
  base::Result<std::shared_ptr<Connection>> Dial(const base::Context& ctx, const quic::Addr& remote,
                                                 const TLSConfig& tls, const Config& cfg);
  // The next datagram whose first byte has the two high bits clear, with its sender.
  base::Result<std::pair<Bytes, quic::Addr>> ReadNonQUICPacket(const base::Context& ctx);
  // Sends one raw datagram through the socket.
  base::Error WriteTo(ByteView data, const quic::Addr& to);
  quic::Addr LocalAddr() const;
  TransportStats Stats() const;
  // Ends every connection (they fail with ErrTransportClosed) and the listener, stops the I/O
  // thread. Idempotent.
  base::Error Close();

 private:
  friend struct access;
  explicit Transport(std::shared_ptr<transportImpl> t);
  std::shared_ptr<transportImpl> t_;
};

// The addresses a host name resolves to (IPv4 and IPv6, in the resolver's order, port 0).
// Gives up with ctx.Err() when the context ends first.
base::Result<std::vector<Addr>> LookupHost(const base::Context& ctx, std::string_view host);

// A UDP socket bound to addr (port 0: any), nonblocking. The caller owns the fd.
base::Result<int> OpenUDPSocket(const Addr& addr);

// A listener or a connection on a UDP socket and transport of its own, with that transport. The
// caller owns both and drops or closes the transport once it is done with the rest: that ends
// the listener and every connection on the socket, and closes the socket. The members are
// declared so that the listener or connection goes first when the whole goes.
struct Listening {
  std::shared_ptr<Transport> transport;
  std::shared_ptr<Listener> listener;
};
struct Dialed {
  std::shared_ptr<Transport> transport;
  std::shared_ptr<Connection> conn;
};

// Convenience: a listener on its own UDP socket bound to addr.
base::Result<Listening> ListenAddr(const Addr& addr, const TLSConfig& tls, const Config& cfg);
// Convenience: a connection on its own UDP socket.
base::Result<Dialed> DialAddr(const base::Context& ctx, const Addr& addr, const TLSConfig& tls,
                              const Config& cfg);

}  // namespace quic
