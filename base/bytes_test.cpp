/*
 * Checks that the byte helpers lay integers out most significant byte first, and that ByteReader
 * stops for good at input too short for the next field. The first test compares appended bytes
 * with a literal, then reads them back by offset.
 */
#include "base/bytes.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Bytes, AppendAndGetBigEndian) {
  Bytes b;
  AppendU8(b, 0x01);
  AppendU16(b, 0x0203);
  AppendU32(b, 0x04050607);
  AppendU64(b, 0x08090a0b0c0d0e0fULL);
  AppendI32(b, -2);
  AppendI64(b, -3);
  AppendBytes(b, std::string_view("xy"));
  const Bytes want = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
                      0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0xff, 0xff, 0xff, 0xfe, 0xff,
                      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfd, 'x',  'y'};
  EXPECT_EQ(b, want);

  // Offsets are running sums of the field widths: 1 + 2 + 4 + 8 = 15 for the int32, then 15 + 4 =
  // 19 for the int64.
  EXPECT_EQ(GetU16(b, 1), 0x0203);
  EXPECT_EQ(GetU32(b, 3), 0x04050607u);
  EXPECT_EQ(GetU64(b, 7), 0x08090a0b0c0d0e0fULL);
  EXPECT_EQ(GetI32(b, 15), -2);
  EXPECT_EQ(GetI64(b, 19), -3);

  Bytes c(8);
  PutU32(MutableByteView(c), 2, 0xdeadbeef);
  EXPECT_EQ(c, (Bytes{0, 0, 0xde, 0xad, 0xbe, 0xef, 0, 0}));
  PutI64(MutableByteView(c), 0, INT64_MIN);
  EXPECT_EQ(GetI64(c, 0), INT64_MIN);
  PutU16(MutableByteView(c), 6, 0xabcd);
  EXPECT_EQ(GetU16(c.data() + 6), 0xabcd);
}

TEST(Bytes, ReaderStopsAtShortInput) {
  const Bytes b = {0x00, 0x2a, 0xff, 0xff, 0xff, 0xff, 0x07, 0x08, 0x09};
  ByteReader r(b);
  uint16_t u16 = 0;
  int32_t i32 = 0;
  ByteView taken;
  ASSERT_TRUE(r.U16(u16));
  EXPECT_EQ(u16, 42);
  ASSERT_TRUE(r.I32(i32));
  EXPECT_EQ(i32, -1);
  ASSERT_TRUE(r.Take(2, taken));
  EXPECT_EQ(Bytes(taken.begin(), taken.end()), (Bytes{0x07, 0x08}));
  EXPECT_EQ(r.remaining(), 1u);

  // 77 is a sentinel that shows whether a failed read writes its output.
  uint32_t u32 = 77;
  EXPECT_FALSE(r.U32(u32));  // one byte left
  EXPECT_EQ(u32, 77u);       // unchanged
  EXPECT_FALSE(r.ok());
  uint8_t u8 = 0;
  EXPECT_FALSE(r.U8(u8));  // stays failed even though a byte is left
  // 2 + 4 + 2 bytes were consumed; the failed reads moved nothing.
  EXPECT_EQ(r.offset(), 8u);
}

}  // namespace
}  // namespace base
