/*
 * Runs the start-up on one shared time value: each animation tick before the end sets it and asks
 * the raster to redraw, and the raster renders the scene at that time. The last tick renders once
 * more and hands done a startupFrame with its own copy of the pixels. handoffStartup then lays
 * that widget over the container, and its fade deletes it at the end. Both animations come back
 * unstarted, so nothing moves until the caller starts them.
 */
#include "client/internal/ui/startup/startup.h"

#include <QLayout>
#include <QPainter>

#include "client/internal/ui/app/state.h"
#include "client/internal/ui/app/window.h"

namespace ui {

namespace {

// Maps 0 to 0 and 1 to 1 with a flat slope at both ends; 0.25 gives 0.0625 * 2.5 = 0.15625.
double smoothstep(double x) { return x * x * (3 - 2 * x); }

}  // namespace

startupFrame::startupFrame(QImage image) : image_(std::move(image)) {
  setObjectName("startupFrame");
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void startupFrame::SetTranslucency(double t) {
  translucency_ = std::clamp(t, 0.0, 1.0);
  update();
}

void startupFrame::paintEvent(QPaintEvent*) {
  if (image_.isNull() || translucency_ >= 1) return;
  QPainter p(this);
  p.setOpacity(1 - translucency_);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(QRectF(rect()), image_);
}

// The image borrows p.rgba, so it is valid only while the picture lives and its bytes are neither
// resized nor replaced.
QImage sceneImage(picture& p) {
  return QImage(p.rgba.data(), p.width, p.height, p.width * 4,
                QImage::Format_RGBA8888_Premultiplied);
}

startupParts newStartup(std::function<void(QWidget* lastFrame)> done) {
  startupParts out;
  out.scene = std::make_shared<visionScene>();
  auto time = std::make_shared<double>(0);
  std::shared_ptr<visionScene> scene = out.scene;
  out.raster = new kit::Raster(
      [scene, time](int w, int h) {
        (void)scene->render(w, h, *time);
        return sceneImage(scene->frame);
      },
      QSize(kStartupMinWidth, kStartupMinHeight));
  out.raster->setObjectName("startupRaster");

  auto* anim = new QVariantAnimation(out.raster);
  anim->setObjectName("startupAnimation");
  anim->setStartValue(0.0);
  anim->setEndValue(1.0);
  anim->setDuration(kStartupMs);
  // A weak pointer, since the raster owns the animation and the slot must not keep or assume it.
  QPointer<kit::Raster> raster = out.raster;
  auto finished = std::make_shared<bool>(false);
  QObject::connect(anim, &QVariantAnimation::valueChanged, out.raster,
                   [scene, time, raster, finished, done](const QVariant& v) {
                     double x = v.toDouble();
                     *time = 2 * x;
                     if (x < 1) {
                       if (raster) raster->Refresh();
                       return;
                     }
                     // An end value sent twice would otherwise give done a second frame.
                     if (*finished) return;
                     *finished = true;
                     int w = scene->frame.width, h = scene->frame.height;
                     // A width of 0 means the raster was never painted; the size then comes from
                     // the widget in device pixels, so 400 by 300 at a ratio of 1.5 renders 600 by
                     // 450.
                     if (w == 0 && raster) {
                       double dpr = raster->devicePixelRatioF();
                       w = static_cast<int>(std::lround(raster->width() * dpr));
                       h = static_cast<int>(std::lround(raster->height() * dpr));
                     }
                     (void)scene->render(w, h, *time);
                     // The last frame outlives the scene: it keeps a copy of the bytes.
                     QImage last = sceneImage(scene->frame).copy();
                     // The frame has no parent yet: done takes ownership of it.
                     if (done) done(new startupFrame(std::move(last)));
                   });
  out.animation = anim;
  return out;
}

QVariantAnimation* handoffStartup(QWidget* container, QWidget* image) {
  auto* fade = new QVariantAnimation(container);
  fade->setObjectName("startupFade");
  fade->setStartValue(0.0);
  fade->setEndValue(1.0);
  fade->setDuration(kFadeMs);
  // With no container or no image the fade still runs its time, but changes nothing.
  if (!container || !image) return fade;
  if (QLayout* l = container->layout()) {
    l->addWidget(image);
  } else {
    // Without a layout the geometry is set once and doesn't follow later resizes of the container.
    image->setParent(container);
    image->setGeometry(container->rect());
  }
  image->show();
  image->raise();
  QPointer<QWidget> img = image;
  QObject::connect(fade, &QVariantAnimation::valueChanged, container, [img](const QVariant& v) {
    if (!img) return;
    double x = v.toDouble();
    if (x < 1) {
      // Only a startupFrame has a translucency to set; another widget is just repainted on each
      // tick.
      if (auto* f = dynamic_cast<startupFrame*>(img.data())) {
        f->SetTranslucency(smoothstep(x));
      } else {
        img->update();
      }
      return;
    }
    // Deleting the widget also takes it out of the layout, and the weak pointer turns a later tick
    // into a no-op.
    delete img.data();
  });
  return fade;
}


}  // namespace ui
