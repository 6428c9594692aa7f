#include "client/internal/ui/startup/startup.h"

#include <QLayout>
#include <QPainter>

#include "client/internal/ui/app/registry.h"
#include "client/internal/ui/app/state.h"
#include "client/internal/ui/app/window.h"

namespace ui {

namespace {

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
                     if (*finished) return;
                     *finished = true;
                     int w = scene->frame.width, h = scene->frame.height;
                     if (w == 0 && raster) {
                       double dpr = raster->devicePixelRatioF();
                       w = static_cast<int>(std::lround(raster->width() * dpr));
                       h = static_cast<int>(std::lround(raster->height() * dpr));
                     }
                     (void)scene->render(w, h, *time);
                     // The last frame outlives the scene: it keeps a copy of the bytes.
                     QImage last = sceneImage(scene->frame).copy();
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
  if (!container || !image) return fade;
  if (QLayout* l = container->layout()) {
    l->addWidget(image);
  } else {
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
      if (auto* f = dynamic_cast<startupFrame*>(img.data())) {
        f->SetTranslucency(smoothstep(x));
      } else {
        img->update();
      }
      return;
    }
    delete img.data();
  });
  return fade;
}

namespace {

feature startup{
    "startup animation", 100, [](appState& s) {
      s.newStartup = [](std::function<void(QWidget*)> done) {
        startupParts p = newStartup(std::move(done));
        QPointer<QVariantAnimation> anim = p.animation;
        return std::make_pair(static_cast<QWidget*>(p.raster), std::function<void()>([anim] {
                                if (anim) anim->start();
                              }));
      };
      s.handoffStartup = [](QWidget* container, QWidget* lastFrame) {
        handoffStartup(container, lastFrame)->start(QAbstractAnimation::DeleteWhenStopped);
      };
    }};

// The scene in the window at a fixed time, as the animation shows it.
void showScene(appState& s, double t) {
  auto scene = std::make_shared<visionScene>();
  auto* raster = new kit::Raster(
      [scene, t](int w, int h) {
        (void)scene->render(w, h, t);
        return sceneImage(scene->frame).copy();
      },
      QSize(kStartupMinWidth, kStartupMinHeight));
  setWindowContent(s.window, raster);
}

screen scene0{"startup-scene-0s", [](appState& s) { showScene(s, 0); }};
screen scene1{"startup-scene-1s", [](appState& s) { showScene(s, 1); }};
screen scene2{"startup-scene-2s", [](appState& s) { showScene(s, 2); }};
// Halfway through the fade: the last frame over the shell.
screen handoff{"startup-handoff", [](appState& s) {
                 s.showRemoteTab();
                 visionScene sc;
                 QSize size = s.window->size();
                 (void)sc.render(size.width(), size.height(), 2);
                 auto* frame = new startupFrame(sceneImage(sc.frame).copy());
                 QVariantAnimation* fade = handoffStartup(s.shellRoot, frame);
                 fade->setCurrentTime(kFadeMs / 2);
               }};

}  // namespace

}  // namespace ui
