/*
 * Packs JPEG pictures for the wire and unpacks them: whole, as byte differences from the previous
 * JPEG, or re-encoded as VP9. The difference form works only while previous_ holds the same bytes
 * on both sides, so frames must be unpacked in the order they were packed, with none left out.
 * motionCodec converts the JPEG to I420 for libvpx and falls back to the difference form where it
 * cannot; VP9 frames leave previous_ alone. The top bit of the width marks a difference, that of
 * the height a VP9 frame. Returned views last until the codec's next call at most.
 */
#include "agent/attended/live/still_codec.h"

#include <turbojpeg.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "agent/attended/framing.h"
#include "base/bytes.h"

namespace attended {
namespace {

constexpr size_t deltaMinPicture = 512;  // shorter pictures always go whole
constexpr size_t deltaMinRun = 10;       // shorter common prefixes and suffixes are not copied
constexpr size_t deltaSearchOver = 256;  // the middle is searched when longer than this
constexpr size_t deltaMatch = 12;        // bytes a match needs
// One less than deltaStep. A shared run of 19 bytes holds an indexed offset within its first 8
// bytes with 12 more to match, and stepping back up to 7 bytes recovers its start.
constexpr size_t deltaBack = 7;          // bytes a match may extend backwards
constexpr size_t deltaStep = 8;          // every eighth offset of the previous picture
constexpr size_t deltaPiece = 32767;     // longest single operation
constexpr int vp9Threads = 4;
constexpr int vp9ReceiverThreads = 3;

uint32_t hash4(const uint8_t* p) {
  uint32_t x = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  // The upper 16 bits give 0..65535, the range of index_.
  return (x * 0x9E3779B1u) >> 16;
}

// The VP9 rate by picture mode.
void vp9Rate(const PictureMode& mode, int* kbps, int* fps) {
  if (mode == modeSaver) {
    *kbps = 850;
    *fps = 15;
  } else if (mode == modeMotion) {
    *kbps = 3600;
    *fps = 30;
  } else {
    *kbps = 2300;
    *fps = 30;
  }
}

struct vp9Handle {
  vpx_codec_ctx_t ctx;
  bool open;
  vpx_image_t* image;  // sender only
  int64_t pts;
  int w, h;
};

}  // namespace

int stillBufferGet(void*, size_t size, vpx_codec_frame_buffer_t* fb) {
  if (size == 0 || size > stillBufferMax) return -1;
  std::free(fb->data);
  // Zeroed because libvpx expects cleared frame buffers. Data left from an earlier use is freed
  // first; after a release it is null and the free does nothing.
  fb->data = static_cast<uint8_t*>(std::calloc(1, size));
  fb->size = fb->data ? size : 0;
  return fb->data ? 0 : -1;
}

int stillBufferRelease(void*, vpx_codec_frame_buffer_t* fb) {
  std::free(fb->data);
  fb->data = nullptr;
  fb->size = 0;
  return 0;
}

void* jq_vp9_sender(int width, int height, int kbps, int fps) {
  vpx_codec_enc_cfg_t cfg;
  if (vpx_codec_enc_config_default(vpx_codec_vp9_cx(), &cfg, 0) != VPX_CODEC_OK) return nullptr;
  cfg.g_threads = vp9Threads;
  cfg.g_w = unsigned(width);
  cfg.g_h = unsigned(height);
  cfg.g_timebase.num = 1;
  cfg.g_timebase.den = fps;
  cfg.g_error_resilient = 1;
  // With no lag and, below, no dropped frames, each picture should give its packet in the same
  // call. motionCodec::pack relies on this and takes an empty result as a failure.
  cfg.g_lag_in_frames = 0;
  cfg.rc_dropframe_thresh = 0;
  cfg.rc_end_usage = VPX_CBR;
  cfg.rc_target_bitrate = unsigned(kbps);
  cfg.rc_min_quantizer = 6;
  cfg.rc_max_quantizer = 52;
  cfg.rc_undershoot_pct = 95;
  cfg.kf_mode = VPX_KF_AUTO;
  // Counted in frames, not time: at 30 fps a key frame comes after at most 240 pictures, however
  // slowly they are paced.
  cfg.kf_max_dist = unsigned(8 * fps);
  auto* h = static_cast<vp9Handle*>(std::calloc(1, sizeof(vp9Handle)));
  if (!h) return nullptr;
  h->w = width;
  h->h = height;
  if (vpx_codec_enc_init_ver(&h->ctx, vpx_codec_vp9_cx(), &cfg, 0, VPX_ENCODER_ABI_VERSION) !=
      VPX_CODEC_OK) {
    // The context is not open yet, so only the memory is freed. From here on jq_vp9_free does the
    // cleanup; calloc left open false and image null, so it can take a partly built handle.
    std::free(h);
    return nullptr;
  }
  h->open = true;
  h->image = vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, unsigned(width), unsigned(height), 32);
  bool ok = h->image != nullptr;
  ok = ok && vpx_codec_control(&h->ctx, VP8E_SET_CPUUSED, 7) == VPX_CODEC_OK;
  ok = ok && vpx_codec_control(&h->ctx, VP9E_SET_ROW_MT, 1) == VPX_CODEC_OK;
  ok = ok && vpx_codec_control(&h->ctx, VP9E_SET_TILE_COLUMNS, 4) == VPX_CODEC_OK;
  ok = ok && vpx_codec_control(&h->ctx, VP9E_SET_TUNE_CONTENT, 1) == VPX_CODEC_OK;
  if (!ok) {
    jq_vp9_free(h);
    return nullptr;
  }
  return h;
}

int jq_vp9_encode(void* handle, const uint8_t* planes, uint8_t* out, int capacity) {
  auto* h = static_cast<vp9Handle*>(handle);
  if (!h || !h->image) return -1;
  // The input planes are tightly packed and odd sides round up: 1279 x 719 has chroma planes of
  // 640 x 360. The image has wider strides of its own, hence the copy row by row.
  int w = h->w, ht = h->h, cw = (w + 1) / 2, ch = (ht + 1) / 2;
  const uint8_t* p = planes;
  for (int r = 0; r < ht; r++, p += w)
    std::memcpy(h->image->planes[0] + size_t(r) * h->image->stride[0], p, size_t(w));
  for (int plane = 1; plane <= 2; plane++) {
    for (int r = 0; r < ch; r++, p += cw)
      std::memcpy(h->image->planes[plane] + size_t(r) * h->image->stride[plane], p, size_t(cw));
  }
  if (vpx_codec_encode(&h->ctx, h->image, h->pts++, 1, 0, VPX_DL_REALTIME) != VPX_CODEC_OK)
    return -1;
  vpx_codec_iter_t iter = nullptr;
  int got = 0;
  bool frame = false;
  while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&h->ctx, &iter)) {
    if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    // The caller sends one frame per picture, so a second frame packet is an error, as is one that
    // would overrun out.
    if (frame || pkt->data.frame.sz > size_t(capacity)) return -1;
    frame = true;
    std::memcpy(out, pkt->data.frame.buf, pkt->data.frame.sz);
    got = int(pkt->data.frame.sz);
  }
  return got;
}

void* jq_vp9_receiver() {
  auto* h = static_cast<vp9Handle*>(std::calloc(1, sizeof(vp9Handle)));
  if (!h) return nullptr;
  vpx_codec_dec_cfg_t cfg = {unsigned(vp9ReceiverThreads), 0, 0};
  if (vpx_codec_dec_init_ver(&h->ctx, vpx_codec_vp9_dx(), &cfg, 0, VPX_DECODER_ABI_VERSION) !=
      VPX_CODEC_OK) {
    std::free(h);
    return nullptr;
  }
  h->open = true;
  if (vpx_codec_set_frame_buffer_functions(&h->ctx, stillBufferGet, stillBufferRelease, nullptr) !=
      VPX_CODEC_OK) {
    jq_vp9_free(h);
    return nullptr;
  }
  return h;
}

int jq_vp9_decode(void* handle, const uint8_t* data, int length, uint8_t* out, int width,
                  int height) {
  auto* d = static_cast<vp9Handle*>(handle);
  // Admits first bytes 0x80..0x87: the VP9 frame marker, profile 0, and no repeat of an already
  // decoded frame. Bit 0x04 is clear on a key frame.
  if (!d || length < 1 || (data[0] & 0xf8) != 0x80) return -1;
  if ((data[0] & 0x04) == 0) {  // a key frame: its size must be the announced one
    vpx_codec_stream_info_t si;
    si.sz = sizeof(si);
    if (vpx_codec_peek_stream_info(vpx_codec_vp9_dx(), data, unsigned(length), &si) !=
            VPX_CODEC_OK ||
        si.w != unsigned(width) || si.h != unsigned(height))
      return -1;
  }
  if (vpx_codec_decode(&d->ctx, data, unsigned(length), nullptr, 0) != VPX_CODEC_OK) return -1;
  vpx_codec_iter_t iter = nullptr;
  vpx_image_t* img = vpx_codec_get_frame(&d->ctx, &iter);
  // Tested again on the decoded image, since the check above covers key frames alone and the
  // copies below write exactly width x height into out.
  if (!img || img->fmt != VPX_IMG_FMT_I420 || img->d_w != unsigned(width) ||
      img->d_h != unsigned(height))
    return -1;
  int cw = (width + 1) / 2, ch = (height + 1) / 2;
  uint8_t* p = out;
  for (int r = 0; r < height; r++, p += width)
    std::memcpy(p, img->planes[0] + size_t(r) * img->stride[0], size_t(width));
  for (int plane = 1; plane <= 2; plane++) {
    for (int r = 0; r < ch; r++, p += cw)
      std::memcpy(p, img->planes[plane] + size_t(r) * img->stride[plane], size_t(cw));
  }
  if (vpx_codec_get_frame(&d->ctx, &iter)) return -1;
  return 0;
}

void jq_vp9_free(void* handle) {
  auto* h = static_cast<vp9Handle*>(handle);
  if (!h) return;
  if (h->open) vpx_codec_destroy(&h->ctx);
  if (h->image) vpx_img_free(h->image);
  std::free(h);
}

packedPicture frameCodec::pack(base::ByteView head, base::ByteView picture) {
  return {head, picture};
}

base::Result<base::ByteView> frameCodec::unpack(base::ByteView payload) {
  if (payload.size() <= 4 || (payload[0] & 0x80)) return ErrInvalidDesktopData;
  return payload.subspan(4);
}

void differenceCodec::emitLiteral(const uint8_t* p, size_t n) {
  while (n > 0) {
    // A length has 15 bits, as the top bit marks a copy. 40000 bytes become pieces of 32767 and
    // 7233. A length of zero writes nothing, which matters because unpack refuses empty
    // operations.
    size_t k = std::min(n, deltaPiece);
    base::AppendU16(scratch_, uint16_t(k));
    scratch_.insert(scratch_.end(), p, p + k);
    p += k;
    n -= k;
  }
}

void differenceCodec::emitCopy(size_t offset, size_t n) {
  while (n > 0) {
    // Each piece costs 5 bytes: the length with its top bit set and a 24-bit offset. 40000 bytes
    // from offset 100 become 32767 from 100 and 7233 from 32867.
    size_t k = std::min(n, deltaPiece);
    base::AppendU16(scratch_, uint16_t(0x8000 | k));
    scratch_.push_back(uint8_t(offset >> 16));
    scratch_.push_back(uint8_t(offset >> 8));
    scratch_.push_back(uint8_t(offset));
    offset += k;
    n -= k;
  }
}

packedPicture differenceCodec::pack(base::ByteView head, base::ByteView picture) {
  if (head.size() != 4 || picture.empty() || picture.size() > stillPictureMax)
    return {head, picture};
  if (previous_.size() < deltaMinPicture || picture.size() < deltaMinPicture) {
    // Kept even though it goes whole, because the receiver also keeps each whole picture as the
    // base of the next difference.
    previous_.assign(picture.begin(), picture.end());
    return {head, picture};
  }
  const uint8_t* prev = previous_.data();
  const uint8_t* pic = picture.data();
  size_t lp = previous_.size(), ln = picture.size();
  size_t m = std::min(lp, ln);
  size_t P = 0;
  while (P < m && prev[P] == pic[P]) P++;
  // The suffix may not reach into the prefix. Between "abcabc" and "abc" the prefix takes all 3
  // bytes and the suffix gets none, so no byte is produced twice.
  size_t S = 0;
  while (S < m - P && prev[lp - 1 - S] == pic[ln - 1 - S]) S++;
  if (P < deltaMinRun) P = 0;
  if (S < deltaMinRun) S = 0;

  scratch_.clear();
  base::AppendU32(scratch_, uint32_t(ln));
  emitCopy(0, P);
  size_t E = ln - S;
  if (E - P > deltaSearchOver) {
    if (index_.empty()) {
      index_.assign(65536, 0);
    } else {
      std::fill(index_.begin(), index_.end(), 0);
    }
    // Offsets are stored plus one, so that 0 means an empty slot. Where two offsets share a hash
    // the later one stays, and the memcmp below weeds out false hits.
    for (size_t o = 0; o + deltaMatch <= lp; o += deltaStep)
      index_[hash4(prev + o)] = uint32_t(o + 1);
    size_t g = P;
    while (g + deltaMatch <= E) {
      size_t c = index_[hash4(pic + g)];
      if (c != 0 && std::memcmp(prev + c - 1, pic + g, deltaMatch) == 0) {
        // Extends the match backwards, but not into bytes already emitted before P nor past the
        // start of the previous picture.
        size_t b = 0;
        while (b < deltaBack && b < g - P && b < c - 1 && prev[c - 2 - b] == pic[g - 1 - b]) b++;
        size_t f = deltaMatch;
        while (f < E - g && f < lp - (c - 1) && pic[g + f] == prev[c - 1 + f]) f++;
        // With P = 100, g = 140, c = 201, b = 3 and f = 50, this writes 37 literal bytes from 100,
        // then a copy of 53 bytes from offset 197, and goes on at 190.
        emitLiteral(pic + P, g - b - P);
        emitCopy(c - 1 - b, b + f);
        P = g = g + f;
        continue;
      }
      g++;
    }
  }
  emitLiteral(pic + P, E - P);
  emitCopy(lp - S, S);
  // Done only now, since prev points into previous_ until the last copy is emitted, and done
  // whichever form is sent, because the receiver ends up with the same JPEG either way.
  previous_.assign(picture.begin(), picture.end());
  // The difference must save more than a tenth: a picture of 100000 bytes needs one under 90000,
  // else it goes whole.
  if (scratch_.size() < ln - ln / 10) {
    std::copy(head.begin(), head.end(), head_.begin());
    head_[0] |= 0x80;
    return {base::ByteView(head_), base::ByteView(scratch_)};
  }
  return {head, picture};
}

base::Result<base::ByteView> differenceCodec::unpack(base::ByteView payload) {
  if (payload.size() < 5 || payload.size() > stillFrameLimit) return ErrInvalidDesktopData;
  if (!(payload[0] & 0x80)) {
    previous_.assign(payload.begin() + 4, payload.end());
    return base::ByteView(previous_);
  }
  if (payload.size() < 8 || previous_.empty()) return ErrInvalidDesktopData;
  uint32_t L = base::GetU32(payload.data() + 4);
  if (L < 1 || L > stillPictureMax) return ErrInvalidDesktopData;
  base::Bytes out;
  // Two buffers take turns: the one holding the old picture becomes scratch_ below and takes the
  // next output, which avoids an allocation when it is large enough.
  if (scratch_.capacity() >= L) out = std::move(scratch_);
  out.clear();
  out.reserve(L);
  size_t i = 8;
  while (i < payload.size()) {
    if (payload.size() - i < 2) return ErrInvalidDesktopData;
    uint16_t op = base::GetU16(payload.data() + i);
    size_t n = op & 0x7fff;
    // out never grows past L, so the subtraction cannot wrap. The operation 0x8064 copies 100
    // bytes and is refused when fewer than 100 are still due.
    if (n < 1 || n > L - out.size()) return ErrInvalidDesktopData;
    if (op & 0x8000) {
      if (payload.size() - i < 5) return ErrInvalidDesktopData;
      size_t o = size_t(payload[i + 2]) << 16 | size_t(payload[i + 3]) << 8 | payload[i + 4];
      if (o + n > previous_.size()) return ErrInvalidDesktopData;
      out.insert(out.end(), previous_.begin() + long(o), previous_.begin() + long(o + n));
      i += 5;
    } else {
      if (payload.size() - i - 2 < n) return ErrInvalidDesktopData;
      out.insert(out.end(), payload.begin() + long(i + 2), payload.begin() + long(i + 2 + n));
      i += 2 + n;
    }
  }
  // Operations that stop short of the announced length are refused, and previous_ is replaced only
  // after this test.
  if (out.size() != L) return ErrInvalidDesktopData;
  scratch_ = std::move(previous_);
  previous_ = std::move(out);
  return base::ByteView(previous_);
}

void motionCodec::close() {
  jq_vp9_free(sender_);
  jq_vp9_free(receiver_);
  sender_ = receiver_ = nullptr;
  if (jpeg_) tjDestroy(jpeg_);
  jpeg_ = nullptr;
}

// Decodes the JPEG into contiguous I420 in pixels_; false when it is not a YCbCr JPEG of a
// long side 480..1440.
bool motionCodec::toPlanes(base::ByteView jpeg, int* w, int* h) {
  if (!jpeg_) jpeg_ = tjInitDecompress();
  if (!jpeg_) return false;
  int jw = 0, jh = 0, samp = 0, space = 0;
  if (tjDecompressHeader3(jpeg_, jpeg.data(), (unsigned long)jpeg.size(), &jw, &jh, &samp,
                          &space) != 0)
    return false;
  int longest = std::max(jw, jh);
  if (longest < stillVP9EdgeMin || longest > stillVP9EdgeMax) return false;
  // Also guards the table lookups by samp further down.
  if (samp < 0 || samp == TJSAMP_GRAY || samp >= TJ_NUMSAMP || space != TJCS_YCbCr) return false;
  int sizes[3], strides[3], ph[3];
  size_t total = 0;
  for (int c = 0; c < 3; c++) {
    // Planes can be padded: a 4:2:0 JPEG 1439 wide has a luma plane 1440 wide. The padding is left
    // out when rows are copied to pixels_.
    strides[c] = tjPlaneWidth(c, jw, samp);
    ph[c] = tjPlaneHeight(c, jh, samp);
    if (strides[c] <= 0 || ph[c] <= 0) return false;
    sizes[c] = strides[c] * ph[c];
    total += size_t(sizes[c]);
  }
  planes_.resize(total);
  unsigned char* dst[3] = {planes_.data(), planes_.data() + sizes[0],
                           planes_.data() + sizes[0] + sizes[1]};
  if (tjDecompressToYUVPlanes(jpeg_, jpeg.data(), (unsigned long)jpeg.size(), dst, jw, strides, jh,
                              0) != 0)
    return false;
  int cw = (jw + 1) / 2, ch = (jh + 1) / 2;
  pixels_.resize(i420Size(jw, jh));
  uint8_t* p = pixels_.data();
  for (int r = 0; r < jh; r++, p += jw) std::memcpy(p, dst[0] + size_t(r) * strides[0], size_t(jw));
  bool is420 = samp == TJSAMP_420;
  // Luma columns and rows per chroma sample: 1 and 1 for 4:4:4, 2 and 1 for 4:2:2. Output column 5
  // stands for luma column 10, so it takes sample 10 in 4:4:4 and sample 5 in 4:2:2, without
  // averaging.
  int hf = tjMCUWidth[samp] / 8, vf = tjMCUHeight[samp] / 8;
  for (int c = 1; c <= 2; c++) {
    for (int r = 0; r < ch; r++) {
      if (is420) {
        std::memcpy(p, dst[c] + size_t(r) * strides[c], size_t(cw));
        p += cw;
        continue;
      }
      // The chroma sample that covers luma position (2 x column, 2 x row).
      int sy = std::min((2 * r) / vf, ph[c] - 1);
      const uint8_t* row = dst[c] + size_t(sy) * strides[c];
      for (int col = 0; col < cw; col++) *p++ = row[std::min((2 * col) / hf, strides[c] - 1)];
    }
  }
  *w = jw;
  *h = jh;
  return true;
}

packedPicture motionCodec::pack(base::ByteView head, base::ByteView picture) {
  // Once failed_ is set, later pictures go straight to the difference form. A JPEG that toPlanes
  // refuses does not set it; that picture alone falls back.
  if (failed_ || mode_ == modeDetail) return differenceCodec::pack(head, picture);
  int w = 0, h = 0;
  if (head.size() != 4 || picture.empty() || !toPlanes(picture, &w, &h))
    return differenceCodec::pack(head, picture);
  // The encoder is tied to one size. A new one starts with a key frame, which decodeFrame demands
  // when the coded size changes.
  if (!sender_ || w != sourceW_ || h != sourceH_) {
    jq_vp9_free(sender_);
    int kbps, fps;
    vp9Rate(mode_, &kbps, &fps);
    sender_ = jq_vp9_sender(w, h, kbps, fps);
    if (!sender_) {
      failed_ = true;
      return differenceCodec::pack(head, picture);
    }
    sourceW_ = w;
    sourceH_ = h;
    if (compressed_.empty()) compressed_.resize(stillVP9Output);
  }
  int n = jq_vp9_encode(sender_, pixels_.data(), compressed_.data(), int(compressed_.size()));
  if (n <= 0) {
    failed_ = true;
    return differenceCodec::pack(head, picture);
  }
  std::copy(head.begin(), head.end(), head_.begin());
  // A 2560 x 1440 screen coded at 1280 x 720 gives the words 0x0A00, 0x85A0, 0x0500, 0x02D0: the
  // screen size with the VP9 flag on its height, then the coded size.
  head_[2] |= 0x80;
  base::PutU16(head_.data() + 4, uint16_t(w));
  base::PutU16(head_.data() + 6, uint16_t(h));
  return {base::ByteView(head_), base::ByteView(compressed_.data(), size_t(n))};
}

base::Result<Picture> motionCodec::decodeFrame(base::ByteView payload) {
  if (payload.size() < 9 || payload.size() > stillFrameLimit || (payload[0] & 0x80) ||
      !(payload[2] & 0x80))
    return ErrInvalidDesktopData;
  int w2 = base::GetU16(payload.data() + 4), h2 = base::GetU16(payload.data() + 6);
  if (w2 < 1 || w2 > stillVP9EdgeMax || h2 < 1 || h2 > stillVP9EdgeMax)
    return ErrInvalidDesktopData;
  uint8_t first = payload[8];
  if (first < 0x80 || first > 0x87) return ErrInvalidDesktopData;
  if (!receiver_ || w2 != receivedW_ || h2 != receivedH_) {
    // A fresh decoder has no reference frames, so only a key frame can start it. The old decoder
    // is kept until this test has passed.
    if (first & 0x04) return ErrInvalidDesktopData;  // not a key frame
    jq_vp9_free(receiver_);
    receiver_ = jq_vp9_receiver();
    if (!receiver_) return ErrInvalidDesktopData;
    receivedW_ = w2;
    receivedH_ = h2;
  }
  Picture pic;
  pic.kind = Picture::ycbcr420;
  pic.w = w2;
  pic.h = h2;
  pic.buf.resize(i420Size(w2, h2));
  int cw = (w2 + 1) / 2, ch = (h2 + 1) / 2;
  pic.yOff = 0;
  // Tight I420, as jq_vp9_decode writes it: for 1280 x 720 cbOff is 921600, crOff 1152000 and the
  // whole 1382400 bytes.
  pic.cbOff = size_t(w2) * h2;
  pic.crOff = pic.cbOff + size_t(cw) * ch;
  pic.yStride = w2;
  pic.cStride = cw;
  if (jq_vp9_decode(receiver_, payload.data() + 8, int(payload.size() - 8), pic.buf.data(), w2,
                    h2) != 0)
    return ErrInvalidDesktopData;
  return pic;
}

void closeCodec(wireCodec& codec) {
  // Other codecs have no handles to release here. close nulls what it frees, so it can run more
  // than once.
  if (auto* m = dynamic_cast<motionCodec*>(&codec)) m->close();
}

}  // namespace attended
