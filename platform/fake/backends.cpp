/*
 * Swaps the process-wide factories and permissions for fakes, and back again. The factories build
 * a new fake on each call, while the permissions are one shared object that a test can still
 * change after installing.
 */
#include "platform/fake/backends.h"

#include <memory>

#include "platform/fake/permissions.h"
#include "platform/fake/recording_poster.h"
#include "platform/fake/sound.h"
#include "platform/fake/synthetic_capture.h"
#include "platform/input_poster.h"
#include "platform/sound.h"

namespace platform {

FakePermissions& FakeBackendPermissions() {
  static FakePermissions* p = [] {
    auto* f = new FakePermissions;  // lives as long as the process: other threads may ask late
    f->screen = true;
    f->accessibility = true;
    return f;
  }();
  return *p;
}

void InstallFakeBackends(SyntheticOptions options) {
  SetScreenCaptureFactory(
      [options] { return std::unique_ptr<ScreenCapture>(new SyntheticCapture(options)); });
  SetInputPosterFactory([] { return std::unique_ptr<InputPoster>(new RecordingPoster); });
  SetSoundFactories(
      [] { return std::unique_ptr<SoundCapture>(new FakeSoundCapture); },
      [](RenderFunc render, void* ctx) {
        return std::unique_ptr<SpeakerOutput>(new FakeSpeakerOutput(render, ctx));
      });
  SetPermissions(&FakeBackendPermissions());
}

void RemoveFakeBackends() {
  SetScreenCaptureFactory({});
  SetInputPosterFactory({});
  SetSoundFactories({}, {});
  // Only the pointer is reset; answers changed on the shared FakePermissions carry over to the
  // next install.
  SetPermissions(nullptr);
}

}  // namespace platform
