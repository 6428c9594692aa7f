// The status of a running listener, and the access and display settings fields.
#include <QLabel>

#include "agent/internal/rendezvous/rendezvous.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/reception/incoming.h"
#include "client/internal/ui/reception/reception.h"
#include "client/internal/ui/settings/own_server.h"
#include "client/internal/ui/reception/session_access.h"

namespace ui {

std::string withHost(std::string text, const std::string& host) {
  size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, host);
  return text;
}

std::pair<std::string, kit::Importance> reception::describe(appState& s) const {
  using kit::Importance;
  const std::string host = rendezvous::DefaultHost();
  bool claimed = base::Is(problem, rendezvous::ErrClaimed);
  bool keyChanged = base::Is(problem, rendezvous::ErrKeyMismatch);
  std::string text;
  Importance imp = Importance::Success;
  if (local && online) {
    text = s.tr("Ready · local network and internet", "Hazır · yerel ağ ve internet");
  } else if (online) {
    text = s.tr("Ready for internet requests", "İnternet isteklerine hazır");
  } else if (!local && claimed) {
    return {s.tr("Internet ID unavailable. Check this profile or change your ID.",
                 "İnternet kimliği kullanılamıyor. Bu profili denetleyin veya kimliğinizi "
                 "değiştirin."),
            Importance::Warning};
  } else if (claimed) {
    text = s.tr(
        "Ready on this network · internet ID is in use elsewhere. Change your ID in "
        "Settings.",
        "Bu ağda hazır · internet kimliği başka yerde kullanılıyor. Kimliğinizi "
        "Ayarlar'da değiştirin.");
  } else if (!local && keyChanged) {
    return {s.tr("The coordinator's key has changed, so internet requests cannot arrive. Check "
                 "the server and its key in Settings → Access.",
                 "Eşleştiricinin anahtarı değişti, bu yüzden internet istekleri gelemiyor. "
                 "Sunucuyu ve anahtarını Ayarlar → Erişim'de denetleyin."),
            Importance::Warning};
  } else if (keyChanged) {
    text = s.tr("Ready on this network · the coordinator's key has changed. Check the server and "
                "its key in Settings → Access.",
                "Bu ağda hazır · eşleştiricinin anahtarı değişti. Sunucuyu ve anahtarını "
                "Ayarlar → Erişim'de denetleyin.");
    imp = Importance::Warning;
  } else if (!local && problem) {
    return {serverText(withHost(
                s.tr("Cannot reach %s. Retrying…", "%s adresine ulaşılamıyor. Yeniden deneniyor…"),
                host)),
            Importance::Warning};
  } else if (!local) {
    return {s.tr("Starting…", "Başlıyor…"), Importance::Low};
  } else if (problem) {
    text = serverText(withHost(
        s.tr("Ready on this network · waiting for %s", "Bu ağda hazır · %s bekleniyor"), host));
  } else if (internet) {
    text = serverText(withHost(s.tr("Ready on this network · connecting to %s…",
                                    "Bu ağda hazır · %s adresine bağlanılıyor…"),
                               host));
  } else {
    text = s.tr("Ready on this network", "Bu ağda hazır");
  }
  if (!rule.empty()) text += "\n" + rule;
  return {text, imp};
}

QWidget* accessFields(appState& s) {
  auto note = [](const std::string& t) {
    return kit::Label(t, {.importance = kit::Importance::Low, .wrap = true});
  };
  QCheckBox* receive = desktopToggle(s, s.tr("Receive requests while open", "Açıkken istekleri al"),
                                     key::pauseIncoming, true, true);
  receive->setObjectName("receiveRequests");
  QCheckBox* internet = desktopToggle(
      s,
      serverText(withHost(
          s.tr("Accept internet requests via %s", "İnternet isteklerini %s üzerinden kabul et"),
          rendezvous::DefaultHost())),
      key::internetIncoming, false, true);
  internet->setObjectName("internetRequests");
  QCheckBox* view =
      desktopToggle(s, s.tr("View only", "Yalnızca izleme"), key::viewOnly, false, true);
  view->setObjectName("viewOnly");
  std::vector<QWidget*> items = {
      receive, internet,
      note(s.tr("The coordinator matches your ID and shares connection addresses with the other "
                "device. Screen and input travel directly between devices.",
                "Eşleştirici kimliğinizi eşleştirir ve bağlantı adreslerini diğer cihazla "
                "paylaşır. Ekran ve giriş doğrudan cihazlar arasında gider.")),
      view};
  {
    if (QWidget* extras = extraFields(s)) items.push_back(extras);
  }
  items.push_back(
      note(s.tr("For automatic access, set a device password in Access on the "
                "computer you want to control.",
                "Otomatik erişim için denetlemek istediğiniz bilgisayarda Erişim'de "
                "bir cihaz parolası belirleyin.")));
  QWidget* box = kit::VBox(items);
  box->setObjectName("accessFields");
  return box;
}

namespace {

struct pictureOption {
  const char* english;
  const char* turkish;
  const char* mode;
};
const pictureOption kPictureOptions[] = {
    {"Automatic", "Otomatik", ""},
    {"Prioritize motion", "Hareketi öne al", "motion"},
    {"Prioritize detail", "Ayrıntıyı öne al", "detail"},
    {"Data saver · up to 15 FPS", "Veri tasarrufu · en çok 15 FPS", "saver"},
};

}  // namespace

QComboBox* pictureSelector(appState& s) {
  std::vector<std::string> options;
  int chosen = 0;
  std::string stored = s.app->Prefs().String(key::sharePicture);
  for (size_t i = 0; i < std::size(kPictureOptions); ++i) {
    options.push_back(s.tr(kPictureOptions[i].english, kPictureOptions[i].turkish));
    if (stored == kPictureOptions[i].mode) chosen = static_cast<int>(i);
  }
  appState* sp = &s;
  QComboBox* select = kit::Select(options, chosen, [sp](int i) {
    if (i < 0 || static_cast<size_t>(i) >= std::size(kPictureOptions)) return;
    sp->app->Prefs().SetString(key::sharePicture, kPictureOptions[i].mode);
    listenWhileOpen(*sp);
  });
  select->setObjectName("pictureSelector");
  return select;
}

QWidget* displayFields(appState& s) {
  auto low = [](const std::string& t) {
    return kit::Label(t, {.importance = kit::Importance::Low, .wrap = true});
  };
  QComboBox* select = pictureSelector(s);
  QLabel* saver = low(s.tr("Data saver targets 1.2 Mbit/s for images. Automatic targets 3 Mbit/s.",
                           "Veri tasarrufu görüntüler için 1,2 Mbit/sn hedefler. Otomatik 3 "
                           "Mbit/sn hedefler."));
  saver->setObjectName("saverNote");
  saver->setVisible(s.app->Prefs().String(key::sharePicture) == "saver");
  appState* sp = &s;
  QPointer<QLabel> sl(saver);
  QObject::connect(select, qOverload<int>(&QComboBox::activated), select, [sp, sl](int) {
    if (sl) sl->setVisible(sp->app->Prefs().String(key::sharePicture) == "saver");
  });
  QCheckBox* meter =
      desktopToggle(s, s.tr("Show FPS and data usage", "FPS ve veri kullanımını göster"),
                    key::hideMeter, true, false);
  meter->setObjectName("showMeter");
  QCheckBox* full = desktopToggle(s, s.tr("Open sessions full screen", "Oturumları tam ekran aç"),
                                  key::startFullScreen, false, false);
  full->setObjectName("fullScreen");
  QCheckBox* play = desktopToggle(s, s.tr("Play startup animation", "Açılış animasyonunu oynat"),
                                  key::playStartup, false, false);
  play->setObjectName("playStartup");
  QWidget* box =
      kit::VBox({low(s.tr("Quality when sharing this screen", "Bu ekran paylaşılırken kalite")),
                 select, saver, meter, full, play});
  box->setObjectName("displayFields");
  return box;
}

}  // namespace ui
