/*
 * Moves the animations by setting their current time, then looks at what the slots did. The first
 * two tests call newStartup and handoffStartup directly, with the test as owner of the widgets.
 * The other two start the program through the harness and check which road it took and what the
 * window holds, with motion wanted and unwanted. Widgets that the fade deletes are watched through
 * a QPointer or looked up again by name.
 */
#include "client/internal/ui/startup/startup.h"

#include <gtest/gtest.h>

#include <QLayout>

#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/testing/harness.h"
#include "client/internal/ui/app/window.h"

namespace ui {
namespace {

// Converts to the scene's pixel format and packs the rows, so the result compares directly with a
// picture's rgba.
std::vector<uint8_t> bytes(const QImage& img) {
  QImage i = img.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
  std::vector<uint8_t> out;
  for (int y = 0; y < i.height(); ++y) {
    const uint8_t* line = i.constScanLine(y);
    out.insert(out.end(), line, line + static_cast<size_t>(i.width()) * 4);
  }
  return out;
}

// The animation is driven by setting its time: the toolkit's clock plays no part.
TEST(StartupAnimation, DoneOnceWithTheFrameAtTwoSeconds) {
  testing::qtApp();
  // The first pass paints before the end, so the last frame takes the size of the scene's frame;
  // the second never paints and must fall back to the raster's size.
  for (bool painted : {true, false}) {
    int calls = 0;
    std::unique_ptr<QWidget> last;
    startupParts p = newStartup([&](QWidget* frame) {
      ++calls;
      // done receives a widget without a parent, so the test keeps and deletes it.
      last.reset(frame);
    });
    // Deleting the raster also deletes the animation, which is its child.
    std::unique_ptr<QWidget> owner(p.raster);
    p.raster->resize(400, 300);
    ASSERT_EQ(p.animation->duration(), 2000);
    EXPECT_EQ(p.raster->minimumSizeHint(), QSize(330, 310));
    if (painted) {
      // Setting the time only asks for a repaint; the grab below forces the draw that renders the
      // scene.
      p.animation->setCurrentTime(1000);
      (void)p.raster->grab();
      EXPECT_EQ(p.scene->frame.width, 400);
      EXPECT_EQ(calls, 0);
    }
    // The end value arrives inside this call, so done has run before the next line.
    p.animation->setCurrentTime(2000);
    ASSERT_EQ(calls, 1) << painted;
    // A second last tick changes nothing.
    emit p.animation->valueChanged(QVariant(1.0));
    EXPECT_EQ(calls, 1);
    auto* frame = dynamic_cast<startupFrame*>(last.get());
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->image().size(), QSize(400, 300)) << "the raster's size when nothing was drawn";
    // A fresh scene must give the same bytes, which also shows that the earlier render at half
    // time leaves no trace in the last frame.
    visionScene reference;
    (void)reference.render(400, 300, 2);
    EXPECT_EQ(bytes(frame->image()), reference.frame.rgba) << "the scene at 2 s";
  }
}

TEST(StartupAnimation, FadeHalfwayAtThreeTenthsAndGoneAtTheEnd) {
  testing::qtApp();
  auto* below = new QWidget;
  std::unique_ptr<QWidget> stack(kit::Stack({below}));
  stack->resize(300, 200);
  QImage img(30, 20, QImage::Format_RGBA8888_Premultiplied);
  img.fill(Qt::white);
  // The fade deletes the frame, and the weak pointer shows when that happens.
  QPointer<startupFrame> frame = new startupFrame(img);
  QVariantAnimation* fade = handoffStartup(stack.get(), frame);
  EXPECT_EQ(fade->duration(), 600);
  EXPECT_EQ(stack->layout()->count(), 2) << "the frame lies over the shell";
  EXPECT_EQ(frame->parentWidget(), stack.get());
  // Progress is ms / 600 put through smoothstep: 450 gives 0.75, and 0.5625 * 1.5 = 0.84375.
  struct row {
    int ms;
    double translucency;
  } rows[] = {{0, 0}, {150, 0.15625}, {300, 0.5}, {450, 0.84375}};
  for (const row& r : rows) {
    fade->setCurrentTime(r.ms);
    ASSERT_TRUE(frame);
    EXPECT_NEAR(frame->translucency(), r.translucency, 1e-9) << r.ms;
  }
  // The end value deletes the frame at once, without a turn of the event loop, and the layout
  // loses its item with it.
  fade->setCurrentTime(600);
  EXPECT_FALSE(frame) << "the frame is removed after 0.6 s";
  EXPECT_EQ(stack->layout()->count(), 1);
  EXPECT_TRUE(below->parentWidget() == stack.get());
}

// The whole road through Run: the scene in the window, the shell after 2 s, the fade on the
// shell's root.
TEST(StartupAnimation, RunPlaysItAndHandsOverToTheShell) {
  testing::options o;
  o.animations = true;
  testing::harness h(o);
  ASSERT_EQ(h.taken(), road::animation);
  auto* window = dynamic_cast<mainWindow*>(h.window());
  ASSERT_NE(window, nullptr);
  ASSERT_NE(window->content(), nullptr);
  EXPECT_EQ(window->content()->objectName(), "startupRaster");
  // The animation starts only when the event loop runs, so its state is checked after this.
  h.settle();
  auto* anim = window->content()->findChild<QVariantAnimation*>("startupAnimation");
  ASSERT_NE(anim, nullptr);
  EXPECT_EQ(anim->state(), QAbstractAnimation::Running) << "started once the loop runs";
  // Jumping to the end runs done within the call, which puts the shell in the window. The raster
  // owns anim, so anim isn't used after this.
  anim->setCurrentTime(2000);
  ASSERT_TRUE(h.s().shellRoot);
  EXPECT_EQ(window->content(), h.s().shellRoot.data());
  auto* frame = h.s().shellRoot->findChild<startupFrame*>("startupFrame");
  ASSERT_NE(frame, nullptr);
  auto* fade = h.s().shellRoot->findChild<QVariantAnimation*>("startupFade");
  ASSERT_NE(fade, nullptr);
  EXPECT_EQ(fade->state(), QAbstractAnimation::Running);
  fade->setCurrentTime(600);
  h.settle();
  // Looked up by name again, since the frame pointer from above dangles once the fade has ended.
  EXPECT_EQ(h.s().shellRoot->findChild<startupFrame*>("startupFrame"), nullptr);
}

TEST(StartupAnimation, NotPlayedWhenMotionIsUnwanted) {
  // Each row gives one reason not to play and leaves the others in favour; the last needs a tray
  // as well as a start at sign-in.
  struct row {
    const char* name;
    bool tray, signIn, reduceMotion, animations, playStartup;
  } rows[] = {
      {"reduce motion", false, false, true, true, true},
      {"animations off", false, false, false, false, true},
      {"playStartup off", false, false, false, true, false},
      {"started at sign-in", true, true, false, true, true},
  };
  for (const row& r : rows) {
    testing::options o;
    o.trayAvailable = r.tray;
    o.signIn = r.signIn;
    o.reduceMotion = r.reduceMotion;
    o.animations = r.animations;
    bool play = r.playStartup;
    o.prefs = [play](kit::Preferences& p) {
      // Written only to switch it off, so the other rows run with the preference unset.
      if (!play) p.SetBool(key::playStartup, false);
    };
    testing::harness h(o);
    h.settle();
    EXPECT_NE(h.taken(), road::animation) << r.name;
    EXPECT_EQ(h.window()->findChild<kit::Raster*>("startupRaster"), nullptr) << r.name;
    auto* window = dynamic_cast<mainWindow*>(h.window());
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->content(), h.s().shellRoot.data()) << r.name << ": the shell at once";
  }
}

}  // namespace
}  // namespace ui
