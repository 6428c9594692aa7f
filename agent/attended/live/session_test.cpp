// A whole live session over a real QUIC connection on loopback: the host half on the
// synthetic desktop, the viewer half decoding, optionally through a relay that adds delay.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "agent/attended/live/screen_session.h"
#include "agent/attended/testing/live.h"
#include "agent/attended/testing/live_quic.h"
#include "platform/fake/recording_poster.h"
#include "platform/fake/synthetic_capture.h"

namespace attended {
namespace {

using namespace std::chrono_literals;
using testing::task;

// A source that keeps a copy of the luma of every picture it hands out, by the frame number
// stamped into it, so the viewer's pictures can be compared with what was captured.
class keepingSource final : public liveSource, public screenSource, public cursorSource {
 public:
  keepingSource(std::shared_ptr<platform::SyntheticCapture> cap, int nativeWidth)
      : cap_(std::move(cap)), inner_(cap_), nativeWidth_(nativeWidth) {}
  bool open() { return inner_.open(); }
  point bounds() override { return inner_.bounds(); }
  void close() override { inner_.close(); }
  base::Result<std::optional<rawPicture>> picture(int edge, int fps, base::Duration wait) override {
    auto r = inner_.picture(edge, fps, wait);
    if (r.err || !r.value) return r;
    const auto& p = *r.value;
    uint32_t n = 0;
    if (platform::ReadStamp(p.y.data(), p.yRow, p.w, p.h, nativeWidth_, &n)) {
      std::lock_guard<std::mutex> l(mu_);
      auto& k = kept_[n];
      k.w = p.w;
      k.h = p.h;
      k.y.resize(size_t(p.w) * p.h);
      for (int row = 0; row < p.h; row++) {
        std::memcpy(&k.y[size_t(row) * p.w], p.y.data() + size_t(row) * p.yRow, size_t(p.w));
      }
      while (kept_.size() > 240) kept_.erase(kept_.begin());
    }
    return r;
  }
  void choose(uint32_t d) override { inner_.choose(d); }
  point origin() override { return inner_.origin(); }
  Screens screens() override { return inner_.screens(); }
  cursorReading cursor(bool force) override { return inner_.cursor(force); }
  void showCursor(bool show) override { inner_.showCursor(show); }

  // Luma PSNR of a decoded picture against the captured one; false when it was not kept.
  bool psnr(const Picture& p, double* db) {
    uint32_t n = 0;
    if (!platform::ReadStamp(p.Y(), p.yStride, p.w, p.h, nativeWidth_, &n)) return false;
    std::lock_guard<std::mutex> l(mu_);
    auto it = kept_.find(n);
    if (it == kept_.end() || it->second.w != p.w || it->second.h != p.h) return false;
    double sum = 0;
    for (int y = 0; y < p.h; y++) {
      for (int x = 0; x < p.w; x++) {
        double d = double(p.Y()[size_t(y) * p.yStride + x]) - it->second.y[size_t(y) * p.w + x];
        sum += d * d;
      }
    }
    double mse = sum / (double(p.w) * p.h);
    *db = mse <= 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
    return true;
  }

 private:
  struct luma {
    int w = 0, h = 0;
    base::Bytes y;
  };
  std::shared_ptr<platform::SyntheticCapture> cap_;
  liveCapture inner_;
  int nativeWidth_;
  std::mutex mu_;
  std::map<uint32_t, luma> kept_;
};

// What the viewer saw.
struct seen {
  std::mutex mu;
  int frames = 0;
  int w = 0, h = 0;
  std::vector<std::pair<int, int>> sizes;  // every picture size in order of arrival
  std::vector<double> psnr;
  int hellos = 0;
  Hello hello;

  int count() {
    std::lock_guard<std::mutex> l(mu);
    return frames;
  }
};

// One live session over QUIC: the host half (started by run) and the viewer half.
struct session {
  testing::quicPair pair;
  base::Context ctx;
  base::CancelFunc cancel;
  base::Queue<input::Event> events{64};
  base::Queue<Wish> wishes{4};
  seen viewerSaw;
  std::unique_ptr<task> host, viewer;

  explicit session(bool relayed = false) : pair(relayed) {
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
  }
  ~session() {
    cancel();
    if (viewer) (void)viewer->wait();
    if (host) (void)host->wait();
  }

  // Starts the viewer with the first wish; every picture goes through check before release.
  void startViewer(Wish first, std::function<void(const Picture&)> check = {}) {
    ViewerOptions vo;
    vo.Wish = first;
    vo.Wishes = &wishes;
    vo.Hello = [this](const Hello& h) {
      std::lock_guard<std::mutex> l(viewerSaw.mu);
      viewerSaw.hellos++;
      viewerSaw.hello = h;
    };
    viewer = std::make_unique<task>([this, vo, check] {
      return ControlWith(
          ctx, *pair.viewer, events,
          [this, check](Frame f) {
            if (check) check(f.Image);
            {
              std::lock_guard<std::mutex> l(viewerSaw.mu);
              viewerSaw.frames++;
              if (f.Image.w != viewerSaw.w || f.Image.h != viewerSaw.h)
                viewerSaw.sizes.push_back({f.Image.w, f.Image.h});
              viewerSaw.w = f.Image.w;
              viewerSaw.h = f.Image.h;
            }
            f.Release();
          },
          vo);
    });
  }
  // Starts the host half once the viewer's stream arrived.
  void startHost(std::function<base::Error(SessionStream&)> run) {
    host = std::make_unique<task>([this, run] {
      if (auto err = pair.acceptHost(ctx)) return err;
      return run(*pair.host);
    });
  }
};

liveOptions hostOptions(liveSource* source, const PictureMode& mode = "") {
  liveOptions o;
  o.source = source;
  o.mode = mode;
  o.hello = Hello{"QUIC Host", "macOS", true};
  o.speed = 8;
  o.threads = 2;
  return o;
}

TEST(LiveSession, FramesDecodeAboveThePSNRBarOverQUIC) {
  auto cap = std::make_shared<platform::SyntheticCapture>(
      platform::SyntheticOptions{.displays = {{1, 0, 0, 960, 540, 1}}, .stamp = true});
  keepingSource source(cap, 960);
  ASSERT_TRUE(source.open());
  session s;  // last, so that it ends before what its tasks use
  ASSERT_FALSE(s.pair.err) << s.pair.err.Message();
  s.startHost([&](SessionStream& st) { return shareLive(s.ctx, st, hostOptions(&source)); });
  s.startViewer(Wish{0, "", false, 0, 0}, [&](const Picture& p) {
    double db = 0;
    if (source.psnr(p, &db)) {
      std::lock_guard<std::mutex> l(s.viewerSaw.mu);
      s.viewerSaw.psnr.push_back(db);
    }
  });
  ASSERT_TRUE(testing::eventually(
      [&] {
        std::lock_guard<std::mutex> l(s.viewerSaw.mu);
        return s.viewerSaw.psnr.size() >= 60 || s.viewer->done();
      },
      60s));
  s.cancel();
  EXPECT_TRUE(base::Is(s.viewer->wait(), base::ErrCanceled));
  std::lock_guard<std::mutex> l(s.viewerSaw.mu);
  ASSERT_GE(s.viewerSaw.psnr.size(), 60u);
  EXPECT_EQ(s.viewerSaw.hellos, 1);
  EXPECT_EQ(s.viewerSaw.hello.Name, "QUIC Host");
  double sum = 0, worst = 99;
  for (double db : s.viewerSaw.psnr) {
    sum += db;
    worst = std::min(worst, db);
  }
  std::printf("luma PSNR over %zu frames at %dx%d: mean %.1f dB, worst %.1f dB\n",
              s.viewerSaw.psnr.size(), s.viewerSaw.w, s.viewerSaw.h,
              sum / double(s.viewerSaw.psnr.size()), worst);
#if !defined(__SANITIZE_THREAD__)
  // Desktop content at the live quality: full size, every frame above 30 dB, on average above
  // 34 dB. Under ThreadSanitizer the viewer's acknowledgements come late enough on a busy
  // machine that the host rightly lowers its rate and size, so only the figures are shown.
  EXPECT_EQ(s.viewerSaw.w, 960);
  EXPECT_EQ(s.viewerSaw.h, 540);
  EXPECT_GT(worst, 30.0);
  EXPECT_GT(sum / double(s.viewerSaw.psnr.size()), 34.0);
#endif
}

TEST(LiveSession, AWishForAnotherSizeBringsAKeyFrameAtThatSize) {
  auto cap = std::make_shared<platform::SyntheticCapture>(
      platform::SyntheticOptions{.displays = {{1, 0, 0, 1280, 720, 1}}});
  liveCapture source(cap);
  ASSERT_TRUE(source.open());
  std::mutex mu;
  std::vector<sentFrameInfo> sent;
  auto o = hostOptions(&source);
  o.onFrame = [&](const sentFrameInfo& f) {
    std::lock_guard<std::mutex> l(mu);
    sent.push_back(f);
  };
  session s;
  ASSERT_FALSE(s.pair.err) << s.pair.err.Message();
  s.startHost([&](SessionStream& st) { return shareLive(s.ctx, st, o); });
  s.startViewer(Wish{0, "", false, 0, 0});
  ASSERT_TRUE(testing::eventually([&] { return s.viewerSaw.count() >= 10 || s.viewer->done(); }));
  ASSERT_FALSE(s.viewer->done());
  // The view shrinks: pictures follow at once, starting with a key frame.
  ASSERT_FALSE(s.wishes.Send(s.ctx, Wish{800, "", false, 0, 0}));
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard<std::mutex> l(s.viewerSaw.mu);
    return (s.viewerSaw.w == 800 && s.viewerSaw.frames >= 20) || s.viewer->done();
  }));
  {
    std::lock_guard<std::mutex> l(s.viewerSaw.mu);
    EXPECT_EQ(s.viewerSaw.sizes, (std::vector<std::pair<int, int>>{{1280, 720}, {800, 450}}));
  }
  std::lock_guard<std::mutex> l(mu);
  int keys = 0;
  for (size_t i = 0; i < sent.size(); i++) {
    bool resized = i == 0 || sent[i].width != sent[i - 1].width;
    EXPECT_EQ(sent[i].key, resized) << i;
    keys += sent[i].key;
  }
  EXPECT_EQ(keys, 2);
  EXPECT_FALSE(s.viewer->done());
}

// The events a viewer sends, and what the host's poster must receive from them for a display
// whose corner is at (100, 50).
input::Event ev(std::string action, int x, int y, std::string button = "", int dy = 0) {
  input::Event e;
  e.Action = std::move(action);
  e.X = x;
  e.Y = y;
  e.Dy = dy;
  e.Button = std::move(button);
  return e;
}
input::Event typed(std::string action, std::string key, std::string text) {
  input::Event e;
  e.Action = std::move(action);
  e.Key = std::move(key);
  e.Text = std::move(text);
  return e;
}
const std::vector<input::Event> someInput = {
    ev("move", 10, 20),          ev("down", 10, 20, "left"), ev("move", 30, 40),
    ev("up", 30, 40, "left"),    typed("text", "", "hi"),    typed("key", "return", ""),
    ev("scroll", 5, 5, "", 100), ev("click", 7, 8, "right"),
};
const std::vector<std::string> postedInput = {
    "move 110,70 m0",
    "button 0 down 110,70 x1 m0",
    "drag 0 130,90 m0",
    "button 0 up 130,90 x1 m0",
    "text hi",
    "key 40 down m0",
    "key 40 up m0",
    "move 105,55 m0",
    "wheel 0,32 lines m0",
    "move 107,58 m0",
    "button 1 down 107,58 x1 m0",
    "button 1 up 107,58 x1 m0",
};

TEST(LiveSession, InputReachesTheHostInOrderAndViewOnlyIgnoresIt) {
  for (bool viewOnly : {false, true}) {
    auto cap = std::make_shared<platform::SyntheticCapture>(
        platform::SyntheticOptions{.displays = {{1, 100, 50, 640, 400, 1}}});
    auto poster = std::make_shared<platform::RecordingPoster>();
    shareDevices d;
    d.permissions = [] { return Access{true, true}; };
    d.capture = [&] { return cap; };
    d.poster = [&] { return poster; };
    d.name = [] { return std::string("Input Host"); };
    session s;
    ASSERT_FALSE(s.pair.err) << s.pair.err.Message();
    s.startHost([&](SessionStream& st) { return shareWith(s.ctx, st, viewOnly, "", nullptr, d); });
    s.startViewer(Wish{0, "", false, 0, 0});
    ASSERT_TRUE(testing::eventually([&] { return s.viewerSaw.count() >= 3 || s.viewer->done(); }));
    for (const auto& e : someInput) ASSERT_FALSE(s.events.Send(s.ctx, e));
    if (!viewOnly) {
      EXPECT_TRUE(testing::eventually(
          [&] { return poster->Count() >= postedInput.size() || s.host->done(); }));
      EXPECT_EQ(poster->Strings(), postedInput);
    } else {
      // Once the viewer has written every event, a wish for another size goes out after them;
      // its first picture shows that the host has read them all.
      ASSERT_TRUE(testing::eventually([&] { return s.events.Size() == 0; }));
      ASSERT_FALSE(s.wishes.Send(s.ctx, Wish{640, "", false, 0, 0}));
      ASSERT_TRUE(testing::eventually([&] {
        std::lock_guard<std::mutex> l(s.viewerSaw.mu);
        return s.viewerSaw.w == 640 || s.viewer->done();
      }));
      EXPECT_EQ(poster->Count(), 0u);
      std::lock_guard<std::mutex> l(s.viewerSaw.mu);
      EXPECT_TRUE(s.viewerSaw.hello.ViewOnly);
    }
    EXPECT_FALSE(s.host->done());
    EXPECT_FALSE(s.viewer->done());
  }
}

// The synthetic desktop with fresh grain on every picture's luma.
class grainySource final : public liveSource {
 public:
  explicit grainySource(std::shared_ptr<platform::SyntheticCapture> cap)
      : cap_(std::move(cap)), inner_(cap_) {}
  bool open() { return inner_.open(); }
  point bounds() override { return inner_.bounds(); }
  void close() override { inner_.close(); }
  base::Result<std::optional<rawPicture>> picture(int edge, int fps, base::Duration wait) override {
    auto r = inner_.picture(edge, fps, wait);
    if (r.err || !r.value) return r;
    rawPicture p = *r.value;
    turn_ ^= 1;
    auto& b = buf_[turn_];
    b.assign(p.y.begin(), p.y.end());
    b.insert(b.end(), p.uv.begin(), p.uv.end());
    for (size_t i = 0; i < p.y.size(); i++) {
      seed_ = seed_ * 1664525u + 1013904223u;
      b[i] = uint8_t(std::clamp(int(b[i]) + int(seed_ >> 27) - 16, 0, 255));
    }
    p.y = base::ByteView(b.data(), p.y.size());
    p.uv = base::ByteView(b.data() + p.y.size(), b.size() - p.y.size());
    return std::optional<rawPicture>(p);
  }

 private:
  std::shared_ptr<platform::SyntheticCapture> cap_;
  liveCapture inner_;
  base::Bytes buf_[2];
  int turn_ = 0;
  uint32_t seed_ = 1;
};

TEST(LiveSession, DelayOnThePathBringsTheRateDownAndItRecovers) {
  // The scrolling page with grain on it, so the encoder spends the whole target rate and the
  // host sees the headroom that lets it raise the rate.
  auto cap = std::make_shared<platform::SyntheticCapture>(platform::SyntheticOptions{
      .displays = {{1, 0, 0, 480, 270, 1}}, .content = platform::SyntheticContent::heavy});
  grainySource source(cap);
  ASSERT_TRUE(source.open());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> rates;
  auto o = hostOptions(&source);
  o.onFrame = [&](const sentFrameInfo& f) {
    std::lock_guard<std::mutex> l(mu);
    rates.push_back(f.kbps);
    cv.notify_all();
  };
  session s(true);
  ASSERT_FALSE(s.pair.err) << s.pair.err.Message();
  s.startHost([&](SessionStream& st) { return shareLive(s.ctx, st, o); });
  s.startViewer(Wish{0, "", false, 0, 0});
  auto latest = [&] {
    std::lock_guard<std::mutex> l(mu);
    return rates.empty() ? 0 : rates.back();
  };
  // Waits until the target rate satisfies pred, as frames are sent.
  auto until = [&](auto pred) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 40s, [&] {
      return (!rates.empty() && pred(rates.back())) || s.host->done();
    }) && !s.host->done();
  };
  // The clear path lets the rate climb above its start.
  ASSERT_TRUE(until([](int k) { return k > 8000; })) << latest();
  int before = latest();
  // 120 ms more each way: the queueing delay cuts the rate.
  s.pair.relay->setDelay(120ms);
  ASSERT_TRUE(until([&](int k) { return k < before / 2; })) << latest();
  int low = latest();
  ASSERT_TRUE(until([&](int k) { return k < before / 4; })) << latest();
  low = latest();
  // The delay goes: the rate climbs again.
  s.pair.relay->setDelay(0ms);
  EXPECT_TRUE(until([&](int k) { return k >= 3 * low; })) << low << " -> " << latest();
  std::printf("target rate: %d kbit/s on the clear path, %d with the delay, %d after it\n", before,
              low, latest());
  EXPECT_FALSE(s.viewer->done());
}

}  // namespace
}  // namespace attended
