/*
 * Table-driven tests for the functions that edit, scan and decode QUIC wire bytes. The helpers
 * varint, params, frame and cat build the inputs by hand, so nearly every expectation rests on
 * bytes composed here; the protocol list test instead encodes a list and decodes it again.
 * Malformed input matters as much as valid input: the tables state what is still reported when a
 * list or a frame breaks off. Cases are independent, and the tests that edit a buffer work on a
 * copy.
 */
#include "quic/wire.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quic {
namespace {

using base::Bytes;

// A QUIC variable-length integer in its shortest form.
void varint(Bytes& out, uint64_t v) {
  // The top two bits of the first byte give the length: 00, 01, 10 and 11 for 1, 2, 4 and 8 bytes.
  // 0x2ab2 is below 16384 and becomes 6a b2, while 0x7fff1234 is above 2^30 and needs eight bytes.
  if (v < 64) {
    out.push_back(uint8_t(v));
  } else if (v < 16384) {
    out.push_back(uint8_t(0x40 | v >> 8));
    out.push_back(uint8_t(v));
  } else if (v < (1u << 30)) {
    for (int i = 3; i >= 0; i--) out.push_back(uint8_t((i == 3 ? 0x80 : 0) | (v >> (8 * i))));
  } else {
    for (int i = 7; i >= 0; i--) out.push_back(uint8_t((i == 7 ? 0xc0 : 0) | (v >> (8 * i))));
  }
}

// Each parameter is written as identifier, length and value, in the given order and with
// duplicates kept, which the "twice" case depends on.
Bytes params(std::vector<std::pair<uint64_t, Bytes>> ps) {
  Bytes out;
  for (auto& [id, value] : ps) {
    varint(out, id);
    varint(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}

TEST(WireTest, StripTransportParam) {
  const uint64_t grease = 0x2ab2;
  Bytes a{1, 2}, b{3}, empty;
  struct tc {
    const char* name;
    Bytes in, want;
  } cases[] = {
      {"alone", params({{grease, empty}}), {}},
      {"first", params({{grease, empty}, {4, a}}), params({{4, a}})},
      {"middle", params({{4, a}, {grease, b}, {5, b}}), params({{4, a}, {5, b}})},
      {"last", params({{4, a}, {grease, empty}}), params({{4, a}})},
      {"twice", params({{grease, a}, {4, a}, {grease, b}}), params({{4, a}})},
      {"absent", params({{4, a}, {5, b}}), params({{4, a}, {5, b}})},
      {"long identifier", params({{0x7fff1234, a}, {grease, a}}), params({{0x7fff1234, a}})},
      {"empty list", {}, {}},
  };
  for (auto& c : cases) {
    // The function edits its buffer in place and returns the new length, so it gets a copy and
    // only the first n bytes are compared.
    Bytes buf = c.in;
    size_t n = stripTransportParam(buf.data(), buf.size(), grease);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), c.want) << c.name;
  }
  // A list that does not parse is left whole, whatever came before the fault.
  Bytes bad = params({{grease, a}});
  bad.push_back(0x04);  // an identifier without a length
  // The length still says 10 but only 9 bytes of the value remain. The removable parameter stands
  // before the fault, so a scan that edits as it goes would already have shortened the list.
  Bytes cut = params({{grease, empty}, {4, Bytes(10, 9)}});
  cut.pop_back();  // the last value runs past the end
  for (Bytes* in : {&bad, &cut}) {
    Bytes buf = *in;
    EXPECT_EQ(stripTransportParam(buf.data(), buf.size(), grease), in->size());
  }
}

TEST(WireTest, ProtocolLists) {
  std::vector<std::string> names = {"orvu-attended/3+vp9", "h3", std::string(255, 'x')};
  Bytes wire = encodeProtocols(names);
  // Each name costs one length byte, after a two-byte total: 2 + 20 + 3 + 256 = 281. The total
  // does not count itself, so the next check expects 279.
  ASSERT_EQ(wire.size(), 2 + (1 + 19) + (1 + 2) + (1 + 255));
  EXPECT_EQ(wire[0] << 8 | wire[1], int(wire.size() - 2));
  std::vector<std::string> back;
  ASSERT_TRUE(decodeProtocols(wire.data(), wire.size(), back));
  EXPECT_EQ(back, names);

  // Each input breaks one rule: the total must match the bytes that follow exactly, the list may
  // not be empty, and each name needs at least one byte and must end inside the list.
  struct tc {
    const char* name;
    Bytes in;
  } bad[] = {
      {"nothing", {}},
      {"length only", {0, 0}},
      {"total too long", {0, 4, 2, 'h', '3'}},
      {"total too short", {0, 2, 2, 'h', '3'}},
      {"empty name", {0, 3, 0, 1, 'a'}},
      {"name past the end", {0, 3, 5, 'a', 'b'}},
  };
  for (auto& c : bad) {
    EXPECT_FALSE(decodeProtocols(c.in.data(), c.in.size(), back)) << c.name;
  }

  EXPECT_TRUE(validProtocols({"a"}));
  EXPECT_FALSE(validProtocols({""}));
  EXPECT_FALSE(validProtocols({std::string(256, 'x')}));
  // The whole list must fit the two-byte length: 256 names of 255 bytes do not.
  EXPECT_FALSE(validProtocols(std::vector<std::string>(256, std::string(255, 'x'))));
  // With its length byte each name takes 256 bytes, so 255 names take 65280, within the 65535 that
  // two bytes can express; one more name makes 65536.
  EXPECT_TRUE(validProtocols(std::vector<std::string>(255, std::string(255, 'x'))));
}

// Frames for the STOP_SENDING scan.
Bytes frame(uint64_t type, std::vector<uint64_t> ints, Bytes tail = {}) {
  Bytes out;
  varint(out, type);
  for (uint64_t v : ints) varint(out, v);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}
Bytes cat(std::vector<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(WireTest, StopSendingScan) {
  using stops = std::vector<std::pair<int64_t, uint64_t>>;
  Bytes stop4 = frame(0x05, {4, 7});
  // The code 0x1234 takes two bytes, so the frame is 05 08 52 34. Dropping the last byte, as a
  // case below does, cuts the code in half.
  Bytes stop8 = frame(0x05, {8, 0x1234});
  Bytes data3 = {'a', 'b', 'c'};
  // A scan finds a later frame only if it measures every earlier one exactly, so most cases put
  // another frame type in front. The first ACK has range count 2, a first range of 1 and then the
  // pairs 1, 2 and 3, 4; the ECN form has no extra ranges but three counts at its end. STREAM type
  // 0x08 has no length bit, so the stop8 behind it is stream data and must not be reported.
  struct tc {
    const char* name;
    Bytes payload;
    stops want;
  } cases[] = {
      {"alone", stop4, {{4, 7}}},
      {"after padding and ping", cat({{0, 0, 0}, frame(0x01, {}), stop4}), {{4, 7}}},
      {"after an ACK with ranges", cat({frame(0x02, {100, 3, 2, 1, 1, 2, 3, 4}), stop4}), {{4, 7}}},
      {"after an ACK with ECN counts",
       cat({frame(0x03, {100, 3, 0, 1, 5, 6, 7}), stop4}),
       {{4, 7}}},
      {"after RESET_STREAM and CRYPTO",
       cat({frame(0x04, {4, 1, 99}), frame(0x06, {0, 3}, data3), stop8}),
       {{8, 0x1234}}},
      {"after STREAM with offset and length",
       cat({frame(0x0e, {4, 1000, 3}, data3), stop4}),
       {{4, 7}}},
      {"STREAM without length runs to the end",
       cat({stop4, frame(0x08, {4}, data3), stop8}),
       {{4, 7}}},
      {"after flow-control frames",
       cat({frame(0x10, {1}), frame(0x11, {4, 2}), frame(0x12, {3}), frame(0x15, {4, 9}), stop4}),
       {{4, 7}}},
      {"after NEW_CONNECTION_ID",
       cat({frame(0x18, {1, 0}, cat({{4, 1, 2, 3, 4}, Bytes(16, 0)})), stop4}),
       {{4, 7}}},
      {"after PATH_CHALLENGE", cat({frame(0x1a, {}, Bytes(8, 1)), stop4}), {{4, 7}}},
      {"after a datagram with length", cat({frame(0x31, {3}, data3), stop4}), {{4, 7}}},
      {"two", cat({stop4, stop8}), {{4, 7}, {8, 0x1234}}},
      {"an unknown frame ends the scan", cat({stop4, frame(0x40, {1}), stop8}), {{4, 7}}},
      {"a cut STOP_SENDING is not reported", Bytes(stop8.begin(), stop8.end() - 1), {}},
      {"a CRYPTO frame longer than the payload", cat({frame(0x06, {0, 50}, data3), stop4}), {}},
      {"an ACK with an absurd range count", cat({frame(0x02, {1, 0, 100000, 0}), stop4}), {}},
      {"a NEW_CONNECTION_ID cut short", frame(0x18, {1, 0}, {20, 1, 2}), {}},
  };
  for (auto& c : cases) {
    stops got;
    scanStopSending(c.payload.data(), c.payload.size(),
                    [&](int64_t id, uint64_t code) { got.emplace_back(id, code); });
    // Order and number of the reports count as well. Frames found before an unknown or broken one
    // stay reported; nothing after it is.
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// What a payload carries decides whether its ACK may wait for the application's answer.
TEST(WireTest, PayloadKinds) {
  Bytes data3 = {'a', 'b', 'c'};
  Bytes ack = frame(0x02, {100, 3, 0, 1});
  struct tc {
    const char* name;
    Bytes payload;
    // In these cases plain is true only while every frame is an ACK, padding, a ping, a window
    // update, stream data or a datagram. One other frame clears it, but what was seen before that
    // frame stays set: data followed by an unknown frame is still ackEliciting and data. A stream
    // frame that is itself cut contributes nothing.
    bool ackEliciting, ack, data, plain;
  } cases[] = {
      {"an ACK alone", ack, false, true, false, true},
      {"an ACK and padding", cat({ack, {0, 0, 0}}), false, true, false, true},
      {"stream data with an ACK", cat({ack, frame(0x0e, {4, 10, 3}, data3)}), true, true, true,
       true},
      {"stream data running to the end", frame(0x08, {4}, data3), true, false, true, true},
      {"a datagram", frame(0x31, {3}, data3), true, false, true, true},
      {"a datagram running to the end", frame(0x30, {}, data3), true, false, true, true},
      {"a ping", frame(0x01, {}), true, false, false, true},
      {"window updates", cat({frame(0x10, {1}), frame(0x11, {4, 2})}), true, false, false, true},
      {"stream data and STOP_SENDING", cat({frame(0x0a, {4, 3}, data3), frame(0x05, {4, 7})}), true,
       false, true, false},
      {"a PATH_CHALLENGE", frame(0x1a, {}, Bytes(8, 1)), true, false, false, false},
      {"NEW_CONNECTION_ID", frame(0x18, {1, 0}, cat({{4, 1, 2, 3, 4}, Bytes(16, 0)})), true, false,
       false, false},
      {"a CONNECTION_CLOSE", frame(0x1c, {0, 0, 0}), false, false, false, false},
      {"an unknown frame after data", cat({frame(0x0a, {4, 3}, data3), frame(0x40, {1})}), true,
       false, true, false},
      {"a cut stream frame", frame(0x0a, {4, 50}, data3), false, false, false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    payloadKinds k = kindsOf(c.payload.data(), c.payload.size());
    EXPECT_EQ(k.ackEliciting, c.ackEliciting);
    EXPECT_EQ(k.ack, c.ack);
    EXPECT_EQ(k.data, c.data);
    EXPECT_EQ(k.plain, c.plain);
  }
}

TEST(WireTest, PacketNumbers) {
  // The result is the number with the given low bits that lies nearest to largest + 1. For largest
  // 300 and the byte 0x2b, the candidates around 301 are 43, 299 and 555, so 299 wins. A largest
  // of -1 makes 0 the expected number.
  struct tc {
    int64_t largest;
    uint64_t truncated;
    unsigned bits;
    int64_t want;
  } cases[] = {
      {0xa82f30ea, 0x9b32, 16, 0xa82f9b32},  // the example of RFC 9000, A.3
      {-1, 0, 8, 0},                         // the first packet
      {-1, 5, 8, 5},
      {254, 0xff, 8, 255},
      {255, 0x00, 8, 256},  // over the window's edge
      {300, 0x2b, 8, 299},  // a late packet just behind
      {0x1ff, 0x01, 8, 0x201},
      {1000, 1001 & 0xffffffff, 32, 1001},
  };
  for (auto& c : cases) {
    EXPECT_EQ(decodePacketNumber(c.largest, c.truncated, c.bits), c.want)
        << c.largest << " " << c.truncated;
  }
}

}  // namespace
}  // namespace quic
