/*
 * Wraps the platform's sound capture and output as Source and Speaker. Captured sound is read
 * straight from the platform handle under a mutex. Written sound goes into a Ring, from which the
 * output's audio thread pulls through render. A speaker whose output breaks gets a new one from a
 * later Write, on the same ring.
 */
#include "agent/sound/sound.h"

#include <chrono>
#include <mutex>

namespace sound {
namespace {

constexpr auto kReadWait = std::chrono::milliseconds(60);      // per read of a 20 ms frame
constexpr auto kReopenEvery = std::chrono::milliseconds(500);  // a broken speaker output

// The lock keeps Close from destroying the capture during a Read, so Close can wait as long as a
// read does, about 60 ms.
class nativeSource final : public Source {
 public:
  explicit nativeSource(std::unique_ptr<platform::SoundCapture> c) : handle_(std::move(c)) {}
  void Close() override {
    std::lock_guard lock(mu_);
    handle_.reset();
  }
  std::pair<bool, base::Error> Read(std::span<float> buf) override {
    std::lock_guard lock(mu_);
    // A closed source and an empty buffer both report ErrNoSound; a mere timeout below returns
    // false without an error.
    if (!handle_ || buf.empty()) return {false, ErrNoSound};
    int r = handle_->Read(buf.data(), buf.size(), kReadWait);
    if (r == 1) return {true, {}};
    if (r == 0) return {false, {}};
    return {false, ErrNoSound};
  }

 private:
  std::mutex mu_;
  std::unique_ptr<platform::SoundCapture> handle_;
};

// Takes no lock: its methods belong to one task, and only the Ring is shared with the audio
// thread. The output holds the ring's address, so the ring must outlive it.
class nativeSpeaker final : public Speaker {
 public:
  nativeSpeaker(OutputOpener opener, base::Clock& clock)
      : opener_(std::move(opener)), clock_(clock), ring_(std::make_unique<Ring>()) {}
  ~nativeSpeaker() override { Close(); }

  bool open() {
    handle_ = opener_(&render, ring_.get());
    return handle_ != nullptr;
  }

  void Close() override {
    handle_.reset();  // stops the audio thread before the ring goes
    ring_.reset();
  }

  void Start() override {
    if (ring_) jqRingStart(ring_.get());
  }

  std::pair<int, bool> State() override {
    if (!ring_) return {0, false};
    return {int(jqRingWaiting(ring_.get())), jqRingPlaying(ring_.get()) != 0};
  }

  void Write(std::span<const float> floats) override {
    if (!ring_ || floats.empty()) return;
    // The samples are stored even if reopening fails or must wait; once the ring is full, further
    // ones are dropped.
    if (!handle_ || handle_->Broken()) reopen();
    jqRingWrite(ring_.get(), floats.data(), floats.size());
  }

 private:
  static void render(void* ctx, float* left, float* right, int frames) {
    jqRingRender(static_cast<Ring*>(ctx), left, right, frames);
  }

  // A broken output is replaced at most every 500 ms; the ring keeps its samples.
  void reopen() {
    auto now = clock_.Now();
    if (now < retry_) return;
    // Set before the attempt, so a failed opener also waits 500 ms before the next try.
    retry_ = now + kReopenEvery;
    // The old output goes first, since the ring allows only one consumer at a time.
    handle_.reset();
    handle_ = opener_(&render, ring_.get());
  }

  OutputOpener opener_;
  base::Clock& clock_;
  std::unique_ptr<Ring> ring_;
  std::unique_ptr<platform::SpeakerOutput> handle_;
  base::TimePoint retry_{};
};

}  // namespace

// A null capture is accepted; each Read then gives ErrNoSound.
std::unique_ptr<Source> SourceFrom(std::unique_ptr<platform::SoundCapture> c) {
  return std::make_unique<nativeSource>(std::move(c));
}

base::Result<std::unique_ptr<Source>> Open() {
  auto c = platform::OpenSoundCapture();
  if (!c) return ErrNoSound;
  return SourceFrom(std::move(c));
}

// The speaker keeps a reference to clock, which must outlive it.
base::Result<std::unique_ptr<Speaker>> SpeakerWith(OutputOpener opener, base::Clock& clock) {
  auto s = std::make_unique<nativeSpeaker>(std::move(opener), clock);
  if (!s->open()) return ErrNoSound;
  return std::unique_ptr<Speaker>(std::move(s));
}

base::Result<std::unique_ptr<Speaker>> OpenSpeaker() {
  return SpeakerWith(
      [](platform::RenderFunc f, void* ctx) { return platform::OpenSpeakerOutput(f, ctx); });
}

}  // namespace sound
