// The own coordinator: the saved choice, the settings panel that checks and uses one, and the
// texts that name the coordinator in use.
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include "agent/attended/link/internet.h"
#include "agent/internal/rendezvous/rendezvous.h"
#include "base/text.h"
#include "client/internal/ui/account/account_work.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/reception/incoming.h"
#include "client/internal/ui/reception/reception.h"
#include "client/internal/ui/settings/own_server.h"

namespace ui {

namespace {
constexpr const char* kExampleHost = "coordinator.example.org";
}  // namespace

void useSavedServer(kit::Preferences& p) {
  if (attended::UseServer(p.String(key::ownServer), p.String(key::ownServerKey)))
    (void)attended::UseServer("", "");
}

std::string serverText(const std::string& text) {
  std::string address = attended::ServerInUse().first;
  std::string host = rendezvous::DefaultHost();
  if (address.empty() || host.empty()) return text;
  std::string out;
  size_t from = 0;
  for (size_t at; (at = text.find(host, from)) != std::string::npos; from = at + host.size()) {
    out.append(text, from, at - from);
    out += address;
  }
  out.append(text, from, std::string::npos);
  return out;
}

std::string ownServerProblem(appState& s, const base::Error& err, const std::string& key) {
  if (base::Is(err, rendezvous::ErrInvalidAddress))
    return withHost(s.tr("The address is not valid. Enter a name or an IP address, for example %s "
                         "or 10.0.0.5."),
                    kExampleHost);
  // A key that is not a key at all is told apart from the key of another server.
  if (base::Is(err, rendezvous::ErrInvalidKey))
    return s.tr(
        "This is not a server key. A key has 32 letters and digits in 8 groups of 4, as the "
        "server shows it when it starts.");
  if (base::Is(err, rendezvous::ErrKeyMismatch) && key.empty())
    return s.tr(
        "The server has no certificate that this device trusts. Enter the key that the "
        "server shows when it starts.");
  if (base::Is(err, rendezvous::ErrKeyMismatch))
    return s.tr(
        "The key does not belong to this server. Copy the key that the server shows when "
        "it starts.");
  return s.tr(
      "The server does not answer. Check the address, that the server is running and "
      "that its UDP ports are open.");
}

namespace {

// The own-coordinator panel: the address and key entries, the status line and the two buttons.
// The buttons' actions live in the panel's children, so they run only while it is there.
class serverPanel : public QWidget {
 public:
  serverPanel(appState& s, std::function<void()> changed) : s_(s), changed_(std::move(changed)) {
    setLayout(new kit::BoxLayout(true, -1));
    setObjectName("ownServerPanel");
    kit::Preferences& prefs = s.app->Prefs();
    const std::string host = rendezvous::DefaultHost();
    QLabel* heading = kit::Label(s.tr("Own server"), {.bold = true, .size = "subHeadingText"});
    QLabel* note = kit::Label(
        withHost(s.tr("An organization can match its devices on a server of its own instead of %s. "
                      "Both devices of a session need the same server. Screen, input and files "
                      "still travel directly between the devices. Your account stays with the "
                      "ORVU ZEDUVOR service."),
                 host),
        {.importance = kit::Importance::Low, .wrap = true});
    address_ = kit::Entry(kExampleHost);
    address_->setObjectName("ownServerAddress");
    address_->setText(kit::Q(prefs.String(key::ownServer)));
    key_ = kit::Entry("XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XXXX");
    key_->setObjectName("ownServerKey");
    key_->setText(kit::Q(prefs.String(key::ownServerKey)));
    auto* formBox = new QWidget;
    auto* form = new QFormLayout(formBox);
    form->setContentsMargins(0, 0, 0, 0);
    form->addRow(kit::Label(s.tr("Address")), address_);
    form->addRow(kit::Label(s.tr("Key")), key_);
    status_ = kit::Label(inUse(), {.wrap = true});
    status_->setObjectName("ownServerStatus");
    check_ = kit::Button(
        s.tr("Check and use"), s.app->CurrentTheme()->Icon("confirm"), [this] { checkAndUse(); },
        kit::Importance::High);
    check_->setObjectName("checkServer");
    useDefault_ = kit::Button(
        withHost(s.tr("Use %s"), host), QIcon(), [this] { useDefault(); }, kit::Importance::Medium);
    useDefault_->setObjectName("useDefaultServer");
    useDefault_->setEnabled(!attended::ServerInUse().first.empty());
    for (QWidget* w : {static_cast<QWidget*>(heading), static_cast<QWidget*>(note), formBox,
                       static_cast<QWidget*>(status_), kit::HBox({check_, useDefault_})})
      layout()->addWidget(w);
  }

 private:
  std::string inUse() const {
    std::string a = attended::ServerInUse().first;
    return withHost(s_.tr("In use: %s"), a.empty() ? rendezvous::DefaultHost() : a);
  }
  void say(const std::string& t) { status_->setText(kit::Q(t)); }
  void afterChange() {
    say(inUse());
    call(changed_);
    listenWhileOpen(s_);
  }

  void useDefault() {
    (void)attended::UseServer("", "");
    kit::Preferences& prefs = s_.app->Prefs();
    prefs.Remove(key::ownServer);
    prefs.Remove(key::ownServerKey);
    address_->clear();
    key_->clear();
    useDefault_->setEnabled(false);
    afterChange();
  }

  void checkAndUse() {
    std::string address(base::TrimSpace(kit::Utf8(address_->text())));
    std::string key(base::TrimSpace(kit::Utf8(key_->text())));
    if (address.empty()) {
      say(s_.tr("Enter the address of your server."));
      return;
    }
    check_->setEnabled(false);
    say(s_.tr("Checking the server…"));
    // The check is not cancelled with the panel: its result is applied whenever it arrives,
    // and shown when the panel is still there.
    appState* sp = &s_;
    QPointer<serverPanel> self(this);
    work(s_).start([sp, self, address, key](const base::Context&) {
      base::Error err = attended::CheckServer(base::Background(), address, key);
      onMain(*sp, [self, address, key, err](appState& s) {
        if (self) self->check_->setEnabled(true);
        base::Error e = err;
        if (!e) e = attended::UseServer(address, key);
        if (e) {
          if (!self) return;
          // The refused server is not used: the panel says why, which server stays in use,
          // and shows that one's address and key again.
          self->say(ownServerProblem(s, e, key) + "\n" + self->inUse());
          auto [usedAddress, usedKey] = attended::ServerInUse();
          self->address_->setText(kit::Q(usedAddress));
          self->key_->setText(kit::Q(usedKey));
          return;
        }
        s.app->Prefs().SetString(key::ownServer, address);
        s.app->Prefs().SetString(key::ownServerKey, key);
        if (!self) {
          listenWhileOpen(s);
          return;
        }
        self->useDefault_->setEnabled(true);
        self->afterChange();
      });
    });
  }

  appState& s_;
  // Runs after the coordinator in use changed, while the panel is there.
  std::function<void()> changed_;
  QLineEdit* address_ = nullptr;
  QLineEdit* key_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* check_ = nullptr;
  QPushButton* useDefault_ = nullptr;
};

}  // namespace

QWidget* ownServerPanel(appState& s, std::function<void()> changed) {
  return new serverPanel(s, std::move(changed));
}

}  // namespace ui
