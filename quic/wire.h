// The byte-level parsers of the QUIC layer, kept apart from ngtcp2 and GnuTLS so they can be
// tested and fuzzed on their own: transport-parameter lists, protocol-name lists in the ALPN
// wire format, and the frames of a decrypted packet payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/io.h"

namespace quic {

// Removes transport parameter `id` from an encoded transport-parameter list in place and returns
// the new length (the whole input length when the list does not parse).
size_t stripTransportParam(uint8_t* buf, size_t len, uint64_t id);

// Calls f(type, fields, end) for each frame of a decrypted 1-RTT payload, in order, with the
// frame's fields (after its type) running to end. True when the whole payload was read; false
// when it stops at a frame it does not understand or one cut short (f has seen the frames
// before it).
template <class F>
bool forEachFrame(const uint8_t* p, size_t n, F f);

// What a decrypted 1-RTT payload carries, as far as the timing of acknowledgements goes.
struct payloadKinds {
  bool ackEliciting = false;  // a frame other than ACK, PADDING and CONNECTION_CLOSE
  bool ack = false;           // an ACK frame
  bool data = false;          // a STREAM or DATAGRAM frame: something for the application
  // Only frames the application answers itself or that need no answer at all: STREAM,
  // DATAGRAM, ACK, PADDING, PING, MAX_DATA and MAX_STREAM_DATA (and the payload parsed).
  bool plain = true;
  void add(uint64_t type);  // counts in one frame of the given type
};

// Reads a decrypted 1-RTT payload once: returns what it carries, and calls onStop(streamID,
// code) for every STOP_SENDING frame in it. Stops quietly at anything it does not understand
// (the payload is then not plain).
template <class F>
payloadKinds readPayload(const uint8_t* p, size_t n, F onStop);
// The same, for one of the two alone.
payloadKinds kindsOf(const uint8_t* p, size_t n);
template <class F>
void scanStopSending(const uint8_t* p, size_t n, F onStop) {
  (void)readPayload(p, n, onStop);
}

// The full packet number of a received packet from its truncated form (nbits long) and the
// largest number received so far (-1 before the first).
int64_t decodePacketNumber(int64_t largest, uint64_t truncated, unsigned nbits);

namespace detail {
inline bool readVarint(const uint8_t*& p, const uint8_t* end, uint64_t& v) {
  if (p >= end) return false;
  size_t len = size_t(1) << (*p >> 6);
  if (size_t(end - p) < len) return false;
  v = *p & 0x3f;
  for (size_t i = 1; i < len; i++) v = (v << 8) | p[i];
  p += len;
  return true;
}
inline bool skipVarints(const uint8_t*& p, const uint8_t* end, int n) {
  uint64_t v;
  for (int i = 0; i < n; i++) {
    if (!readVarint(p, end, v)) return false;
  }
  return true;
}
inline bool skipLen(const uint8_t*& p, const uint8_t* end) {
  uint64_t len;
  if (!readVarint(p, end, len) || uint64_t(end - p) < len) return false;
  p += len;
  return true;
}
}  // namespace detail

template <class F>
bool forEachFrame(const uint8_t* p, size_t n, F f) {
  using namespace detail;
  const uint8_t* end = p + n;
  while (p < end) {
    uint64_t type;
    if (!readVarint(p, end, type)) return false;
    const uint8_t* fields = p;
    switch (type) {
      case 0x00:  // PADDING
      case 0x01:  // PING
      case 0x1e:  // HANDSHAKE_DONE
        break;
      case 0x02:
      case 0x03: {  // ACK
        uint64_t count;
        if (!skipVarints(p, end, 2) || !readVarint(p, end, count) || !skipVarints(p, end, 1))
          return false;
        if (count > 4096) return false;
        if (!skipVarints(p, end, int(count * 2))) return false;
        if (type == 0x03 && !skipVarints(p, end, 3)) return false;
        break;
      }
      case 0x04:  // RESET_STREAM
        if (!skipVarints(p, end, 3)) return false;
        break;
      case 0x05:  // STOP_SENDING
        if (!skipVarints(p, end, 2)) return false;
        break;
      case 0x06:  // CRYPTO
        if (!skipVarints(p, end, 1) || !skipLen(p, end)) return false;
        break;
      case 0x07:  // NEW_TOKEN
        if (!skipLen(p, end)) return false;
        break;
      case 0x10:
      case 0x12:
      case 0x13:
      case 0x14:
      case 0x16:
      case 0x17:
      case 0x19:
        if (!skipVarints(p, end, 1)) return false;
        break;
      case 0x11:
      case 0x15:
        if (!skipVarints(p, end, 2)) return false;
        break;
      case 0x18: {  // NEW_CONNECTION_ID
        if (!skipVarints(p, end, 2) || p >= end) return false;
        size_t l = *p++;
        if (size_t(end - p) < l + 16) return false;
        p += l + 16;
        break;
      }
      case 0x1a:
      case 0x1b:  // PATH_CHALLENGE / PATH_RESPONSE
        if (end - p < 8) return false;
        p += 8;
        break;
      case 0x1c:
        if (!skipVarints(p, end, 2) || !skipLen(p, end)) return false;
        break;
      case 0x1d:
        if (!skipVarints(p, end, 1) || !skipLen(p, end)) return false;
        break;
      case 0x30:  // DATAGRAM without length: runs to the end of the packet
        p = end;
        break;
      case 0x31:  // DATAGRAM with length
        if (!skipLen(p, end)) return false;
        break;
      default:
        if (type >= 0x08 && type <= 0x0f) {  // STREAM
          if (!skipVarints(p, end, 1)) return false;
          if ((type & 0x04) && !skipVarints(p, end, 1)) return false;
          if (type & 0x02) {
            if (!skipLen(p, end)) return false;
          } else {
            p = end;  // runs to the end of the packet
          }
          break;
        }
        return false;  // unknown
    }
    f(type, fields, p);
  }
  return true;
}

inline void payloadKinds::add(uint64_t type) {
  bool isAck = type == 0x02 || type == 0x03;
  bool isData = type == 0x30 || type == 0x31 || (type >= 0x08 && type <= 0x0f);
  ack = ack || isAck;
  data = data || isData;
  if (!isAck && type != 0x00 && type != 0x1c && type != 0x1d) ackEliciting = true;
  if (!isAck && !isData && type != 0x00 && type != 0x01 && type != 0x10 && type != 0x11)
    plain = false;
}

template <class F>
payloadKinds readPayload(const uint8_t* p, size_t n, F onStop) {
  payloadKinds k;
  bool whole = forEachFrame(p, n, [&](uint64_t type, const uint8_t* fields, const uint8_t* end) {
    k.add(type);
    if (type != 0x05) return;
    uint64_t id = 0, code = 0;
    detail::readVarint(fields, end, id);
    detail::readVarint(fields, end, code);
    onStop(int64_t(id), code);
  });
  if (!whole) k.plain = false;
  return k;
}

// A protocol-name list is valid when every name has 1 to 255 bytes and the list fits the
// two-byte length of the ALPN wire format.
bool validProtocols(const std::vector<std::string>& names);
// The names in the ALPN wire format: a two-byte length, then each name after its one-byte length.
base::Bytes encodeProtocols(const std::vector<std::string>& names);
// Reads a list in the ALPN wire format into out; false for a malformed list (wrong total
// length, an empty name or a name past the end), out then holds what was read.
bool decodeProtocols(const uint8_t* data, size_t len, std::vector<std::string>& out);

}  // namespace quic
