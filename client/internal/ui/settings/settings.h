// The settings area of the main window: a searchable list of sixteen entries in four groups
// beside the body of the chosen entry, or the list alone in a narrow window of the compact
// shell. Entry 0 is an overview board; entries 1 to 15 are pages.
#pragma once

#include <QIcon>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "client/internal/ui/kit/kit.h"
#include "client/internal/ui/app/state.h"

namespace ui {

// The index of the list alone.
inline constexpr int kSettingsList = -1;
inline constexpr int kSettingsPages = 16;

// One entry of the list.
struct settingsLink {
  std::string group;  // empty for Overview and About
  std::string title;
  std::string icon;  // a theme icon name
};
// The sixteen entries, in the language of the interface.
std::vector<settingsLink> settingsLinks(const appState& s);

// Builds the settings view for an entry (0 to 15, or -1 for the list alone) and shows it.
void openSettingsPage(appState& s, int page);
// The body of page 1 to 15; any other index gives an empty box.
QWidget* settingsBody(appState& s, const base::Context& ctx, int page);
// The body of My account.
QWidget* accountSettings(appState& s, const base::Context& ctx);
// Asks before removing the recent sessions; after runs once they are removed.
void clearRecent(appState& s, std::function<void()> after);
// The button that shows the font's notice and licence.
QPushButton* fontNotice(appState& s);
// The notice that comes with the Play font and the SIL Open Font License text.
std::string playNotice();

// The list and the page: side by side from a width of 670, else the list 178 high above.
class settingsSplit : public kit::Layout {
 public:
  static constexpr int kSideBySide = 670;
  static constexpr int kListWidth = 251;
  static constexpr int kListHeight = 178;

 protected:
  QSize minimum(const std::vector<Item>& items) const override;
  void place(QSize size, const std::vector<Item>& items, std::vector<QRect>& out) const override;
};

}  // namespace ui
