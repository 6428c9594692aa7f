// The own-ID card: this computer's device ID on a dark card with a copy button.
#include <QClipboard>
#include <QGuiApplication>
#include <QPushButton>

#include "agent/attended/deviceid/deviceid.h"
#include "client/internal/ui/workspace/id_badge.h"
#include "client/internal/ui/look/glass.h"

namespace ui {

QWidget* idBadge(appState& s) {
  auto [id, err] = deviceid::Load(config::Dir());
  return renderID(s, id, err);
}

QWidget* renderID(appState& s, const std::string& id, const base::Error& err) {
  if (err) {
    QLabel* line = kit::Label(s.tr("Cannot read this device’s ID. Check Settings."),
                              {.importance = kit::Importance::Low, .wrap = true});
    line->setObjectName("idError");
    return line;
  }
  auto* card = new kit::Rect(QColor(0x1c, 0x1c, 0x1e), 9);
  card->SetStroke(QColor(255, 255, 255, 0x22), 1);
  QLabel* caption = kit::Text(s.tr("Your ID"), QColor(0xae, 0xae, 0xb2), 13, true);
  caption->setObjectName("idCaption");
  QLabel* text = kit::Text(id.size() == 12 ? deviceid::Display(id) : std::string(),
                           QColor(255, 255, 255), 21, true);
  text->setObjectName("idText");
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* copy =
      kit::Button("", s.app->CurrentTheme()->Icon("contentCopy"), nullptr, kit::Importance::High);
  copy->setObjectName("idCopy");
  appState* sp = &s;
  // The button owns its action, and the caption shares the badge with it.
  kit::SetAction(copy, [sp, copy, caption, id] {
    if (QClipboard* c = QGuiApplication::clipboard()) c->setText(kit::Q(id));
    copy->setIcon(sp->app->CurrentTheme()->Icon("confirm"));
    caption->setText(kit::Q(sp->tr("ID copied")));
  });
  QWidget* texts = kit::VBox({caption, text}, 2);
  QWidget* content = kit::Border(nullptr, nullptr, nullptr, kit::Center(copy), texts);
  QWidget* inner = kit::Container(new panelInset(10), {content});
  QWidget* badge = kit::Stack({card, inner});
  badge->setObjectName("idBadge");
  return badge;
}

}  // namespace ui
