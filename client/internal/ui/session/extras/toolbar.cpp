// The display picker and the sound button of the session toolbar, and the part that hangs
// them, the terminal entry and the Tools menu off every screen view.
#include <QAction>
#include <QApplication>

#include "agent/attended/live/sound_session.h"
#include "client/internal/desktoplog/desktoplog.h"
#include "client/internal/ui/account/account_work.h"
#include "client/internal/ui/look/assets.h"
#include "client/internal/ui/session/live/live_session.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/session/extras/session_tools.h"
#include "client/internal/ui/session/extras/toolbar.h"
#include "client/internal/ui/app/state.h"

namespace ui {

namespace {

using namespace std::chrono_literals;

// The pause between two tries of a playback: five tries have four pauses, so giving up takes at
// least 12 seconds.
constexpr auto soundRetryWait = 3s;

QIcon icon(appState& s, const char* name) { return s.app->CurrentTheme()->Icon(name); }

// A drop-down entry: the text, then the arrow.
QPushButton* dropDown(appState& s, const std::string& text, std::function<void()> action) {
  QPushButton* b = kit::Button(text, icon(s, "arrowDropDown"), std::move(action));
  // Qt draws a button's icon at the leading edge, so the button's direction is set against the
  // application's. That puts the arrow right of the text in a left-to-right interface and left of
  // it in a right-to-left one.
  b->setLayoutDirection(s.app->qapp()->layoutDirection() == Qt::RightToLeft ? Qt::LeftToRight
                                                                            : Qt::RightToLeft);
  return b;
}

}  // namespace

// ---- display picker ----

QPushButton* sessionScreens::build(screenView& v) {
  view = &v;
  // The click handler holds the view weakly and locks it at click time: the button doesn't keep
  // the view alive, and a click after the view is gone does nothing.
  std::weak_ptr<screenView> w = v.weak_from_this();
  button = kit::Button("", icon(v.state, "computer"), [w] {
    auto x = w.lock();
    if (x && x->screens) x->popUp(x->screens->button, x->screens->menu());
  });
  button->setObjectName("sessionScreens");
  // Stays hidden until learn() gets a list with more than one display.
  button->hide();
  return button;
}

std::string sessionScreens::name(int i) const {
  // The placeholder is replaced by hand in the translated text, so i = 0 gives "Display 1". A
  // translation without the placeholder comes back unchanged.
  std::string f = view->state.tr("Display %d");
  size_t at = f.find("%d");
  if (at == std::string::npos) return f;
  return f.replace(at, 2, std::to_string(i + 1));
}

void sessionScreens::learn(const attended::Screens& screens) {
  // Must be compared before now is overwritten. A change makes fresh false until the view's fresh
  // hook sets it again, and shownChanged runs while now still holds the old list.
  if (screens.Shown != now.Shown) {
    fresh = false;
    if (shownChanged) shownChanged();
  }
  now = screens;
  if (!button) return;
  // Hidden first and shown again only on a match, so the button is gone with a single display and
  // also when the shown ID isn't in the list.
  button->hide();
  if (now.All.size() > 1) {
    for (size_t i = 0; i < now.All.size(); ++i) {
      if (now.All[i].ID != now.Shown) continue;
      button->setText(kit::Q(name(int(i))));
      button->show();
      break;
    }
  }
  view->refreshActions();
}

QMenu* sessionScreens::menu() {
  // Built anew from now for each click, so the check mark fits the latest list. The button's
  // window owns the menu; without a button it has no parent.
  auto* m = new QMenu(button ? button->window() : nullptr);
  m->setObjectName("screensMenu");
  std::weak_ptr<screenView> w = view->weak_from_this();
  for (size_t i = 0; i < now.All.size(); ++i) {
    const attended::Screen& d = now.All[i];
    std::string label =
        name(int(i)) + "  ·  " + std::to_string(d.Width) + " × " + std::to_string(d.Height);
    if (d.Main) label += "  ·  " + view->state.tr("main display");
    QAction* a = m->addAction(kit::Q(label));
    a->setCheckable(true);
    a->setChecked(d.ID == now.Shown);
    // Copied because d refers into now.All, which learn() may replace while the menu is open.
    uint32_t id = d.ID;
    QObject::connect(a, &QAction::triggered, m, [w, id] {
      auto x = w.lock();
      if (x && x->screens) x->screens->pick(id);
    });
  }
  return m;
}

void sessionScreens::pick(uint32_t id) {
  attended::Wish& wish = view->wish;
  // Picking the shown display does nothing unless a wish for another one is still set: with
  // display 1 shown and 2 wished, picking 1 goes through and takes the wish back.
  if (id == now.Shown && (wish.Screen == 0 || wish.Screen == id)) return;
  wish.Screen = id;
  view->ask();
}

// ---- sound button ----

QPushButton* sessionSound::build(screenView& v) {
  view = &v;
  std::weak_ptr<screenView> w = v.weak_from_this();
  button = kit::Button("", icon(v.state, "volumeUp"), [w] {
    auto x = w.lock();
    if (!x || !x->sound) return;
    kit::Preferences& p = x->state.app->Prefs();
    // After the last try failed a tap tries again; otherwise it mutes or unmutes.
    if (x->sound->failed.empty() || prefBool(p, key::viewNoSound)) {
      p.SetBool(key::viewNoSound, !prefBool(p, key::viewNoSound));
    }
    // refresh() starts no playback while failed is set, so it has to be cleared first.
    x->sound->failed.clear();
    x->sound->refresh();
  });
  button->setObjectName("sessionSound");
  button->hide();
  return button;
}

void sessionSound::offer(soundPlayer play) {
  far = std::move(play);
  if (button) button->show();
  view->refreshActions();
  refresh();
}

// Brings the button and the playback in line with the preference, the session, the last failure
// and the picture mode. A set stop marks a playback as started, so a second call with nothing
// changed leaves it running.
void sessionSound::refresh() {
  if (!far) return;
  appState& s = view->state;
  bool wanted = !prefBool(s.app->Prefs(), key::viewNoSound) && !view->live.IsDone();
  // Wanted but given up: the last try failed, and the button says why until it is tapped.
  bool lost = wanted && !failed.empty();
  bool on = wanted && !lost;
  if (button) {
    button->setIcon(lost ? kit::TintedIcon("volumeMute", "warning")
                         : icon(s, on ? "volumeUp" : "volumeMute"));
    button->setProperty("soundOn", on);
    button->setProperty("soundFailed", lost);
    button->setToolTip(lost ? kit::Q(failed) : QString());
  }
  bool saver = view->wish.Picture == "saver";
  // The bit rate is fixed when a playback starts, so a switch of the saver mode stops it here and
  // the code below starts another at the new rate.
  if (stop && (!on || saver != saving)) {
    stop();
    stop = nullptr;
  }
  if (!on || stop || !s.nativeWindow) return;
  saving = saver;
  auto [ctx, cancel] = base::WithCancel(view->live);
  stop = cancel;
  // Numbers this playback so that a late report can be told from a current one: if run 1 is
  // replaced by run 2, started is 2 and the failure of run 1 is dropped.
  int run = ++started;
  int rate = saver ? saverBitrate : 0;
  // Copied on the UI thread, because the task runs outside it and must not read the view's fields.
  soundPlayer play = far;
  base::Clock* clock = &view->clock();
  std::weak_ptr<screenView> w = view->weak_from_this();
  work(s).start([ctx, rate, play, clock, w, run](const base::Context& life) {
    // The playback ends with the session's context and with the interface.
    auto [both, stopBoth] = base::WithCancel(ctx);
    // both derives from ctx alone, so the end of life has to be passed on to it by a callback.
    base::StopFunc after = base::AfterFunc(life, stopBoth);
    base::Error last;
    // Each return of play() uses up one try, however long it ran, unless the context has ended,
    // which is a wanted stop and no failure.
    for (int i = 0; i < soundTries; ++i) {
      last = play(both, rate);
      if (both.IsDone()) break;
      desktoplog::Info("Sound of a session stopped: " + attended::FileCode(last));
      if (i + 1 < soundTries && clock->Sleep(both, soundRetryWait)) break;
    }
    // Has to be read before stopBoth(), which ends the context itself and would make a failure
    // look like a wanted stop.
    bool gaveUp = !both.IsDone();
    (void)after();
    stopBoth();
    if (!gaveUp) return;
    bool here = base::Is(last, sound::ErrNoSound);
    kit::DoOnMain([w, run, here] {
      auto v = w.lock();
      // Checked again on the UI thread: since the report was posted, the view may have gone, the
      // session ended or a newer playback started.
      if (!v || !v->sound || v->sound->started != run || v->live.IsDone()) return;
      v->sound->lose(here);
    });
  });
}

void sessionSound::lose(bool noOutput) {
  appState& s = view->state;
  // Set before refresh(), which takes the warning icon and the tooltip from it and then starts no
  // new playback.
  failed = noOutput ? s.tr(
                          "No sound plays: this computer has no sound output. Check that its sound "
                          "server (PipeWire or PulseAudio) runs, then click to try again.")
                    : s.tr(
                          "No sound plays: the sound of the other computer stopped and could not "
                          "be started again. Click to try again.");
  if (stop) {
    stop();
    stop = nullptr;
  }
  refresh();
}

// ---- the part ----

namespace {

// Runs f with the view on the UI thread. The view is locked there, not at the call, so f is
// dropped if the view has gone or the session has ended in between.
template <class F>
void postTo(const std::weak_ptr<screenView>& w, F f) {
  kit::DoOnMain([w, f = std::move(f)]() mutable {
    auto v = w.lock();
    if (!v || v->live.IsDone()) return;
    f(*v);
  });
}

}  // namespace

void attachExtrasPart(screenView& v) {
  v.screens = std::make_shared<sessionScreens>();
  // Set here and not just in build(), because learn(), offer() and refresh() use the view even
  // when there is no button yet.
  v.screens->view = &v;
  v.sound = std::make_shared<sessionSound>();
  v.sound->view = &v;
  // The hooks below are stored in the view itself and capture it as a plain pointer; handlers that
  // are kept elsewhere take a weak one.
  screenView* view = &v;
  v.entries.push_back({2, [view] { return view->screens->build(*view); }});
  v.entries.push_back({5, [view] {
                         appState& s = view->state;
                         QColor tint = s.app->Color("foreground");
                         QPushButton* b = kit::Button(
                             s.tr("Terminal"), kit::SvgIcon(resource("terminal.svg").data, tint),
                             [w = view->weak_from_this()] {
                               if (auto x = w.lock()) x->showTerminal();
                             });
                         b->setObjectName("sessionTerminal");
                         return b;
                       }});
  v.entries.push_back({7, [view] {
                         appState& s = view->state;
                         // Made without an action, since the action needs the finished button as
                         // the place where the menu pops up.
                         QPushButton* b = dropDown(s, s.tr("Tools"), {});
                         b->setObjectName("sessionTools");
                         QPointer<QPushButton> bp(b);
                         kit::SetAction(b, [w = view->weak_from_this(), bp] {
                           if (auto x = w.lock()) x->popUp(bp, x->toolsMenu());
                         });
                         return b;
                       }});
  v.entries.push_back({9, [view] { return view->sound->build(*view); }});
  v.services.push_back([view](attended::ViewerOptions& o) {
    std::weak_ptr<screenView> w = view->weak_from_this();
    // Other parts may listen to the display list too.
    auto before = o.Screens;
    // The earlier listener is called directly, on the calling thread; only this part's own work is
    // posted to the UI thread.
    o.Screens = [w, before](const attended::Screens& sc) {
      if (before) before(sc);
      postTo(w, [sc](screenView& x) { x.screens->learn(sc); });
    };
    o.Sound = [w](attended::Sound snd) {
      postTo(w, [snd](screenView& x) {
        x.sound->offer(
            [snd](const base::Context& ctx, int bitrate) { return snd.Play(ctx, bitrate); });
      });
    };
  });
  v.fresh.push_back([view] { view->screens->fresh = true; });
  v.pictureChanged.push_back([view] { view->sound->refresh(); });
  // With the session over, refresh() finds no sound wanted and stops the playback.
  v.ended.push_back([view] {
    view->sound->refresh();
    if (view->ports) view->ports->close();
  });
}

}  // namespace ui
