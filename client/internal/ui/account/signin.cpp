// The sign-in page: e-mail and password, a new account, or one of the password-free ways in
// (a code by e-mail, approval on another computer).
#include <QLineEdit>
#include <QPushButton>

#include "client/internal/config/product.h"
#include "client/internal/openurl/openurl.h"
#include "client/internal/ui/account/account_work.h"
#include "client/internal/ui/account/codes.h"
#include "client/internal/ui/account/signin.h"
#include "client/internal/ui/workspace/id_badge.h"
#include "client/internal/ui/app/background.h"
#include "client/internal/ui/look/glass.h"
#include "client/internal/ui/app/shell.h"
#include "client/internal/ui/look/widgets.h"
#include "platform/desktop_shell.h"

namespace ui {

namespace {

std::string trimmed(const QString& s) { return kit::Utf8(s.trimmed()); }

// Shows a text in a message line; once shown the line stays visible.
void say(QLabel* line, const std::string& text) {
  // The line may be null, in which case nothing is shown.
  if (!line) return;
  line->setText(kit::Q(text));
  line->show();
}

}  // namespace

void showLogin(appState& s) {
  // In operatorOnly mode no tab is passed for highlighting.
  highlightTab(s, s.operatorOnly ? nullptr : s.remoteTab.data());
  setContentPane(s, buildAuthView(s, false).object);
}

namespace {

// The sign-in form (or the new-account form) with its fields, message line and the buttons
// whose actions reach them. A service answer comes back from a worker and checks first that
// the form still exists.
class signInForm : public QWidget {
 public:
  // reg: the new-account form; sandboxed: no switch between the two forms.
  signInForm(appState& s, bool reg, bool sandboxed) : s_(s), reg_(reg) {
    appState* sp = &s;
    QLabel* heading = glassHeading(reg ? s.tr("Create account") : s.tr("Sign in"), "headingText");
    heading->setObjectName("heading");
    heading->setWordWrap(true);
    QLabel* subtitle =
        kit::Label(reg ? s.tr("Create your free ORVU ZEDUVOR account")
                       : s.tr("Sign in to see your computers and open them with one click."),
                   {.importance = kit::Importance::Low, .wrap = true});
    subtitle->setObjectName("subtitle");

    // name_ stays null on the sign-in form. submit() reads it only when reg_ is set, so the two
    // conditions must stay in step.
    if (reg) {
      name_ = kit::Entry(s.tr("Full name"));
      name_->setObjectName("name");
    }
    email_ = kit::Entry(s.tr("Email"));
    email_->setObjectName("email");
    if (!s.desktop.Email.empty()) email_->setText(kit::Q(s.desktop.Email));
    password_ = kit::Entry(s.tr("Password"));
    password_->setObjectName("password");
    password_->setEchoMode(QLineEdit::Password);

    message_ = kit::Label("", {.wrap = true});
    message_->setObjectName("message");
    message_->hide();

    submit_ = kit::Button(
        reg ? s.tr("Create account") : s.tr("Sign in"), QIcon(), [this] { submit(); },
        kit::Importance::High);
    submit_->setObjectName("submit");
    // The Return key does not pass through the button, so a disabled button would not hold it
    // back. Without this check a second Return would send a second request while the first is
    // running.
    QObject::connect(password_, &QLineEdit::returnPressed, this, [this] {
      if (submit_->isEnabled()) submit();
    });

    // The order of this list is the order on the page; the optional parts are added at the end of
    // it.
    std::vector<QWidget*> items = {idBadge(s), verticalGap(5), heading, subtitle, verticalGap(6)};
    if (name_) items.push_back(name_);
    items.insert(items.end(), {email_, password_, message_, verticalGap(6), submit_});

    // code_ exists only on this form. sendCode() uses it without a null check, which holds because
    // this button is its only caller.
    if (!reg) {
      code_ = kit::Button(s.tr("Sign in with a code from your email"),
                          s.app->CurrentTheme()->Icon("mailCompose"), [this] { sendCode(); });
      code_->setObjectName("codeButton");
      QPushButton* approval =
          kit::Button(s.tr("Approve on another device"), s.app->CurrentTheme()->Icon("computer"),
                      [sp] { showLink(*sp); });
      approval->setObjectName("approvalButton");
      QPushButton* reset = hyperlink(s.tr("Choose a new password"), [sp] {
        std::string url(config::PasswordResetURL);
        // The browser's start may take a moment; its outcome is not shown.
        work(*sp).start([url](const base::Context&) { (void)openurl::URL(url); });
      });
      reset->setObjectName("passwordLink");
      items.insert(items.end(), {code_, approval, kit::Center(reset)});
    }
    if (!sandboxed) {
      // The action captures the state pointer and the mode rather than this, because it replaces
      // the page the form belongs to.
      QPushButton* mode =
          hyperlink(reg ? s.tr("Already have an account? Sign in") : s.tr("Create a free account"),
                    [sp, reg] { setContentPane(*sp, buildAuthView(*sp, !reg).object); });
      mode->setObjectName("modeLink");
      items.push_back(kit::Center(mode));
    }

    auto* layout = new kit::BoxLayout(true, -1);
    setLayout(layout);
    for (QWidget* w : items) layout->addWidget(w);
  }

 private:
  // The checks run in a fixed order and the first that fails ends the call before a request is
  // made: name, password length, then empty fields. A new account with no e-mail and a password of
  // 7 characters is therefore told about the password.
  void submit() {
    appState& s = s_;
    std::string mail = kit::Utf8(email_->text().trimmed().toLower());
    std::string secret = kit::Utf8(password_->text());
    std::string fullName;
    if (reg_) {
      fullName = trimmed(name_->text());
      if (fullName.empty()) {
        say(message_, s.tr("Enter your name."));
        return;
      }
      // toUcs4 counts code points, where QString's own size counts UTF-16 units: four emoji
      // outside the basic plane count as 4 here, not 8. The minimum applies to new accounts only,
      // so a shorter existing password can still sign in.
      if (password_->text().toUcs4().size() < 8) {
        say(message_, s.tr("Password must be at least 8 characters."));
        return;
      }
    }
    if (mail.empty() || secret.empty()) {
      say(message_, s.tr("Enter your email and password."));
      return;
    }
    // Blocks both the button and the Return key until the answer arrives; the answer's handler
    // enables it again on success and on failure.
    submit_->setEnabled(false);
    say(message_, reg_ ? s.tr("Creating account…") : s.tr("Signing in…"));
    // Copied on the UI thread, so the worker uses its own client and does not touch the shared
    // state.
    api::Client client = s.api;
    appState* sp = &s;
    bool reg = reg_;
    // Becomes null when the form is deleted. It is tested only inside onMain, because widgets live
    // on the UI thread and may go while the request runs.
    QPointer<signInForm> form(this);
    work(s).start([sp, client, reg, fullName, mail, secret, form](const base::Context&) {
      auto r = reg ? client.Register(fullName, mail, secret) : client.Login(mail, secret);
      onMain(*sp, [r, form](appState& s) {
        if (form) form->submit_->setEnabled(true);
        if (r.err) {
          if (form) say(form->message_, accountError(s, r.err));
          return;
        }
        // Reached even when the form is gone: only the widget updates depend on it, not the
        // sign-in.
        completeAuth(s, r.value);
      });
    });
  }

  // Needs just the address, so a typed or missing password plays no part. The address gets the
  // same trimming and lower case as in submit().
  void sendCode() {
    appState& s = s_;
    std::string mail = kit::Utf8(email_->text().trimmed().toLower());
    if (mail.empty()) {
      say(message_, s.tr("Enter your email address first."));
      email_->setFocus();
      return;
    }
    code_->setEnabled(false);
    api::Client client = s.api;
    appState* sp = &s;
    QPointer<signInForm> form(this);
    work(s).start([sp, client, mail, form](const base::Context&) {
      auto r = client.SendCode(mail);
      // Carries the cleaned address along, so the code page works with the one the request was
      // made for, even if the field has been edited since.
      onMain(*sp, [r, mail, form](appState& s) {
        if (form) form->code_->setEnabled(true);
        if (r.err) {
          if (form) say(form->message_, accountError(s, r.err));
          return;
        }
        showCode(s, mail, r.value);
      });
    });
  }

  appState& s_;
  // Fixed for the form's life; changing between the two modes builds a new form instead.
  const bool reg_;
  QLineEdit* name_ = nullptr;  // the new-account form only
  QLineEdit* email_ = nullptr;
  QLineEdit* password_ = nullptr;
  QLabel* message_ = nullptr;
  QPushButton* submit_ = nullptr;
  QPushButton* code_ = nullptr;  // the sign-in form only
};

}  // namespace

page buildAuthView(appState& s, bool registerMode) {
  bool sandboxed = platform::SystemDesktopShell().Sandboxed();
  // registerMode is only a request: in a sandbox the sign-in form is built whatever the caller
  // asked for.
  bool reg = registerMode && !sandboxed;
  skinned p = glassPage(s.app, new signInForm(s, reg, sandboxed), 374, true);
  // Named after the form that was really built, so a sandboxed call with registerMode still gives
  // "signInPage".
  p.object->setObjectName(reg ? "createAccountPage" : "signInPage");
  // Replaces the hook of the page built before, so brand changes reach the view built last.
  s.refreshBrand = p.refresh;
  return {p.object, nullptr};
}

}  // namespace ui
