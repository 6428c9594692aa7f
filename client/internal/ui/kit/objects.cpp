// The objects pages are made of: shapes, pictures, texts, buttons and fields.
#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QSvgRenderer>
#include <cmath>

#include "client/internal/ui/kit/kit.h"

namespace kit {

namespace {

// Builds the widgets that pages show: painted shapes and pictures, labels, and controls wired to
// their callbacks at creation. The factory functions return new widgets without a parent, so the
// caller has to put them into one. The painted shapes and pictures let mouse events through to
// what lies beneath. An importance is kept as a named property on the widget, which SetImportance
// writes and ImportanceOf reads. A button's action lives in a child object found by name, so
// SetAction can swap it without touching the click connection.
QSize ceilSize(QSizeF s) {
  return {static_cast<int>(std::ceil(s.width() - 1e-6)),
          static_cast<int>(std::ceil(s.height() - 1e-6))};
}

// A push button whose label is painted in its own direction. The painter otherwise takes the
// application's, and the style sheet's label aligns its text by the painter: a button whose
// direction differs from the application's would get its text on the wrong side of its icon.
class button : public QPushButton {
 public:
  using QPushButton::QPushButton;

 protected:
  void paintEvent(QPaintEvent*) override {
    QStylePainter p(this);
    p.setLayoutDirection(layoutDirection());
    QStyleOptionButton o;
    initStyleOption(&o);
    p.drawControl(QStyle::CE_PushButton, o);
  }
};

// A button's action, replaceable.
class actionSlot : public QObject {
 public:
  explicit actionSlot(QPushButton* b) : QObject(b) {
    // The slot is a child of the button and also the connection's context, so both end with the
    // button.
    QObject::connect(b, &QPushButton::clicked, this, [this] {
      // Assigning f_ while it runs would destroy the closure in mid-call; the copy keeps its
      // captures alive until it returns.
      auto f = f_;  // the action may replace itself
      if (f) f();
    });
  }
  std::function<void()> f_;
};

QString css(const QColor& c) {
  return QString("color: rgba(%1, %2, %3, %4);")
      .arg(c.red())
      .arg(c.green())
      .arg(c.blue())
      .arg(c.alpha());
}

}  // namespace

std::string Utf8(const QString& s) { return s.toStdString(); }
QString Q(std::string_view s) {
  // The length is passed on, so the view needs no terminating zero.
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

const char* ImportanceName(Importance i) {
  switch (i) {
    case Importance::Medium:
      return "medium";
    case Importance::High:
      return "high";
    case Importance::Low:
      return "low";
    case Importance::Danger:
      return "danger";
    case Importance::Warning:
      return "warning";
    case Importance::Success:
      return "success";
  }
  // Reached only by a value outside the enum, which then counts as Medium.
  return "medium";
}

void SetImportance(QWidget* w, Importance i) {
  if (!w) return;
  w->setProperty("importance", ImportanceName(i));
  // Qt does not match style sheet rules again when a property changes. Taking the style off and
  // putting it back makes rules that select on importance apply.
  w->style()->unpolish(w);
  w->style()->polish(w);
  w->update();
}

Importance ImportanceOf(const QWidget* w) {
  QString s = w ? w->property("importance").toString() : QString();
  // Medium is left out because it is the fallback: a null widget, an unset property and an unknown
  // name all end there.
  for (Importance i : {Importance::High, Importance::Low, Importance::Danger, Importance::Warning,
                       Importance::Success}) {
    if (s == ImportanceName(i)) return i;
  }
  return Importance::Medium;
}

// ---- shapes ----

Rect::Rect(QColor fill, float radius, QSize min) : fill_(fill), radius_(radius), min_(min) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  // Without a minimum a Rect is mere background: Ignored makes MinSize count it as 0. A valid
  // minimum switches to Preferred, so that its size hints count.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  if (min.isValid()) setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void Rect::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QRectF r = QRectF(rect());
  if (strokeWidth_ > 0 && stroke_.alpha() > 0) {
    // A pen is centred on the outline, so half of it would fall outside the widget and be cut off.
    // A stroke of 2 on 100x40 draws the outline at 1,1 with 98x38.
    double h = strokeWidth_ / 2.0;
    r.adjust(h, h, -h, -h);
    p.setPen(QPen(stroke_, strokeWidth_));
  } else {
    p.setPen(Qt::NoPen);
  }
  p.setBrush(fill_);
  // At most half the shorter side: a radius of 999 on 80x24 without a stroke becomes 12, which
  // gives a pill.
  double rad = std::min<double>(radius_, std::min(r.width(), r.height()) / 2);
  if (rad > 0) {
    p.drawRoundedRect(r, rad, rad);
  } else {
    p.drawRect(r);
  }
}

Circle::Circle(QColor fill, QSize min) : fill_(fill), min_(min) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Circle::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(fill_);
  // The largest circle that fits, centred: in 40x24 it is 24 across and starts at x 8.
  double d = std::min(width(), height());
  p.drawEllipse(QRectF((width() - d) / 2, (height() - d) / 2, d, d));
}

// ---- pictures ----

Image::Image(QImage image, QSizeF min) : image_(std::move(image)), min_(min) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

Image::Image(QByteArray svg, QSizeF min) : svg_(std::move(svg)), min_(min) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Image::SetImage(QImage image) {
  image_ = std::move(image);
  // A picture has one source at a time. paintEvent prefers svg_ when it is not empty, so old SVG
  // data would hide the new image.
  svg_.clear();
  update();
}

void Image::SetSvg(QByteArray svg) {
  svg_ = std::move(svg);
  image_ = QImage();
  update();
}

// Rounds up so the picture is not cut short: 24.2 becomes 25. The small slack keeps a float error
// such as 24.0000001 at 24.
QSize Image::minimumSizeHint() const { return ceilSize(min_); }

void Image::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  QSizeF natural;
  QSvgRenderer renderer;
  if (!svg_.isEmpty()) {
    // The SVG is parsed and drawn at each paint, so it stays sharp at any size. Data that does not
    // load paints nothing.
    if (!renderer.load(svg_)) return;
    natural = renderer.viewBoxF().size();
  } else {
    if (image_.isNull()) return;
    natural = image_.size();
  }
  // Without a width or a height there is no ratio to keep.
  if (natural.isEmpty()) return;
  // The picture fills one direction and is centred in the other: 200x100 in a 50x50 widget becomes
  // 50x25 at y 12.5.
  QSizeF fit = natural.scaled(QSizeF(size()), Qt::KeepAspectRatio);
  QRectF target((width() - fit.width()) / 2, (height() - fit.height()) / 2, fit.width(),
                fit.height());
  if (!svg_.isEmpty()) {
    renderer.render(&p, target);
  } else {
    p.drawImage(target, image_);
  }
}

Raster::Raster(Draw draw, QSize min) : draw_(std::move(draw)), min_(min) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Raster::Refresh() {
  // paintEvent looks only at the size, so this has to be called when what draw_ would paint has
  // changed.
  cache_ = QImage();
  update();
}

void Raster::paintEvent(QPaintEvent*) {
  double dpr = devicePixelRatioF();
  // The drawing is made in device pixels: 100x40 at a ratio of 1.5 asks for 150x60.
  int w = static_cast<int>(std::lround(width() * dpr)),
      h = static_cast<int>(std::lround(height() * dpr));
  if (w <= 0 || h <= 0 || !draw_) return;
  // draw_ must return exactly w by h; an image of another size never matches and would be drawn
  // again at each paint.
  if (cache_.isNull() || cache_.width() != w || cache_.height() != h) {
    cache_ = draw_(w, h);
    cache_.setDevicePixelRatio(dpr);
  }
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(QRectF(0, 0, width(), height()), cache_);
}

// ---- texts ----

// Leading and trailing resolved for the application's direction, so a text in another script
// (English in an Arabic interface) still sits on the leading side.
Qt::Alignment resolved(Qt::Alignment a) {
  if (QGuiApplication::layoutDirection() != Qt::RightToLeft || (a & Qt::AlignAbsolute)) return a;
  Qt::Alignment h = a & Qt::AlignHorizontal_Mask;
  if (h == Qt::AlignLeft)
    h = Qt::AlignRight;
  else if (h == Qt::AlignRight)
    h = Qt::AlignLeft;
  else
    return a;
  // AlignAbsolute stops Qt from mirroring the side a second time. In a right-to-left interface,
  // left with vertical centring becomes right, vertical centring and absolute; centred text was
  // returned unchanged above.
  return h | (a & Qt::AlignVertical_Mask) | Qt::AlignAbsolute;
}

// A text in a colour of its own. The colour is the label's palette: the style sheet's label
// colour rule names plain labels only (".QLabel"), so this class needs no style sheet of its own
// (each of those is parsed and matched again whenever its label moves to a new parent).
class fixedText : public QLabel {
  Q_OBJECT
 public:
  using QLabel::QLabel;
};

QLabel* Text(const std::string& text, QColor color, float size, bool bold, Qt::Alignment align) {
  auto* l = new fixedText(Q(text));
  // Otherwise Qt guesses the format, and text that looks like markup would be rendered as such.
  l->setTextFormat(Qt::PlainText);
  l->setAlignment(resolved(align));
  QFont f;
  f.setPointSizeF(PointSize(size));
  if (bold) f.setBold(true);
  l->setFont(f);
  SetTextColor(l, color);
  return l;
}

void SetTextColor(QLabel* label, QColor color) {
  // Labels made by Text take the palette. Any other label falls under the style sheet's colour
  // rule, so it gets a sheet of its own to override that.
  if (qobject_cast<fixedText*>(label)) {
    QPalette p;  // only the text colour set; the rest comes from the parents
    // All three groups are set, so the colour also holds in an inactive window and on a disabled
    // label.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
      p.setColor(group, QPalette::WindowText, color);
    }
    label->setPalette(p);
    return;
  }
  label->setStyleSheet(QString("QLabel { %1 background: transparent; }").arg(css(color)));
}

QLabel* Label(const std::string& text, const LabelOptions& o) {
  auto* l = new QLabel(Q(text));
  l->setTextFormat(Qt::PlainText);
  l->setAlignment(resolved(o.align));
  l->setWordWrap(o.wrap);
  if (o.wrap) {
    QSizePolicy sp(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // This flag makes hasHeightForWidth true, so the layouts ask for the height at the real width.
    // The minimum width set below replaces the hint in MinSize because it is above 0.
    sp.setHeightForWidth(true);
    l->setSizePolicy(sp);
    // A wrapping label asks only for a few letters of width; its height follows its width.
    l->setMinimumWidth(1);
  }
  if (o.bold || !o.size.empty()) {
    // Only what is set on this font overrides; family and other attributes still come from the
    // parents.
    QFont f;
    if (o.bold) f.setBold(true);
    if (!o.size.empty()) f.setPointSizeF(PointSize(ThemeOf(nullptr)->Size(o.size)));
    l->setFont(f);
  }
  if (o.importance != Importance::Medium) SetImportance(l, o.importance);
  return l;
}

// ---- controls ----

ElidedLabel::ElidedLabel(const QString& text, Minimum minimum) : QLabel(text), minimum_(minimum) {
  setTextFormat(Qt::PlainText);
  // The text's length puts no demand on the layout, which may give any width; paintEvent shortens
  // to fit.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

QSize ElidedLabel::minimumSizeHint() const {
  QSize h = QLabel::minimumSizeHint();
  switch (minimum_) {
    case Minimum::none:
      return {0, h.height()};
    case Minimum::ellipses:
      // Room for three ellipsis characters: 36 if one is 12 wide.
      return {fontMetrics().horizontalAdvance(QStringLiteral("…")) * 3, h.height()};
    case Minimum::label:
      break;
  }
  return h;
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QRect r = contentsRect();
  // Shortened at each paint for the current width. text() stays whole, so a wider label shows more
  // again.
  QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, r.width());
  style()->drawItemText(&p, r, QStyle::visualAlignment(layoutDirection(), alignment()), palette(),
                        isEnabled(), shown, foregroundRole());
}

QPushButton* Button(const std::string& text, const QIcon& icon, std::function<void()> action,
                    Importance importance) {
  auto* b = new button(icon, Q(text));
  b->setCursor(Qt::PointingHandCursor);
  // In a dialog, an auto-default button would be pressed by the Enter key.
  b->setAutoDefault(false);
  auto* slot = new actionSlot(b);
  slot->setObjectName("kit-action");
  slot->f_ = std::move(action);
  SetImportance(b, importance);
  return b;
}

void SetAction(QPushButton* b, std::function<void()> action) {
  if (!b) return;
  // The name alone identifies the slot: actionSlot has no Q_OBJECT, so the search accepts any
  // direct child called this. A button not made by Button gets its slot on the first call.
  auto* slot = b->findChild<actionSlot*>("kit-action", Qt::FindDirectChildrenOnly);
  if (!slot) {
    slot = new actionSlot(b);
    slot->setObjectName("kit-action");
  }
  // Replaces the action instead of adding one, so a click runs one action. An empty function makes
  // clicks do nothing.
  slot->f_ = std::move(action);
}

QCheckBox* Check(const std::string& text, bool checked, std::function<void(bool)> changed) {
  auto* c = new QCheckBox(Q(text));
  // Set before connecting, so the initial state does not call changed.
  c->setChecked(checked);
  if (changed) QObject::connect(c, &QCheckBox::toggled, c, [changed](bool on) { changed(on); });
  return c;
}

QComboBox* Select(const std::vector<std::string>& options, int selected,
                  std::function<void(int)> changed) {
  auto* c = new QComboBox;
  for (auto& o : options) c->addItem(Q(o));
  c->setCurrentIndex(selected);
  if (changed) {
    // activated comes from the user's choice alone, also when the same entry is picked again;
    // setting the index in code does not call changed.
    QObject::connect(c, QOverload<int>::of(&QComboBox::activated), c,
                     [changed](int i) { changed(i); });
  }
  return c;
}

QLineEdit* Entry(const std::string& placeholder) {
  auto* e = new QLineEdit;
  e->setPlaceholderText(Q(placeholder));
  return e;
}

}  // namespace kit

#include "objects.moc"
