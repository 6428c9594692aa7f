/*
 * Answers the interface's questions for colours, sizes and fonts by name, and builds the two
 * selectors that change language and appearance. A colour lookup first settles the effective
 * variant from the theme's mode and the system's, then searches a table, and falls back to the
 * toolkit's default theme. The navigation and compact themes hold no tables: they override a few
 * names and ask the application's current theme for the rest at each call, so they follow a switch
 * without being rebuilt. A zeduvorTheme's mode and locale are fixed, so the selectors install a
 * new theme for each choice.
 */
#include "client/internal/ui/look/theme.h"

#include <QApplication>
#include <QComboBox>
#include <QFontDatabase>
#include <QLabel>
#include <algorithm>
#include <map>
#include <mutex>

#include "client/internal/ui/app/background.h"
#include "client/internal/ui/app/desktop_helpers.h"
#include "client/internal/ui/look/glass.h"
#include "client/internal/ui/app/shell.h"
#include "client/internal/ui/app/state.h"

namespace ui {

namespace {

// The dark colour comes first in every table row. Swapping the two would still compile.
struct pair {
  QColor dark, light;
};

// The table is built on first use and then shared. std::less<> lets find take a string_view
// without making a string, and a fourth number in a colour is its alpha out of 255.
const std::map<std::string, pair, std::less<>>& colors() {
  static const std::map<std::string, pair, std::less<>> m = {
      {"background", {QColor(28, 28, 30), QColor(244, 247, 251)}},
      {"foreground", {QColor(242, 242, 247), QColor(21, 30, 49)}},
      {"primary", {QColor(10, 132, 255), QColor(23, 105, 230)}},
      {"success", {QColor(10, 132, 255), QColor(23, 105, 230)}},
      {"warning", {QColor(255, 159, 10), QColor(141, 89, 13)}},
      {"error", {QColor(255, 69, 58), QColor(160, 43, 35)}},
      {"orvuReady", {QColor(48, 209, 88), QColor(21, 122, 58)}},
      {"disabled", {QColor(174, 174, 178), QColor(96, 110, 132)}},
      {"hyperlink", {QColor(225, 225, 225), QColor(48, 48, 48)}},
      {"focus", {QColor(255, 255, 255, 110), QColor(26, 26, 26, 110)}},
      {"hover", {QColor(255, 255, 255, 22), QColor(30, 30, 30, 22)}},
      {"button", {QColor(255, 255, 255, 19), QColor(35, 35, 35, 19)}},
      {"pressed", {QColor(255, 255, 255, 46), QColor(26, 26, 26, 46)}},
      {"selection", {QColor(255, 255, 255, 46), QColor(26, 26, 26, 46)}},
      {"separator", {QColor(255, 255, 255, 37), QColor(26, 26, 26, 37)}},
      {"shadow", {QColor(0, 0, 0, 90), QColor(18, 38, 76, 30)}},
      {"inputBorder", {QColor(226, 226, 226, 28), QColor(62, 62, 62, 28)}},
      {"inputBackground", {QColor(28, 28, 30), QColor(242, 245, 250)}},
      {"menuBackground", {QColor(44, 44, 46), QColor(251, 251, 251)}},
      {"headerBackground", {QColor(44, 44, 46), QColor(251, 251, 251)}},
      {"overlayBackground", {QColor(44, 44, 46), QColor(251, 251, 251)}},
      {"foregroundOnError", {QColor(20, 20, 20), QColor(255, 255, 255)}},
      {"foregroundOnPrimary", {QColor(255, 255, 255), QColor(255, 255, 255)}},
  };
  return m;
}

// Names missing here, such as "scrollBar", are answered by the default theme.
const std::map<std::string, float, std::less<>>& sizes() {
  static const std::map<std::string, float, std::less<>> m = {
      {"text", 11.5f},    {"subHeadingText", 12.5f}, {"headingText", 15},
      {"padding", 4},     {"innerPadding", 4},       {"iconInline", 14},
      {"inputBorder", 1}, {"inputRadius", 8},        {"selectionRadius", 8},
  };
  return m;
}

}  // namespace

kit::Variant effectiveVariant(const std::string& mode, kit::Variant system) {
  if (mode.empty() || mode == "light") return kit::Variant::Light;
  if (mode == "dark") return kit::Variant::Dark;
  return system;
}

// The match is exact, so "en" is found but "en_US" is not. An empty locale counts as one that uses
// Play.
bool playLocale(const std::string& l) {
  static const char* const locales[] = {"de", "en", "es", "fr", "id", "it",
                                        "nl", "pl", "pt", "ru", "tr", "uk"};
  return l.empty() ||
         std::any_of(std::begin(locales), std::end(locales), [&](const char* c) { return l == c; });
}

void loadFonts() {
  static std::once_flag once;
  std::call_once(once, [] {
    QFontDatabase::addApplicationFont(":/zeduvor/Play-Regular.ttf");
    QFontDatabase::addApplicationFont(":/zeduvor/Play-Bold.ttf");
  });
}

QColor zeduvorTheme::Color(std::string_view name, kit::Variant v) const {
  kit::Variant eff = effectiveVariant(mode, v);
  auto& m = colors();
  auto it = m.find(name);
  if (it != m.end()) return eff == kit::Variant::Dark ? it->second.dark : it->second.light;
  // The fallback gets the effective variant and not v, so a theme forced to dark also gets dark
  // colours for names outside the table.
  return kit::DefaultTheme()->Color(name, eff);
}

QFont zeduvorTheme::Font(const kit::TextStyle& style) const {
  // Monospace and symbol text skip Play in every locale and go on to the fonts below.
  if (playLocale(locale) && !style.monospace && !style.symbol) {
    QFont f;
    f.setFamilies({kPlayFamily});
    f.setBold(style.bold);
    f.setItalic(style.italic);
    return f;
  }
  // The desktop's own text font where it serves the locale, else the toolkit's default font
  // with the system's fallback fonts for every script.
  std::string file = desktopSystemFont(locale, style);
  if (!file.empty()) {
    // The family of each font file is remembered, so a file is registered once. A file that fails
    // is remembered as an empty family and not tried again. The lock covers both the map and the
    // registration.
    static std::mutex mu;
    static std::map<std::string, QString> families;
    std::lock_guard<std::mutex> l(mu);
    auto it = families.find(file);
    if (it == families.end()) {
      // A negative id means the font could not be loaded. Of a file with several families only the
      // first is used.
      int id = QFontDatabase::addApplicationFont(QString::fromStdString(file));
      QStringList names = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
      it = families.emplace(file, names.isEmpty() ? QString() : names.first()).first;
    }
    if (!it->second.isEmpty()) {
      QFont f;
      f.setFamilies({it->second});
      return f;
    }
  }
  return kit::DefaultTheme()->Font(style);
}

QIcon zeduvorTheme::Icon(std::string_view name) const { return kit::DefaultTheme()->Icon(name); }

float zeduvorTheme::Size(std::string_view name) const {
  auto& m = sizes();
  auto it = m.find(name);
  if (it != m.end()) return it->second;
  return kit::DefaultTheme()->Size(name);
}

QColor navigationTheme::Color(std::string_view name, kit::Variant v) const {
  // The installed theme's variant decides here and v is ignored. The colour is a faint wash, with
  // an alpha of 29 or 48 out of 255.
  if (name == "primary") {
    return glassVariant(app) == kit::Variant::Light ? QColor(38, 38, 38, 29)
                                                    : QColor(255, 255, 255, 48);
  }
  // Because the primary colour lets the backdrop through, text on it takes the ordinary foreground
  // colour.
  if (name == "foregroundOnPrimary") return app->CurrentTheme()->Color("foreground", v);
  return app->CurrentTheme()->Color(name, v);
}

QFont navigationTheme::Font(const kit::TextStyle& style) const {
  return app->CurrentTheme()->Font(style);
}
QIcon navigationTheme::Icon(std::string_view name) const { return app->CurrentTheme()->Icon(name); }
float navigationTheme::Size(std::string_view name) const { return app->CurrentTheme()->Size(name); }

QColor compactTheme::Color(std::string_view name, kit::Variant v) const {
  // liveInk wins over the fixed ink when set. An invalid colour from either means no ink, and
  // every name then goes to the application's theme.
  QColor now = liveInk ? liveInk() : ink;
  if (now.isValid() &&
      (name == "foreground" || name == "disabled" || name == "success" || name == "warning")) {
    return now;
  }
  // This asks the application's theme directly and not navigationTheme, so "primary" keeps its
  // full colour in compact controls.
  return app->CurrentTheme()->Color(name, v);
}

float compactTheme::Size(std::string_view name) const {
  // One less than the given size, but not under 10.5, and never larger than the given size: 14
  // gives 13, while 10 stays 10.
  if (name == "text") return std::min(text, std::max(10.5f, text - 1));
  if (name == "innerPadding") return padding;
  if (name == "inputRadius" || name == "selectionRadius") return radius;
  return navigationTheme::Size(name);
}

void installTheme(appState& s, const std::string& mode, const std::string& locale) {
  // Fonts and direction are set before the theme, so anything that redraws on the theme change
  // finds both in place.
  loadFonts();
  QApplication::setLayoutDirection(locale == "ar" ? Qt::RightToLeft : Qt::LeftToRight);
  s.app->SetTheme(std::make_shared<zeduvorTheme>(mode, locale));
}

QWidget* preferenceFields(appState& s, bool remoteAfter) {
  // The callbacks keep this pointer, so the state must outlive the selectors and any rebuild still
  // queued.
  appState* sp = &s;
  // Language: "System", then the catalogue's languages.
  std::vector<std::string> langs = {s.tr("System")};
  auto list = i18n::Languages();
  // An empty mode shows the language it resolves to. A saved "system" matches no language code, so
  // the choice stays at 0, "System".
  std::string chosenCode =
      s.desktop.LanguageMode.empty() ? i18n::Resolve("") : s.desktop.LanguageMode;
  int chosen = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    langs.emplace_back(list[i].name);
    // Entry 0 is "System", so the language at index i of the catalogue sits at i + 1 in the
    // selector.
    if (list[i].code == chosenCode) chosen = static_cast<int>(i) + 1;
  }
  auto* language = kit::Select(langs, chosen, [sp, remoteAfter](int i) {
    appState& s = *sp;
    auto list = i18n::Languages();
    // Zero, and the −1 Qt uses for no selection, both mean "system". Otherwise the 1 added for
    // that first entry is taken off again.
    s.desktop.LanguageMode = i <= 0 ? "system" : std::string(list[static_cast<size_t>(i - 1)].code);
    // The locale is resolved before the theme is installed, because the theme takes its fonts and
    // direction from it.
    s.ui.T.Locale = i18n::Resolve(s.desktop.LanguageMode);
    installTheme(s, s.desktop.ThemeMode, s.ui.T.Locale);
    (void)config::SaveDesktop(s.desktop);
    Q_EMIT s.events->languageChanged();
    // Rebuild on the next turn: the selector that called this is part of the shell going away.
    kit::DoOnMain([sp, remoteAfter] {
      appState& s = *sp;
      buildAppShell(s);
      // The new shell is given the current sign-in state before a page is opened in it.
      setAuthenticatedUI(s, s.authenticated);
      if (remoteAfter) {
        showRemoteTab(s);
      } else {
        showSettingsTab(s);
      }
    });
  });
  language->setObjectName("language");
  // Appearance: "System", "Light", "Dark".
  static const char* const modes[] = {"system", "light", "dark"};
  int mode = 0;
  // The shown entry agrees with effectiveVariant: empty shows "Light", and an unknown mode stays
  // at "System".
  if (s.desktop.ThemeMode.empty()) {
    mode = 1;
  } else {
    for (int i = 0; i < 3; ++i) {
      if (s.desktop.ThemeMode == modes[i]) mode = i;
    }
  }
  auto* appearance = kit::Select({s.tr("System"), s.tr("Light"), s.tr("Dark")}, mode, [sp](int i) {
    appState& s = *sp;
    // The clamp keeps −1 inside the array, where it becomes "system".
    s.desktop.ThemeMode = modes[std::clamp(i, 0, 2)];
    // No rebuild is queued here, since the texts stay the same and only the theme changes.
    installTheme(s, s.desktop.ThemeMode, s.ui.T.Locale);
    (void)config::SaveDesktop(s.desktop);
  });
  appearance->setObjectName("appearance");
  return kit::Grid(2, {kit::VBox({kit::Label(s.tr("Language")), language}),
                       kit::VBox({kit::Label(s.tr("Appearance")), appearance})});
}

}  // namespace ui
