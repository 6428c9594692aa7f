// The still-picture protocol's delta codec on 1440-edge JPEGs of the synthetic desktop: the
// host's pack time per picture (p50, p95, max) against the 5 ms target, the viewer's rebuild
// time, and how much of the pictures the deltas send.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "agent/attended/live/still_codec.h"
#include "agent/attended/testing/still.h"
#include "platform/fake/synthetic_capture.h"

using clk = std::chrono::steady_clock;

namespace {

constexpr int kPictures = 120;
constexpr double kTargetP95Ms = 5.0;

double ms(clk::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

}  // namespace

int main() {
  using platform::SyntheticContent;
  struct {
    const char* name;
    SyntheticContent content;
  } runs[] = {{"heavy", SyntheticContent::heavy},
              {"light", SyntheticContent::light},
              {"desktop", SyntheticContent::desktop}};
  std::printf("delta pack of %d JPEGs of 1440 x 810 per content (target: pack p95 < %.0f ms)\n",
              kPictures, kTargetP95Ms);
  std::printf("%-8s %9s %9s %9s %11s %9s %8s %7s\n", "content", "pack p50", "pack p95", "pack max",
              "rebuild p95", "JPEG kB", "sent %", "deltas");
  bool ok = true;
  for (auto& r : runs) {
    auto pics = attended::testing::stillPictures(r.content, kPictures, 1440, 68);
    // New codecs for each content, so nothing carries over from the previous one. Both sides then
    // take the same pictures in the same order.
    attended::differenceCodec host, viewer;
    std::vector<double> pack, rebuild;
    double whole = 0, sent = 0;
    int deltas = 0;
    const uint8_t head[4] = {0x07, 0x80, 0x04, 0x38};
    for (auto& p : pics) {
      auto t0 = clk::now();
      auto out = host.pack(head, p);
      auto t1 = clk::now();
      // Joining head and body into one payload happens between the two timed spans, so the copy
      // counts for neither side.
      base::Bytes payload(out.head.begin(), out.head.end());
      payload.insert(payload.end(), out.body.begin(), out.body.end());
      auto t2 = clk::now();
      auto got = viewer.unpack(payload);
      auto t3 = clk::now();
      // The error is tested before the value is used, and the four-iterator comparison also fails
      // on a different length. A mismatch ends the bench with exit code 1, unlike a missed target.
      if (got.err || !std::equal(got.value.begin(), got.value.end(), p.begin(), p.end())) {
        std::printf("%s: a picture did not rebuild\n", r.name);
        return 1;
      }
      pack.push_back(ms(t1 - t0));
      rebuild.push_back(ms(t3 - t2));
      whole += double(p.size());
      // Counts the head as well as the body, so the sent share can pass 100 % when little is
      // saved.
      sent += double(payload.size());
      // The top bit of the first head byte marks a delta; the head passed in has it clear.
      deltas += (out.head[0] & 0x80) ? 1 : 0;
    }
    double p95 = pct(pack, 0.95);
    // The desktop content is reported but does not decide the verdict; only heavy and light can
    // miss the target.
    if (r.content != SyntheticContent::desktop && p95 >= kTargetP95Ms) ok = false;
    std::printf("%-8s %7.3fms %7.3fms %7.3fms %9.3fms %9.1f %7.1f%% %7d\n", r.name, pct(pack, 0.5),
                p95, pct(pack, 1.0), pct(rebuild, 0.95), whole / 1000.0 / double(pics.size()),
                100.0 * sent / whole, deltas);
  }
  std::printf("target %s\n", ok ? "met" : "MISSED");
  return 0;
}
