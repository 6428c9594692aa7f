// The viewer of the service's QUIC-datagram video ("orvu-screen-udp/1").
//
// The viewer connects to a media endpoint, presents a 32-byte ticket on the one stream it opens,
// reads the stream's initialization data and then rebuilds frames from datagrams: chunks of
// 1000 bytes with one XOR recovery chunk per group of eight, kept in order, late ones dropped,
// and a resynchronisation on key frames after a gap. Read hands out one byte stream: the
// initialization bytes, then the bytes of each complete frame, untouched.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "quic/quic.h"

namespace mediaquic {

inline const base::Error ErrInvalidTicket = base::NewError("invalid media ticket");
inline const base::Error ErrCertificateTooLarge = base::NewError("media certificate is too large");
inline const base::Error ErrInvalidEndpoint = base::NewError("invalid UDP media endpoint");
inline const base::Error ErrHandshakeRejected = base::NewError("UDP media handshake rejected");
inline const base::Error ErrInvalidInitSize = base::NewError("invalid video initialization size");

inline constexpr std::string_view Protocol = "orvu-screen-udp/1";
inline constexpr size_t maxCertificateText = 6144;
inline constexpr size_t minInit = 16;
inline constexpr size_t maxInit = 1 << 20;

using Ticket = std::array<uint8_t, 32>;

// Exactly 64 hexadecimal digits.
base::Result<Ticket> ParseTicket(std::string_view text);

// A byte stream with a close.
class ReadCloser : public base::Reader, public base::Closer {};

// endpoint: "host:port". certificate: "" (the system's roots) or the endpoint's DER
// certificate in standard base64, trusted alone.
base::Result<std::unique_ptr<ReadCloser>> OpenViewer(const base::Context& ctx,
                                                     std::string_view endpoint,
                                                     std::string_view certificate,
                                                     const Ticket& ticket);

// The TLS settings for a certificate text.
base::Result<quic::TLSConfig> Trust(std::string_view certificate);
// The QUIC settings of the viewer.
quic::Config viewerConfig();

}  // namespace mediaquic
