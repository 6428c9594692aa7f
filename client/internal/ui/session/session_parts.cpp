/*
 * Supplies the text that names a device and the black panel that shows the remote picture with a
 * message over it. The label tries one source after another and ends with the grouped ID. The
 * panel comes back with pointers to its inner widgets, so a caller can reach the picture's place
 * and the message without searching for them.
 */
#include "client/internal/ui/session/session_parts.h"

#include <algorithm>

#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/app/state.h"
#include "client/internal/ui/look/theme.h"

namespace ui {

std::string groupedID(const std::string& id) {
  if (id.size() != 12) return {};
  return id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6, 3) + " " + id.substr(9, 3);
}

std::string deviceLabel(appState& s, const std::string& id) {
  // Without an app there are no preferences, and the lookup goes on as if the user had given no
  // name.
  std::string own = s.app ? s.app->Prefs().String(key::deskNamePrefix + id) : std::string();
  if (!own.empty()) return own;
  for (const api::RemoteDevice& d : s.account.list) {
    if (d.ZeduvorID == id) {
      if (!d.DeviceName.empty()) return d.DeviceName;
      // An unnamed entry ends the search; the grouped ID follows, which is "" unless the ID has 12
      // bytes.
      break;
    }
  }
  return groupedID(id);
}

QSize remoteMessageLayout::minimum(const std::vector<Item>&) const { return {0, 58}; }

void remoteMessageLayout::place(QSize size, const std::vector<Item>& items,
                                std::vector<QRect>& out) const {
  int W = size.width(), H = size.height();
  // In 240 x 300 the row is 212 wide at x 14, y 121. In a width of 20 the inset shrinks to 10, so
  // the row's width is 0 and not negative.
  int h = std::min(58, H), side = std::min(14, W / 2);
  for (size_t i = 0; i < items.size(); i++) out[i] = QRect(side, (H - h) / 2, W - 2 * side, h);
}

remoteViewport newRemoteScreenViewport(appState& s, const std::string& message) {
  auto* back = new kit::Rect(QColor(0, 0, 0), 12, QSize(240, 300));
  back->setObjectName("viewportBackground");
  QWidget* picture = kit::Stack({});
  picture->setObjectName("viewportPicture");
  QLabel* label = kit::Label(message, {.wrap = true, .align = Qt::AlignCenter});
  label->setObjectName("viewportMessage");
  // The message is drawn in the dark look on the black panel, whatever the window's theme.
  std::string locale;
  if (s.app) {
    if (auto t = std::dynamic_pointer_cast<const zeduvorTheme>(s.app->CurrentTheme()))
      locale = t->locale;
  }
  kit::ThemeScope* dark = kit::Override(label, std::make_shared<zeduvorTheme>("dark", locale));
  QWidget* row = kit::Container(new remoteMessageLayout, {dark});
  // Mouse events must fall through the message to what lies beneath it in the stack.
  for (QWidget* w : {static_cast<QWidget*>(label), static_cast<QWidget*>(dark), row})
    w->setAttribute(Qt::WA_TransparentForMouseEvents);
  QWidget* viewport = kit::Stack({back, picture, row});
  viewport->setObjectName("remoteViewport");
  return {viewport, picture, label};
}

}  // namespace ui
