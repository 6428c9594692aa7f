// The password-free ways in: the e-mail code page, the approval-code page that waits for
// another computer, and that other computer's approval dialog ("Add device").
#include <QLineEdit>
#include <QPushButton>

#include "client/internal/ui/account/account_devices.h"
#include "client/internal/ui/account/account_work.h"
#include "client/internal/ui/account/codes.h"
#include "client/internal/ui/account/enrolment.h"
#include "client/internal/ui/account/signin.h"
#include "client/internal/ui/service/device_page.h"
#include "client/internal/ui/workspace/id_badge.h"
#include "client/internal/ui/app/background.h"
#include "client/internal/ui/workspace/directory.h"
#include "client/internal/ui/look/glass.h"
#include "client/internal/ui/app/shell.h"

namespace ui {

namespace {

// Timing of the approval request.
constexpr auto kLinkLife = std::chrono::seconds(600);
constexpr auto kLinkPoll = std::chrono::seconds(3);
// The device list is reloaded once this long after another computer was let in.
constexpr auto kReloadAfterApproval = std::chrono::seconds(12);

// The code display's colour: the dashboard's primary text tone.
QColor primaryTone(appState& s) {
  return glassVariant(s.app) == kit::Variant::Dark ? QColor(240, 245, 254) : QColor(22, 35, 58);
}

void say(QLabel* line, const std::string& text) {
  if (!line) return;
  line->setText(kit::Q(text));
  line->show();
}

QPushButton* backButton(appState& s) {
  QPushButton* b = kit::Button(s.tr("Back", "Geri"), s.app->CurrentTheme()->Icon("arrowBack"),
                               nullptr, kit::Importance::Low);
  b->setObjectName("pageBack");
  return b;
}

// Shows a text on the approval page shown now and offers its "New code" button (nothing when
// no approval page shows).
void linkFailed(appState& s, const std::string& text) {
  if (!s.contentStack) return;
  for (QWidget* page : s.contentStack->findChildren<QWidget*>("linkPage")) {
    if (page->isHidden()) continue;  // a page on its way out
    say(page->findChild<QLabel*>("message"), text);
    if (auto* renew = page->findChild<QPushButton*>("newCode")) renew->show();
    return;
  }
}

// Ends the pending approval request, if any.
void dropPendingLink(appState& s) {
  if (s.pendingLink) {
    call(s.pendingLink->cancel);
    s.pendingLink.reset();
  }
}

// The approval request's worker: asks for a code, shows it, polls until the outcome.
void runLink(appState& s, const base::Context& ctx, std::shared_ptr<linkRequest> req,
             std::string deviceName, QPointer<QLabel> display,
             std::function<void(const std::string&)> failed) {
  api::Client client = s.api;
  base::Clock& clock = *work(s).clock;
  auto started = client.StartLink(deviceName, std::string(config::OS));
  bool ok = false;
  if (!onMainAndWait(s, ctx,
                     [&](appState& s) {
                       if (ctx.IsDone()) return;
                       if (started.err) {
                         call(req->cancel);
                         if (s.pendingLink == req) s.pendingLink.reset();
                         call(failed, accountError(s, started.err));
                         return;
                       }
                       req->code = started.value.Code;
                       if (display) display->setText(kit::Q(linkCodeText(req->code)));
                       ok = true;
                     }) ||
      !ok) {
    return;
  }

  std::optional<api::LoginResponse> signedIn;
  base::TimePoint next = clock.Now() + kLinkPoll;
  while (!clock.SleepUntil(ctx, next)) {
    auto poll = client.PollLink(started.value.Challenge);
    base::TimePoint now = clock.Now();
    while (next <= now) next += kLinkPoll;
    if (!poll.err && poll.value) {
      signedIn = *poll.value;
      break;
    }
    if (base::Is(poll.err, api::ErrCredentials)) break;
    if (now > req->until) break;
  }
  if (ctx.IsDone()) return;
  onMain(s, [ctx, req, signedIn](appState& s) {
    if (ctx.IsDone() || s.pendingLink != req) return;
    dropPendingLink(s);
    if (signedIn) {
      if (!s.authenticated) completeAuth(s, *signedIn);
      return;
    }
    linkFailed(s, s.tr("The code was refused or has expired.", "Kod reddedildi veya süresi doldu."));
  });
}

}  // namespace

void completeAuth(appState& s, const api::LoginResponse& answer) {
  dropPendingLink(s);
  ++s.accountGeneration;
  s.desktop.Email = answer.User.Email;
  s.desktop.UserName = answer.User.Name;
  s.desktop.Token = answer.Token;
  (void)config::SaveDesktop(s.desktop);
  activateSession(s);
}

void showCode(appState& s, const std::string& email, const std::string& challenge) {
  appState* sp = &s;
  QLabel* heading = glassHeading(s.tr("Enter the code", "Kodu girin"), "headingText");
  heading->setObjectName("heading");
  QLabel* explanation = kit::Label(
      i18n::Fill(s.tr("If %s has an ORVU ZEDUVOR account, a code is on its way. It works for 10 "
                      "minutes. Check your spam folder if it does not arrive.",
                      "%s adresinin ORVU ZEDUVOR hesabı varsa bir kod gönderdik. Kod 10 dakika "
                      "geçerli. Gelmediyse istenmeyen e-posta klasörüne bakın."),
                 {i18n::Isolate(s.ui.T.Locale, email)}),
      {.importance = kit::Importance::Low, .wrap = true});
  explanation->setObjectName("explanation");
  QLineEdit* field = kit::Entry(s.tr("8-digit code", "8 haneli kod"));
  field->setObjectName("code");
  QLabel* message = kit::Label("", {.wrap = true});
  message->setObjectName("message");
  message->hide();
  QPushButton* submit =
      kit::Button(s.tr("Sign in", "Giriş yap"), QIcon(), nullptr, kit::Importance::High);
  submit->setObjectName("submit");
  submit->setEnabled(false);
  QPushButton* back = backButton(s);
  kit::SetAction(back, [sp] { setContentPane(*sp, buildAuthView(*sp, false).object); });

  auto busy = std::make_shared<bool>(false);
  QPointer<QLineEdit> fp(field);
  QPointer<QLabel> mp(message);
  QPointer<QPushButton> bp(submit);
  auto confirm = [sp, busy, fp, mp, bp, email, challenge] {
    if (!fp) return;
    std::string digits = mailDigits(kit::Utf8(fp->text()));
    if (*busy || digits.size() != 8) return;
    *busy = true;
    if (bp) bp->setEnabled(false);
    api::Client client = sp->api;
    work(*sp).start([sp, client, email, challenge, digits, busy, mp, bp](const base::Context&) {
      auto r = client.ConfirmCode(email, challenge, digits);
      onMain(*sp, [r, busy, mp, bp](appState& s) {
        *busy = false;
        if (!r.err) {
          completeAuth(s, r.value);
          return;
        }
        say(mp, base::Is(r.err, api::ErrCredentials)
                    ? s.tr("The code is wrong or expired. Enter the latest code from your email.",
                           "Kod yanlış veya süresi dolmuş. E-postanızdaki son kodu girin.")
                    : accountError(s, r.err));
        if (bp) bp->setEnabled(true);
      });
    });
  };
  QObject::connect(field, &QLineEdit::textChanged, field,
                   [fp, bp, busy, confirm](const QString& t) {
                     std::string text = kit::Utf8(t);
                     std::string digits = mailDigits(text);
                     if (digits != text) {
                       if (fp) fp->setText(kit::Q(digits));
                       return;
                     }
                     if (digits.size() != 8 || *busy) {
                       if (bp) bp->setEnabled(false);
                       return;
                     }
                     if (bp) bp->setEnabled(true);
                     confirm();
                   });
  QObject::connect(field, &QLineEdit::returnPressed, field, confirm);
  kit::SetAction(submit, confirm);

  QWidget* box = kit::VBox({idBadge(s), verticalGap(5), heading, explanation, verticalGap(6), field,
                            message, verticalGap(6), submit, kit::Center(back)});
  skinned p = glassPage(s.app, box, 374, true);
  p.object->setObjectName("codePage");
  s.refreshBrand = p.refresh;
  setContentPane(s, p.object);
  field->setFocus();
}

void showLink(appState& s) {
  appState* sp = &s;
  stopRemotePoll(s);
  QLabel* heading =
      glassHeading(s.tr("Approve on another device", "Başka cihazdan onayla"), "headingText");
  heading->setObjectName("heading");
  heading->setWordWrap(true);
  QLabel* instructions = kit::Label(
      s.tr("Open ORVU ZEDUVOR on a computer that is signed in, also through a remote connection. "
           "Choose Add device there and type this code.",
           "Girişi açık olan bilgisayarınızda ORVU ZEDUVOR’i açın. Uzaktan bağlanarak da olur. "
           "Orada “Cihaz ekle”yi seçip bu kodu yazın."),
      {.importance = kit::Importance::Low, .wrap = true});
  QLabel* display = kit::Text("· · · ·   · · · ·", primaryTone(s), 34, true, Qt::AlignCenter);
  display->setObjectName("linkCode");
  {
    QFont f = kit::ThemeOf(nullptr)->Font({.bold = true, .monospace = true});
    f.setPointSizeF(kit::PointSize(34));
    display->setFont(f);
  }
  QLabel* note = kit::Label(
      s.tr("This computer signs in by itself after the approval. The code works for 10 minutes.",
           "Onaydan sonra bu bilgisayar kendiliğinden giriş yapar. Kod 10 dakika geçerlidir."),
      {.importance = kit::Importance::Low, .wrap = true});
  QLabel* message = kit::Label("", {.wrap = true});
  message->setObjectName("message");
  message->hide();
  QPushButton* renew =
      kit::Button(s.tr("New code", "Yeni kod"), s.app->CurrentTheme()->Icon("viewRefresh"), [sp] {
        dropPendingLink(*sp);
        showLink(*sp);
      });
  renew->setObjectName("newCode");
  renew->hide();
  QPushButton* back = backButton(s);
  kit::SetAction(back, [sp] {
    dropPendingLink(*sp);
    setContentPane(*sp, buildAuthView(*sp, false).object);
  });

  QWidget* box = kit::VBox({idBadge(s), verticalGap(5), heading, instructions, verticalGap(8),
                            display, verticalGap(8), note, message, renew, kit::Center(back)});
  skinned p = glassPage(s.app, box, 400, true);
  p.object->setObjectName("linkPage");
  QPointer<QLabel> dp(display), mp(message);
  QPointer<QPushButton> rp(renew);
  s.refreshBrand = [panel = p.refresh, dp, sp] {
    call(panel);
    if (dp) kit::SetTextColor(dp, primaryTone(*sp));
  };
  setContentPane(s, p.object);

  auto failed = [mp, rp](const std::string& text) {
    say(mp, text);
    if (rp) rp->show();
  };

  base::Clock& clock = *work(s).clock;
  if (s.pendingLink && s.pendingLink->runs(clock.Now())) {
    if (!s.pendingLink->code.empty()) display->setText(kit::Q(linkCodeText(s.pendingLink->code)));
    return;
  }
  dropPendingLink(s);
  auto req = std::make_shared<linkRequest>();
  auto [ctx, cancel] = base::WithCancel(work(s).life);
  req->until = clock.Now() + kLinkLife;
  req->cancel = cancel;
  s.pendingLink = req;
  ensureDeviceIdentity(s);
  std::string name = s.desktop.DeviceName;
  base::Context c = ctx;
  work(s).start([sp, c, req, name, dp, failed](const base::Context&) {
    runLink(*sp, c, req, name, dp, failed);
  });
}

void addDevice(appState& s) {
  if (!s.window) return;
  appState* sp = &s;
  QLabel* instructions = kit::Label(
      s.tr("On the new device choose Sign in, then Approve on another device. Type the code it "
           "shows.",
           "Yeni cihazda “Giriş yap”, ardından “Başka cihazdan onayla”yı seçin. Gösterdiği kodu "
           "buraya yazın."),
      {.wrap = true});
  QLineEdit* field = kit::Entry(s.tr("8-digit code", "8 haneli kod"));
  field->setObjectName("code");
  QLabel* status = kit::Label("", {.wrap = true, .bold = true});
  status->setObjectName("status");
  QWidget* content = kit::VBox({instructions, field, status});

  QPushButton* cancel = kit::Button(s.tr("Cancel", "Vazgeç"), QIcon(), nullptr);
  cancel->setObjectName("dismiss");
  QPushButton* letIn =
      kit::Button(s.tr("Let it in", "Onayla"), s.app->CurrentTheme()->Icon("confirm"), nullptr,
                  kit::Importance::High);
  letIn->setObjectName("confirm");
  letIn->setEnabled(false);
  std::function<void()> close = kit::ShowDialog(s.window, s.tr("Add device", "Cihaz ekle"), content,
                                                {cancel, letIn}, QSize(400, 270));

  struct dialog {
    std::string token;
    std::string shown;  // the code whose device is shown
    bool busy = false;
  };
  auto d = std::make_shared<dialog>();
  d->token = s.desktop.Token;
  QPointer<QLineEdit> fp(field);
  QPointer<QLabel> sl(status);
  QPointer<QPushButton> lp(letIn);
  auto showError = [sl](appState& s, const base::Error& err) {
    std::string text;
    if (base::Is(err, api::ErrNoLinkDevice)) {
      text = s.tr("No device shows this code. It may have expired.",
                  "Bu kodu gösteren bir cihaz yok. Süresi dolmuş olabilir.");
    } else if (base::Is(err, api::ErrCredentials)) {
      text = s.tr("This computer has to sign in again first.",
                  "Önce bu bilgisayarda yeniden giriş yapılmalı.");
    } else {
      text = accountError(s, err);
    }
    if (sl) sl->setText(kit::Q(text));
  };

  QObject::connect(
      field, &QLineEdit::textChanged, field, [sp, d, fp, sl, lp, showError](const QString& t) {
        std::string text = kit::Utf8(t);
        std::string digits = mailDigits(text);
        if (digits != text) {
          if (fp) fp->setText(kit::Q(digits));
          return;
        }
        d->shown.clear();
        if (lp) lp->setEnabled(false);
        if (sl) sl->setText("");
        if (digits.size() != 8) return;
        api::Client client = sp->api;
        std::string token = d->token;
        work(*sp).start([sp, client, token, digits, d, fp, sl, lp,
                         showError](const base::Context&) {
          auto r = client.ShowLink(token, digits);
          onMain(*sp, [r, digits, d, fp, sl, lp, showError](appState& s) {
            if (!fp || kit::Utf8(fp->text()) != digits) return;
            if (r.err) {
              showError(s, r.err);
              return;
            }
            d->shown = digits;
            std::string platform = systemName(r.value.Platform);
            std::string label = r.value.Name;
            if (!platform.empty()) label += " (" + platform + ")";
            std::string text = i18n::Fill(
                s.tr("%s wants to sign in to your account. Allow this only if you see the code on "
                     "its screen yourself.",
                     "%s hesabınıza giriş yapmak istiyor. Kodu yalnızca kendi ekranında "
                     "gördüyseniz onaylayın."),
                {i18n::Isolate(s.ui.T.Locale, label)});
            if (!r.value.Near) text += "\n" + s.tr("It is in another network.", "Başka bir ağda.");
            if (sl) sl->setText(kit::Q(text));
            if (lp) lp->setEnabled(true);
          });
        });
      });

  auto decide = [sp, d, lp, close, showError](bool allow) {
    appState& s = *sp;
    bool ready = !d->busy && !d->shown.empty();
    api::Client client = s.api;
    std::string token = d->token, code = d->shown;
    if (!allow) {
      if (ready) {
        work(s).start([client, token, code](const base::Context&) {
          (void)client.DecideLink(token, code, false);
        });
      }
      close();
      return;
    }
    if (!ready) return;
    d->busy = true;
    if (lp) lp->setEnabled(false);
    work(s).start([sp, client, token, code, d, close, showError](const base::Context&) {
      base::Error err = client.DecideLink(token, code, true);
      onMain(*sp, [err, d, close, showError](appState& s) {
        d->busy = false;
        if (err) {
          showError(s, err);
          return;
        }
        close();
        if (s.window) {
          kit::ShowInformation(
              s.window, s.tr("Device added", "Cihaz eklendi"),
              s.tr("It signs in within a few seconds.", "Birkaç saniye içinde giriş yapar."),
              s.tr("OK", "Tamam"));
        }
        appState* sp = &s;
        base::Clock* clock = work(s).clock;
        base::TimePoint at = clock->Now() + kReloadAfterApproval;
        work(s).start([sp, clock, at](const base::Context& ctx) {
          if (!clock->SleepUntil(ctx, at)) loadAccountDevices(*sp, ctx);
        });
      });
    });
  };
  kit::SetAction(cancel, [decide] { decide(false); });
  kit::SetAction(letIn, [decide] { decide(true); });
  QObject::connect(field, &QLineEdit::returnPressed, field, [lp, decide] {
    if (lp && lp->isEnabled()) decide(true);
  });
  field->setFocus();
}

}  // namespace ui
