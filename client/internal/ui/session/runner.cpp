// The session runner and its request and password pages.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <algorithm>

#include "agent/attended/link/password.h"
#include "agent/attended/live/capture.h"
#include "base/scope.h"
#include "client/internal/config/config.h"
#include "client/internal/desktoplog/desktoplog.h"
#include "client/internal/ui/account/account.h"
#include "client/internal/ui/app/background.h"
#include "client/internal/ui/session/extras/chat_window.h"
#include "client/internal/ui/session/direct.h"
#include "client/internal/ui/look/glass.h"
#include "client/internal/ui/session/live/live_session.h"
#include "client/internal/ui/service/os_integration.h"
#include "client/internal/ui/settings/permissions_page.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/reception/reception.h"
#include "client/internal/ui/reception/session_access.h"
#include "client/internal/ui/session/session_window.h"
#include "client/internal/ui/app/shell.h"
#include "client/internal/ui/session/vault.h"
#include "client/internal/ui/settings/settings.h"

namespace ui {

using namespace std::chrono_literals;

directWork& direct(appState& s) {
  if (!s.directWork) s.directWork = std::make_shared<directWork>();
  return *s.directWork;
}

attended::Network usualNetwork(appState& s) {
  std::vector<attended::Network> nets = currentChecks().networks();
  for (const attended::Network& n : nets) {
    if (n.String() == s.directAdapter) return n;
  }
  return nets.empty() ? attended::Network{} : nets.front();
}

std::string receptionRule(appState& s, bool passwordLogin, bool viewOnly,
                          const std::string& verifier) {
  if (passwordLogin && !viewOnly) return s.tr("Password or your approval", "Parola veya onayınız");
  if (passwordLogin)
    return s.tr("View only, password or your approval", "Yalnızca izleme, parola veya onayınız");
  if (viewOnly) return s.tr("View only, with your approval", "Yalnızca izleme, onayınızla");
  if (!verifier.empty()) return s.tr("Password and your approval", "Parola ve onayınız");
  return s.tr("Each request needs your approval", "Her istek onayınızı gerektirir");
}

std::string sessionEndReason(const base::Error& err, bool endedHere) {
  if (endedHere || base::Is(err, base::ErrCanceled)) return "ended on this computer";
  if (auto* app = base::As<quic::ApplicationError>(err)) {
    if (!app->remote) return "ended on this computer";
    return app->reason.empty() ? "ended by the other computer"
                               : "ended by the other computer: " + app->reason;
  }
  if (!err) return "ended by the other computer";
  if (attended::Lost(err)) return "connection lost: " + err.Message();
  return err.Message();
}

std::string sessionEndLine(std::string_view kind, bool sharing, std::string_view peer,
                           std::chrono::seconds lasted, std::string_view reason) {
  std::string line = "Direct ";
  if (!kind.empty()) line += std::string(kind) + " ";
  line += "session ended: ";
  line += sharing ? "sharing" : "viewing";
  line += ", peer " + (peer.empty() ? std::string("unknown") : std::string(peer));
  line += ", " + std::to_string(lasted.count()) + " s, " + std::string(reason);
  return line;
}

std::string codeGroups(const std::string& code) {
  if (code.size() != 8 || !std::all_of(code.begin(), code.end(), ::isdigit)) return {};
  return code.substr(0, 4) + " " + code.substr(4);
}

endVerdict classifyEnd(appState& s, const base::Error& err, bool receive, bool connected,
                       bool savedTried, bool addressGiven, std::string_view peerReason) {
  endVerdict v{s.tr("Could not connect", "Bağlanılamadı"),
               s.tr("Zeduvorion closed. Check the connection and try again.",
                    "Bağlantı kapandı. Bağlantıyı denetleyip yeniden deneyin.")};
  auto is = [&](const base::Error& e) { return base::Is(err, e); };
  if (is(rendezvous::ErrUnavailable) || is(rendezvous::ErrKeyMismatch) || is(rendezvous::ErrBusy) || is(attended::ErrNoUDPPath) ||
      is(deviceid::ErrInvalidDesktopID) || is(attended::ErrNoNetwork) || is(attended::ErrNoResponse) ||
      is(attended::ErrWaitingPermissions)) {
    v.byID = is(attended::ErrNoResponse) && addressGiven;
    v.text = probeMessage(s, err, addressGiven);
    return v;
  }
  if (is(attended::ErrDeclined)) {
    v.text = s.tr("The request was declined or expired.", "İstek reddedildi veya süresi doldu.");
    return v;
  }
  if (is(attended::ErrPasswordFailed)) {
    if (!receive && savedTried) {
      v.forget = true;
      v.text = s.tr("The saved password is no longer valid. Zeduvor again and enter the current one.",
                    "Kayıtlı parola artık geçerli değil. Yeniden bağlanıp güncel parolayı girin.");
    } else {
      v.text = s.tr(
          "Device password could not be verified. Check the password set on the sharing computer "
          "and reconnect.",
          "Cihaz parolası doğrulanamadı. Paylaşan bilgisayardaki parolayı denetleyip yeniden "
          "bağlanın.");
    }
    return v;
  }
  if (is(attended::ErrDesktopUnavailable)) {
    v.text = s.tr("Screen capture or control was unavailable.",
                  "Ekran yakalama veya denetim kullanılamadı.");
    if (receive)
      v.text += s.tr(" Open Settings → Permissions and choose Check again.",
                     " Ayarlar → İzinler'i açıp Yeniden denetle'yi seçin.");
    return v;
  }
  if (connected && !attended::Lost(err)) {
    v.title = s.tr("Session ended", "Oturum sona erdi");
    v.text = s.tr("The session has ended.", "Oturum sona erdi.");
    // The host ended it because something it shared was withdrawn there.
    if (peerReason == attended::EndAccessWithdrawn)
      v.text = s.tr("The other computer stopped sharing its screen.",
                    "Diğer bilgisayar ekranını paylaşmayı bıraktı.");
    else if (peerReason == attended::EndViewOnly)
      v.text = s.tr("The other computer switched to view only.",
                    "Diğer bilgisayar yalnızca izlemeye geçti.");
  } else if (connected) {
    v.title = s.tr("Zeduvorion lost", "Bağlantı koptu");
  }
  return v;
}

namespace {

struct desktopRun : std::enable_shared_from_this<desktopRun> {
  appState* s = nullptr;
  bool receive = false;
  attended::Network net;
  std::string id, address;
  std::shared_ptr<sessionWindow> window;
  QPointer<QWidget> frame;
  base::Context ctx;
  base::CancelFunc cancel;
  // Ends the run with a cause: the reason the session's close gives the peer.
  base::CancelCauseFunc cancelWith;
  // Outgoing: the reason the host gave when it closed the session's connection.
  std::string peerEnd;
  bool fullAtStart = false;
  QPointer<QWidget> hostPane;
  bool hostShown = false;
  bool pageTaken = false;  // receiving: a request reached a page (or a verified admission)
  QPointer<QPushButton> disconnect;
  bool viewOnly = false;
  std::string picture;
  bool fullScreen = false;
  std::string internetFolder;
  bool passwordLogin = false;
  std::string verifier;
  struct reception reception;
  std::optional<lostSession> lost;
  std::atomic<bool> passwordSession{false}, savedTried{false}, connected{false};
  std::mutex mu;
  std::string toSave, secret;
  std::shared_ptr<screenView> view;

  std::string tr(std::string_view en, std::string_view tr) const { return s->tr(en, tr); }

  // ---- helpers ----

  void live(std::function<void()> f) {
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
      if (self->ctx.IsDone() || other.IsDone()) return;
      f();
      ran = true;
    });
    return ran;
  }

  void show(QWidget* page, std::function<void()> redraw) {
    if (!receive) {
      if (window && !window->closed) {
        window->show(page, std::move(redraw));
      } else if (page) {
        page->deleteLater();
      }
      return;
    }
    if (!hostPane) {
      if (page) page->deleteLater();
      return;
    }
    QLayout* layout = hostPane->layout();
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
    s->refreshBrand = std::move(redraw);
  }

  // The code line of a request: "Confirmation code", the digits in two groups of four and the
  // check sentence; nothing without a code.
  void codeRows(std::vector<QWidget*>& rows, const std::string& code) {
    std::string groups = codeGroups(code);
    if (groups.empty()) return;
    QLabel* title = kit::Label(tr("Confirmation code", "Onay kodu"),
                               {.importance = kit::Importance::Low});
    QLabel* digits = glassHeading(groups, "headingText");
    digits->setObjectName("codeLine");
    digits->setAlignment(Qt::AlignCenter);
    QLabel* check = kit::Label(tr("Check that the other computer shows the same code.",
                                  "Diğer bilgisayarın aynı kodu gösterdiğini denetleyin."),
                               {.importance = kit::Importance::Low, .wrap = true});
    check->setObjectName("codeCheck");
    rows.push_back(title);
    rows.push_back(digits);
    rows.push_back(check);
  }

  void status(const std::string& title, const std::string& text, const std::string& idLine,
              QWidget* extra, const std::string& code = {}) {
    std::vector<QWidget*> rows;
    QLabel* heading = glassHeading(title, "headingText");
    heading->setObjectName("statusTitle");
    rows.push_back(heading);
    QLabel* body = kit::Label(text, {.importance = kit::Importance::Low, .wrap = true});
    body->setObjectName("statusText");
    rows.push_back(body);
    codeRows(rows, code);
    if (!idLine.empty()) {
      QLabel* line = glassHeading(idLine, "headingText");
      line->setObjectName("idLine");
      line->setAlignment(Qt::AlignCenter);
      rows.push_back(line);
    }
    if (extra) rows.push_back(extra);
    if (disconnect) rows.push_back(disconnect);
    skinned p = glassPage(s->app, kit::VBox(rows, 8), 410, true);
    show(p.object, p.refresh);
  }

  void progress(const std::string& text) {
    if (window && window->lost) {
      setDisconnect(tr("Cancel", "İptal"));
      status(tr("Zeduvorion lost", "Bağlantı koptu"), tr("Reconnecting…", "Yeniden bağlanıyor…"),
             groupedID(id), nullptr);
      return;
    }
    status(tr("Zeduvoring…", "Bağlanıyor…"), text, groupedID(id), nullptr);
  }

  void setDisconnect(const std::string& text) {
    if (disconnect) disconnect->setText(kit::Q(text));
  }

  void takeMainWindow() {
    if (!receive || hostShown) return;
    hostShown = true;
    setContentPane(*s, hostPane);
    holdPane();
    s->refreshBrand = nullptr;
    std::weak_ptr<desktopRun> weak = weak_from_this();
    auto alive = [weak]() -> std::shared_ptr<desktopRun> {
      auto r = weak.lock();
      return r && r->pageTaken && !r->ctx.IsDone() ? r : nullptr;
    };
    s->hosting.active = [alive] { return alive() != nullptr; };
    s->hosting.viewOnly = [alive] {
      auto r = alive();
      return r && r->viewOnly;
    };
    s->hosting.resume = [alive] {
      auto r = alive();
      return r && r->resume();
    };
    s->hosting.end = [alive](const std::string& reason, std::string_view peerReason) {
      if (auto r = alive()) {
        r->s->directNotice = reason;
        // The viewer reads the reason from the connection's close.
        call(r->cancelWith, attended::EndedBecause(peerReason));
        r->disconnectAction();
      }
    };
  }

  // The shell's stop of the host pane: a pending request is declined with it, an admitted
  // session goes on without its page (the home entry shows it again).
  void holdPane() {
    std::weak_ptr<desktopRun> weak = weak_from_this();
    s->stopPane = [weak] {
      if (auto r = weak.lock()) r->leavePane();
    };
  }
  void leavePane() {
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
  bool resume() {
    if (!hostPane || ctx.IsDone()) return false;
    if (hostShown) return true;
    // The session's page stands where the remote tab does (its header, no back arrow).
    highlightTab(*s, s->remoteTab);
    setContentPane(*s, hostPane);
    hostShown = true;
    holdPane();
    // Keeps the monitor watching what the session uses while its page shows.
    call(s->listenWhileOpen);
    return true;
  }

  void stopHost() {
    call(cancel);
    if (frame && frame->isFullScreen() != fullAtStart) {
      if (fullAtStart)
        frame->showFullScreen();
      else
        frame->showNormal();
    }
  }

  void disconnectAction() {
    call(cancel);
    if (receive) {
      call(s->showRemoteTab);
      if (s->background.session) hideWindow(*s);
      return;
    }
    if (window) window->close();
  }

  attended::Access access() {
    accessMonitorState& m = s->accessMonitor;
    if (!m.known) {
      m.last = currentChecks().read();
      m.known = true;
    }
    return m.last;
  }
  bool sharingAllowed() {
    attended::Access a = access();
    return a.Screen && (viewOnly || a.Control);
  }
  bool incomingRefused(const base::Context& req) {
    kit::Preferences& p = s->app->Prefs();
    return p.Bool(key::pauseIncoming) ||
           (attended::ViaInternet(req) && !p.Bool(key::internetIncoming));
  }
  void accessUnavailable() {
    call(cancel);
    appState* sp = s;
    QPushButton* open = kit::Button(tr("Open permissions", "İzinleri aç"), QIcon(),
                                    [sp] { openSettingsPage(*sp, settingsPage::permissions); });
    open->setObjectName("openPermissions");
    status(tr("Access unavailable", "Erişim kullanılamıyor"),
           tr("Check the system permissions on this computer, then reconnect.",
              "Bu bilgisayarın sistem izinlerini denetleyip yeniden bağlanın."),
           {}, open);
  }

  // The host's checks, repeated when the user accepts.
  bool stillAllowed(const base::Context& req) {
    if (!receive) return true;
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
    call(s->incomingState, text, imp);
  }

  // ---- the pages ----

  std::pair<std::string, bool> ask(const base::Context& req, bool passwordMode,
                                   const std::string& code) {
    auto box = std::make_shared<base::Queue<std::string>>(1);
    auto self = shared_from_this();
    live([self, req, passwordMode, code, box] { self->askPage(req, passwordMode, code, box); });
    std::optional<std::string> out;
    int i = base::Select(ctx, {base::SignalCase(req.Done()), box->RecvCase(out)});
    if (i == 1 && out) return {*out, true};
    return {"", false};
  }

  void askPage(const base::Context& req, bool passwordMode, const std::string& code,
               std::shared_ptr<base::Queue<std::string>> box) {
    if (req.IsDone()) return;
    kit::Preferences& prefs = s->app->Prefs();
    if (receive) {
      s->stopIncoming = nullptr;
      pageTaken = true;
      takeMainWindow();
      if (s->background.icon && !s->background.shown) s->background.session = true;
      reveal(*s, !prefs.Bool(key::noFocus));
      if (prefs.Bool(key::soundRequest)) call(s->playRequestSound);
      if (prefs.Bool(key::notifyRequest))
        notify(*s, tr("Incoming connection request", "Gelen bağlantı isteği"));
    } else if (window) {
      window->phase = sessionPhase::password;
    }
    std::string title = tr("Device password", "Cihaz parolası");
    // The ID keeps its digit groups in order inside a right-to-left sentence.
    std::string shownID = i18n::Isolate(s->ui.T.Locale, groupedID(id));
    std::string body =
        tr("Enter the remote device password", "Uzak cihazın parolasını girin") + " · " + shownID;
    std::string action = tr("Zeduvor", "Bağlan");
    if (attended::MayBeAccepted(req)) {
      title = tr("Waiting for approval", "Onay bekleniyor");
      body = shownID + "\n" +
             tr("Somebody at the other computer can accept now. If nobody is there, enter its "
                "device password. The connection then starts without approval.",
                "Diğer bilgisayardaki biri şimdi kabul edebilir. Orada kimse yoksa cihaz "
                "parolasını girin. Bağlantı o zaman onaysız başlar.");
    }
    setDisconnect(tr("Cancel", "İptal"));
    std::string lock = prefs.String(key::workspaceLocalCheckV1);
    if (receive) {
      setDisconnect(tr("Decline", "Reddet"));
      action = tr("Accept", "Kabul et");
      if (viewOnly) {
        title = tr("Allow screen viewing?", "Ekran izlemeye izin verilsin mi?");
        body = tr("Only your displays will be shared. Keyboard and mouse control are off.",
                  "Yalnızca ekranlarınız paylaşılır. Klavye ve fare denetimi kapalıdır.");
      } else {
        title = tr("Allow remote control?", "Uzaktan denetime izin verilsin mi?");
        body = s->allowedText ? s->allowedText()
                              : tr("The other person can see all your displays and use the mouse "
                                   "and keyboard.",
                                   "Karşı taraf tüm ekranlarınızı görebilir, fare ve klavyeyi "
                                   "kullanabilir.");
      }
      if (attended::ViaInternet(req)) body = tr("Internet request", "İnternet isteği") + "\n" + body;
      std::string origin = attended::RequestOrigin(req);
      if (!origin.empty()) {
        body = i18n::Fill(tr("Request from %s", "İstek: %s"),
                          {i18n::Isolate(s->ui.T.Locale, origin)}) +
               "\n" + body;
      }
      body += tr(" Accept only if you are expecting this person. A network address does not verify "
                 "identity.",
                 " Yalnızca bu kişiyi bekliyorsanız kabul edin. Ağ adresi kimliği doğrulamaz.");
      if (passwordLogin)
        body += tr(" With the device password the caller gets in without your approval.",
                   " Cihaz parolasıyla arayan onayınız olmadan girer.");
      else if (!verifier.empty())
        body += tr(" The caller must also verify the device password.",
                   " Arayan ayrıca cihaz parolasını doğrulamalıdır.");
      // Refusals: paused, or an internet request while internet requests are off.
      if (incomingRefused(req)) {
        disconnectAction();
        return;
      }
      if (!sharingAllowed()) {
        accessUnavailable();
        return;
      }
    }
    bool withEntry = passwordMode || (receive && !lock.empty());
    QLineEdit* entry = kit::Entry(passwordMode ? tr("Device password", "Cihaz parolası")
                                               : tr("Local workspace password",
                                                    "Yerel çalışma alanı parolası"));
    entry->setObjectName("passwordEntry");
    entry->setEchoMode(QLineEdit::Password);
    if (receive && verifier.empty() && !lock.empty())
      body += tr(" This password only confirms a local request. For automatic access, set a device "
                 "password in Access.",
                 " Bu parola yalnızca yerel bir isteği onaylar. Otomatik erişim için Erişim'de "
                 "cihaz parolası belirleyin.");
    QLabel* error = kit::Label("", {.importance = kit::Importance::Low, .wrap = true});
    error->setObjectName("errorLabel");
    error->hide();
    // Why the last password for this device was not kept, and whether it can be kept at all.
    std::string refused = passwordMode ? saveProblem(*s, id) : std::string();
    if (!refused.empty()) {
      error->setText(kit::Q(refused));
      error->show();
    }
    bool noKeyring = passwordMode && s->vault && s->vault->missing();
    bool onAccount = false;
    for (const api::RemoteDevice& d : s->account.list) {
      if (d.ZeduvorID == id) onAccount = true;
    }
    QCheckBox* save = kit::Check(tr("Save on this computer", "Bu bilgisayara kaydet"), onAccount,
                                 nullptr);
    save->setObjectName("saveCheck");
    QPushButton* button = kit::Button(action, QIcon(), nullptr, kit::Importance::High);
    button->setObjectName("actionButton");
    QPointer<QLineEdit> pe(entry);
    QPointer<QLabel> perr(error);
    QPointer<QCheckBox> psave(save);
    std::weak_ptr<desktopRun> weak = weak_from_this();
    auto submit = [weak, req, passwordMode, lock, pe, perr, psave, box] {
      auto r = weak.lock();
      if (!r || r->ctx.IsDone() || req.IsDone() || !r->stillAllowed(req)) return;
      std::string text;
      if (passwordMode) {
        text = pe ? kit::Utf8(pe->text()) : std::string();
        if (!attended::ValidZeduvorionPassword(text)) {
          if (perr) {
            perr->setText(kit::Q(r->tr("Enter the device password (at least 12 characters).",
                                       "Cihaz parolasını girin (en az 12 karakter).")));
            perr->show();
          }
          return;
        }
        if (pe) pe->clear();
        if (r->s->vault && psave && psave->isChecked()) {
          std::lock_guard<std::mutex> l(r->mu);
          r->toSave = text;
        }
      } else if (!lock.empty()) {
        std::string typed = pe ? kit::Utf8(pe->text()) : std::string();
        bool ok = r->s->matchesLock && r->s->matchesLock(lock, typed);
        if (pe) pe->clear();
        if (!ok) {
          if (perr) {
            perr->setText(kit::Q(r->tr("Incorrect workspace password.",
                                       "Çalışma alanı parolası yanlış.")));
            perr->show();
          }
          return;
        }
      }
      if (r->receive) {
        r->status(r->tr("Zeduvoring…", "Bağlanıyor…"),
                  r->tr("You accepted this request.", "Bu isteği kabul ettiniz."), {}, nullptr);
      } else {
        if (r->window) r->window->phase = sessionPhase::connecting;
        r->status(r->tr("Zeduvoring…", "Bağlanıyor…"),
                  r->tr("Verifying the password…", "Parola doğrulanıyor…"), {}, nullptr);
      }
      (void)box->TrySend(r->receive ? std::string() : text);
    };
    kit::SetAction(button, submit);
    // A typed password never outlives its request (nor the run).
    auto empty = [pe] {
      kit::DoOnMain([pe] {
        if (pe) pe->clear();
      });
    };
    (void)base::AfterFunc(req, empty);
    (void)base::AfterFunc(ctx, empty);

    if (withEntry) {
      QObject::connect(entry, &QLineEdit::returnPressed, entry, submit);
      std::vector<QWidget*> rows;
      QLabel* heading = glassHeading(title, "headingText");
      heading->setObjectName("statusTitle");
      rows.push_back(heading);
      QLabel* text = kit::Label(body, {.importance = kit::Importance::Low, .wrap = true});
      text->setObjectName("statusText");
      rows.push_back(text);
      codeRows(rows, code);
      rows.push_back(entry);
      if (passwordMode && s->vault && !noKeyring) {
        rows.push_back(save);
      } else {
        save->deleteLater();
        if (noKeyring && refused.empty()) {
          QLabel* none =
              kit::Label(noKeyringText(*s), {.importance = kit::Importance::Low, .wrap = true});
          none->setObjectName("noKeyringText");
          rows.push_back(none);
        }
      }
      rows.push_back(error);
      rows.push_back(button);
      if (disconnect) rows.push_back(disconnect);
      skinned p = glassPage(s->app, kit::VBox(rows, 8), 410, true);
      show(p.object, p.refresh);
      entry->setFocus();
      return;
    }
    entry->deleteLater();
    save->deleteLater();
    error->deleteLater();
    status(title, body, {}, button, code);
  }

  bool waitApproval(const base::Context& req, const std::string& code) {
    if (receive || req.IsDone() || ctx.IsDone()) return false;
    logRouteMatch(req);
    auto self = shared_from_this();
    live([self, req, code] {
      if (req.IsDone()) return;
      if (self->window) self->window->phase = sessionPhase::waiting;
      self->setDisconnect(self->tr("Cancel", "İptal"));
      self->status(self->tr("Waiting for approval", "Onay bekleniyor"),
                   self->tr("Somebody at the other computer has to accept. No device password is "
                            "set there.",
                            "Diğer bilgisayardaki birinin kabul etmesi gerekir. Orada cihaz "
                            "parolası yok."),
                   groupedID(self->id), nullptr, code);
    });
    return true;
  }

  bool confirmVerified(const base::Context& req) {
    bool answer = false;
    auto self = shared_from_this();
    (void)onUI(req, [&] {
      kit::Preferences& p = s->app->Prefs();
      bool enabled = s->passwordLoginEnabled && s->passwordLoginEnabled();
      bool nowViewOnly = s->shareViewOnly ? s->shareViewOnly() : p.Bool(key::viewOnly);
      if (!passwordLogin || !enabled || p.String(key::desktopZeduvorionSCRAMv1) != verifier ||
          incomingRefused(req) || nowViewOnly != viewOnly || s->closingRemoteWindow ||
          !sharingAllowed())
        return;
      s->stopIncoming = nullptr;
      pageTaken = true;
      takeMainWindow();
      setDisconnect(tr("Disconnect", "Bağlantıyı kes"));
      status(tr("Password verified", "Parola doğrulandı"),
             tr("A remote session is starting.", "Uzak oturum başlıyor."), {}, nullptr);
      if (s->background.icon && !s->background.shown) s->background.session = true;
      reveal(*s, true);
      passwordSession = true;
      answer = true;
    });
    return answer;
  }

  // ---- engine callbacks ----

  std::pair<std::string, bool> password(const base::Context& req, const std::string& code) {
    if (receive) return {"", false};
    logRouteMatch(req);
    auto answer = [&]() -> std::pair<std::string, bool> {
      if (lost) {
        if (req.IsDone()) return {"", false};
        return {lost->secret, true};
      }
      if (!savedTried) {
        auto found = std::make_shared<base::Queue<std::string>>(1);
        appState* sp = s;
        std::string who = id;
        work(*s).start([sp, who, req, found](const base::Context& life) {
          auto [both, stop] = base::WithCancel(life);
          base::StopFunc after = base::AfterFunc(req, stop);
          (void)found->TrySend(savedPassword(*sp, both, who));
          (void)after();
          stop();
        });
        std::optional<std::string> saved;
        int i = base::Select(req, {found->RecvCase(saved)});
        if (i != 0 || !saved) return {"", false};
        if (!saved->empty()) {
          (void)onUI(req, [&] { progress(tr("Using the saved password…", "Kayıtlı parola kullanılıyor…")); });
          savedTried = true;
          return {*saved, true};
        }
      }
      return ask(req, true, code);
    }();
    std::lock_guard<std::mutex> l(mu);
    secret = answer.second ? answer.first : std::string();
    return answer;
  }

  // The internet route in the log: the coordinator in use, each change of the registration's
  // state and each request that came that way.
  std::mutex routeMu;
  std::string routeState;
  bool routeMatchLogged = false;
  void logRouteState(const base::Error& e) {
    std::string text = e ? "not registered: " + e.Message() : "registered, waiting for requests";
    {
      std::lock_guard<std::mutex> l(routeMu);
      if (text == routeState) return;
      routeState = text;
    }
    desktoplog::Info("Internet route: " + text);
  }
  void logRouteMatch(const base::Context& req) {
    if (!attended::ViaInternet(req)) return;
    {
      std::lock_guard<std::mutex> l(routeMu);
      if (!receive && routeMatchLogged) return;
      routeMatchLogged = true;
    }
    if (receive) {
      std::string origin = attended::RequestOrigin(req);
      desktoplog::Info("Internet route: match, a request from " +
                       (origin.empty() ? std::string("an unknown address") : origin));
    } else {
      desktoplog::Info("Internet route: match with " + id + " through " + coordinatorInUse());
    }
  }
  static std::string coordinatorInUse() {
    auto [address, key] = attended::ServerInUse();
    return address.empty() ? std::string("the built-in coordinator") : "own coordinator " + address;
  }

  // The peer as the log names it: the device ID this computer asked for, or the address of
  // the computer that asked this one.
  std::string peerName(attended::SessionStream& stream) {
    if (!receive) return id;
    if (auto* c = dynamic_cast<attended::connected*>(&stream)) {
      if (auto conn = c->connection()) return conn->RemoteAddr().Unmapped().String();
    }
    return "";
  }

  // A session, logged once when it ends: direction, peer, how long and why.
  base::Error session(const base::Context& sctx, attended::SessionStream& stream) {
    const std::string kind = receive ? (passwordSession ? "password" : "approved") : "";
    const std::string peer = peerName(stream);
    if (receive) desktoplog::Info("Direct " + kind + " session started");
    else desktoplog::Info("Direct session started: viewing, peer " + peer);
    auto started = std::chrono::steady_clock::now();
    base::Error err = runSession(sctx, stream);
    auto lasted = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - started);
    // When the connection went first, its cause is why (a lost link ends the session's
    // context, and the session says only that it was cancelled).
    base::Error why = err;
    if (auto* c = dynamic_cast<attended::connected*>(&stream); c && !ctx.IsDone()) {
      if (auto conn = c->connection(); conn && conn->Context().IsDone()) {
        why = conn->Context().Cause();
        if (!receive) peerEnd = attended::PeerEndReason(why);
      }
    }
    desktoplog::Info(sessionEndLine(kind, receive, peer, lasted,
                                    sessionEndReason(why, ctx.IsDone())));
    return err;
  }

  base::Error runSession(const base::Context& sctx, attended::SessionStream& stream) {
    connected = true;
    if (receive) {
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
      std::weak_ptr<sessionChat> cw = chat;
      chat->core->OnJoin([cw] {
        kit::DoOnMain([cw] {
          auto c = cw.lock();
          if (!c) return;
          c->joined = true;
          if (c->button) c->button->show();
        });
      });
      base::ScopeExit chatEnded([chat] { kit::DoOnMain([chat] { chat->ended(); }); });
      (void)onUI(sctx, [&] {
        if (byPassword)
          notify(*s, tr("Password access · Your screen is being shared",
                        "Parola erişimi · Ekranınız paylaşılıyor"));
        setDisconnect(tr("Disconnect", "Bağlantıyı kes"));
        if (viewOnly) {
          status(tr("Your screen is visible", "Ekranınız görünüyor"),
                 tr("Keyboard and mouse input are blocked.", "Klavye ve fare girişi engellendi."),
                 {}, chat->hostButton());
        } else {
          std::string base =
              tr("The other person can see all your displays and use the mouse and keyboard.",
                 "Karşı taraf tüm ekranlarınızı görebilir, fare ve klavyeyi kullanabilir.");
          std::weak_ptr<desktopRun> weak = weak_from_this();
          shared.notes->show = [weak, sctx, chat, base](const std::string& notes) {
            auto self = weak.lock();
            if (!self || sctx.IsDone()) return;
            std::string text = base + "\n\n" + notes;
            while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
              text.pop_back();
            self->status(self->tr("Remote control is active", "Uzaktan denetim etkin"), text, {},
                         chat->hostButton());
          };
          shared.notes->show(shared.notes->text());
        }
      });
      attended::Extras extras = shared.extras;
      extras.Chat = chat->core;
      return direct(*s).engine.share(sctx, stream, viewOnly, picture, &extras);
    }
    std::string keep;
    {
      std::lock_guard<std::mutex> l(mu);
      keep = toSave;
    }
    if (!keep.empty()) {
      appState* sp = s;
      std::string who = id;
      work(*s).start([sp, who, keep](const base::Context& life) { (void)savePassword(*sp, life, who, keep); });
    }
    screenView::options o;
    if (direct(*s).rasterCanvas) o.canvas = canvasKind::raster;
    auto v = newScreenView(*s, sctx, id, frame, o);
    if (lost && lost->chat) v->chat = std::static_pointer_cast<sessionChat>(lost->chat);
    call(direct(*s).viewMade, *v);
    bool built = onUI(sctx, [&] {
      setDisconnect(tr("Disconnect", "Bağlantıyı kes"));
      if (!window || window->closed) return;
      window->view = v;
      window->phase = sessionPhase::connected;
      if (v->chat) v->chat->resumed();
      show(v->build(disconnect), nullptr);
      if (fullScreen && frame) frame->showFullScreen();
      if (v->surface) v->surface->setFocus();
      if (lost) v->wish.Screen = lost->screen;
      window->lost.reset();
      v->wish.Edge = v->edge = v->useful();
    });
    if (!built) return sctx.Err() ? sctx.Err() : base::ErrCanceled;
    return v->run(stream);
  }

  // ---- the end ----

  // Once the engine has returned, whether or not end ran: the widgets the run made that never
  // reached a page (a listener that ended before any request) go with it.
  void release() {
    if (receive && !hostShown && hostPane) hostPane->deleteLater();
    if (disconnect && !disconnect->parent()) disconnect->deleteLater();
  }

  void end(const base::Error& err) {
    if (receive) {
      if (!pageTaken) {
        if (auto stop = std::move(s->stopIncoming)) {
          s->stopIncoming = nullptr;
          stop();
        }
        call(s->incomingState,
             base::Is(err, attended::ErrPasswordFailed)
                 ? tr("Check device password settings", "Cihaz parolası ayarlarını denetleyin")
                 : tr("Unavailable · check network", "Kullanılamıyor · ağı denetleyin"),
             kit::Importance::Warning);
        // Nothing listens now: the monitor tries again after a pause (and at once when the
        // networks change).
        retryReception(*s);
        return;
      }
      endVerdict v = classifyEnd(*s, err, true, connected, false, false);
      s->directNotice = v.text;
      disconnectAction();
      return;
    }
    std::string lastSecret;
    {
      std::lock_guard<std::mutex> l(mu);
      lastSecret = secret;
    }
    base::Clock& clock = *direct(*s).clock;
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
    window->lost.reset();
    bool excluded = base::Is(err, attended::ErrPasswordFailed) ||
                    base::Is(err, attended::ErrDeclined) ||
                    base::Is(err, attended::ErrWaitingPermissions) ||
                    base::Is(err, deviceid::ErrInvalidDesktopID) ||
                    base::Is(err, attended::ErrDesktopUnavailable) ||
                    base::Is(err, base::ErrCanceled);
    if (reconnectWith && !excluded && clock.Now() < reconnectWith->until) {
      window->lost = reconnectWith;
      window->phase = sessionPhase::connecting;
      progress("");
      auto self = shared_from_this();
      base::TimePoint at = clock.Now() + 3s;
      work(*s).start([self, at](const base::Context&) {
        if (direct(*self->s).clock->SleepUntil(self->ctx, at)) return;
        self->live([self] {
          call(self->cancel);
          if (self->window->cancel) self->window->cancel = nullptr;
          if (self->window->closed) return;
          runDesktop(*self->s, usualNetwork(*self->s), self->id, "", false);
        });
      });
      return;
    }
    endVerdict v =
        classifyEnd(*s, err, false, connected, savedTried, !address.empty(), peerEnd);
    if (v.forget) {
      appState* sp = s;
      std::string who = id;
      work(*s).start([sp, who](const base::Context& life) { forgetPassword(*sp, life, who); });
    }
    call(cancel);
    window->cancel = nullptr;
    appState* sp = s;
    attended::Network n = net;
    std::string who = id, at = address;
    std::function<void()> byID;
    if (v.byID) byID = [sp, n, who] { runDesktop(*sp, n, who, "", false); };
    window->ended(v.title, v.text, [sp, n, who, at] { runDesktop(*sp, n, who, at, false); },
                  byID);
  }
};

}  // namespace

void runDesktop(appState& s, const attended::Network& network, const std::string& id,
                const std::string& address, bool receive) {
  auto r = std::make_shared<desktopRun>();
  r->s = &s;
  r->receive = receive;
  r->net = network;
  r->id = id;
  r->address = address;
  kit::Preferences& prefs = s.app->Prefs();
  if (!receive) {
    r->window = sessionWith(s, id);
    if (r->window->cancel) {
      if (r->window->win) {
        r->window->win->raise();
        r->window->win->activateWindow();
      }
      return;
    }
    r->frame = r->window->win;
    r->lost = r->window->lost;
  } else {
    r->frame = s.window;
    if (prefs.Bool(key::internetIncoming)) r->internetFolder = config::Dir();
    r->passwordLogin = s.passwordLoginEnabled && s.passwordLoginEnabled();
    r->verifier = prefs.String(key::desktopZeduvorionSCRAMv1);
  }
  auto [ctx, cancelWith] = base::WithCancelCause(work(s).life);
  base::CancelFunc cancel = [cancelWith] { cancelWith(base::Error()); };
  r->ctx = ctx;
  r->cancel = cancel;
  r->cancelWith = cancelWith;
  if (receive) {
    QWidget* pane = kit::Stack({});
    pane->setObjectName("hostPane");
    r->hostPane = pane;
  }
  r->fullAtStart = r->frame && r->frame->isFullScreen();
  r->viewOnly = s.shareViewOnly ? s.shareViewOnly() : prefs.Bool(key::viewOnly);
  r->picture = prefs.String(key::sharePicture);
  r->fullScreen = prefs.Bool(key::startFullScreen);
  if (!receive) {
    r->window->cancel = cancel;
    r->window->phase = sessionPhase::connecting;
  } else {
    s.stopIncoming = cancel;
  }
  std::weak_ptr<desktopRun> weak = r;
  QPushButton* stop = kit::Button(s.tr("Disconnect", "Bağlantıyı kes"),
                                  kit::ThemeIcon("cancel", QColor(255, 255, 255)),
                                  [weak] {
                                    if (auto r = weak.lock()) r->disconnectAction();
                                  },
                                  kit::Importance::Danger);
  stop->setObjectName("disconnectButton");
  r->disconnect = stop;
  if (!receive) {
    if (r->lost) {
      r->setDisconnect(s.tr("Cancel", "İptal"));
      r->status(s.tr("Zeduvorion lost", "Bağlantı koptu"),
                s.tr("Reconnecting…", "Yeniden bağlanıyor…"), groupedID(id), nullptr);
    } else {
      r->status(s.tr("Zeduvoring…", "Bağlanıyor…"),
                s.tr("Waiting for the other computer.", "Diğer bilgisayar bekleniyor."),
                groupedID(id), nullptr);
    }
  } else {
    r->reception.internet = !r->internetFolder.empty();
    r->reception.rule = receptionRule(s, r->passwordLogin, r->viewOnly, r->verifier);
  }
  work(s).start([r](const base::Context&) {
    directEngine& e = direct(*r->s).engine;
    attended::Session session = [r](const base::Context& c, attended::SessionStream& st) {
      return r->session(c, st);
    };
    base::Error err;
    if (r->receive) {
      attended::Ready ready = [r] {
        r->live([r] {
          r->s->accessMonitor.retryDelay = {};
          r->reception.local = true;
          r->describe();
        });
      };
      attended::Confirm confirm = [r](const base::Context& req, const std::string& code) {
        r->logRouteMatch(req);
        if (attended::PasswordVerified(req)) return r->confirmVerified(req);
        return r->ask(req, false, code).second;
      };
      attended::Report report = [r](const base::Error& e) {
        r->logRouteState(e);
        r->live([r, e] {
          if (base::Is(e, attended::ErrNoUDPPath)) return;
          r->reception.online = !e;
          r->reception.problem = e;
          r->describe();
        });
      };
      if (!r->internetFolder.empty())
        desktoplog::Info("Internet route: receiving through " + desktopRun::coordinatorInUse());
      err = e.receive(r->net, r->ctx, r->id, ready, confirm, session, r->verifier,
                      r->passwordLogin, r->internetFolder, report);
    } else {
      attended::WaitCallback wait = [r](const base::Context& req, const std::string& code) {
        return r->waitApproval(req, code);
      };
      attended::PasswordCallback password = [r](const base::Context& req,
                                                const std::string& code) {
        return r->password(req, code);
      };
      err = e.zeduvor(r->net, r->ctx, r->id, r->address, wait, session, password);
    }
    r->live([r, err] { r->end(err); });
    kit::DoOnMain([r] { r->release(); });
  });
}

void setUpRunner(appState& s) {
  direct(s);
  work(s);
  appState* sp = &s;
  if (!s.incomingState) {
    // Until the reception part shows it elsewhere: the badge and the menu bar.
    s.incomingState = [sp](const std::string& text, kit::Importance imp) {
      if (sp->incomingBadge) {
        sp->incomingBadge->setText(kit::Q(text));
        kit::SetImportance(sp->incomingBadge, imp);
      }
      trayState(*sp, text);
    };
  }
}

}  // namespace ui
