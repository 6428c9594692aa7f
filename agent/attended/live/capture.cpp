/*
 * Turns a platform capture into pooled NV12 pictures and keeps that capture going when it fails or
 * goes stale. Each request for a picture runs its upkeep in a fixed order: stale check, reopen,
 * configure, wait, size check, copy. Zeroing the stored edge is how the other steps ask for a new
 * configuration. Cursor reading has its own timer and depends on the display geometry stored at
 * the last open.
 */
#include "agent/attended/live/capture.h"

#include <zlib.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "base/bytes.h"

namespace attended {
namespace {

// Timing of the capture's upkeep.
constexpr auto staleEvery = std::chrono::seconds(1);
constexpr auto lostFor = std::chrono::seconds(20);
constexpr auto reopenPause = std::chrono::milliseconds(300);
constexpr auto settle = std::chrono::milliseconds(500);
constexpr int wrongSizeTries = 4;
constexpr auto shapeEvery = std::chrono::milliseconds(100);
constexpr int cursorEdge = 384;
constexpr size_t cursorPNGLimit = 61433;
constexpr size_t maxScreenList = 16;

// Cuts a rectangle to whole points and normalises it.
void normalise(const platform::Display& d, point* corner, point* size) {
  // Truncation goes toward zero, so -0.5 becomes 0. A negative extent is flipped: x 100 with w -40
  // gives corner 60 and size 40.
  int x = int(std::trunc(d.x)), y = int(std::trunc(d.y));
  int w = int(std::trunc(d.w)), h = int(std::trunc(d.h));
  *corner = {std::min(x, x + w), std::min(y, y + h)};
  *size = {std::abs(w), std::abs(h)};
}

// The length counts the data alone while the CRC covers type and data, so start is taken after the
// length is written.
void chunk(base::Bytes& out, const char* type, base::ByteView data) {
  base::AppendU32(out, uint32_t(data.size()));
  size_t start = out.size();
  base::AppendBytes(out, std::string_view(type, 4));
  base::AppendBytes(out, data);
  uLong crc = crc32(0, out.data() + start, uInt(out.size() - start));
  base::AppendU32(out, uint32_t(crc));
}

}  // namespace

bool valid(const rawPicture& p) {
  if (p.w < 16 || p.w > 4096 || p.h < 16 || p.h > 4096 || p.yRow < p.w) return false;
  // The last row needs only its visible bytes, not a full stride: 33 x 17 with yRow 34 needs 33 +
  // 34 * 16 = 577 bytes.
  if (p.y.size() < size_t(p.w) + size_t(p.yRow) * (p.h - 1)) return false;
  size_t c = size_t(p.w + 1) / 2, r = size_t(p.h + 1) / 2;
  if (!p.uv.empty()) {
    return size_t(p.cRow) >= 2 * c && p.uv.size() >= 2 * c + size_t(p.cRow) * (r - 1);
  }
  return size_t(p.cRow) >= c && p.u.size() >= c + size_t(p.cRow) * (r - 1) &&
         p.v.size() >= c + size_t(p.cRow) * (r - 1);
}

namespace {
// Free buffers the pool keeps for later pictures: the host holds one picture for repeats, one
// waits for the encoder and one is being encoded while the next is captured.
constexpr size_t keptBuffers = 4;
}  // namespace

picturePool::picturePool() : s_(std::make_shared<state>()) {}

std::unique_ptr<picturePool::slot> picturePool::take() {
  std::unique_ptr<slot> s;
  {
    std::lock_guard<std::mutex> l(s_->mu);
    if (!s_->free.empty()) {
      s = std::move(s_->free.back());
      s_->free.pop_back();
    }
    s_->held++;
  }
  // Allocated outside the lock so that other threads needn't wait for it. A reused slot still has
  // its old buffer and views, which make and copy reset.
  if (!s) s = std::make_unique<slot>();
  return s;
}

// The result points at the picture, but its deleter owns the whole slot and returns it to the free
// list. The deleter holds the shared state rather than the pool, which lets pictures outlive the
// pool.
std::shared_ptr<const rawPicture> picturePool::hand(std::unique_ptr<slot> s) {
  slot* raw = s.release();
  return std::shared_ptr<const rawPicture>(&raw->pic, [st = s_, raw](const rawPicture*) {
    // Declared before the lock, so a slot the full free list can't take is freed after unlocking.
    std::unique_ptr<slot> back(raw);
    std::lock_guard<std::mutex> l(st->mu);
    st->held--;
    if (st->free.size() < keptBuffers) st->free.push_back(std::move(back));
  });
}

std::shared_ptr<const rawPicture> picturePool::make(int w, int h, uint8_t** y, uint8_t** uv) {
  auto s = take();
  // For 33 x 17 the rows are 34 bytes: 34 * 17 = 578 for luma and 34 * 9 = 306 for chroma.
  size_t e = size_t(w + 1) & ~size_t(1), ySize = e * size_t(h);
  // Must come before the views and out-pointers are taken, because growing can move the buffer.
  s->buf.resize(ySize + e * size_t((h + 1) / 2));
  rawPicture& p = s->pic;
  p = rawPicture{};
  p.w = w;
  p.h = h;
  p.yRow = p.cRow = int(e);
  p.y = base::ByteView(s->buf.data(), ySize);
  p.uv = base::ByteView(s->buf.data() + ySize, s->buf.size() - ySize);
  *y = s->buf.data();
  *uv = s->buf.data() + ySize;
  return hand(std::move(s));
}

std::shared_ptr<const rawPicture> picturePool::copy(const rawPicture& src) {
  auto s = take();
  size_t c = size_t(src.w + 1) / 2, r = size_t(src.h + 1) / 2, w = size_t(src.w);
  bool nv12 = !src.uv.empty();
  size_t ySize = w * size_t(src.h), cSize = nv12 ? 2 * c * r : c * r;
  s->buf.resize(ySize + (nv12 ? cSize : 2 * cSize));
  uint8_t* at = s->buf.data();
  // Copies the visible bytes of each row and moves at past the plane, so planes lie end to end. No
  // sizes are checked here: src has to satisfy valid.
  auto plane = [&](base::ByteView from, size_t rowBytes, size_t stride, size_t rows) {
    base::ByteView v(at, rowBytes * rows);
    for (size_t i = 0; i < rows; i++)
      std::memcpy(at + i * rowBytes, from.data() + i * stride, rowBytes);
    at += rowBytes * rows;
    return v;
  };
  rawPicture& p = s->pic;
  // Clears the views of the slot's last picture; a leftover uv would make an I420 copy read as
  // NV12.
  p = rawPicture{};
  p.w = src.w;
  p.h = src.h;
  p.yRow = src.w;
  p.y = plane(src.y, w, size_t(src.yRow), size_t(src.h));
  if (nv12) {
    p.cRow = int(2 * c);
    p.uv = plane(src.uv, 2 * c, size_t(src.cRow), r);
  } else {
    p.cRow = int(c);
    p.u = plane(src.u, c, size_t(src.cRow), r);
    p.v = plane(src.v, c, size_t(src.cRow), r);
  }
  return hand(std::move(s));
}

int picturePool::held() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->held;
}

base::Bytes encodePNG(const uint8_t* rgba, int w, int h) {
  base::Bytes raw;
  raw.reserve(size_t(h) * (size_t(w) * 4 + 1));
  for (int y = 0; y < h; y++) {
    raw.push_back(0);  // no filter
    raw.insert(raw.end(), rgba + size_t(y) * w * 4, rgba + size_t(y + 1) * w * 4);
  }
  uLongf zlen = compressBound(uLong(raw.size()));
  base::Bytes z(zlen);
  // zlen goes in as the capacity and comes back as the bytes used, hence the resize.
  if (compress2(z.data(), &zlen, raw.data(), uLong(raw.size()), 6) != Z_OK) return {};
  z.resize(zlen);
  base::Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  base::Bytes ihdr;
  base::AppendU32(ihdr, uint32_t(w));
  base::AppendU32(ihdr, uint32_t(h));
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", {});
  return out;
}

liveCapture::liveCapture(std::shared_ptr<platform::ScreenCapture> cap, base::Clock& clock)
    : cap_(std::move(cap)), clock_(clock) {}

liveCapture::~liveCapture() { close(); }

bool liveCapture::open() {
  platform::Display d;
  if (!cap_) return false;
  cap_->OnlyChanged(true);  // an unchanged screen brings no new picture
  if (cap_->Open(wanted_, &d)) return false;
  isOpen_ = true;
  listed_ = false;
  // The platform may show another display than the wanted one, so this takes what it reports and
  // leaves wanted_ for later reopens.
  shown_ = d.id;
  normalise(d, &corner_, &size_);
  // Makes the next sharedPicture configure the newly opened capture.
  edge_ = fps_ = 0;
  return true;
}

// May be called repeatedly, as isOpen_ guards the platform call. Geometry keeps its last values
// until the next open.
void liveCapture::close() {
  if (isOpen_ && cap_) cap_->Close();
  isOpen_ = false;
}

void liveCapture::choose(uint32_t display) {
  wanted_ = display;
  // Makes the stale check due on the next picture call instead of up to a second later; that check
  // decides whether to reopen.
  nextCheck_ = {};
}

void liveCapture::showCursor(bool show) {
  apart_ = !show;
  // The cursor setting reaches the platform only through Configure, so a new configuration is
  // forced.
  edge_ = fps_ = 0;
}

base::Result<std::optional<rawPicture>> liveCapture::picture(int edge, int fps,
                                                             base::Duration wait) {
  auto [p, err] = sharedPicture(edge, fps, wait);
  if (err) return err;
  if (!p) return std::optional<rawPicture>();
  // The caller gets only views, so the buffers are held here. The slots alternate when a picture
  // arrives; empty calls release nothing.
  turn_ ^= 1;
  given_[turn_] = p;
  return std::optional<rawPicture>(*p);
}

base::Result<std::shared_ptr<const rawPicture>> liveCapture::sharedPicture(int edge, int fps,
                                                                           base::Duration wait) {
  using none = std::shared_ptr<const rawPicture>;
  auto now = clock_.Now();
  if (isOpen_ && now > nextCheck_) {
    nextCheck_ = now + staleEvery;
    listed_ = false;
    // Closing here lets the block below reopen within the same call.
    if (cap_->Stale(wanted_)) close();
  }
  if (!isOpen_) {
    // lost_ is cleared only when a picture arrives, so a reopen that succeeds but delivers nothing
    // doesn't restart the 20 seconds.
    if (!lost_) {
      lost_ = true;
      lostSince_ = now;
    }
    if (!open()) {
      // Counting the pauses alone, 67 of 300 ms make 20.1 s, so the 68th failed try returns the
      // error.
      if (now - lostSince_ <= lostFor) {
        (void)clock_.Sleep(base::Background(), reopenPause);
        return none();
      }
      return ErrDesktopUnavailable;
    }
  }
  if (edge != edge_ || fps != fps_) {
    edge_ = edge;
    fps_ = fps;
    int w = 0, h = 0;
    cap_->Configure(edge, fps, !apart_, &w, &h);
    expected_ = {w, h};
    settledAt_ = now + settle;
  }
  int w = 0, h = 0;
  int got = cap_->Wait(wait, &w, &h);
  if (got < 0) {
    close();
    return none();
  }
  if (got == 0) return none();
  lost_ = false;
  // Wrong sizes within the settle time are dropped uncounted. After it, the first three each force
  // a new configuration and the fourth is delivered at its own size, so a capture that never
  // matches still yields pictures. Only a matching size resets tries_.
  if (point{w, h} == expected_) {
    tries_ = 0;
  } else if (clock_.Now() < settledAt_) {
    return none();
  } else if (++tries_ < wrongSizeTries) {
    edge_ = 0;
    return none();
  }
  uint8_t *y = nullptr, *uv = nullptr;
  auto p = pool_.make(w, h, &y, &uv);
  cap_->Copy(y, uv);
  return p;
}

Screens liveCapture::screens() {
  // The list is asked of the platform (a round trip to the display server, for X11) when the
  // capture opens and at each check for a changed display, not for every picture.
  if (!listed_) {
    list_ = listScreens();
    listed_ = true;
  }
  list_.Shown = shown_;
  return list_;
}

Screens liveCapture::listScreens() {
  Screens s;
  if (!cap_) return s;
  for (const auto& d : cap_->Displays()) {
    // The limit applies before inOrder runs, so the platform's order decides which displays are
    // left out.
    if (s.All.size() >= maxScreenList) break;
    point corner, size;
    normalise(d, &corner, &size);
    s.All.push_back(Screen{d.id, corner.x, corner.y, size.x, size.y, corner == point{0, 0}});
  }
  s.All = inOrder(std::move(s.All));
  s.Shown = shown_;
  return s;
}

cursorReading liveCapture::cursor(bool force) {
  cursorReading r;
  int gx = 0, gy = 0;
  if (!cap_ || !cap_->CursorAt(&gx, &gy)) return r;
  r.at = {gx - corner_.x, gy - corner_.y};
  // The far edges are exclusive: with corner 5 and width 800, global x from 5 to 804 is on the
  // display.
  r.on = r.at.x >= 0 && r.at.x < size_.x && r.at.y >= 0 && r.at.y < size_.y;
  auto now = clock_.Now();
  if (force || now >= nextShape_) {
    nextShape_ = now + shapeEvery;
    if (canvas_.empty()) canvas_.assign(size_t(cursorEdge) * cursorEdge * 4, 0);
    platform::CursorImage img;
    if (cap_->CursorShape(canvas_.data(), canvas_.size(), cursorEdge, &img)) {
      size_t n = size_t(img.pw) * img.ph * 4;
      // Sizes are compared first, so memcmp only sees images of equal length.
      bool changed = n != shape_.size() || std::memcmp(shape_.data(), canvas_.data(), n) != 0;
      if (force || changed) {
        // Stored before encoding, so an image that fails to encode or is too large isn't tried
        // again until it changes or force is set.
        shape_.assign(canvas_.begin(), canvas_.begin() + long(n));
        auto png = encodePNG(shape_.data(), img.pw, img.ph);
        if (!png.empty() && png.size() < cursorPNGLimit) {
          r.image = Cursor{img.w, img.h, std::max(img.hotX, 0.0), std::max(img.hotY, 0.0),
                           std::move(png)};
        }
      }
    }
  }
  return r;
}

}  // namespace attended
