/*
 * Decodes incoming frame records into pictures, passes the other records to callbacks, and sends
 * wishes, acknowledgements and input the other way. Reader and writer run side by side under
 * duplex and share two things: a queue of sequence numbers to acknowledge and the time until which
 * pointer input is held. The reader writes nothing to the stream; its acknowledgements go out
 * through the writer. Picture buffers pass from the decoder to deliver and can return to the frame
 * pool through Release.
 */
#include "agent/attended/live/viewer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "agent/attended/extras/services.h"
#include "base/bytes.h"

namespace attended {
namespace {

using namespace std::chrono_literals;

constexpr auto pointerHold = 2s;
constexpr size_t ackRoom = 256;
constexpr int wishLimit = 4096;

// Matches the packed layout that vpxDecoder::decode produces. The exact size matters because the
// decoder takes a pooled buffer only when its size equals the one it needs.
bool isPooled420(const Picture& p) {
  return p.kind == Picture::ycbcr420 && p.x0 == 0 && p.y0 == 0 && p.yOff == 0 && p.yStride == p.w &&
         p.buf.size() == i420Size(p.w, p.h);
}

// Clamps before narrowing: pure blue gives Cb 0.5 * 255 + 128 = 255.5, rounded to 256, which would
// wrap to 0 as a byte.
uint8_t clamp8(double v) { return uint8_t(std::clamp(std::lround(v), 0L, 255L)); }

base::Error writeWish(SessionStream& s, attended::Wish w) {
  w.Limit = wishLimit;
  return record(s, kindWish, {base::AsBytes(encodeWish(w))});
}

}  // namespace

void Frame::Release() {
  if (!isPooled420(Image)) return;
  framePool().TrySend(std::move(Image.buf));
  Image = Picture{};
}

// The result only points into img or storage, so whichever of them holds the planes must outlive
// it.
rawPicture planar(const Picture& img, Picture* storage) {
  int w = img.w, h = img.h;
  int cw = (w + 1) / 2, ch = (h + 1) / 2;
  auto result = [&](const Picture& p) {
    rawPicture r;
    r.w = p.w;
    r.h = p.h;
    // The last row counts its pixels, not its whole stride, so the view ends at the last pixel: w
    // 5, h 3 and stride 8 give 8 * 2 + 5 = 21 bytes.
    size_t ySize = size_t(p.yStride) * (p.h - 1) + p.w;
    size_t cSize = size_t(p.cStride) * ((p.h + 1) / 2 - 1) + (p.w + 1) / 2;
    r.y = base::ByteView(p.Y(), ySize);
    r.u = base::ByteView(p.Cb(), cSize);
    r.v = base::ByteView(p.Cr(), cSize);
    r.yRow = p.yStride;
    r.cRow = p.cStride;
    return r;
  };
  if (img.kind == Picture::ycbcr420 && img.x0 == 0 && img.y0 == 0) return result(img);
  Picture& out = *storage;
  out = Picture{};
  out.kind = Picture::ycbcr420;
  out.w = w;
  out.h = h;
  out.yStride = w;
  out.cStride = cw;
  out.buf.assign(i420Size(w, h), 0);
  out.cbOff = size_t(w) * h;
  out.crOff = out.cbOff + size_t(cw) * ch;
  uint8_t* Y = out.buf.data();
  uint8_t* Cb = Y + out.cbOff;
  uint8_t* Cr = Y + out.crOff;
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      int sx = img.x0 + x, sy = img.y0 + y;
      uint8_t yy, cb, cr;
      if (img.kind == Picture::rgba) {
        const uint8_t* p = img.Y() + size_t(sy) * img.yStride + size_t(sx) * 4;
        double r = p[0], g = p[1], b = p[2];
        yy = clamp8(0.299 * r + 0.587 * g + 0.114 * b);
        cb = clamp8(-0.168736 * r - 0.331264 * g + 0.5 * b + 128);
        cr = clamp8(0.5 * r - 0.418688 * g - 0.081312 * b + 128);
      } else {
        // For the pixel at (7, 5) chroma is read from (7, 5) in 4:4:4, from (3, 2) in 4:2:0 and
        // from (3, 5) in any other kind.
        int cx = img.kind == Picture::ycbcr444 ? sx : sx / 2;
        int cy = img.kind == Picture::ycbcr420 ? sy / 2 : sy;
        yy = img.Y()[size_t(sy) * img.yStride + sx];
        cb = img.Cb()[size_t(cy) * img.cStride + cx];
        cr = img.Cr()[size_t(cy) * img.cStride + cx];
      }
      Y[size_t(y) * w + x] = yy;
      if (x % 2 == 0 && y % 2 == 0) {
        Cb[size_t(y / 2) * cw + x / 2] = cb;
        Cr[size_t(y / 2) * cw + x / 2] = cr;
      }
    }
  }
  return result(out);
}

Picture Frame::YCbCr() const {
  if (Image.kind == Picture::ycbcr420 && Image.x0 == 0 && Image.y0 == 0) return Image;
  Picture out;
  planar(Image, &out);
  return out;
}

base::Error controlLive(const base::Context& ctx, SessionStream& stream,
                        base::Queue<input::Event>& events,
                        const std::function<base::Error(Frame)>& deliver, const ViewerOptions& o) {
  base::Clock& clock = o.clock ? *o.clock : base::SystemClock();
  // The services live as long as this half: their context ends, and their tasks are joined,
  // on the way out.
  auto [live, endLive] = base::WithCancel(ctx);
  serviceTasks services;
  // Declared after live and services, so it is destroyed before them. Cancelling has to come
  // before the join, which would otherwise wait for tasks that were never told to stop.
  struct ender {
    base::CancelFunc& end;
    serviceTasks& tasks;
    ~ender() {
      end();
      tasks.join();
    }
  } endServices{endLive, services};
  base::Queue<uint32_t> acks(ackRoom);
  // In nanoseconds of the session's clock; 0 means no hold. Atomic because the writer sets it and
  // the reader clears it.
  std::atomic<int64_t> pointerBlock{0};
  auto nowNs = [&] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch())
        .count();
  };

  auto reader = [&](const base::Context& c) -> base::Error {
    std::unique_ptr<vpxDecoder> dec;
    int decW = 0, decH = 0;
    bool servicesSet = false;
    for (;;) {
      if (c.IsDone()) return c.Err();
      auto [rec, err] = readRecord(stream, liveViewerReadLimit);
      if (err) return err;
      switch (rec.kind) {
        case kindFrame: {
          auto h = parseFrameHeader(rec.body);
          if (!h) return ErrInvalidDesktopData;
          if (!dec || h->pictureW != decW || h->pictureH != decH) {
            // A new decoder has no earlier pictures to predict from, so the first frame and any
            // change of size need a key frame.
            if (!h->key) return ErrInvalidDesktopData;
            dec = std::make_unique<vpxDecoder>();
            decW = h->pictureW;
            decH = h->pictureH;
          }
          auto [pic, derr] = dec->decode(rec.body.subspan(frameHeaderSize), decW, decH);
          if (derr) return derr;
          if (c.IsDone()) return c.Err();
          Frame f;
          f.Image = std::move(pic);
          f.Source = {h->sourceW, h->sourceH};
          f.Bytes = int(rec.body.size() - frameHeaderSize);
          f.StreamBytes = int(rec.body.size() + 5);
          if (auto derr2 = deliver(std::move(f))) return derr2;
          // Queued only after deliver returns, so a slow interface delays the acknowledgement.
          if (auto serr = acks.Send(c, h->seq)) return serr;
          break;
        }
        case kindHello: {
          auto h = decodeHello(rec.body);
          if (!h) break;
          if (o.Hello) o.Hello(*h);
          if (!servicesSet) {
            servicesSet = true;
            auto* c = dynamic_cast<connected*>(&stream);
            if (auto conn = c ? c->connection() : nullptr) {
              // Takes live rather than the reader's context, so that endServices can stop the
              // services.
              setUpServices(*h, o, peer{live, conn, newFilePacer(conn)}, services);
            }
          }
          break;
        }
        case kindCursor: {
          auto cur = decodeCursor(rec.body);
          if (cur && o.Cursor) o.Cursor(*cur);
          break;
        }
        case kindPointer:
          if (rec.body.size() >= 5 && o.CursorAt) {
            o.CursorAt({base::GetU16(rec.body.data()), base::GetU16(rec.body.data() + 2)},
                       rec.body[4] != 0);
          }
          break;
        case kindScreens: {
          auto s = decodeScreens(rec.body);
          if (!s) break;
          pointerBlock.store(0);
          if (o.Screens) o.Screens(*s);
          break;
        }
        default:
          break;
      }
    }
  };

  auto writer = [&](const base::Context& c) -> base::Error {
    if (auto err = writeWish(stream, o.Wish)) return err;
    uint32_t lastScreen = o.Wish.Screen;
    bool watchWishes = o.Wishes != nullptr;
    std::optional<input::Event> pending;
    for (;;) {
      if (c.IsDone()) return c.Err();
      std::optional<input::Event> ev;
      if (pending) {
        ev = std::move(pending);
        pending.reset();
      } else {
        std::optional<input::Event> got;
        std::optional<attended::Wish> wish;
        std::optional<uint32_t> ack;
        std::vector<base::SelectCase> cases = {events.RecvCase(got), acks.RecvCase(ack)};
        // Added last, so that events stay at index 0 and acks at index 1 once the wishes are
        // dropped.
        if (watchWishes) cases.push_back(o.Wishes->RecvCase(wish));
        int i = base::Select(c, cases);
        if (i < 0) return c.Err();
        if (i == 0) {
          if (!got) return ErrSessionEnded;
          ev = std::move(got);
        } else if (i == 1) {
          if (!ack) continue;  // never closed
          // With 5, 6 and 7 queued, a single acknowledgement of 7 goes out.
          uint32_t newest = *ack;
          while (auto more = acks.TryRecv()) newest = *more;
          uint8_t b[4];
          base::PutU32(b, newest);
          if (auto err = record(stream, kindAck, {base::ByteView(b, 4)})) return err;
          continue;
        } else {
          if (!wish) {
            // A closed queue would be ready at every Select and keep this loop spinning.
            watchWishes = false;
            continue;
          }
          if (wish->Screen != lastScreen) {
            // Set before the wish is written: set afterwards, it could overwrite the clearing by a
            // display list that had already arrived, and pointer input would stay held for the
            // full two seconds.
            pointerBlock.store(
                nowNs() +
                std::chrono::duration_cast<std::chrono::nanoseconds>(pointerHold).count());
            lastScreen = wish->Screen;
          }
          if (auto err = writeWish(stream, *wish)) return err;
          continue;
        }
      }
      // Coalesce pointer moves to the newest one.
      while (ev->Action == "move" && !pending) {
        auto next = events.TryRecv();
        if (!next) {
          if (events.Closed() && events.Size() == 0) return ErrSessionEnded;
          break;
        }
        if (next->Action == "move") {
          ev = std::move(next);
        } else {
          // Already taken from the queue, so it is sent on the next turn before anything else is
          // received, which keeps it right behind this move.
          pending = std::move(next);
        }
      }
      auto rec = encodeInput(*ev);
      if (!rec) continue;
      // Held input is dropped, not kept for later. A release passes, so that a button pressed
      // before the switch does not stay down on the host.
      if (rec->kind == kindPointerInput && ev->Action != "up" && nowNs() < pointerBlock.load())
        continue;
      if (auto err = record(stream, rec->kind, {rec->body})) return err;
    }
  };

  return duplex(ctx, &stream, reader, writer);
}

}  // namespace attended
