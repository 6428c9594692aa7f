// The viewer's input records as the host applies them: whatever the bytes, nothing outside the
// shown display, no scroll beyond its limit, no count above three, no modifier beyond the four
// and no control character in typed text reaches the hands.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "agent/attended/live/records.h"

namespace {

using namespace attended;

// Hands that check what reaches them against the shown display.
class checkedHands final : public liveHands {
 public:
  point min{100, 50}, max{1380, 770};
  void at(int x, int y) {
    if (x < min.x || x >= max.x || y < min.y || y >= max.y) std::abort();
  }
  base::Error Chord(char32_t, input::Mods m) override { return mods(m); }
  base::Error Click(input::Button b, int x, int y, int count, input::Mods m) override {
    if (count < 0 || count > 3 || b > 2) std::abort();
    at(x, y);
    return mods(m);
  }
  base::Error Key(uint16_t, bool, input::Mods m) override { return mods(m); }
  base::Error Lift(input::Button, int x, int y, input::Mods m) override {
    at(x, y);
    return mods(m);
  }
  base::Error Move(int x, int y, input::Mods m) override {
    at(x, y);
    return mods(m);
  }
  base::Error Press(input::Button, int x, int y, input::Mods m) override {
    at(x, y);
    return mods(m);
  }
  void Release() override {}
  void Restart() override {}
  base::Error Tap(uint16_t, input::Mods m) override { return mods(m); }
  base::Error Type(const std::string& text) override {
    for (unsigned char c : text) {
      if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) std::abort();
    }
    return {};
  }
  base::Error Wheel(int x, int y, int dx, int dy, bool lines, input::Mods m) override {
    int most = lines ? 32 : 4000;
    if (dx < -most || dx > most || dy < -most || dy > most) std::abort();
    at(x, y);
    return mods(m);
  }

 private:
  static base::Error mods(input::Mods m) {
    if (m > 15) std::abort();
    return {};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::ByteView in(data, size);
  checkedHands hands;
  for (uint8_t kind : {kindPointerInput, kindKeyInput, kindTextInput}) {
    (void)applyInput(kind, in, hands.min, hands.max, hands);
  }
  return 0;
}
