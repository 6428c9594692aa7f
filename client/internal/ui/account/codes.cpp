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

// The message lines of the pages start hidden, so setting the text alone would show nothing.
void say(QLabel* line, const std::string& text) {
  if (!line) return;
  line->setText(kit::Q(text));
  line->show();
}

// The button comes without an action, and each page sets its own: the approval page has to end its
// request before it leaves, the e-mail code page has nothing to end.
QPushButton* backButton(appState& s) {
  QPushButton* b = kit::Button(s.tr("Back"), s.app->CurrentTheme()->Icon("arrowBack"), nullptr,
                               kit::Importance::Low);
  b->setObjectName("pageBack");
  return b;
}

// Shows a text on the approval page shown now and offers its "New code" button (nothing when
// no approval page shows).
void linkFailed(appState& s, const std::string& text) {
  // The page is looked up by its object name, because the one showing now need not be the one that
  // started the request.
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
  // Cancelling ends the worker's wait between polls. Clearing the pointer makes a result that is
  // already posted fail its comparison with s.pendingLink.
  if (s.pendingLink) {
    call(s.pendingLink->cancel);
    s.pendingLink.reset();
  }
}

// The approval page: the code display, the message line and its "New code" button.
class linkForm : public QWidget {
 public:
  linkForm(appState& s, QLabel* display, QLabel* message, QPushButton* renew,
           const std::vector<QWidget*>& items)
      : s_(s), display_(display), message_(message), renew_(renew) {
    auto* layout = new kit::BoxLayout(true, -1);
    setLayout(layout);
    for (QWidget* w : items) layout->addWidget(w);
  }
  void showCode(const std::string& code) { display_->setText(kit::Q(linkCodeText(code))); }
  void failed(const std::string& text) {
    say(message_, text);
    renew_->show();
  }
  // The colour was fixed when the label was made, so a theme change has to set it again.
  void recolor() { kit::SetTextColor(display_, primaryTone(s_)); }

 private:
  appState& s_;
  QLabel* display_;
  QLabel* message_;
  QPushButton* renew_;
};

// The approval request's worker: asks for a code, shows it on the page while that still
// exists, polls until the outcome.
void runLink(appState& s, const base::Context& ctx, std::shared_ptr<linkRequest> req,
             std::string deviceName, QPointer<linkForm> form,
             std::function<void(const std::string&)> failed) {
  api::Client client = s.api;
  base::Clock& clock = *work(s).clock;
  auto started = client.StartLink(deviceName, std::string(config::OS));
  bool ok = false;
  if (!onMainAndWait(s, ctx,
                     [&](appState& s) {
                       // Checked again on the UI thread, where requests are dropped, so a request
                       // dropped during StartLink shows no code and no error.
                       if (ctx.IsDone()) return;
                       if (started.err) {
                         call(req->cancel);
                         // Cleared only while it is still this request, so that a newer one is
                         // left alone.
                         if (s.pendingLink == req) s.pendingLink.reset();
                         call(failed, accountError(s, started.err));
                         return;
                       }
                       // Kept in the request as well as on the page, so showLink can show it again
                       // without asking for a new one.
                       req->code = started.value.Code;
                       if (form) form->showCode(req->code);
                       // Stays false after an error or a cancel, and then the worker ends without
                       // polling.
                       ok = true;
                     }) ||
      !ok) {
    return;
  }

  std::optional<api::LoginResponse> signedIn;
  // The first poll comes three seconds after the code was handed over, not at once.
  base::TimePoint next = clock.Now() + kLinkPoll;
  while (!clock.SleepUntil(ctx, next)) {
    auto poll = client.PollLink(started.value.Challenge);
    // Polls that fell due while the service was answering are skipped: with next at 3 and an
    // answer at 10, next moves to 6, 9 and then 12.
    base::TimePoint now = clock.Now();
    while (next <= now) next += kLinkPoll;
    // An answer with neither error nor value means no decision yet, so polling goes on. So it does
    // after errors such as an unreachable service, until the time is up.
    if (!poll.err && poll.value) {
      signedIn = *poll.value;
      break;
    }
    // A refusal is final, so the loop ends at once and signedIn stays empty.
    if (base::Is(poll.err, api::ErrCredentials)) break;
    // Tested after the answer was looked at, so an approval in the last poll still counts.
    if (now > req->until) break;
  }
  if (ctx.IsDone()) return;
  onMain(s, [ctx, req, signedIn](appState& s) {
    // A request dropped or replaced while this call was queued must neither sign in nor put its
    // failure on the page of the next one.
    if (ctx.IsDone() || s.pendingLink != req) return;
    dropPendingLink(s);
    if (signedIn) {
      // If a sign-in by another way came first, that session stays and this answer is left unused.
      if (!s.authenticated) completeAuth(s, *signedIn);
      return;
    }
    // Refusal and expiry both arrive here without an answer, so they share one text.
    linkFailed(s, s.tr("The code was refused or has expired."));
  });
}

}  // namespace

void completeAuth(appState& s, const api::LoginResponse& answer) {
  // Ends a waiting approval first, so it cannot bring a second sign-in after this one.
  dropPendingLink(s);
  // Raised before the new token is stored. A list load that noted generation 4 then finds 5 and
  // drops its result, so the old account's devices do not show under the new one.
  ++s.accountGeneration;
  s.desktop.Email = answer.User.Email;
  s.desktop.UserName = answer.User.Name;
  s.desktop.Token = answer.Token;
  (void)config::SaveDesktop(s.desktop);
  // Comes last, once the state holds the new token and user.
  activateSession(s);
}

namespace {

// The e-mail code page: the code field, the message line and the sign-in button. The answer
// to a code comes back from a worker and checks first that the page still exists.
class codeForm : public QWidget {
 public:
  codeForm(appState& s, std::string email, std::string challenge)
      : s_(s), email_(std::move(email)), challenge_(std::move(challenge)) {
    appState* sp = &s;
    QLabel* heading = glassHeading(s.tr("Enter the code"), "headingText");
    heading->setObjectName("heading");
    QLabel* explanation = kit::Label(
        i18n::Fill(s.tr("If %s has an ORVU ZEDUVOR account, a code is on its way. It works for 10 "
                        "minutes. Check your spam folder if it does not arrive."),
                   {i18n::Isolate(s.ui.T.Locale, email_)}),
        {.importance = kit::Importance::Low, .wrap = true});
    explanation->setObjectName("explanation");
    field_ = kit::Entry(s.tr("8-digit code"));
    field_->setObjectName("code");
    message_ = kit::Label("", {.wrap = true});
    message_->setObjectName("message");
    message_->hide();
    submit_ = kit::Button(
        s.tr("Sign in"), QIcon(), [this] { confirm(); }, kit::Importance::High);
    submit_->setObjectName("submit");
    submit_->setEnabled(false);
    QPushButton* back = backButton(s);
    kit::SetAction(back, [sp] { setContentPane(*sp, buildAuthView(*sp, false).object); });

    QObject::connect(field_, &QLineEdit::textChanged, this, [this](const QString& t) {
      std::string text = kit::Utf8(t);
      std::string digits = mailDigits(text);
      // setText raises textChanged again with the cleaned text, and that inner call does the rest.
      // Pasting "1234 5678" sets "12345678", which is sent from the inner call, while this outer
      // one returns so that the code is not handled twice.
      if (digits != text) {
        field_->setText(kit::Q(digits));
        return;
      }
      if (digits.size() != 8 || busy_) {
        submit_->setEnabled(false);
        return;
      }
      submit_->setEnabled(true);
      // The eighth digit sends the code by itself, without Enter or the button.
      confirm();
    });
    QObject::connect(field_, &QLineEdit::returnPressed, this, [this] { confirm(); });

    auto* layout = new kit::BoxLayout(true, -1);
    setLayout(layout);
    const std::vector<QWidget*> items = {idBadge(s), verticalGap(5), heading,  explanation,
                                         verticalGap(6), field_,      message_, verticalGap(6),
                                         submit_,        kit::Center(back)};
    for (QWidget* w : items) layout->addWidget(w);
  }

  QLineEdit* field() const { return field_; }

 private:
  void confirm() {
    std::string digits = mailDigits(kit::Utf8(field_->text()));
    // Enter reaches this point with any text in the field, so length and busy_ are tested here and
    // not left to the button's state.
    if (busy_ || digits.size() != 8) return;
    // Set before the task starts, so Enter cannot send the code a second time while the first
    // answer is on its way.
    busy_ = true;
    submit_->setEnabled(false);
    appState* sp = &s_;
    api::Client client = s_.api;
    // Turns null when the page is deleted. The worker only carries it along, and it is looked at
    // on the UI thread, where widgets live.
    QPointer<codeForm> form(this);
    std::string email = email_, challenge = challenge_;
    work(s_).start([sp, client, email, challenge, digits, form](const base::Context&) {
      auto r = client.ConfirmCode(email, challenge, digits);
      onMain(*sp, [r, form](appState& s) {
        if (form) form->busy_ = false;
        if (!r.err) {
          // This needs no page: a correct code signs in even if the user has left the page
          // meanwhile. Only the failure below has to find the form.
          completeAuth(s, r.value);
          return;
        }
        if (!form) return;
        // Here the error means a wrong code. accountError would talk about a password for the same
        // kind, so it is tested first.
        say(form->message_,
            base::Is(r.err, api::ErrCredentials)
                ? s.tr("The code is wrong or expired. Enter the latest code from your email.")
                : accountError(s, r.err));
        // The text has not changed, so textChanged will not switch the button back on. This allows
        // another try with the same digits.
        form->submit_->setEnabled(true);
      });
    });
  }

  appState& s_;
  const std::string email_, challenge_;
  bool busy_ = false;  // a code is being checked
  QLineEdit* field_ = nullptr;
  QLabel* message_ = nullptr;
  QPushButton* submit_ = nullptr;
};

}  // namespace

void showCode(appState& s, const std::string& email, const std::string& challenge) {
  auto* form = new codeForm(s, email, challenge);
  skinned p = glassPage(s.app, form, 374, true);
  p.object->setObjectName("codePage");
  // The hook belongs to the page now showing, so each page that is put up sets its own.
  s.refreshBrand = p.refresh;
  setContentPane(s, p.object);
  form->field()->setFocus();
}

void showLink(appState& s) {
  appState* sp = &s;
  QLabel* heading = glassHeading(s.tr("Approve on another device"), "headingText");
  heading->setObjectName("heading");
  heading->setWordWrap(true);
  QLabel* instructions = kit::Label(
      s.tr("Open ORVU ZEDUVOR on a computer that is signed in, also through a remote connection. "
           "Choose Add device there and type this code."),
      {.importance = kit::Importance::Low, .wrap = true});
  // The dots hold the place of the eight digits until showCode replaces them.
  QLabel* display = kit::Text("· · · ·   · · · ·", primaryTone(s), 34, true, Qt::AlignCenter);
  display->setObjectName("linkCode");
  {
    QFont f = kit::ThemeOf(nullptr)->Font({.bold = true, .monospace = true});
    f.setPointSizeF(kit::PointSize(34));
    display->setFont(f);
  }
  QLabel* note = kit::Label(
      s.tr("This computer signs in by itself after the approval. The code works for 10 minutes."),
      {.importance = kit::Importance::Low, .wrap = true});
  QLabel* message = kit::Label("", {.wrap = true});
  message->setObjectName("message");
  message->hide();
  QPushButton* renew =
      kit::Button(s.tr("New code"), s.app->CurrentTheme()->Icon("viewRefresh"), [sp] {
        // Without this, showLink would find the request still running and show the old code again.
        dropPendingLink(*sp);
        showLink(*sp);
      });
  renew->setObjectName("newCode");
  renew->hide();
  QPushButton* back = backButton(s);
  kit::SetAction(back, [sp] {
    // Leaving by Back gives the request up, so an approval given later does not sign this computer
    // in.
    dropPendingLink(*sp);
    setContentPane(*sp, buildAuthView(*sp, false).object);
  });

  auto* box = new linkForm(s, display, message, renew,
                           {idBadge(s), verticalGap(5), heading, instructions, verticalGap(8),
                            display, verticalGap(8), note, message, renew, kit::Center(back)});
  skinned p = glassPage(s.app, box, 400, true);
  p.object->setObjectName("linkPage");
  // The redraw, the failure text and the worker outlive the page: they hold it guarded.
  QPointer<linkForm> form(box);
  s.refreshBrand = [panel = p.refresh, form] {
    call(panel);
    if (form) form->recolor();
  };
  setContentPane(s, p.object);

  auto failed = [form](const std::string& text) {
    if (form) form->failed(text);
  };

  base::Clock& clock = *work(s).clock;
  // A request that is still running is taken over, not replaced, so a code already typed on the
  // other computer keeps its worth when the page is built anew.
  if (s.pendingLink && s.pendingLink->runs(clock.Now())) {
    // The code is empty until runLink has the service's answer.
    if (!s.pendingLink->code.empty()) box->showCode(s.pendingLink->code);
    return;
  }
  dropPendingLink(s);
  auto req = std::make_shared<linkRequest>();
  // Made from life, so the request ends with the interface as well as through its own cancel.
  auto [ctx, cancel] = base::WithCancel(work(s).life);
  req->until = clock.Now() + kLinkLife;
  req->cancel = cancel;
  // Stored before the worker starts, because runLink compares its request with this pointer before
  // it applies a result.
  s.pendingLink = req;
  // Must run before the name is read, so that the service gets the name this call leaves in the
  // settings.
  ensureDeviceIdentity(s);
  std::string name = s.desktop.DeviceName;
  base::Context c = ctx;
  // The worker uses the request's own context and not the one passed in, which lasts as long as
  // the interface and would not end with a dropped request.
  work(s).start([sp, c, req, name, form, failed](const base::Context&) {
    runLink(*sp, c, req, name, form, failed);
  });
}

namespace {

// The content of the "Add device" dialog: the code field and the status line, with the code
// whose device is shown and the decision under way. The dialog's buttons are given to it;
// answers from the service come back from workers and check first that the dialog is open.
class addDeviceForm : public QWidget {
 public:
  // The token is copied when the dialog opens, so the lookup and the decision go out under the
  // same session.
  addDeviceForm(appState& s, QPushButton* letIn)
      : s_(s), letIn_(letIn), token_(s.desktop.Token) {
    QLabel* instructions = kit::Label(
        s.tr("On the new device choose Sign in, then Approve on another device. Type the code it "
             "shows."),
        {.wrap = true});
    field_ = kit::Entry(s.tr("8-digit code"));
    field_->setObjectName("code");
    status_ = kit::Label("", {.wrap = true, .bold = true});
    status_->setObjectName("status");
    auto* layout = new kit::BoxLayout(true, -1);
    setLayout(layout);
    for (QWidget* w : std::vector<QWidget*>{instructions, field_, status_}) layout->addWidget(w);
    QObject::connect(field_, &QLineEdit::textChanged, this,
                     [this](const QString& t) { codeChanged(kit::Utf8(t)); });
    QObject::connect(field_, &QLineEdit::returnPressed, this, [this] {
      // The button doubles as the guard for Enter: it is enabled only after the service has named
      // the device behind the code.
      if (letIn_->isEnabled()) decide(true);
    });
  }

  QLineEdit* field() const { return field_; }
  // The dialog's close, known once the dialog shows.
  void setClose(std::function<void()> close) { close_ = std::move(close); }

  // Cancel (false) or "Let it in" (true).
  void decide(bool allow) {
    appState& s = s_;
    // A decision needs a device on show and no other decision under way.
    bool ready = !busy_ && !shown_.empty();
    api::Client client = s.api;
    std::string token = token_, code = shown_;
    if (!allow) {
      // Cancel tells the service only about a code whose device was shown. While an approval is
      // being sent, it just closes the dialog, so no refusal follows the approval.
      if (ready) {
        // Holds only copies and ignores the answer, so the dialog can close right away.
        work(s).start([client, token, code](const base::Context&) {
          (void)client.DecideLink(token, code, false);
        });
      }
      close_();
      return;
    }
    if (!ready) return;
    busy_ = true;
    // Switched off along with busy_, so that Enter, which looks at the button, is held back too.
    letIn_->setEnabled(false);
    appState* sp = &s;
    QPointer<addDeviceForm> form(this);
    // Copied out of the form, so the answer can use it without touching a form that may be gone.
    std::function<void()> close = close_;
    work(s).start([sp, client, token, code, form, close](const base::Context&) {
      base::Error err = client.DecideLink(token, code, true);
      onMain(*sp, [err, form, close](appState& s) {
        if (form) form->busy_ = false;
        if (err) {
          if (form) form->showError(err);
          return;
        }
        close();
        if (s.window) {
          kit::ShowInformation(s.window, s.tr("Device added"),
                               s.tr("It signs in within a few seconds."), s.tr("OK"));
        }
        appState* sp = &s;
        base::Clock* clock = work(s).clock;
        // Counted from the moment the approval is answered: an answer at 100 reloads at 112. It
        // calls loadAccountDevices itself, so the 20-second limit of refreshAccount does not hold
        // it back.
        base::TimePoint at = clock->Now() + kReloadAfterApproval;
        work(s).start([sp, clock, at](const base::Context& ctx) {
          // A true result means the interface is ending, and then nothing is loaded.
          if (!clock->SleepUntil(ctx, at)) loadAccountDevices(*sp, ctx);
        });
      });
    });
  }

 private:
  void codeChanged(const std::string& text) {
    appState& s = s_;
    std::string digits = mailDigits(text);
    // As on the code page, setText calls this method again with the digits alone, and the outer
    // call stops here.
    if (digits != text) {
      field_->setText(kit::Q(digits));
      return;
    }
    // Any edit first withdraws the device on show. Deleting the last digit of "12345678" empties
    // shown_ and disables the button, so a code no longer in the field cannot be let in.
    shown_.clear();
    letIn_->setEnabled(false);
    status_->setText("");
    if (digits.size() != 8) return;
    api::Client client = s.api;
    std::string token = token_;
    appState* sp = &s;
    QPointer<addDeviceForm> form(this);
    work(s).start([sp, client, token, digits, form](const base::Context&) {
      auto r = client.ShowLink(token, digits);
      onMain(*sp, [r, digits, form](appState& s) {
        // Answers can overtake each other. If 11112222 was looked up and the field now reads
        // 11113333, the first answer is dropped and cannot describe the wrong device.
        if (!form || kit::Utf8(form->field_->text()) != digits) return;
        if (r.err) {
          form->showError(r.err);
          return;
        }
        // decide sends this value and not the field's text, so what is allowed is the device
        // described in the status line.
        form->shown_ = digits;
        std::string platform = systemName(r.value.Platform);
        std::string label = r.value.Name;
        // With no system name the label is the device name alone, without empty brackets.
        if (!platform.empty()) label += " (" + platform + ")";
        std::string text = i18n::Fill(
            s.tr("%s wants to sign in to your account. Allow this only if you see the code on "
                 "its screen yourself."),
            {i18n::Isolate(s.ui.T.Locale, label)});
        if (!r.value.Near) text += "\n" + s.tr("It is in another network.");
        form->status_->setText(kit::Q(text));
        // Enabled only now that shown_ and the description are both in place.
        form->letIn_->setEnabled(true);
      });
    });
  }

  void showError(const base::Error& err) {
    appState& s = s_;
    std::string text;
    // ErrCredentials is about this computer's own session here, not about a typed password or
    // code, so it gets its own text before accountError is asked.
    if (base::Is(err, api::ErrNoLinkDevice)) {
      text = s.tr("No device shows this code. It may have expired.");
    } else if (base::Is(err, api::ErrCredentials)) {
      text = s.tr("This computer has to sign in again first.");
    } else {
      text = accountError(s, err);
    }
    status_->setText(kit::Q(text));
  }

  appState& s_;
  QPushButton* letIn_ = nullptr;
  std::function<void()> close_;
  const std::string token_;
  std::string shown_;  // the code whose device is shown
  bool busy_ = false;  // the decision is under way
  QLineEdit* field_ = nullptr;
  QLabel* status_ = nullptr;
};

}  // namespace

void addDevice(appState& s) {
  // The dialog needs the window as its parent, so without one nothing opens.
  if (!s.window) return;
  // Both buttons are made without actions, because the parts depend on each other: the form needs
  // the button, the dialog needs the form, and the actions need the form.
  QPushButton* cancel = kit::Button(s.tr("Cancel"), QIcon(), nullptr);
  cancel->setObjectName("dismiss");
  QPushButton* letIn = kit::Button(s.tr("Let it in"), s.app->CurrentTheme()->Icon("confirm"),
                                   nullptr, kit::Importance::High);
  letIn->setObjectName("confirm");
  letIn->setEnabled(false);
  auto* form = new addDeviceForm(s, letIn);
  std::function<void()> close =
      kit::ShowDialog(s.window, s.tr("Add device"), form, {cancel, letIn}, QSize(400, 270));
  // decide calls the close function without testing it, so it has to be set before the buttons get
  // their actions.
  form->setClose(close);
  // The buttons and the form are parts of the same dialog.
  kit::SetAction(cancel, [form] { form->decide(false); });
  kit::SetAction(letIn, [form] { form->decide(true); });
  form->field()->setFocus();
}

}  // namespace ui
