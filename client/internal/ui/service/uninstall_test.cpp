#include "client/internal/ui/app/shell.h"
#include "client/internal/ui/service/uninstall.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "client/internal/ui/testing/harness.h"
#include "client/internal/ui/service/device_page.h"

namespace ui {
namespace {

QPushButton* dialogButton(QWidget* window, const char* name) {
  auto overlays = kit::Overlays(window);
  return overlays.empty() ? nullptr : overlays.back()->findChild<QPushButton*>(name);
}

bool dialogSays(QWidget* window, const std::string& text) {
  for (QWidget* o : kit::Overlays(window)) {
    for (QLabel* l : o->findChildren<QLabel*>()) {
      if (kit::Utf8(l->text()).find(text) != std::string::npos) return true;
    }
  }
  return false;
}

struct fullMode {
  testing::harness h{{.operatorOnly = false}};
  std::vector<bool> calls;
  base::Error answer;
  int quits = 0;
  fullMode() {
    setUninstaller([this](bool apps) {
      calls.push_back(apps);
      return answer;
    });
    QObject::connect(h.s().events, &appEvents::quitRequested, [this] { ++quits; });
    showDeviceTab(h.s());
    h.settle();
  }
  ~fullMode() { setUninstaller(nullptr); }
  QPushButton* button() { return testing::find<QPushButton>(h.window(), "uninstall"); }
};

TEST(Uninstall, CancelLeavesEverything) {
  fullMode f;
  ASSERT_NE(f.button(), nullptr) << "the device page offers it in the full mode";
  EXPECT_TRUE(f.button()->isEnabled());
  f.button()->click();
  ASSERT_TRUE(kit::OverlayShown(f.h.window()));
  EXPECT_TRUE(dialogSays(f.h.window(), "You may be asked for your administrator password."));
  QPushButton* cancel = dialogButton(f.h.window(), "dismiss");
  ASSERT_NE(cancel, nullptr);
  cancel->click();
  f.h.settle();
  EXPECT_TRUE(f.calls.empty()) << "nothing is removed";
  EXPECT_EQ(f.quits, 0);
  EXPECT_FALSE(kit::OverlayShown(f.h.window()));
  EXPECT_TRUE(f.h.window()->isVisible());
}

TEST(Uninstall, AFailureIsShownAndTheAppKeepsRunningASuccessQuits) {
  fullMode f;
  f.answer = base::NewError("could not remove /opt/orvu: permission denied");
  f.button()->click();
  dialogButton(f.h.window(), "confirm")->click();
  f.h.settle();
  EXPECT_EQ(f.calls, std::vector<bool>{true}) << "with the application's installed copies";
  EXPECT_EQ(f.quits, 0);
  EXPECT_TRUE(dialogSays(f.h.window(), "could not remove /opt/orvu: permission denied"));
  EXPECT_TRUE(f.h.window()->isVisible());

  // Dismiss the error, then try again successfully: the application quits.
  if (QPushButton* ok = dialogButton(f.h.window(), "confirm")) ok->click();
  f.h.settle();
  f.answer = {};
  f.button()->click();
  dialogButton(f.h.window(), "confirm")->click();
  f.h.settle();
  EXPECT_EQ(f.calls.size(), 2u);
  EXPECT_EQ(f.quits, 1);
}

TEST(Uninstall, NothingOffersItInTheOperatorMode) {
  testing::harness h;
  int calls = 0;
  setUninstaller([&calls](bool) {
    ++calls;
    return base::Error();
  });
  page p = buildDeviceView(h.s(), false);
  std::unique_ptr<QWidget> owner(p.object);
  call(p.stop);
  EXPECT_EQ(testing::find<QPushButton>(p.object, "uninstall"), nullptr);
  EXPECT_EQ(testing::find<QPushButton>(h.window(), "uninstall"), nullptr);
  confirmUninstall(h.s());
  EXPECT_FALSE(kit::OverlayShown(h.window()));
  EXPECT_EQ(calls, 0);
  setUninstaller(nullptr);
}

}  // namespace
}  // namespace ui
