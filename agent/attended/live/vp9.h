// Live VP9 encoder and decoder over libvpx (profile 0, 8-bit 4:2:0).
//
// The encoder is set up for real-time screen sharing over a reliable stream: constant bit
// rate, no lag, no dropped frames, no resizing, no automatic key frames (a key frame is made
// only when a new encoder starts: at the first picture and whenever the picture size
// changes), screen-content tuning and cyclic-refresh adaptive quantisation.
//
// The decoder writes each picture into a buffer from the frame pool, which the viewer's
// interface gives back (Frame::Release) when it has drawn the picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "agent/attended/live/capture.h"
#include "base/io.h"
#include "base/queue.h"
#include "base/result.h"

namespace attended {

inline const base::Error ErrVideoCodec = base::NewError("video codec failed");

// A picture as the viewer hands it on. 4:2:0, 4:2:2 and 4:4:4 YCbCr planes (offsets into
// buf), or RGBA in the luma plane. The rectangle starts at (x0, y0) of the planes.
struct Picture {
  enum Kind { ycbcr420, ycbcr422, ycbcr444, rgba } kind = ycbcr420;
  int w = 0, h = 0;
  int x0 = 0, y0 = 0;
  base::Bytes buf;
  size_t yOff = 0, cbOff = 0, crOff = 0;
  int yStride = 0, cStride = 0;

  const uint8_t* Y() const { return buf.data() + yOff; }
  const uint8_t* Cb() const { return buf.data() + cbOff; }
  const uint8_t* Cr() const { return buf.data() + crOff; }
};

// Bytes of a tightly packed 4:2:0 picture of w x h.
inline size_t i420Size(int w, int h) {
  return size_t(w) * h + 2 * size_t((w + 1) / 2) * size_t((h + 1) / 2);
}

// The pool of decoded-picture buffers: room for 3; taking never waits (an empty pool means
// a new allocation), giving never waits (a full pool drops the buffer).
base::Queue<base::Bytes>& framePool();

uint64_t jq_live_decoder_frames(void* handle);

class liveEncoder {
 public:
  virtual ~liveEncoder() = default;
  virtual void close() = 0;
  // The frame lies in the encoder's own buffer until the next call; empty = no frame.
  struct frame {
    base::ByteView bytes;
    bool key = false;
  };
  virtual base::Result<frame> encode(const rawPicture& p, int kbps, int minQ, int maxQ,
                                     base::Duration d) = 0;
};

class liveDecoder {
 public:
  virtual ~liveDecoder() = default;
  virtual void close() = 0;
  virtual base::Result<Picture> decode(base::ByteView frame, int w, int h) = 0;
};

class vpxEncoder final : public liveEncoder {
 public:
  // rowMT: VP9 row-based multithreading (on unless a measurement asks otherwise). giveBack:
  // large zero-fills libvpx makes of fresh memory give the pages back to the kernel instead
  // of writing them, so memory it sets aside and does not use stays out of the resident set
  // (on unless a comparison asks otherwise).
  vpxEncoder(int speed, int threads, bool rowMT = true, bool giveBack = true)
      : speed_(speed), threads_(threads), rowMT_(rowMT), giveBack_(giveBack) {}
  ~vpxEncoder() override { close(); }
  void close() override;
  base::Result<frame> encode(const rawPicture& p, int kbps, int minQ, int maxQ,
                             base::Duration d) override;
  // Bytes given back since the open encoder was made.
  size_t givenBack() const { return givenBack_; }
  // Times the token buffer's pages were given back between two frames.
  uint64_t tokenTrims() const { return trims_; }

 private:
  // The token buffer is given back after a frame of at least trimAfterBytes and at least
  // every trimEvery frames.
  static constexpr size_t trimAfterBytes = 32768;
  static constexpr int trimEvery = 120;
  void* handle_ = nullptr;
  int w_ = 0, h_ = 0;
  int speed_, threads_;
  bool rowMT_, giveBack_;
  size_t givenBack_ = 0;
  uint8_t* tokens_ = nullptr;  // libvpx's token buffer, once found
  size_t tokensSize_ = 0;
  int sinceTrim_ = 0;
  uint64_t trims_ = 0;
  std::unique_ptr<uint8_t[]> out_;
};

class vpxDecoder final : public liveDecoder {
 public:
  vpxDecoder() = default;
  ~vpxDecoder() override { close(); }
  void close() override;
  base::Result<Picture> decode(base::ByteView frame, int w, int h) override;
  // Frames handed to libvpx so far.
  uint64_t handedOn() const { return jq_live_decoder_frames(handle_); }

 private:
  void* handle_ = nullptr;
};

// Native helpers with plain arguments; handles are opaque.
void* jq_live_new(int width, int height, int kbps, int minQ, int maxQ, int speed, int threads,
                  int rowMT = 1);
int jq_live_rate(void* handle, int kbps, int minQ, int maxQ);
int64_t jq_live_encode(void* handle, const uint8_t* y, int yStride, const uint8_t* chroma,
                       const uint8_t* cr, int cStride, int64_t duration, uint8_t* out,
                       size_t capacity, int* key);
void jq_live_free(void* handle);
void* jq_live_decoder_new(int threads);
int jq_live_decode(void* handle, const uint8_t* frame, size_t size, uint8_t* out, int w, int h);
void jq_live_decoder_free(void* handle);

// Frames handed to libvpx by a decoder handle so far (frames refused before that are not
// counted).
uint64_t jq_live_decoder_frames(void* handle);

// The largest picture side of the live protocol.
inline constexpr int maxLivePicture = 4096;

// What the uncompressed header of one VP9 frame says about its size. sized: the frame states
// its own size (key frames, intra-only frames, and inter frames that take no reference's
// size); width and height are then that size.
struct vp9FrameInfo {
  bool key = false;
  bool intraOnly = false;
  bool sized = false;
  int width = 0, height = 0;
};
// Reads the uncompressed header of one frame: nothing unless it is a profile 0 frame with the
// frame marker, not a "show existing frame" one, with the sync code and a colour space that
// profile 0 allows where the header has them, and long enough for the fields read.
std::optional<vp9FrameInfo> readVP9Header(base::ByteView frame);
// The frames of one packet: those of its superframe index, or the packet itself when it has
// none (indexed: whether it had one). Nothing for a malformed index.
struct vp9Packet {
  std::vector<base::ByteView> frames;
  bool indexed = false;
};
std::optional<vp9Packet> vp9Frames(base::ByteView packet);

// The log2 tile columns for a picture width.
int tileColumnsLog2(int width);
// A duration in 1/90000 s, at least 1.
int64_t ticks90k(base::Duration d);

}  // namespace attended
