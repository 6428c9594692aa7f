// The Wayland backend against a private headless GNOME compositor (mutter) with PipeWire,
// and a test client that shows known pictures and records the input it receives.
#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/mman.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clipboard.h"
#include "platform/fake/recording_poster.h"
#include "platform/fake/synthetic_capture.h"
#include "platform/linux/mutter_session.h"
#include "platform/linux/wayland_capture.h"
#include "platform/linux/wayland_clipboard.h"
#include "platform/linux/wayland_clipboard_checks.h"
#include "platform/linux/wayland_session.h"
#include "platform/linux/wayland_test_client.h"
#include "platform/linux/wayland_testenv.h"
#include "platform/linux/x11_link.h"
#include "platform/permissions.h"
#include "platform/still_capture.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

class WaylandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!desk_.Start(&why)) GTEST_SKIP() << why;
    if (!client_.Start(&why)) FAIL() << why;
  }
  void TearDown() override {
    client_.Stop();
    desk_.Stop();
  }
  TestMutter desk_;
  TestClient client_;
};

// Full-range BT.601, as the capture converts.
struct yuv {
  int y, u, v;
};
yuv toYuv(uint32_t rgb) {
  double r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
  auto c = [](double v) { return std::clamp(int(v + 0.5), 0, 255); };
  return {c(0.299 * r + 0.587 * g + 0.114 * b), c(128 - 0.168736 * r - 0.331264 * g + 0.5 * b),
          c(128 + 0.5 * r - 0.418688 * g - 0.081312 * b)};
}

struct picture {
  int w = 0, h = 0;
  std::vector<uint8_t> y, uv;
  yuv at(int x, int yy) const {
    int e = (w + 1) & ~1;
    return {y[size_t(yy) * e + x], uv[size_t(yy / 2) * e + (x / 2) * 2],
            uv[size_t(yy / 2) * e + (x / 2) * 2 + 1]};
  }
};

bool near(yuv a, yuv b) {
  return std::abs(a.y - b.y) <= 4 && std::abs(a.u - b.u) <= 4 && std::abs(a.v - b.v) <= 4;
}

std::string str(yuv c) {
  char b[48];
  std::snprintf(b, sizeof b, "(%d,%d,%d)", c.y, c.u, c.v);
  return b;
}

// Has the client show left and right in the colours, and takes pictures until one shows them
// (true) or time runs out. The compositor may drop the last picture of its window animation
// (a picture that comes too soon after the one before is not sent later), so the client draws
// its frame again while the colours are not there.
bool pictureWith(ScreenCapture* cap, TestClient* client, uint32_t left, uint32_t right, picture* p,
                 std::string* last) {
  auto until = std::chrono::steady_clock::now() + 5s;
  auto redraw = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < until) {
    if (std::chrono::steady_clock::now() >= redraw) {
      client->Show(left, right);
      redraw = std::chrono::steady_clock::now() + 500ms;
    }
    int w = 0, h = 0;
    int r = cap->Wait(200ms, &w, &h);
    if (r < 0) {
      *last = "the capture failed";
      return false;
    }
    if (r == 0) continue;
    int e = (w + 1) & ~1;
    p->w = w;
    p->h = h;
    p->y.assign(size_t(e) * h, 0);
    p->uv.assign(size_t(e) * ((h + 1) / 2), 0);
    cap->Copy(p->y.data(), p->uv.data());
    yuv l = p->at(w / 4, h / 2), rr = p->at(3 * w / 4, h / 2);
    *last = std::to_string(w) + "x" + std::to_string(h) + " left " + str(l) + " right " + str(rr);
    if (near(l, toYuv(left)) && near(rr, toYuv(right))) return true;
  }
  return false;
}

TEST_F(WaylandTest, PicturesArriveAtTheAskedSizeWithTheClientsColoursAndStopWhenItStops) {
  auto cap = NewWaylandScreenCapture();
  ASSERT_TRUE(cap);
  auto displays = cap->Displays();
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0].x, 0);
  EXPECT_EQ(displays[0].y, 0);
  EXPECT_EQ(displays[0].w, 1280);
  EXPECT_EQ(displays[0].h, 720);

  Display shown;
  ASSERT_FALSE(cap->Open(0, &shown));
  EXPECT_EQ(shown, displays[0]);
  EXPECT_FALSE(cap->Stale(0));
  EXPECT_FALSE(cap->Stale(shown.id));

  // Each size asked, scaled down (never up) and even.
  struct sized {
    int edge, w, h;
  };
  std::string last;
  picture p;
  uint32_t colours[][2] = {{0xff0000, 0x0000ff}, {0x00ff00, 0xffffff}, {0x202020, 0xffff00}};
  int i = 0;
  for (auto s : {sized{640, 640, 360}, sized{1920, 1280, 720}, sized{101, 100, 56}}) {
    SCOPED_TRACE("edge " + std::to_string(s.edge));
    int w = 0, h = 0;
    cap->Configure(s.edge, 30, true, &w, &h);
    EXPECT_EQ(w, s.w);
    EXPECT_EQ(h, s.h);
    ASSERT_TRUE(pictureWith(cap.get(), &client_, colours[i][0], colours[i][1], &p, &last)) << last;
    EXPECT_EQ(p.w, s.w);
    EXPECT_EQ(p.h, s.h);
    i++;
  }

  // Only changes: once the client stops drawing no more pictures come; a new frame of the
  // client brings one.
  cap->OnlyChanged(true);
  int w = 0, h = 0;
  auto until = std::chrono::steady_clock::now() + 2s;
  while (cap->Wait(300ms, &w, &h) == 1 && std::chrono::steady_clock::now() < until) {
  }
  EXPECT_EQ(cap->Wait(500ms, &w, &h), 0);
  ASSERT_TRUE(pictureWith(cap.get(), &client_, 0x0000ff, 0xff0000, &p, &last)) << last;

  // Without it the newest picture is taken again at the frame rate.
  cap->OnlyChanged(false);
  EXPECT_EQ(cap->Wait(500ms, &w, &h), 1);

  cap->Close();
  cap->Close();
  EXPECT_EQ(cap->Wait(10ms, &w, &h), -1);
}

// Pictures from the compositor's damage: a change to a small box brings a picture with the
// box at its place and the rest as before, counted as about the box's pixels where the
// compositor says what changed; nothing comes while the client is still.
TEST_F(WaylandTest, AChangedBoxIsANewPicture) {
  auto cap = NewWaylandScreenCapture();
  ASSERT_TRUE(cap);
  Display shown;
  ASSERT_FALSE(cap->Open(0, &shown));
  cap->Configure(1280, 60, false, nullptr, nullptr);
  cap->OnlyChanged(true);
  picture p;
  std::string last;
  ASSERT_TRUE(pictureWith(cap.get(), &client_, 0x00ff00, 0x0000ff, &p, &last)) << last;
  // Still: the pictures of the window's appearance end, then none comes.
  int w = 0, h = 0;
  auto until = std::chrono::steady_clock::now() + 3s;
  while (cap->Wait(300ms, &w, &h) == 1 && std::chrono::steady_clock::now() < until) {
  }
  ASSERT_EQ(cap->Wait(500ms, &w, &h), 0);
  WaylandStreamStats before;
  ASSERT_TRUE(WaylandCaptureStats(cap.get(), &before));

  // A 64 x 64 box straddling the halves.
  client_.Box(600, 300, 64, 64, 0xffffff);
  bool seen = false;
  until = std::chrono::steady_clock::now() + 5s;
  while (!seen && std::chrono::steady_clock::now() < until) {
    if (cap->Wait(200ms, &w, &h) != 1) continue;
    int e = (w + 1) & ~1;
    p.w = w;
    p.h = h;
    p.y.assign(size_t(e) * h, 0);
    p.uv.assign(size_t(e) * ((h + 1) / 2), 0);
    cap->Copy(p.y.data(), p.uv.data());
    seen = near(p.at(632, 332), toYuv(0xffffff));
    last = str(p.at(632, 332));
  }
  ASSERT_TRUE(seen) << last;
  EXPECT_TRUE(near(p.at(320, 360), toYuv(0x00ff00))) << str(p.at(320, 360));
  EXPECT_TRUE(near(p.at(960, 360), toYuv(0x0000ff))) << str(p.at(960, 360));
  EXPECT_TRUE(near(p.at(596, 332), toYuv(0x00ff00))) << str(p.at(596, 332));
  EXPECT_TRUE(near(p.at(668, 332), toYuv(0x0000ff))) << str(p.at(668, 332));
  WaylandStreamStats after;
  ASSERT_TRUE(WaylandCaptureStats(cap.get(), &after));
  EXPECT_GT(after.pictures, before.pictures);
  EXPECT_FALSE(after.dmabuf);  // no GPU here: shared memory
  if (after.damage) {
    // The box's 4096 pixels and the compositor's rounding around them, far from 1280 x 720.
    EXPECT_LT(after.pixels - before.pixels, uint64_t(1280 * 720 / 8))
        << "pictures " << after.pictures - before.pictures;
  } else {
    std::printf("the compositor gives no damage: each picture counts as changed everywhere\n");
  }
  EXPECT_EQ(cap->Wait(500ms, &w, &h), 0);
}

// A PipeWire video source of the test's own that says what changed in each frame (the
// compositor here does not), as a session's stream of a 320 x 240 monitor.
class damageSource {
 public:
  static constexpr int W = 320, H = 240;
  ~damageSource() { stop(); }

  // dmabuf: the frames come in buffers of the DMA-BUF type (memfd-backed, linear), as a
  // compositor with a GPU gives them.
  bool start(bool dmabuf = false) {
    dmabuf_ = dmabuf;
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("vz-test-source", nullptr);
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    pw_thread_loop_start(loop_);
    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect(context_, nullptr, 0);
    if (core_)
      stream_ = pw_stream_new(core_, "vz-test-source",
                              pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source",
                                                PW_KEY_MEDIA_TYPE, "Video", nullptr));
    int rc = -1;
    if (stream_) {
      static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.param_changed = &damageSource::onParam;
        e.add_buffer = &damageSource::onAddBuffer;
        e.remove_buffer = &damageSource::onRemoveBuffer;
        return e;
      }();
      pw_stream_add_listener(stream_, &listener_, &events, this);
      uint8_t buf[512];
      spa_pod_builder b{};
      spa_pod_builder_init(&b, buf, sizeof buf);
      const spa_pod* params[1] = {format(&b, dmabuf, false)};
      auto flags = PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS;
      if (dmabuf) flags = flags | PW_STREAM_FLAG_ALLOC_BUFFERS;
      rc = pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, pw_stream_flags(flags),
                             params, 1);
    }
    pw_thread_loop_unlock(loop_);
    if (rc < 0) return false;
    auto until = std::chrono::steady_clock::now() + 10s;
    while (node() == SPA_ID_INVALID && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    return node() != SPA_ID_INVALID;
  }

  uint32_t node() {
    pw_thread_loop_lock(loop_);
    uint32_t n = pw_stream_get_node_id(stream_);
    pw_thread_loop_unlock(loop_);
    return n;
  }

  // Sends a frame of one colour (0xRRGGBB) with a box of another in it, and as its damage the
  // given rectangles (none: nothing changed).
  void send(uint32_t colour, spa_region box, uint32_t boxColour, std::vector<spa_region> damage) {
    // The frame is queued first; the cycle the trigger starts hands it on.
    pw_thread_loop_lock(loop_);
    next_ = frame{colour, box, boxColour, std::move(damage)};
    fill();
    pw_stream_trigger_process(stream_);
    pw_thread_loop_unlock(loop_);
  }

  void stop() {
    if (!loop_) return;
    pw_thread_loop_lock(loop_);
    if (stream_) {
      spa_hook_remove(&listener_);
      pw_stream_destroy(stream_);
      stream_ = nullptr;
    }
    if (core_) pw_core_disconnect(core_);
    core_ = nullptr;
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
    pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
    loop_ = nullptr;
  }

 private:
  struct frame {
    uint32_t colour = 0;
    spa_region box{};
    uint32_t boxColour = 0;
    std::vector<spa_region> damage;
  };

  // BGRx at W x H; with a linear DMA-BUF modifier when asked, left for the peer to fixate or
  // fixed.
  static const spa_pod* format(spa_pod_builder* b, bool dmabuf, bool fixed) {
    spa_rectangle size{W, H};
    spa_fraction rate{0, 1};
    spa_pod_frame f;
    spa_pod_builder_push_object(b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
                        SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx),
                        SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
                        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate), 0);
    if (dmabuf && fixed) {
      spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_modifier, SPA_POD_PROP_FLAG_MANDATORY);
      spa_pod_builder_long(b, 0);
    } else if (dmabuf) {
      spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_modifier,
                           SPA_POD_PROP_FLAG_MANDATORY | SPA_POD_PROP_FLAG_DONT_FIXATE);
      spa_pod_frame c;
      spa_pod_builder_push_choice(b, &c, SPA_CHOICE_Enum, 0);
      spa_pod_builder_long(b, 0);
      spa_pod_builder_long(b, 0);
      spa_pod_builder_pop(b, &c);
    }
    return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &f));
  }

  static void onParam(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<damageSource*>(data);
    if (!param || id != SPA_PARAM_Format) return;
    uint8_t buf[512];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, buf, sizeof buf);
    const spa_pod_prop* mod = spa_pod_find_prop(param, nullptr, SPA_FORMAT_VIDEO_modifier);
    if (mod && (mod->flags & SPA_POD_PROP_FLAG_DONT_FIXATE)) {
      // The producer picks the modifier: the only one, linear.
      const spa_pod* fixed[1] = {format(&b, true, true)};
      pw_stream_update_params(self->stream_, fixed, 1);
      return;
    }
    self->dmabufNegotiated_ = mod != nullptr;
    constexpr int region = sizeof(spa_meta_region);
    int types = mod ? (1 << SPA_DATA_DmaBuf) : (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr);
    const spa_pod* params[2] = {
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
            SPA_PARAM_BUFFERS_size, SPA_POD_Int(W * H * 4), SPA_PARAM_BUFFERS_stride,
            SPA_POD_Int(W * 4), SPA_PARAM_BUFFERS_dataType, SPA_POD_Int(types))),
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
            SPA_POD_Id(SPA_META_VideoDamage), SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(region * 16, region, region * 16)))};
    pw_stream_update_params(self->stream_, params, 2);
  }

  // With buffers of its own: each a memfd given as a DMA-BUF, mapped here for drawing.
  static void onAddBuffer(void* data, pw_buffer* b) {
    auto* self = static_cast<damageSource*>(data);
    if (!self->dmabuf_ || b->buffer->n_datas < 1) return;
    spa_data& d = b->buffer->datas[0];
    size_t size = size_t(W) * H * 4;
    int fd = memfd_create("vz-test-dmabuf", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, off_t(size)) != 0) return;
    d.type = SPA_DATA_DmaBuf;
    d.flags = SPA_DATA_FLAG_READWRITE;
    d.fd = fd;
    d.mapoffset = 0;
    d.maxsize = uint32_t(size);
    void* at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    d.data = at == MAP_FAILED ? nullptr : at;
  }
  static void onRemoveBuffer(void* data, pw_buffer* b) {
    auto* self = static_cast<damageSource*>(data);
    if (!self->dmabuf_ || b->buffer->n_datas < 1) return;
    spa_data& d = b->buffer->datas[0];
    if (d.data) munmap(d.data, d.maxsize);
    if (d.fd >= 0) close(int(d.fd));
    d.data = nullptr;
    d.fd = -1;
  }

 public:
  bool dmabufNegotiated() {
    pw_thread_loop_lock(loop_);
    bool on = dmabufNegotiated_;
    pw_thread_loop_unlock(loop_);
    return on;
  }

 private:
  void fill() {
    pw_buffer* b = pw_stream_dequeue_buffer(stream_);
    if (!b) return;
    spa_data& d = b->buffer->datas[0];
    auto& f = next_;
    if (d.data && d.maxsize >= uint32_t(W * H * 4)) {
      auto* px = static_cast<uint32_t*>(d.data);
      for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
          bool in = x >= f.box.position.x && x < f.box.position.x + int(f.box.size.width) &&
                    y >= f.box.position.y && y < f.box.position.y + int(f.box.size.height);
          px[y * W + x] = 0xff000000u | (in ? f.boxColour : f.colour);
        }
      d.chunk->offset = 0;
      d.chunk->size = W * H * 4;
      d.chunk->stride = W * 4;
    }
    if (spa_meta* m = spa_buffer_find_meta(b->buffer, SPA_META_VideoDamage)) {
      auto* r = static_cast<spa_meta_region*>(m->data);
      size_t room = m->size / sizeof(spa_meta_region), i = 0;
      for (; i < f.damage.size() && i < room; i++) r[i].region = f.damage[i];
      if (i < room) r[i].region = spa_region{};  // the end of the list
    }
    pw_stream_queue_buffer(stream_, b);
  }

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  frame next_;
  bool dmabuf_ = false, dmabufNegotiated_ = false;
};

// The source as a session's stream, with no input.
class sourceSession final : public WaylandSession {
 public:
  explicit sourceSession(uint32_t node) : node_(node) {
    mon_.id = 7;
    mon_.connector = "Test-0";
    mon_.w = damageSource::W;
    mon_.h = damageSource::H;
    mon_.primary = true;
  }
  uint32_t Node() const override { return node_; }
  const MutterMonitor& Monitor() const override { return mon_; }
  const std::string& Connector() const override { return mon_.connector; }
  bool Poll() override { return true; }
  bool PointerTo(double, double) override { return false; }
  bool PointerButton(int, bool) override { return false; }
  bool PointerAxis(double, double, uint32_t) override { return false; }
  bool PointerAxisDiscrete(uint32_t, int) override { return false; }
  bool KeyboardKeycode(uint32_t, bool) override { return false; }
  bool KeyboardKeysym(uint32_t, bool) override { return false; }

 private:
  uint32_t node_;
  MutterMonitor mon_;
};

// With the stream's damage: a buffer that says nothing changed is no picture (even when its
// pixels differ), and the changed pixels counted are the damaged rectangles'. In shared memory
// and in linear DMA-BUF buffers.
class WaylandSourceTest : public WaylandTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WaylandSourceTest, TheStreamsDamageDecidesWhatIsANewPicture) {
  bool dmabuf = GetParam();
  damageSource src;
  ASSERT_TRUE(src.start(dmabuf));
  auto cap = NewWaylandScreenCapture(std::make_shared<sourceSession>(src.node()));
  Display shown;
  ASSERT_FALSE(cap->Open(0, &shown));
  cap->Configure(damageSource::W, 60, false, nullptr, nullptr);
  cap->OnlyChanged(true);
  picture p;
  auto take = [&](base::Duration wait) {
    int w = 0, h = 0;
    if (cap->Wait(wait, &w, &h) != 1) return false;
    p.w = w;
    p.h = h;
    p.y.assign(size_t(w) * h, 0);
    p.uv.assign(size_t(w) * ((h + 1) / 2), 0);
    cap->Copy(p.y.data(), p.uv.data());
    return true;
  };
  spa_region all{{0, 0}, {damageSource::W, damageSource::H}}, none{};
  // The first frame, sent until the capture's stream is linked and takes it.
  bool first = false;
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!first && std::chrono::steady_clock::now() < until) {
    src.send(0xff0000, none, 0, {all});
    first = take(300ms) && near(p.at(160, 120), toYuv(0xff0000));
  }
  ASSERT_TRUE(first);
  while (take(300ms)) {
  }
  WaylandStreamStats s0;
  ASSERT_TRUE(WaylandCaptureStats(cap.get(), &s0));
  EXPECT_TRUE(s0.damage);
  EXPECT_EQ(s0.dmabuf, dmabuf);
  EXPECT_EQ(src.dmabufNegotiated(), dmabuf);

  // Damage said none: not a picture, though its pixels are blue.
  src.send(0x0000ff, none, 0, {});
  EXPECT_FALSE(take(700ms));
  WaylandStreamStats s1;
  ASSERT_TRUE(WaylandCaptureStats(cap.get(), &s1));
  EXPECT_EQ(s1.pictures, s0.pictures);
  EXPECT_GT(s1.buffers, s0.buffers);

  // A 10 x 10 box that changed, in two rectangles: one picture of 100 changed pixels.
  spa_region box{{100, 100}, {10, 10}};
  src.send(0x0000ff, box, 0x00ff00, {{{100, 100}, {10, 4}}, {{100, 104}, {10, 6}}});
  ASSERT_TRUE(take(5s));
  EXPECT_TRUE(near(p.at(105, 105), toYuv(0x00ff00))) << str(p.at(105, 105));
  WaylandStreamStats s2;
  ASSERT_TRUE(WaylandCaptureStats(cap.get(), &s2));
  EXPECT_EQ(s2.pictures, s1.pictures + 1);
  EXPECT_EQ(s2.pixels - s1.pixels, 100u);
  EXPECT_FALSE(take(500ms));
  cap->Close();
}
INSTANTIATE_TEST_SUITE_P(Buffers, WaylandSourceTest, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "DmaBuf" : "SharedMemory"; });

// Still pictures from the same stream: JPEGs of the main display with the client's colours
// at their place.
TEST_F(WaylandTest, StillPicturesShowTheClient) {
  StillCapture still{std::shared_ptr<ScreenCapture>(NewWaylandScreenCapture())};
  int w = 0, h = 0;
  ASSERT_FALSE(still.Open(&w, &h));
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 720);
  tjhandle tj = tjInitDecompress();
  ASSERT_TRUE(tj);
  std::vector<uint8_t> jpeg, rgb;
  std::string last = "no picture";
  bool seen = false;
  int jw = 0, jh = 0;
  auto until = std::chrono::steady_clock::now() + 5s, redraw = until - 5s;
  while (!seen && std::chrono::steady_clock::now() < until) {
    if (std::chrono::steady_clock::now() >= redraw) {
      client_.Show(0xff0000, 0xffff00);
      redraw = std::chrono::steady_clock::now() + 500ms;
    }
    int n = still.Next(90, 640, &jpeg);
    ASSERT_NE(n, kStillGone);
    if (n <= 0) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    int sub = 0, space = 0;
    ASSERT_EQ(tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &jw, &jh, &sub, &space), 0);
    rgb.resize(size_t(jw) * jh * 3);
    ASSERT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), jw, 0, jh, TJPF_RGB, 0), 0);
    auto px = [&](int x, int y) {
      const uint8_t* c = &rgb[(size_t(y) * jw + x) * 3];
      return uint32_t(c[0]) << 16 | uint32_t(c[1]) << 8 | c[2];
    };
    auto close = [](uint32_t a, uint32_t b) {
      for (int k = 0; k < 24; k += 8)
        if (std::abs(int((a >> k) & 0xff) - int((b >> k) & 0xff)) > 12) return false;
      return true;
    };
    uint32_t l = px(jw / 4, jh / 2), r = px(3 * jw / 4, jh / 2);
    char b[64];
    std::snprintf(b, sizeof b, "%dx%d %06x %06x", jw, jh, l, r);
    last = b;
    seen = close(l, 0xff0000) && close(r, 0xffff00);
  }
  tjDestroy(tj);
  EXPECT_TRUE(seen) << last;
  EXPECT_EQ(jw, 640);
  EXPECT_EQ(jh, 360);
  still.Close();
  still.Close();
}

// The compositor's clipboard through two remote-desktop sessions, one standing for another
// program.
TEST_F(WaylandTest, ClipboardBetweenTwoSessions) {
  std::string why;
  auto other = MutterSession::Start("", false, &why);
  ASSERT_TRUE(other) << why;
  auto a = NewWaylandClipboard();
  auto b = NewWaylandClipboard(other);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  CheckClipboardBetween(a.get(), b.get());
}

// The record in short: motions on the way and a motion to where the pointer already is, and
// the axis value that comes with each wheel step, are left out; wheel steps in a row on one
// axis are added up.
std::vector<std::string> shown(const std::vector<ClientInput>& in);

TEST_F(WaylandTest, TheCursorComesFromTheStream) {
  auto cap = NewWaylandScreenCapture();
  ASSERT_TRUE(cap);
  Display shown;
  ASSERT_FALSE(cap->Open(0, &shown));
  auto poster = NewWaylandInputPoster();
  ASSERT_TRUE(poster);
  int x = -1, y = -1, w = 0, h = 0;
  for (auto [px, py] : {std::pair{200, 100}, std::pair{640, 500}}) {
    EXPECT_FALSE(poster->Move(px, py, 0, false, 0));
    auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      cap->Wait(50ms, &w, &h);
      if (cap->CursorAt(&x, &y) && x == px && y == py) break;
    }
    EXPECT_EQ(x, px);
    EXPECT_EQ(y, py);
  }
  std::vector<uint8_t> rgba(384 * 384 * 4);
  CursorImage img;
  ASSERT_TRUE(cap->CursorShape(rgba.data(), rgba.size(), 64, &img));
  // The client's cursor: scaled by at most 3, its hot spot and colour kept.
  EXPECT_EQ(img.pw, 3 * TestCursorSide);
  EXPECT_EQ(img.ph, 3 * TestCursorSide);
  EXPECT_EQ(img.w, TestCursorSide);
  EXPECT_EQ(img.h, TestCursorSide);
  EXPECT_EQ(img.hotX, TestCursorHotX);
  EXPECT_EQ(img.hotY, TestCursorHotY);
  size_t mid = (size_t(img.ph / 2) * img.pw + img.pw / 2) * 4;
  uint8_t magenta[4] = {255, 0, 255, 255};  // R,G,B,A; scaling may round a little
  for (int k = 0; k < 4; k++) EXPECT_NEAR(rgba[mid + size_t(k)], magenta[k], 3) << k;
  EXPECT_FALSE(cap->CursorShape(rgba.data(), 16, 64, &img));  // no room

  // Drawn into the pictures at the pointer (its hot spot there), left out when not asked.
  client_.Show(0x00ff00, 0x00ff00);
  for (bool drawn : {true, false}) {
    SCOPED_TRACE(drawn ? "drawn" : "left out");
    cap->Configure(1280, 30, drawn, &w, &h);
    picture p;
    std::string last;
    auto want = drawn ? toYuv(0xff00ff) : toYuv(0x00ff00);
    auto until = std::chrono::steady_clock::now() + 5s;
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < until) {
      if (cap->Wait(100ms, &w, &h) != 1) continue;
      p.w = w;
      p.h = h;
      p.y.assign(size_t(w) * h, 0);
      p.uv.assign(size_t(w) * h / 2, 0);
      cap->Copy(p.y.data(), p.uv.data());
      // Inside the square, away from its edges: (640 - 3 + 8, 500 - 5 + 8).
      auto c = p.at(646, 504);
      last = str(c);
      seen = near(c, want) && near(p.at(100, 100), toYuv(0x00ff00));
    }
    int cx = -1, cy = -1;
    cap->CursorAt(&cx, &cy);
    CursorImage ci;
    bool shape = cap->CursorShape(rgba.data(), rgba.size(), 64, &ci);
    EXPECT_TRUE(seen) << last << " cursor at " << cx << "," << cy << " shape " << shape << " "
                      << ci.w << "x" << ci.h << " corner " << str(p.at(100, 100));
  }
}

std::string show(const ClientInput& e) {
  switch (e.kind) {
    case ClientInput::motion:
      return "motion " + std::to_string(e.x) + "," + std::to_string(e.y);
    case ClientInput::button:
      return "button " + std::to_string(e.code) + (e.down ? " down" : " up");
    case ClientInput::axis:
      return "axis " + std::to_string(e.x) + " " + std::to_string(e.y);
    case ClientInput::axisDiscrete:
      return "steps " + std::to_string(e.x) + " " + std::to_string(e.y);
    case ClientInput::key:
      return "key " + std::to_string(e.code) + (e.down ? " down" : " up") + " m" +
             std::to_string(e.mods);
  }
  return "";
}

std::vector<std::string> shown(const std::vector<ClientInput>& in) {
  std::vector<std::string> out;
  std::vector<ClientInput> kept;
  int px = -1, py = -1;
  for (size_t i = 0; i < in.size(); i++) {
    auto e = in[i];
    if (e.kind == ClientInput::motion) {
      // Only where a run of motions ends (the compositor may pass through a point on the way).
      if (i + 1 < in.size() && in[i + 1].kind == ClientInput::motion) continue;
      if (e.x == px && e.y == py) continue;
      px = e.x;
      py = e.y;
    }
    if (e.kind == ClientInput::axis && i > 0 && in[i - 1].kind == ClientInput::axisDiscrete &&
        in[i - 1].x == e.x)
      continue;
    if (e.kind == ClientInput::axisDiscrete && !kept.empty() &&
        kept.back().kind == ClientInput::axisDiscrete && kept.back().x == e.x) {
      kept.back().y += e.y;
      continue;
    }
    kept.push_back(e);
  }
  for (auto& e : kept) out.push_back(show(e));
  return out;
}

TEST_F(WaylandTest, InputArrivesAsSent) {
  auto poster = NewWaylandInputPoster();
  ASSERT_TRUE(poster);
  EXPECT_TRUE(poster->NeedsModifierKeys());

  struct step {
    std::string name;
    std::function<void(InputPoster*)> post;
    std::vector<std::string> want;  // what the client records, in order
    std::string typed = "";
  };
  std::vector<step> steps = {
      {"move",
       [](InputPoster* p) { EXPECT_FALSE(p->Move(100, 200, 0, false, 0)); },
       {"motion 100,200"}},
      {"click",
       [](InputPoster* p) {
         EXPECT_FALSE(p->Button(0, true, 300, 400, 1, 0));
         EXPECT_FALSE(p->Button(0, false, 300, 400, 1, 0));
       },
       {"motion 300,400", "button 272 down", "button 272 up"}},
      {"drag with the right button",
       [](InputPoster* p) {
         EXPECT_FALSE(p->Button(1, true, 300, 400, 1, 0));
         EXPECT_FALSE(p->Move(350, 420, 1, true, 0));
         EXPECT_FALSE(p->Button(1, false, 350, 420, 1, 0));
       },
       {"motion 300,400", "button 273 down", "motion 350,420", "button 273 up"}},
      {"middle button",
       [](InputPoster* p) {
         EXPECT_FALSE(p->Button(2, true, 350, 420, 1, 0));
         EXPECT_FALSE(p->Button(2, false, 350, 420, 1, 0));
       },
       {"motion 350,420", "button 274 down", "button 274 up"}},
      {"wheel in lines: down two, left one",
       [](InputPoster* p) {
         EXPECT_FALSE(p->Wheel(0, -2, true, 0));
         EXPECT_FALSE(p->Wheel(1, 0, true, 0));
       },
       {"steps 0 2", "steps 1 -1"}},
      {"key a",
       [](InputPoster* p) {
         EXPECT_FALSE(p->Key(4, true, 0));
         EXPECT_FALSE(p->Key(4, false, 0));
       },
       {"key 30 down m0", "key 30 up m0"},
       "a"},
      {"shift held around a key",
       [](InputPoster* p) {
         EXPECT_FALSE(p->Key(225, true, 1));
         EXPECT_FALSE(p->Key(4, true, 1));
         EXPECT_FALSE(p->Key(4, false, 1));
         EXPECT_FALSE(p->Key(225, false, 0));
       },
       {"key 42 down m0", "key 30 down m1", "key 30 up m1", "key 42 up m1"},
       "A"},
      {"control held around an arrow",
       [](InputPoster* p) {
         EXPECT_FALSE(p->Key(224, true, 2));
         EXPECT_FALSE(p->Key(80, true, 2));
         EXPECT_FALSE(p->Key(80, false, 2));
         EXPECT_FALSE(p->Key(224, false, 0));
       },
       {"key 29 down m0", "key 105 down m4", "key 105 up m4", "key 29 up m4"}},
      {"a usage without a key posts nothing",
       [](InputPoster* p) { EXPECT_FALSE(p->Key(3, true, 0)); },
       {}},
  };
  // The compositor makes its virtual pointer at the first pointer event, and the window gets
  // its pointer then.
  EXPECT_FALSE(poster->Move(10, 10, 0, false, 0));
  auto primed = std::chrono::steady_clock::now() + 5s;
  while (shown(client_.Input()) != std::vector<std::string>{"motion 10,10"} &&
         std::chrono::steady_clock::now() < primed)
    std::this_thread::sleep_for(10ms);
  for (auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.name == "key a") {
      // The first key of the session makes the compositor's virtual keyboard; the poster
      // lets the window bind to it before the key goes.
      std::this_thread::sleep_for(200ms);
      client_.Clear();
    }
    if (s.name != "key a") client_.Clear();
    s.post(poster.get());
    // Before the first key the poster taps Shift to make the keyboard; on a busy machine that
    // tap can still be arriving, and is not the case's.
    auto seen = [&] {
      auto lines = shown(client_.Input());
      if (s.name == "key a")
        while (!lines.empty() && lines.front().rfind("key 42 ", 0) == 0) lines.erase(lines.begin());
      return lines;
    };
    std::vector<std::string> got;
    auto until = std::chrono::steady_clock::now() + 2s;
    do {
      std::this_thread::sleep_for(20ms);
      got = seen();
    } while (got != s.want && std::chrono::steady_clock::now() < until);
    std::this_thread::sleep_for(100ms);  // nothing more comes
    got = seen();
    EXPECT_EQ(got, s.want);
    EXPECT_EQ(client_.Typed(), s.typed);
  }

  // Text by keysym, through the compositor's keymap.
  client_.Clear();
  EXPECT_FALSE(poster->Text("Hi, you!\n"));
  auto until = std::chrono::steady_clock::now() + 3s;
  while (client_.Typed().size() < 8 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(client_.Typed(), "Hi, you!");
}

TEST(WaylandChoice, UsagesMapToEvdevKeys) {
  struct c {
    uint16_t usage;
    int key;
  } cases[] = {{4, 30},   {29, 44},  {39, 11},  {40, 28},  {44, 57},   {58, 59}, {69, 88},
               {80, 105}, {82, 103}, {224, 29}, {225, 42}, {231, 126}, {3, 0},   {102, 0}};
  for (auto& k : cases) EXPECT_EQ(EvdevKeyForUsage(k.usage), k.key) << k.usage;
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// The backend is decided once per process, so each case runs in a fresh process of its own.
TEST(WaylandChoiceDeathTest, WaylandWhenMutterAnswersElseAsBefore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  {
    TestMutter probe;
    std::string why;
    if (!probe.Start(&why)) GTEST_SKIP() << why;
  }
  EXPECT_EXIT(
      {
        TestMutter desk;
        std::string why;
        if (!desk.Start(&why)) std::_Exit(10);
        unsetenv("VZ_PLATFORM_BACKEND");
        int code = 0;
        if (PickedBackend() != "wayland") code = 1;
        auto cap = NewScreenCapture();
        Display shown;
        if (!code && (!cap || dynamic_cast<SyntheticCapture*>(cap.get()) || cap->Open(0, &shown) ||
                      shown.w != 1280 || shown.h != 720))
          code = 2;
        if (!code && (!NewInputPoster() || dynamic_cast<RecordingPoster*>(NewInputPoster().get())))
          code = 3;
        auto& perms = SystemPermissions();
        if (!code && !(perms.ScreenGranted() && perms.AccessibilityGranted() && perms.InputWorks()))
          code = 4;
        cap.reset();
        desk.Stop();
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
  // A Wayland session whose compositor has no such interfaces: as before (no X display here,
  // so nothing to share).
  EXPECT_EXIT(
      {
        unsetenv("VZ_PLATFORM_BACKEND");
        unsetenv("DISPLAY");
        setenv("WAYLAND_DISPLAY", "wayland-404", 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
        std::_Exit(PickedBackend() == "none" && !NewScreenCapture() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform
