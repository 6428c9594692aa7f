// PulseAudio backend of the sound interface: capture from the monitor of the default sink,
// and a playback stream on the default sink that pulls from a render function.
#pragma once

#include <memory>
#include <string>

#include "platform/sound.h"

namespace platform {

// nullptr when no PulseAudio server answers or the stream cannot be made.
std::unique_ptr<SoundCapture> OpenPulseCapture();
std::unique_ptr<SpeakerOutput> OpenPulseSpeaker(RenderFunc render, void* ctx);

// Source and sink names; the defaults follow the server's default sink. Tests and tools may
// point them elsewhere before opening.
inline constexpr const char* kPulseMonitor = "@DEFAULT_MONITOR@";

}  // namespace platform
