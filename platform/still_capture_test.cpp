#include "platform/fake/synthetic_capture.h"
#include "platform/still_capture.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <memory>

#include "base/clock.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// The pixel size of a JPEG; false when it does not decode.
bool jpegSize(const std::vector<uint8_t>& j, int* w, int* h) {
  tjhandle d = tjInitDecompress();
  int sub = 0, cs = 0;
  bool ok = tjDecompressHeader3(d, j.data(), j.size(), w, h, &sub, &cs) == 0;
  std::vector<uint8_t> rgb(size_t(*w) * *h * 3);
  ok = ok && tjDecompress2(d, j.data(), j.size(), rgb.data(), *w, 0, *h, TJPF_RGB, 0) == 0;
  tjDestroy(d);
  return ok;
}

struct synthetic {
  base::FakeClock clock;
  SyntheticCapture* cap = nullptr;  // owned by still
  std::unique_ptr<StillCapture> still;

  explicit synthetic(double w, double h) {
    SyntheticOptions o;
    o.displays = {Display{7, 0, 0, w, h, 1}};
    o.clock = &clock;
    auto c = std::make_unique<SyntheticCapture>(o);
    cap = c.get();
    still = std::make_unique<StillCapture>(std::move(c));
  }
};

TEST(StillCapture, SizesFollowTheDisplayAndTheEdge) {
  struct Case {
    double dw, dh;  // display in points
    int edge;
    int w, h;  // JPEG size
  } cases[] = {
      {2880, 1800, 0, 1440, 900},     // captured at a long side of 1440
      {2880, 1800, -5, 1440, 900},    // 0 or less: unscaled
      {2880, 1800, 1440, 1440, 900},  // the picture's own long side: unscaled
      {2880, 1800, 5000, 1440, 900}, {2880, 1800, 720, 720, 450},
      {2880, 1800, 1001, 1001, 625},  // floor(900 * 1001 / 1440) = 625
      {1280, 800, 0, 1280, 800},      // small displays keep their size
      {1280, 800, 333, 333, 208},
  };
  for (auto& k : cases) {
    synthetic s(k.dw, k.dh);
    int w = 0, h = 0;
    ASSERT_FALSE(s.still->Open(&w, &h));
    EXPECT_EQ(w, int(k.dw));
    EXPECT_EQ(h, int(k.dh));
    std::vector<uint8_t> jpeg;
    int n = s.still->Next(80, k.edge, &jpeg);
    ASSERT_GT(n, 0) << k.dw << " edge " << k.edge;
    ASSERT_EQ(size_t(n), jpeg.size());
    int jw = 0, jh = 0;
    ASSERT_TRUE(jpegSize(jpeg, &jw, &jh));
    EXPECT_EQ(jw, k.w) << k.dw << " edge " << k.edge;
    EXPECT_EQ(jh, k.h) << k.dw << " edge " << k.edge;
  }
}

TEST(StillCapture, OnlyNewPicturesAreEncodedAndAFailureStays) {
  synthetic s(1280, 800);
  int w, h;
  ASSERT_FALSE(s.still->Open(&w, &h));
  std::vector<uint8_t> jpeg;
  ASSERT_GT(s.still->Next(50, 0, &jpeg), 0);
  EXPECT_EQ(s.still->Next(50, 0, &jpeg), 0);  // no picture in between
  s.clock.Advance(10ms);
  EXPECT_EQ(s.still->Next(50, 0, &jpeg), 0);  // at most 30 a second
  s.clock.Advance(30ms);
  EXPECT_GT(s.still->Next(0, 0, &jpeg), 0);  // quality 0 still encodes
  s.clock.Advance(1s);
  ASSERT_GT(s.still->Next(100, 0, &jpeg), 0);
  // Higher quality, larger picture: the quality reaches the encoder.
  s.clock.Advance(1s);
  std::vector<uint8_t> low;
  ASSERT_GT(s.still->Next(5, 0, &low), 0);
  EXPECT_LT(low.size(), jpeg.size());

  // A picture whose JPEG is too large is lost alone; the capture goes on.
  s.still->LimitForTesting(100);
  s.clock.Advance(1s);
  EXPECT_EQ(s.still->Next(50, 0, &jpeg), kStillFailed);
  EXPECT_EQ(s.still->Next(50, 0, &jpeg), 0);  // the lost picture is not offered again
  s.still->LimitForTesting(kStillMaxJPEG);
  s.clock.Advance(1s);
  EXPECT_GT(s.still->Next(50, 0, &jpeg), 0);

  s.cap->Fail();
  s.clock.Advance(1s);
  EXPECT_EQ(s.still->Next(50, 0, &jpeg), kStillGone);
  s.clock.Advance(1s);
  EXPECT_EQ(s.still->Next(50, 0, &jpeg), kStillGone);  // nothing reopens it
  EXPECT_EQ(s.cap->Opens(), 1);
  s.still->Close();
  s.still->Close();
  EXPECT_EQ(s.still->Next(50, 0, &jpeg), kStillGone);
}

TEST(StillCapture, OpenFailsWithoutADisplay) {
  synthetic s(1280, 800);
  s.cap->RefuseOpen(true);
  int w = 0, h = 0;
  EXPECT_TRUE(s.still->Open(&w, &h));
  std::vector<uint8_t> jpeg;
  EXPECT_EQ(s.still->Next(50, 0, &jpeg), kStillGone);
  StillCapture none(nullptr);
  EXPECT_TRUE(none.Open(&w, &h));
}

}  // namespace
}  // namespace platform
