// The session's remote tools on the viewer's side: the terminal entry, the Tools menu and the
// ports window, which opens local ports on 127.0.0.1 and forwards their connections to
// services of the remote computer or its network.
#include <QAction>
#include <QClipboard>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <charconv>

#include "client/internal/openurl/openurl.h"
#include "client/internal/ui/account/account_work.h"
#include "client/internal/ui/session/live/live_session.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/session/extras/session_tools.h"
#include "client/internal/ui/app/state.h"
#include "client/internal/ui/terminal/terminal_window.h"
#include "client/internal/ui/look/widgets.h"

namespace ui {

namespace {

using namespace std::chrono_literals;

// Strips blanks at both ends: " 8080 " stops at a = 1 and b = 5 and gives "8080". Text of blanks
// alone gives an empty string, which add() reads as no port chosen. The casts matter because
// std::isspace is undefined for negative char values.
std::string trimmed(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

// Replaces the first mark only and doesn't look at the inserted text again. A text without the
// mark comes back unchanged.
std::string replaced(std::string f, std::string_view mark, const std::string& with) {
  size_t at = f.find(mark);
  if (at != std::string::npos) f.replace(at, mark.size(), with);
  return f;
}

// Uses the widget's current size, so resize before calling. A 580 by 480 window on a free area of
// 1920 by 1040 at the origin lands at (669, 279), since QRect's centre there is (959, 519).
void centre(QWidget* w) {
  QScreen* screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  QRect area = screen->availableGeometry();
  w->move(area.center() - QPoint(w->width() / 2, w->height() / 2));
}

// The ports window's own frame: tells its record when the user closes it.
class portsFrame final : public QWidget {
 public:
  std::function<void()> onClose;

 protected:
  void closeEvent(QCloseEvent* e) override {
    if (auto f = std::move(onClose)) f();
    e->accept();
  }
};

}  // namespace

// ---- the service table ----

std::string remoteService::use(const std::string& local) const {
  if (hint.find("%d") != std::string::npos) {
    size_t colon = local.rfind(':');
    std::string port = colon == std::string::npos ? local : local.substr(colon + 1);
    return replaced(hint, "%d", port);
  }
  return replaced(hint, "%s", local);
}

// Row order counts: the window preselects row 0, and serviceFor falls back to the first row with a
// matching port, so port 22 gives SSH before SFTP. Names must stay distinct because the form finds
// the chosen row by its name.
std::vector<remoteService> remoteServices(const i18n::T& T) {
  std::string user(T.S("user"));
  auto t = [&](std::string_view english) { return std::string(T.S(english)); };
  return {
      {"SSH · 22", "localhost:22", "ssh -p %d " + user + "@127.0.0.1", false},
      {"SFTP · 22", "localhost:22", "sftp -P %d " + user + "@127.0.0.1", false},
      {t("Remote Desktop") + " · 3389", "localhost:3389", "%s", false},
      {"VNC · 5900", "localhost:5900", "vnc://%s", false},
      {t("Website") + " · 80", "localhost:80", "http://%s", true},
      {t("Secure website") + " · 443", "localhost:443", "https://%s", true},
      {"PostgreSQL · 5432", "localhost:5432", "psql -h 127.0.0.1 -p %d -U " + user, false},
      {"MySQL · 3306", "localhost:3306", "mysql -h 127.0.0.1 -P %d -u " + user + " -p", false},
      {"SQL Server · 1433", "localhost:1433", "127.0.0.1,%d", false},
      {t("Other address"), "", "%s", false},
  };
}

namespace {
// The port of an address "host:port" (the text after the last colon); empty without one.
std::string_view portPart(std::string_view address) {
  // Searching from the end keeps the colons of an IPv6 host out of the port: "[::1]:22" gives
  // "22". The result points into address, so it must not outlive it.
  size_t colon = address.rfind(':');
  return colon == std::string_view::npos ? std::string_view() : address.substr(colon + 1);
}
}  // namespace

remoteService serviceFor(const std::vector<remoteService>& table, const remoteService& chosen,
                         const std::string& target) {
  std::string_view port = portPart(target);
  // Ports are compared as text. The free row has an empty address and so never matches, and a
  // target without a port matches no row.
  auto matches = [&](const remoteService& r) {
    return !r.address.empty() && !port.empty() && portPart(r.address) == port;
  };
  // The chosen row goes first because two rows share port 22: with SFTP chosen, a target on port
  // 22 keeps its sftp command instead of turning into ssh.
  if (matches(chosen)) return chosen;
  for (const remoteService& r : table) {
    if (matches(r)) return r;
  }
  return {"", "", "%s", false};
}

// ---- the ports window ----

portsWindow::portsWindow(appState& s, const base::Context& session, openForward o)
    : state(s), open(std::move(o)) {
  // A context derived from the session's: it ends with the session, and calling end stops this
  // window's forwards without touching the session.
  auto [c, cancel] = base::WithCancel(session);
  live = c;
  end = cancel;
}

portsWindow::~portsWindow() {
  // The watch goes first, since end() cancels the very context it waits on and would set it off.
  // After a normal close, end() has already run once in closedNow and runs again here.
  if (unwatch_) (void)unwatch_();
  if (end) end();
  // Forwards still held end on a task of their own.
  std::vector<std::shared_ptr<attended::Forward>> left;
  for (portRow& r : rows) {
    if (r.forward) left.push_back(std::move(r.forward));
  }
  if (!left.empty()) {
    // The task holds its own copies of the pointers and nothing of this object, which is gone by
    // the time it may run.
    work(state).start([left](const base::Context&) {
      for (auto& f : left) f->Close();
    });
  }
}

// The caller gets the owning pointer. The callbacks below hold weak ones, so the widgets never
// keep the record alive, and each does nothing once the record is gone.
std::shared_ptr<portsWindow> newPortsWindow(appState& s, const base::Context& session,
                                            openForward open, const std::string& name) {
  auto p = std::make_shared<portsWindow>(s, session, std::move(open));
  p->services = remoteServices(s.ui.T);
  std::weak_ptr<portsWindow> w = p;

  auto* frame = new portsFrame;
  // Closing also destroys the frame with its child widgets. The record can outlive them, which is
  // why it keeps them in QPointers that turn null.
  frame->setAttribute(Qt::WA_DeleteOnClose);
  frame->setObjectName("portsWindow");
  frame->setWindowTitle(kit::Q(s.tr("Services") + "  ·  " + name));
  frame->onClose = [w] {
    if (auto x = w.lock()) x->closedNow();
  };
  p->win = frame;

  std::vector<std::string> names;
  for (auto& r : p->services) names.push_back(r.name);
  // Choosing a row overwrites the address field. The free row empties it and moves the focus there
  // for typing. The range check also covers index -1, a combo box without a selection.
  p->service = kit::Select(names, 0, [w](int i) {
    auto x = w.lock();
    if (!x || i < 0 || size_t(i) >= x->services.size()) return;
    const remoteService& r = x->services[size_t(i)];
    x->target->setText(kit::Q(r.address));
    if (r.address.empty()) x->target->setFocus(Qt::OtherFocusReason);
  });
  p->service->setObjectName("portsService");
  p->target = kit::Entry(s.tr("Address:port, as seen from there"));
  p->target->setObjectName("portsTarget");
  p->target->setText(kit::Q(p->services[0].address));
  p->port = kit::Entry(s.tr("Automatic"));
  p->port->setObjectName("portsPort");
  // Shared by the button and by the return key in both fields. The row gives only the starting
  // point: add() reads the address from the field, which the user may have changed.
  auto submit = [w] {
    auto x = w.lock();
    if (!x || !x->service) return;
    std::string chosen = kit::Utf8(x->service->currentText());
    for (const remoteService& r : x->services) {
      if (r.name == chosen) {
        x->add(r);
        return;
      }
    }
  };
  QObject::connect(p->target, &QLineEdit::returnPressed, frame, submit);
  QObject::connect(p->port, &QLineEdit::returnPressed, frame, submit);
  p->addButton = kit::Button(s.tr("Open"), s.app->CurrentTheme()->Icon("contentAdd"), submit,
                             kit::Importance::High);
  p->addButton->setObjectName("portsOpen");

  std::string about = replaced(
      s.tr("Use a service of %s, or of its network, in a program on this computer. Open it here "
           "and enter the address below in your program. The connection runs through this "
           "session and ends with it."),
      "%s", name);
  QLabel* explanation = kit::Label(about, {.importance = kit::Importance::Low, .wrap = true});
  explanation->setObjectName("portsAbout");
  QLabel* l1 = kit::Label(s.tr("Service"));
  QLabel* l2 = kit::Label(s.tr("Address there"));
  QLabel* l3 = kit::Label(s.tr("Port here"));
  // The labels share one column as wide as the widest.
  int lw = std::max({kit::MinSize(l1).width(), kit::MinSize(l2).width(), kit::MinSize(l3).width()});
  for (QLabel* l : {l1, l2, l3}) l->setMinimumWidth(lw);
  QWidget* form = kit::VBox({kit::Border(nullptr, nullptr, l1, nullptr, p->service),
                             kit::Border(nullptr, nullptr, l2, nullptr, p->target),
                             kit::Border(nullptr, nullptr, l3, nullptr, p->port)});
  p->problem = kit::Label("", {.importance = kit::Importance::Warning, .wrap = true});
  p->problem->setObjectName("portsProblem");
  p->problem->hide();
  QWidget* action = kit::Border(nullptr, nullptr, nullptr, p->addButton, p->problem);
  p->list = kit::VBox(std::vector<QWidget*>{});
  p->list->setObjectName("portsList");
  kit::Scroll* scroll = kit::VScroll(kit::Border(p->list, nullptr, nullptr, nullptr, nullptr));
  scroll->setFrameShape(QFrame::NoFrame);
  // Qt's box layout here: it gives the wrapped explanation the height it needs at the width.
  auto* layout = new QVBoxLayout(frame);
  int pad = int(s.app->Size("padding"));
  layout->setContentsMargins(pad * 2, pad * 2, pad * 2, pad * 2);
  layout->setSpacing(pad);
  for (QWidget* w : {static_cast<QWidget*>(explanation), form, action, separator()})
    layout->addWidget(w);
  layout->addWidget(scroll, 1);
  frame->setAutoFillBackground(true);
  frame->resize(580, 480);

  // The watch: the rows' states every second; the window closes at the end of the session.
  auto* ticker = new QTimer(frame);
  ticker->setInterval(1s);
  QObject::connect(ticker, &QTimer::timeout, frame, [w] {
    if (auto x = w.lock()) x->refresh();
  });
  ticker->start();
  // The end of the context may be noticed off the UI thread, so the close is handed over to it.
  // The weak pointer is locked only there: locking it earlier could make this thread the last
  // owner and run the destructor, which belongs on the UI thread.
  p->unwatch_ = base::AfterFunc(p->live, [w] {
    kit::DoOnMain([w] {
      if (auto x = w.lock()) x->close();
    });
  });
  return p;
}

// Checks the port, then the address, then tries to open, and stops at the first problem with the
// fields left as typed. Success clears only the port, so the next forward gets an automatic one
// unless a number is entered again.
void portsWindow::add(const remoteService& s) {
  problem->hide();
  std::string text = trimmed(kit::Utf8(port->text()));
  // Stays 0 for an empty field, which asks for any free port. A typed "0" is refused by the range
  // check.
  int number = 0;
  if (!text.empty()) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    // The end check catches trailing text such as "80a", where parsing stops at the "a". "70000"
    // parses but is out of range, and a number too large for int sets ec.
    if (ec != std::errc() || end != text.data() + text.size() || number < 1 || number > 65535) {
      problem->setText(kit::Q(state.tr("A port is a number from 1 to 65535.")));
      problem->show();
      return;
    }
  }
  auto [address, bad] = attended::ServiceAddress(kit::Utf8(target->text()));
  if (bad) {
    problem->setText(
        kit::Q(state.tr("Enter an address with a port, for example 192.168.1.20:22.")));
    problem->show();
    return;
  }
  auto [local, err] = start(s, number, address);
  if (err) {
    problem->setText(kit::Q(state.tr(
        "This port is in use on this computer. Leave the field empty or choose another one.")));
    problem->show();
    return;
  }
  port->clear();
}

// Opens the forward before building any widget, so a failure leaves rows and window as they were.
// On success the returned address carries the port really in use, also when number was 0.
base::Result<std::string> portsWindow::start(const remoteService& s, int number,
                                             const std::string& to, bool agent) {
  // After closing, live is cancelled and the window is on its way out, so no new row may be added.
  if (gone_ || !open) return {"", attended::ErrSessionEnded};
  auto [forward, err] = open(live, number, to);
  if (err) return {"", err};
  // The text to use follows the port the forward reaches, whichever row was chosen.
  const remoteService service = serviceFor(services, s, to);
  std::string use = service.use(forward->Local);
  std::weak_ptr<portsWindow> w = weak_from_this();

  QLabel* useLine = kit::Label(use, {});
  useLine->setObjectName("portUse");
  {
    // Takes the theme's monospace font but keeps the label's own point size, so the line matches
    // the text around it.
    QFont f = state.app->CurrentTheme()->Font({.monospace = true});
    f.setPointSizeF(useLine->font().pointSizeF());
    useLine->setFont(f);
  }
  QLabel* route = kit::Label(forward->Local + "  →  " + to, {.importance = kit::Importance::Low});
  route->setObjectName("portRoute");
  // The Ignored policy keeps a long command or address from widening the window. The label takes
  // the width it is given, down to 60 pixels.
  for (QLabel* l : {useLine, route}) {
    l->setMinimumWidth(60);
    l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  }
  QLabel* status = kit::Label("", {.importance = kit::Importance::Low});
  status->setObjectName("portState");
  QWidget* lines = kit::VBox({useLine, route, status}, 2);

  std::vector<QWidget*> buttons;
  QPushButton* copy =
      kit::Button(state.tr("Copy"), state.app->CurrentTheme()->Icon("contentCopy"), [use] {
        if (auto* c = QGuiApplication::clipboard()) c->setText(kit::Q(use));
      });
  copy->setObjectName("portCopy");
  buttons.push_back(copy);
  if (service.web) {
    QPushButton* browse = kit::Button(state.tr("Open"), state.app->CurrentTheme()->Icon("computer"),
                                      [use] { (void)openurl::URL(use); });
    browse->setObjectName("portBrowse");
    buttons.push_back(browse);
  }
  // Created without an action because the action needs the row, and the row can be built only once
  // its buttons exist. SetAction below completes it.
  QPushButton* cancel = kit::Button("", state.app->CurrentTheme()->Icon("cancel"), {});
  cancel->setObjectName("portRemove");
  buttons.push_back(cancel);
  QWidget* right = kit::Center(kit::HBox(buttons));
  QWidget* row = kit::VBox({kit::Border(nullptr, nullptr, nullptr, right, lines), separator()});
  row->setObjectName("portRow");
  QPointer<QWidget> rp(row);
  kit::SetAction(cancel, [w, rp] {
    if (auto x = w.lock()) x->remove(rp);
  });
  // Marks the widget only. removeAgentRows goes by the flag in portRow.
  if (agent) row->setProperty("agent", true);
  rows.push_back({forward, status, row, agent});
  if (list && list->layout()) list->layout()->addWidget(row);
  row->show();
  // Fills the new row's state at once instead of leaving it blank until the next tick. The row
  // must already be in rows for this.
  refresh();
  return {forward->Local, {}};
}

// Finds the row by its widget, since indexes shift as rows go. An unknown box changes nothing.
void portsWindow::remove(QWidget* box) {
  for (auto it = rows.begin(); it != rows.end(); ++it) {
    if (it->box != box) continue;
    // Taken out before the erase, which destroys the entry. The closing then runs as a task, so
    // the UI thread doesn't wait for it.
    std::shared_ptr<attended::Forward> f = std::move(it->forward);
    rows.erase(it);
    if (f) {
      work(state).start([f](const base::Context&) { f->Close(); });
    }
    if (box) {
      box->hide();
      // Deleted later because the call can come from the cancel button inside this box, which must
      // survive until its click has been handled.
      box->deleteLater();
    }
    return;
  }
}

void portsWindow::removeAgentRows() {
  // Collected first because remove() erases from rows, which would invalidate the loop over it.
  std::vector<QWidget*> boxes;
  for (const portRow& r : rows) {
    if (r.agent) boxes.push_back(r.box);
  }
  for (QWidget* b : boxes) remove(b);
}

void portsWindow::refresh() {
  for (portRow& r : rows) {
    // The label turns null when its widget is destroyed, possibly before the entry leaves rows.
    if (!r.state || !r.forward) continue;
    auto [count, err] = r.forward->State();
    std::string text;
    kit::Importance imp = kit::Importance::Low;
    // An error takes precedence over the count, so a failing forward shows its problem even with
    // connections open.
    if (err) {
      text = toolProblemText(state.ui.T, err);
      imp = kit::Importance::Warning;
    } else if (count > 0) {
      text = replaced(state.tr("Open connections: %d"), "%d", std::to_string(count));
      imp = kit::Importance::Success;
    } else {
      text = state.tr("Ready");
    }
    // Runs every second, so an unchanged row is left alone. A new label is empty and therefore
    // gets its first text and colour here.
    if (kit::Utf8(r.state->text()) == text) continue;
    kit::SetImportance(r.state, imp);
    r.state->setText(kit::Q(text));
  }
}

// Goes through the frame while it exists, so a close from code and one by the user take the same
// path. Once the frame is gone, only the record is left to end.
void portsWindow::close() {
  if (win) {
    win->close();  // closeEvent runs closedNow
    return;
  }
  closedNow();
}

void portsWindow::closedNow() {
  // Lets the ending happen once. Set before end(), because cancelling live sets off the watch,
  // which later calls close() and comes back here.
  if (gone_) return;
  gone_ = true;
  if (end) end();
  // The owner may drop its pointer in this call, as showPorts arranges. The callbacks leading here
  // hold a locked pointer of their own, so the object lasts until they return.
  if (auto f = std::move(closed)) f();
}

// ---- the screen view's tools ----

bool screenView::noTools() {
  // True means the caller must stop. An ended session stops it silently; otherwise the user is
  // told why, with a text of its own for view only sessions.
  if (tools) return false;
  if (live.IsDone()) return true;
  if (win) {
    std::string text =
        peer.ViewOnly ? state.tr("This session is view only. It gives no access to a terminal.")
                      : state.tr(
                            "The other device offers no terminal. Both devices need ORVU ZEDUVOR "
                            "1.0.91 or newer.");
    kit::ShowInformation(win, state.tr("Terminal"), text, state.tr("OK"));
  }
  return true;
}

void screenView::showTerminal() {
  if (noTools()) return;
  // Every call opens another terminal, unlike the ports window, which is reused.
  terminalWindow* t = newTerminalWindow(state, live, shellsOf(*tools), name());
  std::weak_ptr<screenView> w = weak_from_this();
  if (t->view) {
    // Lets the terminal's view ask for a new terminal, which goes through the checks above again.
    t->view->again = [w] {
      if (auto v = w.lock()) v->showTerminal();
    };
  }
  QPointer<terminalWindow> tp(t);
  for (auto& sw : state.sessions) {
    // Ties the terminal to the session window that shows this view. The QPointer covers a terminal
    // the user closed earlier.
    if (sw && sw->view.get() == this) {
      sw->closeWith.push_back([tp] {
        if (tp) tp->close();
      });
    }
  }
  t->showWindow();
}

void screenView::showPorts() {
  if (noTools()) return;
  // One ports window per view: while it exists, a further call only brings it to the front.
  if (!ports) {
    // The opener gets its own copy, so it doesn't depend on the view still holding its tools.
    attended::Tools t = *tools;
    ports = newPortsWindow(
        state, live,
        [t](const base::Context& ctx, int port, const std::string& target) mutable {
          return t.Forward(ctx, port, target);
        },
        name());
    std::weak_ptr<screenView> w = weak_from_this();
    // Forgetting the closed window makes the next call build a new one.
    ports->closed = [w] {
      if (auto v = w.lock()) v->ports = nullptr;
    };
    // Only a new window is centred, so one that is already open stays where the user put it.
    if (ports->win) centre(ports->win);
  }
  if (!ports || !ports->win) return;
  ports->win->show();
  ports->win->raise();
  ports->win->activateWindow();
}

QMenu* screenView::toolsMenu() {
  // Without content the menu has no parent, so nothing in Qt's object tree deletes it.
  auto* m = new QMenu(content ? content->window() : nullptr);
  m->setObjectName("toolsMenu");
  std::weak_ptr<screenView> w = weak_from_this();
  QAction* terminal = m->addAction(kit::Q(state.tr("New terminal")));
  QObject::connect(terminal, &QAction::triggered, m, [w] {
    if (auto v = w.lock()) v->showTerminal();
  });
  QAction* services = m->addAction(kit::Q(state.tr("SSH, SFTP and other services…")));
  QObject::connect(services, &QAction::triggered, m, [w] {
    if (auto v = w.lock()) v->showPorts();
  });
  m->addSeparator();
  QAction* clip = m->addAction(kit::Q(state.tr("Share the clipboard")));
  clip->setCheckable(true);
  // The preference is stored the other way round: it is true when sharing is off, so the tick
  // shows its opposite.
  clip->setChecked(!prefBool(state.app->Prefs(), key::viewNoClipboard));
  clip->setEnabled(!peer.ViewOnly);
  QObject::connect(clip, &QAction::triggered, m, [w] {
    auto v = w.lock();
    if (!v) return;
    kit::Preferences& p = v->state.app->Prefs();
    // Flips the stored value instead of copying the tick. Starting from false, shown as ticked, a
    // click stores true and sharing is off.
    p.SetBool(key::viewNoClipboard, !prefBool(p, key::viewNoClipboard));
  });
  return m;
}

}  // namespace ui
