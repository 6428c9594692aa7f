// The live view's meter: compressed bytes received and frames shown, and once a second the
// text of the small badge in the bottom-right corner of the picture.
#pragma once

#include <QLabel>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "base/signal.h"

namespace ui {

struct videoMeter {
  // Bytes of the video records of the session; added to on the engine's reader task.
  std::atomic<uint64_t> received{0};
  // The start of the counting window; zero until the first frame is shown.
  base::TimePoint since{};
  uint64_t previous = 0;
  int frames = 0;

  // The badge's text when a new one is due (a second or more since the window started).
  std::optional<std::string> sample(base::TimePoint now);
};

// The badge text for a frame rate, a data rate in bits per second and a total in bytes.
std::string meterText(double fps, double bitsPerSecond, uint64_t total);
// The badge's text before the first sample.
inline constexpr const char* meterPlaceholder = "– FPS  ·  ↓ – Mb/s  ·  – MB";

// The badge over the viewport's stack: its text object and the container that hides it.
struct videoStats {
  QLabel* text = nullptr;
  QWidget* box = nullptr;
};
videoStats addVideoStats(QWidget* viewport);

}  // namespace ui
