// The fixed material of the start-up scene: the lit brand mark, its half-size copy, the glass
// plate and the star field. Each is computed once, on first use, and kept; any task may ask.
// Pictures are RGBA, 8 bits a channel, premultiplied, top-left origin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ui {

struct picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;  // premultiplied, row after row
  const uint8_t* at(int x, int y) const { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
};

struct visionVec {
  double x = 0, y = 0, z = 0;
};

struct visionStar {
  visionVec pos;
  double phase = 0;
  double size = 0;
};

const picture& markSprite();
const picture& markSpriteHalf();
const picture& plateSprite();
const std::vector<visionStar>& starField();

// The recolouring of markSprite and the box filter of markSpriteHalf, for any picture (src
// plain RGBA, not premultiplied).
picture litMark(const picture& plainSource);
picture halfSize(const picture& src);
// The number of stars in the field.
inline constexpr int kStars = 2800;

}  // namespace ui
