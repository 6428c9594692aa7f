// The interface's toolkit layer: the few words every page is written in, mapped onto Qt Widgets
// once.
//
//   containers   Stack, VBox, HBox, Grid, Border, Center, Inset, Padded, VScroll, HScroll
//   layouts      Layout: a QLayout whose subclass gives a minimum size and a placement over its
//                visible items' minimum sizes; placement is mirrored for right-to-left through
//                QStyle::visualRect
//   objects      Rect, Circle, Image, Raster, Text (fixed colour), Label (theme colours),
//                Button, Check, Select, Entry
//   importance   SetImportance: a styled property ("medium", "high", "low", "danger",
//                "warning", "success") the style sheet reads
//   theme        Theme: colours, fonts, icons and sizes by name; App::SetTheme installs it as
//                the application's palette, font and style sheet; ThemeScope gives a subtree
//                its own theme
//   dialogs      ShowCustomConfirm, ShowConfirm, ShowInformation: overlays drawn inside the
//                window (OverlayShown tells whether one is open)
//   store        Preferences: a QSettings file, 0600 in a 0700 folder after every write
//   menu bar     Tray: the system-tray item (QSystemTrayIcon), or a fake
//   threads      DoOnMain posts to the UI thread; DoOnMainAndWait waits for the closure and
//                returns false, never having run it, when the event loop ends or the context
//                is cancelled first
//
// Every text goes in as plain text (Qt::PlainText); nothing here reads markup.
// Everything except DoOnMain and DoOnMainAndWait is used on the UI thread only.
#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QPointer>
#include <QScrollArea>
#include <QWidget>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QDBusConnection;

#include "base/context.h"

class QApplication;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QSettings;

namespace kit {

// ---- theme ----

// The light or dark variant, numbered as the product's documents number them.
enum class Variant { Dark = 0, Light = 1 };

enum class Importance { Medium, High, Low, Danger, Warning, Success };
const char* ImportanceName(Importance i);

// What a text looks like; the zero value is plain text.
struct TextStyle {
  bool bold = false;
  bool italic = false;
  bool monospace = false;
  bool symbol = false;
  int tabWidth = 0;
  bool underline = false;
  bool strikethrough = false;
  bool plain() const {
    return !bold && !italic && !monospace && !symbol && tabWidth == 0 && !underline &&
           !strikethrough;
  }
};

// Colours, fonts, icons and sizes by name. Names not known to a theme go to DefaultTheme().
class Theme {
 public:
  virtual ~Theme() = default;
  virtual QColor Color(std::string_view name, Variant v) const = 0;
  // The font family and weight for a style; the size is the caller's (Size("text") and so on).
  virtual QFont Font(const TextStyle& style) const = 0;
  virtual QIcon Icon(std::string_view name) const = 0;
  virtual float Size(std::string_view name) const = 0;
};

// The toolkit's own theme: its colours per variant, the system font, theme icons by name and
// the default sizes.
std::shared_ptr<const Theme> DefaultTheme();

// A colour from "#rrggbb" (or "#rrggbbaa"); invalid text gives an invalid colour.
QColor Hex(std::string_view text);

// An icon's colour, asked each time the icon is drawn (an invalid colour: drawn as it is).
using Tint = std::function<QColor()>;
// The application theme's colour of that name at the time it is asked (for the variant then in
// force): an icon in this tint follows a change of theme or of light and dark.
Tint ThemeTint(std::string_view colorName);

// A named theme icon (the toolkit's names: "contentCopy", "confirm", "settings", ...) drawn
// from the Adwaita icon theme, tinted in the colour. An unknown name gives an empty icon.
QIcon ThemeIcon(std::string_view name, const QColor& tint);
QIcon ThemeIcon(std::string_view name, Tint tint);
// A named theme icon in the application theme's colour of that name, as it is when drawn.
// Theme::Icon of the toolkit's theme is TintedIcon(name, "foreground").
QIcon TintedIcon(std::string_view name, std::string_view colorName);

// An SVG document drawn as an icon; with a valid tint the drawing takes that colour (a
// theme-coloured resource). Invalid SVG gives an empty icon.
QIcon SvgIcon(const QByteArray& svg, const QColor& tint = QColor());
QIcon SvgIcon(const QByteArray& svg, Tint tint);

// ---- the application ----

class Preferences;
class Tray;

// The one toolkit application: the QApplication, its installed theme, the system's variant,
// the settings listeners, the preference store and the menu-bar item.
class App : public QObject {
  Q_OBJECT
 public:
  // The QApplication must exist. id is the application identifier; the preference store lives
  // at prefsPath (PreferencesPath(id) when empty).
  App(QApplication* qapp, std::string id, std::string prefsPath = {});
  ~App() override;
  static App* Current();

  const std::string& ID() const { return id_; }
  QApplication* qapp() const { return qapp_; }

  std::shared_ptr<const Theme> CurrentTheme() const { return theme_; }
  // Installs the theme (palette, font, style sheet) and notifies the settings listeners.
  void SetTheme(std::shared_ptr<const Theme> theme);
  // The system's light or dark variant (the desktop portal's colour scheme; light without).
  Variant SystemVariant() const { return systemVariant_; }
  // Sets the system's variant, as the portal watch does; a change re-installs the theme and
  // notifies the listeners.
  void SetSystemVariant(Variant v);
  // Reads the desktop portal's colour scheme and follows its changes. Without a session bus
  // or a portal the variant stays light. The bus is reached on a worker; the answer comes
  // through the event loop.
  void WatchSystemAppearance();
  // The variant a widget is painted with: the installed theme decides through Color; this is
  // the variant passed to it.
  QColor Color(std::string_view name) const { return theme_->Color(name, systemVariant_); }
  float Size(std::string_view name) const { return theme_->Size(name); }

  // Called on the UI thread after each theme install, system variant change and scale change.
  // Returns an id for RemoveSettingsListener.
  int AddSettingsListener(std::function<void()> f);
  void RemoveSettingsListener(int id);
  // Runs the listeners now (scale changes, tests).
  void NotifySettings();

  Preferences& Prefs() { return *prefs_; }

  // The menu-bar item; a real QSystemTrayIcon unless a test set another.
  Tray& SystemTray();
  void SetTray(std::unique_ptr<Tray> tray);

  // Whether the toolkit runs its animations (tests and the screens tool switch them off).
  bool AnimationsEnabled() const { return animations_; }
  void SetAnimationsEnabled(bool on) { animations_ = on; }

  // Run once when the event loop has started (cleared when run; SetStarted(nullptr) clears).
  void SetStarted(std::function<void()> f);

  // Holds the style sheets back while a window's widgets are built: the application's sheet
  // (a theme installed meanwhile included) and every ThemeScope's. The containers take in
  // children that are made already, and under a style sheet each such move polishes the moved
  // subtree again and parses each scope's sheet anew, at every level of the tree. Scrolls made
  // meanwhile take their content in at the release too (taking it in works out its size, which
  // styles it). Released: the application's sheet first, then the scopes' (each parsed once),
  // then the scrolls' contents. Holds nest; the last release sets the sheets.
  void HoldStyleSheets();
  void ReleaseStyleSheets();
  bool StyleSheetsHeld() const { return held_ > 0; }
  // While held, runs f at the release if owner is still there (sheets before placements);
  // otherwise runs it now.
  enum class Held { Sheet, Placement };
  void WhenReleased(QObject* owner, Held phase, std::function<void()> f);

 signals:
  void settingsChanged();

 private:
  void install();
  void watchPortal(QDBusConnection bus);
  QApplication* qapp_;
  std::string id_;
  std::shared_ptr<const Theme> theme_;
  Variant systemVariant_ = Variant::Light;
  std::vector<std::pair<int, std::function<void()>>> listeners_;
  int nextListener_ = 1;
  std::unique_ptr<Preferences> prefs_;
  std::unique_ptr<Tray> tray_;
  bool animations_ = true;
  std::function<void()> started_;
  int held_ = 0;
  struct heldWork {
    QPointer<QObject> owner;
    Held phase;
    std::function<void()> f;
  };
  std::vector<heldWork> heldWork_;
};

// The style sheet a theme gives for a variant (used by App and ThemeScope).
QString StyleSheet(const Theme& theme, Variant v);
// The palette a theme gives for a variant.
QPalette Palette(const Theme& theme, Variant v);
// The plain font of a theme at its "text" size.
QFont TextFont(const Theme& theme);
// Point size for a size in device-independent units (1 unit = 1 pixel at 96 dpi).
double PointSize(float units);

// A subtree with its own theme: its palette, font and style sheet come from that theme, and it
// repaints itself whenever the application's settings change. ThemeOf finds the nearest.
class ThemeScope : public QWidget {
 public:
  ThemeScope(QWidget* content, std::shared_ptr<const Theme> theme);
  std::shared_ptr<const Theme> theme() const { return theme_; }
  QWidget* content() const { return content_; }
  void Refresh();

 private:
  std::shared_ptr<const Theme> theme_;
  QWidget* content_;
  bool sheetHeld_ = false;  // waiting for the application's release
};
ThemeScope* Override(QWidget* content, std::shared_ptr<const Theme> theme);
// The theme that paints a widget: its nearest ThemeScope's, else the application's.
std::shared_ptr<const Theme> ThemeOf(const QWidget* w);

// ---- layouts ----

// A layout written as two rules over the container's visible items: the minimum size from
// their minimum sizes, and the placement of each inside the container's rectangle (in
// left-to-right coordinates; right-to-left containers mirror the result).
class Layout : public QLayout {
 public:
  explicit Layout(QWidget* parent = nullptr);
  ~Layout() override;

  void addItem(QLayoutItem* item) override;
  int count() const override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  void setGeometry(const QRect& r) override;
  Qt::Orientations expandingDirections() const override { return Qt::Horizontal | Qt::Vertical; }
  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;
  // Forgets the sizes worked out since the last change of an object.
  void invalidate() override;

  // The widgets in order (hidden ones included).
  std::vector<QWidget*> widgets() const;

 protected:
  struct Item {
    QWidget* widget;
    QSize min;  // the widget's minimum size
    // The height the widget needs at a width (its minimum height unless it wraps text).
    int heightAt(int width) const;
  };
  // The visible items.
  std::vector<Item> visibleItems() const;
  virtual QSize minimum(const std::vector<Item>& items) const = 0;
  // Places items in (0, 0, size); out has one rectangle per item.
  virtual void place(QSize size, const std::vector<Item>& items, std::vector<QRect>& out) const = 0;
  // The height the layout needs at a width; the minimum height unless overridden.
  virtual int heightAtWidth(int width, const std::vector<Item>& items) const;

 private:
  std::vector<QLayoutItem*> items_;
  mutable std::optional<QSize> min_;
  mutable std::optional<std::pair<int, int>> hfw_;  // width, height
};

// Whether an object was hidden (hide(), setVisible(false)): layouts leave it out. A widget that
// is merely not shown yet counts as visible.
bool Hidden(const QWidget* w);

// Shows a widget placed in a parent: at once when the parent is on screen or the widget was
// hidden, else it comes up with its parent. (show() styles the whole subtree there and then,
// which under held style sheets is done again at their release.)
void ShowInParent(QWidget* w);

// The minimum size of a widget as layouts here see it (size policy and minimum size applied).
QSize MinSize(const QWidget* w);

// A container whose layout is the given one, holding the widgets in order.
QWidget* Container(Layout* layout, std::initializer_list<QWidget*> children);
QWidget* Container(Layout* layout, const std::vector<QWidget*>& children);

// Every item fills the whole container; later items lie on top.
class StackLayout : public Layout {
 protected:
  QSize minimum(const std::vector<Item>& items) const override;
  void place(QSize size, const std::vector<Item>& items, std::vector<QRect>& out) const override;
  int heightAtWidth(int width, const std::vector<Item>& items) const override;
};

// A vertical (or horizontal) box: items at their minimum height (width), stretched across,
// separated by gap; gap < 0 means the theme's "padding".
class BoxLayout : public Layout {
 public:
  BoxLayout(bool vertical, float gap) : vertical_(vertical), gap_(gap) {}

 protected:
  QSize minimum(const std::vector<Item>& items) const override;
  void place(QSize size, const std::vector<Item>& items, std::vector<QRect>& out) const override;
  int heightAtWidth(int width, const std::vector<Item>& items) const override;

 private:
  int gap() const;
  bool vertical_;
  float gap_;
};

// Equal columns, rows as high as their highest item, the theme's padding between cells.
class GridLayout : public Layout {
 public:
  explicit GridLayout(int columns) : columns_(columns < 1 ? 1 : columns) {}

 protected:
  QSize minimum(const std::vector<Item>& items) const override;
  void place(QSize size, const std::vector<Item>& items, std::vector<QRect>& out) const override;

 private:
  int columns_;
};

// Top, bottom, left and right items at their minimum extents and the centre item filling the
// rest, with the theme's padding between them. Any of the four may be absent.
class BorderLayout : public Layout {
 public:
  BorderLayout(QWidget* top, QWidget* bottom, QWidget* left, QWidget* right)
      : top_(top), bottom_(bottom), left_(left), right_(right) {}

 protected:
  QSize minimum(const std::vector<Item>& items) const override;
  void place(QSize size, const std::vector<Item>& items, std::vector<QRect>& out) const override;
  int heightAtWidth(int width, const std::vector<Item>& items) const override;

 private:
  QWidget *top_, *bottom_, *left_, *right_;
};

// Every item at its minimum size, centred.
class CenterLayout : public Layout {
 protected:
  QSize minimum(const std::vector<Item>& items) const override;
  void place(QSize size, const std::vector<Item>& items, std::vector<QRect>& out) const override;
};

// Every item inset by its own padding on each side.
class InsetLayout : public Layout {
 public:
  InsetLayout(float top, float bottom, float left, float right)
      : top_(top), bottom_(bottom), left_(left), right_(right) {}

 protected:
  QSize minimum(const std::vector<Item>& items) const override;
  void place(QSize size, const std::vector<Item>& items, std::vector<QRect>& out) const override;
  int heightAtWidth(int width, const std::vector<Item>& items) const override;

 private:
  float top_, bottom_, left_, right_;
};

QWidget* Stack(std::initializer_list<QWidget*> children);
QWidget* VBox(std::initializer_list<QWidget*> children, float gap = -1);
QWidget* VBox(const std::vector<QWidget*>& children, float gap = -1);
QWidget* HBox(std::initializer_list<QWidget*> children, float gap = -1);
QWidget* HBox(const std::vector<QWidget*>& children, float gap = -1);
QWidget* Grid(int columns, std::initializer_list<QWidget*> children);
QWidget* Grid(int columns, const std::vector<QWidget*>& children);
// nullptr for an absent side.
QWidget* Border(QWidget* top, QWidget* bottom, QWidget* left, QWidget* right, QWidget* center);
QWidget* Center(QWidget* child);
QWidget* Inset(QWidget* child, float top, float bottom, float left, float right);
// The theme's "padding" on every side.
QWidget* Padded(QWidget* child);

// A scroll that moves one way only; its minimum size is the content's across the other way.
class Scroll : public QScrollArea {
 public:
  Scroll(QWidget* content, bool vertical);
  QWidget* content() const { return widget() ? widget() : pending_.data(); }
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;
  void ScrollToTop();
  bool vertical() const { return vertical_; }

 private:
  void place(QWidget* content);
  bool vertical_;
  QPointer<QWidget> pending_;  // taken in when the application's style sheets are released
};
Scroll* VScroll(QWidget* content);
Scroll* HScroll(QWidget* content);

// ---- objects ----

// A rounded rectangle (fill, optional stroke) with a minimum size. Lets the mouse through.
class Rect : public QWidget {
 public:
  explicit Rect(QColor fill = Qt::transparent, float radius = 0, QSize min = {});
  void SetFill(QColor c) {
    fill_ = c;
    update();
  }
  void SetStroke(QColor c, float width) {
    stroke_ = c;
    strokeWidth_ = width;
    update();
  }
  void SetRadius(float r) {
    radius_ = r;
    update();
  }
  QColor fill() const { return fill_; }
  QColor stroke() const { return stroke_; }
  float radius() const { return radius_; }
  QSize minimumSizeHint() const override { return min_; }
  QSize sizeHint() const override { return min_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor fill_, stroke_;
  float strokeWidth_ = 0, radius_ = 0;
  QSize min_;
};

// A one-line plain-text label that cuts its text with an ellipsis at its end when the label is
// narrower than the text; text() keeps the whole. Its width gives way to the layout's
// (QSizePolicy::Ignored); minimum says how narrow it asks to be at least.
class ElidedLabel : public QLabel {
 public:
  enum class Minimum {
    none,      // no width
    label,     // a QLabel's own
    ellipses,  // three ellipses
  };
  explicit ElidedLabel(const QString& text = {}, Minimum minimum = Minimum::none);
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  Minimum minimum_;
};

// A filled circle that fits its area.
class Circle : public QWidget {
 public:
  explicit Circle(QColor fill, QSize min = {});
  void SetFill(QColor c) {
    fill_ = c;
    update();
  }
  QColor fill() const { return fill_; }
  QSize minimumSizeHint() const override { return min_; }
  QSize sizeHint() const override { return min_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor fill_;
  QSize min_;
};

// A picture drawn whole inside its area, keeping its proportions ("contain"), from a raster
// image or an SVG document.
class Image : public QWidget {
 public:
  Image(QImage image, QSizeF min);
  Image(QByteArray svg, QSizeF min);
  void SetImage(QImage image);
  void SetSvg(QByteArray svg);
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override { return minimumSizeHint(); }
  bool isSvg() const { return !svg_.isEmpty(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QImage image_;
  QByteArray svg_;
  QSizeF min_;
};

// A picture computed for the pixel size it is shown at: draw(width, height) in device pixels.
// Recomputed when the size changes or on Refresh.
class Raster : public QWidget {
 public:
  using Draw = std::function<QImage(int w, int h)>;
  Raster(Draw draw, QSize min = {});
  void Refresh();
  QSize minimumSizeHint() const override { return min_; }
  QSize sizeHint() const override { return min_; }
  void SetMinSize(QSize s) {
    min_ = s;
    updateGeometry();
  }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  Draw draw_;
  QSize min_;
  QImage cache_;
};

// A text in a fixed colour, size (units) and weight: the toolkit's canvas text.
QLabel* Text(const std::string& text, QColor color, float size, bool bold = false,
             Qt::Alignment align = Qt::AlignLeading | Qt::AlignVCenter);
void SetTextColor(QLabel* label, QColor color);

struct LabelOptions {
  Importance importance = Importance::Medium;
  bool wrap = false;
  bool bold = false;
  // A theme size name for the text size ("text" when empty).
  std::string size;
  Qt::Alignment align = Qt::AlignLeading | Qt::AlignVCenter;
};
// A label in the theme's colours: medium is the foreground, low the secondary text colour,
// danger, warning and success their colours.
QLabel* Label(const std::string& text, const LabelOptions& o = {});

// Marks a widget's importance for the style sheet and repaints it.
void SetImportance(QWidget* w, Importance i);
Importance ImportanceOf(const QWidget* w);

QPushButton* Button(const std::string& text, const QIcon& icon, std::function<void()> action,
                    Importance importance = Importance::Medium);
// Replaces a button's action.
void SetAction(QPushButton* b, std::function<void()> action);
QCheckBox* Check(const std::string& text, bool checked, std::function<void(bool)> changed);
QComboBox* Select(const std::vector<std::string>& options, int selected,
                  std::function<void(int)> changed);
QLineEdit* Entry(const std::string& placeholder);

// Text of a widget as UTF-8.
std::string Utf8(const QString& s);
QString Q(std::string_view s);

// ---- dialogs ----

// Custom confirmation: a panel over the window with title, content and two buttons; answer is
// called once with true (confirm) or false (dismiss). size: 0 width or height for the content's.
void ShowCustomConfirm(QWidget* window, const std::string& title, const std::string& confirm,
                       const std::string& dismiss, QWidget* content,
                       std::function<void(bool)> answer, QSize size = {});
// A question with the two buttons yes and no.
void ShowConfirm(QWidget* window, const std::string& title, const std::string& message,
                 const std::string& yes, const std::string& no, std::function<void(bool)> answer);
// A message with one button.
void ShowInformation(QWidget* window, const std::string& title, const std::string& message,
                     const std::string& ok);
// A dialog whose buttons the caller makes and acts on (in this order, at the bottom); no button
// closes it by itself. Returns its close action (closing twice does nothing). escape runs on
// the Escape key (empty: the key does nothing); Return presses the focused button.
//
// Every dialog owns the keyboard while it is open: Return confirms (or presses the focused
// button), Escape dismisses, Tab stays among its controls, and no key reaches the window
// behind it.
std::function<void()> ShowDialog(QWidget* window, const std::string& title, QWidget* content,
                                 const std::vector<QPushButton*>& buttons, QSize size = {},
                                 std::function<void()> escape = {});
// Whether a dialog is open over the window.
bool OverlayShown(QWidget* window);
// The open dialog panels over the window, oldest first (tests press their buttons).
std::vector<QWidget*> Overlays(QWidget* window);

// ---- preference store ----

// The toolkit's preference store: keys and values in one settings file. Never-written keys
// read as the default. After every write the file is saved, mode 0600, in a folder of 0700.
// Reads and writes may come from any thread (the host's access tests read it on the engine's
// tasks); one lock orders them.
class Preferences {
 public:
  explicit Preferences(std::string path);
  ~Preferences();
  const std::string& Path() const { return path_; }

  bool Bool(const std::string& key, bool def = false) const;
  int Int(const std::string& key, int def = 0) const;
  double Float(const std::string& key, double def = 0) const;
  std::string String(const std::string& key, const std::string& def = {}) const;
  std::vector<std::string> StringList(const std::string& key) const;
  bool Has(const std::string& key) const;

  void SetBool(const std::string& key, bool v);
  void SetInt(const std::string& key, int v);
  void SetFloat(const std::string& key, double v);
  void SetString(const std::string& key, const std::string& v);
  void SetStringList(const std::string& key, const std::vector<std::string>& v);
  void Remove(const std::string& key);

 private:
  void saved();
  std::string path_;
  mutable std::mutex mu_;
  std::unique_ptr<QSettings> s_;
};

// Where an application's store lives: the user configuration folder, the identifier, then
// "preferences.conf".
std::string PreferencesPath(const std::string& id);

// ---- menu-bar item ----

class Tray {
 public:
  virtual ~Tray() = default;
  // Whether the desktop has a system tray to show the item in.
  virtual bool Available() = 0;
  virtual void SetIcon(const QIcon& icon) = 0;
  virtual void SetMenu(QMenu* menu) = 0;
  // Called on a plain (left) click on the item.
  virtual void SetActivated(std::function<void()> f) = 0;
  virtual void Show() = 0;
  virtual QMenu* menu() const = 0;
  virtual QIcon icon() const = 0;
  // Where the item is on the screen (empty when unknown).
  virtual QRect geometry() const = 0;
  // The text shown when the pointer rests on the item.
  virtual void SetToolTip(const QString& text) { (void)text; }
};
std::unique_ptr<Tray> NewSystemTray();

// ---- the session bus ----

// The session bus the environment names now (DBUS_SESSION_BUS_ADDRESS). Qt's own session-bus
// connection is made once per process; this one follows a new address, so tests that start a
// private bus each get theirs.
QDBusConnection SessionBus();

// ---- threads ----

// Posts f to the UI thread. Dropped when no application exists or its loop has ended.
void DoOnMain(std::function<void()> f);
// Posts f to the UI thread and waits until it has run (true). Returns false, and f never runs,
// when the event loop ends or ctx is cancelled before f starts. On the UI thread f runs at once.
bool DoOnMainAndWait(const base::Context& ctx, std::function<void()> f);
// Marks the loop as ended: pending and later waits return false, later posts are dropped
// (App does it when the loop quits), until ResumeMainLoop.
void EndMainLoop();
// Marks the loop of one App as ended (its destructor): pending waits return false, and later
// waits and posts too while that App is the current one. Once it is gone, the toolkit's loop
// serves posts again (tests run several, one after the other, and some without an App). A
// loop that quit stays ended.
void EndAppLoop(const App* app);
// Undoes EndMainLoop for a new application's loop (App does it when it is made).
void ResumeMainLoop();

}  // namespace kit
