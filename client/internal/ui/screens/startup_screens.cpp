// The start-up animation's pictures for `make screens`: the scene at fixed times, and the
// hand-over halfway through its fade.
#include "client/internal/ui/app/shell.h"
#include "client/internal/ui/app/state.h"
#include "client/internal/ui/app/window.h"
#include "client/internal/ui/screens/screen.h"
#include "client/internal/ui/startup/startup.h"

namespace ui {

namespace {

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
                 showRemoteTab(s);
                 visionScene sc;
                 QSize size = s.window->size();
                 (void)sc.render(size.width(), size.height(), 2);
                 auto* frame = new startupFrame(sceneImage(sc.frame).copy());
                 QVariantAnimation* fade = handoffStartup(s.shellRoot, frame);
                 fade->setCurrentTime(kFadeMs / 2);
               }};

}  // namespace

}  // namespace ui
