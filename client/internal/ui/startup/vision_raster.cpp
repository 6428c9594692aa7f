// The start-up scene's pixel work: the sky, quads seen through the camera, pictures laid on
// them and additive light. Plain loops over premultiplied RGBA bytes.
#include <algorithm>
#include <array>
#include <cmath>

#include "client/internal/ui/startup/vision_scene.h"

namespace ui {

namespace {

// The Gaussian exp(−x²) from a table of 1024 steps of 1/256.
const std::array<double, 1024>& gaussTable() {
  static const std::array<double, 1024> g = [] {
    std::array<double, 1024> t{};
    for (int i = 0; i < 1024; ++i) {
      double x = i / 256.0;
      t[i] = std::exp(-x * x);
    }
    return t;
  }();
  return g;
}

// The index is truncated: x = 0.5 reads entry 128, exp(-0.25), about 0.779. From about 4 on the
// last entry is used, roughly 1e-7, and the comparison precedes the cast, so a large x can't
// overflow the int.
inline double gauss(const std::array<double, 1024>& g, double x) {
  double i = std::fabs(x) * 256;
  return g[i >= 1023 ? 1023 : static_cast<int>(i)];
}

inline double clamp01(double x) { return std::clamp(x, 0.0, 1.0); }
inline double smoothstep(double x) { return x * x * (3 - 2 * x); }

// A channel value clamped to 0…255, truncated.
inline uint8_t store(double v) { return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0)); }
// A channel grown by an amount, saturating at 255 (the amount is never negative here).
inline uint8_t grow(uint8_t c, double amount) {
  // The half rounds to nearest: 200 grown by 2.6 gives 203.1, stored as 203.
  double v = c + amount + 0.5;
  return v >= 255 ? 255 : static_cast<uint8_t>(v);
}

inline double dot(const visionVec& a, const visionVec& b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline visionVec cross(const visionVec& a, const visionVec& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// The quad drawing of visionScene::plane, with the shade function inlined.
template <class Shade>
void drawPlane(visionScene& sc, const Shade& shade, const visionVec& C, const visionVec& A,
               const visionVec& B) {
  const visionCamera& cam = sc.camera;
  picture& fr = sc.frame;
  const int W = fr.width, H = fr.height;
  if (W <= 0 || H <= 0) return;
  visionVec c = cam.view(C);
  // A and B are the quad's full edges, not half of them. They are directions, so they are only
  // turned into camera axes, while the centre C goes through the camera's view.
  visionVec a{dot(A, cam.right), dot(A, cam.up), dot(A, cam.forward)};
  visionVec b{dot(B, cam.right), dot(B, cam.up), dot(B, cam.forward)};

  double minX = 0, minY = 0, maxX = 0, maxY = 0;
  for (int i = 0; i < 4; ++i) {
    double sa = (i & 1) ? 0.5 : -0.5, sb = (i & 2) ? 0.5 : -0.5;
    double x = c.x + sa * a.x + sb * b.x, y = c.y + sa * a.y + sb * b.y,
           z = c.z + sa * a.z + sb * b.z;
    // One corner at or behind the camera drops the whole quad, as there is no clipping against a
    // near plane. The negated test also drops a NaN.
    if (!(z > 0)) return;
    // The box only limits which pixels are tried; the test in the pixel loop decides what is
    // inside. Screen y grows downwards, hence the minus.
    double X = std::trunc(cam.cx + cam.f * x / z), Y = std::trunc(cam.cy - cam.f * y / z);
    if (i == 0) {
      minX = maxX = X;
      minY = maxY = Y;
    } else {
      minX = std::min(minX, X);
      maxX = std::max(maxX, X);
      minY = std::min(minY, Y);
      maxY = std::max(maxY, Y);
    }
  }
  // Clipped in floating point first, so a corner far outside never overflows an int.
  int x0 = static_cast<int>(std::clamp(minX, 0.0, static_cast<double>(W)));
  int x1 = static_cast<int>(std::clamp(maxX + 1, 0.0, static_cast<double>(W)));
  int y0 = static_cast<int>(std::clamp(minY, 0.0, static_cast<double>(H)));
  int y1 = static_cast<int>(std::clamp(maxY + 1, 0.0, static_cast<double>(H)));
  if (x0 >= x1 || y0 >= y1) return;

  // A pixel's ray r meets the quad where t * r = c + u * a + v * b. Taking dot products with these
  // three normals leaves u = rK / rN and a B coordinate of rL / rN, with no system to solve per
  // pixel.
  const visionVec K = cross(b, c), L = cross(c, a), N = cross(a, b);
  for (int py = y0; py < y1; ++py) {
    visionVec r{x0 + 0.5 - cam.cx, cam.cy - py - 0.5, cam.f};
    double rK = dot(r, K), rL = dot(r, L), rN = dot(r, N);
    uint8_t* px = &fr.rgba[(static_cast<size_t>(py) * W + x0) * 4];
    // One pixel to the right adds 1 to r.x alone, so each dot product grows by the x of its
    // normal.
    for (int x = x0; x < x1; ++x, px += 4, rK += K.x, rL += L.x, rN += N.x) {
      // Tests that both coordinates lie within half an edge without dividing; rN is 0 when the ray
      // runs parallel to the quad.
      double half = 0.5 * std::fabs(rN);
      if (rN == 0 || std::fabs(rK) > half || std::fabs(rL) > half) continue;
      double inv = 1 / rN;
      // The second coordinate is negated, so v = -0.5 lies at C + B / 2: with B pointing up, a
      // picture's first row is on top.
      shade(px, rK * inv, -rL * inv);
    }
  }
}

}  // namespace

// Adds light to the colour and leaves the alpha byte as it is.
void addVision(uint8_t* px, double r, double g, double b, double alpha) {
  px[0] = grow(px[0], alpha * r);
  px[1] = grow(px[1], alpha * g);
  px[2] = grow(px[2], alpha * b);
}

// Fills an opaque sky. The terms that depend on x alone are computed once per column, which spares
// three sines and two table reads per pixel.
picture visionBackground(int W, int H) {
  picture p{W, H, std::vector<uint8_t>(static_cast<size_t>(W) * H * 4)};
  const auto& g = gaussTable();
  // One row for each colour channel: the base value, then the weights of glow, band1, band2, band3
  // and glint.
  static constexpr double weight[3][6] = {
      {3, 15, 12, 79, 28, 32},
      {7, 34, 104, 46, 50, 72},
      {19, 68, 178, 154, 123, 135},
  };
  struct column {
    double u, y1, y2, y3, G1, G2;
  };
  std::vector<column> cols(static_cast<size_t>(W));
  for (int x = 0; x < W; ++x) {
    double u = (x + 0.5) / W;
    cols[x] = {u,
               0.42 + 0.215 * std::sin(5.6 * u - 1.12) + 0.095 * u,
               0.54 + 0.26 * std::sin(4.6 * u + 0.23),
               0.2 + 0.52 * std::sin(3.3 * u - 0.5),
               gauss(g, 3.6 * (u - 0.16)),
               gauss(g, 4.6 * (u - 0.84))};
  }
  for (int y = 0; y < H; ++y) {
    double v = (y + 0.5) / H;
    uint8_t* px = &p.rgba[static_cast<size_t>(y) * W * 4];
    for (int x = 0; x < W; ++x, px += 4) {
      const column& c = cols[x];
      double du = c.u - 0.52, dv = v - 0.465;
      double glow = gauss(g, 3.6 * (du * du + dv * dv));
      double e1 = v - c.y1;
      // The factor on e1 is 8 above the curve and rises to 34 within 0.01 below it, so the band
      // fades softly upwards and sharply downwards: 0.1 above gives exp(-0.64), about 0.53, while
      // 0.1 below gives almost nothing.
      double band1 = c.G1 * (0.6 * gauss(g, (8 + 26 * clamp01(100 * e1)) * e1) +
                             0.34 * gauss(g, 42 * e1) + 0.16 * gauss(g, 290 * e1));
      // The sign is turned round, so this band is sharp above its curve and soft below.
      double e2 = c.y2 - v;
      double band2 = c.G2 * (0.6 * gauss(g, (9 + 38 * clamp01(100 * e2)) * e2) +
                             0.34 * gauss(g, 42 * e2) + 0.16 * gauss(g, 290 * e2));
      double band3 = (0.26 + c.G1) * gauss(g, 7 * (v - c.y3));
      double glint = (0.18 + 0.5 * c.G1) * gauss(g, 9 * (v - c.y2 - 0.075));
      // 64-bit, so that the product of x and y can't overflow. The result is a fixed pattern from
      // -0.5 to 0.5 that breaks up visible steps in the slow gradients and is the same in every
      // render.
      int64_t xi = x, yi = y;
      double n = static_cast<double>((119 * xi + 167 * yi + 13 * xi * yi) % 256) / 255 - 0.5;
      for (int ch = 0; ch < 3; ++ch) {
        const double* w = weight[ch];
        double value =
            w[0] + w[1] * glow + w[2] * band1 + w[3] * band2 + w[4] * band3 + w[5] * glint + n;
        px[ch] = store(value + 0.5);
      }
      px[3] = 255;
    }
  }
  return p;
}

void visionScene::plane(const shadeFunc& shade, const visionVec& C, const visionVec& A,
                        const visionVec& B) {
  // Calls the shade through shadeFunc for each pixel; texture and sprite pass their lambdas
  // straight to the template.
  drawPlane(*this, shade, C, A, B);
}

void visionScene::texture(const picture& pic, const visionVec& C, const visionVec& A,
                          const visionVec& B, double shine) {
  const int Wp = pic.width, Hp = pic.height;
  // The bilinear read takes a pixel and its right and lower neighbours, so it needs two columns
  // and two rows.
  if (Wp < 2 || Hp < 2) return;
  const uint8_t* src = pic.rgba.data();
  const size_t stride = static_cast<size_t>(Wp) * 4;
  // shine is the u at which the highlight crosses the middle row; 1 or more turns it off.
  const bool highlight = shine < 1;
  drawPlane(
      *this,
      [&](uint8_t* px, double u, double v) {
        // Moves to pixel centres. With Wp = 4, u = 0.5 gives fx = 3.5; ix is held at 2 and ax at
        // 1, so the last column is read and nothing beyond it.
        double fx = (u + 0.5) * Wp - 0.5, fy = (v + 0.5) * Hp - 0.5;
        // u and v lie in [−0.5, 0.5], so fx and fy are small: the cast truncates them.
        int ix = std::clamp(static_cast<int>(fx), 0, Wp - 2);
        int iy = std::clamp(static_cast<int>(fy), 0, Hp - 2);
        double ax = clamp01(fx - ix), ay = clamp01(fy - iy);
        const uint8_t* p00 = src + iy * stride + static_cast<size_t>(ix) * 4;
        const uint8_t* p10 = p00 + 4;
        const uint8_t* p01 = p00 + stride;
        const uint8_t* p11 = p01 + 4;
        if ((p00[3] | p10[3] | p01[3] | p11[3]) == 0) return;  // nothing to lay over
        auto lerp = [ax, ay](int c00, int c10, int c01, int c11) {
          double top = c00 + ax * (c10 - c00), bottom = c01 + ax * (c11 - c01);
          return top + ay * (bottom - top);
        };
        double a = lerp(p00[3], p10[3], p01[3], p11[3]) / 255;
        double keep = 1 - a;
        for (int ch = 0; ch < 3; ++ch) {
          double S = lerp(p00[ch], p10[ch], p01[ch], p11[ch]);
          // The source is premultiplied, so its colour is added unscaled and only the frame's
          // share is reduced. The frame's alpha stays as it was.
          px[ch] = store(S + keep * px[ch] + 0.5);
        }
        if (highlight && a > 0.46) {
          // The band leans by 0.19 of v and fades to nothing 0.235 from its middle; the factor a *
          // a weakens it on the picture's soft edges.
          double d = std::fabs(u + 0.19 * v - shine);
          if (d < 0.235) {
            double k = smoothstep(1 - d / 0.235) * a * a;
            px[0] = grow(px[0], 37 * k);
            px[1] = grow(px[1], 48 * k);
            px[2] = grow(px[2], 58 * k);
          }
        }
      },
      C, A, B);
}

void visionScene::sprite(double r, double g, double b, const visionVec& C, const visionVec& A,
                         const visionVec& B) {
  drawPlane(
      *this,
      [&](uint8_t* px, double u, double v) {
        // d is 0 at the centre and 1 at the middle of each edge, so the light is a disc and the
        // quad's corners stay untouched.
        double d = 2 * std::sqrt(u * u + v * v);
        if (d >= 1) return;
        // Falls steeply from 1 to 0.55 at d = 0.25, then gently to 0 at d = 1; both pieces give
        // 0.55 where they meet, so no ring shows.
        double alpha = d <= 0.25 ? 1 - 1.8 * d : (1 - d) * 0.55 / 0.75;
        addVision(px, r, g, b, alpha);
      },
      C, A, B);
}

}  // namespace ui
