/*
 * Waits for one remote request to this computer and, once it is admitted, carries the session that
 * shares the screen. startIncoming copies the settings into a run on the UI thread and hands the
 * blocking engine call to background work. The engine calls back for readiness, confirmation, the
 * session and route reports, and those callbacks reach the window through live (posted) or onUI
 * (posted and waited for). A request with a verified password skips the question; others wait in
 * ask until the page answers. Cancelling the run's context is the common way out, and once it is
 * done, results still queued for the window are dropped.
 */
#include "client/internal/ui/reception/incoming_request.h"

#include <QLayout>
#include <QPushButton>
#include <atomic>
#include <mutex>

#include "base/queue.h"
#include "base/scope.h"
#include "client/internal/config/config.h"
#include "client/internal/desktoplog/desktoplog.h"
#include "client/internal/ui/account/account_work.h"
#include "client/internal/ui/app/background.h"
#include "client/internal/ui/app/desktop_helpers.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/app/shell.h"
#include "client/internal/ui/look/glass.h"
#include "client/internal/ui/reception/incoming.h"
#include "client/internal/ui/reception/reception.h"
#include "client/internal/ui/settings/access_page.h"
#include "client/internal/ui/reception/session_access.h"
#include "client/internal/ui/app/shell_services.h"
#include "client/internal/ui/session/direct.h"
#include "client/internal/ui/session/extras/chat_window.h"
#include "client/internal/ui/session/request_page.h"
#include "client/internal/ui/settings/permissions_page.h"
#include "client/internal/ui/settings/settings.h"

namespace ui {

namespace {

// Held by shared pointers in the background work and in posted closures, while the app state, the
// buttons and the page callbacks hold it weakly. A finished run can therefore go even though those
// callbacks still exist. It must be created with make_shared, since live and holdPane ask for
// shared_from_this.
class incomingRequest : public hostRun, public std::enable_shared_from_this<incomingRequest> {
 public:
  appState* s = nullptr;
  attended::Network net;
  std::string id;
  QPointer<QWidget> frame;
  base::Context ctx;
  base::CancelFunc cancel;
  // Ends the run with a cause: the reason the session's close gives the peer.
  base::CancelCauseFunc cancelWith;
  bool fullAtStart = false;
  // A guarded pointer, because Qt may delete the pane with its window; code that touches it checks
  // it first.
  QPointer<QWidget> hostPane;
  // True while the pane stands in the content area. leavePane clears it, and release then knows
  // that no window owns the pane.
  bool hostShown = false;
  bool pageTaken = false;  // a request reached a page (or a verified admission)
  QPointer<QPushButton> disconnect;
  // Fixed when the listener starts. confirmVerified compares it with the current preference, so a
  // mode changed in between refuses the caller instead of sharing in the old mode.
  bool viewOnly = false;
  std::string picture;
  // Empty while internet requests are off; the engine then gets no folder and the status counts as
  // local only.
  std::string internetFolder;
  bool passwordLogin = false;
  std::string verifier;
  struct reception reception;
  // Atomic because two threads meet here: the UI thread sets passwordSession and the session's
  // thread reads it, while connected goes the other way, to leavePane and end.
  std::atomic<bool> passwordSession{false}, connected{false};
  routeLog route;

  std::string tr(std::string_view english) const { return s->tr(english); }

  // ---- helpers ----

  void live(std::function<void()> f) {
    // The posted closure keeps the run alive until it executes. The context is tested on the UI
    // thread, right before f, so a cancel made there earlier reliably drops f.
    auto self = shared_from_this();
    kit::DoOnMain([self, f = std::move(f)] {
      if (self->ctx.IsDone()) return;
      f();
    });
  }

  // Runs f on the UI thread and waits; skipped when the run's or the other context ended.
  bool onUI(const base::Context& other, std::function<void()> f) {
    auto self = shared_from_this();
    bool ran = false;
    (void)onMainAndWait(*s, other, [&](appState&) {
      // Checked again on the UI thread, as either context may end while the call is queued; ran
      // then stays false and the caller learns that f did nothing.
      if (self->ctx.IsDone() || other.IsDone()) return;
      f();
      ran = true;
    });
    return ran;
  }

  // Replaces whatever the pane shows with a new page. It doesn't test the context, which lets
  // accessUnavailable show its explanation after cancelling.
  void show(QWidget* body) {
    skinned p = glassPage(s->app, body, 410, true);
    QWidget* page = p.object;
    // With the pane gone nobody would take ownership of the new page, so it is deleted here.
    if (!hostPane) {
      if (page) page->deleteLater();
      return;
    }
    QLayout* layout = hostPane->layout();
    // takeAt hands over the layout item but not its widget, so the two are freed separately. The
    // widget goes through deleteLater because the click being handled may come from a button on
    // that very page.
    while (QLayoutItem* it = layout->takeAt(0)) {
      if (QWidget* old = it->widget(); old && old != page) {
        old->hide();
        old->deleteLater();
      }
      delete it;
    }
    layout->addWidget(page);
    page->show();
    hostPane->update();
    s->refreshBrand = std::move(p.refresh);
  }

  void status(const std::string& title, const std::string& text, QWidget* extra) {
    show(statusBody(*s, {.title = title, .text = text, .extra = extra, .disconnect = disconnect}));
  }

  void setDisconnect(const std::string& text) {
    if (disconnect) disconnect->setText(kit::Q(text));
  }

  // Puts the pane in the main window once; later calls do nothing. It has to come before show,
  // since it clears refreshBrand and show stores the new page's refresh there.
  void takeMainWindow() {
    if (hostShown) return;
    hostShown = true;
    setContentPane(*s, hostPane);
    holdPane();
    s->refreshBrand = nullptr;
    receptionSeams(*s).host = std::static_pointer_cast<hostRun>(shared_from_this());
  }

  // ---- the host run (the shell's home entry and the monitor reach it through these) ----

  bool holding() const override { return pageTaken && !ctx.IsDone(); }
  bool sharesViewOnly() const override { return holding() && viewOnly; }
  bool resumePane() override { return holding() && resume(); }
  void endWith(const std::string& reason, std::string_view peerReason) override {
    if (!holding()) return;
    auto self = shared_from_this();  // the disconnect may drop the last other hold
    // Set before the remote tab is shown, which is where the notice appears. The engine's later
    // error can't replace it, because the cancelled context makes live drop end.
    s->directNotice = reason;
    // The viewer reads the reason from the connection's close.
    call(cancelWith, attended::EndedBecause(peerReason));
    // Cancels the same context with an empty cause, so the real cause has to be given before this
    // call.
    disconnectAction();
  }

  // The shell's stop of the host pane: a pending request is declined with it, an admitted
  // session goes on without its page (the home entry shows it again).
  void holdPane() {
    std::weak_ptr<incomingRequest> weak = weak_from_this();
    s->stopPane = [weak] {
      if (auto r = weak.lock()) r->leavePane();
    };
  }
  void leavePane() {
    // Without a connected session, or without a pane or a place to take it from, leaving means
    // stopping: the cancel wakes ask, which returns false. Otherwise the pane is detached without
    // a parent and kept for resume; if the session ends meanwhile, release deletes it.
    if (!connected || ctx.IsDone() || !hostPane || !s->contentStack) {
      stopHost();
      return;
    }
    if (QLayout* layout = s->contentStack->layout()) layout->removeWidget(hostPane);
    hostPane->hide();
    hostPane->setParent(nullptr);
    hostShown = false;
    if (s->refreshBrand) s->refreshBrand = nullptr;
  }
  // Returns true without touching anything when the pane already shows, and false once the run has
  // ended or the pane is gone.
  bool resume() {
    if (!hostPane || ctx.IsDone()) return false;
    if (hostShown) return true;
    // The session's page stands where the remote tab does (its header, no back arrow).
    highlightTab(*s, s->remoteTab);
    setContentPane(*s, hostPane);
    hostShown = true;
    holdPane();
    // Keeps the monitor watching what the session uses while its page shows.
    listenWhileOpen(*s);
    return true;
  }

  // Ends the run and puts the window back as it was at the start. For example, a window that began
  // normal and is now full screen goes back to normal; one whose state is unchanged is left alone.
  void stopHost() {
    call(cancel);
    if (frame && frame->isFullScreen() != fullAtStart) {
      if (fullAtStart)
        frame->showFullScreen();
      else
        frame->showNormal();
    }
  }

  // Cancels first, so updates still queued through live can't draw over the remote tab. The window
  // is hidden again when the request had brought it out of the background.
  void disconnectAction() {
    call(cancel);
    showRemoteTab(*s);
    if (s->background.session) hideWindow(*s);
  }

  // Returns the monitor's last reading and asks the system only when there is none yet, so the
  // host's checks and the monitor judge by the same values.
  attended::Access access() {
    accessMonitorState& m = s->accessMonitor;
    if (!m.known) {
      m.last = currentChecks().read();
      m.known = true;
    }
    return m.last;
  }
  // Screen access is needed in both modes, input control only when control is shared. With Screen
  // granted and Control missing, a view-only run passes and a control run is refused.
  bool sharingAllowed() {
    attended::Access a = access();
    return a.Screen && (viewOnly || a.Control);
  }
  // Reads the preferences as they are now, not as they were at the start. Pausing refuses any
  // request; the internet switch refuses just those that came over the internet.
  bool incomingRefused(const base::Context& req) {
    kit::Preferences& p = s->app->Prefs();
    return p.Bool(key::pauseIncoming) ||
           (attended::ViaInternet(req) && !p.Bool(key::internetIncoming));
  }
  // Cancels the run but leaves its page in the window, so the user can read why and open the
  // permissions. As the context is done, end doesn't run afterwards and replace the page.
  void accessUnavailable() {
    call(cancel);
    appState* sp = s;
    QPushButton* open = kit::Button(tr("Open permissions"), QIcon(),
                                    [sp] { openSettingsPage(*sp, settingsPage::permissions); });
    open->setObjectName("openPermissions");
    status(tr("Access unavailable"),
           tr("Check the system permissions on this computer, then reconnect."), open);
  }

  // The host's checks, repeated when the user accepts.
  bool stillAllowed(const base::Context& req) {
    // A refusal has already changed the window by the time false comes back, so the caller just
    // returns.
    if (incomingRefused(req)) {
      disconnectAction();
      return false;
    }
    if (!sharingAllowed()) {
      accessUnavailable();
      return false;
    }
    return true;
  }

  void describe() {
    auto [text, imp] = reception.describe(*s);
    incomingState(*s, text, imp);
  }

  // ---- the request page ----

  bool ask(const base::Context& req, const std::string& code) {
    // One slot is enough for one answer, and TrySend doesn't wait, so a second click can't block
    // the UI thread.
    auto box = std::make_shared<base::Queue<std::string>>(1);
    auto self = shared_from_this();
    live([self, req, code, box] { self->askPage(req, code, box); });
    std::optional<std::string> out;
    // Blocks until the request ends, the run ends or an answer arrives, so it must not run on the
    // UI thread, where the page has yet to be built. Only index 1 with a value means accepted; the
    // string itself is empty and its arrival is the answer.
    int i = base::Select(ctx, {base::SignalCase(req.Done()), box->RecvCase(out)});
    return i == 1 && out;
  }

  void askPage(const base::Context& req, const std::string& code,
               std::shared_ptr<base::Queue<std::string>> box) {
    // The request may have ended while this call was queued; the window is then left undisturbed.
    if (req.IsDone()) return;
    kit::Preferences& prefs = s->app->Prefs();
    // The run is no longer a mere listener: with this stop forgotten, stopIncoming from a later
    // reception decision doesn't end the request.
    receptionSeams(*s).stopListener = nullptr;
    pageTaken = true;
    takeMainWindow();
    // Noted before reveal brings the window up, so that disconnectAction knows to hide it again.
    if (s->background.icon && !s->background.shown) s->background.session = true;
    reveal(*s, !prefs.Bool(key::noFocus));
    if (prefs.Bool(key::soundRequest)) playRequestSound();
    if (prefs.Bool(key::notifyRequest)) notify(*s, tr("Incoming connection request"));
    requestPage::content c;
    c.code = code;
    c.action = tr("Accept");
    setDisconnect(tr("Decline"));
    if (viewOnly) {
      c.title = tr("Allow screen viewing?");
      c.text = tr("Only your displays will be shared. Keyboard and mouse control are off.");
    } else {
      c.title = tr("Allow remote control?");
      c.text = allowedText(*s);
    }
    // Each prefix goes in front of the text so far. An internet request with a known origin thus
    // reads: the origin, then "Internet request", then what would be allowed.
    if (attended::ViaInternet(req)) c.text = tr("Internet request") + "\n" + c.text;
    std::string origin = attended::RequestOrigin(req);
    if (!origin.empty()) {
      c.text = i18n::Fill(tr("Request from %s"), {i18n::Isolate(s->ui.T.Locale, origin)}) + "\n" +
               c.text;
    }
    c.text +=
        tr(" Accept only if you are expecting this person. A network address does not verify "
           "identity.");
    if (passwordLogin)
      c.text += tr(" With the device password the caller gets in without your approval.");
    else if (!verifier.empty())
      c.text += tr(" The caller must also verify the device password.");
    // Refusals: paused, or an internet request while internet requests are off.
    if (incomingRefused(req)) {
      disconnectAction();
      return;
    }
    if (!sharingAllowed()) {
      accessUnavailable();
      return;
    }
    // A local workspace password confirms the request at this computer.
    std::string lock = prefs.String(key::workspaceLocalCheckV1);
    if (!lock.empty()) {
      c.entry = true;
      c.placeholder = tr("Local workspace password");
      if (verifier.empty())
        c.text +=
            tr(" This password only confirms a local request. For automatic access, set a "
               "device password in Access.");
    }
    c.disconnect = disconnect;
    auto* page = new requestPage(*s, c);
    QPointer<requestPage> pp(page);
    std::weak_ptr<incomingRequest> weak = weak_from_this();
    QObject::connect(page, &requestPage::submitted, page, [weak, req, lock, pp, box] {
      auto r = weak.lock();
      // Everything is checked again at the click, because the page may have stood open while the
      // request ended, reception was paused or a permission was withdrawn.
      if (!pp || !r || r->ctx.IsDone() || req.IsDone() || !r->stillAllowed(req)) return;
      if (!lock.empty()) {
        std::string typed = pp->typed();
        bool ok = matchesLock(lock, typed);
        // Clears the field whether or not the password matched. After a mismatch nothing is sent
        // to the box, so ask goes on waiting and the request stays pending.
        pp->clearEntry();
        if (!ok) {
          pp->fail(r->tr("Incorrect workspace password."));
          return;
        }
      }
      r->status(r->tr("Zeduvoring…"), r->tr("You accepted this request."), nullptr);
      (void)box->TrySend(std::string());
    });
    // A typed password never outlives its request (nor the run).
    auto empty = [pp] {
      kit::DoOnMain([pp] {
        if (pp) pp->clearEntry();
      });
    };
    (void)base::AfterFunc(req, empty);
    (void)base::AfterFunc(ctx, empty);
    show(page);
    page->focusEntry();
  }

  // Admits a caller who proved the device password, without a question. False covers both a failed
  // check and a context that ended before the UI thread got to it.
  bool confirmVerified(const base::Context& req) {
    bool answer = false;
    (void)onUI(req, [&] {
      kit::Preferences& p = s->app->Prefs();
      bool enabled = passwordLoginEnabled(p);
      bool nowViewOnly = shareViewOnly(p);
      // The listener verified against the settings copied at its start. If the password was
      // changed or its login switched off since then, the stored verifier or the switch no longer
      // agrees and the caller is refused.
      if (!passwordLogin || !enabled || p.String(key::desktopZeduvorionSCRAMv1) != verifier ||
          incomingRefused(req) || nowViewOnly != viewOnly || s->closingRemoteWindow ||
          !sharingAllowed())
        return;
      receptionSeams(*s).stopListener = nullptr;
      pageTaken = true;
      takeMainWindow();
      setDisconnect(tr("Disconnect"));
      status(tr("Password verified"), tr("A remote session is starting."), nullptr);
      if (s->background.icon && !s->background.shown) s->background.session = true;
      reveal(*s, true);
      // Set before the confirmation returns, so session and share find it when they choose the
      // log's kind and the notification.
      passwordSession = true;
      answer = true;
    });
    return answer;
  }

  // ---- the session ----

  // The address of the computer that asked this one, as the log names it.
  static std::string peerName(attended::SessionStream& stream) {
    if (auto* c = dynamic_cast<attended::connected*>(&stream)) {
      if (auto conn = c->connection()) return conn->RemoteAddr().Unmapped().String();
    }
    // Empty for other stream types or when there is no connection.
    return "";
  }

  base::Error session(const base::Context& sctx, attended::SessionStream& stream) {
    const std::string kind = passwordSession ? "password" : "approved";
    desktoplog::Info("Direct " + kind + " session started");
    return loggedSession(ctx, stream, kind, true, peerName(stream), nullptr,
                         [&] { return share(sctx, stream); });
  }

  base::Error share(const base::Context& sctx, attended::SessionStream& stream) {
    // From here on, leaving the pane keeps the session running instead of stopping it.
    connected = true;
    bool byPassword = passwordSession;
    std::string peerHost;
    if (auto* c = dynamic_cast<attended::connected*>(&stream)) {
      if (auto conn = c->connection()) peerHost = conn->RemoteAddr().Unmapped().IPString();
    }
    // The host's extras and notes, and the chat (its button shows once the peer joins).
    sharedAccess shared = sharedExtras(*s, viewOnly);
    appState* sp = s;
    std::shared_ptr<sessionChat> chat =
        newSessionChat(*s, [sp, who = peerHost] { return hostChatTitle(*sp, who); });
    // The callback is stored inside the chat's own core; a strong pointer there would make the
    // chat keep itself alive.
    std::weak_ptr<sessionChat> cw = chat;
    chat->core->OnJoin([cw] {
      kit::DoOnMain([cw] {
        auto c = cw.lock();
        if (!c) return;
        c->joined = true;
        if (c->button) c->button->show();
      });
    });
    // Ends the chat on the UI thread however share returns; the closure holds the chat until that
    // has run.
    base::ScopeExit chatEnded([chat] { kit::DoOnMain([chat] { chat->ended(); }); });
    (void)onUI(sctx, [&] {
      if (byPassword) notify(*s, tr("Password access · Your screen is being shared"));
      setDisconnect(tr("Disconnect"));
      if (viewOnly) {
        status(tr("Your screen is visible"), tr("Keyboard and mouse input are blocked."),
               chat->hostButton());
      } else {
        std::string base =
            tr("The other person can see all your displays and use the mouse and keyboard.");
        std::weak_ptr<incomingRequest> weak = weak_from_this();
        // Runs once below for the first text and stays with the notes for later ones. It rebuilds
        // the status page each time, and does nothing once the run is gone or the session's
        // context is done.
        shared.notes->show = [weak, sctx, chat, base](const std::string& notes) {
          auto self = weak.lock();
          if (!self || sctx.IsDone()) return;
          std::string text = base + "\n\n" + notes;
          // Empty notes would leave the two line breaks after the base text; trimming removes
          // them, so just the base text shows.
          while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
            text.pop_back();
          self->status(self->tr("Remote control is active"), text, chat->hostButton());
        };
        shared.notes->show(shared.notes->text());
      }
    });
    attended::Extras extras = shared.extras;
    // Added to a local copy, which stays valid for the engine because share blocks until the
    // session is over.
    extras.Chat = chat->core;
    return direct(*s).engine.share(sctx, stream, viewOnly, picture, &extras);
  }

  // ---- the end ----

  // Once the engine has returned, whether or not end ran: the widgets the run made that never
  // reached a page (a listener that ended before any request) go with it.
  void release() {
    // A pane in the window belongs to the window, and a button with a parent goes with that
    // parent, so just the loose ones are deleted.
    if (!hostShown && hostPane) hostPane->deleteLater();
    if (disconnect && !disconnect->parent()) disconnect->deleteLater();
  }

  // Reached when the engine returns by itself, since a cancelled run drops it. Without a request
  // it reports the failure and schedules another try; after one it turns the error into the remote
  // tab's notice.
  void end(const base::Error& err) {
    if (!pageTaken) {
      stopIncoming(*s);
      incomingState(*s,
                    base::Is(err, attended::ErrPasswordFailed)
                        ? tr("Check device password settings")
                        : tr("Unavailable · check network"),
                    kit::Importance::Warning);
      // Nothing listens now: the monitor tries again after a pause (and at once when the
      // networks change).
      retryReception(*s);
      return;
    }
    endVerdict v = classifyEnd(*s, err, true, connected, false, false);
    s->directNotice = v.text;
    disconnectAction();
  }
};

}  // namespace

// Expects the UI thread, as it builds widgets and reads preferences. The values are copied once,
// so a changed setting takes effect in the listening engine with the next run.
void startIncoming(appState& s, const attended::Network& network, const std::string& id) {
  auto r = std::make_shared<incomingRequest>();
  r->s = &s;
  r->net = network;
  r->id = id;
  kit::Preferences& prefs = s.app->Prefs();
  r->frame = s.window;
  if (prefs.Bool(key::internetIncoming)) r->internetFolder = config::Dir();
  r->passwordLogin = passwordLoginEnabled(prefs);
  r->verifier = prefs.String(key::desktopZeduvorionSCRAMv1);
  auto [ctx, cancelWith] = base::WithCancelCause(work(s).life);
  // The plain cancel is the same cancel with an empty cause; the two share one context, which also
  // ends with the app's work.
  base::CancelFunc cancel = [cancelWith] { cancelWith(base::Error()); };
  r->ctx = ctx;
  r->cancel = cancel;
  r->cancelWith = cancelWith;
  QWidget* pane = kit::Stack({});
  pane->setObjectName("hostPane");
  r->hostPane = pane;
  r->fullAtStart = r->frame && r->frame->isFullScreen();
  r->viewOnly = shareViewOnly(prefs);
  r->picture = prefs.String(key::sharePicture);
  // Lets stopIncoming end this run for as long as no request has taken the pane.
  receptionSeams(s).stopListener = cancel;
  std::weak_ptr<incomingRequest> weak = r;
  // Held weakly, or the button would keep the run alive for as long as it exists.
  r->disconnect = disconnectButton(s, [weak] {
    if (auto r = weak.lock()) r->disconnectAction();
  });
  r->reception.internet = !r->internetFolder.empty();
  r->reception.rule = receptionRule(s, r->passwordLogin, r->viewOnly, r->verifier);
  // The closure owns the run until the engine returns, which is what keeps it alive while it
  // merely listens.
  work(s).start([r](const base::Context&) {
    directEngine& e = direct(*r->s).engine;
    attended::Session session = [r](const base::Context& c, attended::SessionStream& st) {
      return r->session(c, st);
    };
    attended::Ready ready = [r] {
      r->live([r] {
        // A listener that got ready proves reception works, so the next failure starts from the
        // shortest retry delay again.
        r->s->accessMonitor.retryDelay = {};
        r->reception.local = true;
        r->describe();
      });
    };
    attended::Confirm confirm = [r](const base::Context& req, const std::string& code) {
      r->route.match(req, true, r->id);
      // A verified password is decided by checks alone; without one the user has to answer the
      // page.
      if (attended::PasswordVerified(req)) return r->confirmVerified(req);
      return r->ask(req, code);
    };
    attended::Report report = [r](const base::Error& e) {
      r->route.state(e);
      r->live([r, e] {
        // This error leaves the shown status as it was, though the route log above still receives
        // it. Otherwise an empty error means online, and any other is kept as the problem to
        // describe.
        if (base::Is(e, attended::ErrNoUDPPath)) return;
        r->reception.online = !e;
        r->reception.problem = e;
        r->describe();
      });
    };
    if (!r->internetFolder.empty())
      desktoplog::Info("Internet route: receiving through " + coordinatorInUse());
    base::Error err = e.receive(r->net, r->ctx, r->id, ready, confirm, session, r->verifier,
                                r->passwordLogin, r->internetFolder, report);
    r->live([r, err] { r->end(err); });
    // Posted after end and without live's context check, so the unused widgets are freed after a
    // cancel too.
    kit::DoOnMain([r] { r->release(); });
  });
}

}  // namespace ui
