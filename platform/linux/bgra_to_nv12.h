// Turning a captured 32-bit picture (B,G,R,x bytes) into the NV12 planes the encoder takes, at
// the size asked: scaled with a box filter when the size differs, then the full-range BT.601
// planes. The scratch buffers keep their memory from picture to picture.
#pragma once

#include <cstdint>
#include <vector>

namespace platform {

struct BgraScratch {
  std::vector<uint8_t> scaled, u, v;
};

// src is sw x sh pixels, 4 bytes each, rows packed; y gets w x h bytes with a stride of w
// rounded up to even, uv the interleaved half-size chroma plane with the same stride.
void BgraToNV12(const uint8_t* src, int sw, int sh, int w, int h, uint8_t* y, uint8_t* uv,
                BgraScratch& scratch);

// Converts only the rectangle (x, y, w, h) of a picture kept at its own size: src is the whole
// picture (stride bytes a row), yPlane and uvPlane the whole NV12 planes (stride e). x and y
// must be even; w and h even or reaching the picture's edge, so that every 2x2 chroma block is
// converted whole.
void BgraRectToNV12(const uint8_t* src, int stride, int x, int y, int w, int h, uint8_t* yPlane,
                    uint8_t* uvPlane, int e, BgraScratch& scratch);

// The same for a rectangle whose pixels are held apart from the picture: block is its top-left
// pixel, blockStride the bytes of one of its rows (a grab of the rectangle alone packs its rows
// at its own width).
void BgraBlockToNV12(const uint8_t* block, int blockStride, int x, int y, int w, int h,
                     uint8_t* yPlane, uint8_t* uvPlane, int e, BgraScratch& scratch);

}  // namespace platform
