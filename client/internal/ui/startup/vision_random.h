// The start-up scene's random numbers: a subtractive generator (55 state words modulo
// 2^31 − 1, seeded from 161803397), so every new generator gives the same sequence.
#pragma once

#include <array>
#include <cstdint>

namespace ui {

class visionRandom {
 public:
  visionRandom();
  // The next number, in [0, 1).
  double operator()();

 private:
  std::array<int64_t, 56> slot_{};
  int first_ = 0, second_ = 21;
};

}  // namespace ui
