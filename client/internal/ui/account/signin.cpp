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
  if (!line) return;
  line->setText(kit::Q(text));
  line->show();
}

}  // namespace

void showLogin(appState& s) {
  stopRemotePoll(s);
  highlightTab(s, s.operatorOnly ? nullptr : s.remoteTab.data());
  setContentPane(s, buildAuthView(s, false).object);
}

page buildAuthView(appState& s, bool registerMode) {
  appState* sp = &s;
  bool sandboxed = platform::SystemDesktopShell().Sandboxed();
  bool reg = registerMode && !sandboxed;

  QLabel* heading = glassHeading(
      reg ? s.tr("Create account", "Hesap oluştur") : s.tr("Sign in", "Giriş yap"), "headingText");
  heading->setObjectName("heading");
  heading->setWordWrap(true);
  QLabel* subtitle = kit::Label(
      reg ? s.tr("Create your free ORVU ZEDUVOR account", "Ücretsiz ORVU ZEDUVOR hesabı oluşturun")
          : s.tr("Sign in to see your computers and open them with one click.",
                 "Bilgisayarlarınızı görmek ve tek tıkla bağlanmak için giriş yapın."),
      {.importance = kit::Importance::Low, .wrap = true});
  subtitle->setObjectName("subtitle");

  QLineEdit* name = nullptr;
  if (reg) {
    name = kit::Entry(s.tr("Full name", "Ad soyad"));
    name->setObjectName("name");
  }
  QLineEdit* email = kit::Entry(s.tr("Email", "E-posta"));
  email->setObjectName("email");
  if (!s.desktop.Email.empty()) email->setText(kit::Q(s.desktop.Email));
  QLineEdit* password = kit::Entry(s.tr("Password", "Şifre"));
  password->setObjectName("password");
  password->setEchoMode(QLineEdit::Password);

  QLabel* message = kit::Label("", {.wrap = true});
  message->setObjectName("message");
  message->hide();

  QPushButton* submit =
      kit::Button(reg ? s.tr("Create account", "Hesap oluştur") : s.tr("Sign in", "Giriş yap"),
                  QIcon(), nullptr, kit::Importance::High);
  submit->setObjectName("submit");

  QPointer<QLineEdit> np(name), ep(email), pp(password);
  QPointer<QLabel> mp(message);
  QPointer<QPushButton> bp(submit);

  auto doSubmit = [sp, reg, np, ep, pp, mp, bp] {
    appState& s = *sp;
    if (!ep || !pp || !bp) return;
    std::string mail = kit::Utf8(ep->text().trimmed().toLower());
    std::string secret = kit::Utf8(pp->text());
    std::string fullName;
    if (reg) {
      fullName = np ? trimmed(np->text()) : std::string();
      if (fullName.empty()) {
        say(mp, s.tr("Enter your name.", "Adınızı girin."));
        return;
      }
      if (pp->text().toUcs4().size() < 8) {
        say(mp, s.tr("Password must be at least 8 characters.", "Şifre en az 8 karakter olmalı."));
        return;
      }
    }
    if (mail.empty() || secret.empty()) {
      say(mp, s.tr("Enter your email and password.", "E-posta ve şifre girin."));
      return;
    }
    bp->setEnabled(false);
    say(mp, reg ? s.tr("Creating account…", "Hesap oluşturuluyor…")
                : s.tr("Signing in…", "Giriş yapılıyor…"));
    api::Client client = s.api;
    work(s).start([sp, client, reg, fullName, mail, secret, mp, bp](const base::Context&) {
      auto r = reg ? client.Register(fullName, mail, secret) : client.Login(mail, secret);
      onMain(*sp, [r, mp, bp](appState& s) {
        if (bp) bp->setEnabled(true);
        if (r.err) {
          say(mp, accountError(s, r.err));
          return;
        }
        completeAuth(s, r.value);
      });
    });
  };
  kit::SetAction(submit, doSubmit);
  QObject::connect(password, &QLineEdit::returnPressed, password, [bp, doSubmit] {
    if (bp && bp->isEnabled()) doSubmit();
  });

  std::vector<QWidget*> items = {idBadge(s), verticalGap(5), heading, subtitle, verticalGap(6)};
  if (name) items.push_back(name);
  items.insert(items.end(), {email, password, message, verticalGap(6), submit});

  if (!reg) {
    QPushButton* code =
        kit::Button(s.tr("Sign in with a code from your email", "E-postama gelen kodla gir"),
                    s.app->CurrentTheme()->Icon("mailCompose"), nullptr);
    code->setObjectName("codeButton");
    QPointer<QPushButton> cp(code);
    kit::SetAction(code, [sp, ep, mp, cp] {
      appState& s = *sp;
      if (!ep || !cp) return;
      std::string mail = kit::Utf8(ep->text().trimmed().toLower());
      if (mail.empty()) {
        say(mp, s.tr("Enter your email address first.", "Önce e-posta adresinizi yazın."));
        ep->setFocus();
        return;
      }
      cp->setEnabled(false);
      api::Client client = s.api;
      work(s).start([sp, client, mail, mp, cp](const base::Context&) {
        auto r = client.SendCode(mail);
        onMain(*sp, [r, mail, mp, cp](appState& s) {
          if (cp) cp->setEnabled(true);
          if (r.err) {
            say(mp, accountError(s, r.err));
            return;
          }
          showCode(s, mail, r.value);
        });
      });
    });
    QPushButton* approval =
        kit::Button(s.tr("Approve on another device", "Başka cihazdan onayla"),
                    s.app->CurrentTheme()->Icon("computer"), [sp] { showLink(*sp); });
    approval->setObjectName("approvalButton");
    QPushButton* reset = hyperlink(s.tr("Choose a new password", "Yeni parola belirle"), [sp] {
      std::string url(config::PasswordResetURL);
      // The browser's start may take a moment; its outcome is not shown.
      work(*sp).start([url](const base::Context&) { (void)openurl::URL(url); });
    });
    reset->setObjectName("passwordLink");
    items.insert(items.end(), {code, approval, kit::Center(reset)});
  }
  if (!sandboxed) {
    QPushButton* mode =
        hyperlink(reg ? s.tr("Already have an account? Sign in", "Hesabınız var mı? Giriş yapın")
                      : s.tr("Create a free account", "Ücretsiz hesap oluştur"),
                  [sp, reg] { setContentPane(*sp, buildAuthView(*sp, !reg).object); });
    mode->setObjectName("modeLink");
    items.push_back(kit::Center(mode));
  }

  skinned p = glassPage(s.app, kit::VBox(items), 374, true);
  p.object->setObjectName(reg ? "createAccountPage" : "signInPage");
  s.refreshBrand = p.refresh;
  return {p.object, nullptr};
}

}  // namespace ui
