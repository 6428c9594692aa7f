#include "platform/linux/pulse_sound.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

namespace platform {
namespace {

constexpr int kConnectMs = 3000;             // server connection and stream start
constexpr uint32_t kCaptureFragment = 3840;  // bytes per capture callback: 10 ms
constexpr uint32_t kPlaybackTarget = 7680;   // bytes buffered by the server: 20 ms
constexpr uint32_t kPlaybackRequest = 1920;  // bytes per playback request: 5 ms
constexpr int kRenderChunk = 1024;           // frames rendered per render call

const pa_sample_spec kSpec = {PA_SAMPLE_FLOAT32LE, uint32_t(kSoundRate), uint8_t(kSoundChannels)};

// A threaded main loop with one context, connected to the default server.
class pulseLink {
 public:
  ~pulseLink() { shutdown(); }

  bool connect(const char* name) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return false;
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), name);
    if (!ctx_) return false;
    pa_context_set_state_callback(ctx_, &pulseLink::onContext, this);
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    if (pa_threaded_mainloop_start(loop_) < 0) return false;
    started_ = true;
    lock();
    bool ok = waitFor([&] {
      auto s = pa_context_get_state(ctx_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    ok = ok && pa_context_get_state(ctx_) == PA_CONTEXT_READY;
    unlock();
    return ok;
  }

  // Waits (with the loop locked) until done() holds, at most kConnectMs.
  template <class F>
  bool waitFor(F done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectMs);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      // The loop is woken by the state callbacks; a timer event bounds each wait.
      pa_time_event* t = nullptr;
      struct timeval tv;
      pa_gettimeofday(&tv);
      pa_timeval_add(&tv, 50 * 1000);
      t = pa_threaded_mainloop_get_api(loop_)->time_new(
          pa_threaded_mainloop_get_api(loop_), &tv,
          [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* l) {
            pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0);
          },
          loop_);
      pa_threaded_mainloop_wait(loop_);
      pa_threaded_mainloop_get_api(loop_)->time_free(t);
    }
    return true;
  }

  void lock() { pa_threaded_mainloop_lock(loop_); }
  void unlock() { pa_threaded_mainloop_unlock(loop_); }
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }
  pa_context* context() { return ctx_; }

  // Ends the stream (if any) and the link; idempotent.
  void shutdown(pa_stream** stream = nullptr) {
    if (loop_ && started_) lock();
    if (stream && *stream) {
      pa_stream_set_state_callback(*stream, nullptr, nullptr);
      pa_stream_set_read_callback(*stream, nullptr, nullptr);
      pa_stream_set_write_callback(*stream, nullptr, nullptr);
      pa_stream_disconnect(*stream);
      pa_stream_unref(*stream);
      *stream = nullptr;
    }
    if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      ctx_ = nullptr;
    }
    if (loop_ && started_) unlock();
    if (loop_) {
      if (started_) pa_threaded_mainloop_stop(loop_);
      pa_threaded_mainloop_free(loop_);
      loop_ = nullptr;
    }
    started_ = false;
  }

  std::atomic<bool> lost{false};

 private:
  static void onContext(pa_context* c, void* self) {
    auto* l = static_cast<pulseLink*>(self);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) l->lost = true;
    l->signal();
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool started_ = false;
};

// Connects stream s (already made, callbacks set) and waits until it runs.
template <class Connect>
bool startStream(pulseLink& link, pa_stream* s, Connect connect) {
  if (connect() < 0) return false;
  bool ok = link.waitFor([&] {
    auto st = pa_stream_get_state(s);
    return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
  });
  return ok && pa_stream_get_state(s) == PA_STREAM_READY;
}

class pulseCapture final : public SoundCapture {
 public:
  ~pulseCapture() override { link_.shutdown(&stream_); }

  bool open() {
    if (!link_.connect("vavoziradad sound capture")) return false;
    link_.lock();
    stream_ = pa_stream_new(link_.context(), "system sound", &kSpec, nullptr);
    bool ok = stream_ != nullptr;
    if (ok) {
      pa_stream_set_state_callback(stream_, &pulseCapture::onState, this);
      pa_stream_set_read_callback(stream_, &pulseCapture::onRead, this);
      pa_buffer_attr attr;
      attr.maxlength = uint32_t(-1);
      attr.tlength = attr.prebuf = attr.minreq = uint32_t(-1);
      attr.fragsize = kCaptureFragment;
      ok = startStream(link_, stream_, [&] {
        return pa_stream_connect_record(stream_, kPulseMonitor, &attr, PA_STREAM_ADJUST_LATENCY);
      });
    }
    link_.unlock();
    return ok;
  }

  int Read(float* out, size_t n, base::Duration wait) override {
    if (link_.lost) held_.Fail();
    return held_.Read(out, n, wait);
  }

 private:
  static void onState(pa_stream* s, void* self) {
    auto* c = static_cast<pulseCapture*>(self);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) c->held_.Fail();
    c->link_.signal();
  }

  static void onRead(pa_stream* s, size_t, void* self) {
    auto* c = static_cast<pulseCapture*>(self);
    const void* data;
    size_t bytes;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &bytes) < 0) return;
      if (bytes == 0) return;
      // data is null for a hole in the stream: nothing was heard there.
      if (data) c->held_.AppendInterleaved(static_cast<const float*>(data), bytes / sizeof(float));
      pa_stream_drop(s);
    }
  }

  pulseLink link_;
  pa_stream* stream_ = nullptr;
  HeldSamples held_;
};

class pulseSpeaker final : public SpeakerOutput {
 public:
  pulseSpeaker(RenderFunc render, void* ctx)
      : render_(render), ctx_(ctx), left_(kRenderChunk), right_(kRenderChunk) {}
  ~pulseSpeaker() override { link_.shutdown(&stream_); }

  bool open() {
    if (!link_.connect("vavoziradad speaker")) return false;
    link_.lock();
    stream_ = pa_stream_new(link_.context(), "remote sound", &kSpec, nullptr);
    bool ok = stream_ != nullptr;
    if (ok) {
      pa_stream_set_state_callback(stream_, &pulseSpeaker::onState, this);
      pa_stream_set_write_callback(stream_, &pulseSpeaker::onWrite, this);
      pa_buffer_attr attr;
      attr.maxlength = uint32_t(-1);
      attr.tlength = kPlaybackTarget;
      attr.prebuf = uint32_t(-1);
      attr.minreq = kPlaybackRequest;
      attr.fragsize = uint32_t(-1);
      ok = startStream(link_, stream_, [&] {
        return pa_stream_connect_playback(stream_, nullptr, &attr, PA_STREAM_ADJUST_LATENCY,
                                          nullptr, nullptr);
      });
    }
    link_.unlock();
    return ok;
  }

  bool Broken() override { return broken_ || link_.lost; }

 private:
  static void onState(pa_stream* s, void* self) {
    auto* sp = static_cast<pulseSpeaker*>(self);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) sp->broken_ = true;
    sp->link_.signal();
  }

  // Runs on the main loop's thread, which plays the part of the audio thread.
  static void onWrite(pa_stream* s, size_t bytes, void* self) {
    auto* sp = static_cast<pulseSpeaker*>(self);
    size_t frames = bytes / (sizeof(float) * kSoundChannels);
    while (frames > 0) {
      int n = int(std::min<size_t>(frames, kRenderChunk));
      void* buf = nullptr;
      size_t room = size_t(n) * sizeof(float) * kSoundChannels;
      if (pa_stream_begin_write(s, &buf, &room) < 0 || !buf) return;
      n = int(std::min<size_t>(size_t(n), room / (sizeof(float) * kSoundChannels)));
      if (n == 0) {
        pa_stream_cancel_write(s);
        return;
      }
      sp->render_(sp->ctx_, sp->left_.data(), sp->right_.data(), n);
      float* out = static_cast<float*>(buf);
      for (int i = 0; i < n; i++) {
        out[2 * i] = sp->left_[i];
        out[2 * i + 1] = sp->right_[i];
      }
      if (pa_stream_write(s, buf, size_t(n) * sizeof(float) * kSoundChannels, nullptr, 0,
                          PA_SEEK_RELATIVE) < 0)
        return;
      frames -= size_t(n);
    }
  }

  RenderFunc render_;
  void* ctx_;
  std::vector<float> left_, right_;
  pulseLink link_;
  pa_stream* stream_ = nullptr;
  std::atomic<bool> broken_{false};
};

}  // namespace

std::unique_ptr<SoundCapture> OpenPulseCapture() {
  auto c = std::make_unique<pulseCapture>();
  if (!c->open()) return nullptr;
  return c;
}

std::unique_ptr<SpeakerOutput> OpenPulseSpeaker(RenderFunc render, void* ctx) {
  auto s = std::make_unique<pulseSpeaker>(render, ctx);
  if (!s->open()) return nullptr;
  return s;
}

}  // namespace platform
