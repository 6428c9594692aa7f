/*
 * Draws the compact interface from stroked icons, a header shell, a dock and an identity card.
 * lineIcon turns a table entry into SVG text, and the icon and picture helpers wrap that text for
 * the widgets built further down. buildCompactShell puts the header over the content with
 * appFrame, stores its parts in the shared appState and registers one closure that redraws the
 * header. dock and identityCard each build a widget from the workspace's current values. The card
 * also leaves its status dot in the workspace, which is how updateIndicator reaches it later.
 */
#include "client/internal/ui/app/compact.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPushButton>
#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "agent/attended/deviceid/deviceid.h"
#include "client/internal/ui/look/glass.h"
#include "client/internal/ui/app/shell.h"
#include "client/internal/ui/workspace/workspace_layout.h"
#include "client/internal/ui/look/theme.h"
#include "client/internal/ui/app/window.h"
#include "client/internal/ui/app/palette.h"

namespace ui {

namespace {

// Both pointers refer to string literals, so an entry owns nothing and stays valid for the whole
// run.
struct iconPath {
  const char* name;
  const char* d;
};

// The line icons on a 24 × 24 grid.
const iconPath kIcons[] = {
    {"home", "M3.5 10.5 12 3.5l8.5 7V19.5a1 1 0 0 1-1 1H15v-6H9v6H4.5a1 1 0 0 1-1-1z"},
    {"sun",
     "M17 12a5 5 0 1 1-10 0a5 5 0 1 1 10 0z M12 2.5v2 M12 19.5v2 M2.5 12h2 M19.5 12h2 M5.3 5.3l1.4 "
     "1.4 "
     "M17.3 17.3l1.4 1.4 M5.3 18.7l1.4-1.4 M17.3 6.7l1.4-1.4"},
    {"moon", "M20 14.5A8.5 8.5 0 1 1 9.5 4a6.8 6.8 0 0 0 10.5 10.5z"},
    {"plus", "M12 5v14 M5 12h14"},
    {"expand", "M4 9V4h5 M15 4h5v5 M20 15v5h-5 M9 20H4v-5"},
    {"eye",
     "M2.5 12S6 5.5 12 5.5 21.5 12 21.5 12 18 18.5 12 18.5 2.5 12 2.5 12z M15 12a3 3 0 1 1-6 0a3 3 "
     "0 1 1 6 0z"},
    {"signal",
     "M12 19.5h.01 M8.5 15.8a5 5 0 0 1 7 0 M5.6 12.8a9 9 0 0 1 12.8 0 M2.7 9.8a13 13 0 0 1 18.6 0"},
    {"folder",
     "M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2.5h8.5A1.5 1.5 0 0 1 21 9v9.5a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 "
     "1.5 0 0 "
     "1 3 18.5z M3 10.5h18"},
    {"meter", "M5 20v-5 M10 20V9 M15 20v-7 M20 20V4"},
    {"inbound", "M19.5 4.5 9 15 M9 8.5V15h6.5 M4 11v9h9"},
    {"chevron", "M9 5.5l6.5 6.5L9 18.5"},
    {"search", "M16.5 10.5a6 6 0 1 1-12 0a6 6 0 1 1 12 0z M15 15l5 5"},
    {"pencil", "M16 4l4 4L8.5 19.5 4 20l.5-4.5z M13.5 6.5l4 4"},
    {"link",
     "M10 14a4.5 4.5 0 0 0 6.4 0l3-3a4.5 4.5 0 0 0-6.4-6.4L11.8 5.8 M14 10a4.5 4.5 0 0 0-6.4 0l-3 "
     "3a4.5 4.5 "
     "0 0 0 6.4 6.4l1.2-1.2"},
    {"key", "M11 12.5a4 4 0 1 1-8 0a4 4 0 1 1 8 0z M11 12.5h10 M17.5 12.5v3.5 M20.5 12.5V15"},
    {"bell", "M18 16v-5a6 6 0 0 0-12 0v5l-2 2h16z M10 21h4"},
    {"help",
     "M21 12a9 9 0 1 1-18 0a9 9 0 1 1 18 0z M9.5 9.5a2.5 2.5 0 1 1 3.6 2.2c-.8.4-1.1 1-1.1 1.8v.5 "
     "M12 17h.01"},
    {"screen",
     "M3 5.5A1.5 1.5 0 0 1 4.5 4h15A1.5 1.5 0 0 1 21 5.5v9a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 "
     "3 "
     "14.5z M12 16v4 M8 20h8"},
    {"star", "M12 3.2l2.7 5.5 6 .9-4.3 4.2 1 6L12 17l-5.4 2.8 1-6-4.3-4.2 6-.9z"},
    {"history", "M3.5 12a8.5 8.5 0 1 0 2.5-6 M3.5 3.5V8H8 M12 7.5V12l3 2"},
    {"mail",
     "M3 6.5A1.5 1.5 0 0 1 4.5 5h15A1.5 1.5 0 0 1 21 6.5v11a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 "
     "1 3 "
     "17.5z M3.5 6.5 12 13l8.5-6.5"},
    {"settings",
     "M18.92 10.02 L21.36 10.35 L21.36 13.65 L18.92 13.98 L17.18 17.00 L18.11 19.28 L15.25 20.93 "
     "L13.74 18.99 L10.26 18.99 L8.75 20.93 L5.89 19.28 L6.82 17.00 L5.08 13.98 L2.64 13.65 L2.64 "
     "10.35 "
     "L5.08 10.02 L6.82 7.00 L5.89 4.72 L8.75 3.07 L10.26 5.01 L13.74 5.01 L15.25 3.07 L18.11 4.72 "
     "L17.18 7.00z M15 12a3 3 0 1 1-6 0a3 3 0 1 1 6 0z"},
    {"person", "M16 7.5a4 4 0 1 1-8 0a4 4 0 1 1 8 0z M4 20.5c.8-3.8 4-6 8-6s7.2 2.2 8 6"},
    {"arrow", "M4 12h16 M14 6l6 6-6 6"},
    {"copy",
     "M9 8.5A1.5 1.5 0 0 1 10.5 7h8A1.5 1.5 0 0 1 20 8.5v10a1.5 1.5 0 0 1-1.5 1.5h-8A1.5 1.5 0 0 1 "
     "9 18.5z "
     "M15 7V5.5A1.5 1.5 0 0 0 13.5 4h-8A1.5 1.5 0 0 0 4 5.5v10A1.5 1.5 0 0 0 5.5 17H9"},
    {"check", "M5 12.5l4.5 4.5L19 7.5"},
    {"paste",
     "M8 4.5H6.5A1.5 1.5 0 0 0 5 6v13.5A1.5 1.5 0 0 0 6.5 21h11a1.5 1.5 0 0 0 1.5-1.5V6a1.5 1.5 0 "
     "0 "
     "0-1.5-1.5H16 M9 3h6v3H9z M8.5 11h7 M8.5 15h5"},
    {"shield",
     "M12 3l7.5 3v5.5c0 4.5-3.2 8-7.5 9.5-4.3-1.5-7.5-5-7.5-9.5V6z M8.5 12l2.5 2.5 4.5-5"},
    {"info", "M21 12a9 9 0 1 1-18 0a9 9 0 1 1 18 0z M12 11v6 M12 7.5h.01"},
};

// The map is built on the first call and shared afterwards. If a name stood twice in the table,
// the later path would replace the earlier one.
const std::map<std::string, std::string>& compactIconPaths() {
  static const std::map<std::string, std::string> m = [] {
    std::map<std::string, std::string> out;
    for (const iconPath& p : kIcons) out[p.name] = p.d;
    return out;
  }();
  return m;
}

// Colours of the compact header and the dock.
QColor headerFill(kit::Variant v) {
  return v == kit::Variant::Light ? QColor(255, 255, 255) : QColor(34, 36, 43);
}
// At alpha 35 of 255 the grey is about 14 % opaque, so this one colour works over both the light
// and the dark header.
const QColor kHeaderLine(130, 130, 130, 35);

}  // namespace

// "home" with "#1075ec" gives the name "home-1075ec.svg". The colour goes into the stroke
// attribute unchanged, so it has to be text that SVG accepts as a colour.
staticResource lineIcon(const std::string& name, const std::string& color) {
  std::string bare = color.empty() || color[0] != '#' ? color : color.substr(1);
  staticResource r{name + "-" + bare + ".svg", {}};
  auto& m = compactIconPaths();
  auto it = m.find(name);
  if (it == m.end()) return r;
  // Icons that point along the reading direction point the other way in a right-to-left
  // interface.
  bool mirrored = (name == "chevron" || name == "arrow") &&
                  QGuiApplication::layoutDirection() == Qt::RightToLeft;
  // The matrix maps x to 24 - x, so the chevron's tip moves from 15.5 to 8.5. The direction is
  // read here and fixed in the text: an icon made before the layout direction changes keeps its
  // old one.
  std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\" viewBox=\"0 0 24 "
      "24\">" +
      std::string(mirrored ? "<g transform=\"matrix(-1 0 0 1 24 0)\">" : "") +
      "<path fill=\"none\" stroke=\"" + color +
      "\" stroke-linecap=\"round\" stroke-linejoin=\"round\" stroke-width=\"1.85\" d=\"" +
      it->second + "\"/>" + (mirrored ? "</g>" : "") + "</svg>";
  r.data = QByteArray::fromStdString(svg);
  return r;
}

QIcon lineIconIcon(const std::string& name, const std::string& color) {
  return kit::SvgIcon(lineIcon(name, color).data);
}

QIcon lineIconIcon(const std::string& name, kit::Tint tint) {
  // The SVG text needs some fixed stroke colour, so black is written here and the tint is handed
  // on separately.
  return kit::SvgIcon(lineIcon(name, "#000000").data, std::move(tint));
}

kit::Image* lineIconImage(const std::string& name, const std::string& color, QSizeF min) {
  auto* img = new kit::Image(lineIcon(name, color).data, min);
  img->setObjectName(QString::fromStdString(name));
  return img;
}

kit::ThemeScope* control(appState& s, QWidget* object, float text, float padding, float radius,
                         QColor ink) {
  // An invalid ink, such as the QColor() passed for the header's actions, leaves liveInk unset.
  auto theme = std::make_shared<compactTheme>(s.app, text, padding, radius, ink);
  // An ink that is one of the page's tones follows the variant in force.
  if (ink.isValid()) theme->liveInk = liveTone(s, ink);
  return kit::Override(object, theme);
}

// ---- frame ----

QSize appFrame::minimum(const std::vector<Item>&) const {
  // The two parts are stacked, so the wider one sets the width and the heights add up: chrome 300
  // × 60 over content 400 × 500 needs 400 × 560. Hidden chrome takes no room.
  auto ws = widgets();
  if (ws.size() < 2) return {0, 0};
  QSize content = kit::MinSize(ws[1]);
  if (kit::Hidden(ws[0])) return content;
  QSize chrome = kit::MinSize(ws[0]);
  return {std::max(chrome.width(), content.width()), content.height() + chrome.height()};
}

void appFrame::place(QSize size, const std::vector<Item>& items, std::vector<QRect>& out) const {
  auto ws = widgets();
  if (ws.size() < 2) return;
  // This has to agree with minimum() on when the chrome counts. With 60 units of chrome in a
  // height of 600 the content gets 540; in a height of 40 it gets 0, not a negative height.
  int top = kit::Hidden(ws[0]) ? 0 : kit::MinSize(ws[0]).height();
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].widget == ws[0])
      out[i] = QRect(0, 0, size.width(), top);
    else
      out[i] = QRect(0, top, size.width(), std::max(0, size.height() - top));
  }
}

QSize headerRow::minimum(const std::vector<Item>&) const {
  auto ws = widgets();
  if (ws.size() < 2) return {0, 0};
  QSize left = kit::MinSize(ws[0]), actions = kit::MinSize(ws[1]);
  // The 8 is the gap between the groups: 120 and 200 wide give 328. The quick-access button is
  // left out because place() drops it when room is short, so it must not widen the window.
  return {left.width() + actions.width() + 8, std::max(left.height(), actions.height())};
}

void headerRow::place(QSize size, const std::vector<Item>& items, std::vector<QRect>& out) const {
  auto ws = widgets();
  if (ws.size() < 2) return;
  QSize left = kit::MinSize(ws[0]), actions = kit::MinSize(ws[1]);
  QSize quick = ws.size() > 2 ? kit::MinSize(ws[2]) : QSize();
  int H = size.height(), W = size.width();
  // The 16 keeps 8 units on either side of the quick-access button. A row of 600 with groups of
  // 120 and 200 leaves 264, so a button of 180 fits.
  int room = W - left.width() - actions.width() - 16;
  for (size_t i = 0; i < items.size(); ++i) {
    QWidget* w = items[i].widget;
    if (w == ws[0])
      out[i] = QRect(0, (H - left.height()) / 2, left.width(), left.height());
    else if (w == ws[1])
      out[i] =
          QRect(W - actions.width(), (H - actions.height()) / 2, actions.width(), actions.height());
    else if (room >= quick.width()) {
      // Centred on the whole row, not on the gap between the groups: in a row of 600 a button of
      // 180 starts at x = 210.
      out[i] =
          QRect((W - quick.width()) / 2, (H - quick.height()) / 2, quick.width(), quick.height());
    } else {
      // An empty rectangle gives the button no area, yet it stays in the layout and returns once
      // the row is wide enough.
      out[i] = QRect();
    }
  }
}

// ---- header ----

void buildCompactShell(appState& s, QWidget* brand, std::function<void()> brandRefresh,
                       QPushButton* more) {
  // The redraw closure outlives this call and holds the state by pointer, so the state must live
  // as long as the closure can run.
  appState* sp = &s;
  auto* back =
      kit::Button("", s.app->CurrentTheme()->Icon("arrowBack"), nullptr, kit::Importance::Low);
  back->setObjectName("back");
  // The button is created without an action; other code reaches it through this pointer.
  s.compactBack = back;
  s.signInBtn->setIcon(lineIconIcon("person", "#1075ec"));
  kit::SetImportance(s.signInBtn, kit::Importance::Low);
  kit::SetImportance(s.signOutBtn, kit::Importance::Low);
  kit::SetImportance(more, kit::Importance::Low);
  QWidget* actions = control(s, kit::HBox({s.signInBtn, s.signOutBtn, more}), 12, 5, 8, QColor());
  skinned quick;
  quick = accessButton(s);
  QWidget* left = kit::HBox({back, brand});
  kit::Layout* rowLayout = new appBar;
  QWidget* row = kit::Container(rowLayout, {left, actions, quick.object});
  auto* headerBack = new kit::Rect(headerFill(glassVariant(s.app)));
  headerBack->setObjectName("headerBackground");
  QWidget* header = kit::Stack({headerBack, inset(row, 10, 10, 19, 17)});
  // The minimum of 1 × 1 gives the separator its thickness. It is part of the chrome, so appFrame
  // counts it in the header's height and hides it along with the header.
  auto* line = new kit::Rect(kHeaderLine, 0, QSize(1, 1));
  QWidget* chrome = column(0, {header, line});
  chrome->setObjectName("chrome");
  s.shellChrome = chrome;
  skinned backdrop = glassBackdrop(s.app);
  // These pointers turn null when their widgets are destroyed, so a redraw that comes later skips
  // them.
  QPointer<kit::Rect> hb(headerBack);
  QPointer<QPushButton> bp(back);
  QPointer<QWidget> rp(row);
  auto quickRefresh = quick.refresh;
  auto redraw = [sp, brandRefresh, quickRefresh, bf = backdrop.refresh, hb, bp, rp] {
    call(brandRefresh);
    call(quickRefresh);
    call(bf);
    if (hb) hb->SetFill(headerFill(glassVariant(sp->app)));
    // High importance on the remote tab's button marks it as the current one, and the back button
    // is hidden then. Without a remote tab the back button is shown.
    if (bp)
      bp->setVisible(!(sp->remoteTab && kit::ImportanceOf(sp->remoteTab) == kit::Importance::High));
    // Showing or hiding the back button changes the width of the left group, so the row has to be
    // laid out again.
    if (rp) rp->updateGeometry();
  };
  // The order matters: appFrame takes the first widget as the chrome and the second as the
  // content.
  QWidget* frame = kit::Container(new appFrame, {chrome, s.contentStack});
  s.shellRoot = kit::Stack({backdrop.object, frame});
  // Registered before redrawChrome so that the first redraw can already use this closure, and the
  // back button's visibility is settled before the window gets the shell.
  setChromeRedraw(s, redraw);
  redrawChrome(s);
  setWindowContent(s.window, s.shellRoot);
}

// ---- dock ----

skinned dock(desktopWorkspace& w) {
  // Selection and cell colours are worked out once, here. The returned refresh reaches only the
  // backdrop and the panel, so a change of section shows in the cells when the dock is built
  // again.
  appState& s = *w.state;
  struct item {
    const char* icon;
    std::string label;
    std::optional<deskSection> section;  // none: the settings tab
  };
  // Not static, so the labels are translated anew for each dock and follow the language in force.
  const item items[] = {
      {"screen", s.tr("Zeduvor"), deskSection::workspace},
      {"star", s.tr("Favorites"), deskSection::favorites},
      {"history", s.tr("History"), deskSection::recent},
      {"mail", s.tr("Invitations"), deskSection::invitations},
      {"settings", s.tr("Settings"), std::nullopt},
  };
  std::vector<QWidget*> cells;
  desktopWorkspace* wp = &w;
  appState* sp = &s;
  for (const item& it : items) {
    kit::Variant v = glassVariant(s.app);
    // An empty optional never equals a section, so the settings cell is never drawn as selected.
    bool selected = it.section == w.section;
    QColor back =
        selected ? (v == kit::Variant::Light ? QColor(0, 114, 255, 23) : QColor(50, 150, 255, 40))
                 : QColor(Qt::transparent);
    std::string ink = selected ? (v == kit::Variant::Light ? "#0069e7" : "#64b5ff")
                               : (v == kit::Variant::Light ? "#63738c" : "#b8c2d5");
    auto* rect = new kit::Rect(back, 17);
    auto* icon = lineIconImage(it.icon, ink, QSizeF(17, 17));
    QLabel* label = kit::Text(it.label, kit::Hex(ink), 10, true, Qt::AlignCenter);
    QWidget* padded = inset(column(2, {icon, label}), 6, 6, 0, 0);
    std::optional<deskSection> section = it.section;
    // The button has no text or icon and lies over the drawn cell to take its clicks. It captures
    // the section by value because the items array is gone by then, and the workspace by pointer,
    // so the workspace must outlive the button.
    auto* button = kit::Button(
        "", QIcon(),
        [wp, sp, section] {
          if (section) {
            wp->showSection(*section);
          } else {
            showSettingsTab(*sp);
          }
        },
        kit::Importance::Low);
    button->setObjectName(QString("dock-") + it.icon);
    button->setProperty("selected", selected);
    // With no minimum and an ignored size hint the button adds nothing to the cell's size, which
    // then follows from the icon and the label.
    button->setMinimumSize(0, 0);
    button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    cells.push_back(kit::Stack({rect, padded, button}));
  }
  // The 5 equals the number of entries in items, so the two have to change together.
  skinned panel = glassPanel(s.app, kit::Grid(5, cells), 15, 4);
  skinned backdrop = glassBackdrop(s.app);
  QWidget* object = kit::Stack({backdrop.object, inset(panel.object, 4, 8, 12, 12)});
  object->setObjectName("dock");
  return {object, [b = backdrop.refresh, p = panel.refresh] {
            call(b);
            call(p);
          }};
}

// ---- identity card ----

QColor indicatorColor(kit::Importance importance) {
  // Every importance but these two gets the translucent white that the dot starts with in
  // identityCard, so a neutral status looks the same as none received yet.
  switch (importance) {
    case kit::Importance::Warning:
      return QColor(255, 199, 89, 255);
    case kit::Importance::Success:
      return QColor(154, 225, 255, 255);
    default:
      return QColor(255, 255, 255, 160);
  }
}

void updateIndicator(desktopWorkspace& w, kit::Importance importance) {
  // identityCard sets the pointer; while it is null the call has no effect.
  if (w.indicator) w.indicator->SetFill(indicatorColor(importance));
}

QImage identityBackdrop(int w, int h, double S) {
  // Negative sizes become 0 and give an empty image. Otherwise the memory starts uninitialised,
  // and the loops below write every pixel.
  QImage img(std::max(0, w), std::max(0, h), QImage::Format_ARGB32);
  if (w <= 0 || h <= 0) return img;
  // The corner radius is 14 units converted to pixels: 600 pixels shown 300 units wide give 28.
  // The floor of 1 avoids dividing by zero while the widget has no width, and half the height is
  // the upper limit.
  double r = std::min(14.0 * w / std::max(1.0, S), h / 2.0);
  // Going by columns lets u, band and dx be computed once for each column.
  for (int x = 0; x < w; ++x) {
    double u = static_cast<double>(x) / w;
    // The centre line of the light, as a fraction of the height from the top: about 0.96 at the
    // left edge, 0.645 in the middle and 0.33 at the right, so it climbs from bottom left to top
    // right.
    double band = 0.84 + 0.16 * std::sin(8 * u - 4) - 0.39 * u;
    // Horizontal distance from the pixel's centre to the centre of the nearest corner arc, 0
    // beyond the corner zone. With r = 28 the first column gives 27.5 and column 28 gives 0.
    double dx = std::max(0.0, r - std::min(x, w - 1 - x) - 0.5);
    for (int y = 0; y < h; ++y) {
      double v = static_cast<double>(y) / h;
      double t = v - band;
      // Peaks at 1 slightly below the line, at t = 0.04, and reaches 0 about 0.36 of the height
      // away on either side.
      double glow = std::max(0.0, 1 - 2.8 * std::fabs(t - 0.04));
      // The divisor shrinks from 1.5 to 0.88 across the width, so the stripes move closer
      // together: from about 6 % of the height apart on the left to about 3.6 % on the right.
      double phase = 155 * (t + 0.1) / (1.5 - 0.62 * u);
      // The sixth power narrows the cosine's waves to thin lines. The sum is at most 14 + 42 = 56,
      // and the factor u in the channels below fades it out towards the left edge.
      double light = 14 * glow + 42 * glow * glow * std::pow(0.5 + 0.5 * std::cos(phase), 6);
      double red = 21 + 9 * v + u * light;
      double green = 68 + 34 * u + 77 * (1 - 0.58 * v) * u * u - 13 * v + u * light;
      // Only blue can pass 255, with up to 177 + 48 + 30 + 56 = 311; red stays within 86 and green
      // within 235.
      double blue = std::min(255.0, 177 + 48 * u + 30 * v + u * light);
      double dy = std::max(0.0, r - std::min(y, h - 1 - y) - 0.5);
      // Gives the arc a soft edge one pixel wide. With r = 28 the outermost corner pixel lies
      // about 38.9 from the arc's centre and is transparent, while a pixel on a straight edge lies
      // 27.5 away and is fully opaque.
      double alpha = 255 * std::clamp(r + 0.5 - std::sqrt(dx * dx + dy * dy), 0.0, 1.0);
      auto cut = [](double c) { return static_cast<int>(std::clamp(c, 0.0, 255.0)); };
      reinterpret_cast<QRgb*>(img.scanLine(y))[x] =
          qRgba(cut(red), cut(green), cut(blue), cut(alpha));
    }
  }
  return img;
}

// The ID, its error and the reach text are taken as they are now, so a change to any of them needs
// a new card. The caller's status label becomes part of the card.
QWidget* identityCard(desktopWorkspace& w, const base::Error& idError, QLabel* status,
                      const std::string& reach) {
  appState& s = *w.state;
  const QColor white(255, 255, 255);
  QLabel* title = kit::Text(s.tr("This device’s ID"), QColor(255, 255, 255, 228), 12, true);
  title->setObjectName("idTitle");
  // Only an ID of exactly 12 characters is formatted; one of another length leaves the text blank,
  // and an error replaces it in either case.
  std::string shown = w.id.size() == 12 ? deviceid::Display(w.id) : std::string();
  if (idError) shown = s.tr("ID unavailable");
  QLabel* idText = kit::Text(shown, white, 20, true);
  idText->setObjectName("idText");
  std::string id = w.id;
  QPointer<QLabel> tp(title);
  auto* copy = kit::Button("", lineIconIcon("copy", "#ffffff"), nullptr, kit::Importance::Low);
  copy->setObjectName("copyID");
  QPointer<QPushButton> cp(copy);
  appState* sp = &s;
  // The action is set after construction because it needs a pointer to its own button. It copies
  // the plain ID, not the formatted text on show. The tick and the new title have no timer, so
  // they last as long as this card.
  kit::SetAction(copy, [sp, id, tp, cp] {
    QGuiApplication::clipboard()->setText(QString::fromStdString(id));
    if (cp) cp->setIcon(lineIconIcon("check", "#ffffff"));
    if (tp) tp->setText(QString::fromStdString(sp->tr("ID copied")));
  });
  if (idError) copy->setEnabled(false);
  QWidget* copyCell = kit::Center(
      inset(kit::Stack({new kit::Rect(QColor(255, 255, 255, 45), 16), copy}), 0, 0, 4, 0));
  QWidget* idRow = kit::HBox({idText, copyCell});

  auto* dot = new kit::Circle(QColor(255, 255, 255, 160), QSize(8, 8));
  dot->setObjectName("indicator");
  w.indicator = dot;
  // The dot is the connection's context object, so Qt drops the connection when the dot is
  // destroyed and the captured pointer is not used after that.
  QObject::connect(s.events, &appEvents::incomingStatusChanged, dot,
                   [dot](const QString&, kit::Importance i) { dot->SetFill(indicatorColor(i)); });
  // The cell centres the dot at its own size, so a taller status row does not stretch it.
  auto* dotCell = new QWidget;
  dotCell->setLayout(new kit::CenterLayout);
  dotCell->layout()->addWidget(dot);
  dotCell->setMinimumSize(8, 8);
  QFont f = status->font();
  f.setBold(false);
  status->setFont(f);
  QWidget* statusRow = kit::Border(nullptr, nullptr, kit::Center(dotCell), nullptr,
                                   control(s, status, 12, 1, 4, white));

  auto* info = kit::Button("", lineIconIcon("info", "#ffffff"), nullptr, kit::Importance::Low);
  info->setObjectName("info");
  // The reach text is captured by value, since the reference parameter may be gone when the button
  // is pressed.
  kit::SetAction(info, [sp, reach] {
    kit::ShowInformation(
        sp->window, sp->tr("This workspace"),
        reach + "\n" +
            sp->tr("Share your ID only with people you trust. Password access can allow control "
                   "without another prompt."),
        sp->tr("OK"));
  });
  QWidget* head =
      kit::Border(nullptr, nullptr, kit::Center(lineIconImage("screen", "#ffffff", QSizeF(16, 16))),
                  info, title);
  QWidget* body = inset(column(10, {head, idRow, statusRow}), 14, 14, 18, 14);
  // The raster draws for its own width in units.
  auto holder = std::make_shared<QPointer<kit::Raster>>();
  // The callback needs the raster it belongs to, which exists only after construction, so the
  // holder is filled in afterwards. Until then one pixel counts as one unit. The holder does not
  // own the raster, so no ownership cycle arises.
  auto* backdrop = new kit::Raster([holder](int pw, int ph) {
    double S = *holder ? (*holder)->width() : pw;
    return identityBackdrop(pw, ph, S);
  });
  *holder = backdrop;
  // The ignored size hint leaves the card's size to the body; the backdrop fills whatever results.
  backdrop->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  backdrop->setObjectName("identityBackdrop");
  QWidget* card = kit::Stack({backdrop, body});
  card->setObjectName("identityCard");
  return card;
}

}  // namespace ui
