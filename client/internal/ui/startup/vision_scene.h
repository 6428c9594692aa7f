// The start-up scene: a night sky with aurora ribbons, a field of twinkling stars, passing
// comets and a glass card with the product's mark that flies into place in front of the
// camera, drawn on the processor into a premultiplied RGBA picture.
//
// The scene is a pure function of the picture size and the time in seconds: the same size and
// time always give the same bytes. Outputs larger than 1440 × 960 are drawn smaller (the
// caller stretches the result over its area). The sky, the costly layer, is computed once per
// size; the frame and the sky are kept and reused between calls. No toolkit code runs here.
#pragma once

#include <cstdint>
#include <functional>

#include "client/internal/ui/startup/startup_pictures.h"

namespace ui {

// A camera looking into the world (x right, y up, z towards the viewer).
struct visionCamera {
  visionVec eye, right, up, forward;
  double cx = 0, cy = 0, f = 0;  // picture centre and focal length, in pixels

  // A world point in camera space: x right, y up, z the depth in front of the camera.
  visionVec view(const visionVec& p) const;
};

// The camera at a time for a W × H picture.
visionCamera visionCameraAt(int W, int H, double t);

// The card's pose at a time: its centre and its three axes (Z is its normal).
struct visionPoseAt {
  visionVec P, X, Y, Z;
};
visionPoseAt visionPose(double t);

// The ease of the fly-in: 1 at 0 s, falling to 0 at 1.72 s and staying there.
double visionEase(double t);

// The largest internal picture.
inline constexpr int kVisionMaxWidth = 1440, kVisionMaxHeight = 960;

// The sky of a W × H picture.
picture visionBackground(int W, int H);

// Additive light on one pixel: each colour channel grows by alpha × value (saturating at 255).
void addVision(uint8_t* px, double r, double g, double b, double alpha);

class visionScene {
 public:
  // Draws one frame and returns it (valid until the next call). The picture may be smaller
  // than asked for: its size is the internal size for width × height.
  const picture& render(int width, int height, double t);

  // The internal picture size for an output size.
  static void internalSize(int width, int height, int& W, int& H);

  // ---- the layers, used by render; open for tests ----
  using shadeFunc = std::function<void(uint8_t* px, double u, double v)>;
  // Draws the parallelogram C + a·A + b·B (a, b in [−0.5, 0.5]): shade is called for every
  // pixel centre that sees it, with u along A and v against B.
  void plane(const shadeFunc& shade, const visionVec& C, const visionVec& A, const visionVec& B);
  // A picture on the quad, "over" the frame; a shine below 1 adds the sweeping highlight.
  void texture(const picture& pic, const visionVec& C, const visionVec& A, const visionVec& B,
               double shine);
  // A soft round light of this colour on the quad.
  void sprite(double r, double g, double b, const visionVec& C, const visionVec& A,
              const visionVec& B);
  void drawStars(double drift);
  void comet(double t, int index);
  void drawMark(double t);

  picture frame;  // the picture being drawn
  picture sky;    // the sky for the frame's size
  visionCamera camera;
  int skyBuilds = 0;  // how often the sky was computed (tests)
  // Whether the last drawMark used the half-size mark (tests).
  bool usedHalfMark = false;
  // The card width of the last drawMark, in world units (tests).
  double cardWidth = 0;
};

}  // namespace ui
