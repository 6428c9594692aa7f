#include "platform/linux/x11_capture.h"

#include <libyuv.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/processors.h"
#include "platform/linux/bgra_to_nv12.h"
#include "platform/linux/x11_link.h"

namespace platform {
namespace {

constexpr int kMaxFps = 240;
// While a capture is open the screen saver and display power saving are held off, as user
// input would: a reset at open and again at this interval while pictures are taken.
constexpr auto kAwakeEvery = std::chrono::seconds(30);
// With damage reports only the damaged rows are grabbed and converted; the whole screen is
// still grabbed now and then, so that a change the server did not report cannot stay on the
// picture for long.
constexpr auto kWholeEvery = std::chrono::seconds(2);
// Damaged rectangles closer than this many rows are grabbed as one band (one request); more
// bands than kMaxBands become one. A band spans the columns of its rectangles only.
constexpr int kBandGap = 32;
constexpr size_t kMaxBands = 16;
// Damage reports kept one by one between two grabs; more become one around them all.
constexpr size_t kMaxDamaged = 256;
// For a scaled picture a band taller than this is grabbed in parts of this many rows (even),
// so that the server's copy of one part overlaps the receipt of the next: at 128 rows the
// whole screen was in about 0.3 ms sooner than at 256, the extra requests going out together.
constexpr int kPartRows = 128;
// At the screen's own size the grabbed parts, of kRingRows rows, go through a ring of
// kRingParts slots of kRingRows full rows each, not a segment the size of the screen: a part is
// converted as soon as it is in, and its slot takes the next part once that conversion is
// done. The ring holds 4 MB at 1080p instead of 8; in parts of 64 rows, 8 slots keep the server
// copying the next parts while the helper threads convert the last ones, and a part of the
// moving code page is in the picture 0.1-0.3 ms sooner than through 4 slots of 128 rows.
constexpr int kRingRows = 64;
constexpr int kRingParts = 8;
// Room behind the ring's slots in the grab buffer for the rectangle under the cursor: its
// pixels are grabbed apart (the damaged parts pass through the ring and need not cover it) so
// that the cursor can be drawn over them. The rectangle is asked with the grab where the cursor
// was last, kCursorMargin pixels wider on each side so that a small move still lies within; a
// cursor elsewhere is grabbed once its place is known.
constexpr int kCursorEdge = 320;
constexpr int kCursorMargin = 16;
constexpr size_t kCursorRoom = size_t(kCursorEdge) * kCursorEdge * 4;

// Helper threads that convert grabbed parts while the capture's thread receives the next part
// from the server; with the server's copy quicker than the conversion, one thread alone would
// make the conversion of every part wait for the one before. A few, for a machine with room.
int convertHelpers() { return std::clamp(base::UsableProcessors() / 4, 0, 3); }

// A rectangle in the captured monitor's pixels.
struct area {
  int x = 0, y = 0, w = 0, h = 0;
  bool empty() const { return w <= 0 || h <= 0; }
  bool contains(const area& o) const {
    return o.x >= x && o.y >= y && o.x + o.w <= x + w && o.y + o.h <= y + h;
  }
};

// Grabbed pixels of a rectangle of the screen: at off in the grab buffer, stride bytes a row;
// in the ring's slot slot (-1: at a place of its own).
struct piece {
  area r;
  size_t off = 0;
  int stride = 0;
  int slot = -1;
};

// Converts grabbed pieces into the kept NV12 screen and copies them to the picture, piece by
// piece: pieces are handed in as they arrive, and taken by the helper threads or, at finish,
// by the capture's thread itself. Pieces cover disjoint pairs of rows, so the threads never
// write the same bytes; finish returns once every piece is converted.
class partConverter {
 public:
  struct target {
    const uint8_t* src = nullptr;           // the grab buffer
    int e = 0;                              // the stride of the NV12 planes
    uint8_t *ky = nullptr, *kuv = nullptr;  // the kept NV12 screen
    uint8_t *y = nullptr, *uv = nullptr;    // the picture (none: the kept screen alone)
  };

  explicit partConverter(int helpers) : helpers_(helpers) {}
  ~partConverter() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stopping_ = true;
    }
    work_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // Piece p of t, converted into the kept screen and copied to the picture.
  static void convert(const target& t, const piece& p, BgraScratch& scratch) {
    const area& r = p.r;
    size_t e = size_t(t.e);
    BgraBlockToNV12(t.src + p.off, p.stride, r.x, r.y, r.w, r.h, t.ky, t.kuv, t.e, scratch);
    if (!t.y) return;
    auto rows = [&](uint8_t* to, const uint8_t* from, int y0, int n) {
      size_t at = size_t(y0) * e + size_t(r.x);
      if (size_t(r.w) == e) {
        std::memcpy(to + at, from + at, size_t(n) * e);
        return;
      }
      for (int j = 0; j < n; j++, at += e) std::memcpy(to + at, from + at, size_t(r.w));
    };
    rows(t.y, t.ky, r.y, r.h);
    rows(t.uv, t.kuv, r.y / 2, (r.h + 1) / 2);
  }

  // The picture the next pieces belong to; no piece of another may be waiting.
  void begin(const target& t) {
    std::lock_guard<std::mutex> l(mu_);
    target_ = t;
  }

  // A piece that is in. Without helpers it is converted at once on this thread, so that its
  // conversion still overlaps the server's copy of the next.
  void add(const piece& p, BgraScratch& scratch) {
    if (helpers_ == 0) {
      convert(target_, p, scratch);
      return;
    }
    while (threads_.size() < size_t(helpers_)) threads_.emplace_back([this] { help(); });
    {
      std::lock_guard<std::mutex> l(mu_);
      parts_.push_back(p);
      pending_ |= slotBit(p.slot);
    }
    work_.notify_one();
  }

  // The ring's slots whose pieces were added and are not converted yet.
  uint64_t pending() {
    std::lock_guard<std::mutex> l(mu_);
    return pending_;
  }

  // Returns once the piece of one of the slots in of is converted (the oldest not taken by a
  // helper is converted here); at once when none of them waits.
  void waitOne(uint64_t of, BgraScratch& scratch) {
    std::unique_lock<std::mutex> l(mu_);
    if ((of & pending_) != of) return;
    if (!parts_.empty()) {
      auto p = parts_.front();
      parts_.erase(parts_.begin());
      convertUnlocked(l, p, scratch);
      if (busy_ == 0 && parts_.empty()) done_.notify_all();
      return;
    }
    done_.wait(l, [&] { return (of & pending_) != of; });
  }

  static uint64_t slotBit(int slot) { return slot < 0 ? 0 : uint64_t(1) << slot; }

  // Converts the pieces no helper has taken, then waits for those the helpers work on.
  void finish(BgraScratch& scratch) {
    std::unique_lock<std::mutex> l(mu_);
    while (!parts_.empty()) {
      auto p = parts_.back();
      parts_.pop_back();
      convertUnlocked(l, p, scratch);
    }
    done_.wait(l, [this] { return busy_ == 0; });
  }

 private:
  // Converts a piece taken off the list with the lock let go meanwhile (l is held on entry
  // and on return); its slot of the ring is free again after.
  void convertUnlocked(std::unique_lock<std::mutex>& l, const piece& p, BgraScratch& scratch) {
    busy_++;
    target t = target_;
    l.unlock();
    convert(t, p, scratch);
    l.lock();
    pending_ &= ~slotBit(p.slot);
    busy_--;
  }

  void help() {
    BgraScratch scratch;
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      work_.wait(l, [this] { return stopping_ || !parts_.empty(); });
      if (stopping_) return;
      auto p = parts_.front();
      parts_.erase(parts_.begin());
      convertUnlocked(l, p, scratch);
      // finish waits for the last; a slot of the ring may be waited for at any piece.
      done_.notify_all();
    }
  }

  const int helpers_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable work_, done_;
  std::vector<piece> parts_;
  target target_;
  int busy_ = 0;
  uint64_t pending_ = 0;
  bool stopping_ = false;
};

// The rectangle grown to even corners (so that it covers whole 2x2 chroma blocks) and cut to
// a w x h picture.
area evenIn(area a, int w, int h) {
  int x0 = std::max(0, a.x) & ~1, y0 = std::max(0, a.y) & ~1;
  int x1 = std::min(w, (a.x + a.w + 1) & ~1), y1 = std::min(h, (a.y + a.h + 1) & ~1);
  return {x0, y0, x1 - x0, y1 - y0};
}

// The smallest rectangle around both.
area around(const area& a, const area& b) {
  int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  int x1 = std::max(a.x + a.w, b.x + b.w), y1 = std::max(a.y + a.h, b.y + b.h);
  return {x0, y0, x1 - x0, y1 - y0};
}

// What to grab for a set of damaged rectangles (already cut to the picture, even corners):
// bands of rows, each over the columns of its rectangles (all of them with wholeRows).
// Rectangles whose rows overlap or lie within kBandGap of each other share a band; more than
// kMaxBands bands become one. Bands cover disjoint rows.
std::vector<area> bandsOf(std::vector<area> rects, int width, bool wholeRows) {
  std::sort(rects.begin(), rects.end(), [](const area& a, const area& b) { return a.y < b.y; });
  std::vector<area> bands;
  for (auto& r : rects) {
    if (r.empty()) continue;
    if (!bands.empty() && r.y <= bands.back().y + bands.back().h + kBandGap) {
      bands.back() = around(bands.back(), r);
    } else {
      bands.push_back(r);
    }
  }
  if (bands.size() > kMaxBands) {
    area all = bands.front();
    for (auto& b : bands) all = around(all, b);
    bands = {all};
  }
  if (wholeRows)
    for (auto& b : bands) {
      b.x = 0;
      b.w = width;
    }
  return bands;
}

template <class T>
using reply = std::unique_ptr<T, decltype(&free)>;
template <class T>
reply<T> own(T* p) {
  return reply<T>(p, &free);
}

// A shared-memory segment attached to the X server.
struct shmSegment {
  xcb_connection_t* c = nullptr;
  xcb_shm_seg_t seg = 0;
  uint8_t* data = nullptr;
  size_t size = 0;

  bool make(xcb_connection_t* conn, size_t bytes) {
    release();
    int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return false;
    }
    c = conn;
    seg = xcb_generate_id(c);
    auto err = own(xcb_request_check(c, xcb_shm_attach_checked(c, seg, uint32_t(id), 0)));
    shmctl(id, IPC_RMID, nullptr);  // freed once both sides detach
    data = static_cast<uint8_t*>(p);
    size = bytes;
    if (err) {
      shmdt(data);
      data = nullptr;
      c = nullptr;
      return false;
    }
    return true;
  }

  void release() {
    if (c && !xcb_connection_has_error(c)) xcb_shm_detach(c, seg);
    if (data) shmdt(data);
    c = nullptr;
    data = nullptr;
    size = 0;
  }
  ~shmSegment() { release(); }
};

class x11Capture final : public ScreenCapture {
 public:
  explicit x11Capture(std::string display) : name_(std::move(display)) {}
  ~x11Capture() override { Close(); }

  std::vector<Display> Displays() override {
    if (!ensureLink()) return {};
    return X11Link::ToDisplays(link_.Monitors());
  }

  base::Error Open(uint32_t wanted, Display* shown) override {
    Close();
    if (!ensureLink()) return ErrNoDisplay;
    auto mons = link_.Monitors();
    auto* pick = choose(mons, wanted);
    if (!pick) return ErrNoDisplay;
    auto* s = link_.screen();
    if (s->root_depth != 24 && s->root_depth != 32) return ErrNoDisplay;
    mon_ = *pick;
    main_ = *X11Link::Main(mons);
    laidOut_ = none;  // the grab buffer is made with the first grab, for its layout
    wholeLaidOut_ = false;
    keptValid_ = false;
    inFlight_.clear();
    waiting_.clear();
    cursorGuess_ = {};
    open_ = true;
    failed_ = false;
    outW_ = outH_ = 0;
    keepAwake(true);
    watchDamage();
    Configure(1920, 60, true, &outW_, &outH_);
    next_ = {};
    grabbedAt_[0] = grabbedAt_[1] = {};
    if (shown)
      *shown = Display{mon_.id,        double(mon_.x - main_.x), double(mon_.y - main_.y),
                       double(mon_.w), double(mon_.h),           1};
    return {};
  }

  void Configure(int edge, int fps, bool cursor, int* w, int* h) override {
    int oldW = outW_, oldH = outH_;
    ScaledSize(mon_.w, mon_.h, edge, &outW_, &outH_);
    if (outW_ != oldW || outH_ != oldH || cursor != cursor_) dirty_ = true;
    fps_ = std::clamp(fps, 1, kMaxFps);
    cursor_ = cursor;
    if (w) *w = outW_;
    if (h) *h = outH_;
  }

  int Wait(base::Duration wait, int* w, int* h) override {
    if (!open_ || failed_) return -1;
    auto interval = std::chrono::duration_cast<base::Duration>(std::chrono::seconds(1)) / fps_;
    auto now = std::chrono::steady_clock::now();
    auto deadline = now + wait;
    // Pictures come at most fps times a second on average: next_ is when the next one is due
    // on an even pace. With damage reports the screen is grabbed as soon as it changed, up to
    // two intervals ahead of that pace but never the third within one interval, so a change
    // is not held back to a frame phase of its own; a screen that did not change is not
    // grabbed again. The margin matters for a client that draws at exactly fps: after a late
    // grab (a wait called late, or two grabs within an interval) the pace lies up to an
    // interval ahead of the client's next picture, and with a margin of one interval only,
    // every later picture would wait that phase after its damage for as long as the client
    // keeps the rate. Without damage reports every wait grabs, at the even pace.
    bool onChange = damage_ && onlyChanged_;
    auto allowed = next_;
    if (onChange) {
      allowed = next_ - 2 * interval;
      if (grabbedAt_[1] != std::chrono::steady_clock::time_point{})
        allowed = std::max(allowed, grabbedAt_[1] + interval);
    }
    if (now < allowed) {
      if (allowed > deadline) {
        std::this_thread::sleep_until(deadline);
        return 0;
      }
      std::this_thread::sleep_until(allowed);
    }
    if (onChange && !changed(deadline)) return 0;
    now = std::chrono::steady_clock::now();
    // Keep an even pace. Taking pictures on change, the pace never falls behind now; taking
    // one at every wait, a wait a little late keeps the pace (after a pause of more than an
    // interval it starts again from now).
    if (onChange) {
      next_ = std::max(next_, now) + interval;
      grabbedAt_[1] = grabbedAt_[0];
      grabbedAt_[0] = now;
    } else {
      next_ = (now - next_ < interval) ? next_ + interval : now + interval;
    }
    if (!grab()) {
      failed_ = true;
      return -1;
    }
    keepAwake(false);
    takenW_ = outW_;
    takenH_ = outH_;
    taken_ = true;
    if (w) *w = takenW_;
    if (h) *h = takenH_;
    return 1;
  }

  // At the screen's own size its NV12 form is kept from picture to picture, without the
  // cursor: only the damaged parts are grabbed again (each packed at its own width into the
  // grab buffer) and converted into it as soon as they are in, on helper threads while the
  // next comes; what they do not cover is copied out of it while the server still copies the
  // first. The cursor is drawn over a grab of its own rectangle and converted into the picture
  // alone. A scaled picture is made from the whole grabbed screen, laid out as on the screen,
  // with the cursor drawn in and its pixels put back after.
  void Copy(uint8_t* y, uint8_t* uv) override {
    if (!taken_) return;
    taken_ = false;
    auto* c = link_.conn();
    uint8_t* src = buffer();
    int sw = mon_.w, sh = mon_.h;
    bool wantCursor = cursor_ && xfixes();
    xcb_xfixes_get_cursor_image_cookie_t cursorAsked{};
    if (wantCursor) cursorAsked = xcb_xfixes_get_cursor_image(c);
    xcb_flush(c);
    if (takenW_ != sw || takenH_ != sh) {
      receiveAll();
      area cur;
      if (wantCursor) {
        auto r = own(xcb_xfixes_get_cursor_image_reply(c, cursorAsked, nullptr));
        if (r) cur = drawCursor(r.get(), src, sw * 4, area{0, 0, sw, sh}, true);
      }
      BgraToNV12(src, sw, sh, takenW_, takenH_, y, uv, nv12_);
      if (!cur.empty()) putBackUnderCursor(src, sw * 4, cur);
      return;
    }
    int e = sw;  // even: the picture is at the screen's size and its sides are even
    uint8_t* ky = kept_.data();
    uint8_t* kuv = ky + size_t(e) * sh;
    // What this grab does not cover comes from the kept screen: per pair of rows, the columns
    // the grab covers ([0, 0): none).
    cover_.assign(size_t(sh / 2), {0, 0});
    auto covers = [&](const piece& p) {
      for (int r = p.r.y / 2; r < (p.r.y + p.r.h) / 2; r++)
        cover_[size_t(r)] = {p.r.x, p.r.x + p.r.w};
    };
    for (auto& f : inFlight_)
      if (!f.cursor) covers(f.p);
    for (auto& p : waiting_) covers(p);
    auto out = [&](size_t at, size_t n) { std::memcpy(y + at, ky + at, n); };
    auto outUV = [&](size_t at, size_t n) { std::memcpy(uv + at, kuv + at, n); };
    for (size_t i = 0; i < cover_.size();) {
      size_t k = i;
      while (k < cover_.size() && cover_[k] == cover_[i]) k++;
      auto [x0, x1] = cover_[i];
      int y0 = int(i) * 2, y1 = int(k) * 2;
      if (x0 == x1) {
        out(size_t(y0) * e, size_t(y1 - y0) * e);
        outUV(size_t(i) * e, (k - i) * e);
      } else if (x0 > 0 || x1 < e) {
        for (int r = y0; r < y1; r++) {
          out(size_t(r) * e, size_t(x0));
          out(size_t(r) * e + size_t(x1), size_t(e - x1));
        }
        for (size_t r = i; r < k; r++) {
          outUV(r * e, size_t(x0));
          outUV(r * e + size_t(x1), size_t(e - x1));
        }
      }
      i = k;
    }
    grabbing underGrab;
    const grabbing* under = takeAll({src, e, ky, kuv, y, uv}, &underGrab) ? &underGrab : nullptr;
    takePointer();
    if (wantCursor) {
      auto r = own(xcb_xfixes_get_cursor_image_reply(c, cursorAsked, nullptr));
      area cur = r ? cursorRect(r.get()) : area{};
      area even = evenIn(cur, sw, sh);
      piece view;
      bool have = false;
      if (!even.empty() && under && under->p.r.contains(even)) {
        view = under->p;
        have = true;
      } else if (!even.empty() && size_t(even.w) * even.h * 4 <= kCursorRoom) {
        // Not where it was: its rectangle is grabbed now.
        grabbing g = ask(piece{even, cursorOffset(), even.w * 4});
        g.cursor = true;
        xcb_flush(c);
        have = receive(g);
        view = g.p;
      }
      if (have) {
        drawCursor(r.get(), src + view.off, view.stride, view.r, false);
        BgraBlockToNV12(src + view.off + size_t(even.y - view.r.y) * view.stride +
                            size_t(even.x - view.r.x) * 4,
                        view.stride, even.x, even.y, even.w, even.h, y, uv, e, nv12_);
      }
      // Where to grab it with the next picture.
      area guess = evenIn(area{cur.x - kCursorMargin, cur.y - kCursorMargin,
                               cur.w + 2 * kCursorMargin, cur.h + 2 * kCursorMargin},
                          sw, sh);
      if (size_t(guess.w) * guess.h * 4 > kCursorRoom) guess = even;
      cursorGuess_ = !cur.empty() && size_t(guess.w) * guess.h * 4 <= kCursorRoom ? guess : area{};
    } else {
      cursorGuess_ = {};
    }
  }

  bool Stale(uint32_t wanted) override {
    if (!open_) return true;
    if (!link_.Alive()) return true;
    auto mons = link_.Monitors();
    auto* pick = choose(mons, wanted);
    return !pick || !(*pick == mon_) || !(*X11Link::Main(mons) == main_);
  }

  void OnlyChanged(bool on) override { onlyChanged_ = on; }

  void Close() override {
    if (damage_ && link_.Alive()) {
      xcb_damage_destroy(link_.conn(), damage_);
      xcb_flush(link_.conn());
    }
    waiting_.clear();
    receiveAll();
    takePointer();
    damage_ = 0;
    damaged_.clear();
    seg_.release();
    std::vector<uint8_t>().swap(frame_);
    laidOut_ = none;
    open_ = false;
    taken_ = false;
  }

  bool CursorAt(int* x, int* y) override {
    if (!ensureLink()) return false;
    auto r = own(xcb_query_pointer_reply(link_.conn(),
                                         xcb_query_pointer(link_.conn(), link_.root()), nullptr));
    if (!r) return false;
    auto* main = mainMonitor();
    *x = r->root_x - (main ? main->x : 0);
    *y = r->root_y - (main ? main->y : 0);
    return true;
  }

  bool CursorShape(uint8_t* rgba, size_t capacity, int edge, CursorImage* out) override {
    if (!ensureLink() || !xfixes()) return false;
    auto r = own(xcb_xfixes_get_cursor_image_reply(
        link_.conn(), xcb_xfixes_get_cursor_image(link_.conn()), nullptr));
    if (!r) return false;
    int w = r->width, h = r->height;
    if (w < 1 || h < 1 || w > 256 || h > 256) return false;
    double s = std::min(double(edge) / std::max(w, h), 3.0);
    int pw = std::max(1, int(w * s)), ph = std::max(1, int(h * s));
    if (size_t(pw) * ph * 4 > capacity) return false;
    // XFixes gives premultiplied ARGB words: bytes B,G,R,A in memory, libyuv's "ARGB".
    const uint8_t* px =
        reinterpret_cast<const uint8_t*>(xcb_xfixes_get_cursor_image_cursor_image(r.get()));
    std::vector<uint8_t> scaled;
    if (pw != w || ph != h) {
      scaled.resize(size_t(pw) * ph * 4);
      libyuv::ARGBScale(px, w * 4, w, h, scaled.data(), pw * 4, pw, ph, libyuv::kFilterBilinear);
      px = scaled.data();
    }
    libyuv::ARGBToABGR(px, pw * 4, rgba, pw * 4, pw, ph);  // to bytes R,G,B,A
    *out = CursorImage{pw,
                       ph,
                       double(w),
                       double(h),
                       double(std::max<int>(r->xhot, 0)),
                       double(std::max<int>(r->yhot, 0))};
    return true;
  }

 private:
  // Asks for damage reports on the root window: an event for each rectangle the damaged region
  // grows by, so that the rectangles to grab are known without asking the server for the
  // region. Only new area is reported until the next grab empties the region, so while no
  // picture is taken the reports waiting to be read stay bounded by the screen, however
  // often a client draws over the same place. Without the extension every wait grabs.
  void watchDamage() {
    damage_ = 0;
    dirty_ = true;
    auto* c = link_.conn();
    auto* ext = xcb_get_extension_data(c, &xcb_damage_id);
    if (!ext || !ext->present) return;
    auto v = own(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    if (!v) return;
    damageEvent_ = ext->first_event + XCB_DAMAGE_NOTIFY;
    auto id = xcb_generate_id(c);
    if (own(xcb_request_check(c,
                              xcb_damage_create_checked(c, id, link_.root(),
                                                        XCB_DAMAGE_REPORT_LEVEL_DELTA_RECTANGLES))))
      return;
    damage_ = id;
    damaged_.clear();
  }

  // Takes the queued events; a damage report marks the screen changed, and its rectangle (cut
  // to the monitor) is kept for the next grab. Past kMaxDamaged rectangles they are kept as one
  // around them all.
  void drainDamage() {
    auto* c = link_.conn();
    while (auto* e = xcb_poll_for_event(c)) {
      if ((e->response_type & 0x7f) == damageEvent_) {
        dirty_ = true;
        auto* d = reinterpret_cast<xcb_damage_notify_event_t*>(e);
        int x0 = std::max(0, d->area.x - mon_.x), y0 = std::max(0, d->area.y - mon_.y);
        int x1 = std::min(mon_.w, d->area.x + d->area.width - mon_.x);
        int y1 = std::min(mon_.h, d->area.y + d->area.height - mon_.y);
        if (x1 > x0 && y1 > y0) damaged_.push_back(area{x0, y0, x1 - x0, y1 - y0});
        if (damaged_.size() > kMaxDamaged) {
          area all = damaged_.front();
          for (auto& r : damaged_) {
            int ax1 = std::max(all.x + all.w, r.x + r.w), ay1 = std::max(all.y + all.h, r.y + r.h);
            all.x = std::min(all.x, r.x);
            all.y = std::min(all.y, r.y);
            all.w = ax1 - all.x;
            all.h = ay1 - all.y;
          }
          damaged_ = {all};
        }
      }
      free(e);
    }
  }

  // Reads the pointer asked for with the last grab.
  void takePointer() {
    if (!pointerAsked_) return;
    pointerAsked_ = false;
    if (auto r = own(xcb_query_pointer_reply(link_.conn(), pointer_, nullptr))) {
      grabX_ = r->root_x;
      grabY_ = r->root_y;
    }
  }

  bool pointerAt(int* x, int* y) {
    auto r = own(xcb_query_pointer_reply(link_.conn(),
                                         xcb_query_pointer(link_.conn(), link_.root()), nullptr));
    if (!r) return false;
    *x = r->root_x;
    *y = r->root_y;
    return true;
  }

  // Waits until the screen changed since the last grab (true) or the deadline passed. With
  // the cursor drawn into the pictures a pointer move counts as a change; the pointer is
  // looked at once a frame interval.
  bool changed(std::chrono::steady_clock::time_point deadline) {
    auto* c = link_.conn();
    auto interval = std::chrono::duration_cast<base::Duration>(std::chrono::seconds(1)) / fps_;
    takePointer();
    for (;;) {
      xcb_flush(c);
      drainDamage();
      if (xcb_connection_has_error(c)) return true;  // the grab reports the failure
      if (dirty_) return true;
      if (cursor_) {
        int x = 0, y = 0;
        if (pointerAt(&x, &y) && (x != grabX_ || y != grabY_)) return true;
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      auto until = cursor_ ? std::min(deadline, now + interval) : deadline;
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
      pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
      poll(&fd, 1, int(std::min<int64_t>(ms, 1000)));
    }
  }

  bool ensureLink() {
    if (link_.Alive()) return true;
    open_ = false;
    taken_ = false;
    inFlight_.clear();  // their replies would be looked for on the new connection
    waiting_.clear();
    laidOut_ = none;
    pointerAsked_ = false;
    useShm_ = true;
    xfixes_ = -1;
    if (!link_.Connect(name_)) return false;
    auto* q =
        own(xcb_shm_query_version_reply(link_.conn(), xcb_shm_query_version(link_.conn()), nullptr))
            .release();
    useShm_ = q != nullptr;
    free(q);
    return true;
  }

  bool xfixes() {
    if (xfixes_ < 0) {
      auto r = own(xcb_xfixes_query_version_reply(
          link_.conn(), xcb_xfixes_query_version(link_.conn(), 4, 0), nullptr));
      xfixes_ = r ? 1 : 0;
    }
    return xfixes_ == 1;
  }

  void keepAwake(bool now) {
    auto t = std::chrono::steady_clock::now();
    if (!now && t - awakeAt_ < kAwakeEvery) return;
    awakeAt_ = t;
    xcb_force_screen_saver(link_.conn(), XCB_SCREEN_SAVER_RESET);
    xcb_flush(link_.conn());
  }

  const X11Monitor* choose(const std::vector<X11Monitor>& mons, uint32_t wanted) {
    if (wanted != 0)
      for (auto& m : mons)
        if (m.id == wanted) return &m;
    return X11Link::Main(mons);
  }

  const X11Monitor* mainMonitor() {
    if (open_) return &main_;
    cachedMons_ = link_.Monitors();
    return X11Link::Main(cachedMons_);
  }

  // The grab buffer. Laid out, it holds the screen's pixels at their place; as a ring, the
  // ring's slots and behind them kCursorRoom for the rectangle under the cursor.
  uint8_t* buffer() { return useShm_ ? seg_.data : frame_.data(); }
  size_t slotBytes() const { return size_t(kRingRows) * mon_.w * 4; }
  size_t cursorOffset() const { return size_t(slots_) * slotBytes(); }

  // Makes the grab buffer for the layout a grab needs, if it is not that already; nothing may
  // be on the way into it. Without a segment the buffer is this process's own.
  void layOut(bool ring) {
    layout want = ring ? asRing : asScreen;
    if (laidOut_ == want) return;
    slots_ = ring ? std::min(kRingParts, (mon_.h + kRingRows - 1) / kRingRows) : 0;
    slotsFree_ = (uint64_t(1) << slots_) - 1;
    handed_ = 0;
    wholeLaidOut_ = false;
    size_t bytes = ring ? cursorOffset() + kCursorRoom : size_t(mon_.w) * mon_.h * 4;
    seg_.release();
    if (useShm_ && !seg_.make(link_.conn(), bytes)) useShm_ = false;
    if (useShm_) {
      std::vector<uint8_t>().swap(frame_);
    } else {
      std::vector<uint8_t>(bytes).swap(frame_);
    }
    laidOut_ = want;
  }

  // Asks for the pieces waiting for room, as long as the ring has free slots.
  void askWaiting() {
    size_t n = 0;
    for (; n < waiting_.size() && slotsFree_ != 0; n++) {
      int slot = __builtin_ctzll(slotsFree_);
      slotsFree_ &= ~partConverter::slotBit(slot);
      piece p = waiting_[n];
      p.slot = slot;
      p.off = size_t(slot) * slotBytes();
      p.stride = p.r.w * 4;
      inFlight_.push_back(ask(p));
    }
    if (n == 0) return;
    waiting_.erase(waiting_.begin(), waiting_.begin() + long(n));
    xcb_flush(link_.conn());
  }

  // Gives the slots whose pieces are converted back to the ring; with wait, waits for one
  // when none is done yet.
  void reclaim(bool wait) {
    if (!handed_) return;
    uint64_t done = handed_ & ~converter_.pending();
    if (!done && wait) {
      converter_.waitOne(handed_, nv12_);
      done = handed_ & ~converter_.pending();
    }
    slotsFree_ |= done;
    handed_ &= ~done;
  }

  // Grabs what changed since the last grab: with damage reports the bands that were damaged,
  // otherwise (and for the first grab, and now and then) all of it. At the screen's own size
  // a band covers only its rectangles' columns, and the bands are packed one after the other
  // into the grab buffer; for a scaled picture they span whole rows at their place on the
  // screen, so that the buffer holds the whole screen. The requests go out at once; their
  // replies are read by Copy (or the next grab).
  bool grab() {
    auto* c = link_.conn();
    receiveAll();
    if (xcb_connection_has_error(c)) return false;
    auto now = std::chrono::steady_clock::now();
    takePointer();
    // Packed parts need the kept screen, rows at their place the whole screen laid out: a
    // change between the two starts from a whole grab.
    bool packed = outW_ == mon_.w && outH_ == mon_.h, anew = false;
    layOut(packed);
    if (packed && !keptValid_) {
      // The whole grab below is converted into it before anything reads it.
      kept_.resize(size_t(mon_.w) * mon_.h + size_t(mon_.w) * (mon_.h / 2));
      keptValid_ = true;
      anew = true;
    } else if (!packed) {
      keptValid_ = false;
      anew = !wholeLaidOut_;
    }
    bool whole = anew || !damage_ || now - wholeAt_ >= kWholeEvery;
    std::vector<area> bands;
    if (damage_) {
      // The rectangles reported so far are grabbed, and the server's region is emptied ahead
      // of the grab's requests: damage from here on makes the next picture. A report the
      // server sent before it emptied the region and that is not read yet comes with the next
      // drain, so its rows are grabbed again then; nothing waits for an answer here. The
      // pointer is asked for with the grab and read once the rows are in.
      drainDamage();
      xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE);
      if (!whole) {
        for (auto& d : damaged_) d = evenIn(d, mon_.w, mon_.h);
        bands = bandsOf(std::move(damaged_), mon_.w, !packed);
      }
      damaged_.clear();
      dirty_ = false;
      if (cursor_) {
        pointer_ = xcb_query_pointer(c, link_.root());
        pointerAsked_ = true;
      }
    }
    if (whole) {
      bands = {area{0, 0, mon_.w, mon_.h}};
      wholeAt_ = now;
      wholeLaidOut_ = true;
    } else if (packed) {
      wholeLaidOut_ = false;
    }
    // Several requests do not make one atomic grab: a client drawing between two of them shows
    // half a frame until the next picture, which its damage brings at once. Packed, the parts
    // take the ring's slots as they free; laid out, all go out at once.
    for (auto& b : bands) {
      int rows = packed ? kRingRows : kPartRows;
      for (int y0 = b.y; y0 < b.y + b.h; y0 += rows) {
        area part{b.x, y0, b.w, std::min(rows, b.y + b.h - y0)};
        if (packed)
          waiting_.push_back(piece{part, 0, 0, -1});
        else
          inFlight_.push_back(ask(piece{part, size_t(y0) * mon_.w * 4, part.w * 4, -1}));
      }
    }
    askWaiting();
    if (packed && cursor_ && !cursorGuess_.empty() && xfixes()) {
      grabbing g = ask(piece{cursorGuess_, cursorOffset(), cursorGuess_.w * 4});
      g.cursor = true;
      inFlight_.push_back(g);
    }
    xcb_flush(c);
    return !xcb_connection_has_error(c);
  }

  // A grab of a rectangle into the grab buffer, asked and not yet received. The rectangle
  // under the cursor is no part of the kept screen.
  struct grabbing {
    piece p;
    bool cursor = false;
    xcb_shm_get_image_cookie_t shm{};
    xcb_get_image_cookie_t plain{};
  };

  grabbing ask(const piece& p) {
    auto* c = link_.conn();
    grabbing g{p, false, {}, {}};
    int16_t x = int16_t(mon_.x + p.r.x), y = int16_t(mon_.y + p.r.y);
    if (useShm_) {
      g.shm = xcb_shm_get_image(c, link_.root(), x, y, uint16_t(p.r.w), uint16_t(p.r.h), ~0u,
                                XCB_IMAGE_FORMAT_Z_PIXMAP, seg_.seg, uint32_t(p.off));
    } else {
      g.plain = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, link_.root(), x, y, uint16_t(p.r.w),
                              uint16_t(p.r.h), ~0u);
    }
    return g;
  }

  // Waits for a grab's pixels to be in the grab buffer; false when the server did not give
  // them.
  bool receive(const grabbing& g) {
    auto* c = link_.conn();
    if (useShm_) return own(xcb_shm_get_image_reply(c, g.shm, nullptr)) != nullptr;
    auto r = own(xcb_get_image_reply(c, g.plain, nullptr));
    size_t row = size_t(g.p.r.w) * 4, want = row * size_t(g.p.r.h);
    if (!r || size_t(xcb_get_image_data_length(r.get())) < want) return false;
    const uint8_t* from = xcb_get_image_data(r.get());
    for (int j = 0; j < g.p.r.h; j++)
      std::memcpy(frame_.data() + g.p.off + size_t(j) * g.p.stride, from + size_t(j) * row, row);
    return true;
  }

  // Receives every grab on the way and asks for the pieces waiting for room in the ring as its
  // slots free. While the kept screen is kept, each piece is converted into it (and copied to
  // the picture t names) as soon as it is in, on the helper threads. True when the rectangle
  // under the cursor came, into *under.
  bool takeAll(const partConverter::target& t, grabbing* under) {
    bool got = false;
    converter_.begin(t);
    for (size_t i = 0;;) {
      reclaim(false);
      askWaiting();
      if (i == inFlight_.size()) {
        if (waiting_.empty()) break;
        reclaim(true);
        continue;
      }
      grabbing g = inFlight_[i++];
      if (!receive(g)) {
        failed_ = true;
        slotsFree_ |= partConverter::slotBit(g.p.slot);
        continue;
      }
      if (g.cursor) {
        *under = g;
        got = true;
      } else if (keptValid_) {
        converter_.add(g.p, nv12_);
        handed_ |= partConverter::slotBit(g.p.slot);
        continue;
      }
      slotsFree_ |= partConverter::slotBit(g.p.slot);
    }
    converter_.finish(nv12_);
    slotsFree_ |= handed_;
    handed_ = 0;
    inFlight_.clear();
    return got;
  }

  // Receives every grab on the way, converting what they brought into the kept screen while
  // it is kept, before a later grab can take its place in the buffer.
  void receiveAll() {
    if (inFlight_.empty() && waiting_.empty()) return;
    grabbing under;
    partConverter::target t{buffer(), mon_.w, nullptr, nullptr, nullptr, nullptr};
    if (keptValid_) {
      t.ky = kept_.data();
      t.kuv = t.ky + size_t(mon_.w) * mon_.h;
    }
    takeAll(t, &under);
  }

  // The rectangle the cursor covers on the monitor, cut to it.
  area cursorRect(const xcb_xfixes_get_cursor_image_reply_t* r) const {
    int x0 = r->x - r->xhot - mon_.x, y0 = r->y - r->yhot - mon_.y;
    area a{std::max(0, x0), std::max(0, y0), 0, 0};
    a.w = std::min(mon_.w, x0 + int(r->width)) - a.x;
    a.h = std::min(mon_.h, y0 + int(r->height)) - a.y;
    return a.empty() ? area{} : a;
  }

  // Composites the cursor (premultiplied ARGB, as asked) over grabbed pixels: px holds the
  // rectangle view of the monitor, stride bytes a row. With keep, the pixels it covers are
  // kept in under_ to be put back. The rectangle it covers within view (empty: none).
  area drawCursor(const xcb_xfixes_get_cursor_image_reply_t* r, uint8_t* px, int stride,
                  const area& view, bool keep) {
    const uint32_t* img = xcb_xfixes_get_cursor_image_cursor_image(r);
    int x0 = r->x - r->xhot - mon_.x, y0 = r->y - r->yhot - mon_.y;
    area cover{std::max(view.x, x0), std::max(view.y, y0), 0, 0};
    cover.w = std::min(view.x + view.w, x0 + int(r->width)) - cover.x;
    cover.h = std::min(view.y + view.h, y0 + int(r->height)) - cover.y;
    if (cover.empty()) return {};
    auto at = [&](int x, int y) {
      return px + size_t(y - view.y) * stride + size_t(x - view.x) * 4;
    };
    if (keep) {
      under_.resize(size_t(cover.w) * cover.h * 4);
      for (int j = 0; j < cover.h; j++)
        std::memcpy(under_.data() + size_t(j) * cover.w * 4, at(cover.x, cover.y + j),
                    size_t(cover.w) * 4);
    }
    for (int y = cover.y; y < cover.y + cover.h; y++) {
      for (int x = cover.x; x < cover.x + cover.w; x++) {
        uint32_t s = img[(y - y0) * r->width + (x - x0)];
        uint32_t a = s >> 24;
        if (a == 0) continue;
        uint8_t* d = at(x, y);
        for (int k = 0; k < 3; k++) {
          uint32_t sc = (s >> (8 * k)) & 0xFF;
          d[k] = uint8_t(std::min<uint32_t>(255, sc + d[k] * (255 - a) / 255));
        }
      }
    }
    return cover;
  }

  // Puts back the pixels drawCursor kept (px: the whole screen, stride bytes a row).
  void putBackUnderCursor(uint8_t* px, int stride, const area& cover) {
    for (int j = 0; j < cover.h; j++)
      std::memcpy(px + size_t(cover.y + j) * stride + size_t(cover.x) * 4,
                  under_.data() + size_t(j) * cover.w * 4, size_t(cover.w) * 4);
  }

  std::string name_;
  X11Link link_;
  bool useShm_ = true;
  int xfixes_ = -1;
  shmSegment seg_;
  std::vector<uint8_t> frame_;
  BgraScratch nv12_;
  partConverter converter_{convertHelpers()};
  bool wholeLaidOut_ = false;               // the grab buffer holds the whole screen at its place
  std::vector<uint8_t> kept_;               // the screen as NV12 at its own size, no cursor...
  bool keptValid_ = false;                  // ...kept up to date with every grab received
  std::vector<std::pair<int, int>> cover_;  // per pair of rows, the columns a grab covers
  std::vector<grabbing> inFlight_;          // grabs asked, not received
  std::vector<piece> waiting_;              // parts of the grab waiting for a slot of the ring
  enum layout { none, asRing, asScreen };
  layout laidOut_ = none;       // how the grab buffer is made
  int slots_ = 0;               // of the ring
  uint64_t slotsFree_ = 0;      // the ring's slots nothing is asked into
  uint64_t handed_ = 0;         // slots whose pieces are being converted
  area cursorGuess_;            // where to grab the cursor's rectangle
  std::vector<uint8_t> under_;  // the pixels under the drawn cursor
  std::chrono::steady_clock::time_point wholeAt_{};
  std::vector<area> damaged_;             // reported since the last grab, in the monitor's pixels
  xcb_query_pointer_cookie_t pointer_{};  // asked for with the last grab...
  bool pointerAsked_ = false;             // ...and not read yet
  X11Monitor mon_, main_;
  std::vector<X11Monitor> cachedMons_;
  bool open_ = false, failed_ = false, cursor_ = true, taken_ = false;
  int outW_ = 0, outH_ = 0, takenW_ = 0, takenH_ = 0, fps_ = 60;
  std::chrono::steady_clock::time_point next_{}, awakeAt_{};
  std::chrono::steady_clock::time_point grabbedAt_[2] = {};  // the last two grabs on change
  xcb_damage_damage_t damage_ = 0;  // 0: no damage reports; every wait grabs
  uint8_t damageEvent_ = 0;
  bool onlyChanged_ = false;
  bool dirty_ = true;            // the screen changed since the last grab
  int grabX_ = -1, grabY_ = -1;  // the pointer at the last grab
};

}  // namespace

std::unique_ptr<ScreenCapture> NewX11ScreenCapture(const std::string& display) {
  return std::make_unique<x11Capture>(display);
}

}  // namespace platform
