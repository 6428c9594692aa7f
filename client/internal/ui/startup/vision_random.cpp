/*
 * Seeds 55 slots from a chain of differences, mixes them in four rounds, then draws by subtracting
 * one slot from another.
 */
#include "client/internal/ui/startup/vision_random.h"

namespace ui {

namespace {
constexpr int64_t M = 2147483647;
int64_t mod(int64_t v) {
  // The remainder keeps the sign of v in C++, so -5 becomes M - 5.
  v %= M;
  return v < 0 ? v + M : v;
}
}  // namespace

visionRandom::visionRandom() {
  slot_[55] = 161803397;
  int64_t j = 161803397, k = 1;
  for (int i = 1; i <= 54; ++i) {
    // 21 and 55 share no factor, so i = 1 to 54 fills each of the slots 1 to 54 once; slot 0 stays
    // unused.
    slot_[(21 * i) % 55] = k;
    int64_t next = mod(j - k);
    j = k;
    k = next;
  }
  for (int round = 0; round < 4; ++round) {
    for (int i = 1; i <= 55; ++i) slot_[i] = mod(slot_[i] - slot_[1 + (i + 30) % 55]);
  }
}

double visionRandom::operator()() {
  first_ = first_ % 55 + 1;
  second_ = second_ % 55 + 1;
  // The first draw uses slots 1 and 22; the result is at most M - 1, so the quotient stays below
  // 1.
  slot_[first_] = mod(slot_[first_] - slot_[second_]);
  return static_cast<double>(slot_[first_]) / 2147483647.0;
}

}  // namespace ui
