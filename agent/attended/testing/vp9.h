// Hand-made VP9 frame headers for tests: frames that state a size of their own.
#pragma once

#include <algorithm>
#include <cstdint>

#include "base/io.h"

namespace attended::testing {

// Writes VP9 header fields most significant bit first.
struct bitWriter {
  base::Bytes b;
  size_t bits = 0;
  bitWriter& put(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; i--) {
      if (bits % 8 == 0) b.push_back(0);
      b.back() |= uint8_t(((v >> i) & 1) << (7 - bits % 8));
      bits++;
    }
    return *this;
  }
  base::Bytes done(size_t pad = 0) {
    base::Bytes out = b;
    out.resize(std::max(out.size(), pad), 0);
    return out;
  }
};

// The start of a frame: marker, profile 0, not show-existing, type, shown, error resilience.
inline bitWriter frameStart(bool key, bool show, bool errorResilient = false) {
  bitWriter w;
  w.put(2, 2).put(0, 2).put(0, 1).put(key ? 0 : 1, 1).put(show, 1).put(errorResilient, 1);
  return w;
}

// An intra-only frame stating w x h, padded to 74 bytes.
inline base::Bytes intraOnly(int w, int h) {
  return frameStart(false, false)
      .put(1, 1)  // intra only
      .put(0, 2)  // reset frame context
      .put(0x498342, 24)
      .put(0x01, 8)  // refresh the first reference
      .put(w - 1, 16)
      .put(h - 1, 16)
      .put(0, 1)  // render size as the frame's
      .done(74);
}

// A shown inter frame that takes none of its references' sizes and states w x h.
inline base::Bytes interSized(int w, int h) {
  return frameStart(false, true)
      .put(0, 2)     // reset frame context
      .put(0x01, 8)  // refresh
      .put(0, 12)    // references
      .put(0, 3)     // no reference gives the size
      .put(w - 1, 16)
      .put(h - 1, 16)
      .put(0, 1)
      .done(74);
}

}  // namespace attended::testing
