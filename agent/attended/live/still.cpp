/*
 * Runs both ends of a still-picture screen session. On the host, share pairs a writer that
 * captures, packs, sends and paces pictures with a reader that checks and applies input events. On
 * the viewer, controlFrames pairs a reader that unpacks pictures for its callbacks with a writer
 * that sends queued events. The two halves of a side meet in one sharedSize, which the picture
 * half sets and the event half checks coordinates against. Both sides must arrive at the same
 * codec in pictureCodec, because a codec can carry state from one picture to the next.
 */
#include "agent/attended/live/still.h"

#include <turbojpeg.h>

#include <algorithm>

#include "agent/attended/live/capture.h"
#include "agent/attended/live/viewer.h"
#include "base/bytes.h"

namespace attended {
namespace {

constexpr base::Duration recheckAfter = std::chrono::seconds(1);
constexpr int qualityDown = 8;  // after three slow sends, or a picture that failed
constexpr int qualityUp = 2;    // after thirty fast sends
constexpr int slowSends = 3;
constexpr int fastSends = 30;
constexpr int saverBudget = 5000;
constexpr int frameOverhead = 8;  // length and head of a whole picture

// A ticker of 30 a second: ticks come at fixed points; a tick missed while busy is taken at
// once, further missed ones are dropped.
class ticker {
 public:
  ticker(base::Clock& clock, base::Duration period)
      : clock_(clock), period_(period), next_(clock.Now() + period) {}
  base::Error wait(const base::Context& ctx) {
    auto now = clock_.Now();
    if (now < next_) {
      if (auto err = clock_.SleepUntil(ctx, next_)) return err;
      now = clock_.Now();
    }
    // Counts the tick now due plus those missed. With a period of 33 ms, next_ at 100 and now at
    // 170, late is 70 / 33 + 1 = 3 and next_ becomes 199: this call returns at once for one tick,
    // and the other two are dropped without moving the grid.
    auto late = (now - next_) / period_ + 1;
    next_ += late * period_;
    return {};
  }

 private:
  base::Clock& clock_;
  base::Duration period_;
  base::TimePoint next_;
};

class turbo {
 public:
  turbo() : h_(tjInitDecompress()) {}
  ~turbo() {
    if (h_) tjDestroy(h_);
  }
  tjhandle get() const { return h_; }

 private:
  tjhandle h_;
};

}  // namespace

systemDisplay::systemDisplay(std::unique_ptr<platform::StillCapture> handle, int w, int h,
                             std::shared_ptr<platform::InputPoster> poster,
                             std::function<bool()> trusted)
    : handle_(std::move(handle)),
      w_(w),
      h_(h),
      poster_(std::move(poster)),
      trusted_(std::move(trusted)) {}

base::Error systemDisplay::apply(const input::Event& e) {
  if (!poster_) return ErrDesktopUnavailable;
  return input::injectPlatform(*poster_, e, trusted_);
}

base::Result<stillPicture> systemDisplay::capture(int quality, int edge) {
  stillPicture p;
  p.w = w_;
  p.h = h_;
  if (!handle_) return ErrDesktopUnavailable;
  int n = handle_->Next(quality, edge, &p.jpeg);
  // Tested before the general n < 0 so that one lost picture is told apart from a lost capture:
  // sharePictures goes on after the first and ends the session after the second.
  if (n == platform::kStillFailed) return errPictureFailed;
  if (n < 0) return ErrDesktopUnavailable;
  if (n == 0) p.jpeg.clear();
  return p;
}

void systemDisplay::close() {
  if (handle_) handle_->Close();
}

base::Result<std::unique_ptr<desktop>> openDesktop(std::shared_ptr<platform::ScreenCapture> cap,
                                                   std::shared_ptr<platform::InputPoster> poster,
                                                   std::function<bool()> trusted) {
  if (!cap) return ErrDesktopUnavailable;
  auto still = std::make_unique<platform::StillCapture>(std::move(cap));
  int w = 0, h = 0;
  if (still->Open(&w, &h)) return ErrDesktopUnavailable;
  return std::unique_ptr<desktop>(std::make_unique<systemDisplay>(
      std::move(still), w, h, std::move(poster), std::move(trusted)));
}

bool checkedDisplay::canCapture() {
  auto now = clock_.Now();
  if (now < nextCheck_) return true;
  Access a = check_();
  // Only a grant is remembered. One given at 5.0 s answers calls until 6.0 s without asking again,
  // while a refusal leaves nextCheck_ in the past, so the next call asks again. A view-only
  // session needs no control permission.
  if (a.Screen && (viewOnly_ || a.Control)) {
    nextCheck_ = now + recheckAfter;
    return true;
  }
  return false;
}

base::Result<stillPicture> checkedDisplay::capture(int quality, int edge) {
  if (!canCapture()) return ErrDesktopUnavailable;
  return d_->capture(quality, edge);
}

base::Error checkedDisplay::apply(const input::Event& e) {
  // Reports success, so that events from a viewer are dropped without ending the session.
  if (viewOnly_) return {};
  Access a = check_();
  if (!a.Screen || !a.Control) return ErrDesktopUnavailable;
  return d_->apply(e);
}

std::unique_ptr<wireCodec> pictureCodec(SessionStream& stream, const PictureMode& mode) {
  auto* named = dynamic_cast<mediaNamer*>(&stream);
  // The VP9 name is tested before the delta switch because motionCodec also does the difference
  // coding, as its fallback. The mode matters only for packing, which is why the viewer can pass
  // an empty one.
  if (named && selectedVideoName(named->mediaName())) return std::make_unique<motionCodec>(mode);
  auto* delta = dynamic_cast<deltaEnabler*>(&stream);
  if (delta && delta->deltaEnabled()) return std::make_unique<differenceCodec>();
  return std::make_unique<frameCodec>();
}

// The host's writer half: paced pictures.
static base::Error sharePictures(const base::Context& ctx, SessionStream& stream, desktop& d,
                                 const PictureMode& mode, sharedSize& shared, base::Clock& clock) {
  stillTuning t = tuningFor(mode);
  int quality = t.quality;
  framePacer pacer = framePacer::of(t);
  auto codec = pictureCodec(stream, mode);
  struct closer {
    wireCodec& c;
    ~closer() { closeCodec(c); }
  } closeOnExit{*codec};
  ticker tick(clock, stillTick);
  auto* checked = dynamic_cast<checkedDisplay*>(&d);
  int slow = 0, fast = 0;
  base::Bytes last;
  int lastW = 0, lastH = 0;
  while (!ctx.IsDone()) {
    auto [pic, err] = d.capture(quality, pacer.edge ? pacer.edge : stillEdge);
    if (base::Is(err, errPictureFailed)) {
      // One picture is lost: go on with the next at a lower quality.
      quality = std::max(quality - qualityDown, t.qualityMin);
      // The empty picture skips the send below, yet the loop still waits its ticks before the next
      // try.
      pic = stillPicture{};
    } else if (err) {
      return ErrDesktopUnavailable;
    }
    // The same bytes as the last picture sent count as nothing new. The screen size is compared
    // too, since a change of size must reach the viewer even under an identical JPEG: it moves the
    // coordinate space of events.
    if (!pic.jpeg.empty() && pic.w == lastW && pic.h == lastH && pic.jpeg == last) pic.jpeg.clear();
    int size = 0;
    base::Duration elapsed{};
    if (!pic.jpeg.empty() && !ctx.IsDone()) {
      if (pic.w < 1 || pic.w > stillSizeMax || pic.h < 1 || pic.h > stillSizeMax)
        return ErrInvalidDesktopData;
      // Set before the send, because the viewer may answer the frame with an event that the reader
      // half checks before send has returned.
      shared.set(pic.w, pic.h);
      uint8_t head[4];
      base::PutU16(head, uint16_t(pic.w));
      base::PutU16(head + 2, uint16_t(pic.h));
      last = std::move(pic.jpeg);
      lastW = pic.w;
      lastH = pic.h;
      // The result holds views, possibly of head and last themselves, so both must stay unchanged
      // until send is done. This is why the JPEG is moved into last first.
      packedPicture out = codec->pack(base::ByteView(head, 4), last);
      auto start = clock.Now();
      if (auto serr = send(stream, out.head, out.body, stillFrameLimit)) return serr;
      elapsed = clock.Now() - start;
      size = int(out.head.size() + out.body.size() + 4);
      if (elapsed >= stillSlowSend) {
        fast = 0;
        // Counts consecutive slow sends; a fast or middling one starts the count anew. From
        // quality 68 with a minimum of 44, three slow sends give 60, the next three 52, then 44,
        // where it stays.
        if (++slow == slowSends) {
          quality = std::max(quality - qualityDown, t.qualityMin);
          slow = 0;
        }
      } else if (elapsed < stillFastSend) {
        slow = 0;
        if (++fast == fastSends) {
          quality = std::min(quality + qualityUp, t.qualityMax);
          fast = 0;
        }
      } else {
        slow = fast = 0;
      }
    }
    int n = pacer.ticks(size, elapsed);
    if (size > 0) {
      int b = t.saver ? saverBudget : t.budget;
      // The edge is adapted only on sizes that say something about it: a JPEG sent whole (60000
      // bytes make a size of 60008), or a packed one that is still large, over 75000 bytes with a
      // budget of 12500. A small difference says little about the cost of a full picture.
      if (size_t(size) == last.size() + frameOverhead || size > 6 * b)
        pacer.adaptEdge(size, std::max(pic.w, pic.h));
    }
    for (int i = 0; i < n; i++) {
      if (auto werr = tick.wait(ctx)) return werr;
      // Checked on each tick, so that a withdrawn permission ends the session during a long pause
      // too, not just at the next capture.
      if (checked && !checked->canCapture()) return ErrDesktopUnavailable;
    }
  }
  return ctx.Err();
}

// The host's reader half: input events.
static base::Error shareEvents(const base::Context& ctx, SessionStream& stream, desktop& d,
                               sharedSize& shared) {
  while (!ctx.IsDone()) {
    auto [payload, err] = packet(stream, stillEventLimit);
    if (err) return err;
    auto [w, h] = shared.get();
    auto [e, eerr] = readEvent(payload);
    // The size is read after the packet has arrived, so the event meets the newest one. The host
    // ends the session on an invalid event, whereas the viewer drops such events before sending.
    if (eerr || !validEvent(e, w, h)) return ErrInvalidDesktopData;
    if (ctx.IsDone()) return ctx.Err();
    if (d.apply(e)) return ErrDesktopUnavailable;
  }
  return ctx.Err();
}

base::Error share(const base::Context& ctx, SessionStream& stream, desktop& d,
                  const PictureMode& mode, base::Clock& clock) {
  sharedSize shared;
  return duplex(
      ctx, &stream, [&](const base::Context& c) { return shareEvents(c, stream, d, shared); },
      [&](const base::Context& c) { return sharePictures(c, stream, d, mode, shared, clock); });
}

// The viewer's reader half: frames.
static base::Error controlPictures(const base::Context& ctx, SessionStream& stream,
                                   sharedSize& shared, const std::function<void(Frame)>& frame,
                                   const jpegHandler& jpeg) {
  auto codec = pictureCodec(stream, PictureMode{});
  struct closer {
    wireCodec& c;
    ~closer() { closeCodec(c); }
  } closeOnExit{*codec};
  turbo tj;
  frameInput in(stream);
  while (!ctx.IsDone()) {
    auto [payload, err] = packet(in, stillFrameLimit);
    if (err) return err;
    if (payload.size() < 5) return ErrInvalidDesktopData;
    // The top bit of each side is a codec flag, not part of the size. The largest side, 16384, is
    // 0x4000 and leaves that bit free.
    int w = base::GetU16(payload.data()) & 0x7fff;
    int h = base::GetU16(payload.data() + 2) & 0x7fff;
    if (w < 1 || w > stillSizeMax || h < 1 || h > stillSizeMax) return ErrInvalidDesktopData;
    shared.set(w, h);
    if (payload[2] & 0x80) {
      auto* motion = dynamic_cast<motionCodec*>(codec.get());
      if (!motion) return ErrInvalidDesktopData;
      auto [pic, derr] = motion->decodeFrame(payload);
      if (derr) return derr;
      if (ctx.IsDone()) break;
      Frame f;
      f.Image = std::move(pic);
      f.Source = point{w, h};
      // The head of a VP9 frame is 8 bytes, screen size and coded size; the 4 added below are the
      // packet's length field.
      f.Bytes = int(payload.size()) - 8;
      f.StreamBytes = int(payload.size()) + 4;
      if (frame) {
        frame(std::move(f));
      } else {
        f.Release();
      }
      continue;
    }
    // The result is a view into the payload or the codec's own buffer, good only until the next
    // pass of the loop. A jpeg handler that keeps the bytes must copy them.
    auto [picture, uerr] = codec->unpack(payload);
    if (uerr) return uerr;
    int jw = 0, jh = 0, samp = 0, space = 0;
    if (!tj.get() || tjDecompressHeader3(tj.get(), picture.data(), (unsigned long)picture.size(),
                                         &jw, &jh, &samp, &space) != 0)
      return ErrInvalidDesktopData;
    // Only the header has been read so far, so oversized pictures are refused before pixels are
    // decoded. 4096 x 2160 is exactly the area limit; 4096 x 4096 passes the side test but not
    // this one.
    if (jw < 1 || jw > stillJPEGSideMax || jh < 1 || jh > stillJPEGSideMax ||
        int64_t(jw) * jh > stillJPEGAreaMax)
      return ErrInvalidDesktopData;
    if (ctx.IsDone()) break;
    if (jpeg) {
      if (auto herr = jpeg(picture, point{w, h}, int(payload.size()) + 4)) return herr;
    }
  }
  return ctx.Err();
}

// The viewer's writer half: input events.
static base::Error controlEvents(const base::Context& ctx, SessionStream& stream,
                                 base::Queue<input::Event>& events, sharedSize& shared) {
  olderInput older;
  while (!ctx.IsDone()) {
    auto [e, err] = events.Recv(ctx);
    if (base::Is(err, base::ErrClosed)) return ErrSessionEnded;
    if (err) return err;
    auto [sent, keep] = older.translate(std::move(e));
    if (!keep) continue;
    auto [w, h] = shared.get();
    // Checked after translate, which may have changed the event. Before the first picture the size
    // is 0 x 0 and the event is dropped here.
    if (!validEvent(sent, w, h)) continue;
    auto packets = eventPackets(sent);
    if (packets.empty()) return ErrInvalidDesktopData;
    for (const auto& p : packets) {
      if (auto serr = send(stream, {}, base::AsBytes(p), stillEventLimit)) return serr;
    }
  }
  return ctx.Err();
}

base::Error controlFrames(const base::Context& ctx, SessionStream& stream,
                          base::Queue<input::Event>& events,
                          const std::function<void(Frame)>& frame, const jpegHandler& jpeg) {
  sharedSize shared;
  return duplex(
      ctx, &stream,
      [&](const base::Context& c) { return controlPictures(c, stream, shared, frame, jpeg); },
      [&](const base::Context& c) { return controlEvents(c, stream, events, shared); });
}

base::Result<Picture> decodeJPEG(base::ByteView jpeg) {
  turbo tj;
  int w = 0, h = 0, samp = 0, space = 0;
  if (!tj.get() || jpeg.empty() ||
      tjDecompressHeader3(tj.get(), jpeg.data(), (unsigned long)jpeg.size(), &w, &h, &samp,
                          &space) != 0)
    return ErrInvalidDesktopData;
  if (w < 1 || h < 1 || w > stillJPEGSideMax || h > stillJPEGSideMax) return ErrInvalidDesktopData;
  Picture pic;
  pic.w = w;
  pic.h = h;
  // These layouts keep their planes as stored, which saves a colour conversion; the rest, grey
  // included, are converted to RGBA below.
  bool planar =
      space == TJCS_YCbCr && (samp == TJSAMP_420 || samp == TJSAMP_422 || samp == TJSAMP_444);
  if (planar) {
    pic.kind = samp == TJSAMP_420   ? Picture::ycbcr420
               : samp == TJSAMP_422 ? Picture::ycbcr422
                                    : Picture::ycbcr444;
    // For 1920 x 1080 in 4:2:0 the chroma planes are 960 x 540, so cbOff is 2073600, crOff 2592000
    // and the buffer 3110400 bytes.
    int cw = tjPlaneWidth(1, w, samp), ch = tjPlaneHeight(1, h, samp);
    size_t ySize = size_t(w) * h, cSize = size_t(cw) * ch;
    pic.buf.resize(ySize + 2 * cSize);
    pic.yOff = 0;
    pic.cbOff = ySize;
    pic.crOff = ySize + cSize;
    pic.yStride = w;
    pic.cStride = cw;
    unsigned char* dst[3] = {pic.buf.data(), pic.buf.data() + pic.cbOff,
                             pic.buf.data() + pic.crOff};
    int strides[3] = {w, cw, cw};
    if (tjDecompressToYUVPlanes(tj.get(), jpeg.data(), (unsigned long)jpeg.size(), dst, w, strides,
                                h, 0) != 0)
      return ErrInvalidDesktopData;
    return pic;
  }
  pic.kind = Picture::rgba;
  pic.yStride = w * 4;
  pic.buf.resize(size_t(w) * h * 4);
  if (tjDecompress2(tj.get(), jpeg.data(), (unsigned long)jpeg.size(), pic.buf.data(), w, w * 4, h,
                    TJPF_RGBA, 0) != 0)
    return ErrInvalidDesktopData;
  return pic;
}

}  // namespace attended
