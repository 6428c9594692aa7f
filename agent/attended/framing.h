// Session framing: the packet frame and the record frame that cut every byte stream of a
// session into messages, the session stream's small capability interfaces, the media-name
// tests, and duplex, which runs the two halves of a session on one stream.
//
// Packet frame: u32 big-endian length n (1 <= n <= the reader's limit), then n payload bytes.
// Record frame: a packet frame whose payload is one kind byte and the body (n = 1 + body
// length, at most 8 MiB when written).
//
// Every framing violation is ErrInvalidDesktopData; after it the stream is not resynchronised
// and the caller ends the session. Stream errors pass through unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/io.h"

namespace quic {
class Connection;
}

namespace attended {

inline const base::Error ErrInvalidDesktopData = base::NewError("invalid desktop data");

// Largest record frame length (kind byte plus body).
inline constexpr uint32_t maxRecordLength = 8388608;

// Read limits of the streams of a session.
inline constexpr uint32_t stillFrameLimit = 3145728;  // still pictures, host to viewer
inline constexpr uint32_t stillEventLimit = 4096;     // still-picture input events
inline constexpr uint32_t extraJSONLimit = 1048576;   // extra-stream requests and answers
inline constexpr uint32_t liveHostReadLimit = 65536;  // live protocol, read by the host
inline constexpr uint32_t liveViewerReadLimit = 8388608;
inline constexpr uint32_t clipboardReadLimit = 8388608;
inline constexpr uint32_t chatReadLimit = 2001;
inline constexpr uint32_t terminalReadLimit = 65536;  // terminal and command streams

// The stream of an admitted session: bytes both ways, deadlines, and close (end of sending).
class SessionStream : public base::ReadWriter, public base::DeadlineSetter, public base::Closer {};

// Capability interfaces of a session stream, tested with dynamic_cast. A stream without one
// simply fails the test that asks for it.
class connected {
 public:
  virtual ~connected() = default;
  virtual std::shared_ptr<quic::Connection> connection() = 0;
};
class mediaNamer {
 public:
  virtual ~mediaNamer() = default;
  virtual std::string mediaName() = 0;
};
class deltaEnabler {
 public:
  virtual ~deltaEnabler() = default;
  virtual bool deltaEnabled() = 0;
};

// Media names: the negotiated application protocol names of a session.
inline constexpr std::string_view mediaLive = "orvu-attended/3+vp9";
inline constexpr std::string_view mediaStillVP9 = "orvu-attended/2+vp9";
inline constexpr std::string_view mediaStillDelta = "orvu-attended/2+delta1";
inline constexpr std::string_view mediaStill = "orvu-attended/2";
// Admission suffixes, in the order they are cut.
inline constexpr std::string_view suffixEither = "+either+login+scram-sha256-plus";
inline constexpr std::string_view suffixLogin = "+login+scram-sha256-plus";
inline constexpr std::string_view suffixScram = "+scram-sha256-plus";

// Reads one packet frame into a new buffer of exactly n bytes.
base::Result<base::Bytes> packet(base::Reader& r, uint32_t limit);
// Writes one packet frame whose payload is head followed by body. Payloads under 8192 bytes
// go out in one write; larger ones write the header and head, then body from the caller's
// buffer.
base::Error send(base::Writer& w, base::ByteView head, base::ByteView body, int64_t limit);

// Writes one record frame whose body is the parts joined in order. Frames up to 4096 bytes
// cost one write; a large part is written by itself without a copy.
base::Error record(base::Writer& w, uint8_t kind, std::initializer_list<base::ByteView> parts = {});

// One record read from a stream; body views into payload.
struct recordView {
  uint8_t kind = 0;
  base::Bytes payload;
  base::ByteView body;
};
base::Result<recordView> readRecord(base::Reader& r, uint32_t limit);

using half = std::function<base::Error(const base::Context&)>;
// Runs the reader half and the writer half on the stream and returns when both have
// returned. The first half to return (or the end of ctx) decides the result; the other half
// is released by a cancelled context and by setting the stream's deadline to now.
base::Error duplex(const base::Context& ctx, base::DeadlineSetter* stream, const half& reader,
                   const half& writer);

// Cuts at most one admission suffix from a media name.
std::string_view cutAdmissionSuffix(std::string_view name);
// The stream's media name begins with the live name.
bool isLive(SessionStream& stream);
bool isLiveName(std::string_view name);
// The name, less one admission suffix, is the delta still-picture name.
bool usesDelta(std::string_view name);
// The name, less one admission suffix, is the VP9 still-picture name.
bool selectedVideoName(std::string_view name);

// The still-picture viewer reads frames through this pass-through wrapper; its close does
// nothing.
class frameInput final : public base::Reader {
 public:
  explicit frameInput(base::Reader& r) : r_(r) {}
  base::Result<size_t> Read(base::MutableByteView buf) override { return r_.Read(buf); }
  void close() {}

 private:
  base::Reader& r_;
};

// A pacer for still frames that paces nothing; its close does nothing.
class networkPacer final {
 public:
  void close() {}
};

}  // namespace attended
