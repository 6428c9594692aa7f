/*
 * Checks the glass look from the outside. Layouts are given plain rectangles of known size, run by
 * hand without a shown window, and their geometry is compared with numbers worked out from the
 * layout rules. Drawing checks read single pixels of a rendered image, while the card, dock and
 * brand checks run on the test harness and look widgets up by object name. Tests that make widgets
 * without a harness call testing::qtApp first, because Qt needs an application object before a
 * widget exists.
 */
#include "client/internal/ui/look/glass.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>

#include "client/internal/ui/app/compact.h"
#include "client/internal/ui/look/theme.h"
#include "client/internal/ui/testing/harness.h"

namespace ui {
namespace {

// The size passed here is the minimum that a layout sees, so a test sets an item's needs without
// real content.
QWidget* box(int w, int h) { return new kit::Rect(Qt::red, 0, QSize(w, h)); }

// Lays a container out at a size in a direction and returns the children's rectangles.
std::vector<QRect> layOut(QWidget* c, QSize size, Qt::LayoutDirection dir = Qt::LeftToRight) {
  c->setLayoutDirection(dir);
  c->resize(size);
  // The layout is run directly because the container is hidden: Qt holds back the resize event of
  // a hidden widget, so resize alone would leave the children where they were.
  c->layout()->setGeometry(QRect(QPoint(0, 0), size));
  std::vector<QRect> out;
  // The cast holds only for containers whose layout derives from kit::Layout. The rectangles come
  // in the layout's own item order, which lets callers index them by position.
  for (QWidget* w : static_cast<kit::Layout*>(c->layout())->widgets()) out.push_back(w->geometry());
  return out;
}

// The expected width is the smaller of maxWidth and W − 20, and x is half of what is left: (800 −
// 374) / 2 = 213. Centred, y is (600 − 200) / 2 = 200. An object 400 high in a window of 300 would
// give −50, so y stops at 10.
TEST(Glass, PageLayout) {
  testing::qtApp();
  struct row {
    float maxWidth;
    bool centered;
    QSize size;
    QSize object;  // min size of the one object
    QRect want;
  } rows[] = {
      {374, true, {800, 600}, {100, 200}, {213, 200, 374, 200}},
      {374, false, {800, 600}, {100, 200}, {213, 10, 374, 200}},
      {930,
       false,
       {500, 600},
       {100, 50},
       {10, 10, 480, 50}},                                  // narrower than 20 + maxWidth: W − 20
      {374, true, {20, 600}, {100, 50}, {10, 275, 0, 50}},  // 20 wide: width 0, never negative
      {374, true, {10, 600}, {100, 50}, {5, 275, 0, 50}},
      {374,
       true,
       {800, 300},
       {100, 400},
       {213, 10, 374, 400}},  // taller than the window: 10 from the top
  };
  for (auto& r : rows) {
    QWidget* c = kit::Container(new glassPageLayout(r.maxWidth, r.centered),
                                {box(r.object.width(), r.object.height())});
    // The minimum width is 330 whatever maxWidth or the object asks for, and the height is the
    // object's plus 10 above and 10 below.
    EXPECT_EQ(kit::MinSize(c), QSize(330, r.object.height() + 20));
    EXPECT_EQ(layOut(c, r.size)[0], r.want)
        << r.maxWidth << " " << r.size.width() << "x" << r.size.height();
    // Mirrored: the page is centred, so right to left gives the mirror image.
    QRect m = layOut(c, r.size, Qt::RightToLeft)[0];
    EXPECT_EQ(m.width(), r.want.width());
    // The mirrored x is W − x − width, for example 500 − 10 − 480 = 10.
    EXPECT_EQ(m.x(), r.size.width() - r.want.x() - r.want.width());
    delete c;
  }
}

TEST(Glass, PanelInsetAndToolbar) {
  testing::qtApp();
  QWidget* c = kit::Container(new panelInset(14), {box(50, 30), box(70, 10)});
  // Both objects share one area, so the minimum takes the widest and the tallest of them: 70 + 28
  // = 98 and 30 + 28 = 58.
  EXPECT_EQ(kit::MinSize(c), QSize(98, 58));
  auto r = layOut(c, {200, 100});
  EXPECT_EQ(r[0], QRect(14, 14, 172, 72));
  EXPECT_EQ(r[1], QRect(14, 14, 172, 72));
  delete c;

  // brand 100 × 30, tabs 200 × 40 (the strip reports the tab group's height), actions 80 × 20.
  QWidget* tabs = box(200, 40);
  QWidget* strip = kit::HScroll(tabs);
  auto* tl = new glassToolbarLayout(tabs);
  QWidget* bar = kit::Container(tl, {box(100, 30), strip, box(80, 20)});
  // The strip can scroll, so it adds nothing to the minimum width: brand 100 + gap 8 + actions 80
  // = 188.
  EXPECT_EQ(kit::MinSize(bar).width(), 188);
  // One row needs 100 + 8 + 200 + 8 + 80 = 396. A single pixel less moves the tabs to a second
  // row, and the height becomes the taller of brand and actions, a gap of 8, then the tabs.
  EXPECT_TRUE(tl->fits(396));
  EXPECT_FALSE(tl->fits(395));
  EXPECT_EQ(tl->height(396), 40);
  EXPECT_EQ(tl->height(395), 30 + 8 + 40);
  auto one = layOut(bar, {500, 40});
  EXPECT_EQ(one[0], QRect(0, 5, 100, 30));
  // The strip takes all the room between its neighbours, 304 here, though its tabs need only 200.
  // Brand and actions are centred in the 40 high row, at 5 and 10.
  EXPECT_EQ(one[1], QRect(108, 0, 500 - 100 - 80 - 16, 40));
  EXPECT_EQ(one[2], QRect(420, 10, 80, 20));
  auto two = layOut(bar, {395, 78});
  EXPECT_EQ(two[0], QRect(0, 0, 100, 30));
  EXPECT_EQ(two[1], QRect(0, 38, 395, 40)) << "the strip spans the width, 8 below the first row";
  // In two rows the actions are centred against the first row alone: (30 − 20) / 2 = 5.
  EXPECT_EQ(two[2], QRect(315, 5, 80, 20));
  auto rtl = layOut(bar, {500, 40}, Qt::RightToLeft);
  EXPECT_EQ(rtl[0], QRect(400, 5, 100, 30)) << "the brand leads on the right";
  EXPECT_EQ(rtl[2], QRect(0, 10, 80, 20));

  QWidget* chrome = box(10, 10);
  QWidget* content = box(300, 200);
  QWidget* shell = kit::Container(new glassShellLayout(bar, tl), {chrome, content});
  auto s = layOut(shell, {500, 600});
  // The inner width is 500 − 36 = 464, which fits one row, so the chrome is 40 + 36 = 76 high and
  // the content gets 600 − 76 = 524. The chrome's own minimum of 10 plays no part.
  EXPECT_EQ(s[0], QRect(0, 0, 500, 40 + 36)) << "the toolbar's height at W − 36, + 36";
  EXPECT_EQ(s[1], QRect(0, 76, 500, 524));
  chrome->hide();
  s = layOut(shell, {500, 600});
  EXPECT_EQ(content->geometry(), QRect(0, 0, 500, 600))
      << "a hidden chrome gives the content the whole shell";
  // The shell's layout holds a plain pointer to the bar's layout, so the shell goes first. The bar
  // was never placed in the shell and is deleted on its own.
  delete shell;
  delete bar;
}

TEST(Glass, AppFrame) {
  testing::qtApp();
  QWidget* chrome = box(400, 57);
  QWidget* content = box(300, 200);
  QWidget* f = kit::Container(new appFrame, {chrome, content});
  // The parts are stacked, so the wider one sets the width and the heights add up: 57 + 200 = 257.
  // Once the chrome is hidden it counts for neither.
  EXPECT_EQ(kit::MinSize(f), QSize(400, 257));
  layOut(f, {560, 720});
  EXPECT_EQ(chrome->geometry(), QRect(0, 0, 560, 57));
  EXPECT_EQ(content->geometry(), QRect(0, 57, 560, 663));
  chrome->hide();
  layOut(f, {560, 720});
  EXPECT_EQ(content->geometry(), QRect(0, 0, 560, 720));
  EXPECT_EQ(kit::MinSize(f), QSize(300, 200));
  delete f;
}

TEST(Glass, IdentityBackdrop) {
  for (QSize sz : {QSize(430, 110), QSize(860, 220), QSize(20, 20), QSize(3, 200)}) {
    // The last argument is the width in units, so 860 pixels over 430 units draws two pixels per
    // unit. The small sizes use one pixel per unit and check that the corners stay clear even with
    // little room for them.
    QImage img = identityBackdrop(sz.width(), sz.height(), sz.width() > 430 ? 430 : sz.width());
    ASSERT_EQ(img.size(), sz);
    for (QPoint corner : {QPoint(0, 0), QPoint(sz.width() - 1, 0), QPoint(0, sz.height() - 1),
                          QPoint(sz.width() - 1, sz.height() - 1)}) {
      EXPECT_EQ(qAlpha(img.pixel(corner)), 0) << sz.width() << "x" << sz.height();
    }
  }
  QImage img = identityBackdrop(430, 110, 430);
  EXPECT_EQ(qAlpha(img.pixel(215, 55)), 255);
  EXPECT_GT(qBlue(img.pixel(215, 55)), qRed(img.pixel(215, 55))) << "deep blue";
  // At twice the pixels for the same units the corner radius doubles: (14, 0) is still outside.
  QImage big = identityBackdrop(860, 220, 430);
  EXPECT_EQ(qAlpha(big.pixel(3, 3)), 0);
  EXPECT_EQ(qAlpha(img.pixel(7, 7)), 255);
}

TEST(Glass, IdentityCardAndDock) {
  for (const char* lang : {"en", "ar"}) {
    testing::options o;
    o.language = lang;
    testing::harness h(o);
    appState& s = h.s();
    s.window->show();
    ASSERT_TRUE(s.workspace);
    auto* idText = testing::find<QLabel>(s.window, "idText");
    ASSERT_TRUE(idText);
    std::string id = s.workspace->id;
    ASSERT_EQ(id.size(), 12u);
    // The id is shown in groups of three, so 123456789012 reads "123 456 789 012".
    EXPECT_EQ(idText->text().toStdString(),
              id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6, 3) + " " + id.substr(9));
    testing::find<QPushButton>(s.window, "copyID")->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), id) << "the bare 12 digits";
    // The title is read straight after the click, without settling, so the click handler itself
    // must have changed it.
    EXPECT_EQ(testing::find<QLabel>(s.window, "idTitle")->text().toStdString(),
              std::string(lang) == "ar" ? "تم نسخ المعرّف" : "ID copied");
    // The status dot.
    updateIndicator(*s.workspace, kit::Importance::Warning);
    EXPECT_EQ(s.workspace->indicator->fill(), QColor(255, 199, 89));
    updateIndicator(*s.workspace, kit::Importance::Success);
    EXPECT_EQ(s.workspace->indicator->fill(), QColor(154, 225, 255));
    updateIndicator(*s.workspace, kit::Importance::Low);
    // Low importance is a translucent white, so the alpha of 160 is part of what is compared.
    EXPECT_EQ(s.workspace->indicator->fill(), QColor(255, 255, 255, 160));
    // The dock: the home item selected; settings opens the settings, selecting nothing.
    auto* home = testing::find<QPushButton>(s.window, "dock-screen");
    ASSERT_TRUE(home);
    EXPECT_TRUE(home->property("selected").toBool());
    testing::find<QPushButton>(s.window, "dock-star")->click();
    h.settle();
    EXPECT_EQ(s.workspace->section, deskSection::favorites);
    // The button is looked up again instead of kept from before the click, so the check holds even
    // if the dock was built anew.
    EXPECT_TRUE(testing::find<QPushButton>(s.window, "dock-star")->property("selected").toBool());
    testing::find<QPushButton>(s.window, "dock-settings")->click();
    h.settle();
    // From here on s.workspace is null and must not be dereferenced.
    EXPECT_FALSE(s.workspace) << "the settings page replaced the workspace";
    EXPECT_EQ(kit::ImportanceOf(s.settingsTab), kit::Importance::High);
    if (std::string(lang) == "ar") {
      EXPECT_EQ(s.window->layoutDirection(), Qt::RightToLeft);
    }
  }
}

// The 29 line icons, in table order.
const std::vector<std::string> kLineIconNames = {
    "home",  "sun",     "moon",    "plus",    "expand", "eye",      "signal", "folder",
    "meter", "inbound", "chevron", "search",  "pencil", "link",     "key",    "bell",
    "help",  "screen",  "star",    "history", "mail",   "settings", "person", "arrow",
    "copy",  "check",   "paste",   "shield",  "info"};

TEST(Glass, LineIcons) {
  EXPECT_EQ(kLineIconNames.size(), 29u);
  staticResource r = lineIcon("person", "#1075ec");
  // The name joins the icon and its colour without the "#", so one icon in two colours gives two
  // different names.
  EXPECT_EQ(r.Name(), "person-1075ec.svg");
  std::string svg = r.Content().toStdString();
  for (const char* part : {"xmlns=\"http://www.w3.org/2000/svg\"", "viewBox=\"0 0 24 24\"",
                           "fill=\"none\"", "stroke=\"#1075ec\"", "stroke-linecap=\"round\"",
                           "stroke-linejoin=\"round\"", "stroke-width=\"1.85\""}) {
    EXPECT_NE(svg.find(part), std::string::npos) << part;
  }
  // The SVG text above is made without an application, but turning it into a QIcon needs one.
  testing::qtApp();
  for (auto& n : kLineIconNames) {
    EXPECT_FALSE(lineIcon(n, "#000000").Content().isEmpty()) << n;
    EXPECT_FALSE(lineIconIcon(n, "#000000").isNull()) << n;
  }
  // An unknown name gives empty content instead of an error.
  EXPECT_TRUE(lineIcon("nope", "#000000").Content().isEmpty());
}

// Counts the widgets shown as windows of their own while it lives.
struct windowWatch : QObject {
  int shown = 0;
  // A filter on the application object sees the events of every widget in this thread, so the
  // watch can be made only once the application exists.
  windowWatch() { qApp->installEventFilter(this); }
  ~windowWatch() override { qApp->removeEventFilter(this); }
  bool eventFilter(QObject* o, QEvent* e) override {
    // A widget without a parent counts as a window, which is how a logo shown too early would be
    // caught. Shown children are not counted.
    if (e->type() == QEvent::Show && o->isWidgetType() && static_cast<QWidget*>(o)->isWindow()) {
      ++shown;
    }
    // Returning false passes the event on, so watching changes nothing.
    return false;
  }
};

// The brand's two logos are made before they have a parent: making them must open no window of
// their own (each would be a top-level window that flashes up and is sent the window icon), and
// placed in a page, the one of the variant shows.
TEST(Glass, HeaderBrandOpensNoWindowAndShowsTheVariantsLogo) {
  testing::harness h;
  struct row {
    const char* theme;
    const char* shown;
    const char* hidden;
  } rows[] = {{"light", "brandLogo", "brandLogoDark"}, {"dark", "brandLogoDark", "brandLogo"}};
  for (auto& r : rows) {
    installTheme(h.s(), r.theme, "en");
    // The watch starts after the theme is installed, so only windows opened by headerBrand are
    // counted.
    windowWatch watch;
    skinned brand = headerBrand(&h.app());
    EXPECT_EQ(watch.shown, 0) << r.theme;
    QWidget page;
    kit::Stack({brand.object})->setParent(&page);
    // isVisible is true only when every ancestor is shown as well, so the page has to be shown
    // before the logos are checked.
    page.show();
    EXPECT_TRUE(testing::find<QWidget>(&page, r.shown)->isVisible()) << r.theme;
    EXPECT_FALSE(testing::find<QWidget>(&page, r.hidden)->isVisible()) << r.theme;
    // A change of theme while placed swaps them.
    installTheme(h.s(), std::string(r.theme) == "light" ? "dark" : "light", "en");
    brand.refresh();
    EXPECT_FALSE(testing::find<QWidget>(&page, r.shown)->isVisible()) << r.theme;
    EXPECT_TRUE(testing::find<QWidget>(&page, r.hidden)->isVisible()) << r.theme;
  }
}

}  // namespace
}  // namespace ui
