/*
 * Pins what the themes answer for colours, sizes and fonts, and what the preference fields do to
 * them. The first two tests build a theme straight from a mode and a locale, so they need no
 * running application state. The last two go through the harness, because the navigation and
 * compact themes and the selectors work on a live app. There the installed mode is shared state: a
 * theme made earlier can answer differently once another mode is installed.
 */
#include "client/internal/ui/theme.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QFontInfo>

#include "client/internal/ui/compact.h"
#include "client/internal/ui/glass.h"
#include "client/internal/ui/testing/harness.h"

namespace ui {
namespace {

using kit::Variant;

TEST(Theme, ColoursAndVariants) {
  // The system variant is what the caller passes to Color, the effective one is what must win. An
  // empty mode stays light even under a dark system, while the unknown "sepia" follows the system
  // like "system" does.
  struct row {
    const char* mode;
    Variant system;
    Variant effective;
  } rows[] = {
      {"", Variant::Dark, Variant::Light},      {"", Variant::Light, Variant::Light},
      {"light", Variant::Dark, Variant::Light}, {"dark", Variant::Light, Variant::Dark},
      {"system", Variant::Dark, Variant::Dark}, {"system", Variant::Light, Variant::Light},
      {"sepia", Variant::Dark, Variant::Dark},
  };
  for (auto& r : rows) {
    zeduvorTheme t(r.mode, "en");
    QColor bg = t.Color("background", r.system);
    EXPECT_EQ(bg, r.effective == Variant::Dark ? QColor(28, 28, 30) : QColor(244, 247, 251))
        << r.mode;
  }
  zeduvorTheme t("", "en");
  // Light is passed to this dark theme below, so its expected values also show that the mode
  // overrides the argument.
  zeduvorTheme d("dark", "en");
  EXPECT_EQ(t.Color("success", Variant::Light), t.Color("primary", Variant::Light));
  EXPECT_EQ(d.Color("success", Variant::Light), d.Color("primary", Variant::Light));
  EXPECT_EQ(t.Color("orvuReady", Variant::Light), QColor(21, 122, 58));
  EXPECT_EQ(d.Color("orvuReady", Variant::Light), QColor(48, 209, 88));
  EXPECT_EQ(d.Color("focus", Variant::Light), QColor(255, 255, 255, 110));
  EXPECT_EQ(t.Color("foregroundOnPrimary", Variant::Dark), QColor(255, 255, 255));
  EXPECT_EQ(t.Size("text"), 11.5f);
  EXPECT_EQ(t.Size("headingText"), 15.f);
  EXPECT_EQ(t.Size("inputRadius"), 8.f);
  EXPECT_EQ(t.Size("scrollBar"), kit::DefaultTheme()->Size("scrollBar"));
}

TEST(Theme, PlayPerLocaleNeverMonospace) {
  testing::qtApp();
  // Must come before the QFontInfo check at the end, which looks for the loaded font.
  loadFonts();
  for (const char* l : {"", "en", "de", "tr", "ru", "uk", "pl", "id"}) {
    zeduvorTheme t("", l);
    // families() holds the requested names, so this checks the choice of family, not that the font
    // exists; value(0) gives an empty string on an empty list instead of asserting.
    EXPECT_EQ(t.Font({}).families().value(0), kPlayFamily) << l;
    EXPECT_EQ(t.Font({.bold = true}).families().value(0), kPlayFamily) << l;
    EXPECT_NE(t.Font({.monospace = true}).families().value(0), kPlayFamily) << l;
    EXPECT_NE(t.Font({.symbol = true}).families().value(0), kPlayFamily) << l;
  }
  for (const char* l : {"ja", "zh", "ko", "ar", "hi", "vi"}) {
    zeduvorTheme t("", l);
    EXPECT_NE(t.Font({}).families().value(0), kPlayFamily) << l;
  }
  // The embedded font is really there.
  QFont f;
  // QFontInfo reports the font that was actually matched, so a missing font would show up here as
  // another family.
  f.setFamilies({kPlayFamily});
  EXPECT_EQ(QFontInfo(f).family(), kPlayFamily);
}

TEST(Theme, NavigationAndCompact) {
  testing::harness h;
  kit::App* app = &h.app();
  navigationTheme nav(app);
  EXPECT_EQ(nav.Color("primary", Variant::Light), QColor(38, 38, 38, 29));
  EXPECT_EQ(nav.Color("foregroundOnPrimary", Variant::Light),
            app->CurrentTheme()->Color("foreground", Variant::Light));
  // The same nav object is asked again with the same Light argument; only the installed mode has
  // changed, and the dark tint turns into a white one.
  installTheme(h.s(), "dark", "en");
  EXPECT_EQ(nav.Color("primary", Variant::Light), QColor(255, 255, 255, 48))
      << "the glass variant decides";

  struct row {
    float text, want;
  } rows[] = {{12, 11}, {10, 10}, {11, 10.5f}, {14, 13}};
  for (auto& r : rows) {
    compactTheme c(app, r.text, 5, 8, QColor());
    EXPECT_EQ(c.Size("text"), r.want) << r.text;
  }
  compactTheme c(app, 12, 5, 7, Qt::white);
  EXPECT_EQ(c.Size("innerPadding"), 5.f);
  EXPECT_EQ(c.Size("inputRadius"), 7.f);
  EXPECT_EQ(c.Size("selectionRadius"), 7.f);
  EXPECT_EQ(c.Size("headingText"), 15.f);
  for (const char* name : {"foreground", "disabled", "success", "warning"}) {
    EXPECT_EQ(c.Color(name, Variant::Light), QColor(Qt::white)) << name;
  }
  // The white tint passed above replaces the four colours in the loop, but an error keeps the
  // app's own colour.
  EXPECT_EQ(c.Color("error", Variant::Light), app->CurrentTheme()->Color("error", Variant::Light));
}

TEST(Theme, AppearanceSelectorAndChoice) {
  struct row {
    const char* mode;
    int shown;
  } rows[] = {{"", 1}, {"light", 1}, {"dark", 2}, {"system", 0}, {"sepia", 0}};
  // A new harness per row makes the fields read the mode from fresh options. They are deleted by
  // hand while the harness they were built on is still alive.
  for (auto& r : rows) {
    testing::options o;
    o.desktop.ThemeMode = r.mode;
    o.desktop.Email = "kept@example.com";
    testing::harness h(o);
    auto* fields = preferenceFields(h.s(), false);
    auto* appearance = fields->findChild<QComboBox*>("appearance");
    EXPECT_EQ(appearance->currentIndex(), r.shown) << r.mode;
    delete fields;
  }
  testing::harness h;
  auto* fields = preferenceFields(h.s(), false);
  auto* appearance = fields->findChild<QComboBox*>("appearance");
  appearance->setCurrentIndex(2);
  // setCurrentIndex does not emit activated, which Qt keeps for a user's choice, so the test emits
  // it itself.
  emit appearance->activated(2);
  EXPECT_EQ(h.s().desktop.ThemeMode, "dark");
  // Reading the configuration back shows that the choice was stored and not just held in memory.
  EXPECT_EQ(config::LoadDesktop().value.ThemeMode, "dark");
  EXPECT_EQ(glassVariant(&h.app()), Variant::Dark);
  auto* language = fields->findChild<QComboBox*>("language");
  emit language->activated(0);
  EXPECT_EQ(h.s().desktop.LanguageMode, "system");
  emit language->activated(12);  // العربية
  EXPECT_EQ(h.s().desktop.LanguageMode, "ar");
  EXPECT_EQ(h.s().ui.T.Locale, "ar");
  EXPECT_EQ(QApplication::layoutDirection(), Qt::RightToLeft);
  h.settle();
  EXPECT_TRUE(h.s().shellRoot) << "the shell is built again in the new language";
  delete fields;
  installTheme(h.s(), "", "en");
}

}  // namespace
}  // namespace ui
