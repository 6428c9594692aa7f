// The look of the interface: the application theme (colours, fonts, icons and sizes by name),
// the navigation theme of the header and tab bar, the compact theme of header controls, and the
// language and appearance selectors.
#pragma once

#include <memory>
#include <string>

#include "client/internal/ui/kit/kit.h"

namespace ui {

struct appState;

// The light or dark variant a theme mode gives: empty → light, "dark" → dark, "light" →
// light, any other mode (normally "system") → the system's.
kit::Variant effectiveVariant(const std::string& mode, kit::Variant system);

// The application theme: the record's theme mode and the interface locale.
class zeduvorTheme final : public kit::Theme {
 public:
  zeduvorTheme(std::string mode, std::string locale)
      : mode(std::move(mode)), locale(std::move(locale)) {}
  QColor Color(std::string_view name, kit::Variant v) const override;
  QFont Font(const kit::TextStyle& style) const override;
  QIcon Icon(std::string_view name) const override;
  float Size(std::string_view name) const override;

  const std::string mode;
  const std::string locale;
};

// Whether the locale draws its texts in the embedded Play font.
bool playLocale(const std::string& locale);
// Registers the embedded Play fonts with the toolkit (once).
void loadFonts();
// The family name of the embedded font.
inline constexpr const char* kPlayFamily = "Play";

// Forwards to the application's current theme except for the primary colour.
class navigationTheme : public kit::Theme {
 public:
  explicit navigationTheme(kit::App* app) : app(app) {}
  QColor Color(std::string_view name, kit::Variant v) const override;
  QFont Font(const kit::TextStyle& style) const override;
  QIcon Icon(std::string_view name) const override;
  float Size(std::string_view name) const override;

  kit::App* app;
};

// Smaller text and tighter padding for header controls; with ink, the foreground colours too.
class compactTheme final : public navigationTheme {
 public:
  compactTheme(kit::App* app, float text, float padding, float radius, QColor ink)
      : navigationTheme(app), text(text), padding(padding), radius(radius), ink(ink) {}
  QColor Color(std::string_view name, kit::Variant v) const override;
  float Size(std::string_view name) const override;

  float text, padding, radius;
  QColor ink;  // invalid: none
  // When set, the ink as it is now (it follows a switch between light and dark).
  std::function<QColor()> liveInk;
};

// Installs a zeduvorTheme of the mode and locale, and the layout direction of the locale.
void installTheme(appState& s, const std::string& mode, const std::string& locale);

// The language and appearance fields. With remoteAfter, a language change shows the remote
// view afterwards instead of the settings.
QWidget* preferenceFields(appState& s, bool remoteAfter);

}  // namespace ui
