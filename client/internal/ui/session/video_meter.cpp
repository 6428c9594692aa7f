/*
 * Turns the counts of received bytes and shown frames into the badge text, and builds the badge.
 * sample closes a counting window once it has lasted a second, formats it through meterText and
 * starts the next window at the same moment. Until a start time is set it gives nothing, and the
 * placeholder stays.
 */
#include "client/internal/ui/session/video_meter.h"

#include <QLayout>
#include <charconv>

#include "client/internal/ui/kit/kit.h"

namespace ui {

namespace {

constexpr auto second = std::chrono::seconds(1);

// A number with a fixed count of decimals, always with a full stop.
std::string fixed(double v, int decimals) {
  char buf[64];
  // to_chars ignores the locale, which keeps the full stop in every language.
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed, decimals);
  return std::string(buf, r.ptr);
}

// The badge in the bottom-right corner, 12 units from the right and the bottom edge.
class cornerLayout final : public kit::Layout {
 protected:
  QSize minimum(const std::vector<Item>&) const override { return {0, 0}; }
  void place(QSize size, const std::vector<Item>& items, std::vector<QRect>& out) const override {
    for (size_t i = 0; i < items.size(); i++) {
      QSize m = items[i].min;
      // In 640 x 360 a badge of 200 x 20 lands at x 428, y 328.
      out[i] = QRect(size.width() - 12 - m.width(), size.height() - 12 - m.height(), m.width(),
                     m.height());
    }
  }
};

}  // namespace

std::string meterText(double fps, double rate, uint64_t total) {
  // A rate of 850000 gives "850 kb/s" and 2500000 gives "2.50 Mb/s"; a total of 1500000000 bytes
  // gives "1.50 GB".
  std::string speed = rate < 1e6 ? fixed(rate / 1000, 0) + " kb/s" : fixed(rate / 1e6, 2) + " Mb/s";
  std::string sum = total < 1000000000 ? fixed(double(total) / 1e6, 1) + " MB"
                                       : fixed(double(total) / 1e9, 2) + " GB";
  return fixed(fps, 1) + " FPS  ·  ↓ " + speed + "  ·  " + sum;
}

std::optional<std::string> videoMeter::sample(base::TimePoint now) {
  if (since == base::TimePoint{} || now - since < second) return std::nullopt;
  // Loaded once, because the reader task may add more meanwhile: rate, total and the next window's
  // base must use the same count.
  uint64_t bytes = received.load();
  double secs = std::chrono::duration<double>(now - since).count();
  // Divides by the time that really passed: 312500 bytes in 1.25 s are 2000000 bits per second.
  double rate = 8.0 * double(bytes - previous) / secs;
  double fps = frames / secs;
  previous = bytes;
  frames = 0;
  since = now;
  return meterText(fps, rate, bytes);
}

videoStats addVideoStats(QWidget* viewport) {
  QLabel* text = kit::Text(meterPlaceholder, QColor(248, 251, 255, 242), 11);
  text->setObjectName("meterText");
  QWidget* badge =
      kit::Stack({new kit::Rect(QColor(8, 15, 24, 164), 6), kit::Inset(text, 3, 3, 7, 7)});
  badge->setObjectName("meterBadge");
  QWidget* corner = kit::Container(new cornerLayout, {badge});
  // The picture is not mirrored for right-to-left languages, nor is its badge.
  corner->setLayoutDirection(Qt::LeftToRight);
  // The container belongs to the viewport's stack, so it must let the mouse through to the
  // picture.
  corner->setAttribute(Qt::WA_TransparentForMouseEvents);
  for (QWidget* w : {static_cast<QWidget*>(text), badge})
    w->setAttribute(Qt::WA_TransparentForMouseEvents);
  if (viewport->layout()) viewport->layout()->addWidget(corner);
  return {text, corner};
}

}  // namespace ui
