// The own coordinator: the saved choice, the settings panel that checks and uses one, and the
// texts that name the coordinator in use.
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "agent/attended/link/internet.h"
#include "agent/internal/rendezvous/rendezvous.h"
#include "base/text.h"
#include "client/internal/ui/account/account.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/reception/reception.h"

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
                         "or 10.0.0.5.",
                         "Adres geçerli değil. Bir ad veya IP adresi girin, örneğin %s ya da "
                         "10.0.0.5."),
                    kExampleHost);
  // A key that is not a key at all is told apart from the key of another server.
  if (base::Is(err, rendezvous::ErrInvalidKey))
    return s.tr(
        "This is not a server key. A key has 32 letters and digits in 8 groups of 4, as the "
        "server shows it when it starts.",
        "Bu bir sunucu anahtarı değil. Anahtar, sunucunun açılırken gösterdiği gibi 4'lü 8 "
        "grupta 32 harf ve rakamdan oluşur.");
  if (base::Is(err, rendezvous::ErrKeyMismatch) && key.empty())
    return s.tr(
        "The server has no certificate that this device trusts. Enter the key that the "
        "server shows when it starts.",
        "Sunucunun bu cihazın güvendiği bir sertifikası yok. Sunucunun açılırken "
        "gösterdiği anahtarı girin.");
  if (base::Is(err, rendezvous::ErrKeyMismatch))
    return s.tr(
        "The key does not belong to this server. Copy the key that the server shows when "
        "it starts.",
        "Anahtar bu sunucuya ait değil. Sunucunun açılırken gösterdiği anahtarı "
        "kopyalayın.");
  return s.tr(
      "The server does not answer. Check the address, that the server is running and "
      "that its UDP ports are open.",
      "Sunucu yanıt vermiyor. Adresi, sunucunun çalıştığını ve UDP bağlantı noktalarının "
      "açık olduğunu denetleyin.");
}

namespace {

struct serverPanel {
  appState* s = nullptr;
  std::function<void()> changed;
  QPointer<QLineEdit> address, key;
  QPointer<QLabel> status;
  QPointer<QPushButton> check, useDefault;

  std::string inUse() const {
    std::string a = attended::ServerInUse().first;
    return withHost(s->tr("In use: %s", "Kullanımda: %s"),
                    a.empty() ? rendezvous::DefaultHost() : a);
  }
  void say(const std::string& t) {
    if (status) status->setText(kit::Q(t));
  }
  void afterChange() {
    say(inUse());
    call(changed);
    listenWhileOpen(*s);
  }
};

class keepServerPanel : public QObject {
 public:
  keepServerPanel(QObject* parent, std::shared_ptr<serverPanel> p)
      : QObject(parent), p_(std::move(p)) {}

 private:
  std::shared_ptr<serverPanel> p_;
};

void checkAndUse(const std::shared_ptr<serverPanel>& p) {
  appState& s = *p->s;
  std::string address(base::TrimSpace(p->address ? kit::Utf8(p->address->text()) : ""));
  std::string key(base::TrimSpace(p->key ? kit::Utf8(p->key->text()) : ""));
  if (address.empty()) {
    p->say(s.tr("Enter the address of your server.", "Sunucunuzun adresini girin."));
    return;
  }
  if (p->check) p->check->setEnabled(false);
  p->say(s.tr("Checking the server…", "Sunucu denetleniyor…"));
  // The check is not cancelled with the panel: its result is applied whenever it arrives.
  appState* sp = &s;
  work(s).start([sp, p, address, key](const base::Context&) {
    base::Error err = attended::CheckServer(base::Background(), address, key);
    onMain(*sp, [p, address, key, err](appState& s) {
      if (p->check) p->check->setEnabled(true);
      base::Error e = err;
      if (!e) e = attended::UseServer(address, key);
      if (e) {
        // The refused server is not used: the panel says why, which server stays in use,
        // and shows that one's address and key again.
        p->say(ownServerProblem(s, e, key) + "\n" + p->inUse());
        auto [usedAddress, usedKey] = attended::ServerInUse();
        if (p->address) p->address->setText(kit::Q(usedAddress));
        if (p->key) p->key->setText(kit::Q(usedKey));
        return;
      }
      s.app->Prefs().SetString(key::ownServer, address);
      s.app->Prefs().SetString(key::ownServerKey, key);
      if (p->useDefault) p->useDefault->setEnabled(true);
      p->afterChange();
    });
  });
}

}  // namespace

QWidget* ownServerPanel(appState& s, std::function<void()> changed) {
  auto p = std::make_shared<serverPanel>();
  p->s = &s;
  p->changed = std::move(changed);
  kit::Preferences& prefs = s.app->Prefs();
  const std::string host = rendezvous::DefaultHost();
  QLabel* heading =
      kit::Label(s.tr("Own server", "Kendi sunucunuz"), {.bold = true, .size = "subHeadingText"});
  QLabel* note = kit::Label(
      withHost(s.tr("An organization can match its devices on a server of its own instead of %s. "
                    "Both devices of a session need the same server. Screen, input and files "
                    "still travel directly between the devices. Your account stays with the "
                    "ORVU ZEDUVOR service.",
                    "Bir kuruluş cihazlarını %s yerine kendi sunucusunda eşleştirebilir. Bir "
                    "oturumun iki cihazı da aynı sunucuyu kullanmalıdır. Ekran, giriş ve dosyalar "
                    "yine doğrudan cihazlar arasında gider. Hesabınız ORVU ZEDUVOR hizmetinde "
                    "kalır."),
               host),
      {.importance = kit::Importance::Low, .wrap = true});
  QLineEdit* address = kit::Entry(kExampleHost);
  address->setObjectName("ownServerAddress");
  address->setText(kit::Q(prefs.String(key::ownServer)));
  QLineEdit* keyEntry = kit::Entry("XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XXXX");
  keyEntry->setObjectName("ownServerKey");
  keyEntry->setText(kit::Q(prefs.String(key::ownServerKey)));
  p->address = address;
  p->key = keyEntry;
  auto* formBox = new QWidget;
  auto* form = new QFormLayout(formBox);
  form->setContentsMargins(0, 0, 0, 0);
  form->addRow(kit::Label(s.tr("Address", "Adres")), address);
  form->addRow(kit::Label(s.tr("Key", "Anahtar")), keyEntry);
  QLabel* status = kit::Label(p->inUse(), {.wrap = true});
  status->setObjectName("ownServerStatus");
  p->status = status;
  std::weak_ptr<serverPanel> weak = p;
  QPushButton* check = kit::Button(
      s.tr("Check and use", "Denetle ve kullan"), s.app->CurrentTheme()->Icon("confirm"),
      [weak] {
        if (auto p = weak.lock()) checkAndUse(p);
      },
      kit::Importance::High);
  check->setObjectName("checkServer");
  QPushButton* useDefault = kit::Button(
      withHost(s.tr("Use %s", "%s kullan"), host), QIcon(),
      [weak] {
        auto p = weak.lock();
        if (!p) return;
        (void)attended::UseServer("", "");
        kit::Preferences& prefs = p->s->app->Prefs();
        prefs.Remove(key::ownServer);
        prefs.Remove(key::ownServerKey);
        if (p->address) p->address->clear();
        if (p->key) p->key->clear();
        if (p->useDefault) p->useDefault->setEnabled(false);
        p->afterChange();
      },
      kit::Importance::Medium);
  useDefault->setObjectName("useDefaultServer");
  useDefault->setEnabled(!attended::ServerInUse().first.empty());
  p->check = check;
  p->useDefault = useDefault;
  QWidget* panel = kit::VBox({heading, note, formBox, status, kit::HBox({check, useDefault})});
  panel->setObjectName("ownServerPanel");
  new keepServerPanel(panel, p);
  return panel;
}

}  // namespace ui
