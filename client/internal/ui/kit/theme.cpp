// Themes: the toolkit's default theme, theme icons, and the palette and style sheet a theme
// gives a widget tree.
#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPalette>
#include <QSvgRenderer>
#include <cmath>
#include <map>

#include "client/internal/ui/kit/kit.h"

namespace kit {

namespace {

// Members are filled in order from the brace lists below, dark first, so swapping the two would
// swap the variants of every entry.
struct pair {
  QColor dark, light;
};

// The toolkit's own colours per variant.
const std::map<std::string, pair, std::less<>>& defaultColors() {
  // Built once, on the first call, and never changed after, so references into it stay good for
  // the life of the program. std::less<> lets find() take a string_view without making a
  // std::string for each lookup.
  static const std::map<std::string, pair, std::less<>> m = {
      {"background", {QColor(23, 23, 24), QColor(255, 255, 255)}},
      {"foreground", {QColor(243, 243, 243), QColor(86, 86, 86)}},
      {"primary", {QColor(41, 111, 246), QColor(41, 111, 246)}},
      {"foregroundOnPrimary", {QColor(255, 255, 255), QColor(255, 255, 255)}},
      {"foregroundOnError", {QColor(255, 255, 255), QColor(255, 255, 255)}},
      {"foregroundOnSuccess", {QColor(255, 255, 255), QColor(255, 255, 255)}},
      {"foregroundOnWarning", {QColor(255, 255, 255), QColor(255, 255, 255)}},
      {"button", {QColor(40, 41, 46), QColor(245, 245, 245)}},
      {"disabledButton", {QColor(40, 41, 46), QColor(229, 229, 229)}},
      {"disabled", {QColor(57, 57, 58), QColor(227, 227, 227)}},
      {"error", {QColor(244, 67, 54), QColor(244, 67, 54)}},
      {"focus", {QColor(41, 111, 246, 127), QColor(41, 111, 246, 127)}},
      {"hover", {QColor(255, 255, 255, 15), QColor(0, 0, 0, 15)}},
      {"hyperlink", {QColor(41, 111, 246), QColor(41, 111, 246)}},
      {"inputBackground", {QColor(32, 32, 35), QColor(243, 243, 243)}},
      {"inputBorder", {QColor(57, 57, 58), QColor(227, 227, 227)}},
      {"menuBackground", {QColor(40, 41, 46), QColor(245, 245, 245)}},
      {"overlayBackground", {QColor(24, 29, 37), QColor(255, 255, 255)}},
      {"headerBackground", {QColor(27, 27, 27), QColor(242, 242, 242)}},
      {"placeholder", {QColor(178, 178, 178), QColor(136, 136, 136)}},
      {"pressed", {QColor(255, 255, 255, 102), QColor(0, 0, 0, 25)}},
      {"scrollBar", {QColor(255, 255, 255, 153), QColor(0, 0, 0, 153)}},
      {"selection", {QColor(41, 111, 246, 63), QColor(41, 111, 246, 63)}},
      {"separator", {QColor(0, 0, 0), QColor(227, 227, 227)}},
      {"shadow", {QColor(0, 0, 0, 102), QColor(0, 0, 0, 51)}},
      {"success", {QColor(67, 244, 54), QColor(67, 244, 54)}},
      {"warning", {QColor(255, 152, 0), QColor(255, 152, 0)}},
  };
  return m;
}

const std::map<std::string, float, std::less<>>& defaultSizes() {
  // Sizes are in toolkit units. The same number serves two ways: PointSize() turns "text" 14 into
  // 10.5 points for fonts, while StyleSheet() rounds a size and writes it as pixels.
  static const std::map<std::string, float, std::less<>> m = {
      {"text", 14},
      {"subHeadingText", 18},
      {"headingText", 24},
      {"captionText", 11},
      {"padding", 6},
      {"innerPadding", 8},
      {"iconInline", 20},
      {"inputBorder", 2},
      {"inputRadius", 5},
      {"selectionRadius", 3},
      {"scrollBar", 16},
      {"scrollBarSmall", 3},
      {"separatorThickness", 1},
      {"lineSpacing", 4},
  };
  return m;
}

// The toolkit's icon names and the Adwaita icons that draw them.
const std::map<std::string, std::string, std::less<>>& iconFiles() {
  // Values are file names without folder or ".svg"; themeIconSvg() adds both. Several names may
  // share one drawing, as "check" and "confirm" do, but a key must be unique, since the map keeps
  // just one entry for it.
  static const std::map<std::string, std::string, std::less<>> m = {
      {"account", "avatar-default-symbolic"},
      {"arrowBack", "go-previous-symbolic"},
      {"arrowDown", "go-down-symbolic"},
      {"arrowDropDown", "pan-down-symbolic"},
      {"arrowForward", "go-next-symbolic"},
      {"arrowUp", "go-up-symbolic"},
      {"cancel", "window-close-symbolic"},
      {"check", "object-select-symbolic"},
      {"colorPalette", "color-select-symbolic"},
      {"computer", "computer-symbolic"},
      {"confirm", "object-select-symbolic"},
      {"contentAdd", "list-add-symbolic"},
      {"contentClear", "edit-clear-symbolic"},
      {"contentCopy", "edit-copy-symbolic"},
      {"contentCut", "edit-cut-symbolic"},
      {"contentPaste", "edit-paste-symbolic"},
      {"contentRemove", "list-remove-symbolic"},
      {"delete", "user-trash-symbolic"},
      {"desktop", "video-display-symbolic"},
      {"document", "text-x-generic-symbolic"},
      {"documentCreate", "document-edit-symbolic"},
      {"download", "folder-download-symbolic"},
      {"error", "dialog-error-symbolic"},
      {"file", "text-x-generic-symbolic"},
      {"fileApplication", "application-x-executable-symbolic"},
      {"fileAudio", "audio-x-generic-symbolic"},
      {"fileImage", "image-x-generic-symbolic"},
      {"fileText", "x-office-document-symbolic"},
      {"fileVideo", "video-x-generic-symbolic"},
      {"folder", "folder-symbolic"},
      {"folderNew", "folder-new-symbolic"},
      {"folderOpen", "folder-open-symbolic"},
      {"grid", "view-grid-symbolic"},
      {"help", "help-about-symbolic"},
      {"history", "document-open-recent-symbolic"},
      {"home", "go-home-symbolic"},
      {"info", "dialog-information-symbolic"},
      {"list", "view-list-symbolic"},
      {"login", "avatar-default-symbolic"},
      {"logout", "system-log-out-symbolic"},
      {"mail", "mail-unread-symbolic"},
      {"mailAttachment", "mail-attachment-symbolic"},
      {"mailCompose", "mail-message-new-symbolic"},
      {"mailSend", "mail-send-symbolic"},
      {"mediaMusic", "folder-music-symbolic"},
      {"mediaPause", "media-playback-pause-symbolic"},
      {"mediaPhoto", "camera-photo-symbolic"},
      {"mediaPlay", "media-playback-start-symbolic"},
      {"mediaRecord", "media-record-symbolic"},
      {"mediaStop", "media-playback-stop-symbolic"},
      {"mediaVideo", "camera-video-symbolic"},
      {"menu", "open-menu-symbolic"},
      {"menuExpand", "pan-down-symbolic"},
      {"moreHorizontal", "view-more-horizontal-symbolic"},
      {"moreVertical", "view-more-symbolic"},
      {"navigateBack", "go-previous-symbolic"},
      {"navigateNext", "go-next-symbolic"},
      {"question", "dialog-question-symbolic"},
      {"search", "edit-find-symbolic"},
      {"searchReplace", "edit-find-replace-symbolic"},
      {"settings", "emblem-system-symbolic"},
      {"storage", "drive-harddisk-symbolic"},
      {"upload", "document-send-symbolic"},
      {"viewFullScreen", "view-fullscreen-symbolic"},
      {"viewRefresh", "view-refresh-symbolic"},
      {"viewRestore", "view-restore-symbolic"},
      {"visibility", "view-reveal-symbolic"},
      {"visibilityOff", "view-conceal-symbolic"},
      {"volumeMute", "audio-volume-muted-symbolic"},
      {"volumeUp", "audio-volume-high-symbolic"},
      {"warning", "dialog-warning-symbolic"},
      {"zoomIn", "zoom-in-symbolic"},
      {"zoomOut", "zoom-out-symbolic"},
  };
  return m;
}

// Holds no state of its own and reads the tables above, so the one instance made by DefaultTheme()
// can serve all callers at once.
class defaultTheme final : public Theme {
 public:
  // An unknown name gives an invalid colour, which the icon code reads as "no tint". Through
  // rgba() it would turn into opaque black, so a name used in the style sheet must exist in the
  // table.
  QColor Color(std::string_view name, Variant v) const override {
    auto& m = defaultColors();
    auto it = m.find(name);
    if (it == m.end()) return QColor();
    return v == Variant::Dark ? it->second.dark : it->second.light;
  }
  // Takes just the families from the system font and puts them in a fresh QFont, so the system
  // font's own size and weight do not come along. The size is left to the caller, as in
  // TextFont().
  QFont Font(const TextStyle& style) const override {
    QFont f = QFontDatabase::systemFont(style.monospace ? QFontDatabase::FixedFont
                                                        : QFontDatabase::GeneralFont);
    QFont out;
    // A font may report an empty family list; its single family name then stands in for it.
    out.setFamilies(f.families().isEmpty() ? QStringList{f.family()} : f.families());
    // The hint makes Qt look for another fixed-width font if none of the families can be found.
    if (style.monospace) out.setStyleHint(QFont::Monospace);
    if (style.bold) out.setBold(true);
    if (style.italic) out.setItalic(true);
    return out;
  }
  // In the theme's foreground colour at the time the icon is drawn.
  QIcon Icon(std::string_view name) const override { return TintedIcon(name, "foreground"); }
  // An unknown name gives 0, which ends up as "0px" in the style sheet rather than as an error.
  float Size(std::string_view name) const override {
    auto& m = defaultSizes();
    auto it = m.find(name);
    return it == m.end() ? 0 : it->second;
  }
};

QString rgba(const QColor& c) {
  // Alpha is written as 0 to 255, as Qt's style sheets take it, and not as the fraction of web
  // CSS: the focus colour becomes "rgba(41, 111, 246, 127)".
  return QString("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

// A colour laid over another, as the eye sees a translucent colour on a background.
QColor over(const QColor& top, const QColor& bottom) {
  // The alpha of the lower colour is ignored and the result is always opaque. The dark hover
  // colour, white at alpha 15, on the dark button (40, 41, 46) has a = 15/255, about 0.059, and
  // gives (53, 54, 58).
  double a = top.alphaF();
  return QColor::fromRgbF(top.redF() * a + bottom.redF() * (1 - a),
                          top.greenF() * a + bottom.greenF() * (1 - a),
                          top.blueF() * a + bottom.blueF() * (1 - a), 1.0);
}

}  // namespace

std::shared_ptr<const Theme> DefaultTheme() {
  // Made on first use and held by this static pointer, so the theme outlives any copy that a
  // widget keeps and drops.
  static const std::shared_ptr<const Theme> t = std::make_shared<defaultTheme>();
  return t;
}

// Reads "#rrggbb" or "#rrggbbaa", with alpha last, unlike QColor's own "#AARRGGBB". "#296ff680"
// gives (41, 111, 246) with alpha 128. Any other text gives an invalid colour, never a partly read
// one.
QColor Hex(std::string_view text) {
  if (text.empty() || text[0] != '#') return QColor();
  // Reads the two digits at i and i + 1 with no bounds check, so it may run only after the length
  // is known. A pair gives 0 to 255, "6f" being 6 × 16 + 15 = 111, which leaves -1 free to mark a
  // character that is not a hex digit.
  auto hex = [&](size_t i) -> int {
    int v = 0;
    for (size_t k = i; k < i + 2; ++k) {
      char c = text[k];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= c - '0';
      else if (c >= 'a' && c <= 'f')
        v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v |= c - 'A' + 10;
      else
        return -1;
    }
    return v;
  };
  // This must stay ahead of the first hex() call. Three-digit short forms such as "#fff" are
  // turned down here too.
  if (text.size() != 7 && text.size() != 9) return QColor();
  int r = hex(1), g = hex(3), b = hex(5), a = text.size() == 9 ? hex(7) : 255;
  if (r < 0 || g < 0 || b < 0 || a < 0) return QColor();
  return QColor(r, g, b, a);
}

namespace {

// Draws an SVG document at whatever size is asked, in the tint when one is set. A tint given
// as a function is asked at every drawing, so that the icon follows a change of the theme.
class svgEngine final : public QIconEngine {
 public:
  svgEngine(QByteArray svg, Tint tint) : svg_(std::move(svg)), tint_(std::move(tint)) {}
  // Draws into an image of its own first, because the tint in draw() refills the whole surface it
  // works on and would otherwise recolour what the painter already holds. A 20 × 20 rectangle at
  // ratio 2 is rendered as 40 × 40 pixels and stays sharp.
  void paint(QPainter* p, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
    QImage img(rect.size() * p->device()->devicePixelRatio(), QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    draw(img, mode);
    // Tells Qt that the image is denser than the painter's units. It is set after draw(), which
    // works in raw pixels from img.width() and img.height().
    img.setDevicePixelRatio(p->device()->devicePixelRatio());
    p->drawImage(rect, img);
  }
  // The size is taken as a plain number of pixels here; no device ratio is applied.
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override {
    QImage img(size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    draw(img, mode);
    return QPixmap::fromImage(img);
  }
  // QIcon clones its engine when a shared icon is about to change. The copy gets the tint function
  // and not a colour, so it goes on following the theme.
  QIconEngine* clone() const override { return new svgEngine(svg_, tint_); }
  bool isNull() override { return svg_.isEmpty(); }

 private:
  void draw(QImage& img, QIcon::Mode mode) {
    // The document is parsed anew for each drawing and no renderer is kept, which keeps the engine
    // cheap to clone.
    QSvgRenderer r(svg_);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    r.render(&p, QRectF(0, 0, img.width(), img.height()));
    // The tint is asked here, at drawing time. With no function, or with an invalid colour from
    // it, the SVG keeps its own colours, and a disabled icon then looks like an enabled one.
    QColor c = tint_ ? tint_() : QColor();
    if (c.isValid()) {
      // SourceIn replaces the colour but multiplies by the alpha already drawn, so the shape and
      // its soft edges survive: a half covered edge pixel under an opaque tint becomes the tint at
      // half alpha. A drawing of several colours comes out in one.
      p.setCompositionMode(QPainter::CompositionMode_SourceIn);
      // A disabled icon is the same tint, fainter: an opaque colour is drawn at alpha 0.4, a
      // colour at 0.5 at 0.2.
      if (mode == QIcon::Disabled) c.setAlphaF(c.alphaF() * 0.4);
      p.fillRect(img.rect(), c);
    }
  }
  QByteArray svg_;
  Tint tint_;
};

// The SVG document of a named theme icon; empty for an unknown name.
QByteArray themeIconSvg(std::string_view name) {
  auto& m = iconFiles();
  auto it = m.find(name);
  if (it == m.end()) return {};
  // The folder order matters when two folders hold the same file name: the first one that opens
  // wins.
  static const char* const folders[] = {"actions", "status",    "devices",    "places", "ui",
                                        "emblems", "mimetypes", "categories", "apps"};
  // Icons that point along the reading direction have a mirrored drawing of their own for a
  // right-to-left interface.
  QString file = QString::fromStdString(it->second);
  QStringList names;
  // The mirrored name is tried in all folders before the plain one, which remains the fallback for
  // icons without such a drawing. The direction is read when the icon is made, so an existing icon
  // does not turn round if the layout direction changes later.
  if (QGuiApplication::layoutDirection() == Qt::RightToLeft) names << file + "-rtl";
  names << file;
  for (const QString& n : names) {
    for (const char* folder : folders) {
      // The drawings are read from the system's installed Adwaita theme. Where a file is absent
      // the result is empty, and ThemeIcon() passes that on as a null icon.
      QFile f(QString("/usr/share/icons/Adwaita/scalable/%1/%2.svg").arg(QString(folder), n));
      if (f.open(QIODevice::ReadOnly)) return f.readAll();
    }
  }
  return {};
}

}  // namespace

// A fixed colour is wrapped as a function that always returns it, so both overloads share one
// engine. An invalid colour becomes an empty Tint, which leaves the SVG untinted.
QIcon SvgIcon(const QByteArray& svg, const QColor& tint) {
  if (!tint.isValid()) return SvgIcon(svg, Tint());
  return SvgIcon(svg, [tint] { return tint; });
}

QIcon SvgIcon(const QByteArray& svg, Tint tint) {
  // A throwaway renderer checks the document once, here. Text that does not parse gives a null
  // icon, which callers can test for, instead of an icon that draws nothing.
  if (!QSvgRenderer(svg).isValid()) return QIcon();
  // The QIcon takes ownership of the engine and deletes it.
  return QIcon(new svgEngine(svg, std::move(tint)));
}

QIcon ThemeIcon(std::string_view name, const QColor& tint) {
  QByteArray svg = themeIconSvg(name);
  return svg.isEmpty() ? QIcon() : SvgIcon(svg, tint);
}

// The file is read once, now; just the colour is asked again later. A change of theme therefore
// recolours the icon but never swaps its drawing.
QIcon ThemeIcon(std::string_view name, Tint tint) {
  QByteArray svg = themeIconSvg(name);
  return svg.isEmpty() ? QIcon() : SvgIcon(svg, std::move(tint));
}

Tint ThemeTint(std::string_view colorName) {
  // The name is copied into the function, since the string_view may point at text that is gone by
  // the time an icon is drawn. The application is looked up on each call too: with none running,
  // "foreground" gives the light default (86, 86, 86), and later calls use the application's
  // colour.
  return [name = std::string(colorName)] {
    if (App* app = App::Current()) return app->Color(name);
    return DefaultTheme()->Color(name, Variant::Light);
  };
}

// The colour comes from the running application and not from the theme whose Icon() was called,
// because ThemeTint() asks App::Current().
QIcon TintedIcon(std::string_view name, std::string_view colorName) {
  return ThemeIcon(name, ThemeTint(colorName));
}

// Converts toolkit units to points: the text size 14 gives 10.5, the heading size 24 gives 18.
double PointSize(float units) { return units * 0.75; }

QFont TextFont(const Theme& theme) {
  QFont f = theme.Font(TextStyle{});
  // The theme's "text" size must be above 0, since QFont refuses a point size of 0 or less and
  // would keep the one it had.
  f.setPointSizeF(PointSize(theme.Size("text")));
  return f;
}

// Carries the theme to what Qt draws from palette roles, while StyleSheet() covers the widgets it
// names. Both read the same colour names, so a change to one usually needs a look at the other.
// Roles not set here stay as a new QPalette has them.
QPalette Palette(const Theme& t, Variant v) {
  QPalette p;
  auto c = [&](const char* name) { return t.Color(name, v); };
  QColor bg = c("background"), fg = c("foreground");
  // Both groups get the same colours, so a window does not change its look when it loses the
  // focus.
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    p.setColor(group, QPalette::Window, bg);
    p.setColor(group, QPalette::WindowText, fg);
    p.setColor(group, QPalette::Base, c("inputBackground"));
    // The hover colour is translucent, so it is flattened on the background to give a solid row
    // colour: in the dark variant white at alpha 15 on (23, 23, 24) gives (37, 37, 38).
    p.setColor(group, QPalette::AlternateBase, over(c("hover"), bg));
    p.setColor(group, QPalette::Text, fg);
    // The default button colours are opaque and pass through unchanged; the blend matters for a
    // theme whose button colour is translucent.
    p.setColor(group, QPalette::Button, over(c("button"), bg));
    p.setColor(group, QPalette::ButtonText, fg);
    p.setColor(group, QPalette::BrightText, c("foregroundOnPrimary"));
    p.setColor(group, QPalette::Highlight, c("primary"));
    p.setColor(group, QPalette::HighlightedText, c("foregroundOnPrimary"));
    p.setColor(group, QPalette::Link, c("hyperlink"));
    p.setColor(group, QPalette::PlaceholderText, c("disabled"));
    p.setColor(group, QPalette::ToolTipBase, c("menuBackground"));
    p.setColor(group, QPalette::ToolTipText, fg);
    p.setColor(group, QPalette::Light, over(c("hover"), bg));
    p.setColor(group, QPalette::Mid, c("separator"));
    p.setColor(group, QPalette::Dark, c("shadow"));
  }
  p.setColor(QPalette::Disabled, QPalette::Window, bg);
  // Disabled text of every kind gets one colour, while the fills below keep their enabled colours,
  // so a disabled control is told by its text.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    p.setColor(QPalette::Disabled, role, c("disabled"));
  }
  p.setColor(QPalette::Disabled, QPalette::Base, c("inputBackground"));
  p.setColor(QPalette::Disabled, QPalette::Button, over(c("button"), bg));
  return p;
}

// Appends blocks of rules to one string. The order of the blocks counts, because of two rules with
// equal weight the later one wins. Each block fills its %1 to %9 in a single arg() call, so a
// value is never scanned for markers itself; a value added to a block must match the numbering.
QString StyleSheet(const Theme& t, Variant v) {
  auto c = [&](const char* name) { return rgba(t.Color(name, v)); };
  // Sizes are rounded to whole pixels, so 2.5 becomes "3".
  auto px = [&](const char* name) { return QString::number(std::lround(t.Size(name))); };
  QColor bg = t.Color("background", v);
  QColor primary = t.Color("primary", v);
  QString inner = px("innerPadding");
  // Doubled before rounding, which keeps it closest to the theme: 3.3 gives 7, where doubling the
  // rounded 3 would give 6.
  QString pad2 = QString::number(std::lround(t.Size("innerPadding") * 2));
  QString radius = px("inputRadius");
  QString s;
  // text-align gives every button the style sheet's own label, which keeps an icon and its text
  // together and mirrors them as one group in right-to-left; without it Qt's common label puts
  // the text at the far edge there (its right alignment is flipped a second time by the painter).
  s += QString(
           "QPushButton { background-color: %1; color: %2; border: none; border-radius: %3px;"
           " padding: %4px %5px; text-align: center; }\n"
           "QPushButton:hover { background-color: %6; }\n"
           "QPushButton:pressed { background-color: %7; }\n"
           "QPushButton:disabled { color: %8; }\n"
           "QPushButton:focus { outline: none; }\n")
           .arg(c("button"), c("foreground"), radius, inner, pad2,
                rgba(over(t.Color("hover", v), over(t.Color("button", v), bg))), c("pressed"),
                c("disabled"));
  // An attribute selector weighs as much as :hover or :pressed, so this block must come after the
  // plain button rules to win over them. It also means that a danger button keeps its error colour
  // under the pointer, having no hover rule here. Radius and padding still come from the plain
  // rule. lighter(112) raises the brightness by 12 percent; for the default blue, 246 × 1.12
  // passes 255, so Qt caps it and lowers the saturation instead.
  s += QString(
           "QPushButton[importance=\"high\"] { background-color: %1; color: %2; }\n"
           "QPushButton[importance=\"high\"]:hover { background-color: %3; }\n"
           "QPushButton[importance=\"high\"]:disabled { background-color: %4; color: %5; }\n"
           "QPushButton[importance=\"low\"] { background-color: transparent; }\n"
           "QPushButton[importance=\"low\"]:hover { background-color: %6; }\n"
           "QPushButton[importance=\"low\"]:pressed { background-color: %7; }\n"
           "QPushButton[importance=\"danger\"] { background-color: %8; color: %9; }\n")
           .arg(c("primary"), c("foregroundOnPrimary"), rgba(primary.lighter(112)), c("button"),
                c("disabled"), c("hover"), c("pressed"), c("error"), c("foregroundOnError"));
  // No state rules here either, so these two keep their fill when hovered or pressed, by the same
  // order of rules.
  s += QString(
           "QPushButton[importance=\"warning\"] { background-color: %1; color: %2; }\n"
           "QPushButton[importance=\"success\"] { background-color: %3; color: %4; }\n")
           .arg(c("warning"), c("foregroundOnPrimary"), c("success"), c("foregroundOnPrimary"));
  // Plain labels only: the toolkit's fixed-colour texts (Text) carry their colour in their palette.
  s += QString(".QLabel { color: %1; }\n").arg(c("foreground"));
  // The attribute gives these rules more weight than the plain label rule above, and without the
  // leading dot they reach subclasses of QLabel as well.
  s += QString(
           "QLabel[importance=\"low\"] { color: %1; }\n"
           "QLabel[importance=\"high\"] { color: %2; }\n"
           "QLabel[importance=\"danger\"] { color: %3; }\n"
           "QLabel[importance=\"warning\"] { color: %4; }\n"
           "QLabel[importance=\"success\"] { color: %5; }\n")
           .arg(c("disabled"), c("primary"), c("error"), c("warning"), c("success"));
  // Focus changes the colour of the border and not its width, so the text does not shift when a
  // field gains the focus.
  s += QString(
           "QLineEdit, QPlainTextEdit, QTextEdit { background-color: %1; color: %2;"
           " border: %3px solid %4; border-radius: %5px; padding: %6px;"
           " selection-background-color: %7; }\n"
           "QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus { border-color: %8; }\n")
           .arg(c("inputBackground"), c("foreground"), px("inputBorder"), c("inputBorder"), radius,
                inner, c("selection"), c("primary"));
  // The drop-down list is a view of its own inside the combo box, hence the descendant selector;
  // it takes the menu's background so that it reads as a popup.
  s +=
      QString(
          "QComboBox { background-color: %1; color: %2; border: %3px solid %4; border-radius: %5px;"
          " padding: %6px %7px; }\n"
          "QComboBox QAbstractItemView { background-color: %8; color: %2;"
          " selection-background-color: %9; }\n")
          .arg(c("inputBackground"), c("foreground"), px("inputBorder"), c("inputBorder"), radius,
               inner, pad2, c("menuBackground"), c("selection"));
  // A radius of 4px on a bar 8px wide gives the handle round ends, and the 24px minimum keeps it
  // large enough to grab in a very long page. The zero-sized line parts remove the arrow buttons.
  s +=
      QString(
          "QCheckBox { color: %1; spacing: %2px; }\n"
          "QCheckBox:disabled { color: %3; }\n"
          "QScrollArea { background: transparent; border: none; }\n"
          "QScrollBar:vertical { background: transparent; width: 8px; margin: 0; }\n"
          "QScrollBar::handle:vertical { background: %4; border-radius: 4px; min-height: 24px; }\n"
          "QScrollBar:horizontal { background: transparent; height: 8px; margin: 0; }\n"
          "QScrollBar::handle:horizontal { background: %4; border-radius: 4px; min-width: 24px; }\n"
          "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }\n"
          "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }\n")
          .arg(c("foreground"), inner, c("disabled"), c("separator"));
  // The check box's own box, so that an unchecked one shows on any card: a border of the text's
  // colour, half covering, around the input colour; checked, the primary colour with a white
  // tick. Hover and keyboard focus colour the border.
  auto faded = [&](const char* name, double alpha) {
    // The alpha is replaced and not scaled: 0.55 gives 140 of 255 whatever alpha the theme's
    // colour had.
    QColor col = t.Color(name, v);
    col.setAlphaF(float(alpha));
    return rgba(col);
  };
  // The box measures 16px in all, 14 plus a border of 1 on either side. The rule for checked and
  // disabled names two states, so it outweighs the one for checked alone and a disabled tick loses
  // the primary colour. The tick is read from the program's Qt resources.
  s += QString(
           "QCheckBox::indicator { width: 14px; height: 14px; border: 1px solid %1;"
           " border-radius: 4px; background-color: %2; }\n"
           "QCheckBox::indicator:hover, QCheckBox::indicator:focus { border-color: %3; }\n"
           "QCheckBox::indicator:checked { background-color: %3; border-color: %3;"
           " image: url(:/kit/check-mark.svg); }\n"
           "QCheckBox::indicator:disabled { border-color: %4; background-color: transparent; }\n"
           "QCheckBox::indicator:checked:disabled { background-color: %4; border-color: %4; }\n")
           .arg(faded("foreground", 0.55), c("inputBackground"), c("primary"),
                faded("foreground", 0.25));
  // The tooltip shares the menu's background and text colour, the same pair that Palette() sets
  // for the tooltip roles.
  s +=
      QString(
          "QMenu { background-color: %1; color: %2; border: 1px solid %3; padding: 4px; }\n"
          "QMenu::item { padding: 5px 18px; border-radius: 4px; }\n"
          "QMenu::item:selected { background-color: %4; }\n"
          "QMenu::item:disabled { color: %5; }\n"
          "QMenu::separator { height: 1px; background: %3; margin: 4px 8px; }\n"
          "QToolTip { background-color: %1; color: %2; border: 1px solid %3; }\n")
          .arg(c("menuBackground"), c("foreground"), c("separator"), c("selection"), c("disabled"));
  return s;
}

ThemeScope::ThemeScope(QWidget* content, std::shared_ptr<const Theme> theme)
    : theme_(std::move(theme)), content_(content) {
  // The layout is installed before the content is added, so that the content becomes a child of
  // this scope and ThemeOf() finds the scope on its way up. Null content leaves an empty scope.
  auto* l = new StackLayout;
  setLayout(l);
  if (content) l->addWidget(content);
  Refresh();
  if (App* app = App::Current()) {
    // With `this` as context the connection ends with the scope, so Refresh() is not called on a
    // deleted widget. A scope made before any application exists gets no connection and keeps its
    // first look.
    QObject::connect(app, &App::settingsChanged, this, [this] { Refresh(); });
  }
}

// Works everything out afresh, so it can be called at any time and any number of times. The theme
// must not be null. The variant is the system's, or light with no application.
void ThemeScope::Refresh() {
  App* app = App::Current();
  Variant v = app ? app->SystemVariant() : Variant::Light;
  setPalette(Palette(*theme_, v));
  setFont(TextFont(*theme_));
  // While sheets are held, the palette and font above still apply at once; just the style sheet
  // waits, as setting one makes Qt restyle the whole tree beneath.
  if (app && app->StyleSheetsHeld()) {
    // The sheet comes with the application's release, once the tree is in place.
    if (!sheetHeld_) {
      // Asked for once per hold: if the settings change three times meanwhile, the flag lets just
      // the first call register.
      app->WhenReleased(this, App::Held::Sheet, [this] { Refresh(); });
    }
    sheetHeld_ = true;
  } else {
    // Clearing the flag lets a later hold register again.
    sheetHeld_ = false;
    setStyleSheet(StyleSheet(*theme_, v));
  }
  update();
}

// The scope is returned without a parent, so the caller has to place it in a widget tree or delete
// it.
ThemeScope* Override(QWidget* content, std::shared_ptr<const Theme> theme) {
  return new ThemeScope(content, std::move(theme));
}

std::shared_ptr<const Theme> ThemeOf(const QWidget* w) {
  // The walk starts at the widget itself and the nearest scope wins, so overrides can be nested. A
  // null widget skips the loop and gets the application's theme, or the default one with no
  // application.
  for (const QWidget* p = w; p; p = p->parentWidget()) {
    if (auto* s = dynamic_cast<const ThemeScope*>(p)) return s->theme();
  }
  if (App* app = App::Current()) return app->CurrentTheme();
  return DefaultTheme();
}

}  // namespace kit
