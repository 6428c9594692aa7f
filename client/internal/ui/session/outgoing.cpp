/*
 * Runs one outgoing remote session on a background task and turns its events into pages of the
 * session window. The engine calls back into the core for approval, for a password and for the
 * admitted session; the core answers on the task's thread and posts signals to the UI thread,
 * where the page code shows a status, the password form, the live view or the end. The core is
 * held by shared_ptr, so the task can outlast the QObject; its mutex and atomics cover what both
 * threads touch. A run that ends either shows an end page or, after a lost password session, opens
 * a new run in the same window.
 */
#include "client/internal/ui/session/outgoing.h"

#include <QPushButton>
#include <algorithm>
#include <mutex>

#include "agent/attended/link/password.h"
#include "base/queue.h"
#include "client/internal/desktoplog/desktoplog.h"
#include "client/internal/ui/account/account_work.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/look/glass.h"
#include "client/internal/ui/session/direct.h"
#include "client/internal/ui/session/extras/chat_window.h"
#include "client/internal/ui/session/live/live_session.h"
#include "client/internal/ui/session/live/live_surface.h"
#include "client/internal/ui/session/request_page.h"
#include "client/internal/ui/session/session_parts.h"
#include "client/internal/ui/session/session_window.h"
#include "client/internal/ui/session/vault.h"

namespace ui {

using namespace std::chrono_literals;

// The engine's side of the run: what the task holds. owner is touched on the UI thread only;
// every step for the interface goes through post, which drops it once the run or its object
// ended.
struct outgoingSession::core : std::enable_shared_from_this<outgoingSession::core> {
  // The constructor fills in these fields before the task exists, which is why the task reads them
  // without the mutex.
  appState* s = nullptr;
  attended::Network net;
  std::string id, address;
  std::optional<lostSession> lost;
  QPointer<outgoingSession> owner;
  base::Context ctx;
  base::CancelFunc cancel;
  // Crosses threads without the mutex: the task sets savedTried and connected for the UI to read
  // at the end, and the UI sets firstEdge for run() to read at admission.
  std::atomic<bool> savedTried{false}, connected{false};
  std::atomic<int> firstEdge{0};
  routeLog route;
  // Guards the strings below as well as question and box, which have to change together.
  mutable std::mutex mu;
  // toSave is the password to store once a session is admitted, secret the last answer given to
  // the engine (empty if none), peerEnd the host's closing reason.
  std::string toSave, secret, peerEnd;
  // The open password question: its request and the box its answer goes into.
  std::optional<base::Context> question;
  std::shared_ptr<base::Queue<std::string>> box;

  template <class F>
  void post(F f) {
    // The strong reference keeps the core alive until the posted step has run, even if the session
    // object is deleted meanwhile.
    auto self = shared_from_this();
    kit::DoOnMain([self, f = std::move(f)]() mutable {
      // Checked when the step runs, not when it is posted: a cancel in between drops it. This
      // covers ended too, so a cancelled run brings up no end page.
      if (self->ctx.IsDone() || !self->owner) return;
      f(*self->owner);
    });
  }

  // Does not block: it posts the page with the code and returns true, or returns false if the
  // request or the run is already over.
  bool waitApproval(const base::Context& req, const std::string& code) {
    if (req.IsDone() || ctx.IsDone()) return false;
    route.match(req, false, id);
    // The request may end while the step is queued; the second check keeps an outdated waiting
    // page from replacing a newer one.
    post([req, code](outgoingSession& o) {
      if (!req.IsDone()) emit o.phase(sessionPhase::waiting, code);
    });
    return true;
  }

  // Blocks the engine's task until answer() fills the box, the request ends or the run ends; the
  // last two give nullopt.
  std::optional<std::string> ask(const base::Context& req, const std::string& code) {
    // A new box for each question, so a late answer to an earlier one cannot be taken for this
    // one. Its single slot lets the UI thread leave the answer without waiting.
    auto answer = std::make_shared<base::Queue<std::string>>(1);
    {
      // Stored before the page is posted, so answer() finds the question by the time the user can
      // submit.
      std::lock_guard<std::mutex> l(mu);
      question = req;
      box = answer;
    }
    post([req, code](outgoingSession& o) {
      if (req.IsDone()) return;
      emit o.phase(sessionPhase::password, code);
      emit o.passwordAsked(code, attended::MayBeAccepted(req));
    });
    // A typed password never outlives its request (nor the run).
    std::weak_ptr<core> weak = weak_from_this();
    // Holds the core weakly, since ctx belongs to the core and a strong reference in its callback
    // could keep both alive. It uses DoOnMain directly because post() would drop the step once ctx
    // is done, which is one of the two cases it reports. It can fire for the request and again for
    // the run; clearing the entry twice does no harm.
    auto closed = [weak] {
      auto self = weak.lock();
      if (!self) return;
      kit::DoOnMain([self] {
        if (self->owner) emit self->owner->questionClosed();
      });
    };
    (void)base::AfterFunc(req, closed);
    (void)base::AfterFunc(ctx, closed);
    std::optional<std::string> out;
    // Index 0 is the end of the request and 1 the answer; the end of ctx also wakes the wait, and
    // out then stays empty.
    int i = base::Select(ctx, {base::SignalCase(req.Done()), answer->RecvCase(out)});
    if (i == 1 && out) return out;
    return std::nullopt;
  }

  // The device password: the lost session's, the saved one (tried once), or the typed one;
  // none when the request or the run ended first.
  std::optional<std::string> password(const base::Context& req, const std::string& code) {
    route.match(req, false, id);
    std::optional<std::string> answer = [&]() -> std::optional<std::string> {
      // A reconnection repeats the password that got the lost session admitted; it neither looks
      // up a saved one nor asks the user.
      if (lost) {
        if (req.IsDone()) return std::nullopt;
        return lost->secret;
      }
      // The first request takes the saved password if there is one. A second request in the same
      // run finds savedTried set and goes to ask(), so a refused saved password is not offered
      // again.
      if (!savedTried) {
        auto found = std::make_shared<base::Queue<std::string>>(1);
        appState* sp = s;
        std::string who = id;
        // The lookup has its own task so that this one can leave as soon as the request ends, even
        // if the lookup is still busy. The shared queue takes a late result that nobody reads.
        work(*s).start([sp, who, req, found](const base::Context& life) {
          // Ends with the application's work or with the request, whichever comes first.
          auto [both, stop] = base::WithCancel(life);
          base::StopFunc after = base::AfterFunc(req, stop);
          (void)found->TrySend(savedPassword(*sp, both, who));
          (void)after();
          stop();
        });
        std::optional<std::string> saved;
        // With a single case, any index but 0 means the request ended before the lookup delivered.
        int i = base::Select(req, {found->RecvCase(saved)});
        if (i != 0 || !saved) return std::nullopt;
        // An empty string counts as nothing saved: savedTried stays false and the user is asked.
        if (!saved->empty()) {
          post([](outgoingSession& o) {
            emit o.progress(o.core_->s->tr("Using the saved password…"));
          });
          savedTried = true;
          return saved;
        }
      }
      return ask(req, code);
    }();
    std::lock_guard<std::mutex> l(mu);
    // Recorded for lastSecret(). No answer is stored as an empty string, which ended() takes as a
    // reason not to start reconnecting.
    secret = answer.value_or(std::string());
    return answer;
  }

  base::Error session(const base::Context& sctx, attended::SessionStream& stream) {
    desktoplog::Info("Direct session started: viewing, peer " + id);
    std::string reason;
    // run() does the work inside loggedSession. The reason is collected in a local and copied
    // under the lock afterwards, before start() posts ended, so the end page can read it.
    base::Error err = loggedSession(ctx, stream, "", false, id, &reason,
                                    [&] { return run(sctx, stream); });
    std::lock_guard<std::mutex> l(mu);
    peerEnd = reason;
    return err;
  }

  // The admitted session: the view is made here, handed to the window in one posted step, and
  // the stream runs at once (pictures wait in the view's frame slot until its surface shows).
  base::Error run(const base::Context& sctx, attended::SessionStream& stream) {
    // Set before anything else can fail: from here on ended() may treat an error as a lost link
    // rather than a failed attempt.
    connected = true;
    std::string keep;
    {
      std::lock_guard<std::mutex> l(mu);
      keep = toSave;
    }
    // The password is stored only now, because admission is what shows it was right. It runs on a
    // separate task so the stream need not wait, and without the core, so closing the window does
    // not stop it.
    if (!keep.empty()) {
      appState* sp = s;
      std::string who = id;
      work(*s).start(
          [sp, who, keep](const base::Context& life) { (void)savePassword(*sp, life, who, keep); });
    }
    screenView::options o;
    if (direct(*s).rasterCanvas) o.canvas = canvasKind::raster;
    auto v = newScreenView(*s, sctx, id, window, o);
    // The chat travels in lostSession without its type; the cast relies on ended() having stored
    // the previous view's chat there.
    if (lost && lost->chat) v->chat = std::static_pointer_cast<sessionChat>(lost->chat);
    call(direct(*s).viewMade, *v);
    // Until the window has it, the view is this task's.
    if (lost) v->wish.Screen = lost->screen;
    // The larger edge wins: a firstEdge of 1600 with an agentEdge of 1200 asks for 1600, and a
    // firstEdge of 0 leaves agentEdge in force.
    v->wish.Edge = std::max(firstEdge.load(), v->agentEdge);
    v->silence = screenView::heardFrom(stream);
    // Copied before the view is handed over, since the UI thread may change v->wish as soon as the
    // posted step runs.
    attended::Wish first = v->wish;
    post([v](outgoingSession& o) {
      emit o.phase(sessionPhase::connected, "");
      emit o.admitted(v);
    });
    // Holds the task for the length of the session; the error it returns travels back through the
    // engine to ended.
    return v->control(stream, first);
  }

  // The session window's widget: its pointer only, set before the task starts (the view
  // keeps it guarded).
  QWidget* window = nullptr;
};

outgoingSession::outgoingSession(appState& s, attended::Network network, std::string id,
                                 std::string address, std::optional<lostSession> lost,
                                 QObject* parent)
    : QObject(parent), core_(std::make_shared<core>()) {
  core_->s = &s;
  core_->net = std::move(network);
  core_->id = std::move(id);
  core_->address = std::move(address);
  core_->lost = std::move(lost);
  core_->owner = this;
  core_->window = qobject_cast<QWidget*>(parent);
  // Derived from the application's work, so shutting that down ends the run as well. The empty
  // error is the cause given on a cancel.
  auto [ctx, cancelWith] = base::WithCancelCause(work(s).life);
  core_->ctx = ctx;
  core_->cancel = [cancelWith] { cancelWith(base::Error()); };
}

// Cancels without waiting for the task, which still holds the core and finishes on its own.
outgoingSession::~outgoingSession() { core_->cancel(); }

void outgoingSession::start() {
  // The task captures the core, not this, because the session object may be deleted while the
  // engine's call is still returning.
  std::shared_ptr<core> c = core_;
  work(*c->s).start([c](const base::Context&) {
    directEngine& e = direct(*c->s).engine;
    attended::Session session = [c](const base::Context& sc, attended::SessionStream& st) {
      return c->session(sc, st);
    };
    attended::WaitCallback wait = [c](const base::Context& req, const std::string& code) {
      return c->waitApproval(req, code);
    };
    // Turns a missing answer into a false flag, so the engine can tell it from an empty password.
    attended::PasswordCallback password =
        [c](const base::Context& req, const std::string& code) -> std::pair<std::string, bool> {
      std::optional<std::string> typed = c->password(req, code);
      if (!typed) return {"", false};
      return {*typed, true};
    };
    base::Error err = e.zeduvor(c->net, c->ctx, c->id, c->address, wait, session, password);
    // Posted last, after the callbacks have stored secret, peerEnd and the flags that the end
    // handling reads.
    c->post([err](outgoingSession& o) { emit o.ended(err); });
  });
}

void outgoingSession::cancel() { core_->cancel(); }

bool outgoingSession::answer(const std::string& password, bool save) {
  // One lock covers the check and the hand-over, so ask() cannot swap the question in between, and
  // run() sees toSave even if the host admits at once.
  std::lock_guard<std::mutex> l(core_->mu);
  if (core_->ctx.IsDone() || !core_->question || core_->question->IsDone() || !core_->box)
    return false;
  if (save) core_->toSave = password;
  (void)core_->box->TrySend(password);
  return true;
}

void outgoingSession::setFirstEdge(int edge) { core_->firstEdge = edge; }

// Sleeps on a task and posts the call back. Both the sleep and post() watch ctx, so this works
// only while the run has not been cancelled, even though the engine has already returned.
void outgoingSession::after(base::TimePoint at, std::function<void()> then) {
  std::shared_ptr<core> c = core_;
  work(*c->s).start([c, at, then](const base::Context&) {
    if (direct(*c->s).clock->SleepUntil(c->ctx, at)) return;
    c->post([then](outgoingSession&) { then(); });
  });
}

const std::string& outgoingSession::id() const { return core_->id; }
const std::string& outgoingSession::address() const { return core_->address; }
const attended::Network& outgoingSession::network() const { return core_->net; }
bool outgoingSession::wasConnected() const { return core_->connected; }
bool outgoingSession::triedSaved() const { return core_->savedTried; }
// Returns a copy taken under the lock, as the task may still write the string; peerReason() does
// the same.
std::string outgoingSession::lastSecret() const {
  std::lock_guard<std::mutex> l(core_->mu);
  return core_->secret;
}
std::string outgoingSession::peerReason() const {
  std::lock_guard<std::mutex> l(core_->mu);
  return core_->peerEnd;
}

// ---- the window's side ----

namespace {

// What the window keeps of its running session: the session, its disconnect button and the
// start-up preference.
struct outgoingPages {
  appState* s = nullptr;
  // The window is shared, while the session and the button belong to Qt's object tree and may
  // vanish first, hence the QPointers.
  std::shared_ptr<sessionWindow> window;
  QPointer<outgoingSession> session;
  QPointer<QPushButton> disconnect;
  bool fullScreen = false;

  std::string tr(std::string_view english) const { return s->tr(english); }

  // Takes over body. If the window has closed, the body has no page to join and is deleted here.
  void show(QWidget* body) {
    if (!window || window->closed) {
      if (body) body->deleteLater();
      return;
    }
    skinned p = glassPage(s->app, body, 410, true);
    window->show(p.object, p.refresh);
  }
  // Builds a new page each time but passes on the same disconnect button, so its handler carries
  // over from page to page.
  void status(const std::string& title, const std::string& text, const std::string& idLine,
              const std::string& code = {}) {
    show(statusBody(*s, {.title = title,
                         .text = text,
                         .code = code,
                         .idLine = idLine,
                         .disconnect = disconnect}));
  }
  void setDisconnect(const std::string& text) {
    if (disconnect) disconnect->setText(kit::Q(text));
  }
  void progress(const std::string& text) {
    // While reconnecting, the text is ignored and the reconnecting page stays up; ended() relies
    // on this when it passes an empty string.
    if (window->lost) {
      setDisconnect(tr("Cancel"));
      status(tr("Zeduvorion lost"), tr("Reconnecting…"), groupedID(window->id));
      return;
    }
    status(tr("Zeduvoring…"), text, groupedID(window->id));
  }
  void stop() {
    if (session) session->cancel();
    if (window) window->close();
  }

  void waiting(const std::string& code) {
    window->phase = sessionPhase::waiting;
    setDisconnect(tr("Cancel"));
    status(tr("Waiting for approval"),
           tr("Somebody at the other computer has to accept. No device password is set there."),
           groupedID(window->id), code);
  }

  // Shows the password form. With mayBeAccepted the same form also says that someone at the other
  // end can still approve, so the user may simply wait.
  void asked(const std::string& code, bool mayBeAccepted) {
    window->phase = sessionPhase::password;
    const std::string& id = window->id;
    // The ID keeps its digit groups in order inside a right-to-left sentence.
    std::string shownID = i18n::Isolate(s->ui.T.Locale, groupedID(id));
    requestPage::content c;
    c.title = tr("Device password");
    c.text = tr("Enter the remote device password") + " · " + shownID;
    if (mayBeAccepted) {
      c.title = tr("Waiting for approval");
      c.text = shownID + "\n" +
               tr("Somebody at the other computer can accept now. If nobody is there, enter its "
                  "device password. The connection then starts without approval.");
    }
    c.code = code;
    c.action = tr("Zeduvor");
    c.entry = true;
    c.placeholder = tr("Device password");
    // Why the last password for this device was not kept, and whether it can be kept at all.
    c.error = saveProblem(*s, id);
    // Saving is offered only with a vault whose keyring is present. The note about a missing
    // keyring gives way to an error from an earlier save.
    bool noKeyring = s->vault && s->vault->missing();
    c.offerSave = s->vault && !noKeyring;
    // Ticks the save box in advance for a device that is in the account's list.
    for (const api::RemoteDevice& d : s->account.list) {
      if (d.ZeduvorID == id) c.saveChecked = true;
    }
    if (noKeyring && c.error.empty()) c.note = noKeyringText(*s);
    setDisconnect(tr("Cancel"));
    c.disconnect = disconnect;
    auto* page = new requestPage(*s, c);
    QPointer<requestPage> pp(page);
    outgoingPages* self = this;
    // The page is the connection's context, so the link goes away with the page.
    QObject::connect(session, &outgoingSession::questionClosed, page, [pp] {
      if (pp) pp->clearEntry();
    });
    QObject::connect(page, &requestPage::submitted, page, [self, pp] {
      if (!pp || !self->session) return;
      std::string text = pp->typed();
      // Checked before sending: a password that cannot be valid leaves the form open with a
      // message and does not use up the question.
      if (!attended::ValidZeduvorionPassword(text)) {
        pp->fail(self->tr("Enter the device password (at least 12 characters)."));
        return;
      }
      // The field is emptied before the answer goes out. If answer() returns false because the
      // request has ended, the form stays, now blank.
      pp->clearEntry();
      if (!self->session->answer(text, self->s->vault && pp->saveChosen())) return;
      self->window->phase = sessionPhase::connecting;
      self->status(self->tr("Zeduvoring…"), self->tr("Verifying the password…"), {});
    });
    show(page);
    // Still a valid pointer if show() turned the page away, because deleteLater waits for the
    // event loop.
    page->focusEntry();
  }

  // The one UI step of an admission: the view is built into the window and starts showing.
  void admitted(const std::shared_ptr<screenView>& v) {
    setDisconnect(tr("Disconnect"));
    // The window can close between the task's post and this step; the view is then ended, as
    // nothing will show it.
    if (!window || window->closed) {
      v->end();
      return;
    }
    window->view = v;
    window->phase = sessionPhase::connected;
    if (v->chat) v->chat->resumed();
    window->show(v->build(disconnect), nullptr);
    v->startShowing();
    if (fullScreen && window->win) window->win->showFullScreen();
    if (v->surface) v->surface->setFocus();
    // The reconnection has succeeded, so a later loss starts a new 300 s period instead of using
    // up the old one.
    window->lost.reset();
    v->edge = v->useful();
  }

  // Decides between another attempt and the end page. What it needs from the session is read
  // before the session is cancelled or scheduled for deletion.
  void ended(const base::Error& err) {
    outgoingSession* o = session;
    if (!o) return;
    appState& st = *s;
    base::Clock& clock = *direct(st).clock;
    std::string lastSecret = o->lastSecret();
    bool connected = o->wasConnected();
    // An attempt that fails before admission keeps the earlier deadline. Lost at 0 s, the limit is
    // 300 s: a try failing at 10 s is repeated at 13 s, one failing at 301 s shows the end page.
    // If a try is admitted and lost again at 100 s, the limit becomes 400 s.
    std::optional<lostSession> reconnectWith = window->lost;
    if (!lastSecret.empty() && connected && attended::Lost(err)) {
      lostSession l;
      l.secret = lastSecret;
      l.until = clock.Now() + 300s;
      if (window->view) {
        l.screen = window->view->wish.Screen;
        l.chat = window->view->chat;
      }
      reconnectWith = l;
    }
    // Cleared first and set again only for another attempt; otherwise a retry from the end page
    // would start as a reconnection with the old secret.
    window->lost.reset();
    // These errors stop the reconnecting even when time is left, for instance when the password is
    // no longer accepted.
    bool excluded = base::Is(err, attended::ErrPasswordFailed) ||
                    base::Is(err, attended::ErrDeclined) ||
                    base::Is(err, attended::ErrWaitingPermissions) ||
                    base::Is(err, deviceid::ErrInvalidDesktopID) ||
                    base::Is(err, attended::ErrDesktopUnavailable) ||
                    base::Is(err, base::ErrCanceled);
    if (reconnectWith && !excluded && clock.Now() < reconnectWith->until) {
      // Has to be set before progress(), which picks the reconnecting page by it, and before
      // openOutgoing(), which passes it to the next session.
      window->lost = reconnectWith;
      window->phase = sessionPhase::connecting;
      progress("");
      // The window's close cancels this session, and with it the wait.
      std::shared_ptr<sessionWindow> w = window;
      appState* sp = s;
      QPointer<outgoingSession> old(o);
      // The old session is not cancelled before the wait, since after() would then never call
      // back. For the same reason the Cancel button stops the retry.
      o->after(clock.Now() + 3s, [sp, w, old] {
        if (old) old->cancel();
        // openOutgoing() takes a set cancel as a running session and would merely raise the
        // window.
        w->cancel = nullptr;
        if (old) old->deleteLater();
        if (w->closed) return;
        // Goes by ID over the usual network, even if the lost session was opened with an address.
        openOutgoing(*sp, usualNetwork(*sp), w->id, "");
      });
      return;
    }
    endVerdict v = classifyEnd(st, err, false, connected, o->triedSaved(), !o->address().empty(),
                               o->peerReason());
    std::string who = o->id();
    if (v.forget) {
      appState* sp = s;
      work(st).start([sp, who](const base::Context& life) { forgetPassword(*sp, life, who); });
    }
    // The run is over and cancel is cleared, so the end page's buttons can open a new session in
    // this window.
    o->cancel();
    window->cancel = nullptr;
    appState* sp = s;
    attended::Network n = o->network();
    std::string at = o->address();
    std::function<void()> byID;
    // Left empty unless the verdict offers it. The plain retry keeps the address; this one drops
    // it and connects by ID.
    if (v.byID) byID = [sp, n, who] { openOutgoing(*sp, n, who, ""); };
    o->deleteLater();
    window->ended(v.title, v.text, [sp, n, who, at] { openOutgoing(*sp, n, who, at); }, byID);
  }
};

}  // namespace

void openOutgoing(appState& s, const attended::Network& network, const std::string& id,
                  const std::string& address) {
  std::shared_ptr<sessionWindow> w = sessionWith(s, id);
  // A set cancel marks a run in progress or a pending reconnection: the window is brought forward
  // and no second session starts.
  if (w->cancel) {
    if (w->win) {
      w->win->raise();
      w->win->activateWindow();
    }
    return;
  }
  auto* o = new outgoingSession(s, network, id, address, w->lost, w->win);
  auto pages = std::make_shared<outgoingPages>();
  pages->s = &s;
  pages->window = w;
  pages->session = o;
  pages->fullScreen = s.app->Prefs().Bool(key::startFullScreen);
  QPointer<outgoingSession> po(o);
  // Guarded because the window can outlive the session object.
  w->cancel = [po] {
    if (po) po->cancel();
  };
  w->phase = sessionPhase::connecting;
  // The button and the signal handlers hold the pages weakly; the strong reference sits in the
  // destroyed connection, which ties their lifetime to the session object.
  std::weak_ptr<outgoingPages> weak = pages;
  pages->disconnect = disconnectButton(s, [weak] {
    if (auto p = weak.lock()) p->stop();
  });
  // The pages go with the session object; a button that never reached a page goes with them.
  QObject::connect(o, &QObject::destroyed, [pages] {
    if (pages->disconnect && !pages->disconnect->parent()) pages->disconnect->deleteLater();
  });
  // Acts on waiting alone: the password and connected steps arrive through passwordAsked and
  // admitted, which carry the data their pages need.
  QObject::connect(o, &outgoingSession::phase, o,
                   [weak](sessionPhase ph, const std::string& code) {
                     auto p = weak.lock();
                     if (!p || !p->window || p->window->closed) return;
                     if (ph == sessionPhase::waiting) p->waiting(code);
                   });
  QObject::connect(o, &outgoingSession::progress, o, [weak](const std::string& text) {
    if (auto p = weak.lock()) p->progress(text);
  });
  QObject::connect(o, &outgoingSession::passwordAsked, o,
                   [weak](const std::string& code, bool mayBeAccepted) {
                     if (auto p = weak.lock()) p->asked(code, mayBeAccepted);
                   });
  QObject::connect(o, &outgoingSession::admitted, o,
                   [weak](std::shared_ptr<screenView> v) {
                     if (auto p = weak.lock()) p->admitted(v);
                   });
  QObject::connect(o, &outgoingSession::ended, o, [weak](const base::Error& err) {
    if (auto p = weak.lock()) p->ended(err);
  });
  if (w->lost) {
    pages->setDisconnect(s.tr("Cancel"));
    pages->status(s.tr("Zeduvorion lost"), s.tr("Reconnecting…"), groupedID(id));
  } else {
    pages->status(s.tr("Zeduvoring…"), s.tr("Waiting for the other computer."), groupedID(id));
  }
  // The first wish asks for the window's size; the view's own size follows once it settles.
  if (w->pane) {
    // Measured before the start so that run() finds it at admission; without a pane the edge stays
    // 0.
    QWidget* pane = w->pane;
    o->setFirstEdge(usefulEdge({}, QSizeF(pane->width(), pane->height()),
                               pane->devicePixelRatioF(), 0));
  }
  // Comes last, when the signals are connected and the first page is up, so no report from the run
  // can be missed or overwritten by that page.
  o->start();
}

}  // namespace ui
