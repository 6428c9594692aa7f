// The shell's stand-ins for pages built by other parts of the interface: installed first, so a
// part that is built replaces its own and leaves the others.
//
// - The remote tab: a workspace of section 0 showing the identity card over the dock.
// - Sign-in, settings, device and status pages: an empty page.
// - The "more" menu: its "Quit" entry.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <QMenu>

#include "agent/attended/deviceid/deviceid.h"
#include "client/internal/ui/background.h"
#include "client/internal/ui/compact.h"
#include "client/internal/ui/glass.h"
#include "client/internal/ui/registry.h"
#include "client/internal/ui/shell.h"

namespace ui {

namespace {

// Whether this device has a private IPv4 network (prefix length 8 to 31).
bool hasPrivateNetwork() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_netmask) continue;
    uint32_t ip = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    uint32_t mask = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
    int bits = __builtin_popcount(mask);
    bool priv =
        (ip >> 24) == 10 || (ip >> 20) == ((172u << 4) | 1) || (ip >> 16) == ((192u << 8) | 168);
    found = priv && bits >= 8 && bits <= 31;
  }
  ::freeifaddrs(list);
  return found;
}

// A page of its heading alone, in the glass frame.
page emptyPage(appState& s, const std::string& title) {
  skinned p = glassPage(s.app, glassHeading(title, "headingText"), 410, true);
  s.refreshBrand = p.refresh;
  return {p.object, nullptr};
}

QWidget* standInDirectView(appState& s) {
  auto w = std::make_shared<desktopWorkspace>();
  w->state = &s;
  auto [id, err] = deviceid::Load(config::Dir());
  w->id = err ? std::string() : id;
  s.workspace = w;
  std::weak_ptr<desktopWorkspace> weak = w;
  appState* sp = &s;
  std::string reach = hasPrivateNetwork() ? "LAN + Internet" : "Internet";
  base::Error idErr = err;
  w->page = [weak, sp, reach, idErr]() -> QWidget* {
    auto w = weak.lock();
    if (!w) return nullptr;
    QLabel* status = kit::Label(reach);
    QWidget* card = identityCard(*w, idErr, status, reach);
    QWidget* home = kit::Container(new glassPageLayout(430, false), {card});
    w->home = home;
    w->scroll = kit::VScroll(home);
    skinned d = dock(*w);
    sp->refreshBrand = d.refresh;
    return kit::Border(nullptr, d.object, nullptr, nullptr, w->scroll);
  };
  w->show = [weak, sp](int section) {
    auto w = weak.lock();
    if (!w || sp->workspace != w || section < 0 || section >= 6) return;
    w->section = section;
    QWidget* root = w->page();
    w->root = root;
    // Straight into the content stack: the workspace's sections change without a page stop.
    auto* layout = sp->contentStack->layout();
    while (QLayoutItem* it = layout->takeAt(0)) {
      if (it->widget()) it->widget()->deleteLater();
      delete it;
    }
    layout->addWidget(root);
    root->show();
  };
  w->root = w->page();
  return w->root;
}

feature standIns{
    "shell stand-ins", 0, [](appState& s) {
      appState* sp = &s;
      s.buildDirectView = [sp] { return standInDirectView(*sp); };
      s.showLogin = [sp] {
        stopRemotePoll(*sp);
        highlightTab(*sp, sp->operatorOnly ? nullptr : sp->remoteTab.data());
        setContentPane(*sp, emptyPage(*sp, sp->tr("Sign in", "Giriş yap")).object);
      };
      s.openSettingsPage = [sp](int) {
        stopRemotePoll(*sp);
        highlightTab(*sp, sp->settingsTab);
        setContentPane(*sp, emptyPage(*sp, sp->tr("Settings", "Ayarlar")).object);
      };
      s.buildDeviceView = [sp] { return emptyPage(*sp, sp->tr("This device", "Bu cihaz")); };
      s.buildHealthView = [sp] { return emptyPage(*sp, sp->tr("Status", "Durum")); };
      s.activateSession = [sp] { call(sp->showRemoteTab); };
      s.openWorkspace = [sp](int section) {
        if (!sp->workspace) call(sp->showRemoteTab);
        if (sp->workspace) call(sp->workspace->show, section);
      };
      s.newDeskZeduvorion = [sp] { call(sp->openWorkspace, 0); };
      s.showDesktopMenu = [sp](QPushButton* button) {
        auto* menu = new QMenu(button);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        QAction* q =
            menu->addAction(sp->app->CurrentTheme()->Icon("logout"), kit::Q(sp->tr("Quit", "Çık")));
        QObject::connect(q, &QAction::triggered, menu, [sp] { closeRemoteWindow(*sp); });
        menu->popup(button->mapToGlobal(QPoint(0, button->height())));
      };
    }};

}  // namespace

}  // namespace ui
