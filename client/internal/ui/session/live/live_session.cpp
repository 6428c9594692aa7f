/*
 * Shows a remote desktop in a window and carries the viewer's input back to it. Pictures arrive in
 * receive while control runs the session; they pass through a slot for one frame, and tick takes
 * the newest on the main thread and presents it on the surface. Input goes the other way, from the
 * surface through send into the input queue, which a task of control empties into the session.
 * Callbacks of the session reach the widgets through post, and callbacks that may outlive the view
 * hold it weakly. build must come before run, which gives up when there is no surface.
 */
#include "client/internal/ui/session/live/live_session.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QUrl>
#include <algorithm>
#include <map>

#include "client/internal/desktoplog/desktoplog.h"
#include "client/internal/ui/agents/agent_access.h"
#include "client/internal/ui/files/files_window.h"
#include "client/internal/ui/look/board.h"
#include "client/internal/ui/session/extras/chat_window.h"
#include "client/internal/ui/session/extras/toolbar.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/workspace/workspace.h"
#include "client/internal/ui/session/session_parts.h"
#include "client/internal/ui/app/state.h"
#include "platform/clipboard.h"

namespace ui {

namespace {

using namespace std::chrono_literals;

constexpr auto wishSettle = 400ms;  // a new size is asked for once the window kept it this long
constexpr auto waitingAfter = 2s;  // no picture and no word from the host this long: "Waiting…"
constexpr auto tickEvery = 16ms;    // the refresh ticker (Qt timers count whole milliseconds)

// Files dropped onto the session window go to the drop handler of the view, when it has one.
class dropFilter final : public QObject {
 public:
  dropFilter(QObject* parent, std::weak_ptr<screenView> v) : QObject(parent), v_(std::move(v)) {}

 protected:
  // Returning false passes the event on to the widget, true ends it here. Drags are accepted only
  // while the view has a drop handler, which control sets once the session offers files and clears
  // at the end.
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() != QEvent::DragEnter && e->type() != QEvent::DragMove &&
        e->type() != QEvent::Drop)
      return false;
    auto v = v_.lock();
    // Qt derives the enter and move events from QDropEvent, so one cast serves all three kinds.
    auto* d = static_cast<QDropEvent*>(e);
    if (!v || !v->dropped || !d->mimeData() || !d->mimeData()->hasUrls()) return false;
    if (e->type() != QEvent::Drop) {
      d->acceptProposedAction();
      return true;
    }
    std::vector<std::string> items;
    // Links that aren't local files are left out. A drop of nothing but such links is still
    // accepted, but the handler isn't called.
    for (const QUrl& u : d->mimeData()->urls()) {
      if (u.isLocalFile()) items.push_back(u.toLocalFile().toStdString());
    }
    d->acceptProposedAction();
    if (!items.empty()) v->dropped(items);
    return true;
  }

 private:
  std::weak_ptr<screenView> v_;
};

// Keeps the toolbar's row within the width it gets: first without the title (the window's
// title names the computer too), then with the buttons that have an icon of their own shown
// as that icon alone, their text a tooltip. Only a row still too wide scrolls.
class rowFit final : public QObject {
 public:
  rowFit(QScrollArea* area, QWidget* row, QWidget* title)
      : QObject(area), area_(area), row_(row), title_(title) {
    setObjectName("rowFit");
    area->installEventFilter(this);
  }
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Resize || e->type() == QEvent::Show) fit();
    return false;
  }
  void fit() {
    // Hiding the title or changing button texts can resize the area and lead back here, so a
    // nested call returns at once.
    if (busy_ || !area_ || !row_ || !row_->layout()) return;
    busy_ = true;
    int room = area_->width();
    // Each fit starts again from the full row, which is how the title and the texts come back when
    // the window grows. The layout is activated after each step so that sizeHint measures the new
    // state. If level 2 is still too wide it stays, and the area scrolls.
    for (int level = 0; level <= 2; level++) {
      apply(level);
      row_->layout()->invalidate();
      row_->layout()->activate();
      if (row_->sizeHint().width() <= room) break;
    }
    busy_ = false;
  }

 private:
  void apply(int level) {
    if (title_) title_->setVisible(level < 1);
    for (QPushButton* b : row_->findChildren<QPushButton*>()) {
      // The text is remembered in a property the first time, because at level 2 the button's own
      // text is empty and couldn't be restored from it. Later fits read the property, so a text
      // set on the button afterwards is replaced by the remembered one.
      QString full = b->property("fullText").toString();
      if (full.isEmpty()) {
        if (b->text().isEmpty() || b->icon().isNull() || b->property("keepText").toBool()) continue;
        full = b->text();
        b->setProperty("fullText", full);
      }
      bool bare = level >= 2;
      if (b->text().isEmpty() != bare) {
        b->setText(bare ? QString() : full);
        b->setToolTip(bare ? full : QString());
      }
    }
  }
  QPointer<QScrollArea> area_;
  QPointer<QWidget> row_, title_;
  bool busy_ = false;
};

QPushButton* dropDown(appState& s, const std::string& text, std::function<void()> action) {
  QPushButton* b = kit::Button(text, s.app->CurrentTheme()->Icon("arrowDropDown"), action);
  b->setProperty("keepText", true);  // its icon is the arrow: the text names it
  // The arrow after the text.
  b->setLayoutDirection(s.app->qapp()->layoutDirection() == Qt::RightToLeft ? Qt::LeftToRight
                                                                            : Qt::RightToLeft);
  return b;
}

}  // namespace

// ---- frame slot ----

std::optional<attended::Frame> frameSlot::put(attended::Frame f) {
  std::lock_guard<std::mutex> l(mu_);
  // Moving from an optional leaves it engaged with a moved-from frame, which the emplace below
  // replaces. The displaced frame goes to the caller, who has to recycle its buffer. If two frames
  // come between two ticks, the second put returns the first and only the second is shown.
  std::optional<attended::Frame> old = std::move(f_);
  f_.emplace(std::move(f));
  return old;
}

std::optional<attended::Frame> frameSlot::take() {
  std::lock_guard<std::mutex> l(mu_);
  std::optional<attended::Frame> f = std::move(f_);
  // The move alone would leave the slot engaged, and the next take would hand out an emptied
  // frame.
  f_.reset();
  return f;
}

// ---- menus ----

std::vector<shortcutItem> shortcutItems(const std::string& os) {
  // An item with an empty key stands for a separator. Labels marked false are key names or product
  // terms that the menu shows untranslated.
  std::vector<shortcutItem> out;
  if (os == "macOS") {
    out = {
        {"Switch app", true, "tab", {"cmd"}},       {"Mission Control", false, "up", {"ctrl"}},
        {"Spotlight", false, "space", {"cmd"}},     {"Close window", true, "w", {"cmd"}},
        {"Quit app", true, "q", {"cmd"}},           {"Force quit", true, "escape", {"cmd", "alt"}},
        {"Lock screen", true, "q", {"cmd", "ctrl"}}};
  } else if (os == "Windows") {
    out = {{"Start", true, "win", {}},
           {"Switch app", true, "tab", {"alt"}},
           {"Task view", true, "tab", {"win"}},
           {"Show desktop", true, "d", {"win"}},
           {"File Explorer", true, "e", {"win"}},
           {"Task Manager", true, "escape", {"ctrl", "shift"}},
           {"Close window", true, "f4", {"alt"}},
           {"Print Screen", false, "printscreen", {}}};
  }
  // For any other system the list is still empty here, so the menu starts with Esc and has no
  // separator.
  if (!out.empty()) out.push_back({"", false, "", {}});
  for (auto [label, key] :
       {std::pair{"Esc", "escape"}, {"Tab", "tab"}, {"Home", "home"}, {"End", "end"}})
    out.push_back({label, false, key, {}});
  return out;
}

const std::vector<pictureItem>& pictureItems() {
  static const std::vector<pictureItem> items = {{"Automatic", ""},
                                                 {"Prioritize motion", "motion"},
                                                 {"Prioritize detail", "detail"},
                                                 {"Data saver", "saver"}};
  return items;
}

// ---- the view ----

screenView::screenView(appState& s, const base::Context& ctx, std::string deviceID, QWidget* window,
                       options o)
    : state(s),
      id(std::move(deviceID)),
      win(window),
      input(o.clock ? *o.clock : base::SystemClock()),
      clock_(o.clock ? *o.clock : base::SystemClock()),
      options_(o) {
  // The view gets a context of its own under the caller's, so end stops this session without
  // touching the caller's context.
  auto [c, cancel] = base::WithCancel(ctx);
  live = c;
  end = cancel;
  wish.Cursor = true;
  std::string mode = s.app ? s.app->Prefs().String(key::viewPicture) : std::string();
  // Only the three known modes are taken over. An unknown or empty preference leaves the wish as
  // it was, which the menu shows as Automatic when the mode is empty.
  if (mode == "saver" || mode == "detail" || mode == "motion") wish.Picture = mode;
}

screenView::~screenView() {
  if (end) end();
  // A view closed before its run told the parts (the viewer pressed Disconnect and the window
  // went): the chat window, which stays open, still says that the session is over.
  if (chat) kit::DoOnMain([c = chat] { c->ended(); });
}

std::shared_ptr<screenView> newScreenView(appState& s, const base::Context& ctx,
                                          const std::string& id, QWidget* win,
                                          screenView::options o) {
  // The view must be owned by a shared_ptr before anything calls weak_from_this, as build and post
  // do. That is why the parts are attached here and not in the constructor.
  auto v = std::make_shared<screenView>(s, ctx, id, win, o);
  // The parts that hang off the view, each setting its hooks.
  attachAgentPart(*v);
  attachChatPart(*v);
  attachExtrasPart(*v);
  attachFilesPart(*v);
  return v;
}

template <class F>
void screenView::post(F f) {
  // The function runs later on the main thread, and only if the view still exists and its session
  // hasn't ended. Work that must happen after the end can't go through here, which is why control
  // queues its closing steps with DoOnMain directly.
  std::weak_ptr<screenView> w = weak_from_this();
  kit::DoOnMain([w, f = std::move(f)]() mutable {
    auto v = w.lock();
    if (!v || v->live.IsDone()) return;
    f(*v);
  });
}

QWidget* screenView::build(QPushButton* disconnect) {
  appState& s = state;
  // The buttons and the surface keep only this weak pointer, so the widgets don't hold the view
  // alive and a click after it has gone does nothing.
  std::weak_ptr<screenView> w = weak_from_this();

  // The viewport, its meter badge and the live surface in the place of the picture.
  remoteViewport vp = newRemoteScreenViewport(s, s.tr("Waiting for the desktop…"));
  hint = vp.message;
  videoStats stats = addVideoStats(vp.viewport);
  badge = stats.text;
  badgeBox = stats.box;
  if (prefBool(s.app->Prefs(), key::hideMeter)) badgeBox->hide();
  liveSurface::options so;
  so.canvas = options_.canvas;
  so.clock = options_.clock;
  // The surface hands back pictures it no longer needs. The pool keeps the RGBA ones for the next
  // conversion and ignores the rest.
  so.giveBack = [w](attended::Picture p) {
    if (auto v = w.lock()) v->pictures.give(std::move(p));
  };
  auto* surf = new liveSurface([](QWidget* target) { target->setFocus(Qt::MouseFocusReason); },
                               [w](const input::Event& e) {
                                 if (auto v = w.lock()) v->send(e);
                               },
                               so);
  QPointer<liveSurface> sp(surf);
  surf->grabKeys = [sp](bool on) {
    if (sp) sp->grabSessionKeys(on);
  };
  vp.picture->layout()->addWidget(surf);
  surface = surf;
  // receive reads this flag to decide whether a YCbCr picture can go to the surface as it is or
  // has to be converted first.
  planes_ = surf->planes();

  // The toolbar: the title, then the entries in the order of their rows.
  title = kit::Label(groupedID(id), {.bold = true, .align = Qt::AlignCenter});
  title->setObjectName("sessionTitle");
  title->setTextFormat(Qt::PlainText);
  // The number is the place in the row, with gaps for the entries of the parts: one with row 5
  // lands between Files (4) and the screenshot button (10).
  std::vector<std::pair<int, QWidget*>> row;
  if (!prefBool(s.app->Prefs(), key::hideSessionKeys)) {
    keys = dropDown(s, s.tr("Shortcuts"), [w] {
      if (auto v = w.lock()) v->popUp(v->keys, v->shortcutMenu());
    });
    keys->setObjectName("sessionKeys");
    row.emplace_back(1, keys);
  }
  picture = dropDown(s, s.tr("Picture"), [w] {
    if (auto v = w.lock()) v->popUp(v->picture, v->pictureMenu());
  });
  picture->setObjectName("sessionPicture");
  row.emplace_back(3, picture);
  filesButton = kit::Button(s.tr("Files"), s.app->CurrentTheme()->Icon("folder"), [w] {
    if (auto v = w.lock()) v->showFiles({});
  });
  filesButton->setObjectName("sessionFiles");
  row.emplace_back(4, filesButton);
  screenshot = kit::Button("", s.app->CurrentTheme()->Icon("mediaPhoto"), [w] {
    if (auto v = w.lock()) v->saveStill();
  });
  screenshot->setObjectName("sessionScreenshot");
  screenshot->setToolTip(kit::Q(s.tr("Save screenshot")));
  row.emplace_back(10, screenshot);
  record = kit::Button("", s.app->CurrentTheme()->Icon("mediaRecord"), [w] {
    // Its problem shows over this session's window, not the main window behind it.
    if (auto v = w.lock()) openSystemTool(v->state, "capture", v->win);
  });
  record->setObjectName("sessionRecord");
  row.emplace_back(11, record);
  // The entries are read once, here, so one added after build gets no button. A make that returns
  // null leaves its entry out.
  for (toolbarEntry& e : entries) {
    if (QWidget* made = e.make ? e.make() : nullptr) row.emplace_back(e.row, made);
  }
  // Stable, so that entries with the same number keep the order in which they were added.
  std::stable_sort(row.begin(), row.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::vector<QWidget*> items{title};
  for (auto& [n, widget] : row) items.push_back(widget);
  QWidget* rowBox = kit::HBox(items);
  row_ = rowBox;
  actions = rowBox;
  kit::Scroll* scroll = kit::HScroll(rowBox);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setObjectName("sessionActions");
  scroll_ = scroll;
  // When the row is wider than the window, its scroll bar goes under the row, not over it.
  QPointer<kit::Scroll> area(scroll);
  QObject::connect(scroll->horizontalScrollBar(), &QScrollBar::rangeChanged, scroll,
                   [area](int, int max) {
                     if (!area || !area->widget()) return;
                     // A maximum above 0 means that the row is wider than the area, and the bar's
                     // height is added to the row's. The height is set only when it differs, so a
                     // range change caused by the new height doesn't go round in circles.
                     int h = kit::MinSize(area->widget()).height();
                     if (max > 0) h += area->horizontalScrollBar()->sizeHint().height();
                     if (area->minimumHeight() != h) area->setMinimumHeight(h);
                   });

  // The scroll area owns this object, and refreshActions finds it there by its object name.
  new rowFit(scroll, rowBox, title);

  QPointer<QWidget> wp(win);
  fullScreen = kit::Button("", s.app->CurrentTheme()->Icon("viewFullScreen"), [wp] {
    if (!wp) return;
    QWidget* top = wp->window();
    if (top->isFullScreen()) {
      top->showNormal();
    } else {
      top->showFullScreen();
    }
  });
  fullScreen->setObjectName("sessionFullScreen");
  QWidget* right = disconnect ? kit::HBox({fullScreen, disconnect}) : kit::HBox({fullScreen});
  toolbar = kit::Border(nullptr, nullptr, nullptr, right, scroll);
  toolbar->setObjectName("sessionToolbar");
  QWidget* all = kit::Border(kit::Inset(toolbar, 6, 6, 8, 8), nullptr, nullptr, nullptr,
                             kit::Inset(vp.viewport, 0, 6, 6, 6));
  all->setObjectName("screenView");
  all->setAutoFillBackground(true);  // the window's background under the toolbar
  all->setAcceptDrops(true);
  all->installEventFilter(new dropFilter(all, w));
  content = all;
  return all;
}

// To be called after toolbar entries change their text or visibility. The size hints are
// invalidated first so that the fit measures the new row. The name rowFit must stay unique under
// the scroll area, because the object found by it is cast without a check.
void screenView::refreshActions() {
  if (row_ && row_->layout()) row_->layout()->invalidate();
  if (row_) row_->updateGeometry();
  if (scroll_) scroll_->updateGeometry();
  // Entries shown or hidden: the row is fitted again.
  if (QObject* f = scroll_ ? scroll_->findChild<QObject*>("rowFit") : nullptr)
    static_cast<rowFit*>(f)->fit();
}

void screenView::popUp(QPushButton* button, QMenu* menu) {
  if (!button || !menu) return;
  // A menu is built for each click, so it deletes itself when it closes.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(button->mapToGlobal(QPoint(0, button->height() + 2)));
}

// Input is dropped until the first picture is on the screen, since the viewer would be clicking
// blind, and again once the session has ended or when it is view only. The shortcut menu uses this
// path too and so obeys the same rules.
void screenView::send(const input::Event& e) {
  if (live.IsDone() || !pictureShown.load() || viewOnly.load()) return;
  input.add(e);
}

// A name stored in the preferences for this computer wins over the one the host reports. Without a
// reported name the label comes from deviceLabel.
std::string screenView::name() const {
  if (!peer.Name.empty() &&
      (!state.app || state.app->Prefs().String(key::deskNamePrefix + id).empty()))
    return peer.Name;
  return deviceLabel(state, id);
}

int screenView::useful() const {
  if (!surface) return agentEdge;
  return usefulEdge(surface->source, QSizeF(surface->width(), surface->height()), surface->pixels(),
                    agentEdge);
}

void screenView::ask() {
  // Older wishes that nobody has read yet are thrown away. Nothing is lost, because a wish carries
  // the whole state: a picture mode chosen just after a size change goes out together with the new
  // edge.
  while (wishes.TryRecv()) {
  }
  (void)wishes.TrySend(wish);
}

void screenView::meet(const attended::Hello& h) {
  peer = h;
  viewOnly = h.ViewOnly;
  if (surface) {
    surface->remote = h.OS;
    if (h.ViewOnly) surface->locked = true;
    surface->applyCursor();
  }
  std::string text = name();
  if (!h.OS.empty()) text += "  ·  " + h.OS;
  if (h.ViewOnly) text += "  ·  " + state.tr("View only");
  if (title) title->setText(kit::Q(text));
  if (h.ViewOnly) {
    if (keys) keys->hide();
    // The grab was made for a session that takes input. In a view-only one the keys go back to the
    // local system at once, without waiting for the focus to leave.
    if (surface && surface->hasFocus() && surface->grabKeys) surface->grabKeys(false);
  }
  // The hooks come before refreshActions because they may show or hide entries, and the row is
  // fitted to the result.
  for (auto& f : greeted) f(h);
  refreshActions();
  if (win) win->setWindowTitle(kit::Q(name()));
}

// Takes each frame from the session and leaves it in the slot for the next tick, touching no
// widget. Without plane support convertible pictures become RGBA here, which keeps that work off
// the main thread; others stay as they are.
void screenView::receive(attended::Frame f) {
  // A negative count is taken as 0, because cast to unsigned it would add a huge number to the
  // total.
  meter.received.fetch_add(uint64_t(std::max(f.StreamBytes, 0)));
  if (!planes_.load()) {
    if (auto rgba = pictures.convert(f.Image)) {
      // Released only after convert has read the samples, and before the converted picture takes
      // their place.
      f.Release();
      f.Image = std::move(*rgba);
    }
  } else if (f.Image.kind != attended::Picture::rgba && (f.Image.x0 != 0 || f.Image.y0 != 0)) {
    // A YCbCr picture that doesn't start at (0, 0) is replaced by the one the frame makes of it,
    // so the surface gets planes without an offset.
    f.Image = f.YCbCr();
  }
  // A frame still in the slot was never shown. Its RGBA buffer goes back to the pool, and any
  // other frame is released, so a slow main thread skips pictures instead of piling them up.
  if (auto old = frames.put(std::move(f))) {
    if (old->Image.kind == attended::Picture::rgba) {
      pictures.give(std::move(old->Image));
    } else {
      old->Release();
    }
  }
}

// One step of the refresh timer, on the main thread: it presents the newest frame if there is one,
// otherwise looks for a silent host, then updates the meter and follows size changes. The time is
// passed in, so a test can drive it without a timer.
void screenView::tick(base::TimePoint t) {
  if (!surface) return;
  if (auto f = frames.take()) {
    if (!shown) {
      shown = true;
      // From here on send lets input through.
      pictureShown = true;
      rememberDesktop(state, id, clock_.UnixMilli() / 1000);
      if (hint) hint->hide();
    }
    lastPicture = t;
    if (waiting) {
      waiting = false;
      if (hint) hint->hide();
    }
    // Copied first, because the frame is moved into present on the next line.
    attended::point src = f->Source;
    // The source size changes only when present reports true, and the surface is then arranged for
    // it.
    if (surface->present(std::move(*f))) {
      surface->source = src;
      surface->arrange();
    }
    for (auto& g : fresh) g();
    // The meter counts from the first frame, so the time spent connecting doesn't lower its first
    // rate.
    if (meter.since == base::TimePoint{}) meter.since = t;
    meter.frames++;
  } else if (shown && t - lastPicture >= waitingAfter) {
    // A still desktop sends no pictures either: only a host that is not heard counts.
    bool silent = !silence || silence() >= waitingAfter;
    // Without a silence function the missing pictures alone decide. With one, a last picture 5 s
    // old and data heard 300 ms ago show no message, while 2 s without data do.
    if (silent && !waiting && hint) {
      waiting = true;
      hint->setText(kit::Q(state.tr("Waiting for the other computer…")));
      hint->setStyleSheet("background-color: rgba(0, 0, 0, 170); border-radius: 8px; "
                          "padding: 10px 14px;");
      hint->show();
    } else if (!silent && waiting && hint) {
      waiting = false;
      hint->hide();
    }
  }
  if (auto text = meter.sample(t)) {
    if (badge) badge->setText(kit::Q(*text));
  }
  // The ratio of device pixels changes when the window moves to a screen with another scale, and
  // the picture is then laid out again.
  double px = surface->pixels();
  if (px != scale) {
    scale = px;
    surface->arrange();
  }
  // Every change of the useful edge restarts the wait, so dragging the window border doesn't flood
  // the host with requests. With changes at 0, 100 and 200 ms, the wish goes out on the first tick
  // later than 600 ms. After that wish.Edge equals the edge, and nothing more is asked until it
  // changes.
  int e = useful();
  if (e != edge) {
    edge = e;
    since = t;
  } else if (e != wish.Edge && t - since > wishSettle) {
    wish.Edge = e;
    ask();
  }
}

QMenu* screenView::shortcutMenu() {
  auto* menu = new QMenu(surface ? surface->window() : nullptr);
  menu->setObjectName("shortcutMenu");
  std::weak_ptr<screenView> w = weak_from_this();
  for (const shortcutItem& item : shortcutItems(peer.OS)) {
    if (item.key.empty()) {
      menu->addSeparator();
      continue;
    }
    std::string label = item.translated ? state.tr(item.label) : item.label;
    QAction* a = menu->addAction(kit::Q(label));
    // The whole combination travels as one event with its modifiers, so no modifier has to be
    // pressed and released separately.
    input::Event e;
    e.Action = "key";
    e.Key = item.key;
    e.Modifiers = item.modifiers;
    QObject::connect(a, &QAction::triggered, menu, [w, e] {
      if (auto v = w.lock()) v->send(e);
    });
  }
  return menu;
}

QMenu* screenView::pictureMenu() {
  auto* menu = new QMenu(surface ? surface->window() : nullptr);
  menu->setObjectName("pictureMenu");
  std::weak_ptr<screenView> w = weak_from_this();
  for (const pictureItem& item : pictureItems()) {
    QAction* a = menu->addAction(kit::Q(state.tr(item.label)));
    a->setCheckable(true);
    a->setChecked(wish.Picture == item.mode);
    std::string mode = item.mode;
    QObject::connect(a, &QAction::triggered, menu, [w, mode] {
      auto v = w.lock();
      if (!v) return;
      // The choice is saved for later sessions as well as sent to this one. The hooks run last and
      // so see the new mode.
      v->state.app->Prefs().SetString(key::viewPicture, mode);
      v->wish.Picture = mode;
      v->ask();
      for (auto& f : v->pictureChanged) f();
    });
  }
  return menu;
}

void screenView::saveStill() {
  if (!surface || !surface->hasPicture() || live.IsDone() || !win) return;
  std::weak_ptr<screenView> w = weak_from_this();
  kit::ShowConfirm(
      win, state.tr("Save screenshot"),
      state.tr("With permission, save the remote desktop image to your screenshot folder?"),
      state.tr("Yes"), state.tr("No"), [w](bool yes) {
        auto v = w.lock();
        // Checked again, because the session may have ended or the picture gone while the question
        // was open.
        if (!yes || !v || v->live.IsDone() || !v->surface || !v->surface->hasPicture()) return;
        std::string folder = captureDirectory(v->state);
        QImage still = v->surface->still();  // a picture of its own
        // Folder and image are fetched on the main thread and captured by value; only the writing
        // is left to the task, so a slow disk doesn't freeze the window. The result goes back to
        // the main thread, where a view or window that has gone gets no message.
        v->state.tasks.emplace_back([w, folder, still] {
          base::Error err = saveDesktopStill(folder, still);
          if (err) desktoplog::Error("screenshot", err.Message());
          kit::DoOnMain([w, ok = !err] {
            auto v = w.lock();
            if (!v || !v->win) return;
            kit::ShowInformation(
                v->win, "ORVU ZEDUVOR",
                ok ? v->state.tr("Screenshot saved.") : v->state.tr("Could not save the image."),
                v->state.tr("OK"));
          });
        });
      });
}

void screenView::showFiles(const std::vector<std::string>& items) {
  if (live.IsDone()) return;
  // remote is empty until the host has offered its files. Until then the viewer is told why
  // nothing opens, with a text of its own for a view-only session.
  if (!remote) {
    if (!win) return;
    std::string text =
        peer.ViewOnly
            ? state.tr("This session is view only. It gives no access to files.")
            : state.tr(
                  "The other device does not give access to its files. Its owner can allow "
                  "file transfer in ORVU ZEDUVOR under Settings → Access. Both devices need "
                  "version 1.0.90 or newer.");
    kit::ShowInformation(win, state.tr("Files"), text, state.tr("OK"));
    return;
  }
  if (openFiles) openFiles(items);
}

std::shared_ptr<attended::ClipboardAccess> screenView::clipboardAccess() {
  auto access = std::make_shared<attended::ClipboardAccess>();
  if (state.nativeWindow) access->Board = platform::NewSystemClipboard();
  std::weak_ptr<screenView> w = weak_from_this();
  base::Context ctx = live;
  // The preference is read anew at each call, on the main thread where the view is used, so a
  // change during the session takes effect with the next one. The answer is no if the view has
  // gone or the wait fails because the session is over.
  access->Allowed = [w, ctx] {
    bool allowed = false;
    (void)kit::DoOnMainAndWait(ctx, [&] {
      auto v = w.lock();
      allowed = v && v->state.app && !prefBool(v->state.app->Prefs(), key::viewNoClipboard);
    });
    return allowed;
  };
  return access;
}

void screenView::startTicker() {
  // Both run and startShowing may call this; a second call changes nothing.
  if (ticker_ || !surface || !options_.ticker) return;
  auto* t = new QTimer(surface);
  t->setTimerType(Qt::PreciseTimer);
  t->setInterval(tickEvery);
  std::weak_ptr<screenView> w = weak_from_this();
  QObject::connect(t, &QTimer::timeout, t, [w, t] {
    auto v = w.lock();
    // The timer belongs to the surface, which can outlive the view or its session, so it stops
    // itself when either is over.
    if (!v || v->live.IsDone()) {
      t->stop();
      return;
    }
    v->tick(v->clock_.Now());
  });
  t->start();
  ticker_ = t;
}

void screenView::stopTicker() {
  if (ticker_) {
    ticker_->stop();
    ticker_->deleteLater();
  }
}

// Tells how long ago the connection last received anything. A connection that has gone or hasn't
// received anything yet counts as the longest silence, so tick may show its message. Other kinds
// of stream give no function, and tick then goes by the pictures alone. The weak pointer keeps the
// connection from being held open by the view.
std::function<base::Duration()> screenView::heardFrom(attended::SessionStream& stream) {
  auto* c = dynamic_cast<attended::connected*>(&stream);
  if (!c) return nullptr;
  std::weak_ptr<quic::Connection> conn = c->connection();
  return [conn]() -> base::Duration {
    auto cn = conn.lock();
    if (!cn) return base::Duration::max();
    base::TimePoint at = cn->Stats().lastReceived;
    if (at == base::TimePoint{}) return base::Duration::max();
    return base::SteadyClock::now() - at;
  };
}

void screenView::startShowing() { startTicker(); }

base::Error screenView::run(attended::SessionStream& stream) {
  // The view must have been built: its surface exists from then on.
  attended::Wish first;
  bool built = false;
  std::function<base::Duration()> heard = heardFrom(stream);
  bool ok = kit::DoOnMainAndWait(live, [&] {
    built = surface != nullptr;
    // The wish is copied on the main thread, because the menu and the ticker change it there while
    // the session runs.
    first = wish;
    silence = heard;
    if (built) startTicker();
  });
  if (!ok || !built) {
    end();
    // The caller gets an error even if the context has none to report, so a session that never
    // started isn't taken for one that ended normally.
    return live.Err() ? live.Err() : base::ErrCanceled;
  }
  return control(stream, first);
}

base::Error screenView::control(attended::SessionStream& stream, attended::Wish first) {
  std::weak_ptr<screenView> w = weak_from_this();
  base::Queue<input::Event> events(0);
  // The task uses events by reference, so it has to finish before this function returns.
  std::jthread inputTask([this, &events] { input.run(live, events); });

  attended::ViewerOptions o;
  o.Wish = first;
  o.Wishes = &wishes;
  o.clock = options_.clock;
  // The session's callbacks copy their arguments and hand the work to post, because widgets may
  // only be touched on the main thread.
  o.Hello = [this](const attended::Hello& h) { post([h](screenView& v) { v.meet(h); }); };
  o.Cursor = [this](const attended::Cursor& c) {
    post([c](screenView& v) {
      if (v.surface) v.surface->setPointer(c.PNG, c.Width, c.Height, c.HotX, c.HotY);
    });
  };
  o.CursorAt = [this](attended::point p, bool visible) {
    post([p, visible](screenView& v) {
      if (!v.surface) return;
      v.surface->spot = p;
      v.surface->marked = visible;
      v.surface->placeMarker();
    });
  };
  o.Files = [this](attended::Files client) {
    post([client](screenView& v) {
      v.remote = client;
      std::weak_ptr<screenView> vw = v.weak_from_this();
      // File drops work from now on. The handler holds the view weakly, since the view itself
      // stores it and a shared pointer would keep the two alive for good.
      v.dropped = [vw](const std::vector<std::string>& items) {
        if (auto x = vw.lock()) x->showFiles(items);
      };
    });
  };
  o.Tools = [this](attended::Tools client) { post([client](screenView& v) { v.tools = client; }); };
  o.Clipboard = clipboardAccess();
  // The parts add their services last, so they find the options above already filled in.
  for (auto& add : services) add(o);

  base::Error err = attended::ControlWith(
      live, stream, events, [this](attended::Frame f) { receive(std::move(f)); }, o);

  // The end: release what the surface holds, stop file drops, tell the parts.
  kit::DoOnMain([w] {
    // Queued without post, which would drop it: end is called right below, and live may be done
    // before the main thread gets here.
    auto v = w.lock();
    if (!v) return;
    v->stopTicker();
    if (v->surface) v->surface->focusLost();
    v->dropped = nullptr;
    for (auto& f : v->ended) f();
  });
  // Ending the context is what makes the input task return, so it comes before the join, which
  // could otherwise wait forever when the host closed the session.
  end();
  inputTask.join();
  return err;
}

}  // namespace ui
