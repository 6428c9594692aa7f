// The start-up animation: two seconds of the start-up scene in the main window, then the last
// frame laid over the shell and faded out in 0.6 seconds.
//
//   auto parts = newStartup([&](QWidget* lastFrame) { /* show the shell, then: */
//     handoffStartup(shellRoot, lastFrame)->start(QAbstractAnimation::DeleteWhenStopped);
//   });
//   window->SetContent(parts.raster);
//   parts.animation->start();
//
// Everything runs on the UI thread; the animations tick on the toolkit's animation clock.
#pragma once

#include <QImage>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>
#include <memory>

#include "client/internal/ui/kit/kit.h"
#include "client/internal/ui/startup/vision_scene.h"

namespace ui {

struct appState;

inline constexpr int kStartupMs = 2000;  // the scene's run: 0 to 2 s of scene time
inline constexpr int kFadeMs = 600;      // the hand-off's fade
inline constexpr int kStartupMinWidth = 330, kStartupMinHeight = 310;

// A picture stretched over its whole area, drawn with a translucency (0 opaque, 1 invisible).
// Clicks pass through it.
class startupFrame : public QWidget {
 public:
  explicit startupFrame(QImage image);
  const QImage& image() const { return image_; }
  double translucency() const { return translucency_; }
  void SetTranslucency(double t);
  QSize minimumSizeHint() const override { return {0, 0}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QImage image_;
  double translucency_ = 0;
};

struct startupParts {
  kit::Raster* raster = nullptr;  // shows the scene at the current time
  // Progress 0 to 1 over 2 s; owned by the raster. The caller starts it.
  QVariantAnimation* animation = nullptr;
  std::shared_ptr<visionScene> scene;
};

// The animated scene. When the animation reaches its end, done receives the last frame (the
// scene at 2 s, at the size of the frame in use) as a startupFrame, once.
startupParts newStartup(std::function<void(QWidget* lastFrame)> done);

// Lays the image over what the container (a stack) holds and returns the fade, which the
// caller starts: the image grows translucent along smoothstep and is deleted at the end. The
// fade belongs to the container.
QVariantAnimation* handoffStartup(QWidget* container, QWidget* image);

// A premultiplied RGBA picture as an image (the bytes are shared, not copied).
QImage sceneImage(picture& p);

}  // namespace ui
