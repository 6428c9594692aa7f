// The terminal screen model is fed whatever the remote shell prints: random output mixed with
// the window's own calls (keys, pastes, resizes, wheel, snapshots and copies) must never crash
// it or make it read outside its cells.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>

#include "agent/terminal/terminal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace terminal;
  FuzzedDataProvider in(data, size);
  auto screen = Screen::New(
      in.ConsumeIntegralInRange(0, 120), in.ConsumeIntegralInRange(0, 40), [](base::ByteView) {},
      nullptr);
  auto point = [&] {
    return Point{in.ConsumeIntegralInRange(-5, 200), in.ConsumeIntegralInRange(-5, 6000)};
  };
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange(0, 11)) {
      case 0:
        screen->Resize(in.ConsumeIntegralInRange(-2, 130), in.ConsumeIntegralInRange(-2, 50));
        break;
      case 1:
        screen->Scroll(in.ConsumeIntegral<int16_t>());
        break;
      case 2:
        screen->Key(in.ConsumeRandomLengthString(6), in.ConsumeIntegral<uint8_t>());
        break;
      case 3:
        screen->Paste(in.ConsumeRandomLengthString(64));
        break;
      case 4:
        screen->Type(in.ConsumeRandomLengthString(16));
        break;
      case 5:
        screen->Click(in.ConsumeBool(), point());
        break;
      case 6:
        screen->Wheel(in.ConsumeIntegral<int16_t>(), point());
        break;
      case 7: {
        View v = screen->View();
        for (const auto& line : v.Lines) {
          for (const auto& run : line) (void)run.Pieces();
        }
        break;
      }
      case 8:
        (void)screen->Text(point(), point());
        break;
      case 9:
        (void)screen->All();
        break;
      default: {
        std::string out = in.ConsumeRandomLengthString(4096);
        (void)screen->Write(base::AsBytes(out));
      }
    }
  }
  return 0;
}
