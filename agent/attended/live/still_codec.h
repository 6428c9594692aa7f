// The codecs of the still-picture protocol: each JPEG picture travels unchanged
// (frameCodec), as a byte-level difference against the previous picture (differenceCodec), or
// re-coded as a VP9 frame (motionCodec, which falls back to the difference codec).
//
// Frame head: [width u16 BE][height u16 BE]. Bit 15 of the width marks a delta body, bit 15
// of the height a VP9 body, whose head is 8 bytes: the 4-byte head, then the coded picture's
// [width u16 BE][height u16 BE] (1..1440 each).
//
// Delta body: [u32 BE rebuilt length L, 1..3145724], then operations until the body ends:
// literal [u16 BE n, bit 15 clear, 1..32767][n bytes], copy [u16 BE 0x8000 + n][u24 BE
// offset] (n bytes of the previous picture from offset). Host and viewer keep the same
// previous picture: both store every whole picture and every rebuilt delta.
//
// Every malformed payload on the viewer is ErrInvalidDesktopData.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <vpx/vpx_frame_buffer.h>

#include "agent/attended/live/records.h"
#include "agent/attended/live/vp9.h"
#include "base/io.h"
#include "base/result.h"

namespace attended {

inline constexpr size_t stillPictureMax = 3145724;  // longest picture a frame carries
inline constexpr size_t stillVP9Output = 3145720;   // the VP9 encoder's output buffer
inline constexpr int stillVP9EdgeMin = 480;         // long side re-coded as VP9: 480..1440
inline constexpr int stillVP9EdgeMax = 1440;
inline constexpr size_t stillBufferMax = 6291456;  // largest frame buffer the decoder gets

// What pack gives: the frame's head and body, valid until the next pack.
struct packedPicture {
  base::ByteView head;
  base::ByteView body;
};

class wireCodec {
 public:
  virtual ~wireCodec() = default;
  // Host side: head is the 4-byte frame head.
  virtual packedPicture pack(base::ByteView head, base::ByteView picture) = 0;
  // Viewer side, for frames whose VP9 bit is clear; the payload starts with the head. The
  // picture is valid until the next unpack.
  virtual base::Result<base::ByteView> unpack(base::ByteView payload) = 0;
};

class frameCodec final : public wireCodec {
 public:
  packedPicture pack(base::ByteView head, base::ByteView picture) override;
  base::Result<base::ByteView> unpack(base::ByteView payload) override;
};

class differenceCodec : public wireCodec {
 public:
  packedPicture pack(base::ByteView head, base::ByteView picture) override;
  base::Result<base::ByteView> unpack(base::ByteView payload) override;

  const base::Bytes& last() const { return previous_; }

 private:
  void emitLiteral(const uint8_t* p, size_t n);
  void emitCopy(size_t offset, size_t n);

  base::Bytes previous_;
  base::Bytes scratch_;
  std::vector<uint32_t> index_;  // 65536 entries once used
  std::array<uint8_t, 4> head_{};
};

class motionCodec final : public differenceCodec {
 public:
  explicit motionCodec(PictureMode mode) : mode_(std::move(mode)) {}
  ~motionCodec() override { close(); }
  packedPicture pack(base::ByteView head, base::ByteView picture) override;
  // The viewer's VP9 path: a frame whose VP9 bit is set, decoded into a 4:2:0 picture.
  base::Result<Picture> decodeFrame(base::ByteView payload);
  // Frees the VP9 sender and receiver.
  void close();
  bool failed() const { return failed_; }

 private:
  bool toPlanes(base::ByteView jpeg, int* w, int* h);

  PictureMode mode_;
  void* sender_ = nullptr;
  void* receiver_ = nullptr;
  int sourceW_ = 0, sourceH_ = 0;
  int receivedW_ = 0, receivedH_ = 0;
  base::Bytes pixels_;
  base::Bytes compressed_;
  bool failed_ = false;
  void* jpeg_ = nullptr;  // libturbojpeg decompressor
  base::Bytes planes_;    // the JPEG's own planes before conversion
  std::array<uint8_t, 8> head_{};
};

// Calls close when the codec has one.
void closeCodec(wireCodec& codec);

// VP9 helpers with plain arguments (handles are opaque).
void* jq_vp9_sender(int width, int height, int kbps, int fps);
// The coded size, 0 when the encoder gave no frame, -1 on any failure.
int jq_vp9_encode(void* handle, const uint8_t* planes, uint8_t* out, int capacity);
void* jq_vp9_receiver();
// 0 when the picture was written into out as contiguous Y, U, V planes; -1 otherwise.
int jq_vp9_decode(void* handle, const uint8_t* data, int length, uint8_t* out, int width,
                  int height);
void jq_vp9_free(void* handle);
// The receiver's frame-buffer callbacks: a buffer of exactly size zeroed bytes, refused (-1)
// when size is 0 or above stillBufferMax.
int stillBufferGet(void* priv, size_t size, vpx_codec_frame_buffer_t* fb);
int stillBufferRelease(void* priv, vpx_codec_frame_buffer_t* fb);

}  // namespace attended
