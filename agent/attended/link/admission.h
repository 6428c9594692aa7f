// Session admission: the callbacks through which the interface takes part, the admitted
// session stream, the request marks, and authorize, which both ends run on the first stream
// of a connection whose certificates are already pinned.
//
// Both ends derive the same 8-digit confirmation code from the TLS session. The host's
// approval question gets it (approval, password-and-approval and either modes), and so do the
// viewer's wait and password callbacks, so both users can compare the same digits: a relay in
// the middle holds two TLS sessions and shows two different codes. In the login mode, and for
// the host's question after a verified password, the code is empty: the channel-bound proof
// already ties the password to this TLS session.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/attended/framing.h"
#include "base/context.h"
#include "base/io.h"
#include "base/result.h"

namespace quic {
class Connection;
class Stream;
}  // namespace quic

namespace attended {

inline const base::Error ErrDeclined = base::NewError("confirmation declined or expired");
inline const base::Error ErrPasswordFailed = base::NewError("device password verification failed");

// On a host: asks the user whether to accept the request (showing the code when it is not
// empty); true accepts. On a viewer: whether to keep waiting for the host's approval. Must
// return promptly (false) when its context ends.
using Confirm = std::function<bool(const base::Context&, const std::string& code)>;
// Asks the viewer's user for the host's device password; ok false means cancelled.
using PasswordPrompt =
    std::function<std::pair<std::string, bool>(const base::Context&, const std::string& code)>;
// Runs the whole admitted session on the stream (always a plainStream).
using Session = std::function<base::Error(const base::Context&, SessionStream&)>;

// The keying-material exporter of a TLS session: label, context (nullopt: none), length.
using keyingExporter = std::function<base::Result<base::Bytes>(
    std::string_view label, std::optional<base::ByteView> context, size_t length)>;

// The admitted session stream: the QUIC stream with its connection and the negotiated
// protocol name.
class plainStream final : public SessionStream,
                          public connected,
                          public mediaNamer,
                          public deltaEnabler {
 public:
  plainStream(std::shared_ptr<quic::Stream> s, std::shared_ptr<quic::Connection> conn,
              std::string media);
  base::Result<size_t> Read(base::MutableByteView buf) override;
  base::Result<size_t> Write(base::ByteView data) override;
  base::Error Close() override;
  base::Error SetDeadline(base::TimePoint t) override;
  base::Error SetReadDeadline(base::TimePoint t) override;
  base::Error SetWriteDeadline(base::TimePoint t) override;
  void CancelRead(uint64_t code);
  void CancelWrite(uint64_t code);
  const base::Context& Context() const;
  int64_t ID() const;

  std::shared_ptr<quic::Connection> connection() override { return conn; }
  std::string mediaName() override { return media; }
  bool deltaEnabled() override { return usesDelta(media); }

  std::shared_ptr<quic::Stream> stream;
  std::shared_ptr<quic::Connection> conn;
  std::string media;
};

// Request marks: verified password (host, after a valid proof), may be accepted (viewer's
// prompt in either mode), via internet, and the request origin (the peer's IP address).
extern const int verifiedKey;
extern const int acceptableKey;
extern const int internetKey;
extern const int requestOriginKey;

bool PasswordVerified(const base::Context& ctx);
bool ViaInternet(const base::Context& ctx);
bool MayBeAccepted(const base::Context& ctx);
base::Context withFlag(const base::Context& ctx, const int& key);

// The confirmation code: 8 bytes exported under the code label without context, read as a
// big-endian u64, modulo 10^8, zero-padded to 8 digits.
inline constexpr std::string_view confirmationLabel = "orvu zeduvor confirmation code";
base::Result<std::string> confirmationCode(const keyingExporter& exporter);

// The exporter of a QUIC connection's TLS session.
keyingExporter exporterOf(const quic::Connection& conn);

struct passwordExchange;

// Admission on the first stream of a connection (see the header comment).
base::Error authorize(const base::Context& sessionCtx, const base::Context& requestCtx,
                      const std::shared_ptr<quic::Connection>& conn,
                      const std::shared_ptr<quic::Stream>& stream, const Confirm& confirm,
                      const Session& session, const passwordExchange& exchange);

// A failure whose cause is that the link broke is reported as the connection's loss cause.
base::Error outcome(const base::Context& sessionCtx, const quic::Connection& conn, base::Error err);

}  // namespace attended
