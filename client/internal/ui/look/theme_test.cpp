/*
 * Checks the themes as plain lookups, then through the selectors, and last by switching whole
 * windows from light to dark and measuring the colour of their icons. For that last part, icons
 * collects what a window shows, inkOf reduces each picture to one mean colour, nameOf tells which
 * widget failed, and waitingFiles keeps transfers on screen while the test looks. The selector
 * tests emit activated themselves, because Qt sends that signal for a person's choice and not for
 * setCurrentIndex.
 */
#include "client/internal/ui/app/shell.h"
#include "client/internal/ui/look/theme.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QFontInfo>
#include <QLabel>
#include <QPushButton>
#include <map>

#include "client/internal/ui/app/compact.h"
#include "client/internal/ui/files/files_window.h"
#include "client/internal/ui/look/glass.h"
#include "client/internal/ui/testing/harness.h"
#include "client/internal/ui/settings/settings.h"
#include "client/internal/ui/workspace/workspace.h"

namespace ui {
namespace {

using kit::Variant;

TEST(Theme, ColoursAndVariants) {
  // Empty, "light" and "dark" are each paired with the opposite system variant, so a theme that
  // followed the system would fail. "sepia" is an unknown mode and does follow it.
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
    // The background serves as the probe because its dark and light values differ, so the colour
    // alone tells which variant was used.
    QColor bg = t.Color("background", r.system);
    EXPECT_EQ(bg, r.effective == Variant::Dark ? QColor(28, 28, 30) : QColor(244, 247, 251))
        << r.mode;
  }
  zeduvorTheme t("", "en");
  zeduvorTheme d("dark", "en");
  EXPECT_EQ(t.Color("success", Variant::Light), t.Color("primary", Variant::Light));
  EXPECT_EQ(d.Color("success", Variant::Light), d.Color("primary", Variant::Light));
  EXPECT_EQ(t.Color("orvuReady", Variant::Light), QColor(21, 122, 58));
  // Light is passed in, yet the dark value comes back, because the theme's own mode outranks the
  // argument.
  EXPECT_EQ(d.Color("orvuReady", Variant::Light), QColor(48, 209, 88));
  EXPECT_EQ(d.Color("focus", Variant::Light), QColor(255, 255, 255, 110));
  EXPECT_EQ(t.Color("foregroundOnPrimary", Variant::Dark), QColor(255, 255, 255));
  EXPECT_EQ(t.Size("text"), 11.5f);
  EXPECT_EQ(t.Size("headingText"), 15.f);
  EXPECT_EQ(t.Size("inputRadius"), 8.f);
  // This name is not in the theme's size table, so the answer must be the default theme's.
  EXPECT_EQ(t.Size("scrollBar"), kit::DefaultTheme()->Size("scrollBar"));
}

TEST(Theme, PlayPerLocaleNeverMonospace) {
  testing::qtApp();
  loadFonts();
  for (const char* l : {"", "en", "de", "tr", "ru", "uk", "pl", "id"}) {
    zeduvorTheme t("", l);
    EXPECT_EQ(t.Font({}).families().value(0), kPlayFamily) << l;
    EXPECT_EQ(t.Font({.bold = true}).families().value(0), kPlayFamily) << l;
    // Monospace and symbol text must avoid Play even in the locales that use it.
    EXPECT_NE(t.Font({.monospace = true}).families().value(0), kPlayFamily) << l;
    EXPECT_NE(t.Font({.symbol = true}).families().value(0), kPlayFamily) << l;
  }
  // Only the absence of Play is checked for these locales, since the font used instead depends on
  // what the machine has installed.
  for (const char* l : {"ja", "zh", "ko", "ar", "hi", "vi"}) {
    zeduvorTheme t("", l);
    EXPECT_NE(t.Font({}).families().value(0), kPlayFamily) << l;
  }
  // The embedded font is really there.
  QFont f;
  f.setFamilies({kPlayFamily});
  // QFont only repeats the family it was asked for, while QFontInfo reports the font actually
  // matched. Without this check the ones above would pass even if the embedded font were missing.
  EXPECT_EQ(QFontInfo(f).family(), kPlayFamily);
}

TEST(Theme, NavigationAndCompact) {
  testing::harness h;
  kit::App* app = &h.app();
  navigationTheme nav(app);
  // The same Light argument gives a dark wash here and a white one after the dark theme is
  // installed, so the object needs no rebuilding.
  EXPECT_EQ(nav.Color("primary", Variant::Light), QColor(38, 38, 38, 29));
  EXPECT_EQ(nav.Color("foregroundOnPrimary", Variant::Light),
            app->CurrentTheme()->Color("foreground", Variant::Light));
  installTheme(h.s(), "dark", "en");
  EXPECT_EQ(nav.Color("primary", Variant::Light), QColor(255, 255, 255, 48))
      << "the glass variant decides";

  // The rows cover each branch of the size rule: 12 and 14 lose one, 11 is held at the floor of
  // 10.5, and 10 is already under the floor and stays as it is.
  struct row {
    float text, want;
  } rows[] = {{12, 11}, {10, 10}, {11, 10.5f}, {14, 13}};
  for (auto& r : rows) {
    // An invalid colour stands for no ink.
    compactTheme c(app, r.text, 5, 8, QColor());
    EXPECT_EQ(c.Size("text"), r.want) << r.text;
  }
  // A radius of 7 differs from the application theme's 8, so an answer that was merely passed on
  // would be noticed.
  compactTheme c(app, 12, 5, 7, Qt::white);
  EXPECT_EQ(c.Size("innerPadding"), 5.f);
  EXPECT_EQ(c.Size("inputRadius"), 7.f);
  EXPECT_EQ(c.Size("selectionRadius"), 7.f);
  EXPECT_EQ(c.Size("headingText"), 15.f);
  for (const char* name : {"foreground", "disabled", "success", "warning"}) {
    EXPECT_EQ(c.Color(name, Variant::Light), QColor(Qt::white)) << name;
  }
  // An error keeps its own colour even when an ink is set.
  EXPECT_EQ(c.Color("error", Variant::Light), app->CurrentTheme()->Color("error", Variant::Light));
}

TEST(Theme, AppearanceSelectorAndChoice) {
  struct row {
    const char* mode;
    int shown;
  } rows[] = {{"", 1}, {"light", 1}, {"dark", 2}, {"system", 0}, {"sepia", 0}};
  // Each mode gets its own harness, so the selector is built from a fresh record. An unknown mode
  // shows as 0, "System", the way it behaves.
  for (auto& r : rows) {
    testing::options o;
    o.desktop.ThemeMode = r.mode;
    o.desktop.Email = "kept@example.com";
    testing::harness h(o);
    auto* fields = preferenceFields(h.s(), false);
    auto* appearance = fields->findChild<QComboBox*>("appearance");
    EXPECT_EQ(appearance->currentIndex(), r.shown) << r.mode;
    // The fields have no parent and their callbacks point into the harness, so they are deleted
    // while it is still alive.
    delete fields;
  }
  testing::harness h;
  auto* fields = preferenceFields(h.s(), false);
  auto* appearance = fields->findChild<QComboBox*>("appearance");
  // This moves the box without running the callback, which the next line does by emitting the
  // signal.
  appearance->setCurrentIndex(2);
  emit appearance->activated(2);
  EXPECT_EQ(h.s().desktop.ThemeMode, "dark");
  // The record is loaded again to prove the choice was saved and not only kept in memory.
  EXPECT_EQ(config::LoadDesktop().value.ThemeMode, "dark");
  EXPECT_EQ(glassVariant(&h.app()), Variant::Dark);
  auto* language = fields->findChild<QComboBox*>("language");
  emit language->activated(0);
  EXPECT_EQ(h.s().desktop.LanguageMode, "system");
  // Entry 12 is the catalogue's language at index 11, because "System" takes entry 0. The number
  // depends on the catalogue's order.
  emit language->activated(12);  // العربية
  EXPECT_EQ(h.s().desktop.LanguageMode, "ar");
  EXPECT_EQ(h.s().ui.T.Locale, "ar");
  EXPECT_EQ(QApplication::layoutDirection(), Qt::RightToLeft);
  // The callback only queues the rebuild for the next turn, so events have to run before the shell
  // is checked.
  h.settle();
  EXPECT_TRUE(h.s().shellRoot) << "the shell is built again in the new language";
  delete fields;
  // The layout direction belongs to the whole application, so it is put back to left to right for
  // the tests that follow.
  installTheme(h.s(), "", "en");
}

}  // namespace
}  // namespace ui

namespace ui {
namespace {

// The mean colour of an icon's opaque pixels; invalid when it has none.
QColor inkOf(const QImage& img) {
  QImage i = img.convertToFormat(QImage::Format_ARGB32);
  double r = 0, g = 0, b = 0;
  int n = 0;
  for (int y = 0; y < i.height(); y++) {
    for (int x = 0; x < i.width(); x++) {
      QColor c = i.pixelColor(x, y);
      // Faint pixels at the edges of a shape are left out, so they do not weigh on the mean.
      if (c.alpha() < 160) continue;
      r += c.red();
      g += c.green();
      b += c.blue();
      n++;
    }
  }
  // A blank picture gives an invalid colour, which also avoids dividing by zero.
  if (n == 0) return QColor();
  return QColor(int(r / n), int(g / n), int(b / n));
}

// A remote whose listings fail and whose copies wait for the end of their context, so a
// file manager over it shows its transfer rows for as long as the test looks.
class waitingFiles final : public fileCopier {
 public:
  base::Result<attended::Folder> List(const base::Context&, const std::string&) override {
    // A failed listing leaves the manager with no remote entries, which the transfer rows do not
    // need.
    return {{}, attended::ErrNotFound};
  }
  base::Error MakeFolder(const base::Context&, const std::string&, const std::string&) override {
    return attended::ErrNotFound;
  }
  base::Result<std::vector<attended::Place>> Places(const base::Context&) override {
    return {{}, attended::ErrNotFound};
  }
  base::Error Remove(const base::Context&, const std::string&) override {
    return attended::ErrNotFound;
  }
  base::Error Rename(const base::Context&, const std::string&, const std::string&) override {
    return attended::ErrNotFound;
  }
  base::Result<attended::CopyProgress> Download(const base::Context& ctx,
                                                const std::vector<std::string>&,
                                                const std::string&,
                                                const attended::CopyOptions&) override {
    // This blocks until the context is cancelled, so whoever starts a copy must also end the
    // context or the call never returns. The result is then the context's own error.
    ctx.Wait();
    return {{}, ctx.Err()};
  }
  base::Result<attended::CopyProgress> Upload(const base::Context& ctx,
                                              const std::vector<std::string>&, const std::string&,
                                              const attended::CopyOptions&) override {
    ctx.Wait();
    return {{}, ctx.Err()};
  }
};

std::string nameOf(QWidget* w) {
  std::string out;
  // The path runs from the widget up through its parents, using the class name where no object
  // name is set, and stops growing once it has reached 200 characters.
  for (QWidget* p = w; p && out.size() < 200; p = p->parentWidget()) {
    std::string n = kit::Utf8(p->objectName());
    if (n.empty()) n = p->metaObject()->className();
    out += n + "<";
  }
  return out;
}

// Every icon shown in the window, by widget: buttons' icons, labels' pictures and the marks
// that draw an icon of their own (their "icon" property).
std::map<QWidget*, QColor> icons(QWidget* root) {
  std::map<QWidget*, QColor> out;
  for (auto* w : root->findChildren<QWidget*>()) {
    // Visibility is judged relative to the root, so the result does not depend on whether the root
    // window itself is on screen.
    if (!w->isVisibleTo(root)) continue;
    QIcon icon;
    if (auto* b = qobject_cast<QPushButton*>(w)) {
      icon = b->icon();
    } else if (auto* l = qobject_cast<QLabel*>(w); l && !l->pixmap().isNull()) {
      // A label's picture is measured at its own size, while icons are drawn at 20 × 20 first.
      out[w] = inkOf(l->pixmap().toImage());
      continue;
    } else if (w->property("icon").canConvert<QIcon>()) {
      icon = w->property("icon").value<QIcon>();
    }
    // A widget without an icon gets no entry, but one whose icon draws nothing is kept with an
    // invalid colour.
    if (!icon.isNull()) out[w] = inkOf(icon.pixmap(QSize(20, 20)).toImage());
  }
  return out;
}

// Switching the appearance on the Interface page, as a person does, repaints every themed icon
// of the window at once (header, "⋯" menu, sign-in, settings list, the pages' own): none keeps a
// colour of the light variant. The permissions page's marks and the file manager's heads and
// transfer rows are among them.
TEST(Theme, SwitchingToDarkRepaintsEveryThemedIcon) {
  // The light variant's inks: the theme's foreground, disabled and primary, the pages' tones,
  // the warning and ready marks.
  const QColor light[] = {{21, 30, 49}, {96, 110, 132}, {23, 105, 230}, {22, 35, 58},
                          {93, 112, 141}, {22, 100, 221}, {141, 89, 13}, {21, 122, 58}};
  auto lightInk = [&](const QColor& c) {
    for (const QColor& l : light) {
      // The distance is the sum of the three channel differences, and up to 12 counts as the same
      // ink, since a mean over drawn pixels can drift a little. For example (23, 33, 52) is 2 + 3
      // + 3 = 8 away from the foreground (21, 30, 49).
      int d = std::abs(c.red() - l.red()) + std::abs(c.green() - l.green()) +
              std::abs(c.blue() - l.blue());
      if (c.isValid() && d <= 12) return true;
    }
    return false;
  };
  // A file manager with a download and an upload waiting; its window is the one to look at.
  QPointer<filesWindow> files;
  base::CancelFunc endFiles;
  auto fileManager = [&](appState& s) -> QWidget* {
    auto [live, end] = base::WithCancel(base::Background());
    // The cancel function is kept outside the lambda because the copies must go on waiting until
    // both rounds of measuring are done.
    endFiles = end;
    files = new filesWindow(s, live, std::make_shared<waitingFiles>(), "Peer");
    files->show();
    attended::Folder into;
    into.Path = "/tmp";
    // One copy is started in each direction, so both kinds of transfer row are on screen.
    files->copy({"/r/one"}, into, false);
    files->copy({"/tmp/two"}, into, true);
    return files;
  };
  struct c {
    const char* name;
    bool compactShell;
    // The cases that use the main window open their page and then return null through the comma
    // operator.
    std::function<QWidget*(appState&)> show;  // the window to look at; none: the main one
  } cases[] = {
      {"compact home", true,
       [](appState& s) { return openWorkspace(s, deskSection::workspace), nullptr; }},
      {"compact settings list", true,
       [](appState& s) { return openSettingsPage(s, settingsPage::list), nullptr; }},
      {"full settings", false,
       [](appState& s) { return openSettingsPage(s, settingsPage::userInterface), nullptr; }},
      {"full remote tab", false, [](appState& s) { return showRemoteTab(s), nullptr; }},
      {"permissions", false,
       [](appState& s) { return openSettingsPage(s, settingsPage::permissions), nullptr; }},
      {"file manager", false, fileManager},
  };
  for (const c& k : cases) {
    SCOPED_TRACE(k.name);
    testing::options o;
    o.operatorOnly = k.compactShell;
    // Every case starts from light, so the icons can be measured before the switch.
    o.desktop.ThemeMode = "light";
    testing::harness h(o);
    QWidget* shown = k.show(h.s());
    QWidget* root = shown ? shown : h.window();
    h.settle();
    auto before = icons(root);
    int themed = 0;
    for (auto& [w, ink] : before) themed += lightInk(ink);
    // Without this floor a page that showed no light icons at all would pass the check after the
    // switch for nothing.
    EXPECT_GE(themed, 4) << "the page shows themed icons";
    // The appearance selector of the Interface page.
    QWidget* fields = preferenceFields(h.s(), false);
    auto* appearance = fields->findChild<QComboBox*>("appearance");
    // The selector was never placed in the window under test, so its icons can change only through
    // the theme installed for the whole application.
    appearance->setCurrentIndex(2);
    emit appearance->activated(2);
    delete fields;
    h.settle();
    // The icons are collected anew, because widgets may have been replaced during the switch and
    // the pointers in the earlier map could be stale.
    for (auto& [w, ink] : icons(root)) {
      EXPECT_FALSE(lightInk(ink)) << nameOf(w) << " " << kit::Utf8(ink.name());
    }
    // The waiting copies are released before their window is deleted. In the cases without a file
    // manager both handles are still empty and nothing happens.
    if (endFiles) endFiles();
    if (files) delete files.data();
  }
}

}  // namespace
}  // namespace ui
