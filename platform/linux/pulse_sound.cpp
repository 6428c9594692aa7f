/*
 * Records the sound the computer plays and plays rendered sound, both through a PulseAudio server
 * and a client library opened at run time. Opening either one builds a link of its own (a loop
 * thread and a context), makes one stream under the loop's lock and waits until it is ready. From
 * then on callbacks on the loop's thread do the work: capture stores samples that Read takes out
 * on the caller's thread, and playback asks the render function for more. A lost server or stream
 * is only recorded, for the next Read or Broken to report; nothing reconnects.
 */
#include "platform/linux/pulse_sound.h"

#include <dlfcn.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

namespace platform {
namespace {

// Applies to each wait separately, so an open that gets its connection late and its stream late
// can take about 6 seconds.
constexpr int kConnectMs = 3000;             // server connection and stream start
// The byte sizes here count frames of two 4-byte floats at 48000 frames a second: 3840 / 8 = 480
// frames, which is 10 ms. They are not derived from kSpec, so a change of rate or channels must be
// carried over by hand.
constexpr uint32_t kCaptureFragment = 3840;  // bytes per capture callback: 10 ms
constexpr uint32_t kPlaybackTarget = 7680;   // bytes buffered by the server: 20 ms
constexpr uint32_t kPlaybackRequest = 1920;  // bytes per playback request: 5 ms
// Also the length of the speaker's left and right buffers, so a render call must not ask for more.
constexpr int kRenderChunk = 1024;           // frames rendered per render call
constexpr const char* kPulseLibrary = "libpulse.so.0";

// The callbacks treat stream memory as plain floats, which fits this format on a little-endian
// machine. The server converts when the device uses another rate or format.
const pa_sample_spec kSpec = {PA_SAMPLE_FLOAT32LE, uint32_t(kSoundRate), uint8_t(kSoundChannels)};

// libpulse is opened with the first sound stream, not with the program: the interface starts
// without it and the libraries it brings (sndfile, its codecs, the sound server's own).
struct pulseApi {
  // decltype takes only the type from the header and does not refer to the function itself, so
  // these fields create no link-time need for libpulse.
  decltype(&::pa_context_connect) context_connect = nullptr;
  decltype(&::pa_context_disconnect) context_disconnect = nullptr;
  decltype(&::pa_context_get_state) context_get_state = nullptr;
  decltype(&::pa_context_new) context_new = nullptr;
  decltype(&::pa_context_set_state_callback) context_set_state_callback = nullptr;
  decltype(&::pa_context_unref) context_unref = nullptr;
  decltype(&::pa_gettimeofday) gettimeofday = nullptr;
  decltype(&::pa_stream_begin_write) stream_begin_write = nullptr;
  decltype(&::pa_stream_cancel_write) stream_cancel_write = nullptr;
  decltype(&::pa_stream_connect_playback) stream_connect_playback = nullptr;
  decltype(&::pa_stream_connect_record) stream_connect_record = nullptr;
  decltype(&::pa_stream_disconnect) stream_disconnect = nullptr;
  decltype(&::pa_stream_drop) stream_drop = nullptr;
  decltype(&::pa_stream_get_state) stream_get_state = nullptr;
  decltype(&::pa_stream_new) stream_new = nullptr;
  decltype(&::pa_stream_peek) stream_peek = nullptr;
  decltype(&::pa_stream_readable_size) stream_readable_size = nullptr;
  decltype(&::pa_stream_set_read_callback) stream_set_read_callback = nullptr;
  decltype(&::pa_stream_set_state_callback) stream_set_state_callback = nullptr;
  decltype(&::pa_stream_set_write_callback) stream_set_write_callback = nullptr;
  decltype(&::pa_stream_unref) stream_unref = nullptr;
  decltype(&::pa_stream_write) stream_write = nullptr;
  decltype(&::pa_threaded_mainloop_free) threaded_mainloop_free = nullptr;
  decltype(&::pa_threaded_mainloop_get_api) threaded_mainloop_get_api = nullptr;
  decltype(&::pa_threaded_mainloop_lock) threaded_mainloop_lock = nullptr;
  decltype(&::pa_threaded_mainloop_new) threaded_mainloop_new = nullptr;
  decltype(&::pa_threaded_mainloop_signal) threaded_mainloop_signal = nullptr;
  decltype(&::pa_threaded_mainloop_start) threaded_mainloop_start = nullptr;
  decltype(&::pa_threaded_mainloop_stop) threaded_mainloop_stop = nullptr;
  decltype(&::pa_threaded_mainloop_unlock) threaded_mainloop_unlock = nullptr;
  decltype(&::pa_threaded_mainloop_wait) threaded_mainloop_wait = nullptr;
  decltype(&::pa_timeval_add) timeval_add = nullptr;
};

// The sound library; nullptr when it cannot be opened (then there is no sound, as without a
// sound server).
const pulseApi* loadPulse() {
  static std::once_flag once;
  static std::optional<pulseApi> api;
  // Runs once per process, and threads that arrive meanwhile wait for it. A failure is remembered
  // too: later calls return nullptr without trying again.
  std::call_once(once, [] {
    // The handle is not closed after success, because the function pointers stay valid only while
    // the library is loaded.
    void* h = ::dlopen(kPulseLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!h) return;
    // Filled as a local and copied to api only after the last name is found, so callers see a
    // complete table or none.
    pulseApi a;
    auto take = [h](auto& f, const char* name) {
      // f is a reference, so decltype(f) is a reference type; it has to be stripped to get the
      // pointer type for the cast.
      f = reinterpret_cast<std::remove_reference_t<decltype(f)>>(::dlsym(h, name));
      return f != nullptr;
    };
    if (!take(a.context_connect, "pa_context_connect")) return;
    if (!take(a.context_disconnect, "pa_context_disconnect")) return;
    if (!take(a.context_get_state, "pa_context_get_state")) return;
    if (!take(a.context_new, "pa_context_new")) return;
    if (!take(a.context_set_state_callback, "pa_context_set_state_callback")) return;
    if (!take(a.context_unref, "pa_context_unref")) return;
    if (!take(a.gettimeofday, "pa_gettimeofday")) return;
    if (!take(a.stream_begin_write, "pa_stream_begin_write")) return;
    if (!take(a.stream_cancel_write, "pa_stream_cancel_write")) return;
    if (!take(a.stream_connect_playback, "pa_stream_connect_playback")) return;
    if (!take(a.stream_connect_record, "pa_stream_connect_record")) return;
    if (!take(a.stream_disconnect, "pa_stream_disconnect")) return;
    if (!take(a.stream_drop, "pa_stream_drop")) return;
    if (!take(a.stream_get_state, "pa_stream_get_state")) return;
    if (!take(a.stream_new, "pa_stream_new")) return;
    if (!take(a.stream_peek, "pa_stream_peek")) return;
    if (!take(a.stream_readable_size, "pa_stream_readable_size")) return;
    if (!take(a.stream_set_read_callback, "pa_stream_set_read_callback")) return;
    if (!take(a.stream_set_state_callback, "pa_stream_set_state_callback")) return;
    if (!take(a.stream_set_write_callback, "pa_stream_set_write_callback")) return;
    if (!take(a.stream_unref, "pa_stream_unref")) return;
    if (!take(a.stream_write, "pa_stream_write")) return;
    if (!take(a.threaded_mainloop_free, "pa_threaded_mainloop_free")) return;
    if (!take(a.threaded_mainloop_get_api, "pa_threaded_mainloop_get_api")) return;
    if (!take(a.threaded_mainloop_lock, "pa_threaded_mainloop_lock")) return;
    if (!take(a.threaded_mainloop_new, "pa_threaded_mainloop_new")) return;
    if (!take(a.threaded_mainloop_signal, "pa_threaded_mainloop_signal")) return;
    if (!take(a.threaded_mainloop_start, "pa_threaded_mainloop_start")) return;
    if (!take(a.threaded_mainloop_stop, "pa_threaded_mainloop_stop")) return;
    if (!take(a.threaded_mainloop_unlock, "pa_threaded_mainloop_unlock")) return;
    if (!take(a.threaded_mainloop_wait, "pa_threaded_mainloop_wait")) return;
    if (!take(a.timeval_add, "pa_timeval_add")) return;
    api = a;
  });
  return api ? &*api : nullptr;
}

// The loaded library (a link exists only once it is).
const pulseApi& lib() { return *loadPulse(); }

// A threaded main loop with one context, connected to the default server.
class pulseLink {
 public:
  ~pulseLink() { shutdown(); }

  // A failure at any step just returns false and leaves what was made so far to shutdown, which
  // checks each part before releasing it.
  bool connect(const char* name) {
    // Must come first: lib() dereferences the table without checking it.
    if (!loadPulse()) return false;
    loop_ = lib().threaded_mainloop_new();
    if (!loop_) return false;
    ctx_ = lib().context_new(lib().threaded_mainloop_get_api(loop_), name);
    if (!ctx_) return false;
    // Set before connecting so that no state change is missed.
    lib().context_set_state_callback(ctx_, &pulseLink::onContext, this);
    // A null server name means the default server. With NOAUTOSPAWN a missing server is a failure
    // and is not started from here.
    if (lib().context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    // Until this call there is no second thread, so the context could be set up without the lock;
    // afterwards it is needed.
    if (lib().threaded_mainloop_start(loop_) < 0) return false;
    started_ = true;
    lock();
    bool ok = waitFor([&] {
      auto s = lib().context_get_state(ctx_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    // The wait also ends when the connection fails, so the state is checked again to tell the two
    // apart.
    ok = ok && lib().context_get_state(ctx_) == PA_CONTEXT_READY;
    unlock();
    return ok;
  }

  // Waits (with the loop locked) until done() holds, at most kConnectMs.
  template <class F>
  bool waitFor(F done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectMs);
    // The condition is tested before the clock, so a state already reached returns true without
    // waiting.
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      // The loop is woken by the state callbacks; a timer event bounds each wait.
      pa_time_event* t = nullptr;
      struct timeval tv;
      lib().gettimeofday(&tv);
      // 50,000 microseconds: even if no callback signals, the loop wakes every 50 ms and the
      // deadline is checked again.
      lib().timeval_add(&tv, 50 * 1000);
      t = lib().threaded_mainloop_get_api(loop_)->time_new(
          lib().threaded_mainloop_get_api(loop_), &tv,
          [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* l) {
            lib().threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0);
          },
          loop_);
      // Gives up the lock while it sleeps and holds it again on return; otherwise the loop's
      // thread could not run the callbacks that done() depends on.
      lib().threaded_mainloop_wait(loop_);
      // Freed in each round, fired or not, so that an early wake by a state callback leaves no
      // timer behind.
      lib().threaded_mainloop_get_api(loop_)->time_free(t);
    }
    return true;
  }

  // Not for use inside callbacks: those already run on the loop's thread with the lock held.
  void lock() { lib().threaded_mainloop_lock(loop_); }
  void unlock() { lib().threaded_mainloop_unlock(loop_); }
  void signal() { lib().threaded_mainloop_signal(loop_, 0); }
  pa_context* context() { return ctx_; }

  // Ends the stream (if any) and the link; idempotent.
  void shutdown(pa_stream** stream = nullptr) {
    if (loop_ && started_) lock();
    if (stream && *stream) {
      // Callbacks go first, because disconnecting changes the state and would otherwise call into
      // an owner that is being destroyed.
      lib().stream_set_state_callback(*stream, nullptr, nullptr);
      lib().stream_set_read_callback(*stream, nullptr, nullptr);
      lib().stream_set_write_callback(*stream, nullptr, nullptr);
      lib().stream_disconnect(*stream);
      lib().stream_unref(*stream);
      *stream = nullptr;
    }
    if (ctx_) {
      lib().context_set_state_callback(ctx_, nullptr, nullptr);
      lib().context_disconnect(ctx_);
      lib().context_unref(ctx_);
      ctx_ = nullptr;
    }
    // Must be released before the stop below, which waits for the loop's thread to end; that
    // thread needs the lock to finish.
    if (loop_ && started_) unlock();
    if (loop_) {
      if (started_) lib().threaded_mainloop_stop(loop_);
      lib().threaded_mainloop_free(loop_);
      // The cleared pointers turn a second call into a no-op. That happens regularly: the owner's
      // destructor calls shutdown, then the link's own destructor does.
      loop_ = nullptr;
    }
    started_ = false;
  }

  // Atomic because the loop's thread sets it while Read and Broken look at it without the lock. It
  // is not reset.
  std::atomic<bool> lost{false};

 private:
  static void onContext(pa_context* c, void* self) {
    auto* l = static_cast<pulseLink*>(self);
    if (!PA_CONTEXT_IS_GOOD(lib().context_get_state(c))) l->lost = true;
    l->signal();
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool started_ = false;
};

// Connects stream s (already made, callbacks set) and waits until it runs.
template <class Connect>
bool startStream(pulseLink& link, pa_stream* s, Connect connect) {
  // The caller must hold the loop's lock, for this call as well as for the wait, which releases it
  // while sleeping.
  if (connect() < 0) return false;
  bool ok = link.waitFor([&] {
    auto st = lib().stream_get_state(s);
    return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
  });
  return ok && lib().stream_get_state(s) == PA_STREAM_READY;
}

class pulseCapture final : public SoundCapture {
 public:
  // Stops the loop's thread here and not in the link's destructor: held_ is declared after link_,
  // so it is destroyed first, and onRead must not run by then.
  ~pulseCapture() override { link_.shutdown(&stream_); }

  bool open() {
    if (!link_.connect("vavoziradad sound capture")) return false;
    link_.lock();
    stream_ = lib().stream_new(link_.context(), "system sound", &kSpec, nullptr);
    bool ok = stream_ != nullptr;
    if (ok) {
      lib().stream_set_state_callback(stream_, &pulseCapture::onState, this);
      lib().stream_set_read_callback(stream_, &pulseCapture::onRead, this);
      pa_buffer_attr attr;
      // The value -1 leaves a field to the server. Only fragsize matters for recording besides
      // maxlength; the other three concern playback.
      attr.maxlength = uint32_t(-1);
      attr.tlength = attr.prebuf = attr.minreq = uint32_t(-1);
      attr.fragsize = kCaptureFragment;
      ok = startStream(link_, stream_, [&] {
        return lib().stream_connect_record(stream_, kPulseMonitor, &attr, PA_STREAM_ADJUST_LATENCY);
      });
    }
    link_.unlock();
    return ok;
  }

  int Read(float* out, size_t n, base::Duration wait) override {
    // Turns a lost connection into a failed buffer, so both kinds of loss reach the caller through
    // the same result. The loop's lock is not taken, so a waiting reader does not hold up onRead.
    if (link_.lost) held_.Fail();
    return held_.Read(out, n, wait);
  }

 private:
  static void onState(pa_stream* s, void* self) {
    auto* c = static_cast<pulseCapture*>(self);
    if (!PA_STREAM_IS_GOOD(lib().stream_get_state(s))) c->held_.Fail();
    c->link_.signal();
  }

  static void onRead(pa_stream* s, size_t, void* self) {
    auto* c = static_cast<pulseCapture*>(self);
    const void* data;
    size_t bytes;
    // One callback may stand for several fragments, so everything readable is taken.
    while (lib().stream_readable_size(s) > 0) {
      if (lib().stream_peek(s, &data, &bytes) < 0) return;
      // Zero bytes means the buffer is empty, and then there is nothing that may be dropped.
      if (bytes == 0) return;
      // data is null for a hole in the stream: nothing was heard there.
      if (data) c->held_.AppendInterleaved(static_cast<const float*>(data), bytes / sizeof(float));
      // Needed for holes as well: peek returns the same fragment until it is dropped.
      lib().stream_drop(s);
    }
  }

  pulseLink link_;
  pa_stream* stream_ = nullptr;
  HeldSamples held_;
};

class pulseSpeaker final : public SpeakerOutput {
 public:
  // Both buffers get their full size here, so the playback callback does not have to allocate.
  pulseSpeaker(RenderFunc render, void* ctx)
      : render_(render), ctx_(ctx), left_(kRenderChunk), right_(kRenderChunk) {}
  // The thread must stop before broken_, declared after link_, is destroyed, since onState writes
  // to it.
  ~pulseSpeaker() override { link_.shutdown(&stream_); }

  bool open() {
    if (!link_.connect("vavoziradad speaker")) return false;
    link_.lock();
    stream_ = lib().stream_new(link_.context(), "remote sound", &kSpec, nullptr);
    bool ok = stream_ != nullptr;
    if (ok) {
      lib().stream_set_state_callback(stream_, &pulseSpeaker::onState, this);
      lib().stream_set_write_callback(stream_, &pulseSpeaker::onWrite, this);
      pa_buffer_attr attr;
      attr.maxlength = uint32_t(-1);
      attr.tlength = kPlaybackTarget;
      attr.prebuf = uint32_t(-1);
      attr.minreq = kPlaybackRequest;
      attr.fragsize = uint32_t(-1);
      // onWrite may already call the render function while this waits, so its context must be
      // usable before open is called.
      ok = startStream(link_, stream_, [&] {
        // The null device selects the default sink, and the null volume leaves the volume to the
        // server.
        return lib().stream_connect_playback(stream_, nullptr, &attr, PA_STREAM_ADJUST_LATENCY,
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
    if (!PA_STREAM_IS_GOOD(lib().stream_get_state(s))) sp->broken_ = true;
    sp->link_.signal();
  }

  // Runs on the main loop's thread, which plays the part of the audio thread.
  static void onWrite(pa_stream* s, size_t bytes, void* self) {
    auto* sp = static_cast<pulseSpeaker*>(self);
    // Whole frames only: a request of 1920 bytes is 1920 / 8 = 240 frames.
    size_t frames = bytes / (sizeof(float) * kSoundChannels);
    while (frames > 0) {
      // Larger requests are served in pieces: 2000 frames become 1024 and then 976.
      int n = int(std::min<size_t>(frames, kRenderChunk));
      void* buf = nullptr;
      size_t room = size_t(n) * sizeof(float) * kSoundChannels;
      // Asks the library for memory to write into. room goes in as the wanted size and comes back
      // as the size granted, which may be smaller.
      if (lib().stream_begin_write(s, &buf, &room) < 0 || !buf) return;
      // If 4096 bytes are granted for 1024 frames, n drops to 512 and the outer loop asks again
      // for the rest.
      n = int(std::min<size_t>(size_t(n), room / (sizeof(float) * kSoundChannels)));
      if (n == 0) {
        // Memory obtained from begin_write but not used has to be handed back.
        lib().stream_cancel_write(s);
        return;
      }
      // The loop's lock is held during this call, so a slow render function delays everything else
      // on this link.
      sp->render_(sp->ctx_, sp->left_.data(), sp->right_.data(), n);
      float* out = static_cast<float*>(buf);
      for (int i = 0; i < n; i++) {
        // Interleaves the channels: frame i goes to places 2i and 2i + 1, so frame 3 fills 6 and
        // 7.
        out[2 * i] = sp->left_[i];
        out[2 * i + 1] = sp->right_[i];
      }
      // Offset 0 relative to the write position appends after the previous piece. No free callback
      // is given because the memory belongs to the library.
      if (lib().stream_write(s, buf, size_t(n) * sizeof(float) * kSoundChannels, nullptr, 0,
                             PA_SEEK_RELATIVE) < 0)
        return;
      frames -= size_t(n);
    }
  }

  RenderFunc render_;
  // Handed to render_ unchanged and not owned, so it must stay valid until the speaker is
  // destroyed.
  void* ctx_;
  std::vector<float> left_, right_;
  pulseLink link_;
  pa_stream* stream_ = nullptr;
  std::atomic<bool> broken_{false};
};

}  // namespace

std::unique_ptr<SoundCapture> OpenPulseCapture() {
  auto c = std::make_unique<pulseCapture>();
  // Returning here destroys the half-opened object, and its destructor releases whatever open had
  // made.
  if (!c->open()) return nullptr;
  return c;
}

// render is called on the link's own thread, possibly before this returns, so it must not rely on
// the caller's thread.
std::unique_ptr<SpeakerOutput> OpenPulseSpeaker(RenderFunc render, void* ctx) {
  auto s = std::make_unique<pulseSpeaker>(render, ctx);
  if (!s->open()) return nullptr;
  return s;
}

}  // namespace platform
