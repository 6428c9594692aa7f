// The synthetic desktop: a still background, a page of text, a window, a cursor.
//
// Everything is drawn at the display's own pixel size from buffers made when the capture is
// opened; a picture smaller than the display is scaled down with libyuv. Drawing a frame is
// a handful of row copies, so the source keeps up with 60 frames a second at 1920x1080.
#include <libyuv.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <thread>

#include "platform/fake/synthetic_capture.h"
#include "platform/screen_capture.h"

namespace platform {
namespace {

constexpr int stampBits = StampBits;
constexpr int stampBlock = StampBlock;
constexpr uint8_t paper = 235, ink = 28;

struct lcg {
  uint32_t s;
  uint32_t next() {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
  }
  int range(int lo, int hi) { return lo + int(next() % uint32_t(hi - lo + 1)); }
};

// 7 x 11 glyph designs made of a few strokes, so that a line of them reads as text.
struct glyphs {
  static constexpr int gw = 7, gh = 11, count = 64;
  uint8_t bits[count][gh][gw] = {};
  glyphs() {
    lcg r{12345};
    for (int g = 0; g < count; g++) {
      int strokes = r.range(2, 4);
      bool tall = r.range(0, 3) == 0;
      int top = tall ? 0 : 3;
      for (int s = 0; s < strokes; s++) {
        int kind = r.range(0, 3);
        if (kind == 0) {  // vertical
          int c = r.range(0, 2) * 3;
          for (int y = top; y < gh - 1; y++) bits[g][y][c] = 1;
        } else if (kind == 1) {  // horizontal
          int row = std::array<int, 3>{top, 6, gh - 2}[size_t(r.range(0, 2))];
          for (int x = 0; x < gw - 1; x++) bits[g][row][x] = 1;
        } else if (kind == 2) {  // diagonal
          for (int y = top; y < gh - 1; y++)
            bits[g][y][std::min(gw - 1, (y - top) * gw / (gh - top))] = 1;
        } else {  // bowl
          for (int x = 1; x < gw - 2; x++) bits[g][4][x] = bits[g][gh - 2][x] = 1;
          for (int y = 4; y < gh - 1; y++) bits[g][y][0] = bits[g][y][gw - 2] = 1;
        }
      }
    }
  }
};
const glyphs& glyphSet() {
  static glyphs g;
  return g;
}

int tri(int64_t t, int span) {  // a bounce between 0 and span
  if (span <= 0) return 0;
  int64_t p = t % (2 * int64_t(span));
  return int(p < span ? p : 2 * span - p);
}

}  // namespace

struct SyntheticCapture::state {
  SyntheticOptions o;
  base::Clock* clock;
  std::mutex mu;  // guards the test controls and the open display
  std::vector<Display> displays;
  uint32_t opened = 0;
  Display shown;
  bool failed = false, refuse = false;
  int opens = 0;
  int pointerX = 960, pointerY = 540;

  // Output.
  int outW = 16, outH = 16, fps = 60;
  bool cursor = true;
  base::TimePoint start{};
  int64_t lastTaken = -1;
  int takenW = 0, takenH = 0;
  uint32_t takenFrame = 0;
  struct times {
    base::TimePoint taken, drawn;
  };
  std::map<uint32_t, times> takenAt;

  // Drawing at the display's pixel size W x H (even).
  int W = 0, H = 0;
  int lineH = 18, cellW = 9;
  base::Bytes bgY, bgUV;  // W x H and W x H/2
  int pageX = 0, pageY = 0, pageW = 0, pageH = 0;
  base::Bytes page;    // pageW x texH text, wraps vertically
  base::Bytes pageUV;  // heavy content: pageW x texH/2 interleaved chroma of the coloured text
  int texH = 0;
  int scroll = 1;
  int winW = 0, winH = 0, winSpeed = 3;
  base::Bytes winY, winUV;  // winW x winH, winW x winH/2
  uint8_t tint = 0;
  base::Bytes scratchY, scratchUV;

  void drawGlyph(uint8_t* dst, int stride, int g, int cw, int chh) {
    const auto& gs = glyphSet();
    for (int y = 0; y < chh; y++) {
      int sy = y * glyphs::gh / chh;
      for (int x = 0; x < cw; x++) {
        int sx = x * glyphs::gw / cw;
        if (gs.bits[g][sy][sx]) dst[y * stride + x] = ink;
      }
    }
  }

  // Draws lines of words into a luma area of paper colour.
  void writeText(uint8_t* dst, int stride, int w, int h, uint32_t seed, int lines) {
    lcg r{seed};
    int gw = std::max(4, cellW - 2), gh = std::max(6, lineH * 11 / 18);
    for (int l = 0; l < lines && (l + 1) * lineH <= h; l++) {
      if (r.range(0, 9) == 0) continue;  // paragraph gap
      int len = w / cellW * r.range(40, 100) / 100;
      int x = 0;
      while (x < len) {
        int word = r.range(2, 9);
        for (int c = 0; c < word && x < len; c++, x++) {
          drawGlyph(dst + (l * lineH + (lineH - gh) / 2) * stride + x * cellW + 1, stride,
                    r.range(0, glyphs::count - 1), gw, gh);
        }
        x++;
      }
    }
  }

  // Code-like lines of anti-aliased, coloured words in several sizes, on paper: luma into y
  // (stride w), chroma into uv (stride w, h/2 rows). Each glyph is sampled 4 x 4 times per
  // pixel, so its edges take the in-between shades of real font rendering.
  void writeCode(uint8_t* y, uint8_t* uv, int w, int h, uint32_t seed, double scale) {
    const auto& gs = glyphSet();
    // Token colours as (luma of the ink, Cb, Cr): plain, keyword, string, comment, number.
    struct colour {
      int y, u, v;
    };
    const colour palette[] = {
        {40, 128, 128}, {60, 175, 105}, {90, 90, 170}, {120, 105, 95}, {70, 150, 160}};
    const int sizes[] = {13, 16, 16, 16, 20, 28};  // line heights in points
    std::vector<float> cov(size_t(w) * 2);         // coverage of two rows, for the chroma
    lcg r{seed};
    int top = 0;
    while (top < h) {
      int lh = std::max(8, int(std::lround(sizes[r.range(0, 5)] * scale)));
      if (top + lh > h) break;
      int gh = lh * 11 / 16, gw = std::max(4, gh * 7 / 11), cw = gw + std::max(1, gw / 4);
      int indent = r.range(0, 4) * 4 * cw;
      int len = r.range(0, 9) == 0 ? 0 : r.range(12, 80);
      int x = 8 + indent;
      int gy = top + (lh - gh) / 2;
      for (int c = 0; c < len && x + cw < w;) {
        int word = r.range(2, 10);
        const colour& ink = palette[r.range(0, 4)];
        for (int k = 0; k < word && c < len && x + cw < w; k++, c++, x += cw) {
          int g = r.range(0, glyphs::count - 1);
          for (int py = 0; py < gh && gy + py < h; py++) {
            for (int px = 0; px < gw; px++) {
              int hits = 0;
              for (int sy = 0; sy < 4; sy++)
                for (int sx = 0; sx < 4; sx++)
                  hits += gs.bits[g][(py * 4 + sy) * glyphs::gh / (gh * 4)]
                                 [(px * 4 + sx) * glyphs::gw / (gw * 4)];
              if (!hits) continue;
              float a = float(hits) / 16;
              size_t at = size_t(gy + py) * w + x + px;
              y[at] = uint8_t(std::lround(y[at] - (y[at] - ink.y) * a));
              size_t ca = size_t((gy + py) / 2) * w + ((x + px) & ~1);
              // Chroma follows the strongest coverage in its 2 x 2 block.
              float old = float(std::abs(int(uv[ca]) - 128)) / std::max(1, std::abs(ink.u - 128));
              if (a * 0.5f + 0.5f > old) {
                float m = std::min(1.0f, a * 0.5f + 0.5f);
                uv[ca] = uint8_t(std::lround(128 + (ink.u - 128) * m));
                uv[ca + 1] = uint8_t(std::lround(128 + (ink.v - 128) * m));
              }
            }
          }
        }
        x += cw;  // a space
      }
      top += lh;
    }
  }

  void prepare(const Display& d) {
    W = std::max(16, int(d.w * d.scale) & ~1);
    H = std::max(16, int(d.h * d.scale) & ~1);
    lineH = std::max(8, int(std::lround(18 * d.scale)));
    cellW = std::max(5, int(std::lround(9 * d.scale)));
    tint = uint8_t(d.id * 37);
    bgY.assign(size_t(W) * H, 0);
    bgUV.assign(size_t(W) * (H / 2), 128);
    for (int y = 0; y < H; y++) {
      uint8_t v = uint8_t(50 + 60 * y / H);
      std::memset(&bgY[size_t(y) * W], v, size_t(W));
    }
    for (int y = 0; y < H / 2; y++) {
      for (int x = 0; x < W / 2; x++) {
        bgUV[size_t(y) * W + 2 * x] = uint8_t(150 + (x * 40 / (W / 2)) + tint % 16);
        bgUV[size_t(y) * W + 2 * x + 1] = uint8_t(110 - (y * 30 / (H / 2 + 1)));
      }
    }
    // Desktop icons down the right edge.
    for (int i = 0; i < 6; i++) {
      int ix = W - 90, iy = 40 + i * 110, s = 64;
      for (int y = iy; y < std::min(H, iy + s); y++)
        std::memset(&bgY[size_t(y) * W + ix], 170 + 10 * (i % 3), size_t(s));
    }
    // The code page is the heavy content's layout with harder text and a textured box.
    bool code = o.content == SyntheticContent::code;
    auto content = code ? SyntheticContent::heavy : o.content;
    int defaultScroll = content == SyntheticContent::heavy   ? 4
                        : content == SyntheticContent::light ? 0
                                                             : 1;
    scroll = o.scroll > 0 ? o.scroll : defaultScroll;
    double pageFrac = content == SyntheticContent::heavy ? 0.56 : 0.45;
    pageX = (W / 40) & ~1;
    pageY = content == SyntheticContent::heavy ? 0 : (H / 20) & ~1;
    pageW = int(W * pageFrac) & ~1;
    pageH = (H - 2 * pageY) & ~1;
    texH = std::max(pageH, (2 * H / lineH) * lineH);
    texH &= ~1;
    page.assign(size_t(pageW) * texH, paper);
    pageUV.clear();
    if (code) {
      // A code editor's page: anti-aliased, coloured text of several sizes on a light
      // background, as hard to encode as the real thing.
      pageUV.assign(size_t(pageW) * (texH / 2), 128);
      writeCode(page.data(), pageUV.data(), pageW, texH, 777 + d.id, d.scale);
    } else {
      if (content == SyntheticContent::heavy) {
        // A listing with shaded rows: every row differs from its neighbours, so scrolling
        // changes nearly every pixel of the page.
        for (int y = 0; y < texH; y++)
          std::memset(&page[size_t(y) * pageW], paper - tri(y, 32), size_t(pageW));
      }
      writeText(page.data(), pageW, pageW - 2 * cellW, texH, 777 + d.id, texH / lineH);
    }
    for (int y = pageY; y < pageY + pageH; y += 2)
      std::memset(&bgUV[size_t(y / 2) * W + pageX], 128, size_t(pageW));
    // The window: title bar and some text.
    bool small = content == SyntheticContent::light;
    winW = (small ? W / 8 : W / 4) & ~1;
    winH = (small ? H / 7 : H / 3) & ~1;
    if (code) {
      // A textured box of 160 x 120 points beside the page.
      winW = std::max(16, int(160 * d.scale)) & ~1;
      winH = std::max(16, int(120 * d.scale)) & ~1;
    }
    winSpeed = content == SyntheticContent::heavy ? 8 : content == SyntheticContent::light ? 2 : 3;
    winY.assign(size_t(winW) * winH, 245);
    winUV.assign(size_t(winW) * (winH / 2), 128);
    int bar = std::min(winH / 2, lineH + 6) & ~1;
    for (int y = 0; y < bar; y++) std::memset(&winY[size_t(y) * winW], 90, size_t(winW));
    for (int y = 0; y < bar / 2; y++) {
      for (int x = 0; x < winW / 2; x++) {
        winUV[size_t(y) * winW + 2 * x] = 180;
        winUV[size_t(y) * winW + 2 * x + 1] = 100;
      }
    }
    if (code) {
      // Texture: coloured noise over a gradient, nothing the encoder can predict from rows.
      lcg t{4711};
      for (int y = 0; y < winH; y++)
        for (int x = 0; x < winW; x++)
          winY[size_t(y) * winW + x] = uint8_t(40 + (x * 120 / winW) + t.range(0, 80));
      for (int y = 0; y < winH / 2; y++)
        for (int x = 0; x < winW; x++) winUV[size_t(y) * winW + x] = uint8_t(t.range(70, 190));
    } else if (winH > bar + 8 + lineH) {
      writeText(&winY[size_t(bar + 4) * winW + cellW], winW, winW - 2 * cellW, winH - bar - 8, 99,
                64);
    }
    scratchY.clear();
    scratchUV.clear();
  }

  void drawCursor(uint8_t* Y, int stride, int cx, int cy) {
    // A plain arrow, 12 x 19 display pixels per point scale.
    int s = std::max(1, int(shown.scale));
    for (int y = 0; y < 19 * s; y++) {
      int row = cy + y;
      if (row < 0 || row >= H) continue;
      int len = std::min(y / s, 12) * s;
      for (int x = 0; x <= len; x++) {
        int col = cx + x;
        if (col < 0 || col >= W) continue;
        Y[size_t(row) * stride + col] = (x == 0 || x == len || y == 19 * s - 1) ? 16 : 240;
      }
    }
  }

  void stamp(uint8_t* Y, int stride, uint32_t frame) {
    uint32_t word = StampWord(frame);
    int b = std::max(1, int(stampBlock * shown.scale));
    for (int i = 0; i < stampBits && (i + 1) * b <= W; i++) {
      uint8_t v = (word >> (31 - i)) & 1 ? 235 : 16;
      for (int y = 0; y < std::min(b, H); y++)
        std::memset(Y + size_t(y) * stride + size_t(i) * b, v, size_t(b));
    }
  }

  // Draws frame n at the display's pixel size.
  void render(int64_t n, uint8_t* Y, int ys, uint8_t* UV, int cs) {
    for (int y = 0; y < H; y++) std::memcpy(Y + size_t(y) * ys, &bgY[size_t(y) * W], size_t(W));
    for (int y = 0; y < H / 2; y++)
      std::memcpy(UV + size_t(y) * cs, &bgUV[size_t(y) * W], size_t(W));
    drawPage(n, Y, ys);
    if (!pageUV.empty()) {
      int64_t off = ((n * scroll) % texH) & ~1;
      for (int y = 0; y < pageH / 2; y++) {
        size_t src = size_t((off / 2 + y) % (texH / 2)) * pageW;
        std::memcpy(UV + size_t(pageY / 2 + y) * cs + pageX, &pageUV[src], size_t(pageW));
      }
    }
    finish(n, Y, ys, UV, cs);
  }

  void drawPage(int64_t n, uint8_t* Y, int ys) {
    // The page, scrolled.
    int64_t off = (n * scroll) % texH;
    for (int y = 0; y < pageH; y++) {
      size_t src = size_t((off + y) % texH) * pageW;
      std::memcpy(Y + size_t(pageY + y) * ys + pageX, &page[src], size_t(pageW));
    }
    if (o.content == SyntheticContent::light) typing(n, Y, ys);
  }

  void typing(int64_t n, uint8_t* Y, int ys) {
    {
      // Typing: one character every other frame into the lower part of the page.
      int lines = std::min(8, pageH / lineH - 1),
          perLine = std::max(1, (pageW - 2 * cellW) / cellW - 1);
      if (lines <= 0) return;
      int64_t typed = (n / 2) % (int64_t(lines) * perLine);
      int top = pageY + pageH - (lines + 1) * lineH;
      for (int y = top; y < top + lines * lineH; y++)
        std::memset(Y + size_t(y) * ys + pageX, paper, size_t(pageW));
      lcg r{4242};
      int gw = std::max(4, cellW - 2), gh = std::max(6, lineH * 11 / 18);
      for (int64_t c = 0; c <= typed; c++) {
        int g = r.range(0, glyphs::count - 1);
        if (c % 7 == 6) continue;  // a space between words
        int l = int(c / perLine), x = int(c % perLine);
        drawGlyph(Y + size_t(top + l * lineH + (lineH - gh) / 2) * ys + pageX + cellW + x * cellW,
                  ys, g, gw, gh);
      }
    }
  }

  void finish(int64_t n, uint8_t* Y, int ys, uint8_t* UV, int cs) {
    // The window, moving.
    int wx = tri(n * winSpeed, W - winW) & ~1;
    int wy = tri(n * winSpeed * 2 / 3, H - winH) & ~1;
    for (int y = 0; y < winH; y++)
      std::memcpy(Y + size_t(wy + y) * ys + wx, &winY[size_t(y) * winW], size_t(winW));
    for (int y = 0; y < winH / 2; y++)
      std::memcpy(UV + size_t(wy / 2 + y) * cs + wx, &winUV[size_t(y) * winW], size_t(winW));
    if (cursor) {
      int px, py;
      {
        std::lock_guard<std::mutex> l(mu);
        px = pointerX;
        py = pointerY;
      }
      drawCursor(Y, ys, int((px - shown.x) * shown.scale), int((py - shown.y) * shown.scale));
    }
    if (o.stamp) stamp(Y, ys, uint32_t(n));
  }

  const Display* pick(uint32_t wanted) {
    for (auto& d : displays) {
      if (wanted != 0 && d.id == wanted) return &d;
    }
    for (auto& d : displays) {
      if (d.x == 0 && d.y == 0) return &d;
    }
    return displays.empty() ? nullptr : &displays[0];
  }
};

SyntheticCapture::SyntheticCapture(SyntheticOptions o) : s_(std::make_unique<state>()) {
  s_->o = std::move(o);
  s_->clock = s_->o.clock ? s_->o.clock : &base::SystemClock();
  s_->displays = s_->o.displays;
}

SyntheticCapture::~SyntheticCapture() = default;

std::vector<Display> SyntheticCapture::Displays() {
  std::lock_guard<std::mutex> l(s_->mu);
  std::vector<Display> out;
  for (const auto& d : s_->displays) {
    if (d.w >= 1 && d.h >= 1) out.push_back(d);
  }
  return out;
}

base::Error SyntheticCapture::Open(uint32_t wanted, Display* shown) {
  Display d;
  {
    std::lock_guard<std::mutex> l(s_->mu);
    const Display* p = s_->pick(wanted);
    if (s_->refuse || !p || p->w < 1 || p->h < 1) return ErrNoDisplay;
    d = *p;
    s_->opened = d.id;
    s_->shown = d;
    s_->failed = false;
    s_->opens++;
    s_->pointerX = int(d.x + d.w / 2);
    s_->pointerY = int(d.y + d.h / 2);
  }
  s_->prepare(d);
  int w, h;
  Configure(1920, 60, true, &w, &h);
  s_->start = s_->clock->Now();
  s_->lastTaken = -1;
  if (shown) *shown = d;
  return {};
}

void SyntheticCapture::Configure(int edge, int fps, bool cursor, int* w, int* h) {
  ScaledSize(s_->W, s_->H, edge, &s_->outW, &s_->outH);
  if (fps != s_->fps && fps > 0) {
    // Keep the frame numbers running: restart the frame clock at the next frame.
    int64_t k = s_->lastTaken + 1;
    s_->fps = fps;
    s_->start = s_->clock->Now() - std::chrono::nanoseconds(k * (1000000000LL / fps));
  }
  s_->cursor = cursor;
  *w = s_->outW;
  *h = s_->outH;
}

int SyntheticCapture::Wait(base::Duration wait, int* w, int* h) {
  {
    std::lock_guard<std::mutex> l(s_->mu);
    if (s_->opened == 0 || s_->failed) return -1;
  }
  auto& c = *s_->clock;
  auto deadline = c.Now() + wait;
  int64_t interval = 1000000000LL / std::max(1, s_->fps);
  for (;;) {
    auto now = c.Now();
    int64_t k =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - s_->start).count() / interval;
    if (k > s_->lastTaken) {
      s_->lastTaken = k;
      s_->takenW = s_->outW;
      s_->takenH = s_->outH;
      s_->takenFrame = uint32_t(k);
      std::lock_guard<std::mutex> l(s_->mu);
      s_->takenAt[uint32_t(k)] = {now, s_->start + std::chrono::nanoseconds(k * interval)};
      while (s_->takenAt.size() > 4096) s_->takenAt.erase(s_->takenAt.begin());
      *w = s_->takenW;
      *h = s_->takenH;
      return 1;
    }
    if (now >= deadline) return 0;
    auto next = s_->start + std::chrono::nanoseconds((s_->lastTaken + 1) * interval);
    (void)c.SleepUntil(base::Background(), std::min(next, deadline));
  }
}

void SyntheticCapture::Copy(uint8_t* y, uint8_t* uv) {
  auto& s = *s_;
  int E = (s.takenW + 1) & ~1;
  if (s.takenW == s.W && s.takenH == s.H) {
    s.render(s.lastTaken, y, E, uv, E);
    return;
  }
  s.scratchY.resize(size_t(s.W) * s.H);
  s.scratchUV.resize(size_t(s.W) * (s.H / 2));
  s.render(s.lastTaken, s.scratchY.data(), s.W, s.scratchUV.data(), s.W);
  libyuv::NV12Scale(s.scratchY.data(), s.W, s.scratchUV.data(), s.W, s.W, s.H, y, E, uv, E,
                    s.takenW, s.takenH, libyuv::kFilterBilinear);
}

bool SyntheticCapture::Stale(uint32_t wanted) {
  std::lock_guard<std::mutex> l(s_->mu);
  const Display* p = s_->pick(wanted);
  if (!p) return true;
  return p->id != s_->opened || !(*p == s_->shown);
}

void SyntheticCapture::Close() {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->opened = 0;
}

bool SyntheticCapture::CursorAt(int* x, int* y) {
  std::lock_guard<std::mutex> l(s_->mu);
  *x = s_->pointerX;
  *y = s_->pointerY;
  return true;
}

bool SyntheticCapture::CursorShape(uint8_t* rgba, size_t capacity, int edge, CursorImage* out) {
  // The arrow: 12 x 19 points, hot spot at its tip.
  const double w = 12, h = 19;
  double s = std::min(double(edge) / std::max(w, h), 3.0);
  int pw = std::max(1, int(w * s)), ph = std::max(1, int(h * s));
  if (size_t(pw) * ph * 4 > capacity) return false;
  std::memset(rgba, 0, size_t(pw) * ph * 4);
  for (int y = 0; y < ph; y++) {
    int len = std::min(int(y / s), 12);
    for (int x = 0; x < pw; x++) {
      int px = int(x / s);
      if (px > len) continue;
      uint8_t* p = rgba + (size_t(y) * pw + x) * 4;
      bool edgePixel = px == 0 || px == len || y == ph - 1;
      uint8_t v = edgePixel ? 0 : 255;
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  }
  *out = CursorImage{pw, ph, w, h, 0, 0};
  return true;
}

void SyntheticCapture::SetDisplays(std::vector<Display> d) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->displays = std::move(d);
}

void SyntheticCapture::SetPointer(int x, int y) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->pointerX = x;
  s_->pointerY = y;
}

void SyntheticCapture::Fail() {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->failed = true;
}

void SyntheticCapture::RefuseOpen(bool refuse) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->refuse = refuse;
}

uint32_t SyntheticCapture::Opened() {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->opened;
}

int SyntheticCapture::Opens() {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->opens;
}

uint32_t SyntheticCapture::TakenFrame() { return s_->takenFrame; }

bool SyntheticCapture::TakenAt(uint32_t frame, base::TimePoint* at) {
  std::lock_guard<std::mutex> l(s_->mu);
  auto it = s_->takenAt.find(frame);
  if (it == s_->takenAt.end()) return false;
  *at = it->second.taken;
  return true;
}

bool SyntheticCapture::DrawnAt(uint32_t frame, base::TimePoint* at) {
  std::lock_guard<std::mutex> l(s_->mu);
  auto it = s_->takenAt.find(frame);
  if (it == s_->takenAt.end()) return false;
  *at = it->second.drawn;
  return true;
}

uint32_t StampWord(uint32_t frame) {
  uint32_t n = frame & 0xffffff;
  uint32_t check = ((n >> 16) ^ (n >> 8) ^ n ^ 0x5a) & 0xff;
  return (n << 8) | check;
}

bool ReadStamp(const uint8_t* y, int stride, int w, int h, int nativeWidth, uint32_t* frame) {
  double b = double(stampBlock) * w / std::max(1, nativeWidth);
  if (b < 2 || b * stampBits > w || b > h) return false;
  uint32_t word = 0;
  int row = int(b / 2);
  for (int i = 0; i < stampBits; i++) {
    int col = int(i * b + b / 2);
    word = (word << 1) | (y[size_t(row) * stride + col] > 128 ? 1u : 0u);
  }
  uint32_t n = word >> 8;
  if (StampWord(n) != word) return false;
  *frame = n;
  return true;
}

}  // namespace platform
