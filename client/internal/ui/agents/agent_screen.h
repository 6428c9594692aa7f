// What the agents' screen tools compute on their own: the keys and modifiers an agent names,
// and the screenshot's size, scaling and JPEG encoding. The tool handlers call them on their
// own tasks.
#pragma once

#include <string>
#include <vector>

#include "agent/attended/live/vp9.h"
#include "base/bytes.h"
#include "base/result.h"

namespace ui {

// ---- keys and modifiers ----

struct agentKeyPress {
  std::string key;
  std::vector<std::string> modifiers;
};
base::Result<std::vector<std::string>> agentModifiers(const std::vector<std::string>& names);
base::Result<agentKeyPress> agentKey(const std::string& text);

// ---- screenshots ----

// The size a screenshot of a picture has: its own when its long edge is at most 1568, else
// scaled to a long edge of 1568.
void screenshotSize(int w, int h, int& outW, int& outH);

// A picture scaled for a screenshot: RGBA rows, or 4:2:0 planes (Y, then Cb, then Cr, tightly
// packed) when planar.
struct scaledPicture {
  int w = 0, h = 0;
  bool planar = false;
  base::Bytes data;
};
// Scales with approximate bilinear filtering (libyuv); from twice the size or more, after
// halving the picture by averaging 2 x 2 pixels.
scaledPicture scalePicture(const attended::Picture& p, int w, int h);
// Encodes as JPEG (turbojpeg); quality 1..100.
base::Result<base::Bytes> encodeJpeg(const scaledPicture& p, int quality);
// scalePicture and encodeJpeg in one: helper threads scale the bands and turn them into DCT
// blocks, while the caller entropy-codes each row of blocks as soon as its band is done. The
// same bytes as encodeJpeg(scalePicture) (where turbojpeg pads 4:2:0 planes of odd sizes from
// beyond their ends, the last row and column repeat here).
base::Result<base::Bytes> scaleAndEncodeJpeg(const attended::Picture& p, int w, int h,
                                             int quality);

}  // namespace ui
