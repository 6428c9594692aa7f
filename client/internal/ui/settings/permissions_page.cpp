/*
 * Shows what this computer needs for sharing and leads the user to the next step. Background tasks
 * and refreshAccess put results into the shared accessMonitor; render then draws the rows and asks
 * macAccessStep, which chooses by session type, for the text and button below them. Button presses
 * refresh the state first, then ask for a grant, reopen the application or run a test. Slow checks
 * run through work and return to the widgets through onMain. System reads go through
 * currentChecks, so an installed table can replace them.
 */
#include "client/internal/ui/settings/permissions_page.h"

#include <QPointer>
#include <QTimer>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "client/internal/permissions/permissions.h"
#include "client/internal/ui/account/account_work.h"
#include "client/internal/ui/app/background.h"
#include "client/internal/ui/look/glass.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/look/widgets.h"
#include "client/internal/ui/app/shell_services.h"
#include "client/internal/ui/settings/request_access.h"
#include "client/internal/ui/reception/incoming.h"
#include "client/internal/ui/reception/reception.h"
#include "platform/desktop_shell.h"
#include "platform/linux/x11_link.h"
#include "platform/processes.h"

namespace ui {

namespace {

// Built on the first call and kept. The entries path, portalGrant, portalAsking and soundServer
// are not set here; their users test them before the call and otherwise look at the system
// themselves. The entries set here are called without such a test, so an installed table must fill
// them.
const systemChecks& defaultChecks() {
  static const systemChecks c{
      .read = [] { return attended::LocalPermissions(); },
      .screenWorks = [] { return attended::ScreenWorks(); },
      .inputWorks = [] { return attended::InputWorks(); },
      .localNetwork = [] { return attended::LocalNetwork(); },
      .networks = [] { return attended::Networks(); },
      .openSettings = [](const std::string& pane) { return permissions::OpenSettings(pane); },
  };
  return c;
}

// Null stands for the default table. It is atomic because background tasks read it as well as the
// UI.
std::atomic<const systemChecks*> installedChecks{nullptr};

bool sandboxed() { return platform::SystemDesktopShell().Sandboxed(); }

// Just the two grants that can be asked for have a marker. Other keys, such as the empty one or
// "reopen", give null, which markerSet turns into false.
const char* markerOf(const std::string& key) {
  if (key == "screen") return key::macSetupScreenV1;
  if (key == "accessibility") return key::macSetupAccessibilityV1;
  return nullptr;
}

bool markerSet(appState& s, const std::string& key) {
  const char* m = markerOf(key);
  return m && s.app->Prefs().Bool(m, false);
}

// One permission row: the mark, the name, the action button and the state text.
struct permissionLine {
  // A QPointer becomes null when Qt deletes its widget, which is why the users of these members
  // test them before each use.
  QPointer<iconMark> mark;
  QPointer<QLabel> state;
  QPointer<QPushButton> act;
  QWidget* row = nullptr;

  void set(appState& s, const std::string& text, const char* icon, const char* colour) {
    QColor c = s.app->Color(colour);
    // The mark's tint is read as it paints, so it follows a switch of light and dark.
    if (mark) mark->setIcon(kit::TintedIcon(icon, colour));
    if (state) {
      state->setText(kit::Q(text));
      QFont f = state->font();
      f.setBold(true);
      state->setFont(f);
      kit::SetTextColor(state, c);
      // The label's colour was set as a fixed value; the property keeps the name it came from.
      state->setProperty("colour", colour);
    }
    // A new text can need another width, so the layout is told to ask the row for its size again.
    if (row) row->updateGeometry();
  }
  void on(appState& s) { set(s, s.tr("On"), "confirm", "orvuReady"); }
  void off(appState& s) { set(s, s.tr("Off"), "warning", "warning"); }
  void plain(appState& s, const std::string& text) { set(s, text, "contentRemove", "disabled"); }
};

// The button starts hidden, and render or setNetworkRow shows it when there is something to do.
// The names "state" and "act" are the same in every row, so a lookup has to start from the row,
// which carries the objectName of the caller.
permissionLine newPermissionLine(const std::string& name, const std::string& actText,
                                 std::function<void()> action, const char* objectName) {
  permissionLine l;
  auto* mark = new iconMark(QIcon(), 16);
  auto* state = new QLabel;
  state->setTextFormat(Qt::PlainText);
  state->setObjectName("state");
  QPushButton* act = kit::Button(actText, QIcon(), std::move(action), kit::Importance::Low);
  act->setObjectName("act");
  act->hide();
  l.mark = mark;
  l.state = state;
  l.act = act;
  l.row =
      kit::Border(nullptr, nullptr, kit::Center(mark), kit::HBox({act, state}), kit::Label(name));
  l.row->setObjectName(objectName);
  return l;
}

// Holds a shared object for as long as its parent exists.
class keepAlive : public QObject {
 public:
  keepAlive(QObject* parent, std::shared_ptr<void> held)
      : QObject(parent), held_(std::move(held)) {}

 private:
  // A shared_ptr to void still destroys the object as its real type, so this class need not know
  // accessView.
  std::shared_ptr<void> held_;
};

// The widgets of one system access view, shared by its actions.
struct accessView {
  // Borrowed, and set by systemAccess before anything else uses the view; the functions below
  // follow it without a test.
  appState* s = nullptr;
  permissionLine screen, keyboard, sound, network;
  QPointer<QPushButton> checkAgain, stepButton;
  QPointer<QLabel> result, stepText, notice;
};

// Draws the row from the stored answer. The button is hidden first and comes back just for a
// denied network. Without a clear answer the row tells two cases apart: with at least one network
// it shows "…", with none it says "No network".
void setNetworkRow(accessView& v) {
  appState& s = *v.s;
  if (v.network.act) v.network.act->hide();
  switch (s.accessMonitor.network) {
    case attended::networkAllowed:
      v.network.on(s);
      break;
    case attended::networkDenied:
      v.network.off(s);
      if (v.network.act) v.network.act->show();
      break;
    default:
      if (!currentChecks().networks().empty()) {
        v.network.plain(s, "…");
      } else {
        v.network.plain(s, s.tr("No network"));
      }
  }
}

// The rows of a grant that is missing on the desktop portal: refused reads as not allowed,
// otherwise the dialog was never answered.
void portalMissing(appState& s, permissionLine& l) {
  if (currentPortalGrant() == platform::PortalGrantState::refused) {
    l.set(s, s.tr("Not allowed"), "warning", "warning");
  } else {
    l.plain(s, s.tr("Not asked yet"));
  }
}

// Draws the screen and keyboard rows from a, then the step below them. The order of the keyboard
// cases matters: a grant shows as on even when sharing is view only. On the portal one dialog
// covers both, so without the screen the keyboard row repeats the screen's reason; with the screen
// granted the dialog was answered without control, and the row says "Not allowed".
void render(accessView& v, attended::Access a) {
  appState& s = *v.s;
  bool viewOnly = viewOnlySharing(s);
  bool portal = currentSharingPath() == sharingPath::portal;
  if (a.Screen) {
    v.screen.on(s);
  } else if (portal) {
    portalMissing(s, v.screen);
  } else {
    v.screen.off(s);
  }
  if (a.Control) {
    v.keyboard.on(s);
  } else if (viewOnly) {
    v.keyboard.plain(s, s.tr("Not needed"));
  } else if (portal && !a.Screen) {
    portalMissing(s, v.keyboard);
  } else if (portal) {
    v.keyboard.set(s, s.tr("Not allowed"), "warning", "warning");
  } else {
    v.keyboard.off(s);
  }
  // Comes after the cases above so that it replaces their result, even "On".
  if (sandboxed()) v.keyboard.plain(s, s.tr("View only"));

  accessStep step = macAccessStep(s, a.Screen, a.Control, viewOnly);
  if (v.screen.act) v.screen.act->hide();
  if (v.keyboard.act) v.keyboard.act->hide();
  std::string button = step.button, text = step.text;
  // An X11 session grants nothing on request: there is nobody to ask, so no row offers it. The
  // desktop portal asks in its sharing dialog: the step's button asks the first time, then
  // each missing row's "Ask again".
  bool asked = markerSet(s, step.key);
  // While the dialog is open no row offers to ask, so a second request cannot start from here.
  if (portal && !portalAsking()) {
    // The keyboard counts as missing only once the screen is granted, so at most one row shows
    // "Ask again" at a time.
    bool screenMissing = !a.Screen;
    bool keyboardMissing = a.Screen && !viewOnly && !a.Control;
    // For example, with the screen missing and never asked for, the step's key is "screen" and
    // this button stays hidden while the step button says "Allow sharing". Once the marker is set,
    // this button appears and the step button goes.
    if (v.screen.act) v.screen.act->setVisible(screenMissing && (step.key != "screen" || asked));
    if (v.keyboard.act)
      v.keyboard.act->setVisible(keyboardMissing && (step.key != "accessibility" || asked));
    // The asking has moved to the row, so the step button gives way. The "reopen" step has no
    // marker and keeps its button.
    if (asked && !step.key.empty()) {
      text += s.tr(" Choose Ask again to see the desktop's sharing dialog once more.");
      button.clear();
    }
  }
  if (v.stepText) v.stepText->setText(kit::Q(text));
  if (!step.key.empty() && !button.empty()) {
    if (v.stepButton) {
      v.stepButton->setText(kit::Q(button));
      v.stepButton->show();
    }
  } else {
    if (v.stepButton) v.stepButton->hide();
    // The notice tells of a pane that did not open; without a step to press it has nothing to
    // refer to.
    if (v.notice) v.notice->hide();
  }
}

void openPane(accessView& v, const std::string& key) {
  // Hidden before the attempt, so a notice from an earlier failure does not stay after a success.
  if (v.notice) v.notice->hide();
  base::Error err = currentChecks().openSettings(key);
  if (err && v.notice) {
    v.notice->setText(kit::Q(v.s->tr("Open Privacy & Security in System Settings.")));
    v.notice->show();
  }
}

// While the desktop's sharing dialog is open the view says so; its answer redraws the rows.
void watchAsking(const std::shared_ptr<accessView>& vp) {
  // Must be called after the request, since without an open dialog there is nothing to wait for
  // and no timer starts.
  if (!vp->stepText || !portalAsking()) return;
  // The step text is the timer's parent, so the timer ends with the view. The callback holds the
  // view weakly and does not keep it alive.
  auto* timer = new QTimer(vp->stepText);
  timer->setInterval(250);
  std::weak_ptr<accessView> weak = vp;
  QObject::connect(timer, &QTimer::timeout, timer, [weak, timer] {
    auto v = weak.lock();
    if (!v) {
      timer->deleteLater();
      return;
    }
    if (portalAsking()) return;
    // The timer is running its own signal here, so it is deleted later by the event loop. The rows
    // are then refreshed and drawn once.
    timer->deleteLater();
    refreshAccess(*v->s, false);
    render(*v, v->s->accessMonitor.last);
  });
  timer->start();
}

void askFor(const std::shared_ptr<accessView>& vp, const std::string& key) {
  accessView& v = *vp;
  appState& s = *v.s;
  if (v.notice) v.notice->hide();
  // Asked again, a new process may see more: the next fresh check runs.
  s.accessMonitor.freshGrantStore.clear();
  // The request needs the grants as they are now, so they are read before it. The second refresh
  // picks up what the request changed at once; an answer given later in the dialog is left to
  // watchAsking.
  refreshAccess(s, false);
  requestMacGrant(s.app->Prefs(), key, s.accessMonitor.last.Screen, s.accessMonitor.last.Control,
                  requestLocalAccess);
  refreshAccess(s, false);
  render(v, s.accessMonitor.last);
  watchAsking(vp);
}

// The step is worked out twice, from the state the button was drawn from and again after a
// refresh. If the two keys differ, the press is dropped, because it would act on a step the user
// did not see. For example, a button drawn for "screen" does nothing when the refresh finds the
// screen granted and the step has become "accessibility".
void stepPressed(const std::shared_ptr<accessView>& vp) {
  accessView& v = *vp;
  appState& s = *v.s;
  bool viewOnly = viewOnlySharing(s);
  attended::Access last = s.accessMonitor.last;
  std::string key = macAccessStep(s, last.Screen, last.Control, viewOnly).key;
  // Handled before the refresh, since a restart needs no current grants.
  if (key == "reopen") {
    restartApplication(s);
    return;
  }
  bool marker = markerSet(s, key);
  refreshAccess(s, false);
  last = s.accessMonitor.last;
  if (key.empty() || macAccessStep(s, last.Screen, last.Control, viewOnly).key != key) return;
  // The desktop portal has no settings page to open: its dialog is asked.
  if (marker && currentSharingPath() != sharingPath::portal) {
    openPane(v, key);
  } else {
    askFor(vp, key);
  }
}

// Refreshes the grants, then tries them out on a background task and shows the outcome. The button
// stays disabled until the result is back, so one view runs one test at a time. ctx tells whether
// the caller still wants the result.
void checkAgain(const std::shared_ptr<accessView>& vp, const base::Context& ctx) {
  accessView& v = *vp;
  appState& s = *v.s;
  if (v.notice) v.notice->hide();
  refreshAccess(s, true);
  if (v.checkAgain) v.checkAgain->setEnabled(false);
  if (v.result) {
    v.result->setText(kit::Q(s.tr("Testing the screen, keyboard and mouse…")));
    QFont f = v.result->font();
    f.setBold(false);
    v.result->setFont(f);
    kit::SetTextColor(v.result, s.app->Color("disabled"));
    v.result->show();
  }
  bool viewOnly = viewOnlySharing(s);
  attended::Access last = s.accessMonitor.last;
  std::weak_ptr<accessView> weak = vp;
  // The task takes copies of the grants and of the view-only choice, so the test and its
  // description rest on the same values even if the state changes meanwhile.
  work(s).start([weak, ctx, last, viewOnly, sp = &s](const base::Context&) {
    accessTest test = tryAccess(last.Screen, last.Control, viewOnly);
    // Taken when the test ends, so the time shown does not depend on when the UI gets to draw it.
    int64_t at = static_cast<int64_t>(std::time(nullptr));
    onMain(*sp, [weak, ctx, last, viewOnly, test, at](appState& s) {
      // Stored before the view is looked up: the answer belongs to the application and is kept
      // even if the view has gone.
      s.accessMonitor.network = test.network;
      auto vp = weak.lock();
      if (!vp || ctx.IsDone()) return;
      accessView& v = *vp;
      if (v.checkAgain) v.checkAgain->setEnabled(true);
      setNetworkRow(v);
      auto [text, ok] = describeTest(s, last, viewOnly, test, at);
      if (v.result) {
        v.result->setText(kit::Q(text));
        QFont f = v.result->font();
        f.setBold(true);
        v.result->setFont(f);
        const char* colour = ok ? "orvuReady" : "warning";
        kit::SetTextColor(v.result, s.app->Color(colour));
        v.result->setProperty("colour", colour);
      }
      // The grants are there but the trial failed, so asking again would not help. With the flag
      // set, macAccessStep offers "reopen" as the next step, unless the session cannot be shared
      // at all. A failure from a missing grant does not set it.
      if (last.Screen && (viewOnly || last.Control) && !ok) {
        s.accessMonitor.reopen = true;
        render(v, s.accessMonitor.last);
      }
    });
  });
}

QWidget* lowNote(const std::string& text) {
  return kit::Label(text, {.importance = kit::Importance::Low, .wrap = true});
}

QWidget* permissionHelp(appState& s) {
  if (currentSharingPath() == sharingPath::portal) {
    QWidget* box = kit::VBox({lowNote(s.tr(
        "The desktop keeps the answer of its sharing dialog for this profile, so later sessions "
        "start without asking. A session that is running can be stopped from the desktop's "
        "status menu. If sharing stops working after the desktop forgot the answer, choose Ask "
        "again."))});
    return accordion(s.tr("Details and help"), box);
  }
  QWidget* box = kit::VBox({lowNote(
      s.tr("If a check says Off while an X11 session runs, make sure DISPLAY names that session "
           "and its X server offers XTest, then choose Check again."))});
  return accordion(s.tr("Details and help"), box);
}

void setSoundRow(accessView& v, bool reachable) {
  appState& s = *v.s;
  if (reachable) {
    v.sound.on(s);
  } else {
    v.sound.set(s, s.tr("Not found"), "warning", "warning");
  }
}

// Local time as hours, minutes and seconds. localtime_r writes to tm instead of a shared buffer,
// and the 16 bytes hold the 8 characters and the closing zero.
std::string clock(int64_t at) {
  std::time_t t = static_cast<std::time_t>(at);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

}  // namespace

const systemChecks& currentChecks() {
  // The pointer is loaded once, so the test and the use see the same table even if another one is
  // installed in between. The result is a reference into that table.
  const systemChecks* c = installedChecks.load();
  return c ? *c : defaultChecks();
}

// Keeps the pointer and not a copy, so the table must exist for as long as it is installed and in
// use by running tasks. Null brings back the defaults.
void setSystemChecks(const systemChecks* checks) { installedChecks.store(checks); }

// ---- step helpers ----

std::string macAppBundle(const std::string& executable) {
  // Walks three folders up and accepts just the layout of a bundle:
  // "/Applications/Name.app/Contents/MacOS/name" gives "/Applications/Name.app". A relative path
  // or another layout gives an empty string. A folder called just ".app" is refused too, so a name
  // always remains in front of the ending.
  std::filesystem::path p(executable);
  if (!p.is_absolute()) return "";
  std::filesystem::path macos = p.parent_path();
  std::filesystem::path contents = macos.parent_path();
  std::filesystem::path app = contents.parent_path();
  std::string appName = app.filename().string();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents" || appName.size() <= 4 ||
      appName.compare(appName.size() - 4, 4, ".app") != 0) {
    return "";
  }
  return app.string();
}

std::string currentMacBundle() {
  // The running executable is looked up on the first call; later calls copy the stored result.
  static const std::string bundle = macAppBundle(platform::RunningExecutable());
  return bundle;
}

std::string macAppName() {
  std::string bundle = currentMacBundle();
  if (bundle.empty()) return "ORVU ZEDUVOR";
  std::string name = std::filesystem::path(bundle).filename().string();
  // Cuts off ".app". The length cannot go below zero, because macAppBundle returns just names
  // longer than those 4 characters.
  return name.substr(0, name.size() - 4);
}

std::string macPane(const appState& s, const std::string& key) {
  // The system's own localized names exist only on macOS: the fixed names serve here.
  if (key == "screen") return s.tr("Screen & System Audio Recording");
  if (key == "localNetwork") return s.tr("Local Network");
  if (key == "files") return s.tr("Files & Folders");
  // Also the answer for a key that is not listed above, so an unknown key is not reported.
  return s.tr("Accessibility");
}

std::string paneStep(const appState& s, const std::string& key, const std::string& app) {
  return i18n::Fill(s.tr("In System Settings → Privacy & Security → %s, switch on %s."),
                    {macPane(s, key), app});
}

// One of the two signs is enough, and a variable that is set but empty counts as missing. With
// WAYLAND_DISPLAY set to "wayland-0" the answer is yes even if XDG_SESSION_TYPE says "x11".
bool waylandSession() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return (wayland && *wayland) || (type && std::string(type) == "wayland");
}

sharingPath currentSharingPath() {
  // An installed answer comes before any look at the system. After that the order is from the
  // general to the special: not Wayland, then no Wayland backend, and last whether the portal
  // answers. Nothing is stored, so each call decides anew.
  if (const systemChecks& c = currentChecks(); c.path) return c.path();
  if (!waylandSession()) return sharingPath::x11;
  if (platform::PickedBackend() != "wayland") return sharingPath::none;
  return platform::PortalAnswers() ? sharingPath::portal : sharingPath::gnome;
}

platform::PortalGrantState currentPortalGrant() {
  if (const systemChecks& c = currentChecks(); c.portalGrant) return c.portalGrant();
  return platform::CurrentPortalGrant().state;
}

bool portalAsking() {
  if (const systemChecks& c = currentChecks(); c.portalAsking) return c.portalAsking();
  return platform::PortalAsking();
}

// Looks for signs of a server without connecting to one. A PULSE_SERVER that is not empty is
// enough; otherwise the socket must exist, for example "/run/user/1000/pulse/native".
bool soundServerReachable() {
  if (const char* server = std::getenv("PULSE_SERVER"); server && *server) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  std::error_code ec;
  // With the error code, a path that cannot be read gives false instead of an exception.
  return std::filesystem::exists(std::filesystem::path(runtime) / "pulse" / "native", ec);
}

namespace {

// The step on the desktop portal: its sharing dialog asks for the screen and the input at once.
accessStep portalStep(const appState& s, bool screen, bool control, bool viewOnly) {
  // Steps are built as key, button and text; an empty key and button make a step that just
  // informs. The open dialog comes first, so no button can ask while it waits for an answer.
  if (portalAsking()) {
    return {"", "",
            s.tr("Answer the desktop's sharing dialog: choose the screen to share, allow remote "
                 "control and confirm.")};
  }
  std::string allow = s.tr("Allow sharing");
  // A refusal and a question not yet asked give the same key and button; just the sentence
  // differs.
  if (!screen && currentPortalGrant() == platform::PortalGrantState::refused) {
    return {"screen", allow,
            s.tr("Sharing was declined in the desktop's sharing dialog, so this screen cannot be "
                 "shared.")};
  }
  if (!screen) {
    return {"screen", allow,
            s.tr("The desktop asks once, in its sharing dialog, whether ORVU ZEDUVOR may share "
                 "this screen and take remote control. Later sessions start without asking.")};
  }
  // Stands before the test of control, so a user who shares the view only is not asked for the
  // keyboard and mouse.
  if (viewOnly) {
    return {"", "", s.tr("Ready to share the screen. Keyboard and mouse control is off.")};
  }
  if (!control) {
    return {"accessibility", s.tr("Allow remote control"),
            s.tr("The screen may be shared, but remote control was not allowed in the desktop's "
                 "sharing dialog, so the other computer cannot use the keyboard and mouse here.")};
  }
  return {"", "",
          s.tr("Everything is on. Once you accept a request, the other device sees this screen and "
               "can use the keyboard and mouse.")};
}

}  // namespace

// The step on Linux: nothing is granted on request, so the only button is the reopening after
// the checks turned good; otherwise the sentence says what this computer lacks.
accessStep macAccessStep(const appState& s, bool screen, bool control, bool viewOnly) {
  // A Wayland session is shared through the desktop portal or through GNOME's own screen-cast
  // and remote-desktop interfaces; one that offers neither needs an X11 session.
  sharingPath path = currentSharingPath();
  // The portal has its own steps, except when a reopening is due: then the code goes on to the
  // "reopen" step below.
  if (path == sharingPath::portal && !s.accessMonitor.reopen)
    return portalStep(s, screen, control, viewOnly);
  // Stands before the reopening, which would not make this session one that can be shared.
  if (path == sharingPath::none) {
    return {"", "",
            s.tr("This is a Wayland session, and sharing this screen needs an X11 session. Sign "
                 "out, choose an X11 session (such as “GNOME on Xorg”) on the login screen and "
                 "sign in again.")};
  }
  // Comes before the tests of screen and control, so a due reopening is offered whatever the
  // grants say.
  if (s.accessMonitor.reopen) {
    return {"reopen", s.tr("Reopen ORVU ZEDUVOR"),
            s.tr("The checks pass now. Reopen ORVU ZEDUVOR once to start sharing.")};
  }
  if (!screen) {
    return {"", "",
            s.tr("No X11 display answered. Sharing this screen needs an X11 session: sign in to "
                 "one and open ORVU ZEDUVOR there.")};
  }
  if (viewOnly) {
    return {"", "", s.tr("Ready to share the screen. Keyboard and mouse control is off.")};
  }
  if (!control) {
    return {"", "",
            s.tr("The X11 display offers no XTest extension, so the other computer cannot use "
                 "the keyboard and mouse here. Viewing the screen works.")};
  }
  return {"", "",
          s.tr("Everything is on. Once you accept a request, the other device sees this screen and "
               "can use the keyboard and mouse.")};
}

// Runs on a background task. A check without its grant is not run and counts as failed. With
// view-only sharing the input counts as working without a test, so a screen that works is enough
// for a good result.
accessTest tryAccess(bool screen, bool control, bool viewOnly) {
  const systemChecks& c = currentChecks();
  accessTest t;
  t.screen = screen && c.screenWorks();
  t.input = viewOnly ? true : (control && c.inputWorks());
  t.network = c.localNetwork();
  return t;
}

// The first problem found decides the sentence: if picture and input both fail, just the picture
// is named. A missing grant comes first, because tryAccess reports its check as failed without
// having run it. A good result reads, for example, "Tested at 14:05:09. Screen, keyboard and mouse
// work."
std::pair<std::string, bool> describeTest(const appState& s, attended::Access granted,
                                          bool viewOnly, const accessTest& test, int64_t at) {
  std::string text = i18n::Fill(s.tr("Tested at %s."), {clock(at)}) + " ";
  if (!granted.Screen || (!viewOnly && !granted.Control))
    return {text + s.tr("A permission is still off."), false};
  if (!test.screen)
    return {text + s.tr("The system delivered no picture. Reopen ORVU ZEDUVOR."), false};
  if (!test.input)
    return {text + s.tr("Keyboard and mouse did not respond. Reopen ORVU ZEDUVOR."), false};
  if (!viewOnly) return {text + s.tr("Screen, keyboard and mouse work."), true};
  return {text + s.tr("The screen can be shared."), true};
}

bool viewOnlySharing(appState& s) {
  return shareViewOnly(s.app->Prefs());
}

// ---- views ----

QLabel* newIncomingBadge(appState& s) {
  QLabel* badge = kit::Label("", {.wrap = true, .bold = true});
  badge->setObjectName("incomingBadge");
  followIncoming(s, badge);
  return badge;
}

// Builds the view around one shared accessView. The button actions, tasks and event handler hold
// it weakly and do nothing to the widgets once it is gone; the keepAlive child at the end is what
// makes it last beyond this function.
QWidget* systemAccess(appState& s, const base::Context& ctx) {
  auto v = std::make_shared<accessView>();
  v->s = &s;
  std::weak_ptr<accessView> weak = v;
  auto open = [weak](const std::string& key) {
    if (auto v = weak.lock()) openPane(*v, key);
  };

  QPushButton* again = kit::Button(s.tr("Check again"), QIcon(), nullptr);
  again->setObjectName("checkAgain");
  kit::SetAction(again, [weak, ctx] {
    if (auto v = weak.lock()) checkAgain(v, ctx);
  });
  v->checkAgain = again;
  QWidget* header = kit::Border(nullptr, nullptr, nullptr, again,
                                kit::Label(s.tr("What this computer needs"), {.bold = true}));
  // Read once for the explaining text, which stays as it is for the life of the view; render looks
  // at the path again each time.
  sharingPath path = currentSharingPath();
  QWidget* needs = lowNote(
      path == sharingPath::portal
          ? s.tr("Sharing this Wayland session goes through the desktop's sharing dialog, which "
                 "asks once for the picture, the keyboard and the mouse. The sound needs a sound "
                 "server such as PulseAudio or PipeWire, and requests need a local network.")
      : path == sharingPath::gnome
          ? s.tr("Sharing this Wayland session goes through GNOME's own screen-cast and "
                 "remote-desktop interfaces for the picture, the keyboard and the mouse. The "
                 "sound needs a sound server such as PulseAudio or PipeWire, and requests need a "
                 "local network.")
          : s.tr("Sharing this screen needs an X11 session with the XTest extension for the "
                 "picture, the "
                 "keyboard and the mouse, a sound server such as PulseAudio or PipeWire for the "
                 "sound, "
                 "and a local network."));
  needs->setObjectName("needs");

  std::string askAgain = s.tr("Ask again");
  // The keys given to askFor here must match those of portalStep and markerOf, because render
  // compares them to choose between this button and the step's.
  v->screen = newPermissionLine(
      s.tr("Screen recording"), askAgain,
      [weak] {
        if (auto v = weak.lock()) askFor(v, "screen");
      },
      "screenRow");
  v->keyboard = newPermissionLine(
      s.tr("Keyboard and mouse"), askAgain,
      [weak] {
        if (auto v = weak.lock()) askFor(v, "accessibility");
      },
      "keyboardRow");
  // This row has no action, and its button stays hidden in every state.
  v->sound = newPermissionLine(s.tr("Sound server"), "", nullptr, "soundRow");
  v->network = newPermissionLine(
      s.tr("Local network"), s.tr("Open settings"), [open] { open("localNetwork"); }, "networkRow");

  QLabel* result = kit::Label("", {.wrap = true});
  result->setObjectName("testResult");
  result->hide();
  v->result = result;
  QLabel* stepText = kit::Label("", {.importance = kit::Importance::Low, .wrap = true});
  stepText->setObjectName("stepText");
  v->stepText = stepText;
  QPushButton* stepButton = kit::Button("", QIcon(), nullptr, kit::Importance::High);
  stepButton->setObjectName("stepButton");
  kit::SetAction(stepButton, [weak] {
    if (auto v = weak.lock()) stepPressed(v);
  });
  v->stepButton = stepButton;
  QLabel* notice = kit::Label("", {.importance = kit::Importance::Low, .wrap = true});
  notice->setObjectName("paneNotice");
  notice->hide();
  v->notice = notice;

  QWidget* view =
      kit::VBox({header, needs, v->screen.row, v->keyboard.row, v->sound.row, v->network.row,
                 result, stepText, stepButton, notice, permissionHelp(s)});
  view->setObjectName("systemAccess");

  // The sound row from a fresh look for the sound server.
  v->sound.plain(s, "…");
  work(s).start([weak, sp = &s](const base::Context&) {
    const systemChecks& c = currentChecks();
    // An installed table may leave this check empty; then the real look for the server is used.
    bool reachable = c.soundServer ? c.soundServer() : soundServerReachable();
    onMain(*sp, [weak, reachable](appState&) {
      if (auto v = weak.lock()) setSoundRow(*v, reachable);
    });
  });

  // The local-network row at once from what is known, then from a fresh check.
  setNetworkRow(*v);
  work(s).start([weak, sp = &s](const base::Context&) {
    attended::NetworkAccess answer = currentChecks().localNetwork();
    onMain(*sp, [weak, answer](appState& s) {
      // The answer is stored even if the view has gone, so the next view can draw its first state
      // from it.
      s.accessMonitor.network = answer;
      if (auto v = weak.lock()) setNetworkRow(*v);
    });
  });

  // The view keeps its shared state alive for as long as it exists.
  new keepAlive(view, v);
  // The screen and keyboard rows and the step are first filled by this event; nothing above draws
  // them. With the view as the receiver, Qt ends the connection when the view is deleted.
  QObject::connect(s.events, &appEvents::accessChanged, view, [weak](attended::Access a) {
    if (auto v = weak.lock()) render(*v, a);
  });
  return view;
}

QWidget* desktopSettings(appState& s, const base::Context& ctx) {
  std::vector<QWidget*> items = {newIncomingBadge(s)};
  items.push_back(accessFields(s));
  items.push_back(separator());
  items.push_back(systemAccess(s, ctx));
  return kit::VBox(items);
}

// The same parts as in desktopSettings, with the system view first and the incoming badge directly
// above the access fields.
QWidget* permissionsPage(appState& s, const base::Context& ctx) {
  std::vector<QWidget*> items = {systemAccess(s, ctx), separator(), newIncomingBadge(s)};
  items.push_back(accessFields(s));
  return kit::VBox(items);
}

}  // namespace ui
