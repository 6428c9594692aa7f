#include "agent/attended/live/vp9.h"

#include <sys/mman.h>
#include <unistd.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>
#if defined(__linux__)
#include <elf.h>
#include <link.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/processors.h"

namespace attended {
namespace {

constexpr size_t outCapacity = 8388544;
constexpr size_t maxFrameBuffer = 41943040;  // 40 MiB
constexpr int decoderThreads = 4;

struct encoderHandle {
  vpx_codec_ctx_t ctx;
  vpx_codec_enc_cfg_t cfg;
  int64_t pts;
  int open;
};

// libvpx's frame buffers come from a small per-decoder cache, so a steady stream allocates
// nothing: a released buffer goes back to the cache and the next request of the same size
// takes it again. The cache is freed with the decoder. A buffer is zero-filled once, when it
// is allocated; one taken again from the cache holds only those zeros and what this decoder
// wrote into it (libvpx's own pool does the same), so the fill of a 1080p buffer (over 3 MB)
// is not paid again for every frame decoded.
struct bufferCache {
  std::mutex mu;
  std::vector<std::pair<uint8_t*, size_t>> free;
  ~bufferCache() {
    for (auto& b : free) std::free(b.first);
  }
};

// Copies decoded planes out of libvpx's buffer in chunks of rows, on the decoding thread and
// on helper threads side by side: one thread alone copies a 1080p picture in about 0.4 ms,
// a fifth of its decode. A helper that comes late finds the chunks taken; the decoding
// thread copies whatever no helper took and returns once every chunk is copied.
class planeCopier {
 public:
  struct chunk {
    uint8_t* to;  // rows packed
    const uint8_t* from;
    size_t fromStride, rowBytes;
    int rows;
  };

  explicit planeCopier(int helpers) : helpers_(helpers) {}
  ~planeCopier() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stopping_ = true;
    }
    work_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void run(const std::vector<chunk>& chunks) {
    if (helpers_ == 0) {
      for (const auto& k : chunks) copy(k);
      return;
    }
    while (threads_.size() < size_t(helpers_)) threads_.emplace_back([this] { help(); });
    std::unique_lock<std::mutex> l(mu_);
    chunks_ = chunks;
    next_ = 0;
    left_ = chunks_.size();
    l.unlock();
    work_.notify_all();
    l.lock();
    while (next_ < chunks_.size()) {
      chunk k = chunks_[next_++];
      l.unlock();
      copy(k);
      l.lock();
      left_--;
    }
    done_.wait(l, [this] { return left_ == 0; });
  }

 private:
  static void copy(const chunk& k) {
    for (int r = 0; r < k.rows; r++)
      std::memcpy(k.to + size_t(r) * k.rowBytes, k.from + size_t(r) * k.fromStride, k.rowBytes);
  }

  void help() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      work_.wait(l, [this] { return stopping_ || next_ < chunks_.size(); });
      if (stopping_) return;
      chunk k = chunks_[next_++];
      l.unlock();
      copy(k);
      l.lock();
      if (--left_ == 0) done_.notify_all();
    }
  }

  const int helpers_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable work_, done_;
  std::vector<chunk> chunks_;
  size_t next_ = 0, left_ = 0;
  bool stopping_ = false;
};

// Helpers for the copy out of the decoder: two where the machine has room.
int copyHelpers() { return std::clamp(base::UsableProcessors() / 4, 0, 2); }
// The luma plane is copied in this many chunks, each chroma plane in one.
constexpr int lumaChunks = 4;

struct decoderHandle {
  vpx_codec_ctx_t ctx;
  int open;
  bufferCache* cache;
  planeCopier* copier;
  std::vector<planeCopier::chunk>* chunks;
  std::vector<uint8_t>* indexed;  // a packet with the superframe index added
  uint64_t frames;
};

// Reads a VP9 header most significant bit first; a read past the end fails the reader.
struct bitReader {
  base::ByteView b;
  size_t pos = 0;
  bool over = false;
  uint32_t read(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) {
      if (pos >= b.size() * 8) {
        over = true;
        return 0;
      }
      v = v << 1 | ((b[pos / 8] >> (7 - pos % 8)) & 1);
      pos++;
    }
    return v;
  }
};

constexpr uint32_t syncCode = 0x498342;
constexpr uint32_t colourSpaceRGB = 7;

int setEncoderControl(encoderHandle* h, int id, int value) {
  return vpx_codec_control_(&h->ctx, id, value);
}

int frameBufferGet(void* priv, size_t size, vpx_codec_frame_buffer_t* fb) {
  if (size == 0 || size > maxFrameBuffer) return -1;
  auto* cache = static_cast<bufferCache*>(priv);
  if (fb->size < size) {
    std::free(fb->data);
    fb->data = nullptr;
    fb->size = 0;
    if (cache) {
      std::lock_guard<std::mutex> l(cache->mu);
      for (size_t i = 0; i < cache->free.size(); i++) {
        if (cache->free[i].second == size) {
          fb->data = cache->free[i].first;
          fb->size = size;
          cache->free.erase(cache->free.begin() + long(i));
          break;
        }
      }
    }
    if (!fb->data) {
      fb->data = static_cast<uint8_t*>(std::calloc(1, size));
      fb->size = fb->data ? size : 0;
    }
  }
  return fb->data ? 0 : -1;
}

int frameBufferRelease(void* priv, vpx_codec_frame_buffer_t* fb) {
  auto* cache = static_cast<bufferCache*>(priv);
  if (cache && fb->data) {
    std::lock_guard<std::mutex> l(cache->mu);
    if (cache->free.size() < 16) {
      cache->free.push_back({fb->data, fb->size});
      fb->data = nullptr;
      fb->size = 0;
      return 0;
    }
  }
  std::free(fb->data);
  fb->data = nullptr;
  fb->size = 0;
  return 0;
}

// Zero-fills of large fresh memory inside libvpx. When libvpx makes a VP9 encoder it
// allocates and zero-fills a token buffer sized for the worst case of every block of the
// picture (about 100 MB at 1080p), frame buffers for scaling that a session never uses, and
// more; the zero-fill alone makes all of it resident, while the encoder later writes only part
// of it. While a thread runs an encoder that gives memory back, libvpx's large zero-fills on
// that thread hand the whole pages of the range back to the kernel instead of writing zeros
// (MADV_DONTNEED): private anonymous pages read as zeros afterwards, exactly as after the
// fill, and only the pages the encoder writes to come back. Ranges of any other kind of
// memory, and every other fill, go to the C library's memset.
//
// libvpx reaches memset through its own relocation slot, which is pointed at zeroFill once,
// the first time an encoder is made. Where that cannot be done (another system, another
// layout) nothing changes but the memory.
thread_local bool givingBack = false;
thread_local size_t givenBackNow = 0;
constexpr size_t giveBackFrom = size_t(1) << 20;
// The token buffer among the fills given back: libvpx's VP9 encoder sizes it for the worst
// case of the picture (tokenBytes) and fills it anew from its start in every frame before it
// writes the frame out, so what a frame left in it is never read again; its pages can be given
// back between two frames. While tokensSought is set, a fill of exactly that size given back
// is taken for it (tokensAt).
thread_local size_t tokensSought = 0;
thread_local uint8_t* tokensAt = nullptr;
void* (*const libcMemset)(void*, int, size_t) = ::memset;

// Whether [a, b) lies wholly in private anonymous read-write mappings.
bool privateAnonymous(uintptr_t a, uintptr_t b) {
  FILE* f = std::fopen("/proc/self/maps", "re");
  if (!f) return false;
  char line[4096];
  uintptr_t at = a;
  bool ok = false;
  while (at < b && std::fgets(line, sizeof(line), f)) {
    size_t len = std::strlen(line);
    bool whole = len > 0 && line[len - 1] == '\n';
    unsigned long start = 0, end = 0, off = 0, inode = 0;
    char perms[8] = {};
    unsigned major = 0, minor = 0;
    int n = 0;
    bool parsed = std::sscanf(line, "%lx-%lx %7s %lx %x:%x %lu%n", &start, &end, perms, &off,
                              &major, &minor, &inode, &n) == 7;
    while (!whole && std::fgets(line, sizeof(line), f)) {  // the rest of a long line
      len = std::strlen(line);
      whole = len > 0 && line[len - 1] == '\n';
      parsed = false;
    }
    if (!parsed || end <= at) continue;
    if (start > at) break;  // a hole
    const char* name = line + n;
    while (*name == ' ') name++;
    bool anonymous = *name == '\n' || *name == 0 || std::strncmp(name, "[heap]", 6) == 0;
    if (inode != 0 || std::strcmp(perms, "rw-p") != 0 || !anonymous) break;
    at = end;
    ok = at >= b;
  }
  std::fclose(f);
  return ok;
}

void* zeroFill(void* p, int c, size_t n) {
  if (c != 0 || n < giveBackFrom || !givingBack) return libcMemset(p, c, n);
  uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  uintptr_t a = uintptr_t(p), e = a + n;
  uintptr_t from = (a + page - 1) & ~(page - 1), to = e & ~(page - 1);
  if (page == 0 || from >= to || !privateAnonymous(from, to)) return libcMemset(p, c, n);
  libcMemset(p, 0, from - a);
  libcMemset(reinterpret_cast<void*>(to), 0, e - to);
  if (madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED) != 0) {
    libcMemset(reinterpret_cast<void*>(from), 0, to - from);
  } else {
    givenBackNow += to - from;
    if (tokensSought != 0 && n == tokensSought && !tokensAt) tokensAt = static_cast<uint8_t*>(p);
  }
  return p;
}

// The size of the VP9 encoder's token buffer for a w x h picture: up to one token per pixel
// of all three planes at full resolution and 4 more per 16x16 block, of 16 bytes each.
size_t tokenBytes(int w, int h) {
  struct token {
    const void* tree;
    int16_t value, extra;
  };
  size_t blocks = size_t((w + 15) / 16) * size_t((h + 15) / 16);
  return blocks * (16 * 16 * 3 + 4) * sizeof(token);
}

#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
#if defined(__x86_64__)
constexpr uint32_t slotJump = R_X86_64_JUMP_SLOT, slotData = R_X86_64_GLOB_DAT;
#else
constexpr uint32_t slotJump = R_AARCH64_JUMP_SLOT, slotData = R_AARCH64_GLOB_DAT;
#endif

// The protection of the mapping that holds addr, or -1.
int protectionAt(uintptr_t addr) {
  FILE* f = std::fopen("/proc/self/maps", "re");
  if (!f) return -1;
  char line[4096];
  int prot = -1;
  while (prot < 0 && std::fgets(line, sizeof(line), f)) {
    unsigned long start = 0, end = 0;
    char perms[8] = {};
    if (std::sscanf(line, "%lx-%lx %7s", &start, &end, perms) != 3) continue;
    if (addr < start || addr >= end) continue;
    prot = (perms[0] == 'r' ? PROT_READ : 0) | (perms[1] == 'w' ? PROT_WRITE : 0) |
           (perms[2] == 'x' ? PROT_EXEC : 0);
  }
  std::fclose(f);
  return prot;
}

int pointMemset(dl_phdr_info* info, size_t, void*) {
  if (!info->dlpi_name || !std::strstr(info->dlpi_name, "libvpx.so")) return 0;
  const ElfW(Dyn)* dyn = nullptr;
  for (int i = 0; i < info->dlpi_phnum; i++) {
    if (info->dlpi_phdr[i].p_type == PT_DYNAMIC)
      dyn = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
  }
  if (!dyn) return 1;
  // The loader has made these addresses absolute; an offset would lie below the base.
  auto at = [&](ElfW(Addr) v) { return v < info->dlpi_addr ? v + info->dlpi_addr : v; };
  const ElfW(Sym)* symbols = nullptr;
  const char* names = nullptr;
  const ElfW(Rela) * lists[2] = {nullptr, nullptr};
  size_t counts[2] = {0, 0};
  for (const ElfW(Dyn)* d = dyn; d->d_tag != DT_NULL; d++) {
    switch (d->d_tag) {
      case DT_SYMTAB:
        symbols = reinterpret_cast<const ElfW(Sym)*>(at(d->d_un.d_ptr));
        break;
      case DT_STRTAB:
        names = reinterpret_cast<const char*>(at(d->d_un.d_ptr));
        break;
      case DT_JMPREL:
        lists[0] = reinterpret_cast<const ElfW(Rela)*>(at(d->d_un.d_ptr));
        break;
      case DT_PLTRELSZ:
        counts[0] = d->d_un.d_val / sizeof(ElfW(Rela));
        break;
      case DT_RELA:
        lists[1] = reinterpret_cast<const ElfW(Rela)*>(at(d->d_un.d_ptr));
        break;
      case DT_RELASZ:
        counts[1] = d->d_un.d_val / sizeof(ElfW(Rela));
        break;
      default:
        break;
    }
  }
  if (!symbols || !names) return 1;
  uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  for (int l = 0; l < 2; l++) {
    for (size_t i = 0; lists[l] && i < counts[l]; i++) {
      const ElfW(Rela)& r = lists[l][i];
      uint32_t type = uint32_t(ELF64_R_TYPE(r.r_info));
      if (type != slotJump && type != slotData) continue;
      if (std::strcmp(names + symbols[ELF64_R_SYM(r.r_info)].st_name, "memset") != 0) continue;
      auto* slot = reinterpret_cast<void**>(info->dlpi_addr + r.r_offset);
      int prot = protectionAt(uintptr_t(slot));
      if (prot < 0) continue;
      void* start = reinterpret_cast<void*>(uintptr_t(slot) & ~(page - 1));
      if (!(prot & PROT_WRITE) && mprotect(start, page, prot | PROT_WRITE) != 0) continue;
      __atomic_store_n(slot, reinterpret_cast<void*>(&zeroFill), __ATOMIC_RELEASE);
      if (!(prot & PROT_WRITE)) (void)mprotect(start, page, prot);
    }
  }
  return 1;
}
#endif

void pointLibvpxAtZeroFill() {
  static std::once_flag once;
  std::call_once(once, [] {
#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
    dl_iterate_phdr(pointMemset, nullptr);
#endif
  });
}

// Runs f with libvpx's large zero-fills on this thread giving memory back when on is set;
// adds the bytes given back to total.
template <typename F>
auto givingBackWhile(bool on, size_t& total, F f) {
  bool was = givingBack;
  givingBack = on;
  givenBackNow = 0;
  auto r = f();
  givingBack = was;
  total += givenBackNow;
  givenBackNow = 0;
  return r;
}

}  // namespace

std::optional<vp9FrameInfo> readVP9Header(base::ByteView frame) {
  bitReader r{frame};
  if (r.read(2) != 2) return std::nullopt;  // frame marker
  if (r.read(2) != 0) return std::nullopt;  // profile 0
  if (r.read(1) != 0) return std::nullopt;  // show existing frame
  vp9FrameInfo info;
  info.key = r.read(1) == 0;
  bool show = r.read(1);
  bool errorResilient = r.read(1);
  auto size = [&] {
    info.sized = true;
    info.width = int(r.read(16)) + 1;
    info.height = int(r.read(16)) + 1;
  };
  if (info.key) {
    if (r.read(24) != syncCode) return std::nullopt;
    if (r.read(3) == colourSpaceRGB) return std::nullopt;  // not in profile 0
    r.read(1);                                             // colour range
    size();
  } else {
    info.intraOnly = show ? false : r.read(1);
    if (!errorResilient) r.read(2);  // reset frame context
    if (info.intraOnly) {
      if (r.read(24) != syncCode) return std::nullopt;
      r.read(8);  // refresh frame flags
      size();
    } else {
      r.read(8);   // refresh frame flags
      r.read(12);  // three references: index and sign bias
      bool found = false;
      for (int i = 0; i < 3 && !found; i++) found = r.read(1);
      if (!found) size();
    }
  }
  if (r.over) return std::nullopt;
  return info;
}

std::optional<vp9Packet> vp9Frames(base::ByteView packet) {
  vp9Packet p;
  if (packet.empty()) return std::nullopt;
  uint8_t marker = packet.back();
  if ((marker & 0xe0) != 0xc0) {
    p.frames.push_back(packet);
    return p;
  }
  size_t count = (marker & 7) + 1, mag = ((marker >> 3) & 3) + 1;
  size_t indexSize = 2 + mag * count;
  if (packet.size() < indexSize || packet[packet.size() - indexSize] != marker) return std::nullopt;
  const uint8_t* x = packet.data() + packet.size() - indexSize + 1;
  size_t off = 0, room = packet.size() - indexSize;
  for (size_t i = 0; i < count; i++) {
    size_t n = 0;
    for (size_t j = 0; j < mag; j++) n |= size_t(*x++) << (8 * j);
    if (n == 0 || n > room - off) return std::nullopt;
    p.frames.push_back(packet.subspan(off, n));
    off += n;
  }
  p.indexed = true;
  return p;
}

base::Queue<base::Bytes>& framePool() {
  static base::Queue<base::Bytes> pool(3);
  return pool;
}

int tileColumnsLog2(int width) {
  if (width >= 1024) return 2;
  if (width >= 512) return 1;
  return 0;
}

int64_t ticks90k(base::Duration d) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return std::max<int64_t>(1, ns * 90000 / 1000000000);
}

void* jq_live_new(int width, int height, int kbps, int minQ, int maxQ, int speed, int threads,
                  int rowMT) {
  auto* h = static_cast<encoderHandle*>(std::calloc(1, sizeof(encoderHandle)));
  if (!h) return nullptr;
  if (vpx_codec_enc_config_default(vpx_codec_vp9_cx(), &h->cfg, 0) != VPX_CODEC_OK) {
    std::free(h);
    return nullptr;
  }
  auto& c = h->cfg;
  c.g_w = unsigned(width);
  c.g_h = unsigned(height);
  c.g_threads = unsigned(threads);
  c.g_timebase = {1, 90000};
  c.g_error_resilient = 0;
  c.g_pass = VPX_RC_ONE_PASS;
  c.g_lag_in_frames = 0;
  c.rc_dropframe_thresh = 0;
  c.rc_resize_allowed = 0;
  c.rc_end_usage = VPX_CBR;
  c.rc_target_bitrate = unsigned(kbps);
  c.rc_min_quantizer = unsigned(minQ);
  c.rc_max_quantizer = unsigned(maxQ);
  c.rc_undershoot_pct = 50;
  c.rc_overshoot_pct = 50;
  c.rc_buf_sz = 1000;
  c.rc_buf_initial_sz = 500;
  c.rc_buf_optimal_sz = 600;
  c.kf_mode = VPX_KF_DISABLED;
  if (vpx_codec_enc_init_ver(&h->ctx, vpx_codec_vp9_cx(), &h->cfg, 0, VPX_ENCODER_ABI_VERSION) !=
      VPX_CODEC_OK) {
    std::free(h);
    return nullptr;
  }
  h->open = 1;
  const int controls[][2] = {
      {VP8E_SET_CPUUSED, speed},
      {VP9E_SET_ROW_MT, rowMT},
      {VP9E_SET_TILE_COLUMNS, tileColumnsLog2(width)},
      // No backward adaptation of the probabilities after each frame: less work per frame for
      // the encoder and the viewer's decoder, at the same quality on screen content.
      {VP9E_SET_FRAME_PARALLEL_DECODING, 1},
      {VP9E_SET_AQ_MODE, 3},
      {VP9E_SET_TUNE_CONTENT, 1},
      {VP8E_SET_STATIC_THRESHOLD, 1},
      // No loop filter: on screen content it costs the encoder about a fifth of its time and
      // the viewer's decoder more than a third, for under 1 dB of luma PSNR at session rates
      // and about 0.2 dB at low ones (measured on the 1080p code page).
      {VP9E_SET_DISABLE_LOOPFILTER, 2},
      {VP8E_SET_MAX_INTRA_BITRATE_PCT, 900},
      {VP9E_SET_COLOR_SPACE, 1},
      {VP9E_SET_COLOR_RANGE, 1},
  };
  // No active map (VP8E_SET_ACTIVEMAP): coding only the 16x16 blocks that changed, taken from
  // the capture's damage and kept coded for some frames after their last change, encoded the
  // moving 1080p code page no quicker (0.5-1.5 ms a frame slower, at about the same processor
  // time) and a still picture in the same 3 ms. libvpx's time goes to the blocks that do
  // change and to work over the whole frame that skipped blocks do not save: the copy of each
  // skipped block's prediction, the source's SAD, the look-ahead copy.
  for (const auto& ctl : controls) {
    if (setEncoderControl(h, ctl[0], ctl[1]) != VPX_CODEC_OK) {
      jq_live_free(h);
      return nullptr;
    }
  }
  return h;
}

int jq_live_rate(void* handle, int kbps, int minQ, int maxQ) {
  auto* h = static_cast<encoderHandle*>(handle);
  auto& c = h->cfg;
  if (c.rc_target_bitrate == unsigned(kbps) && c.rc_min_quantizer == unsigned(minQ) &&
      c.rc_max_quantizer == unsigned(maxQ))
    return 0;
  c.rc_target_bitrate = unsigned(kbps);
  c.rc_min_quantizer = unsigned(minQ);
  c.rc_max_quantizer = unsigned(maxQ);
  return vpx_codec_enc_config_set(&h->ctx, &c);
}

int64_t jq_live_encode(void* handle, const uint8_t* y, int yStride, const uint8_t* chroma,
                       const uint8_t* cr, int cStride, int64_t duration, uint8_t* out,
                       size_t capacity, int* key) {
  auto* h = static_cast<encoderHandle*>(handle);
  vpx_image_t img;
  auto fmt = cr ? VPX_IMG_FMT_I420 : VPX_IMG_FMT_NV12;
  if (!vpx_img_wrap(&img, fmt, h->cfg.g_w, h->cfg.g_h, 1, const_cast<uint8_t*>(y))) return -1;
  img.planes[VPX_PLANE_Y] = const_cast<uint8_t*>(y);
  img.planes[VPX_PLANE_U] = const_cast<uint8_t*>(chroma);
  img.planes[VPX_PLANE_V] = const_cast<uint8_t*>(cr ? cr : chroma + 1);
  img.stride[VPX_PLANE_Y] = yStride;
  img.stride[VPX_PLANE_U] = img.stride[VPX_PLANE_V] = cStride;
  img.cs = VPX_CS_BT_601;
  img.range = VPX_CR_FULL_RANGE;
  if (vpx_codec_encode(&h->ctx, &img, h->pts, static_cast<unsigned long>(duration), 0,
                       VPX_DL_REALTIME) != VPX_CODEC_OK)
    return -1;
  h->pts += duration;
  *key = 0;
  int64_t n = 0;
  bool got = false;
  vpx_codec_iter_t iter = nullptr;
  while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&h->ctx, &iter)) {
    if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    if (got || pkt->data.frame.sz > capacity) return -1;
    std::memcpy(out, pkt->data.frame.buf, pkt->data.frame.sz);
    n = int64_t(pkt->data.frame.sz);
    *key = (pkt->data.frame.flags & VPX_FRAME_IS_KEY) ? 1 : 0;
    got = true;
  }
  return n;
}

void jq_live_free(void* handle) {
  auto* h = static_cast<encoderHandle*>(handle);
  if (!h) return;
  if (h->open) vpx_codec_destroy(&h->ctx);
  std::free(h);
}

void* jq_live_decoder_new(int threads) {
  auto* h = static_cast<decoderHandle*>(std::calloc(1, sizeof(decoderHandle)));
  if (!h) return nullptr;
  vpx_codec_dec_cfg_t cfg = {unsigned(threads), 0, 0};
  if (vpx_codec_dec_init_ver(&h->ctx, vpx_codec_vp9_dx(), &cfg, 0, VPX_DECODER_ABI_VERSION) !=
      VPX_CODEC_OK) {
    std::free(h);
    return nullptr;
  }
  h->open = 1;
  h->cache = new bufferCache;
  h->indexed = new std::vector<uint8_t>;
  h->copier = new planeCopier(copyHelpers());
  h->chunks = new std::vector<planeCopier::chunk>;
  if (vpx_codec_set_frame_buffer_functions(&h->ctx, frameBufferGet, frameBufferRelease, h->cache) !=
      VPX_CODEC_OK) {
    jq_live_decoder_free(h);
    return nullptr;
  }
  return h;
}

int jq_live_decode(void* handle, const uint8_t* frame, size_t size, uint8_t* out, int w, int h) {
  auto* d = static_cast<decoderHandle*>(handle);
  if (size < 1 || (frame[0] & 0xf8) != 0x80) return -1;
  if (w < 1 || h < 1 || w > maxLivePicture || h > maxLivePicture) return -1;
  if ((frame[0] & 0x04) == 0) {  // key frame
    vpx_codec_stream_info_t si;
    si.sz = sizeof(si);
    if (vpx_codec_peek_stream_info(vpx_codec_vp9_dx(), frame, unsigned(size), &si) !=
            VPX_CODEC_OK ||
        si.w != unsigned(w) || si.h != unsigned(h))
      return -1;
  }
  // libvpx makes room for the size a frame states as soon as it has read it, before anything
  // fails: every frame that states one must state the picture's size. Packets without a
  // superframe index get one naming the whole packet as their only frame, because libvpx
  // would otherwise take bytes after the end of the first frame for another frame.
  auto packet = vp9Frames(base::ByteView(frame, size));
  if (!packet) return -1;
  for (auto f : packet->frames) {
    auto info = readVP9Header(f);
    if (!info) return -1;
    if (info->sized && (info->width != w || info->height != h)) return -1;
  }
  const uint8_t* data = frame;
  size_t n = size;
  if (!packet->indexed) {
    if (size > 0xffffffffu) return -1;
    auto& b = *d->indexed;
    b.assign(frame, frame + size);
    uint8_t marker = 0xc0 | 3 << 3;  // one frame, four size bytes
    b.push_back(marker);
    for (int i = 0; i < 4; i++) b.push_back(uint8_t(size >> (8 * i)));
    b.push_back(marker);
    data = b.data();
    n = b.size();
  }
  d->frames++;
  if (vpx_codec_decode(&d->ctx, data, unsigned(n), nullptr, 0) != VPX_CODEC_OK) return -1;
  vpx_codec_iter_t iter = nullptr;
  vpx_image_t* img = vpx_codec_get_frame(&d->ctx, &iter);
  if (!img || img->fmt != VPX_IMG_FMT_I420 || img->d_w != unsigned(w) || img->d_h != unsigned(h))
    return -1;
  int cw = (w + 1) / 2, ch = (h + 1) / 2;
  auto& chunks = *d->chunks;
  chunks.clear();
  size_t yStride = size_t(img->stride[0]);
  int per = (h + lumaChunks - 1) / lumaChunks;
  for (int r = 0; r < h; r += per)
    chunks.push_back({out + size_t(r) * w, img->planes[0] + size_t(r) * yStride, yStride, size_t(w),
                      std::min(per, h - r)});
  uint8_t* p = out + size_t(w) * h;
  for (int plane = 1; plane <= 2; plane++, p += size_t(cw) * ch)
    chunks.push_back({p, img->planes[plane], size_t(img->stride[plane]), size_t(cw), ch});
  d->copier->run(chunks);
  if (vpx_codec_get_frame(&d->ctx, &iter)) return -1;
  return 0;
}

void jq_live_decoder_free(void* handle) {
  auto* d = static_cast<decoderHandle*>(handle);
  if (!d) return;
  if (d->open) vpx_codec_destroy(&d->ctx);
  delete d->copier;
  delete d->chunks;
  delete d->cache;
  delete d->indexed;
  std::free(d);
}

uint64_t jq_live_decoder_frames(void* handle) {
  return handle ? static_cast<decoderHandle*>(handle)->frames : 0;
}

void vpxEncoder::close() {
  jq_live_free(handle_);
  handle_ = nullptr;
  tokens_ = nullptr;
}

base::Result<liveEncoder::frame> vpxEncoder::encode(const rawPicture& p, int kbps, int minQ,
                                                    int maxQ, base::Duration d) {
  if (handle_ && p.w == w_ && p.h == h_) {
    if (jq_live_rate(handle_, kbps, minQ, maxQ) != 0) return ErrVideoCodec;
  } else {
    close();
    if (giveBack_) pointLibvpxAtZeroFill();
    givenBack_ = 0;
    tokensSought = giveBack_ ? tokenBytes(p.w, p.h) : 0;
    tokensAt = nullptr;
    handle_ = givingBackWhile(giveBack_, givenBack_, [&] {
      return jq_live_new(p.w, p.h, kbps, minQ, maxQ, speed_, threads_, rowMT_ ? 1 : 0);
    });
    tokens_ = handle_ ? tokensAt : nullptr;
    tokensSize_ = tokensSought;
    tokensSought = 0;
    tokensAt = nullptr;
    sinceTrim_ = 0;
    if (!handle_) return ErrVideoCodec;
    w_ = p.w;
    h_ = p.h;
    // Not zero-filled: only the pages that frames are copied into become resident.
    if (!out_) out_.reset(new uint8_t[outCapacity]);
  }
  const uint8_t* chroma = p.uv.empty() ? p.u.data() : p.uv.data();
  const uint8_t* cr = p.uv.empty() ? p.v.data() : nullptr;
  int key = 0;
  int64_t n = givingBackWhile(giveBack_, givenBack_, [&] {
    return jq_live_encode(handle_, p.y.data(), p.yRow, chroma, cr, p.cRow, ticks90k(d), out_.get(),
                          outCapacity, &key);
  });
  if (n < 0) return ErrVideoCodec;
  // A key frame or another large one fills much of the token buffer, and a screen's frames
  // touch other parts of it from frame to frame; since nothing in it outlives its frame, its
  // pages are given back after such a frame and now and then, and only what the next frames
  // write comes back (about 1 MB of the 11 MB that stay at 1080p otherwise).
  if (tokens_ && (key != 0 || size_t(n) >= trimAfterBytes || ++sinceTrim_ >= trimEvery)) {
    uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    uintptr_t from = (uintptr_t(tokens_) + page - 1) & ~(page - 1);
    uintptr_t to = (uintptr_t(tokens_) + tokensSize_) & ~(page - 1);
    if (page != 0 && from < to &&
        madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED) == 0)
      trims_++;
    sinceTrim_ = 0;
  }
  return frame{base::ByteView(out_.get(), size_t(n)), key != 0};
}

void vpxDecoder::close() {
  jq_live_decoder_free(handle_);
  handle_ = nullptr;
}

base::Result<Picture> vpxDecoder::decode(base::ByteView f, int w, int h) {
  if (f.empty()) return ErrInvalidDesktopData;
  if (!handle_) {
    handle_ = jq_live_decoder_new(decoderThreads);
    if (!handle_) return ErrVideoCodec;
  }
  size_t total = i420Size(w, h);
  base::Bytes buf;
  while (auto b = framePool().TryRecv()) {
    if (b->size() == total) {
      buf = std::move(*b);
      break;
    }
  }
  if (buf.size() != total) buf.assign(total, 0);
  if (jq_live_decode(handle_, f.data(), f.size(), buf.data(), w, h) != 0)
    return ErrInvalidDesktopData;
  Picture pic;
  pic.kind = Picture::ycbcr420;
  pic.w = w;
  pic.h = h;
  pic.yStride = w;
  pic.cStride = (w + 1) / 2;
  pic.yOff = 0;
  pic.cbOff = size_t(w) * h;
  pic.crOff = pic.cbOff + size_t(pic.cStride) * ((h + 1) / 2);
  pic.buf = std::move(buf);
  return pic;
}

}  // namespace attended
