// The start-up scene: camera, stars, comets and the card, over the sky of vision_raster.cpp.
#include "client/internal/ui/startup/vision_scene.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ui {

namespace {

// Timing and geometry of the scene.
constexpr double kEaseTime = 1.72;     // s: camera and card settle
constexpr double kSweepTime = 1.9;     // s: the highlight crosses the card
// Measured from the middle of the picture to its top edge, so the whole view is 50 degrees high.
constexpr double kHalfFov = 25.0;      // degrees, vertical
constexpr double kMaxCardWidth = 5.9;  // world units
constexpr double kLogoShare = 0.681;   // of the card width
constexpr double kLogoLift = 0.055;    // in front of the card
constexpr int kComets = 3;
constexpr double kPi = 3.14159265358979323846;

inline double dot(const visionVec& a, const visionVec& b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline visionVec cross(const visionVec& a, const visionVec& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline visionVec unit(const visionVec& v) {
  double n = std::sqrt(dot(v, v));
  return {v.x / n, v.y / n, v.z / n};
}
inline visionVec add(const visionVec& a, const visionVec& b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}
inline visionVec scale(const visionVec& a, double k) { return {a.x * k, a.y * k, a.z * k}; }

// Flat at both ends and 0.5 at x = 0.5. It does not clamp, so callers pass x within 0 to 1.
inline double smoothstep(double x) { return x * x * (3 - 2 * x); }
inline double fract(double x) { return x - std::floor(x); }
// A repeatable scatter between 0 and 1: the same x gives the same value, so comets need no stored
// random state.
inline double hash(double x) { return fract(43758.5453 * std::sin(x)); }

struct mat3 {
  double m[3][3];
  visionVec operator*(const visionVec& v) const {
    return {m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z,
            m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z,
            m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z};
  }
  mat3 operator*(const mat3& o) const {
    mat3 r{};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        r.m[i][j] = m[i][0] * o.m[0][j] + m[i][1] * o.m[1][j] + m[i][2] * o.m[2][j];
      }
    }
    return r;
  }
};

mat3 rotX(double a) {
  double c = std::cos(a), s = std::sin(a);
  return {{{1, 0, 0}, {0, c, -s}, {0, s, c}}};
}
mat3 rotY(double a) {
  double c = std::cos(a), s = std::sin(a);
  return {{{c, 0, s}, {0, 1, 0}, {-s, 0, c}}};
}
mat3 rotZ(double a) {
  double c = std::cos(a), s = std::sin(a);
  return {{{c, -s, 0}, {s, c, 0}, {0, 0, 1}}};
}

}  // namespace

// The unfinished share of the settling time, cubed: at 0.43 s the share is 0.75 and the result
// about 0.42. The inner min holds later times at 0.
double visionEase(double t) {
  double k = std::max(0.0, 1 - std::min(1.0, t / kEaseTime));
  return k * k * k;
}

// The camera's axes are perpendicular unit vectors, so three dot products do the work of an
// inverse matrix.
visionVec visionCamera::view(const visionVec& p) const {
  visionVec d{p.x - eye.x, p.y - eye.y, p.z - eye.z};
  return {dot(d, right), dot(d, up), dot(d, forward)};
}

// The eye slides sideways while forward keeps pointing at (0, 0.25, 0), where the card comes to
// rest.
visionCamera visionCameraAt(int W, int H, double t) {
  double s = visionEase(t);
  visionCamera c;
  c.eye = {-0.48 * s, 0.25, 8};
  c.forward = unit({0.48 * s, 0, -8});
  c.right = unit({-c.forward.z, 0, c.forward.x});
  c.up = cross(c.right, c.forward);
  c.cx = W / 2.0;
  c.cy = H / 2.0;
  // Only the height sets the focal length: H = 600 gives 300 / tan 25° ≈ 643 pixels. A wider
  // picture shows more at the sides.
  c.f = c.cy / std::tan(kHalfFov * kPi / 180);
  return c;
}

// The product turns about z first, then x, then y. The card's axes are the world axes turned by R,
// so they stay perpendicular and of length 1.
visionPoseAt visionPose(double t) {
  double s = visionEase(t);
  mat3 R = rotY(0.43 * s) * rotX(-0.21 * s) * rotZ(0.035 * s);
  return {{0, 0.25 - 0.64 * s, -3.2 * s},
          R * visionVec{1, 0, 0},
          R * visionVec{0, 1, 0},
          R * visionVec{0, 0, 1}};
}

void visionScene::internalSize(int width, int height, int& W, int& H) {
  width = std::max(width, 0);
  height = std::max(height, 0);
  // One divisor for both sides keeps the proportions, and its floor of 1 prevents enlarging. For
  // 2880 × 1800 the ratios are 2 and 1.875, so 2 gives 1440 × 900.
  double k = std::max({1.0, width / static_cast<double>(kVisionMaxWidth),
                       height / static_cast<double>(kVisionMaxHeight)});
  W = std::max(static_cast<int>(width / k), 1);
  H = std::max(static_cast<int>(height / k), 1);
}

const picture& visionScene::render(int width, int height, double t) {
  int W, H;
  internalSize(width, height, W, H);
  if (frame.width != W || frame.height != H || frame.rgba.empty()) {
    frame = picture{W, H, std::vector<uint8_t>(static_cast<size_t>(W) * H * 4)};
    sky = visionBackground(W, H);
    ++skyBuilds;
  }
  // The stars add light to what is already there, so each frame must start from the clean sky or
  // the light of earlier frames would pile up.
  std::memcpy(frame.rgba.data(), sky.rgba.data(), sky.rgba.size());
  // Set before the layers, which all project through this camera. The card comes last and so
  // covers stars and comets.
  camera = visionCameraAt(W, H, t);
  drawStars(2 * (1 - visionEase(t)));
  for (int i = 0; i < kComets; ++i) comet(t, i);
  drawMark(t);
  return frame;
}

// Turns the whole star field slightly about x, then y, as the drift q grows, and adds each star as
// a soft disc of light.
void visionScene::drawStars(double q) {
  const int W = frame.width, H = frame.height;
  double b1 = 0.03 * std::sin(0.05 * q), b2 = 0.1 * std::sin(0.12 * q);
  double c1 = std::cos(b1), s1 = std::sin(b1), c2 = std::cos(b2), s2 = std::sin(b2);
  for (const visionStar& st : starField()) {
    double y1 = st.pos.y * c1 - st.pos.z * s1;
    double z1 = st.pos.z * c1 + st.pos.y * s1;
    double x2 = st.pos.x * c2 + z1 * s2;
    double z2 = z1 * c2 - st.pos.x * s2;
    visionVec p = camera.view({x2, y1, z2});
    // Stars behind the eye or almost at it are dropped before the divisions by depth.
    if (p.z < 0.1) continue;
    // The twinkle: w swings between 0 and 1 from the star's own phase, which keeps brightness b
    // between 0.35 and 1.
    double w = 0.5 + 0.5 * std::sin(2 * kPi * st.phase + 1.7 * q);
    double b = 0.35 + 0.65 * w * w;
    double rho = std::min(5.5, 68 * st.size * (0.65 + b) / p.z);
    double X = camera.cx + camera.f * p.x / p.z, Y = camera.cy - camera.f * p.y / p.z;
    if (X < -rho || Y < -rho || X > 2 * camera.cx + rho || Y > 2 * camera.cy + rho) continue;
    double k0 = 212 * b;
    // Faint stars lean towards blue, bright ones towards a warm white: b = 1 gives about (212,
    // 206, 191).
    double col[3] = {k0 * (0.75 + 0.25 * b), k0 * (0.83 + 0.14 * b), k0 * (1 - 0.1 * b)};
    // The disc's box is clipped to the frame, which keeps the pixel pointer below inside the
    // buffer.
    int r0 = std::max(static_cast<int>(Y - rho), 0),
        r1 = std::min(static_cast<int>(Y + rho) + 1, H);
    int q0 = std::max(static_cast<int>(X - rho), 0),
        q1 = std::min(static_cast<int>(X + rho) + 1, W);
    double rho2 = rho * rho;
    for (int y = r0; y < r1; ++y) {
      uint8_t* px = &frame.rgba[(static_cast<size_t>(y) * W + q0) * 4];
      double dy = y + 0.5 - Y;
      for (int x = q0; x < q1; ++x, px += 4) {
        double dx = x + 0.5 - X;
        double d2 = dx * dx + dy * dy;
        if (d2 >= rho2) continue;  // outside the star: d ≥ 1
        double d = std::sqrt(d2) / rho;
        if (d >= 1) continue;
        // Full light at the centre, none at the rim; halfway out k is 0.5 and the light 0.25.
        double k = 1 - smoothstep(d);
        addVision(px, col[0], col[1], col[2], k * k);
      }
    }
  }
}

// Comet i first starts at 0.27 + 2.6·i seconds and returns every 4.3 + 1.4·i seconds: comet 1 at
// 2.87 s, then at 8.57 s. Between passes nothing is drawn.
void visionScene::comet(double t, int i) {
  double tau = t - (0.27 + 2.6 * i), P = 4.3 + 1.4 * i;
  if (tau < 0) return;
  double n = std::floor(tau / P);
  // The pass number n and the index seed the hashes, so a path stays fixed during one pass and
  // changes for the next.
  double h1 = hash(12.9898 * (7 + 41 * n + 17 * i));
  double D = 0.9 + 0.6 * h1;
  double p = std::fmod(tau, P) / D;
  if (p >= 1) return;
  double h2 = hash(12.9898 * (13 + 31 * i + 97 * n));
  double a = 8 + 4 * hash(12.9898 * 7.1 * h2);
  double b = 5 + 3 * hash(12.9898 * 3.3 * h2);
  double sigma = h2 < 0.5 ? -a : a;
  // The path starts at x = sigma and ends at −0.6·sigma, so it crosses the middle while falling.
  double dx = -1.6 * sigma, dy = -4 - 3 * hash(12.9898 * 5.9 * h2) - b;
  visionVec pos{sigma + p * dx, b + p * dy, -6 - 6 * hash(12.9898 * 11.7 * h2)};
  double theta = std::atan2(dy, dx);
  // Zero at both ends of the pass, so the comet fades in and out; length, width and light peak
  // halfway.
  double phi = std::sin(kPi * p);
  double L = 0.3 + 2.6 * phi, w = 0.02 + 0.12 * phi, I = 229.5 * phi;
  double ct = std::cos(theta), st = std::sin(theta);
  sprite(0.81 * I, 0.9 * I, I, pos, {L * ct, L * st, 0}, {-w * st, w * ct, 0});
}

void visionScene::drawMark(double t) {
  visionPoseAt pose = visionPose(t);
  // At rest the card is 8 units away, where the view is 16·cx/f wide; 14.08 of those 16 parts
  // limit the card to 88% of it.
  double cw = std::min(kMaxCardWidth, 8 * 1.76 * camera.cx / camera.f);
  double ch = cw * 336 / 800;
  cardWidth = cw;
  // Runs from −1 to 1 and stays there, which ends the highlight after 1.9 s.
  double shine = 2 * smoothstep(std::min(1.0, t / kSweepTime)) - 1;
  texture(plateSprite(), pose.P, scale(pose.X, cw), scale(pose.Y, ch), shine);

  const picture& logo = markSprite();
  if (logo.width <= 0 || logo.height <= 0) return;
  double lw = kLogoShare * cw, lh = lw * logo.height / logo.width;
  double depth = camera.view(pose.P).z;
  // The half-size mark serves when the projected height is under half the picture's own height.
  usedHalfMark = depth > 0 && camera.f * lh / depth < logo.height / 2.0;
  const picture& mark = usedHalfMark ? markSpriteHalf() : logo;
  // The lift follows the card's normal, so the mark stays in front of the tilted card. A shine of
  // 2 means no highlight.
  texture(mark, add(pose.P, scale(pose.Z, kLogoLift)), scale(pose.X, lw), scale(pose.Y, lh), 2);
}

}  // namespace ui
