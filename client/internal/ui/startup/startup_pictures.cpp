/*
 * Builds the scene's pictures and stars by pure arithmetic, apart from the logo, which comes from
 * the look's assets. The mark passes from plainLogo through litMark, which premultiplies it, and
 * halfSize then averages that result. The plate is shaded pixel by pixel from its distance to a
 * rounded rectangle, and the stars come from a new visionRandom. Function-local statics hold the
 * results, so concurrent first callers wait for one computation and the returned references stay
 * valid.
 */
#include "client/internal/ui/startup/startup_pictures.h"

#include <algorithm>
#include <cmath>

#include "client/internal/ui/look/assets.h"
#include "client/internal/ui/startup/vision_random.h"

namespace ui {

namespace {

// Clamped to 0…255 and rounded half up.
uint8_t channel(double v) {
  // The clamp comes first, so the largest sum is 255.5 and the cast can't wrap.
  return static_cast<uint8_t>(std::floor(std::clamp(v, 0.0, 255.0) + 0.5));
}
double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// Gives the logo as plain RGBA, which litMark expects; copying row by row keeps the picture packed
// whatever the image's line stride is.
picture plainLogo() {
  const QImage& src = logoOnDark();
  QImage img = src.convertToFormat(QImage::Format_RGBA8888);
  picture p{img.width(), img.height(), {}};
  p.rgba.resize(static_cast<size_t>(p.width) * p.height * 4);
  for (int y = 0; y < p.height; ++y) {
    std::copy_n(img.constScanLine(y), static_cast<size_t>(p.width) * 4,
                &p.rgba[static_cast<size_t>(y) * p.width * 4]);
  }
  return p;
}

}  // namespace

// Keeps the alpha and replaces the colour by one of two vertical ramps; the source colour only
// picks the ramp. t is y / H and so stays below 1: in a picture of two rows the second has t =
// 0.5, where the light ramp gives red 253 - 19.5 = 233.5, stored as 234.
picture litMark(const picture& s) {
  picture out{s.width, s.height, std::vector<uint8_t>(s.rgba.size(), 0)};
  double H = s.height;
  for (int y = 0; y < s.height; ++y) {
    double t = y / H;
    for (int x = 0; x < s.width; ++x) {
      const uint8_t* p = s.at(x, y);
      int R = p[0], G = p[1], A = p[3];
      if (A == 0) continue;
      double u, v;
      if (G - R > 28) {
        u = 143 - 95 * t;
        v = 239 - 65 * t;
      } else {
        u = 253 - 39 * t;
        v = 255 - 24 * t;
      }
      double a = A / 255.0;
      uint8_t* o = &out.rgba[(static_cast<size_t>(y) * s.width + x) * 4];
      o[0] = channel(a * u);
      o[1] = channel(a * v);
      o[2] = channel(a * 255);
      o[3] = static_cast<uint8_t>(A);
    }
  }
  return out;
}

// Averages blocks of 2 by 2 pixels and rounds odd sizes up, so a height of 159 becomes 80. At an
// odd edge the last column or row is read twice instead of reading outside the picture.
picture halfSize(const picture& s) {
  int W = s.width, H = s.height;
  picture out{(W + 1) / 2, (H + 1) / 2, {}};
  out.rgba.resize(static_cast<size_t>(out.width) * out.height * 4);
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      for (int c = 0; c < 4; ++c) {
        int sum = 0;
        for (int j = 0; j < 2; ++j) {
          for (int i = 0; i < 2; ++i)
            sum += s.at(std::min(2 * x + i, W - 1), std::min(2 * y + j, H - 1))[c];
        }
        out.rgba[(static_cast<size_t>(y) * out.width + x) * 4 + c] =
            static_cast<uint8_t>((sum + 2) / 4);
      }
    }
  }
  return out;
}

const picture& markSprite() {
  static const picture p = litMark(plainLogo());
  return p;
}

const picture& markSpriteHalf() {
  static const picture p = halfSize(markSprite());
  return p;
}

const picture& plateSprite() {
  static const picture p = [] {
    picture out{800, 336, std::vector<uint8_t>(800 * 336 * 4, 0)};
    for (int y = 0; y < 336; ++y) {
      for (int x = 0; x < 800; ++x) {
        double px = x + 0.5 - 400, py = y + 0.5 - 168;
        // The corner radius is 58, so the half sizes are 314 + 58 = 372 and 82 + 58 = 140: a plate
        // of 744 by 280. d is the signed distance to its edge, negative inside.
        double qx = std::fabs(px) - 314, qy = std::fabs(py) - 82;
        double d =
            std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - 58;
        // Coverage falls from 1 to 0 over the one pixel around the edge: d = -0.5 is full, d = 0.5
        // is none.
        double cov = clamp01(0.5 - d);
        if (cov == 0 && d > 28) continue;
        // The shadow reaches 18 + 0.07 * py pixels, so about 8 above the plate and 28 below it.
        double g = std::max(0.0, 1 - std::max(d, 0.0) / (18 + 0.07 * py));
        double shadow = 0.44 * g * g * (3 - 2 * g);
        uint8_t* o = &out.rgba[(static_cast<size_t>(y) * 800 + x) * 4];
        // Outside the plate only alpha is written; the colour stays 0, which makes the shadow
        // black.
        if (cov == 0) {
          o[3] = channel(255 * shadow);
          continue;
        }
        double u = px / 744 + 0.5, v = py / 280 + 0.5;
        // c is 0 below a shallow curve and reaches 1 once v lies 1/11 of the height above it.
        double c = clamp01(11 * (0.21 * u * u - 0.23 * u + 0.47 - v));
        double k = c * c * (3 - 2 * c);
        double M = 0.64 * std::pow(1 - v, 3) + 0.28 * std::pow(1 - u, 4) +
                   0.42 * std::pow(u * v, 3) + 0.12 * k;
        double base[3] = {19 + 87 * M, 36 + 106 * M, 69 + 141 * M};
        // The rim is dimmest, 0.32, along the diagonal u + v = 1 and brightest towards the top
        // left and bottom right.
        double q = 0.32 + 0.68 * std::pow(std::fabs(u + v - 1), 1.7);
        double rim = clamp01(d + 2.4);
        double light = std::min(1.0, rim * q + 0.25 * std::exp(-0.73 * std::fabs(d + 5)) +
                                         0.31 * std::exp(0.095 * d) * q);
        const double lit[3] = {224, 248, 255};
        // The glass is 65% opaque where unlit and fully opaque at full light.
        double f = 0.65 + 0.35 * light;
        double w = cov * f;
        for (int i = 0; i < 3; ++i) o[i] = channel(w * (light * lit[i] + (1 - light) * base[i]));
        // The shadow adds to the alpha only where the plate doesn't cover the pixel.
        o[3] = channel(255 * (w + shadow * (1 - cov)));
      }
    }
    return out;
  }();
  return p;
}

const std::vector<visionStar>& starField() {
  static const std::vector<visionStar> stars = [] {
    std::vector<visionStar> out;
    out.reserve(kStars);
    visionRandom rnd;
    // Each star takes six numbers in a fixed order: R, z, a, r4, r5, phase. Another order or an
    // extra draw would change the whole field.
    for (int i = 0; i < kStars; ++i) {
      double R = 30 + 120 * rnd();
      double z = 2 * rnd() - 1;
      double a = 6.2831 * rnd();
      double s = std::sqrt(1 - z * z) * R;
      double r4 = rnd(), r5 = rnd();
      // About 6% of the stars are large, 3 to 6; the others are 0.7 to 2.3.
      double size = r4 < 0.06 ? 3 + 3 * r5 : 0.7 + 1.6 * r5;
      visionStar st;
      // Directions are even over a sphere, then flattened to 0.7 in height and folded to negative
      // z, at least 4 from the origin.
      st.pos = {std::cos(a) * s, std::sin(a) * s * 0.7, -std::fabs(z * R) - 4};
      st.size = size;
      st.phase = rnd();
      out.push_back(st);
    }
    return out;
  }();
  return stars;
}

}  // namespace ui
