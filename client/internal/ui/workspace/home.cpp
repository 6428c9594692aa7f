#include "client/internal/ui/workspace/home.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <algorithm>
#include <cmath>

#include "agent/attended/deviceid/deviceid.h"
#include "client/internal/ui/look/board.h"
#include "client/internal/ui/app/compact.h"
#include "client/internal/ui/workspace/directory.h"
#include "client/internal/ui/look/glass.h"
#include "client/internal/ui/workspace/workspace.h"
#include "client/internal/ui/workspace/workspace_layout.h"
#include "client/internal/ui/settings/settings.h"
#include "client/internal/ui/settings/access_page.h"

namespace ui {

namespace {

constexpr double kMinWidth = 330;
constexpr double kGap = 15;
constexpr double kWideFrom = 638;  // content width of the side-by-side arrangement
constexpr double kTileHeight = 55;
constexpr double kTileRow = 70;

int px(double v) { return static_cast<int>(std::lround(v)); }

QRect rounded(const QRectF& r) {
  int x0 = px(r.left()), y0 = px(r.top());
  return QRect(x0, y0, std::max(0, px(r.right()) - x0), std::max(0, px(r.bottom()) - y0));
}

struct tile {
  std::string title;
  const char* icon;
  const char* color;
  QColor tint;
  std::function<void()> action;
};

QWidget* tileCard(appState& s, const tile& t, int index) {
  QWidget* badge =
      kit::Center(kit::Stack({surface(t.tint, 9), inset(symbol(t.icon, t.color, 17), 8, 8, 8, 8)}));
  QLabel* title = labelText(t.title, tones(s).primary, true, 11.5f);
  title->setObjectName("tileTitle");
  QWidget* row = inset(kit::Border(nullptr, nullptr, badge, symbol("chevron", "#8598b3", 13),
                                   inset(title, 0, 0, 1, 0)),
                       7, 7, 12, 11);
  QPushButton* button = kit::Button("", QIcon(), t.action, kit::Importance::Low);
  button->setMinimumSize(0, 0);
  button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  button->setObjectName(QString("tile%1").arg(index));
  return sheet(s, kit::Stack({row, button}));
}

}  // namespace

std::string invitationText(const std::string& id) {
  return "ORVU ZEDUVOR / " + (id.size() == 12 ? deviceid::Display(id) : std::string());
}

// ---- arrangement ----

homeArrangement arrangeHome(double width, const std::function<double(int, double)>& heightAt) {
  homeArrangement a;
  double P = std::max(width, kMinWidth);
  double g = P < 450 ? 12 : 19;
  double C = std::min(P - 2 * g, 1160.0);
  double X = (P - C) / 2;
  double y = 17;
  double h0 = heightAt(0, C);
  a.rects[0] = QRectF(X, y, C, h0);
  y += h0 + kGap;
  bool wide = C >= kWideFrom;
  if (!wide) {
    for (int i = 1; i <= 4; ++i) {
      double h = heightAt(i, C);
      a.rects[i] = QRectF(X, y, C, h);
      y += h + kGap;
    }
  } else {
    double ca = std::min(std::max(0.416 * C, 270.0), 368.0);
    double wa = C - ca - kGap;
    double r = std::max(heightAt(1, ca), heightAt(2, wa));
    a.rects[1] = QRectF(X, y, ca, std::min(r, 180.0));
    a.rects[2] = QRectF(X + ca + kGap, y, wa, r);
    y += r + kGap;
    double b = std::min(std::max(0.385 * C, 262.0), 348.0);
    double wb = C - b - kGap;
    double sh = std::max(heightAt(3, wb), heightAt(4, b));
    a.rects[3] = QRectF(X, y, wb, sh);
    a.rects[4] = QRectF(X + C - b, y, b, sh);
    y += sh + kGap;
  }
  int n = wide ? 4 : 2;
  double w = (C - (n - 1) * kGap) / n;
  for (int i = 0; i < 4; ++i) {
    int c = i % n;
    a.rects[5 + i] = QRectF(X + c * (w + kGap), y, w, kTileHeight);
    if (c == n - 1) y += kTileRow;
  }
  double h9 = heightAt(9, C);
  a.rects[9] = QRectF(X, y, C, h9);
  a.height = y + h9 + kGap;
  return a;
}

void homeLayout::setWidth(float w) {
  if (w == width_) return;
  width_ = w;
  invalidate();
  if (QWidget* p = parentWidget()) p->updateGeometry();
}

homeArrangement homeLayout::arrangeFor(double width) const {
  auto ws = widgets();
  return arrangeHome(width, [&ws](int i, double w) -> double {
    if (i >= static_cast<int>(ws.size()) || kit::Hidden(ws[i])) return 0;
    QWidget* o = ws[i];
    QSize min = kit::MinSize(o);
    if (o->hasHeightForWidth()) return std::max(min.height(), o->heightForWidth(px(w)));
    return min.height();
  });
}

QSize homeLayout::minimum(const std::vector<Item>&) const {
  return {static_cast<int>(kMinWidth), static_cast<int>(std::ceil(arrangeFor(width_).height))};
}

int homeLayout::heightAtWidth(int width, const std::vector<Item>&) const {
  return static_cast<int>(std::ceil(arrangeFor(width).height));
}

void homeLayout::place(QSize size, const std::vector<Item>& items, std::vector<QRect>& out) const {
  auto ws = widgets();
  homeArrangement a = arrangeFor(size.width());
  for (size_t i = 0; i < items.size(); ++i) {
    auto it = std::find(ws.begin(), ws.end(), items[i].widget);
    size_t k = static_cast<size_t>(it - ws.begin());
    out[i] = k < a.rects.size() ? rounded(a.rects[k]) : QRect();
  }
}

// ---- build ----

void buildHome(desktopWorkspace& w, const homeParts& parts, QWidget* home) {
  appState& s = *w.state;
  appState* sp = &s;
  toneSet t = tones(s);

  // Header: the title with its two links, and the access notice under it.
  QPushButton* newConnection =
      link(s, s.tr("New connection"), "plus", [sp] { newDeskZeduvorion(*sp); });
  newConnection->setObjectName("newConnection");
  QPushButton* copyInvitation = link(s, s.tr("Copy invitation"), "link", nullptr);
  copyInvitation->setObjectName("copyInvitation");
  std::string id = w.id;
  // The button owns its action.
  kit::SetAction(copyInvitation, [sp, copyInvitation, id] {
    QGuiApplication::clipboard()->setText(QString::fromStdString(invitationText(id)));
    copyInvitation->setText(QString::fromStdString(sp->tr("Copied")));
  });
  if (parts.idError) copyInvitation->setEnabled(false);
  QWidget* links = kit::HBox({control(s, copyInvitation, 12, 5, 8, t.accent),
                              control(s, newConnection, 12, 5, 8, t.secondary)});
  QWidget* titleRow = kit::Border(nullptr, nullptr, nullptr, links,
                                  labelText(s.tr("Zeduvorions"), t.primary, true, 16));
  QWidget* header = kit::VBox({titleRow, parts.accessNotice});
  header->setObjectName("homeHeader");

  // The connection card.
  QWidget* heading = kit::Border(nullptr, nullptr, nullptr, parts.favorite,
                                 glassHeading(s.tr("Remote desktop"), "headingText"));
  QWidget* entryRow = kit::Border(
      nullptr, nullptr, nullptr,
      parts.zeduvorButton ? control(s, parts.zeduvorButton, 13, 8, 9, QColor()) : nullptr,
      w.entry ? control(s, w.entry, 13, 8, 9, QColor()) : nullptr);
  QWidget* tools =
      control(s, kit::Border(nullptr, nullptr, parts.localToggle, parts.testButton, nullptr), 12, 4,
              8, t.secondary);
  QWidget* connection = sheet(
      s,
      inset(column(9, {heading, entryRow, parts.notice, tools, parts.localPanel}), 13, 13, 16, 16));
  connection->setObjectName("connectionCard");

  auto* layout = new homeLayout;
  w.dashboard = layout;

  QWidget* identity = identityCard(w, parts.idError, parts.badge, parts.reach);
  QWidget* devicesCard = directory(w);
  QWidget* quick = quickSettings(w);

  std::string password = devicePasswordLabel(s);
  const tile tiles[] = {
      {s.tr("LAN and internet"), "signal", "#1977e3", QColor(32, 125, 250, 26),
       [sp] { openSettingsPage(*sp, settingsPage::zeduvorion); }},
      {password, "key", "#8961da", QColor(137, 91, 237, 25),
       [sp] { openSettingsPage(*sp, settingsPage::access); }},
      {s.tr("Captures"), "folder", "#df8c08", QColor(247, 164, 24, 32),
       [sp] { openSystemTool(*sp, "folder"); }},
      {s.tr("Interface"), "moon", "#386ecd", QColor(56, 134, 236, 26),
       [sp] { openSettingsPage(*sp, settingsPage::userInterface); }},
  };
  std::vector<QWidget*> objects = {header, identity, connection, devicesCard, quick};
  for (int i = 0; i < 4; ++i) objects.push_back(tileCard(s, tiles[i], i));
  QWidget* permissions = parts.permissions
                             ? kit::Center(control(s, parts.permissions, 11, 1, 6, t.secondary))
                             : kit::VBox({});
  objects.push_back(permissions);

  if (!home) home = new QWidget;
  home->setLayout(layout);
  for (QWidget* o : objects) {
    if (o) layout->addWidget(o);
  }
  home->setObjectName("home");
  w.home = home;
}

}  // namespace ui
