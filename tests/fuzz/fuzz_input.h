// Fuzz input seen as a byte stream.
#pragma once

#include <algorithm>
#include <cstring>

#include "base/io.h"

namespace fuzzinput {

// A reader over a fixed buffer that hands out at most `step` bytes per call (0: as many as
// asked), so parsers see their input arrive in pieces.
class bytesReader final : public base::Reader {
 public:
  explicit bytesReader(base::ByteView b, size_t step = 0) : b_(b), step_(step) {}
  base::Result<size_t> Read(base::MutableByteView buf) override {
    if (off_ >= b_.size()) return base::ErrEOF;
    size_t n = std::min(buf.size(), b_.size() - off_);
    if (step_ > 0) n = std::min(n, step_);
    std::memcpy(buf.data(), b_.data() + off_, n);
    off_ += n;
    return n;
  }

 private:
  base::ByteView b_;
  size_t step_;
  size_t off_ = 0;
};

}  // namespace fuzzinput
