#include "platform/linux/wayland_capture.h"

#include <libyuv.h>
#include <linux/dma-buf.h>
#include <pipewire/pipewire.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json.h"
#include "platform/linux/bgra_to_nv12.h"
#include "platform/linux/mutter_session.h"
#include "platform/linux/portal_session.h"
#include "platform/linux/x11_link.h"

namespace platform {
namespace {

constexpr int kMaxFps = 240;
constexpr int kMaxCursor = 384;  // largest cursor image side taken from the stream
constexpr int kMaxDamage = 16;   // damaged rectangles a buffer may carry
constexpr int64_t kModLinear = 0;  // DRM_FORMAT_MOD_LINEAR: rows one after the other

void pipewireInit() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// Displays in global points: the compositor's logical pixels minus the primary's corner.
const MutterMonitor* primaryOf(const std::vector<MutterMonitor>& m) {
  for (auto& x : m)
    if (x.primary) return &x;
  return m.empty() ? nullptr : &m[0];
}

Display toDisplay(const MutterMonitor& m, const MutterMonitor* primary) {
  int ox = primary ? primary->x : 0, oy = primary ? primary->y : 0;
  return Display{m.id, double(m.x - ox), double(m.y - oy), double(m.w), double(m.h), m.scale};
}

// One PipeWire stream of the compositor's node, on a thread loop of its own. The newest
// picture is copied out of the stream's buffer as it arrives, so the buffer goes back to the
// compositor at once.
class pwStream {
 public:
  ~pwStream() { close(); }

  // fd: the PipeWire remote to read from (taken over), or -1 for the user's daemon.
  bool open(uint32_t node, int fd, int w, int h, std::string* why) {
    pipewireInit();
    loop_ = pw_thread_loop_new("vz-capture", nullptr);
    if (!loop_) return fail(why, "no PipeWire loop");
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    if (!context_) return fail(why, "no PipeWire context");
    if (pw_thread_loop_start(loop_) < 0) return fail(why, "PipeWire loop did not start");
    pw_thread_loop_lock(loop_);
    core_ = fd >= 0 ? pw_context_connect_fd(context_, fd, nullptr, 0)
                    : pw_context_connect(context_, nullptr, 0);
    if (!core_) {
      pw_thread_loop_unlock(loop_);
      return fail(why, "the PipeWire daemon does not answer");
    }
    stream_ = pw_stream_new(core_, "vz-screen",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                              "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!stream_) {
      pw_thread_loop_unlock(loop_);
      return fail(why, "no PipeWire stream");
    }
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = &pwStream::onState;
      e.param_changed = &pwStream::onParam;
      e.process = &pwStream::onProcess;
      e.add_buffer = &pwStream::onAddBuffer;
      e.remove_buffer = &pwStream::onRemoveBuffer;
      return e;
    }();
    pw_stream_add_listener(stream_, &listener_, &events, this);

    // DMA-BUF buffers first (linear ones, which map straight into memory), shared memory when
    // the compositor cannot give those.
    uint8_t buf[2048];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, buf, sizeof(buf));
    const spa_pod* params[2] = {format(&b, w, h, true), format(&b, w, h, false)};
    int rc = pw_stream_connect(
        stream_, PW_DIRECTION_INPUT, node,
        pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 2);
    pw_thread_loop_unlock(loop_);
    if (rc < 0) return fail(why, "the PipeWire stream did not connect");
    return true;
  }

  // The formats taken: 32-bit RGB at any size (w x h preferred) and rate, with a DMA-BUF
  // modifier (linear only) or without (shared memory).
  static const spa_pod* format(spa_pod_builder* b, int w, int h, bool dmabuf) {
    spa_rectangle def{uint32_t(std::max(w, 1)), uint32_t(std::max(h, 1))}, min{1, 1},
        max{8192, 8192};
    // The compositor drops pictures that come sooner than its negotiated maximum rate allows
    // and does not send them later: a high maximum keeps the last picture of an animation.
    spa_fraction rate{0, 1}, rmin{0, 1}, rmax{1000, 1}, fast{kMaxFps, 1};
    spa_pod_frame f;
    spa_pod_builder_push_object(b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(
        b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                               SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        0);
    if (dmabuf) {
      spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_modifier,
                           SPA_POD_PROP_FLAG_MANDATORY | SPA_POD_PROP_FLAG_DONT_FIXATE);
      spa_pod_frame c;
      spa_pod_builder_push_choice(b, &c, SPA_CHOICE_Enum, 0);
      spa_pod_builder_long(b, kModLinear);
      spa_pod_builder_long(b, kModLinear);
      spa_pod_builder_pop(b, &c);
    }
    spa_pod_builder_add(b, SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&def, &min, &max),
                        SPA_FORMAT_VIDEO_framerate,
                        SPA_POD_CHOICE_RANGE_Fraction(&rate, &rmin, &rmax),
                        SPA_FORMAT_VIDEO_maxFramerate,
                        SPA_POD_CHOICE_RANGE_Fraction(&fast, &rmin, &rmax), 0);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &f));
  }

  void close() {
    if (loop_) pw_thread_loop_lock(loop_);
    {
      std::lock_guard lock(mu_);
      held_ = taken_ = nullptr;  // the stream takes its buffers back
    }
    if (stream_) {
      spa_hook_remove(&listener_);
      pw_stream_destroy(stream_);
      stream_ = nullptr;
    }
    if (core_) {
      pw_core_disconnect(core_);
      core_ = nullptr;
    }
    if (loop_) {
      pw_thread_loop_unlock(loop_);
      pw_thread_loop_stop(loop_);
    }
    if (context_) {
      pw_context_destroy(context_);
      context_ = nullptr;
    }
    if (loop_) {
      pw_thread_loop_destroy(loop_);
      loop_ = nullptr;
    }
  }

  // Waits until a picture newer than `seen` arrived (true), the stream failed or the deadline
  // passed.
  bool waitNewer(uint64_t seen, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return failed_ || serial_ > seen; }) && !failed_ &&
           serial_ > seen;
  }

  // A picture in its stream buffer.
  struct picture {
    const uint8_t* px = nullptr;
    int stride = 0, w = 0, h = 0;
    bool bgr = true;  // bytes B,G,R,x (else R,G,B,x)
    int dmabuf = -1;  // the DMA-BUF's descriptor, when it is one
    std::chrono::steady_clock::time_point arrived{};
  };

  // Takes the newest picture (its serial, 0 when there is none yet): its buffer stays out of
  // the stream until a newer one is taken. The one taken before goes back.
  uint64_t take() {
    pw_thread_loop_lock(loop_);
    uint64_t serial = 0;
    {
      std::lock_guard lock(mu_);
      if (taken_ && taken_ != held_) pw_stream_queue_buffer(stream_, taken_);
      taken_ = held_;
      takenPic_ = heldPic_;
      stats_.taken = takenPic_.arrived;
      serial = held_ ? serial_ : 0;
    }
    pw_thread_loop_unlock(loop_);
    return serial;
  }

  // Reads the taken picture with use(picture) while the stream cannot take its buffer back;
  // false when it is gone.
  template <class F>
  bool use(F use) {
    pw_thread_loop_lock(loop_);
    picture p;
    {
      std::lock_guard lock(mu_);
      if (taken_) p = takenPic_;
    }
    if (p.px) {
      if (p.dmabuf >= 0) syncDmabuf(p.dmabuf, true);
      use(p);
      if (p.dmabuf >= 0) syncDmabuf(p.dmabuf, false);
    }
    pw_thread_loop_unlock(loop_);
    return p.px != nullptr;
  }

  uint64_t serial() {
    std::lock_guard lock(mu_);
    return serial_;
  }
  bool failed() {
    std::lock_guard lock(mu_);
    return failed_;
  }

 private:
  static bool fail(std::string* why, const char* what) {
    if (why) *why = what;
    return false;
  }

  static void onState(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* self = static_cast<pwStream*>(data);
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
      if (state == PW_STREAM_STATE_ERROR)
        BackendLog(std::string("wayland: stream error: ") + (error ? error : ""));
      std::lock_guard lock(self->mu_);
      self->failed_ = true;
      self->cv_.notify_all();
    }
  }

  static void onParam(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<pwStream*>(data);
    if (!param || id != SPA_PARAM_Format) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    bool dmabuf = spa_pod_find_prop(param, nullptr, SPA_FORMAT_VIDEO_modifier) != nullptr;
    {
      std::lock_guard lock(self->mu_);
      self->format_ = info.format;
      self->sw_ = int(info.size.width);
      self->sh_ = int(info.size.height);
      self->stats_.dmabuf = dmabuf;
    }
    if (dmabuf && int64_t(info.modifier) != kModLinear)
      BackendLog("wayland: the compositor chose a DMA-BUF layout that is not linear");
    uint8_t buf[1024];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, buf, sizeof(buf));
    const spa_pod* params[3];
    int types = dmabuf ? (1 << SPA_DATA_DmaBuf) : (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr);
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(8, 2, 16), SPA_PARAM_BUFFERS_dataType, SPA_POD_Int(types)));
    // The cursor as metadata: its position, hot spot and (when it changed) its image.
    auto cursorBytes = [](int side) {
      return int(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)) + side * side * 4;
    };
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Cursor), SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(cursorBytes(64), cursorBytes(1), cursorBytes(384))));
    // The rectangles that changed since the buffer before.
    constexpr int region = sizeof(spa_meta_region);
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_VideoDamage), SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(region * kMaxDamage, region, region * kMaxDamage)));
    pw_stream_update_params(self->stream_, params, 3);
  }

  // DMA-BUF buffers that PipeWire did not map are mapped here, once, for reading.
  struct mapping {
    void* at = nullptr;
    size_t size = 0;
  };
  static void onAddBuffer(void*, pw_buffer* b) {
    if (!b->buffer || b->buffer->n_datas < 1) return;
    spa_data& d = b->buffer->datas[0];
    if (d.type != SPA_DATA_DmaBuf || d.data || d.fd < 0) return;
    size_t size = size_t(d.mapoffset) + d.maxsize;
    void* at = mmap(nullptr, size, PROT_READ, MAP_SHARED, int(d.fd), 0);
    if (at == MAP_FAILED) {
      BackendLog("wayland: a DMA-BUF buffer does not map");
      return;
    }
    b->user_data = new mapping{at, size};
  }
  static void onRemoveBuffer(void* data, pw_buffer* b) {
    auto* self = static_cast<pwStream*>(data);
    {
      std::lock_guard lock(self->mu_);
      if (self->held_ == b) self->held_ = nullptr;
      if (self->taken_ == b) self->taken_ = nullptr;
    }
    auto* m = static_cast<mapping*>(b->user_data);
    if (!m) return;
    munmap(m->at, m->size);
    delete m;
    b->user_data = nullptr;
  }

  // What changed in the buffers taken since the last kept picture: rectangles, or everything.
  struct damage {
    bool all = false;
    std::vector<spa_region> rects;
  };

  static bool hasPixels(const spa_buffer* buf) {
    if (buf->n_datas < 1) return false;
    const spa_data& d = buf->datas[0];
    return d.chunk && d.chunk->size > 0 && !(d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED);
  }

  // Adds a buffer's damage. A buffer without the metadata changed everywhere; so does one whose
  // metadata is empty while the compositor has never filled it (it may not know it).
  void addDamage(spa_buffer* buf, damage* dmg) {
    if (!hasPixels(buf)) return;
    spa_meta* meta = spa_buffer_find_meta(buf, SPA_META_VideoDamage);
    std::lock_guard lock(mu_);
    if (!meta) {
      dmg->all = true;
      return;
    }
    size_t before = dmg->rects.size();
    spa_meta_region* r;
    spa_meta_for_each(r, meta) {
      if (!spa_meta_region_is_valid(r)) break;
      dmg->rects.push_back(r->region);
    }
    if (dmg->rects.size() > before) stats_.damage = true;
    if (!stats_.damage) dmg->all = true;
  }

  static void onProcess(void* data) {
    auto* self = static_cast<pwStream*>(data);
    // The newest buffer with pixels is the picture (a cursor-only buffer after it is not);
    // the others go back at once.
    pw_buffer* last = nullptr;
    damage dmg;
    while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream_)) {
      self->keepCursor(b->buffer);
      self->addDamage(b->buffer, &dmg);
      if (!hasPixels(b->buffer)) {
        pw_stream_queue_buffer(self->stream_, b);
        continue;
      }
      if (last) pw_stream_queue_buffer(self->stream_, last);
      last = b;
    }
    if (!last) return;
    if (!self->offer(last, dmg)) pw_stream_queue_buffer(self->stream_, last);
  }

  // Reads a DMA-BUF between the start and the end of a CPU access.
  static void syncDmabuf(int fd, bool start) {
    dma_buf_sync sync{};
    sync.flags = (start ? DMA_BUF_SYNC_START : DMA_BUF_SYNC_END) | DMA_BUF_SYNC_READ;
    while (ioctl(fd, DMA_BUF_IOCTL_SYNC, &sync) == -1 && (errno == EINTR || errno == EAGAIN)) {
    }
  }

  // Keeps a buffer as the newest picture (true) when it has pixels that changed; the newest
  // before it goes back to the stream unless it is the one taken.
  bool offer(pw_buffer* pb, const damage& dmg) {
    spa_buffer* buf = pb->buffer;
    if (!hasPixels(buf)) return false;
    spa_data& d = buf->datas[0];
    const uint8_t* base = static_cast<const uint8_t*>(d.data);
    bool dmabuf = d.type == SPA_DATA_DmaBuf;
    if (!base && dmabuf && pb->user_data)
      base = static_cast<const uint8_t*>(static_cast<mapping*>(pb->user_data)->at) + d.mapoffset;
    if (!base) return false;
    std::lock_guard lock(mu_);
    stats_.buffers++;
    int w = sw_, h = sh_;
    int stride = d.chunk->stride > 0 ? d.chunk->stride : w * 4;
    if (w < 1 || h < 1 || size_t(stride) < size_t(w) * 4) return false;
    size_t need = size_t(d.chunk->offset) + size_t(stride) * (h - 1) + size_t(w) * 4;
    if (need > d.maxsize) return false;
    bool first = !heldPic_.px || heldPic_.w != w || heldPic_.h != h;
    uint64_t changed = 0;
    if (dmg.all || first) {
      changed = uint64_t(w) * h;
    } else {
      for (auto& r : dmg.rects) {
        int x0 = std::clamp(r.position.x, 0, w), y0 = std::clamp(r.position.y, 0, h);
        int x1 = int(std::clamp<int64_t>(int64_t(r.position.x) + r.size.width, 0, w));
        int y1 = int(std::clamp<int64_t>(int64_t(r.position.y) + r.size.height, 0, h));
        if (x1 > x0 && y1 > y0) changed += uint64_t(x1 - x0) * (y1 - y0);
      }
      if (!changed) return false;  // nothing changed: no new picture
    }
    if (held_ && held_ != taken_) pw_stream_queue_buffer(stream_, held_);
    held_ = pb;
    heldPic_ = picture{base + d.chunk->offset, stride, w, h,
                       format_ == SPA_VIDEO_FORMAT_BGRx || format_ == SPA_VIDEO_FORMAT_BGRA,
                       dmabuf ? int(d.fd) : -1, std::chrono::steady_clock::now()};
    stats_.pixels += changed;
    serial_++;
    stats_.pictures++;
    cv_.notify_all();
    return true;
  }

  void keepCursor(spa_buffer* buf) {
    auto* mc = static_cast<spa_meta_cursor*>(
        spa_buffer_find_meta_data(buf, SPA_META_Cursor, sizeof(spa_meta_cursor)));
    if (!mc || !spa_meta_cursor_is_valid(mc)) return;
    spa_meta* meta = spa_buffer_find_meta(buf, SPA_META_Cursor);
    std::lock_guard lock(mu_);
    bool moved = !cursor_.known || cursor_.x != mc->position.x || cursor_.y != mc->position.y;
    cursor_.known = true;
    cursor_.x = mc->position.x;
    cursor_.y = mc->position.y;
    if (mc->bitmap_offset >= sizeof(spa_meta_cursor) &&
        size_t(mc->bitmap_offset) + sizeof(spa_meta_bitmap) <= meta->size) {
      auto* bm = SPA_PTROFF(mc, mc->bitmap_offset, spa_meta_bitmap);
      if (bm->format != 0) {
        int w = int(bm->size.width), h = int(bm->size.height);
        int stride = bm->stride > 0 ? bm->stride : w * 4;
        size_t end = size_t(mc->bitmap_offset) + bm->offset + size_t(stride) * (h > 0 ? h - 1 : 0) +
                     size_t(w) * 4;
        cursor_.hotX = mc->hotspot.x;
        cursor_.hotY = mc->hotspot.y;
        if (bm->offset == 0 || w < 1 || h < 1) {
          cursor_.w = cursor_.h = 0;  // an invisible cursor
        } else if (w <= kMaxCursor && h <= kMaxCursor && stride >= w * 4 && end <= meta->size) {
          // Kept as bytes B,G,R,A (libyuv's "ARGB"), alpha premultiplied as drawn.
          const uint8_t* px = SPA_PTROFF(bm, bm->offset, uint8_t);
          cursor_.rgba.resize(size_t(w) * h * 4);
          bool rgbaBytes = bm->format == SPA_VIDEO_FORMAT_RGBA;
          if (rgbaBytes)
            libyuv::ABGRToARGB(px, stride, cursor_.rgba.data(), w * 4, w, h);
          else
            libyuv::CopyPlane(px, stride, cursor_.rgba.data(), w * 4, w * 4, h);
          cursor_.w = w;
          cursor_.h = h;
        }
        cursor_.shapes++;
        moved = true;
      }
    }
    // With the cursor drawn into the pictures a cursor change is a new picture.
    if (moved && drawCursor_ && serial_) {
      serial_++;
      cv_.notify_all();
    }
  }

 public:
  struct cursorState {
    bool known = false;
    int x = 0, y = 0, hotX = 0, hotY = 0, w = 0, h = 0;
    std::vector<uint8_t> rgba;  // B,G,R,A bytes, w*4 a row
    uint64_t shapes = 0;
  };
  cursorState cursor() {
    std::lock_guard lock(mu_);
    return cursor_;
  }
  bool cursorAt(int* x, int* y) {
    std::lock_guard lock(mu_);
    if (!cursor_.known) return false;
    *x = cursor_.x;
    *y = cursor_.y;
    return true;
  }
  void drawCursor(bool on) {
    std::lock_guard lock(mu_);
    drawCursor_ = on;
  }
  WaylandStreamStats stats() {
    std::lock_guard lock(mu_);
    return stats_;
  }

 private:
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};

  std::mutex mu_;
  std::condition_variable cv_;
  uint32_t format_ = SPA_VIDEO_FORMAT_BGRx;
  int sw_ = 0, sh_ = 0;         // negotiated size
  pw_buffer* held_ = nullptr;   // the newest picture's buffer, kept out of the stream
  pw_buffer* taken_ = nullptr;  // the taken picture's buffer (held_ or one before it)
  picture heldPic_, takenPic_;
  uint64_t serial_ = 0;  // pictures received
  bool failed_ = false;
  cursorState cursor_;
  bool drawCursor_ = true;
  WaylandStreamStats stats_;
};

class waylandCapture final : public ScreenCapture {
 public:
  waylandCapture() = default;
  explicit waylandCapture(std::shared_ptr<WaylandSession> fixed) : fixed_(std::move(fixed)) {}
  ~waylandCapture() override { Close(); }

  std::vector<Display> Displays() override {
    auto mons = monitors();
    std::vector<Display> out;
    auto* p = primaryOf(mons);
    for (auto& m : mons) out.push_back(toDisplay(m, p));
    return out;
  }

  base::Error Open(uint32_t wanted, Display* shown) override {
    auto keep = session_;  // a shared session lives on for the next display
    Close();
    auto mons = monitors();
    auto* pick = choose(mons, wanted);
    std::string why;
    session_ = fixed_ ? fixed_ : WaylandSession::Shared(pick ? pick->connector : "", &why);
    if (!session_) {
      BackendLog("wayland: no screen-cast session: " + why);
      return ErrNoDisplay;
    }
    // The session's stream of the wanted display: GNOME's session has the one it was asked
    // for, the portal's one per display the user shared.
    mons = session_->Displays();
    pick = choose(mons, wanted);
    auto streams = session_->Streams();
    if (streams.empty()) return ErrNoDisplay;
    const WaylandStream* st = &streams[0];
    for (auto& x : streams)
      if (pick && x.monitor.id == pick->id) st = &x;
    node_ = st->node;
    mon_ = st->monitor;
    if (pick && (streams.size() == 1 || pick->id == mon_.id)) {
      mon_.id = pick->id;
      mon_.connector = pick->connector;
      mon_.scale = pick->scale;
    }
    if (mon_.w < 1 || mon_.h < 1) return ErrNoDisplay;
    stream_ = std::make_unique<pwStream>();
    if (!stream_->open(node_, session_->PipeWireFd(), mon_.w, mon_.h, &why)) {
      BackendLog("wayland: " + why);
      Close();
      return ErrNoDisplay;
    }
    primary_ = primaryOf(mons) ? *primaryOf(mons) : mon_;
    open_ = true;
    seen_ = 0;
    outW_ = outH_ = 0;
    Configure(1920, 60, true, &outW_, &outH_);
    last_ = {};
    if (shown) *shown = toDisplay(mon_, &primary_);
    return {};
  }

  void Configure(int edge, int fps, bool cursor, int* w, int* h) override {
    ScaledSize(mon_.w, mon_.h, edge, &outW_, &outH_);
    fps_ = std::clamp(fps, 1, kMaxFps);
    cursor_ = cursor;
    if (stream_) stream_->drawCursor(cursor);
    if (w) *w = outW_;
    if (h) *h = outH_;
  }

  int Wait(base::Duration wait, int* w, int* h) override {
    if (!open_ || !stream_ || stream_->failed()) return -1;
    if (!session_->Poll()) return -1;
    auto interval = std::chrono::duration_cast<base::Duration>(std::chrono::seconds(1)) / fps_;
    auto now = std::chrono::steady_clock::now();
    auto deadline = now + wait;
    auto next = last_ + interval;
    if (now < next) {
      if (next > deadline) {
        std::this_thread::sleep_until(deadline);
        return 0;
      }
      std::this_thread::sleep_until(next);
    }
    // A new picture from the compositor, or (every wait past the interval) the kept one again.
    bool fresh = stream_->waitNewer(
        seen_, onlyChanged_ || seen_ == 0 ? deadline : std::chrono::steady_clock::now());
    if (stream_->failed()) return -1;
    if (!fresh && (onlyChanged_ || seen_ == 0)) return 0;
    seen_ = stream_->take();
    if (!seen_) return 0;
    now = std::chrono::steady_clock::now();
    last_ = (now - next < interval) ? next : now;
    takenW_ = outW_;
    takenH_ = outH_;
    taken_ = true;
    if (w) *w = takenW_;
    if (h) *h = takenH_;
    return 1;
  }

  // Converted straight from the stream's buffer; through a copy when the cursor is drawn in,
  // the bytes are R,G,B,x or the rows are padded.
  void Copy(uint8_t* y, uint8_t* uv) override {
    if (!taken_) return;
    taken_ = false;
    stream_->use([&](const pwStream::picture& p) {
      const uint8_t* src = p.px;
      if (!p.bgr || cursor_ || p.stride != p.w * 4) {
        px_.resize(size_t(p.w) * p.h * 4);
        if (p.bgr)
          libyuv::CopyPlane(p.px, p.stride, px_.data(), p.w * 4, p.w * 4, p.h);
        else  // R,G,B,x bytes to libyuv's "ARGB" (B,G,R,A in memory)
          libyuv::ABGRToARGB(p.px, p.stride, px_.data(), p.w * 4, p.w, p.h);
        if (cursor_) drawCursor(px_.data(), p.w, p.h);
        src = px_.data();
      }
      BgraToNV12(src, p.w, p.h, takenW_, takenH_, y, uv, nv12_);
    });
  }

  bool Stale(uint32_t wanted) override {
    if (!open_ || !session_ || !session_->Poll()) return true;
    auto mons = session_->Displays();
    auto* pick = choose(mons, wanted);
    if (!pick) return true;
    auto* p = primaryOf(mons);
    return pick->id != mon_.id || pick->x != mon_.x || pick->y != mon_.y || pick->w != mon_.w ||
           pick->h != mon_.h || !p || p->x != primary_.x || p->y != primary_.y;
  }

  void OnlyChanged(bool on) override { onlyChanged_ = on; }

  WaylandStreamStats stats() { return stream_ ? stream_->stats() : WaylandStreamStats{}; }

  void Close() override {
    stream_.reset();
    session_.reset();
    open_ = false;
    taken_ = false;
  }

  // The pointer from the stream's cursor metadata, in global points.
  bool CursorAt(int* x, int* y) override {
    if (!stream_) return false;
    int sx = 0, sy = 0;
    if (!stream_->cursorAt(&sx, &sy)) return false;
    *x = sx + (mon_.x - primary_.x);
    *y = sy + (mon_.y - primary_.y);
    return true;
  }

  bool CursorShape(uint8_t* rgba, size_t capacity, int edge, CursorImage* out) override {
    if (!stream_) return false;
    auto c = stream_->cursor();
    int w = c.w, h = c.h;
    if (w < 1 || h < 1 || w > 256 || h > 256) return false;
    double s = std::min(double(edge) / std::max(w, h), 3.0);
    int pw = std::max(1, int(w * s)), ph = std::max(1, int(h * s));
    if (size_t(pw) * ph * 4 > capacity) return false;
    const uint8_t* px = c.rgba.data();
    std::vector<uint8_t> scaled;
    if (pw != w || ph != h) {
      scaled.resize(size_t(pw) * ph * 4);
      libyuv::ARGBScale(px, w * 4, w, h, scaled.data(), pw * 4, pw, ph, libyuv::kFilterBilinear);
      px = scaled.data();
    }
    libyuv::ARGBToABGR(px, pw * 4, rgba, pw * 4, pw, ph);  // to bytes R,G,B,A
    *out = CursorImage{
        pw, ph, double(w), double(h), double(std::max(c.hotX, 0)), double(std::max(c.hotY, 0))};
    return true;
  }

 private:
  // Composites the stream's cursor (premultiplied B,G,R,A) over a picture of w x h pixels.
  void drawCursor(uint8_t* px, int w, int h) {
    auto c = stream_->cursor();
    if (!c.known || c.w < 1 || c.h < 1) return;
    int x0 = c.x - c.hotX, y0 = c.y - c.hotY;
    for (int j = 0; j < c.h; j++) {
      int y = y0 + j;
      if (y < 0 || y >= h) continue;
      for (int i = 0; i < c.w; i++) {
        int x = x0 + i;
        if (x < 0 || x >= w) continue;
        const uint8_t* s = &c.rgba[(size_t(j) * c.w + i) * 4];
        uint32_t a = s[3];
        if (a == 0) continue;
        uint8_t* d = px + (size_t(y) * w + x) * 4;
        for (int k = 0; k < 3; k++)
          d[k] = uint8_t(std::min<uint32_t>(255, s[k] + d[k] * (255 - a) / 255));
      }
    }
  }

  // The displays: the open session's, else the live shared one's, else (no session yet) the
  // compositor's list, or what the last portal session reported where the compositor has none.
  std::vector<MutterMonitor> monitors() {
    std::shared_ptr<WaylandSession> s = session_ ? session_ : fixed_;
    if (!s) s = WaylandSession::Live();
    if (s) return s->Displays();
    auto mons = MutterMonitors();
    if (mons.empty()) mons = LastPortalDisplays();
    return mons;
  }

  static const MutterMonitor* choose(const std::vector<MutterMonitor>& mons, uint32_t wanted) {
    if (wanted != 0)
      for (auto& m : mons)
        if (m.id == wanted) return &m;
    return primaryOf(mons);
  }

  std::shared_ptr<WaylandSession> fixed_;  // the session to use, when given
  std::shared_ptr<WaylandSession> session_;
  uint32_t node_ = 0;  // the stream's node
  std::unique_ptr<pwStream> stream_;
  MutterMonitor mon_, primary_;
  bool open_ = false, cursor_ = true, taken_ = false, onlyChanged_ = false;
  int outW_ = 0, outH_ = 0, takenW_ = 0, takenH_ = 0, fps_ = 60;
  uint64_t seen_ = 0;
  std::vector<uint8_t> px_;
  BgraScratch nv12_;
  std::chrono::steady_clock::time_point last_{};
};

// HID keyboard usages to evdev key codes (linux/input-event-codes.h), as the kernel's HID
// driver maps them.
struct usageKey {
  uint16_t usage;
  uint16_t key;
};
constexpr usageKey kUsageKeys[] = {
    {4, 30},    {5, 48},    {6, 46},   {7, 32},   {8, 18},   {9, 33},    {10, 34},  {11, 35},
    {12, 23},   {13, 36},   {14, 37},  {15, 38},  {16, 50},  {17, 49},   {18, 24},  {19, 25},
    {20, 16},   {21, 19},   {22, 31},  {23, 20},  {24, 22},  {25, 47},   {26, 17},  {27, 45},
    {28, 21},   {29, 44},   {30, 2},   {31, 3},   {32, 4},   {33, 5},    {34, 6},   {35, 7},
    {36, 8},    {37, 9},    {38, 10},  {39, 11},  {40, 28},  {41, 1},    {42, 14},  {43, 15},
    {44, 57},   {45, 12},   {46, 13},  {47, 26},  {48, 27},  {49, 43},   {50, 43},  {51, 39},
    {52, 40},   {53, 41},   {54, 51},  {55, 52},  {56, 53},  {57, 58},   {58, 59},  {59, 60},
    {60, 61},   {61, 62},   {62, 63},  {63, 64},  {64, 65},  {65, 66},   {66, 67},  {67, 68},
    {68, 87},   {69, 88},   {70, 99},  {71, 70},  {72, 119}, {73, 110},  {74, 102}, {75, 104},
    {76, 111},  {77, 107},  {78, 109}, {79, 106}, {80, 105}, {81, 108},  {82, 103}, {83, 69},
    {84, 98},   {85, 55},   {86, 74},  {87, 78},  {88, 96},  {89, 79},   {90, 80},  {91, 81},
    {92, 75},   {93, 76},   {94, 77},  {95, 71},  {96, 72},  {97, 73},   {98, 82},  {99, 83},
    {100, 86},  {101, 127}, {224, 29}, {225, 42}, {226, 56}, {227, 125}, {228, 97}, {229, 54},
    {230, 100}, {231, 126},
};

// The keysym of a Unicode character (X keysym rules: Latin-1 as itself, the rest as
// 0x01000000 + code point).
uint32_t keysymFor(char32_t c) {
  if (c == '\n' || c == '\r') return 0xff0d;  // Return
  if (c == '\t') return 0xff09;               // Tab
  if (c == '\b') return 0xff08;               // BackSpace
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return uint32_t(c);
  if (c < 0x20 || c == 0x7f || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
  return 0x01000000u + uint32_t(c);
}

// Axis-event flags of the remote-desktop interface.
constexpr uint32_t kAxisFinish = 1u << 0;
constexpr uint32_t kAxisContinuous = 1u << 3;

class waylandPoster final : public InputPoster {
 public:
  bool open(std::string* why) {
    session_ = WaylandSession::Shared("", why);
    if (!session_) return false;
    readOrigin();
    return true;
  }

  base::Error Move(int x, int y, uint8_t, bool, uint8_t) override { return moveTo(x, y); }

  base::Error Button(uint8_t button, bool down, int x, int y, int, uint8_t) override {
    if (button > 2) return {};
    if (auto err = moveTo(x, y); err) return err;
    static constexpr int kButtons[] = {0x110, 0x111, 0x112};  // BTN_LEFT, BTN_RIGHT, BTN_MIDDLE
    return ok(live() && session_->PointerButton(kButtons[button], down));
  }

  base::Error Wheel(int dx, int dy, bool lines, uint8_t) override {
    if (!live()) return ErrInputUnavailable;
    // Positive amounts scroll up and left; the compositor's axes grow down and right.
    if (lines) {
      if (dy && !session_->PointerAxisDiscrete(0, -dy)) return ErrInputUnavailable;
      if (dx && !session_->PointerAxisDiscrete(1, -dx)) return ErrInputUnavailable;
      return {};
    }
    if (!dx && !dy) return {};
    if (!session_->PointerAxis(-dx, -dy, kAxisContinuous)) return ErrInputUnavailable;
    return ok(session_->PointerAxis(0, 0, kAxisContinuous | kAxisFinish));
  }

  base::Error Key(uint16_t usage, bool down, uint8_t) override {
    if (!live()) return ErrInputUnavailable;
    int code = EvdevKeyForUsage(usage);
    if (code == 0) return {};
    keyboardReady();
    return ok(session_->KeyboardKeycode(uint32_t(code), down));
  }

  bool NeedsModifierKeys() const override { return true; }

  KeyFor Char(char32_t c) override { return AnsiKeyFor(c); }

  base::Error Text(const std::string& text) override {
    for (size_t i = 0, n = 0; i < text.size(); i += n) {
      char32_t cp = base::DecodeUtf8(text, i, &n);
      uint32_t sym = keysymFor(cp);
      if (!sym) continue;
      if (!live()) return ErrInputUnavailable;
      keyboardReady();
      if (!session_->KeyboardKeysym(sym, true)) return ErrInputUnavailable;
      if (!session_->KeyboardKeysym(sym, false)) return ErrInputUnavailable;
    }
    return {};
  }

 private:
  static base::Error ok(bool posted) { return posted ? base::Error{} : ErrInputUnavailable; }

  // The session, started again when the compositor closed the old one.
  bool live() {
    if (session_ && session_->Poll()) return true;
    std::string why;
    session_ = WaylandSession::Shared("", &why);
    if (session_) readOrigin();
    return session_ != nullptr;
  }

  // The compositor makes the session's virtual keyboard at its first key event, and windows
  // bind to it only when they hear of it, so that first key would reach none: the first key
  // of a session is preceded by a tap of Shift and a short pause.
  void keyboardReady() {
    if (keyboardSession_ == session_.get()) return;
    keyboardSession_ = session_.get();
    session_->KeyboardKeycode(42, true);  // left Shift
    session_->KeyboardKeycode(42, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // Global points are relative to the primary monitor's corner; the stream's pixels to the
  // streamed monitor's corner.
  void readOrigin() {
    auto mons = session_->Displays();
    auto* p = primaryOf(mons);
    originX_ = p ? p->x : 0;
    originY_ = p ? p->y : 0;
    readAt_ = std::chrono::steady_clock::now();
  }

  base::Error moveTo(int x, int y) {
    if (!live()) return ErrInputUnavailable;
    if (std::chrono::steady_clock::now() - readAt_ > std::chrono::seconds(2)) readOrigin();
    // On the stream of the display the point is on (the first one when it is on none).
    int gx = x + originX_, gy = y + originY_;
    auto streams = session_->Streams();
    if (streams.empty()) return ErrInputUnavailable;
    const WaylandStream* on = &streams[0];
    for (auto& st : streams) {
      auto& m = st.monitor;
      if (gx >= m.x && gx < m.x + m.w && gy >= m.y && gy < m.y + m.h) on = &st;
    }
    auto& m = on->monitor;
    return ok(session_->PointerToOn(on->node, double(gx - m.x), double(gy - m.y)));
  }

  std::shared_ptr<WaylandSession> session_;
  const WaylandSession* keyboardSession_ = nullptr;  // the session whose keyboard is made
  int originX_ = 0, originY_ = 0;
  std::chrono::steady_clock::time_point readAt_{};
};

}  // namespace

int EvdevKeyForUsage(uint16_t usage) {
  for (auto& u : kUsageKeys)
    if (u.usage == usage) return u.key;
  return 0;
}

bool WaylandCaptureStats(ScreenCapture* capture, WaylandStreamStats* out) {
  auto* w = dynamic_cast<waylandCapture*>(capture);
  if (!w) return false;
  *out = w->stats();
  return true;
}

std::unique_ptr<ScreenCapture> NewWaylandScreenCapture() {
  if (!PortalAnswers() && !MutterAnswers()) return nullptr;
  return std::make_unique<waylandCapture>();
}

std::unique_ptr<ScreenCapture> NewWaylandScreenCapture(std::shared_ptr<WaylandSession> session) {
  return std::make_unique<waylandCapture>(std::move(session));
}

std::unique_ptr<InputPoster> NewWaylandInputPoster() {
  auto p = std::make_unique<waylandPoster>();
  std::string why;
  if (!p->open(&why)) {
    BackendLog("wayland: no remote-desktop session for input: " + why);
    return nullptr;
  }
  return p;
}

}  // namespace platform
