// The agents' screen and input tools: screenshot (with the display switch), mouse, type_text
// and press_keys, the key and modifier rules, and the scaling and JPEG encoding of
// screenshots.
#include <turbojpeg.h>
// jpeglib.h needs stdio's FILE first.
#include <cstdio>
#include <jpeglib.h>
// The compressor's parts, for the band compressors' entropy coder.
#include <jpegint.h>
#include <jerror.h>
#include <csetjmp>

#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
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
// JPEG blocks at 4:2:0), on this many helper threads beside the caller. The bands also decide
// the scaled pixels (each band is scaled from its own source rows), so scalePicture and
// scaleAndEncodeJpeg cut the picture alike.
constexpr int bandRows = 32;
constexpr int helperThreads = 3;
// Output rows of one row of JPEG blocks (MCUs) at 4:2:0.
constexpr int mcuRows = 16;

// The source rows of the output rows [r0, r1): the same ratio as the whole picture.
std::pair<int, int> sourceRows(int r0, int r1, int sh, int dh) {
  int s0 = int(int64_t(r0) * sh / dh);
  int s1 = r1 == dh ? sh : int(int64_t(r1) * sh / dh);
  return {s0, std::max(s1, s0 + 1)};
}

// Scales the rows [r0, r1) of a dw x dh picture from a sw x sh one (bpp 1: a plane, 4: RGBA
// pixels) into dst, which holds row r0. From twice the size or more, the source is first halved
// by averaging 2 x 2 pixels (libyuv's fast path) and the half scaled bilinearly: a fraction of
// the work of the bilinear scaling from the whole, and less aliasing.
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
    scale(src + size_t(s0) * sstride, sstride, sw, s1 - s0, dst, dstride, dw, r1 - r0,
          libyuv::kFilterBilinear);
    return;
  }
  int hw = sw / 2, hh = sh / 2;
  auto [h0, h1] = sourceRows(r0, r1, hh, dh);
  // Kept by the thread for its next band.
  thread_local std::vector<uint8_t> half;
  half.resize(std::max(half.size(), size_t(hw) * bpp * size_t(h1 - h0)));
  scale(src + size_t(2 * h0) * sstride, sstride, 2 * hw, 2 * (h1 - h0), half.data(), hw * bpp, hw,
        h1 - h0, libyuv::kFilterBox);
  scale(half.data(), hw * bpp, hw, h1 - h0, dst, dstride, dw, r1 - r0, libyuv::kFilterBilinear);
}

// ---- JPEG ----
//
// scaleAndEncodeJpeg splits libjpeg's work: the bands are scaled and turned into quantized DCT
// blocks by the helper threads, each band by a libjpeg compressor of its own, while the caller
// only entropy-codes the blocks of the whole picture (jpeg_write_coefficients), row after row as
// the bands come. The entropy coding is about half of an encoding, so the caller finishes soon
// after the last band. The blocks and the bytes are libjpeg's own: a band starts on a row of
// MCUs, and nothing before the entropy coder reads rows beyond its MCU row (no smoothing, no
// context rows), so a band coded alone gives the blocks the whole picture gives; a band's
// bottom edge is padded only where the picture's is.

// libjpeg's errors end the work through longjmp back to the function that set it.
struct jpegError {
  jpeg_error_mgr mgr;
  jmp_buf back;
  char text[JMSG_LENGTH_MAX];
  bool given;  // text is written already (not libjpeg's message)
};

void jpegFailed(j_common_ptr c) {
  auto* e = reinterpret_cast<jpegError*>(c->err);
  if (!e->given) (*c->err->format_message)(c, e->text);
  longjmp(e->back, 1);
}

// The settings turbojpeg uses for 4:2:0 with its fast DCT (TJSAMP_420, TJFLAG_FASTDCT), for a
// picture of RGBA rows or of 4:2:0 planes (raw data).
void jpegSettings(jpeg_compress_struct* c, int w, int h, bool planar, int quality) {
  c->image_width = JDIMENSION(w);
  c->image_height = JDIMENSION(h);
  c->in_color_space = planar ? JCS_RGB : JCS_EXT_RGBX;
  c->input_components = planar ? 3 : 4;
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
  c->raw_data_in = planar ? TRUE : FALSE;
}

// The quantized DCT blocks of the picture: per component (Y, Cb, Cr) its rows of blocks.
struct blockRows {
  JBLOCKARRAY rows[3] = {};
};

// What a band compressor codes: the scaled rows of one band.
struct bandPixels {
  bool planar = false;
  int w = 0;      // the picture's width
  int rows = 0;   // luma rows of the band
  int first = 0;  // the band's first row in the picture
  // RGBA rows w * 4 bytes apart, or the band's Y rows (w apart), then Cb and Cr rows
  // ((w + 1) / 2 apart), each plane chromaLines rows.
  const uint8_t* data = nullptr;
  int chromaLines = 0;
};

// A thread's compressor for bands: libjpeg up to the DCT; its entropy coder copies the blocks
// into the picture's rows instead of coding them, and its bytes (headers only) go nowhere.
struct bandCoder {
  jpeg_compress_struct c{};
  jpegError err{};
  jpeg_destination_mgr nowhere{};
  JOCTET discard[2048];
  bool made = false;
  // The band being coded.
  const blockRows* to = nullptr;
  int firstMcuRow = 0;  // the band's first row of MCUs in the picture
  JDIMENSION mcus = 0;  // MCUs of the band met so far
  // Lines handed to libjpeg, and the padded ones.
  std::vector<JSAMPROW> lines;
  std::vector<uint8_t> pad;

  bandCoder() = default;
  bandCoder(const bandCoder&) = delete;
  bandCoder& operator=(const bandCoder&) = delete;
  ~bandCoder() {
    if (made) jpeg_destroy_compress(&c);
  }
};

void discardInit(j_compress_ptr c) {
  auto* k = static_cast<bandCoder*>(c->client_data);
  c->dest->next_output_byte = k->discard;
  c->dest->free_in_buffer = sizeof k->discard;
}
boolean discardFull(j_compress_ptr c) {
  discardInit(c);
  return TRUE;
}
void discardEnd(j_compress_ptr) {}

// The band compressor's entropy coder: one MCU, its blocks component by component (row by row
// inside one), copied to their places in the picture. The padding blocks right of and below the
// picture are left out: the picture's coder makes them itself, as a compressor does.
boolean keepBlocks(j_compress_ptr c, JBLOCKROW* mcu) {
  auto* k = static_cast<bandCoder*>(c->client_data);
  JDIMENSION row = k->mcus / c->MCUs_per_row, col = k->mcus % c->MCUs_per_row;
  k->mcus++;
  int b = 0;
  for (int i = 0; i < c->comps_in_scan; i++) {
    const jpeg_component_info* comp = c->cur_comp_info[i];
    JDIMENSION high = JDIMENSION(comp->MCU_height), wide = JDIMENSION(comp->MCU_width);
    JBLOCKARRAY to = k->to->rows[comp->component_index] + JDIMENSION(k->firstMcuRow) * high;
    for (JDIMENSION y = 0; y < high; y++) {
      JDIMENSION by = row * high + y;
      for (JDIMENSION x = 0; x < wide; x++, b++) {
        JDIMENSION bx = col * wide + x;
        if (by < comp->height_in_blocks && bx < comp->width_in_blocks)
          std::memcpy(to[by][bx], mcu[b], sizeof(JBLOCK));
      }
    }
  }
  return TRUE;
}

// Codes one band into the picture's blocks. Only plain values live in this frame, so the
// longjmp of an error skips no destructor. False with the reason in k->err.text.
bool codeBand(bandCoder* k, const bandPixels* in, int quality, const blockRows* to) {
  k->err.given = false;
  if (setjmp(k->err.back)) return false;
  if (!k->made) {
    k->c.err = jpeg_std_error(&k->err.mgr);
    k->err.mgr.error_exit = jpegFailed;
    k->c.client_data = k;
    jpeg_create_compress(&k->c);
    k->made = true;
    k->nowhere.init_destination = discardInit;
    k->nowhere.empty_output_buffer = discardFull;
    k->nowhere.term_destination = discardEnd;
  }
  jpeg_compress_struct* c = &k->c;
  jpeg_abort_compress(c);  // after an error
  c->dest = &k->nowhere;
  jpegSettings(c, in->w, in->rows, in->planar, quality);
  jpeg_start_compress(c, TRUE);
  c->entropy->encode_mcu = keepBlocks;
  k->to = to;
  k->firstMcuRow = in->first / mcuRows;
  k->mcus = 0;
  JSAMPROW* rows = k->lines.data();
  if (!in->planar) {
    for (int r = 0; r < in->rows; r++)
      rows[r] = const_cast<JSAMPROW>(in->data + size_t(r) * in->w * 4);
    jpeg_write_scanlines(c, rows, JDIMENSION(in->rows));
  } else {
    // Rows of 16 luma and 8 chroma lines, padded to whole blocks by repeating the last column
    // and the last row.
    int w = in->w, cw = (w + 1) / 2;
    int widths[3] = {w, cw, cw}, heights[3] = {in->rows, in->chromaLines, in->chromaLines};
    int lines[3] = {16, 8, 8};
    const uint8_t* planes[3] = {in->data, in->data + size_t(w) * in->rows,
                                in->data + size_t(w) * in->rows + size_t(cw) * in->chromaLines};
    JSAMPARRAY groups[3] = {rows, rows + 16, rows + 24};
    for (int row = 0; row < in->rows; row += mcuRows) {
      uint8_t* spare = k->pad.data();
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
      jpeg_write_raw_data(c, groups, mcuRows);
    }
  }
  jpeg_abort_compress(c);
  return true;
}

// A thread's room for the bands it scales and codes: kept for its next band and picture.
struct bandWorker {
  std::vector<uint8_t> pixels;
  bandCoder coder;

  static bandWorker& mine() {
    thread_local bandWorker w;
    return w;
  }
};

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
// order, while the caller reads them (Ready) as it needs them: with the helpers ahead the
// caller only waits for what is done. A band no helper has taken yet when the caller needs it
// is done by the caller, so the work finishes even when the helpers never get a processor.
// Kept (scalePicture): the bands are scaled into the whole picture. Else (scaleAndEncodeJpeg)
// each band is scaled into its thread's room and coded at once into the picture's blocks.
class scaling {
 public:
  scaling(const attended::Picture& p, int w, int h, bool keep) : p_(p), keep_(keep) {
    out_.w = w;
    out_.h = h;
    bands_ = (h + bandRows - 1) / bandRows;
    done_.assign(size_t(bands_), false);
    if (p.kind != attended::Picture::rgba) {
      src_ = attended::planar(p, &storage_);
      out_.planar = true;
    }
    if (keep) {
      int cw = (w + 1) / 2, ch = (h + 1) / 2;
      out_.data.resize(out_.planar ? size_t(w) * h + 2 * size_t(cw) * ch : size_t(w) * h * 4);
    }
  }
  ~scaling() { Stop(); }
  scaling(const scaling&) = delete;
  scaling& operator=(const scaling&) = delete;

  // Has the helpers start on the bands; blocks: where the coded bands go (not kept).
  void Start(const blockRows* blocks = nullptr, int quality = 0) {
    blocks_ = blocks;
    quality_ = quality;
    helped_ = bands_ >= 4 && scaleHelpers::shared().Start(this);
  }
  // Nothing more is taken, and no helper works on the picture when it returns.
  void Stop() {
    {
      std::lock_guard<std::mutex> l(mu_);
      next_ = bands_;
    }
    if (helped_) scaleHelpers::shared().Finish();
    helped_ = false;
  }

  // A helper's part: bands from the top until none is left.
  void Help() {
    for (int band = take(); band >= 0; band = take()) doBand(band);
  }

  // Waits until band i is done (bands are asked for in order), doing it here when no helper
  // has taken it. While a helper works on it, the caller does the bands after it that nobody
  // has taken yet (a helper may be waiting for a processor). False when the band could not be
  // coded (Why tells why).
  bool Ready(int i) {
    for (;;) {
      int band;
      {
        std::unique_lock<std::mutex> l(mu_);
        if (done_[size_t(i)]) return !failed_;
        if (next_ >= bands_) {
          cv_.wait(l, [&] { return bool(done_[size_t(i)]); });
          return !failed_;
        }
        band = next_++;
      }
      doBand(band);
    }
  }
  void Why(char* text, size_t size) {
    std::lock_guard<std::mutex> l(mu_);
    std::snprintf(text, size, "%s", why_.c_str());
  }
  // Every band scaled: the picture (kept).
  scaledPicture Take() {
    for (int i = 0; i < bands_; i++) Ready(i);
    return std::move(out_);
  }
  // The picture's size and kind.
  const scaledPicture& out() const { return out_; }

 private:
  // The first band nobody has taken, now the caller's; -1 when none is left.
  int take() {
    std::lock_guard<std::mutex> l(mu_);
    return next_ < bands_ ? next_++ : -1;
  }

  void doBand(int i) {
    int w = out_.w, h = out_.h, cw = (w + 1) / 2, ch = (h + 1) / 2;
    int r0 = i * bandRows, r1 = std::min(h, r0 + bandRows);
    int c0 = r0 / 2, c1 = r1 == h ? ch : r1 / 2;
    bool ok = true;
    std::string why;
    if (keep_) {
      uint8_t* y = out_.data.data();
      uint8_t* u = y + size_t(w) * h;
      uint8_t* v = u + size_t(cw) * ch;
      size_t at = out_.planar ? size_t(r0) * w : size_t(r0) * w * 4;
      rows(r0, r1, y + at, u + size_t(c0) * cw, v + size_t(c0) * cw);
    } else {
      bandWorker& k = bandWorker::mine();
      size_t luma = size_t(w) * bandRows, chroma = size_t(cw) * (bandRows / 2);
      size_t size = out_.planar ? luma + 2 * chroma : luma * 4;
      if (k.pixels.size() < size) k.pixels.resize(size);
      if (k.coder.lines.size() < size_t(bandRows)) k.coder.lines.resize(bandRows);
      // Padding lines: at most 32 of the widest plane's padded width.
      if (k.coder.pad.size() < size_t(32) * (size_t(w) + 16))
        k.coder.pad.resize(size_t(32) * (size_t(w) + 16));
      uint8_t* y = k.pixels.data();
      uint8_t* u = y + size_t(w) * (r1 - r0);
      uint8_t* v = u + size_t(cw) * (c1 - c0);
      rows(r0, r1, y, u, v);
      bandPixels in;
      in.planar = out_.planar;
      in.w = w;
      in.rows = r1 - r0;
      in.first = r0;
      in.data = y;
      in.chromaLines = c1 - c0;
      ok = codeBand(&k.coder, &in, quality_, blocks_);
      if (!ok) why = k.coder.err.text;
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      done_[size_t(i)] = true;
      if (!ok && !failed_) {
        failed_ = true;
        why_ = why;
      }
    }
    cv_.notify_all();
  }

  // Scales the rows [r0, r1) into the places given for the band's first row: RGBA rows at y,
  // or its Y rows at y and its chroma rows at u and v.
  void rows(int r0, int r1, uint8_t* y, uint8_t* u, uint8_t* v) {
    int w = out_.w, h = out_.h;
    if (!out_.planar) {
      scaleRows(4, p_.Y(), p_.yStride, p_.w, p_.h, y, w * 4, w, h, r0, r1);
      return;
    }
    int cw = (w + 1) / 2, ch = (h + 1) / 2;
    int sch = (src_.h + 1) / 2, scw = (src_.w + 1) / 2;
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
  bool keep_;
  const blockRows* blocks_ = nullptr;
  int quality_ = 0;
  int bands_ = 0;
  std::mutex mu_;
  int next_ = 0;  // the first band nobody has taken
  std::condition_variable cv_;
  std::vector<bool> done_;
  bool failed_ = false;
  std::string why_;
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

// The picture's JPEG bytes: a buffer of malloc's that grows as libjpeg fills it.
struct jpegOut {
  jpeg_destination_mgr mgr;
  unsigned char* data;
  size_t size;  // allocated
  size_t used;  // written, once the encoding ends
};

void outInit(j_compress_ptr c) {
  auto* o = reinterpret_cast<jpegOut*>(c->dest);
  // Screenshots are mostly well under a byte a pixel; the pages not written are never touched.
  size_t want = std::max<size_t>(size_t(c->image_width) * c->image_height / 2, 65536);
  o->data = static_cast<unsigned char*>(std::malloc(want));
  if (!o->data) ERREXIT1(c, JERR_OUT_OF_MEMORY, 10);
  o->size = want;
  o->mgr.next_output_byte = o->data;
  o->mgr.free_in_buffer = want;
}
boolean outFull(j_compress_ptr c) {
  auto* o = reinterpret_cast<jpegOut*>(c->dest);
  auto* more = static_cast<unsigned char*>(std::realloc(o->data, o->size * 2));
  if (!more) ERREXIT1(c, JERR_OUT_OF_MEMORY, 10);
  o->data = more;
  o->mgr.next_output_byte = more + o->size;
  o->mgr.free_in_buffer = o->size;
  o->size *= 2;
  return TRUE;
}
void outEnd(j_compress_ptr c) {
  auto* o = reinterpret_cast<jpegOut*>(c->dest);
  o->used = o->size - o->mgr.free_in_buffer;
}

// Before each row of MCUs the picture's coder codes: the band that holds it must be done.
struct jpegGate {
  jpeg_progress_mgr mgr;
  scaling* bands;
};

void blocksNeeded(j_common_ptr c) {
  auto* g = reinterpret_cast<jpegGate*>(c->progress);
  if (g->bands->Ready(int(g->mgr.pass_counter) * mcuRows / bandRows)) return;
  auto* e = reinterpret_cast<jpegError*>(c->err);
  g->bands->Why(e->text, sizeof e->text);
  e->given = true;
  (*c->err->error_exit)(c);
}

// Entropy-codes the picture's blocks as the bands bring them, with the settings of the band
// compressors. Only plain values live in this frame, so the longjmp of an error skips no
// destructor. Returns false with the reason in err->text.
bool jpegRun(jpeg_compress_struct* c, jpegError* err, jpegOut* out, jpegGate* gate,
             blockRows* blocks, int w, int h, bool planar, int quality) {
  c->err = jpeg_std_error(&err->mgr);
  err->mgr.error_exit = jpegFailed;
  if (setjmp(err->back)) return false;
  jpeg_create_compress(c);
  out->mgr.init_destination = outInit;
  out->mgr.empty_output_buffer = outFull;
  out->mgr.term_destination = outEnd;
  c->dest = &out->mgr;
  jpegSettings(c, w, h, planar, quality);
  // Each component's blocks, rounded up to whole MCUs, all in memory at once.
  jvirt_barray_ptr arrays[3];
  JDIMENSION heights[3];
  for (int i = 0; i < 3; i++) {
    const jpeg_component_info& comp = c->comp_info[i];
    int hs = comp.h_samp_factor, vs = comp.v_samp_factor;
    int wide = (w * hs + 2 * DCTSIZE - 1) / (2 * DCTSIZE);
    int high = (h * vs + 2 * DCTSIZE - 1) / (2 * DCTSIZE);
    heights[i] = JDIMENSION((high + vs - 1) / vs * vs);
    arrays[i] = (*c->mem->request_virt_barray)(reinterpret_cast<j_common_ptr>(c), JPOOL_IMAGE,
                                               FALSE, JDIMENSION((wide + hs - 1) / hs * hs),
                                               heights[i], heights[i]);
  }
  jpeg_write_coefficients(c, arrays);
  for (int i = 0; i < 3; i++) {
    blocks->rows[i] = (*c->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(c), arrays[i], 0,
                                                    heights[i], TRUE);
  }
  gate->bands->Start(blocks, quality);
  c->progress = &gate->mgr;
  jpeg_finish_compress(c);
  return true;
}

}  // namespace

scaledPicture scalePicture(const attended::Picture& p, int w, int h) {
  scaling s(p, w, h, true);
  s.Start();
  return s.Take();
}

base::Result<base::Bytes> scaleAndEncodeJpeg(const attended::Picture& p, int w, int h,
                                             int quality) {
  scaling s(p, w, h, false);
  jpegGate gate{};
  gate.mgr.progress_monitor = blocksNeeded;
  gate.bands = &s;
  blockRows blocks;
  jpeg_compress_struct c{};
  jpegError err{};
  jpegOut out{};
  bool ok = jpegRun(&c, &err, &out, &gate, &blocks, w, h, s.out().planar, quality);
  // No helper writes into the blocks once they are gone.
  s.Stop();
  jpeg_destroy_compress(&c);
  base::Bytes bytes;
  if (ok) bytes.assign(out.data, out.data + out.used);
  std::free(out.data);
  if (!ok) return base::NewError("JPEG encoding failed: " + std::string(err.text));
  return bytes;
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
      // Scaled and encoded here, while the picture is the window's to read: helper threads
      // scale the bands and make their DCT blocks while this thread entropy-codes them.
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
