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

// The entries of the list, in its order (list: the list alone, without a page).
enum class settingsPage {
  list = -1,
  overview = 0,
  userInterface,
  zeduvorion,
  wakeOnLan,
  screenRecording,
  access,
  permissions,
  privacy,
  display,
  sound,
  recording,
  printer,
  agents,
  account,
  identity,
  about,
};
inline constexpr int kSettingsPages = 16;

// The body of one settings page (the entries from userInterface on): a column of the page's
// controls, named "settingsBody" with the entry's number as its "page" property. Each page is
// a class of its own that builds its controls and owns what they share.
class settingsPageBase : public QWidget {
 public:
  settingsPageBase(appState& s, settingsPage page);
  settingsPage page() const { return page_; }

 protected:
  void add(QWidget* w);
  // A check box over a preference (desktopToggle), named toggle-<key>.
  void toggle(const std::string& label, const char* key, bool inverted);
  // A button with its action, the page as its receiver.
  QPushButton* button(const std::string& text, std::function<void()> action, const char* name);
  appState& s_;

 private:
  settingsPage page_;
};

// One entry of the list.
struct settingsLink {
  std::string group;  // empty for Overview and About
  std::string title;
  std::string icon;  // a theme icon name
};
// The sixteen entries, in the language of the interface.
std::vector<settingsLink> settingsLinks(const appState& s);

// Builds the settings view for an entry (or the list alone) and shows it.
void openSettingsPage(appState& s, settingsPage page);
// The body of a page from userInterface to about; any other entry gives an empty body.
settingsPageBase* settingsBody(appState& s, const base::Context& ctx, settingsPage page);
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
