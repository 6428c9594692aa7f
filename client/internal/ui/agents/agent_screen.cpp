// The agents' screen and input tools: screenshot (with the display switch), mouse, type_text
// and press_keys, the key and modifier rules, and the scaling and JPEG encoding of
// screenshots.
#include <turbojpeg.h>
// jpeglib.h needs stdio's FILE first.
#include <cstdio>
#include <jpeglib.h>
#include <csetjmp>

#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <utility>

#include "client/internal/ui/agents/agent_access.h"
#include "client/internal/ui/agents/agent_tools.h"
#include "client/internal/ui/agents/agent_screen.h"
#include "client/internal/ui/session/live/live_session.h"

namespace ui {

namespace {

constexpr auto showWait = std::chrono::seconds(3);
constexpr auto turnWait = std::chrono::seconds(6);
constexpr auto screenPoll = std::chrono::milliseconds(50);
constexpr auto afterInput = std::chrono::milliseconds(700);
constexpr size_t textMost = 20000;
constexpr size_t keysMost = 100;
constexpr int jpegQuality = 85;

const std::map<std::string, std::string>& keyAliases() {
  static const std::map<std::string, std::string> m = {
      {"return", "enter"},     {"esc", "escape"},     {"del", "delete"},
      {"arrowup", "up"},       {"arrowdown", "down"}, {"arrowleft", "left"},
      {"arrowright", "right"}, {"page_up", "pageup"}, {"page_down", "pagedown"},
      {"spacebar", "space"},   {"windows", "win"},    {"command", "cmd"}};
  return m;
}

const std::vector<std::string>& namedKeys() {
  static const std::vector<std::string> words = [] {
    std::string all =
        "enter tab escape space backspace delete insert home end pageup pagedown up down left "
        "right f1 f2 f3 f4 f5 f6 f7 f8 f9 f10 f11 f12 printscreen menu capslock win cmd";
    std::vector<std::string> w;
    size_t i = 0;
    while (i < all.size()) {
      size_t j = all.find(' ', i);
      if (j == std::string::npos) j = all.size();
      w.push_back(all.substr(i, j - i));
      i = j + 1;
    }
    return w;
  }();
  return words;
}

// The number of code points of a UTF-8 text (bytes that start no sequence count as one).
size_t codePoints(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) n++;
  }
  return n;
}

input::Event event(const std::string& action) {
  input::Event e;
  e.Action = action;
  return e;
}

}  // namespace

// ---- keys and modifiers ----

base::Result<std::vector<std::string>> agentModifiers(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    std::string n = lowerText(trimText(name));
    if (n == "shift") {
      out.push_back("shift");
    } else if (n == "ctrl" || n == "control") {
      out.push_back("ctrl");
    } else if (n == "alt" || n == "option") {
      out.push_back("alt");
    } else if (n == "cmd" || n == "command" || n == "super" || n == "meta" || n == "win" ||
               n == "windows") {
      out.push_back("cmd");
    } else {
      return base::NewError("unknown modifier " + quoteText(name) +
                            ". Use shift, ctrl, alt or cmd (the Windows key)");
    }
  }
  return out;
}

base::Result<agentKeyPress> agentKey(const std::string& text) {
  std::string t = trimText(text);
  if (t.empty()) return base::NewError("an empty key");
  // The last "+" that is not the last character (ctrl++ is "+" with ctrl).
  size_t i = std::string::npos;
  if (t.size() >= 2) {
    size_t p = t.rfind('+', t.size() - 2);
    if (p != std::string::npos) i = p;
  }
  agentKeyPress k;
  std::string key = t;
  if (i != std::string::npos && i > 0) {
    std::vector<std::string> parts;
    std::string mods = t.substr(0, i);
    size_t a = 0;
    for (;;) {
      size_t b = mods.find('+', a);
      parts.push_back(mods.substr(a, b == std::string::npos ? std::string::npos : b - a));
      if (b == std::string::npos) break;
      a = b + 1;
    }
    auto [m, err] = agentModifiers(parts);
    if (err) return err;
    k.modifiers = std::move(m);
    key = trimText(t.substr(i + 1));
  }
  if (codePoints(key) == 1) {
    // One character: lower case (ASCII letters; other characters as they are).
    k.key = key.size() == 1 ? lowerText(key) : key;
    return k;
  }
  std::string named = lowerText(key);
  if (auto a = keyAliases().find(named); a != keyAliases().end()) named = a->second;
  const auto& all = namedKeys();
  if (std::find(all.begin(), all.end(), named) == all.end())
    return base::NewError("unknown key " + quoteText(t));
  k.key = named;
  return k;
}

// ---- screenshots ----

void screenshotSize(int w, int h, int& outW, int& outH) {
  int l = std::max(w, h);
  if (l > agentEdgeLimit) {
    outW = std::max(1, int(int64_t(agentEdgeLimit) * w / l));
    outH = std::max(1, int(int64_t(agentEdgeLimit) * h / l));
  } else {
    outW = w;
    outH = h;
  }
}

namespace {

// Scaling runs in bands of this many output rows (a multiple of 16: a band is whole rows of
// JPEG blocks at 4:2:0), on this many helper threads beside the caller.
constexpr int bandRows = 32;
constexpr int helperThreads = 3;

// The source rows of the output rows [r0, r1): the same ratio as the whole picture.
std::pair<int, int> sourceRows(int r0, int r1, int sh, int dh) {
  int s0 = int(int64_t(r0) * sh / dh);
  int s1 = r1 == dh ? sh : int(int64_t(r1) * sh / dh);
  return {s0, std::max(s1, s0 + 1)};
}

// Scales the rows [r0, r1) of a dw x dh picture from a sw x sh one (bpp 1: a plane, 4: RGBA
// pixels). From twice the size or more, the source is first halved by averaging 2 x 2 pixels
// (libyuv's fast path) and the half scaled bilinearly: a fraction of the work of the bilinear
// scaling from the whole, and less aliasing.
void scaleRows(int bpp, const uint8_t* src, int sstride, int sw, int sh, uint8_t* dst,
               int dstride, int dw, int dh, int r0, int r1) {
  auto scale = [bpp](const uint8_t* from, int fromStride, int fw, int fh, uint8_t* to,
                     int toStride, int tw, int th, libyuv::FilterMode f) {
    if (bpp == 4) {
      libyuv::ARGBScale(from, fromStride, fw, fh, to, toStride, tw, th, f);
    } else {
      libyuv::ScalePlane(from, fromStride, fw, fh, to, toStride, tw, th, f);
    }
  };
  if (sw < 2 * dw || sh < 2 * dh) {
    auto [s0, s1] = sourceRows(r0, r1, sh, dh);
    scale(src + size_t(s0) * sstride, sstride, sw, s1 - s0, dst + size_t(r0) * dstride, dstride,
          dw, r1 - r0, libyuv::kFilterBilinear);
    return;
  }
  int hw = sw / 2, hh = sh / 2;
  auto [h0, h1] = sourceRows(r0, r1, hh, dh);
  // Kept by the thread for its next band.
  thread_local std::vector<uint8_t> half;
  half.resize(std::max(half.size(), size_t(hw) * bpp * size_t(h1 - h0)));
  scale(src + size_t(2 * h0) * sstride, sstride, 2 * hw, 2 * (h1 - h0), half.data(), hw * bpp, hw,
        h1 - h0, libyuv::kFilterBox);
  scale(half.data(), hw * bpp, hw, h1 - h0, dst + size_t(r0) * dstride, dstride, dw, r1 - r0,
        libyuv::kFilterBilinear);
}

class scaling;

// The threads that help scale the picture being encoded: started with the first screenshot and
// kept, so a screenshot does not wait for threads to be made. One picture at a time; a second
// caller meanwhile scales its picture alone.
class scaleHelpers {
 public:
  static scaleHelpers& shared() {
    static scaleHelpers pool;
    return pool;
  }
  ~scaleHelpers() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    work_.notify_all();
    for (auto& t : threads_) t.join();
  }
  // Has the helpers work on the picture until it has no band left to take; false when they
  // are busy with another picture.
  bool Start(scaling* job);
  // Returns once no helper works on the picture any more.
  void Finish() {
    std::unique_lock<std::mutex> l(mu_);
    job_ = nullptr;
    idle_.wait(l, [&] { return busy_ == 0; });
  }

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable work_, idle_;
  scaling* job_ = nullptr;
  uint64_t round_ = 0;  // counts the pictures handed out
  int busy_ = 0;        // helpers inside a picture
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// One picture being scaled, band by band. The helper threads take the bands from the top, in
// order, while the caller reads them (Ready) as the encoder needs them: with the helpers ahead
// the caller only encodes. A band no helper has taken yet when the caller needs it is scaled by
// the caller, so the work finishes even when the helpers never get a processor.
class scaling {
 public:
  // keep: the scaled picture is Taken (else it is only read through data() while it lasts, and
  // its buffer is not cleared first).
  scaling(const attended::Picture& p, int w, int h, bool keep) : p_(p) {
    out_.w = w;
    out_.h = h;
    bands_ = (h + bandRows - 1) / bandRows;
    done_.assign(size_t(bands_), false);
    size_t size = size_t(w) * h * 4;
    if (p.kind != attended::Picture::rgba) {
      src_ = attended::planar(p, &storage_);
      out_.planar = true;
      int cw = (w + 1) / 2, ch = (h + 1) / 2;
      size = size_t(w) * h + 2 * size_t(cw) * ch;
    }
    if (keep) {
      out_.data.resize(size);
      buf_ = out_.data.data();
    } else {
      scratch_ = std::make_unique_for_overwrite<uint8_t[]>(size);
      buf_ = scratch_.get();
    }
    helped_ = bands_ >= 4 && scaleHelpers::shared().Start(this);
  }
  ~scaling() {
    {
      std::lock_guard<std::mutex> l(mu_);
      next_ = bands_;  // nothing more is taken
    }
    if (helped_) scaleHelpers::shared().Finish();
  }

  // A helper's part: bands from the top until none is left.
  void Help() {
    for (int band = take(); band >= 0; band = take()) scaleBand(band);
  }
  scaling(const scaling&) = delete;
  scaling& operator=(const scaling&) = delete;

  // Waits until band i is scaled (bands are asked for in order), scaling it here when no
  // helper has taken it.
  // While a helper scales it, the caller scales the bands after it that nobody has taken yet
  // (a helper may be waiting for a processor).
  void Ready(int i) {
    for (;;) {
      int band;
      {
        std::unique_lock<std::mutex> l(mu_);
        if (done_[size_t(i)]) return;
        if (next_ >= bands_) {
          cv_.wait(l, [&] { return bool(done_[size_t(i)]); });
          return;
        }
        band = next_++;
      }
      scaleBand(band);
    }
  }
  // Every band scaled: the picture.
  scaledPicture Take() {
    for (int i = 0; i < bands_; i++) Ready(i);
    return std::move(out_);
  }
  // The picture's size and kind (and its pixels when kept).
  const scaledPicture& out() const { return out_; }
  const uint8_t* data() const { return buf_; }

 private:
  // The first band nobody has taken, now the caller's; -1 when none is left.
  int take() {
    std::lock_guard<std::mutex> l(mu_);
    return next_ < bands_ ? next_++ : -1;
  }

  void scaleBand(int i) {
    int r0 = i * bandRows, r1 = std::min(out_.h, r0 + bandRows);
    rows(r0, r1);
    {
      std::lock_guard<std::mutex> l(mu_);
      done_[size_t(i)] = true;
    }
    cv_.notify_all();
  }

  void rows(int r0, int r1) {
    int w = out_.w, h = out_.h;
    if (!out_.planar) {
      scaleRows(4, p_.Y(), p_.yStride, p_.w, p_.h, buf_, w * 4, w, h, r0, r1);
      return;
    }
    int cw = (w + 1) / 2, ch = (h + 1) / 2;
    int sch = (src_.h + 1) / 2, scw = (src_.w + 1) / 2;
    uint8_t* y = buf_;
    uint8_t* u = y + size_t(w) * h;
    uint8_t* v = u + size_t(cw) * ch;
    scaleRows(1, src_.y.data(), src_.yRow, src_.w, src_.h, y, w, w, h, r0, r1);
    int c0 = r0 / 2, c1 = r1 == h ? ch : r1 / 2;
    if (c1 > c0) {
      scaleRows(1, src_.u.data(), src_.cRow, scw, sch, u, cw, cw, ch, c0, c1);
      scaleRows(1, src_.v.data(), src_.cRow, scw, sch, v, cw, cw, ch, c0, c1);
    }
  }

  const attended::Picture& p_;
  attended::Picture storage_;
  attended::rawPicture src_;
  scaledPicture out_;
  std::unique_ptr<uint8_t[]> scratch_;
  uint8_t* buf_ = nullptr;
  int bands_ = 0;
  std::mutex mu_;
  int next_ = 0;  // the first band nobody has taken

  std::condition_variable cv_;
  std::vector<bool> done_;
  bool helped_ = false;
};

bool scaleHelpers::Start(scaling* job) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (job_ || busy_ > 0 || stop_) return false;
    if (threads_.empty()) {
      for (int i = 0; i < helperThreads; i++) threads_.emplace_back([this] { loop(); });
    }
    job_ = job;
    ++round_;
  }
  work_.notify_all();
  return true;
}

void scaleHelpers::loop() {
  uint64_t seen = 0;
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    work_.wait(l, [&] { return stop_ || (job_ && round_ != seen); });
    if (stop_) return;
    seen = round_;
    scaling* job = job_;
    ++busy_;
    l.unlock();
    job->Help();
    l.lock();
    if (--busy_ == 0) idle_.notify_all();
  }
}

// libjpeg's errors end the encoding through longjmp back to jpegRun.
struct jpegError {
  jpeg_error_mgr mgr;
  jmp_buf back;
  char text[JMSG_LENGTH_MAX];
};

void jpegFailed(j_common_ptr c) {
  auto* e = reinterpret_cast<jpegError*>(c->err);
  (*c->err->format_message)(c, e->text);
  longjmp(e->back, 1);
}

// What the encoder reads: the scaled picture, band by band as the scaling finishes them.
struct jpegSource {
  scaling* bands;
  const scaledPicture* picture;  // its size and kind
  const uint8_t* data;
};

void waitBand(const jpegSource& s, int row) { s.bands->Ready(row / bandRows); }

// Encodes the picture with the settings turbojpeg uses for 4:2:0 and its fast DCT (the same
// bytes as encodeJpeg), each block row as soon as its band is scaled. Only plain values live
// in this frame, so the longjmp of an error skips no destructor. Returns false with the
// reason in err->text.
bool jpegRun(jpeg_compress_struct* c, jpegError* err, const jpegSource* s, int quality,
             unsigned char** jpeg, unsigned long* size, JSAMPROW* rows, uint8_t* pad) {
  c->err = jpeg_std_error(&err->mgr);
  err->mgr.error_exit = jpegFailed;
  if (setjmp(err->back)) return false;
  jpeg_create_compress(c);
  jpeg_mem_dest(c, jpeg, size);
  const scaledPicture& p = *s->picture;
  c->image_width = JDIMENSION(p.w);
  c->image_height = JDIMENSION(p.h);
  c->in_color_space = p.planar ? JCS_RGB : JCS_EXT_RGBX;
  c->input_components = p.planar ? 3 : 4;
  jpeg_set_defaults(c);
  jpeg_set_quality(c, quality, TRUE);
  c->dct_method = JDCT_FASTEST;
  jpeg_set_colorspace(c, JCS_YCbCr);
  c->comp_info[0].h_samp_factor = 2;
  c->comp_info[0].v_samp_factor = 2;
  for (int i = 1; i < 3; i++) {
    c->comp_info[i].h_samp_factor = 1;
    c->comp_info[i].v_samp_factor = 1;
  }
  c->raw_data_in = p.planar ? TRUE : FALSE;
  jpeg_start_compress(c, TRUE);
  if (!p.planar) {
    const uint8_t* data = s->data;
    while (c->next_scanline < c->image_height) {
      int r0 = int(c->next_scanline);
      waitBand(*s, r0);
      int r1 = std::min(p.h, (r0 / bandRows + 1) * bandRows);
      for (int r = r0; r < r1; r++) {
        rows[r - r0] = const_cast<JSAMPROW>(data + size_t(r) * p.w * 4);
      }
      jpeg_write_scanlines(c, rows, JDIMENSION(r1 - r0));
    }
  } else {
    // Rows of 16 luma and 8 chroma lines, padded to whole blocks by repeating the last column
    // and the last row, as turbojpeg pads them.
    int cw = (p.w + 1) / 2, ch = (p.h + 1) / 2;
    int widths[3] = {p.w, cw, cw}, heights[3] = {p.h, ch, ch};
    int lines[3] = {16, 8, 8};
    const uint8_t* planes[3] = {s->data, s->data + size_t(p.w) * p.h,
                                s->data + size_t(p.w) * p.h + size_t(cw) * ch};
    JSAMPARRAY groups[3] = {rows, rows + 16, rows + 24};
    for (int row = 0; row < p.h; row += 16) {
      waitBand(*s, row);
      uint8_t* spare = pad;
      for (int i = 0; i < 3; i++) {
        int iw = int(c->comp_info[i].width_in_blocks) * DCTSIZE;
        int first = i == 0 ? row : row / 2;
        for (int j = 0; j < lines[i]; j++) {
          int r = std::min(first + j, heights[i] - 1);
          const uint8_t* line = planes[i] + size_t(r) * widths[i];
          if (iw == widths[i] && first + j < heights[i]) {
            groups[i][j] = const_cast<JSAMPROW>(line);
            continue;
          }
          std::memcpy(spare, line, size_t(widths[i]));
          std::memset(spare + widths[i], line[widths[i] - 1], size_t(iw - widths[i]));
          groups[i][j] = spare;
          spare += iw;
        }
      }
      jpeg_write_raw_data(c, groups, 16);
    }
  }
  jpeg_finish_compress(c);
  return true;
}

}  // namespace

scaledPicture scalePicture(const attended::Picture& p, int w, int h) {
  scaling s(p, w, h, true);
  return s.Take();
}

base::Result<base::Bytes> scaleAndEncodeJpeg(const attended::Picture& p, int w, int h,
                                             int quality) {
  scaling s(p, w, h, false);
  jpegSource src{&s, &s.out(), s.data()};
  std::vector<JSAMPROW> rows(size_t(std::max(bandRows, 32)));
  // Padding lines: at most 32 of the widest plane's padded width.
  std::vector<uint8_t> pad(size_t(32) * (size_t(w) + 16));
  jpeg_compress_struct c{};
  jpegError err{};
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  bool ok = jpegRun(&c, &err, &src, quality, &jpeg, &size, rows.data(), pad.data());
  jpeg_destroy_compress(&c);
  base::Bytes out;
  if (ok && jpeg) out.assign(jpeg, jpeg + size);
  std::free(jpeg);
  if (!ok) return base::NewError("JPEG encoding failed: " + std::string(err.text));
  return out;
}

base::Result<base::Bytes> encodeJpeg(const scaledPicture& p, int quality) {
  tjhandle tj = tjInitCompress();
  if (!tj) return base::NewError("JPEG encoder unavailable");
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  int rc;
  if (p.planar) {
    int cw = (p.w + 1) / 2, ch = (p.h + 1) / 2;
    const unsigned char* planes[3] = {p.data.data(), p.data.data() + size_t(p.w) * p.h,
                                      p.data.data() + size_t(p.w) * p.h + size_t(cw) * ch};
    int strides[3] = {p.w, cw, cw};
    rc = tjCompressFromYUVPlanes(tj, planes, p.w, strides, p.h, TJSAMP_420, &jpeg, &size, quality,
                                 TJFLAG_FASTDCT);
  } else {
    rc = tjCompress2(tj, p.data.data(), p.w, p.w * 4, p.h, TJPF_RGBX, &jpeg, &size, TJSAMP_420,
                     quality, TJFLAG_FASTDCT);
  }
  base::Bytes out;
  if (rc == 0 && jpeg) out.assign(jpeg, jpeg + size);
  std::string why = rc == 0 ? std::string() : std::string(tjGetErrorStr2(tj));
  if (jpeg) tjFree(jpeg);
  tjDestroy(tj);
  if (rc != 0) return base::NewError("JPEG encoding failed: " + why);
  return out;
}

// ---- the tools ----

base::Result<mcp::CallResult> agentTools::show(const base::Context& ctx,
                                               const std::shared_ptr<screenView>& v,
                                               const std::string& prefix) {
  auto deadline = base::SteadyClock::now() + showWait;
  struct shot {
    bool usable = false;
    int w = 0, h = 0;
    base::Bytes jpeg;
    std::string note;
  };
  shot got;
  for (;;) {
    auto [s, err] = onWindow<shot>(ctx, [&]() -> base::Result<shot> {
      const attended::Picture* p = v->surface ? v->surface->picture() : nullptr;
      if (v->live.IsDone() || !p) return base::NewError("the connection is over");
      int L = std::max(p->w, p->h);
      int S = std::min(agentEdgeLimit, std::max(v->surface->source.x, v->surface->source.y));
      shot r;
      if (L + 32 < S && base::SteadyClock::now() < deadline) return r;
      int w = 0, h = 0;
      screenshotSize(p->w, p->h, w, h);
      // Scaled and encoded here, while the picture is the window's to read: the encoding of
      // each band overlaps the scaling of the next.
      auto [jpeg, jerr] = scaleAndEncodeJpeg(*p, w, h, jpegQuality);
      if (jerr) return jerr;
      r.w = w;
      r.h = h;
      r.jpeg = std::move(jpeg);
      if (v->agent) {
        v->agent->seenW = w;
        v->agent->seenH = h;
        const auto& all = v->agent->now.All;
        if (all.size() > 1) {
          for (size_t i = 0; i < all.size(); i++) {
            if (all[i].ID == v->agent->now.Shown) {
              r.note = " This is display " + std::to_string(i + 1) + " of " +
                       std::to_string(all.size()) + ".";
            }
          }
        }
      }
      r.usable = true;
      return r;
    });
    if (err) return err;
    if (s.usable) {
      got = std::move(s);
      break;
    }
    if (auto perr = agentPause(ctx, screenPoll)) return perr;
  }
  std::string text = trimText(prefix + "\nScreenshot of " + std::to_string(got.w) + " x " +
                              std::to_string(got.h) + " pixels." + got.note);
  mcp::CallResult r;
  r.content.push_back(mcp::Content::Text(std::move(text)));
  r.content.push_back(mcp::Content::Image(std::move(got.jpeg), "image/jpeg"));
  return r;
}

base::Error agentTools::turnTo(const base::Context& ctx, const std::shared_ptr<screenView>& v,
                               int64_t n) {
  uint32_t target = 0;
  bool nothing = false;
  base::Error err = onWindowDo(ctx, [&]() -> base::Error {
    const attended::Screens& now = v->agent ? v->agent->now : attended::Screens{};
    const auto& all = now.All;
    if (n == 1 && all.empty()) {
      nothing = true;
      return {};
    }
    if (n < 1 || n > int64_t(all.size())) {
      return base::NewError("there is no display " + std::to_string(n) + ". The device has " +
                            std::to_string(all.empty() ? 1 : all.size()));
    }
    target = all[size_t(n - 1)].ID;
    if (target == now.Shown && (v->wish.Screen == 0 || v->wish.Screen == target)) return {};
    v->wish.Screen = target;
    v->ask();
    return {};
  });
  if (err || nothing) return err;
  auto deadline = base::SteadyClock::now() + turnWait;
  for (;;) {
    bool ready = false;
    if (auto e = onWindowDo(ctx, [&]() -> base::Error {
          ready = v->agent && v->agent->now.Shown == target && v->agent->fresh;
          return {};
        }))
      return e;
    if (ready) return {};
    if (base::SteadyClock::now() > deadline)
      return base::NewError("display " + std::to_string(n) + " shows no picture");
    if (auto e = agentPause(ctx, screenPoll)) return e;
  }
}

base::Result<mcp::CallResult> agentTools::screenshot(const base::Context& ctx,
                                                     const agentLook& in) {
  auto [v, err] = view(ctx, in.device);
  if (err) return err;
  if (in.display != 0) {
    if (auto e = turnTo(ctx, v, in.display)) return e;
  }
  return show(ctx, v, "");
}

base::Result<mcp::CallResult> agentTools::act(
    const base::Context& ctx, const std::string& device, bool screenshot,
    const std::function<base::Error(const std::shared_ptr<screenView>&, const sendFunc&)>& action) {
  auto [v, err] = onWindow<std::shared_ptr<screenView>>(
      ctx, [&]() -> base::Result<std::shared_ptr<screenView>> {
        auto [v, err] = viewOn(device);
        if (err) return err;
        if (v->peer.ViewOnly)
          return base::NewError(
              "this connection is view only. The owner of the device allows no "
              "input");
        if (!v->surface || !v->surface->picture())
          return base::NewError("the screen is not visible yet");
        return v;
      });
  if (err) return err;
  std::weak_ptr<screenView> w = v;
  sendFunc send = [w](const input::Event& e) {
    if (auto v = w.lock()) v->send(e);
  };
  if (auto e = action(v, send)) return e;
  if (!screenshot) {
    mcp::CallResult r;
    r.content.push_back(mcp::Content::Text("Done."));
    return r;
  }
  if (auto e = agentPause(ctx, afterInput)) return e;
  return show(ctx, v, "Done.");
}

base::Result<mcp::CallResult> agentTools::mouse(const base::Context& ctx, const agentMouse& in) {
  return act(ctx, in.device, in.screenshot,
             [&](const std::shared_ptr<screenView>& v, const sendFunc& send) -> base::Error {
               auto [mods, merr] = agentModifiers(in.modifiers);
               if (merr) return merr;
               int px = 0, py = 0, qx = 0, qy = 0;
               base::Error perr = onWindowDo(ctx, [&]() -> base::Error {
                 if (!v->agent || !v->surface) return base::NewError("take a screenshot first");
                 int rw = v->surface->source.x, rh = v->surface->source.y;
                 auto [from, err] = v->agent->place(in.x, in.y, rw, rh);
                 if (err) return err;
                 px = from.x();
                 py = from.y();
                 if (in.action != "drag") return {};
                 auto [to, toErr] = v->agent->place(in.to_x, in.to_y, rw, rh);
                 if (toErr) return toErr;
                 qx = to.x();
                 qy = to.y();
                 return {};
               });
               if (perr) return perr;
               auto at = [&](const std::string& action, int x, int y) {
                 input::Event e = event(action);
                 e.X = x;
                 e.Y = y;
                 e.Modifiers = mods;
                 return e;
               };
               auto button = [&](const std::string& action, const std::string& b, int x, int y) {
                 input::Event e = at(action, x, y);
                 e.Button = b;
                 send(e);
               };
               auto pause = [&](int ms) { return agentPause(ctx, std::chrono::milliseconds(ms)); };
               send(at("move", px, py));
               if (auto e = pause(20)) return e;
               const std::string& a = in.action;
               base::Error e;
               if (a == "move") {
               } else if (a == "click" || a == "right_click" || a == "middle_click") {
                 std::string b = a == "click" ? "left" : a == "right_click" ? "right" : "middle";
                 button("down", b, px, py);
                 e = pause(40);
                 if (!e) button("up", b, px, py);
               } else if (a == "double_click") {
                 button("down", "left", px, py);
                 if (!(e = pause(40))) button("up", "left", px, py);
                 if (!e && !(e = pause(60))) button("down", "left", px, py);
                 if (!e && !(e = pause(40))) button("up", "left", px, py);
               } else if (a == "drag") {
                 button("down", "left", px, py);
                 for (int i = 1; i <= 24 && !e; i++) {
                   e = pause(15);
                   if (!e) send(at("move", px + i * (qx - px) / 24, py + i * (qy - py) / 24));
                 }
                 if (!e && !(e = pause(60))) button("up", "left", qx, qy);
               } else if (a == "scroll") {
                 input::Event s = at("pan", px, py);
                 s.Dx = int(-in.scroll_x);
                 s.Dy = int(-in.scroll_y);
                 send(s);
               } else {
                 return base::NewError("unknown action " + quoteText(a));
               }
               if (e) return e;
               for (const std::string& m : mods) {
                 input::Event up = event("keyup");
                 up.Key = m;
                 send(up);
               }
               return {};
             });
}

base::Result<mcp::CallResult> agentTools::typeText(const base::Context& ctx, const agentText& in) {
  if (in.text.size() > textMost)
    return base::NewError("too long. Use upload_files or run_command for large texts");
  return act(ctx, in.device, in.screenshot,
             [&](const std::shared_ptr<screenView>&, const sendFunc& send) -> base::Error {
               std::string t;
               for (size_t i = 0; i < in.text.size(); i++) {
                 if (in.text[i] == '\r' && i + 1 < in.text.size() && in.text[i + 1] == '\n')
                   continue;
                 t += in.text[i];
               }
               auto key = [&](const char* k) {
                 input::Event e = event("key");
                 e.Key = k;
                 send(e);
               };
               size_t start = 0;
               bool firstLine = true;
               for (;;) {
                 size_t end = t.find('\n', start);
                 std::string line = t.substr(start, end == std::string::npos ? end : end - start);
                 if (!firstLine) key("enter");
                 firstLine = false;
                 size_t a = 0;
                 bool firstRun = true;
                 for (;;) {
                   size_t b = line.find('\t', a);
                   std::string run = line.substr(a, b == std::string::npos ? b : b - a);
                   if (!firstRun) key("tab");
                   firstRun = false;
                   if (!run.empty()) {
                     input::Event e = event("text");
                     e.Text = run;
                     send(e);
                   }
                   if (b == std::string::npos) break;
                   a = b + 1;
                 }
                 if (end == std::string::npos) break;
                 start = end + 1;
               }
               return {};
             });
}

base::Result<mcp::CallResult> agentTools::pressKeys(const base::Context& ctx, const agentKeys& in) {
  if (in.keys.empty() || in.keys.size() > keysMost)
    return base::NewError("between 1 and 100 keys are possible");
  std::vector<agentKeyPress> keys;
  for (const std::string& k : in.keys) {
    auto [p, err] = agentKey(k);
    if (err) return err;
    keys.push_back(std::move(p));
  }
  return act(ctx, in.device, in.screenshot,
             [&](const std::shared_ptr<screenView>&, const sendFunc& send) -> base::Error {
               for (size_t i = 0; i < keys.size(); i++) {
                 if (i > 0) {
                   if (auto e = agentPause(ctx, std::chrono::milliseconds(40))) return e;
                 }
                 input::Event e = event("key");
                 e.Key = keys[i].key;
                 e.Modifiers = keys[i].modifiers;
                 send(e);
                 for (const std::string& m : keys[i].modifiers) {
                   input::Event up = event("keyup");
                   up.Key = m;
                   send(up);
                 }
               }
               return {};
             });
}

}  // namespace ui
