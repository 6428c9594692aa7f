/*
 * Arranges cards in a grid whose columns follow the width, inside a scrolling viewport, and builds
 * the panels for screenshots and system tools. The viewport hands its width to the grid before the
 * scroll area asks for the grid's height, which depends on it. Preferences hold the chosen view
 * and the capture folder. Opening a tool runs as background work and reports a failure back on the
 * main thread.
 */
#include "client/internal/ui/look/board.h"

#include <QBuffer>
#include <QFileDialog>
#include <QPainter>
#include <QPushButton>
#include <algorithm>
#include <cmath>
#include <ctime>

#include "base/fs.h"
#include "client/internal/openurl/openurl.h"
#include "client/internal/ui/account/account_work.h"
#include "client/internal/ui/look/glass.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/workspace/desktop_workspace.h"
#include "platform/system_tools.h"

namespace ui {

namespace {

// Board geometry.
constexpr float kMinWidth = 340, kMinHeight = 240;
// On wider windows the surplus is split evenly to the left and right of the cards.
constexpr float kMaxContent = 1320;
constexpr float kGap = 14;
constexpr float kTop = 8;

// An icon drawn in the theme's primary colour, filling its square.
class tintedIcon : public QWidget {
 public:
  tintedIcon(QIcon icon, int side) : icon_(std::move(icon)), side_(side) {
    // Lets clicks pass through to the widget behind, so the picture does not block its card.
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  QSize minimumSizeHint() const override { return {side_, side_}; }
  QSize sizeHint() const override { return minimumSizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (icon_.isNull()) return;
    qreal dpr = devicePixelRatioF();
    int side = std::min(width(), height());
    // Rendered in device pixels and cut to whole ones: a side of 23 at ratio 1.5 gives 34.
    QSize px(static_cast<int>(side * dpr), static_cast<int>(side * dpr));
    QImage img = icon_.pixmap(px).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    {
      // The inner block ends this painter before the image is drawn below. The colour is asked at
      // each paint, so a new theme shows at the next repaint.
      QPainter t(&img);
      t.setCompositionMode(QPainter::CompositionMode_SourceIn);
      kit::App* app = kit::App::Current();
      t.fillRect(img.rect(), app ? app->Color("primary") : QColor(23, 105, 230));
    }
    img.setDevicePixelRatio(dpr);
    QPainter p(this);
    p.drawImage(QPointF((width() - side) / 2.0, (height() - side) / 2.0), img);
  }

 private:
  QIcon icon_;
  int side_;
};

std::string stillName() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return std::string("ORVU-") + stamp + "-*.png";
}

}  // namespace

// ---- boardLayout ----

int boardLayout::arrange(int n, float width, const std::function<int(int, int)>& height,
                         std::vector<QRect>* out) const {
  // A narrower width is laid out as 340. At 1100 the margin is 18 and the content 1064: the first
  // two cards get (1064 - 14) / 2 = 525 each, and three in a later row get (1064 - 28) / 3, cut to
  // 345. When `out` is given it must already hold n entries.
  float w = std::max(kMinWidth, width);
  float margin = w < 390 ? 10 : 18;
  float content = std::min(kMaxContent, w - 2 * margin);
  float y = kTop;
  int i = 0;
  while (i < n) {
    int columns = content >= 720 ? 2 : 1;
    // The first two cards never share their row with a third, however wide the board is.
    if (i >= 2 && content >= 1010) columns = 3;
    // Mode 2 forces a single column, and mode 1 allows two at most; with other values the
    // automatic count stands.
    if (sections) {
      if (mode == 2) columns = 1;
      if (mode == 1) columns = content >= 720 ? 2 : 1;
    }
    // A short last row shares the full width among the cards it has, so a single card left over is
    // as wide as the content.
    int count = std::min(columns, n - i);
    float cell = (content - kGap * (count - 1)) / count;
    int cellWidth = static_cast<int>(std::floor(cell));
    int row = 0;
    for (int j = 0; j < count; ++j) row = std::max(row, height(i + j, cellWidth));
    if (out) {
      for (int j = 0; j < count; ++j) {
        // Positions use the unrounded cell width, so the fractions cut from cellWidth do not add
        // up across a row.
        float x = (w - content) / 2 + j * (cell + kGap);
        (*out)[i + j] = QRect(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)),
                              cellWidth, row);
      }
    }
    y += row + kGap;
    i += count;
  }
  // The gap below the last row is part of the height: one card of 100 gives 8 + 100 + 14 = 122,
  // and no cards give 8.
  return static_cast<int>(std::ceil(y));
}

QSize boardLayout::minimum(const std::vector<Item>& items) const {
  // The height depends on a width that this call is not given, so it uses the stored one, which
  // boardViewport::place() keeps current.
  int h = arrange(
      static_cast<int>(items.size()), width, [&](int i, int cw) { return items[i].heightAt(cw); },
      nullptr);
  return {static_cast<int>(kMinWidth), h};
}

void boardLayout::place(QSize size, const std::vector<Item>& items, std::vector<QRect>& out) const {
  arrange(
      static_cast<int>(items.size()), static_cast<float>(size.width()),
      [&](int i, int cw) { return items[i].heightAt(cw); }, &out);
}

int boardLayout::heightAtWidth(int width, const std::vector<Item>& items) const {
  return arrange(
      static_cast<int>(items.size()), static_cast<float>(width),
      [&](int i, int cw) { return items[i].heightAt(cw); }, nullptr);
}

// ---- boardViewport ----

QSize boardViewport::minimum(const std::vector<Item>&) const {
  return {static_cast<int>(kMinWidth), static_cast<int>(kMinHeight)};
}

void boardViewport::place(QSize size, const std::vector<Item>& items,
                          std::vector<QRect>& out) const {
  // Invalidates just when the width really changed; doing so on each pass could make layouts
  // trigger one another without end.
  if (grid && grid->width != static_cast<float>(size.width())) {
    grid->width = static_cast<float>(size.width());
    grid->invalidate();
  }
  for (size_t i = 0; i < items.size(); ++i) out[i] = QRect(QPoint(0, 0), size);
}

// ---- arrangeBoard ----

QWidget* arrangeBoard(appState& s, desktopWorkspace* w, const std::vector<boardCard>& cards) {
  std::vector<QWidget*> panels;
  std::vector<std::function<void()>> refreshers;
  for (size_t i = 0; i < cards.size(); ++i) {
    const boardCard& c = cards[i];
    QWidget* icon = kit::Center(new tintedIcon(c.icon, 23));
    // The two cards that can make up the first row get the larger heading.
    QLabel* title = glassHeading(c.title, i < 2 ? "headingText" : "subHeadingText");
    title->setWordWrap(true);
    title->setObjectName("boardTitle");
    QWidget* head = kit::Border(nullptr, nullptr, icon, c.trailing, title);
    QWidget* content = kit::VBox({head, verticalGap(3), c.body ? c.body : verticalGap(0)});
    skinned card = glassPanel(s.app, content, 14, 12);
    card.object->setObjectName("boardCard");
    panels.push_back(card.object);
    refreshers.push_back(card.refresh);
  }
  // Replaces the refreshers of the board built before, so that a theme change reaches the current
  // cards.
  s.refreshBrand = [refreshers] {
    for (auto& f : refreshers) call(f);
  };
  auto* grid = new boardLayout;
  if (w) {
    grid->sections = true;
    grid->mode = s.app->Prefs().Int(key::boardView, 0);
  }
  QWidget* board = kit::Container(grid, panels);
  board->setObjectName("board");
  kit::Scroll* scroll = kit::VScroll(board);
  if (w) w->scroll = scroll;
  QWidget* out = kit::Container(new boardViewport(grid), {scroll});
  out->setObjectName("boardViewport");
  return out;
}

// ---- screenshots ----

std::string captureDirectory(appState& s) {
  std::string folder = s.app->Prefs().String(key::captureFolder);
  // Only an absolute path is accepted; an empty or relative setting falls back to the Captures
  // folder in the configuration directory.
  if (!folder.empty() && folder.front() == '/') return folder;
  return config::JoinPath(config::Dir(), "Captures");
}

base::Error saveDesktopStill(const std::string& folder, const QImage& picture) {
  // The folder is created for its owner alone and the file likewise, as a screenshot may show
  // private content.
  if (base::Error err = base::fs::MkdirAll(folder, 0700)) return err;
  auto [file, err] = base::fs::TempFile::Create(folder, stillName(), 0600);
  if (err) return err;
  QByteArray png;
  {
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (picture.isNull() || !picture.save(&buffer, "PNG")) {
      // The file goes with `file`.
      return base::NewError("png: the picture could not be encoded");
    }
  }
  (void)file.Write(std::string_view(png.constData(), static_cast<size_t>(png.size())));
  if (base::Error cerr = file.Close()) return cerr;  // removed as `file` goes
  // Called last: until here each early return lets `file` remove what was written, so a failed
  // encoding leaves no picture behind.
  file.Release();
  return {};
}

bool chooseCaptureFolder(appState& s, const QUrl& picked) {
  // A picked folder must be local, since the capture code writes to plain paths. On any refusal
  // the stored setting stays as it was.
  if (!picked.isValid() || picked.scheme() != "file") return false;
  std::string path = kit::Utf8(picked.path());
  if (path.empty() || path.front() != '/') return false;
  s.app->Prefs().SetString(key::captureFolder, path);
  return true;
}

// ---- system tools ----

void openSystemTool(appState& s, const std::string& tool, QWidget* over) {
  appState* sp = &s;
  // The folder is worked out before the work starts, so the background job does not read the
  // preferences.
  std::string folder = captureDirectory(s);
  QPointer<QWidget> on(over);
  // Kept apart from the guarded pointer, which is null both when no window was given and when it
  // has since closed. Only the first case may fall back to the main window.
  bool asked = over != nullptr;
  work(s).start([sp, tool, folder, on, asked](const base::Context&) {
    bool ok;
    if (tool == "folder") {
      // Both calls return an error that is true on failure, hence the negations. The folder is
      // created first, so that opening it works before any capture was saved.
      ok = !base::fs::MkdirAll(folder, 0700) && !openurl::Path(folder);
    } else {
      ok = platform::SystemToolsBackend().Open(tool);
    }
    if (ok) return;
    onMain(*sp, [on, asked](appState& s) {
      // The window that asked (a session's), or the main window; none once the asking
      // window has gone.
      QWidget* window = asked ? on.data() : s.window.data();
      if (!window) return;
      kit::ShowInformation(window, "ORVU ZEDUVOR",
                           s.tr("Could not open the system tool. Open it from your operating "
                                "system."),
                           s.tr("OK"));
    });
  });
}

QWidget* systemPanel(appState& s, bool printers) {
  appState* sp = &s;
  QPushButton* b =
      printers ? kit::Button(s.tr("Open printer settings"), s.app->CurrentTheme()->Icon("settings"),
                             [sp] { openSystemTool(*sp, "printers"); })
               : kit::Button(s.tr("Open sound settings"), s.app->CurrentTheme()->Icon("volumeUp"),
                             [sp] { openSystemTool(*sp, "sound"); });
  b->setObjectName(printers ? "openPrinters" : "openSound");
  return b;
}

QWidget* capturePanel(appState& s) {
  appState* sp = &s;
  QPushButton* b =
      kit::Button(s.tr("Open capture tool"), s.app->CurrentTheme()->Icon("mediaRecord"),
                  [sp] { openSystemTool(*sp, "capture"); });
  b->setObjectName("openCapture");
  return kit::VBox({glassDetail(s.tr("Recording uses your operating system’s capture tool. Choose "
                                     "the area and start or stop recording there. Only record "
                                     "with permission.")),
                    b});
}

QWidget* screenshotLocation(appState& s) {
  appState* sp = &s;
  QLabel* label = glassDetail("");
  label->setObjectName("captureFolder");
  // The update function is copied into the buttons and the dialog, so it must cope with a label
  // that is already gone.
  QPointer<QLabel> lp(label);
  auto update = [sp, lp] {
    if (!lp) return;
    bool set = !sp->app->Prefs().String(key::captureFolder).empty();
    lp->setText(kit::Q(set ? captureDirectory(*sp) : sp->tr("Automatic · local captures")));
  };
  update();
  QPushButton* choose = kit::Button(s.tr("Choose folder…"), QIcon(), [sp, update] {
    if (!sp->window) return;
    auto* dialog = new QFileDialog(sp->window);
    dialog->setObjectName("captureFolderDialog");
    // The dialog is opened without blocking and deletes itself on closing, which also ends its
    // connection below.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    QObject::connect(dialog, &QFileDialog::urlSelected, dialog, [sp, update](const QUrl& url) {
      if (chooseCaptureFolder(*sp, url)) update();
    });
    dialog->open();
  });
  choose->setObjectName("chooseFolder");
  QPushButton* automatic = kit::Button(s.tr("Automatic"), QIcon(), [sp, update] {
    // Removing the entry, rather than storing a path, lets captureDirectory() choose its default
    // again.
    sp->app->Prefs().Remove(key::captureFolder);
    update();
  });
  automatic->setObjectName("automaticFolder");
  QPushButton* open = kit::Button(s.tr("Open folder"), s.app->CurrentTheme()->Icon("folderOpen"),
                                  [sp] { openSystemTool(*sp, "folder"); });
  open->setObjectName("openFolder");
  return kit::VBox({glassHeading(s.tr("Screenshot folder"), "subHeadingText"), label,
                    kit::Grid(2, {choose, automatic}), open});
}

}  // namespace ui
