/*
 * Draws a repeatable moving test picture, a scrolling page of code-like text with a bouncing noisy
 * box over a plain desktop, and can show it full-screen in an X window through shared memory.
 * codePage builds its textures once per size in prepare; draw then only copies from them, so a
 * frame costs a few memory copies. Each frame depends on its number alone, while the list of
 * changed rectangles also depends on the frame drawn before it. ShowCodePage paces the frames by
 * the clock and reuses one buffer, so it waits for the server after each frame before drawing the
 * next.
 */
#include "bench/code_page.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "platform/fake/synthetic_capture.h"
#include "platform/screen_capture.h"

namespace bench {
namespace {

using clk = std::chrono::steady_clock;

// A small generator whose output is fixed by its seed, so the same size and font give the same
// picture on each run. The low 8 bits are dropped because they repeat with short periods. range
// includes both ends and needs hi >= lo. An extra or reordered call changes everything drawn after
// it.
struct lcg {
  uint32_t s;
  uint32_t next() {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
  }
  int range(int lo, int hi) { return lo + int(next() % uint32_t(hi - lo + 1)); }
};

// t must not be negative. With span 1760, t = 1600 gives 1600 and t = 2400 gives 3520 - 2400 =
// 1120. A span of zero or less pins the result at 0.
int tri(int64_t t, int span) {  // a bounce between 0 and span
  if (span <= 0) return 0;
  int64_t p = t % (2 * int64_t(span));
  return int(p < span ? p : 2 * span - p);
}

// Channels are plain ints and may lie outside 0..255 until pack clamps them; the colour conversion
// relies on this.
struct rgb {
  int r, g, b;
};
// Gives 0x00RRGGBB, the layout that writeCode takes apart again when it blends.
uint32_t pack(rgb c) {
  auto cl = [](int v) { return uint32_t(std::clamp(v, 0, 255)); };
  return cl(c.r) << 16 | cl(c.g) << 8 | cl(c.b);
}
// Full-range BT.601, as the capture converts back.
rgb fromYCbCr(int y, int cb, int cr) {
  // Strong chroma can leave the range: y = 40 with cb = 70 gives blue 40 - 102.8, rounded to -63,
  // which pack turns into 0.
  return {int(std::lround(y + 1.402 * (cr - 128))),
          int(std::lround(y - 0.344136 * (cb - 128) - 0.714136 * (cr - 128))),
          int(std::lround(y + 1.772 * (cb - 128)))};
}

// The first monospace font fontconfig knows, as a file name.
std::string monospaceFont() {
  std::string file;
  FcConfig* cfg = FcInitLoadConfigAndFonts();
  if (!cfg) return file;
  FcPattern* p = FcNameParse(reinterpret_cast<const FcChar8*>("monospace"));
  // Both substitutions have to run before the match: they fill in the configured aliases and the
  // defaults that FcFontMatch compares against.
  FcConfigSubstitute(cfg, p, FcMatchPattern);
  FcDefaultSubstitute(p);
  FcResult r;
  FcPattern* m = FcFontMatch(cfg, p, &r);
  FcChar8* f = nullptr;
  // f points into the pattern m, so the name is copied into file before m is destroyed. Without a
  // match the result stays empty, which loadFonts reports as an error.
  if (m && FcPatternGetString(m, FC_FILE, 0, &f) == FcResultMatch)
    file = reinterpret_cast<const char*>(f);
  if (m) FcPatternDestroy(m);
  FcPatternDestroy(p);
  FcConfigDestroy(cfg);
  return file;
}

// left and top place the bitmap relative to the pen position and the baseline, top counting
// upwards. A character that failed to load keeps all zeros and draws nothing.
struct glyph {
  int w = 0, h = 0, left = 0, top = 0, advance = 0;
  std::vector<uint8_t> cover;  // w x h, 0..255
};

}  // namespace

// The sizes and prebuilt pictures behind a codePage. desk, tex and box are filled by layout and
// only read by draw, and they are valid only for the W and H they were built with.
struct codePage::state {
  int W = 0, H = 0;
  int pageX = 0, pageY = 0, pageW = 0, pageH = 0, texH = 0;
  int boxW = 160, boxH = 120;
  int scroll = 4, boxSpeed = 8;
  std::vector<uint32_t> desk, tex, box;  // W x H, pageW x texH, boxW x boxH
  // Number of the frame drawn last, or -1 when the target buffer holds none yet; draw uses it to
  // find the box it must erase.
  int64_t last = -1;

  // Glyphs of the printable ASCII characters for each line height.
  std::map<int, std::vector<glyph>> fonts;

  // Each failing return comes before fonts gets its first entry, so fonts stays empty after an
  // error and the next prepare tries again.
  bool loadFonts(std::string* why) {
    std::string file = monospaceFont();
    if (file.empty()) {
      *why = "no monospace font";
      return false;
    }
    FT_Library lib;
    if (FT_Init_FreeType(&lib)) {
      *why = "FreeType did not start";
      return false;
    }
    FT_Face face;
    if (FT_New_Face(lib, file.c_str(), 0, &face)) {
      FT_Done_FreeType(lib);
      *why = "cannot load " + file;
      return false;
    }
    for (int lh : {13, 16, 20, 28}) {
      // The glyphs get three quarters of the line height, the same share writeCode puts above the
      // baseline: a 16-pixel line has 12-pixel glyphs and its baseline 12 rows down.
      FT_Set_Pixel_Sizes(face, 0, FT_UInt(lh * 3 / 4));
      auto& set = fonts[lh];
      set.resize(128);
      for (int ch = 32; ch < 127; ch++) {
        if (FT_Load_Char(face, FT_ULong(ch), FT_LOAD_RENDER)) continue;  // anti-aliased
        auto* g = face->glyph;
        glyph& out = set[size_t(ch)];
        out.w = int(g->bitmap.width);
        out.h = int(g->bitmap.rows);
        out.left = g->bitmap_left;
        out.top = g->bitmap_top;
        // The advance is in 1/64 pixel; the shift drops the fraction, so 480 (7.5 pixels) becomes
        // 7.
        out.advance = int(g->advance.x >> 6);
        out.cover.resize(size_t(out.w) * out.h);
        // FreeType rows can be padded to pitch bytes, so they are copied one by one into a buffer
        // without padding.
        for (int y = 0; y < out.h; y++)
          std::memcpy(&out.cover[size_t(y) * out.w], g->bitmap.buffer + y * g->bitmap.pitch,
                      size_t(out.w));
      }
    }
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
    return true;
  }

  // Code-like lines of coloured words in several sizes over the page's texture.
  void writeCode() {
    // Token colours of a light editor theme: plain, keyword, string, comment, number, type.
    const rgb palette[] = {{36, 41, 46},    {215, 58, 73}, {3, 47, 98},
                           {106, 115, 125}, {0, 92, 197},  {111, 66, 193}};
    // Listing 16 three times makes it the size of half the lines on average.
    const int sizes[] = {13, 16, 16, 16, 20, 28};
    const char alphabet[] =
        "abcdefghijklmnopqrstuvwxyz_ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789(){}[]=;,.<>+-*/&|!\"'#";
    lcg r{777};
    int top = 0;
    while (true) {
      int lh = sizes[r.range(0, 5)];
      if (top + lh > texH) break;
      const auto& set = fonts[lh];
      // One cell width, that of 'm', is used for every character in the line; the minimum of 1
      // keeps x advancing even if that glyph is missing.
      int cw = std::max(1, set[size_t('m')].advance);
      int baseline = top + lh * 3 / 4;
      int x = 8 + r.range(0, 4) * 4 * cw;  // indent
      // About one line in ten is left blank.
      int len = r.range(0, 9) == 0 ? 0 : r.range(12, 80);
      for (int c = 0; c < len && x + cw < pageW;) {
        int word = r.range(2, 10);
        rgb ink = palette[r.range(0, 5)];
        for (int k = 0; k < word && c < len && x + cw < pageW; k++, c++, x += cw) {
          // sizeof counts the closing zero byte and range includes its upper end, hence the 2.
          const glyph& g = set[size_t(alphabet[r.range(0, int(sizeof(alphabet)) - 2)])];
          for (int py = 0; py < g.h; py++) {
            int ty = baseline - g.top + py;
            // Glyph parts outside the line's own rows are cut off, which also keeps ty inside the
            // texture, since top + lh never exceeds texH.
            if (ty < top || ty >= top + lh) continue;
            for (int px = 0; px < g.w; px++) {
              int tx = x + g.left + px;
              int a = g.cover[size_t(py) * g.w + px];
              if (!a || tx < 0 || tx >= pageW) continue;
              uint32_t& d = tex[size_t(ty) * pageW + tx];
              int dr = int(d >> 16 & 255), dg = int(d >> 8 & 255), db = int(d & 255);
              // Blends by coverage: over a background of 236, ink 36 at a = 128 gives 236 - 100 =
              // 136.
              d = pack({dr + (ink.r - dr) * a / 255, dg + (ink.g - dg) * a / 255,
                        db + (ink.b - db) * a / 255});
            }
          }
        }
        x += cw;  // a space
      }
      top += lh;
    }
  }

  void layout() {
    pageX = (W / 40) & ~1;
    pageY = 0;
    pageW = int(W * 0.56) & ~1;
    pageH = H & ~1;
    // About two screens high, and never less than the page, so that one wrap is enough for a full
    // page in draw. At H = 1080 this is 2160 rows, and at 4 rows a frame the text repeats after
    // 540 frames.
    texH = std::max(pageH, (2 * H / 18) * 18) & ~1;
    // The desktop: a darkening blue-grey gradient, icons down the right edge.
    desk.assign(size_t(W) * H, 0);
    for (int y = 0; y < H; y++) {
      int v = 50 + 60 * y / H;
      uint32_t p = pack({v * 4 / 5, v * 9 / 10, v * 6 / 5});
      std::fill_n(&desk[size_t(y) * W], W, p);
    }
    for (int i = 0; i < 6; i++) {
      int ix = W - 90, iy = 40 + i * 110, s = 64, v = 170 + 10 * (i % 3);
      for (int y = iy; y < std::min(H, iy + s); y++)
        std::fill_n(&desk[size_t(y) * W + ix], s, pack({v, v, v - 20}));
    }
    tex.assign(size_t(pageW) * texH, pack({236, 236, 232}));
    writeCode();
    // The box: coloured noise over a gradient.
    box.assign(size_t(boxW) * boxH, 0);
    lcg t{4711};
    // One colour pair for each 2x2 block of pixels, the grain of 4:2:0 chroma; only the brightness
    // varies from pixel to pixel.
    std::vector<std::pair<int, int>> chroma(size_t(boxW / 2) * (boxH / 2));
    for (auto& c : chroma) c = {t.range(70, 190), t.range(70, 190)};
    for (int y = 0; y < boxH; y++)
      for (int x = 0; x < boxW; x++) {
        auto [cb, cr] = chroma[size_t(y / 2) * (boxW / 2) + x / 2];
        // Luma runs from 40 to at most 40 + 119 + 80 = 239.
        box[size_t(y) * boxW + x] = pack(fromYCbCr(40 + x * 120 / boxW + t.range(0, 80), cb, cr));
      }
  }

  pageRect boxAt(int64_t n) const {
    // Even coordinates keep the box's 2x2 colour blocks aligned with the chroma grid of a 4:2:0
    // picture. At 1920x1080, frame 300 gives x = tri(2400, 1760) = 1120 and y = tri(1600, 960) =
    // 320.
    return {tri(n * boxSpeed, W - boxW) & ~1, tri(n * boxSpeed * 2 / 3, H - boxH) & ~1, boxW, boxH};
  }
};

codePage::codePage() : s_(std::make_unique<state>()) {}
codePage::~codePage() = default;

// Must succeed before draw is called. It may be called again for another size: the glyphs are
// kept, the pictures rebuilt, and last is reset so that the next draw covers the whole screen.
bool codePage::prepare(int w, int h, std::string* why) {
  if (w < 800 || h < 400) {
    *why = "the screen is too small for the page";
    return false;
  }
  s_->W = w;
  s_->H = h;
  if (s_->fonts.empty() && !s_->loadFonts(why)) return false;
  s_->layout();
  s_->last = -1;
  return true;
}

// stride is in pixels, not bytes. Unless full is set or this is the first frame since prepare, px
// must still hold the frame drawn before, because only the old box, the page, the new box and the
// stamp are rewritten. The returned rectangles may overlap.
std::vector<pageRect> codePage::draw(int64_t n, uint32_t* px, int stride, bool full) {
  auto& s = *s_;
  std::vector<pageRect> changed;
  auto copyFrom = [&](const std::vector<uint32_t>& src, int srcStride, pageRect r) {
    for (int y = r.y; y < r.y + r.h; y++)
      std::memcpy(px + size_t(y) * stride + r.x, &src[size_t(y) * srcStride + r.x],
                  size_t(r.w) * 4);
  };
  if (full || s.last < 0) {
    copyFrom(s.desk, s.W, {0, 0, s.W, s.H});
    changed.push_back({0, 0, s.W, s.H});
  } else {
    // The erased place comes from the frame really drawn last, not n - 1, so skipped numbers leave
    // no trail.
    pageRect old = s.boxAt(s.last);
    copyFrom(s.desk, s.W, old);
    changed.push_back(old);
  }
  // The page, scrolled.
  int64_t off = (n * s.scroll) % s.texH;
  // The row index wraps at texH, so the text scrolls round without a gap.
  for (int y = 0; y < s.pageH; y++)
    std::memcpy(px + size_t(s.pageY + y) * stride + s.pageX,
                &s.tex[size_t((off + y) % s.texH) * s.pageW], size_t(s.pageW) * 4);
  // The box.
  pageRect b = s.boxAt(n);
  for (int y = 0; y < b.h; y++)
    std::memcpy(px + size_t(b.y + y) * stride + b.x, &s.box[size_t(y) * s.boxW], size_t(b.w) * 4);
  // The frame number.
  uint32_t word = platform::StampWord(uint32_t(n));
  int stampW = std::min(s.W, platform::StampBits * platform::StampBlock);
  for (int i = 0; i < platform::StampBits; i++) {
    // Bit 31 goes leftmost. The stamp is painted last, so neither the page nor the box can cover
    // it.
    uint32_t v = (word >> (31 - i)) & 1 ? pack({235, 235, 235}) : pack({16, 16, 16});
    for (int y = 0; y < platform::StampBlock; y++)
      std::fill_n(px + size_t(y) * stride + i * platform::StampBlock, platform::StampBlock, v);
  }
  // The page's rectangle starts at x = 0 rather than pageX so that it takes in the stamp too. A
  // whole-screen draw has already reported everything.
  if (!full && s.last >= 0) {
    changed.push_back({0, 0, std::max(s.pageX + s.pageW, stampW), s.pageY + s.pageH});
    changed.push_back(b);
  }
  s.last = n;
  return changed;
}

// Blocks until length has passed or stop is set, and then returns true; a failed set-up or a lost
// connection returns false with the reason in *why. stop, drawn and shown may be empty, why may
// not. Both callbacks run on the calling thread, so slow ones delay the frames.
bool ShowCodePage(const std::string& display, int fps, clk::duration length,
                  const std::atomic<bool>* stop, const drawnFn& drawn, std::string* why,
                  const drawnFn& shown) {
  xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
  // Disconnects on every return path, which also makes the server drop the window and its
  // attachment to the segment.
  struct closer {
    xcb_connection_t* c;
    ~closer() { xcb_disconnect(c); }
  } closeLater{c};
  if (xcb_connection_has_error(c)) {
    *why = "no X display";
    return false;
  }
  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
  int bpp = 0;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
    if (it.data->depth == screen->root_depth) bpp = it.data->bits_per_pixel;
  if (screen->root_depth != 24 || bpp != 32) {
    *why = "the screen is not 24-bit colour in 32-bit pixels";
    return false;
  }
  auto* shmVersion = xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr);
  if (!shmVersion) {
    *why = "the X server has no MIT-SHM";
    return false;
  }
  free(shmVersion);
  const int W = screen->width_in_pixels, H = screen->height_in_pixels;
  codePage page;
  if (!page.prepare(W, H, why)) return false;

  int shmid = shmget(IPC_PRIVATE, size_t(W) * H * 4, IPC_CREAT | 0600);
  if (shmid < 0) {
    *why = "no shared memory";
    return false;
  }
  auto* buf = static_cast<uint32_t*>(shmat(shmid, nullptr, 0));
  if (buf == reinterpret_cast<uint32_t*>(-1)) {
    shmctl(shmid, IPC_RMID, nullptr);
    *why = "no shared memory";
    return false;
  }
  xcb_shm_seg_t seg = xcb_generate_id(c);
  auto* attachErr = xcb_request_check(c, xcb_shm_attach_checked(c, seg, uint32_t(shmid), 0));
  // The checked attach has been answered by now, so the server either holds the segment or has
  // refused it. Marking it for removal this early means it cannot outlive the process and the
  // server's attachment.
  shmctl(shmid, IPC_RMID, nullptr);  // gone once both sides let go
  if (attachErr) {
    free(attachErr);
    shmdt(buf);
    *why = "the X server cannot attach the shared memory";
    return false;
  }

  // A full-screen window the window manager (if any) leaves alone; the server never clears it.
  xcb_window_t win = xcb_generate_id(c);
  // The values must follow the order of the mask bits, lowest first: background pixmap, then
  // override-redirect.
  uint32_t values[] = {XCB_BACK_PIXMAP_NONE, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, uint16_t(W), uint16_t(H), 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, win);
  xcb_gcontext_t gc = xcb_generate_id(c);
  uint32_t gcValues[] = {0};
  xcb_create_gc(c, gc, win, XCB_GC_GRAPHICS_EXPOSURES, gcValues);

  bool ok = true;
  const auto interval = std::chrono::nanoseconds(1000000000LL / std::max(1, fps));
  const auto start = clk::now();
  bool first = true;
  for (int64_t n = 0; !(stop && stop->load()) && clk::now() - start < length; n++) {
    // At 100 frames a second, if 35 ms have passed when frame 2 is due, n becomes 3 and frame 2 is
    // never drawn. Numbers reported to the callbacks can therefore have gaps, but they do not
    // repeat within the 32-bit range.
    std::this_thread::sleep_until(start + n * interval);
    // A late frame is skipped: the page shows where it should be by now.
    n = std::max<int64_t>(n, (clk::now() - start) / interval);
    // One request for the whole change, so that no grab shows half a frame.
    int x0 = W, y0 = H, x1 = 0, y1 = 0;
    for (const auto& r : page.draw(n, buf, W, first)) {
      x0 = std::min(x0, r.x);
      y0 = std::min(y0, r.y);
      x1 = std::max(x1, r.x + r.w);
      y1 = std::max(y1, r.y + r.h);
    }
    // The rectangles are merged into their bounding box, so unchanged desktop between the page and
    // the moving box is sent as well.
    if (x1 > x0 && y1 > y0)
      xcb_shm_put_image(c, win, gc, uint16_t(W), uint16_t(H), uint16_t(x0), uint16_t(y0),
                        uint16_t(x1 - x0), uint16_t(y1 - y0), int16_t(x0), int16_t(y0),
                        screen->root_depth, XCB_IMAGE_FORMAT_Z_PIXMAP, 0, seg, 0);
    // Drawn: the picture is composed and goes to the server now; reported before the server
    // can show it.
    if (drawn) drawn(uint32_t(n), clk::now());
    xcb_flush(c);
    // The server has read the image once it answers; only then may the next frame be drawn.
    auto* reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    // The server handles a client's requests in order, so this answer proves that the image
    // request before it is done and buf may be overwritten.
    if (!reply) {
      *why = "the X connection was lost";
      ok = false;
      break;
    }
    free(reply);
    if (shown) shown(uint32_t(n), clk::now());
    while (auto* e = xcb_poll_for_event(c)) free(e);
    first = false;
  }
  xcb_shm_detach(c, seg);
  xcb_destroy_window(c, win);
  // Waits until the server has handled the detach and the destroy, so the window is gone on
  // return. After a lost connection the reply is null, which free accepts.
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  shmdt(buf);
  return ok;
}

}  // namespace bench
