// The News section: ten built-in help cards, each with a button to the place where its topic
// is handled.
#include <QLabel>

#include "client/internal/ui/workspace/workspace.h"
#include "client/internal/ui/settings/settings.h"

namespace ui {

std::vector<boardCard> newsCards(desktopWorkspace& w) {
  appState& s = *w.state;
  appState* sp = &s;
  // The cards go on the board of a page inside the workspace.
  desktopWorkspace* wp = &w;
  auto page = [sp](settingsPage n) { return [sp, n] { openSettingsPage(*sp, n); }; };
  auto section = [wp](deskSection n) { return [wp, n] { wp->showSection(n); }; };
  struct news {
    const char* icon;
    std::string title, note, button;
    std::function<void()> action;
  };
  const news items[] = {
      {"info", "ORVU ZEDUVOR " + s.version,
       s.tr("New workspace, address book and searchable settings.",
            "Yeni çalışma alanı, adres defteri ve aranabilir ayarlar."),
       s.tr("About", "Hakkında"), page(settingsPage::about)},
      {"desktop", s.tr("Zeduvorion status", "Bağlantı durumu"),
       s.tr("Use a device ID on the local network or over the internet.",
            "Yerel ağda veya internet üzerinden bir cihaz kimliği kullanın."),
       s.tr("Zeduvorion", "Bağlantı"), page(settingsPage::zeduvorion)},
      {"search", s.tr("Discovery", "Keşif"),
       s.tr("Test the remote ID without opening the desktop.",
            "Masaüstünü açmadan uzak kimliği deneyin."),
       s.tr("Discovered", "Bulunan cihazlar"), section(deskSection::discovered)},
      {"mediaVideo", s.tr("Screen recording", "Ekran kaydı"),
       s.tr("Use the system capture tool or choose a folder for stills.",
            "Sistem yakalama aracını kullanın veya durağan görüntüler için bir klasör seçin."),
       s.tr("Recording options", "Kayıt seçenekleri"), page(settingsPage::screenRecording)},
      {"visibilityOff", s.tr("Your privacy", "Gizliliğiniz"),
       s.tr("Review and clear local history.", "Yerel geçmişi gözden geçirin ve temizleyin."),
       s.tr("Privacy", "Gizlilik"), page(settingsPage::privacy)},
      {"computer", s.tr("How do I connect?", "Nasıl bağlanırım?"),
       s.tr("Enter the remote ID and connect. Enter the device password if prompted, or wait "
            "for the owner to accept.",
            "Uzak kimliği girip bağlanın. İstenirse cihaz parolasını girin veya sahibinin kabul "
            "etmesini bekleyin."),
       s.tr("New connection", "Yeni bağlantı"), [sp] { newDeskZeduvorion(*sp); }},
      {"login", s.tr("Who can connect?", "Kim bağlanabilir?"),
       s.tr("Set a device password in Access to allow login without manual approval.",
            "Elle onay olmadan girişe izin vermek için Erişim'de bir cihaz parolası belirleyin."),
       s.tr("Access", "Erişim"), page(settingsPage::access)},
      {"visibility", s.tr("View or control", "İzle veya denetle"),
       s.tr("View only blocks remote keyboard and pointer input.",
            "Yalnızca izleme, uzaktan klavye ve işaretçi girişini engeller."),
       s.tr("Permissions", "İzinler"), page(settingsPage::permissions)},
      {"mailSend", s.tr("Invite a device", "Bir cihaz davet et"),
       s.tr("Share your ID only with someone you trust.",
            "Kimliğinizi yalnızca güvendiğiniz biriyle paylaşın."),
       s.tr("Invitations", "Davetler"), section(deskSection::invitations)},
      {"cancel", s.tr("Stop requests", "İstekleri durdur"),
       s.tr("Turn off incoming requests in Access. To end a live session select Disconnect.",
            "Gelen istekleri Erişim'de kapatın. Canlı bir oturumu bitirmek için Bağlantıyı kes'i "
            "seçin."),
       s.tr("Manage access", "Erişimi yönet"), page(settingsPage::access)},
  };
  std::vector<boardCard> cards;
  int n = 0;
  for (const news& it : items) {
    QLabel* note = kit::Label(it.note, {.importance = kit::Importance::Low, .wrap = true});
    QPushButton* button = kit::Button(it.button, QIcon(), it.action);
    button->setObjectName(QString("newsButton%1").arg(n++));
    cards.push_back({s.app->CurrentTheme()->Icon(it.icon), it.title, kit::VBox({note, button})});
  }
  return cards;
}

}  // namespace ui
