// The shell's stand-ins for pages built by other parts of the interface: installed first, so a
// part that is built replaces its own and leaves the others.
//
// - The remote tab: the workspace with its home page and a connection form whose connect
//   action comes with the session runner; the section boards show their heading alone.
// - Reception: the permissions read on request, view-only sharing, the device-password tile.
// - Sign-in, settings, device and status pages: an empty page.
#include <QLineEdit>
#include <ctime>

#include "agent/attended/deviceid/deviceid.h"
#include "client/internal/ui/app/background.h"
#include "client/internal/ui/app/compact.h"
#include "client/internal/ui/workspace/desk.h"
#include "client/internal/ui/look/glass.h"
#include "client/internal/ui/workspace/home.h"
#include "client/internal/ui/settings/permissions_page.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/app/registry.h"
#include "client/internal/ui/app/shell.h"
#include "client/internal/ui/workspace/workspace.h"
#include "client/internal/ui/workspace/workspace_layout.h"
#include "client/internal/ui/settings/settings.h"
#include "platform/desktop_shell.h"

namespace ui {

namespace {

// A page of its heading alone, in the glass frame.
page emptyPage(appState& s, const std::string& title) {
  skinned p = glassPage(s.app, glassHeading(title, "headingText"), 410, true);
  s.refreshBrand = p.refresh;
  return {p.object, nullptr};
}

// The connection form without the session runner: an ID entry, the Zeduvor and test buttons
// (their action comes with the runner), an empty local-address panel and the permission
// button; the workspace's home page, sidebar and dock around it.
QWidget* standInDirectView(appState& s) {
  auto w = std::make_shared<desktopWorkspace>();
  w->state = &s;
  auto [id, err] = deviceid::Load(config::Dir());
  w->id = err ? std::string() : id;
  s.workspace = w;
  std::weak_ptr<desktopWorkspace> weak = w;
  appState* sp = &s;
  bool lan = !currentChecks().networks().empty();

  QLineEdit* entry = kit::Entry(s.tr("12-digit remote ID", "12 haneli uzak kimlik"));
  entry->setObjectName("remoteID");
  w->entry = entry;
  QPushButton* favorite =
      kit::Button("", lineIconIcon("star", "#1075ec"), nullptr, kit::Importance::Low);
  favorite->setObjectName("favorite");
  kit::SetAction(favorite, [weak, sp] {
    auto w = weak.lock();
    if (!w || !w->entry) return;
    auto [target, bad] = deviceid::Parse(kit::Utf8(w->entry->text()));
    if (bad || target == w->id) return;
    kit::Preferences& p = sp->app->Prefs();
    saveDeskList(p, key::deskFavorites,
                 rememberDesk(readDeskList(p, key::deskFavorites), target, std::time(nullptr)));
    call(w->show, 2);
  });
  auto connect = [weak](bool test) {
    return [weak, test] {
      if (auto w = weak.lock()) call(w->zeduvor, test);
    };
  };
  QPushButton* zeduvorButton =
      kit::Button(s.tr("Zeduvor", "Zeduvor"), lineIconIcon("arrow", "#ffffff"), connect(false),
                  kit::Importance::High);
  zeduvorButton->setObjectName("zeduvorButton");
  iconAfterText(zeduvorButton);
  QObject::connect(entry, &QLineEdit::returnPressed, entry, connect(false));
  QPushButton* test = kit::Button(s.tr("Test connection", "Bağlantıyı dene"),
                                  kit::ThemeIcon("search", liveTone(s, tones(s).secondary)), connect(true),
                                  kit::Importance::Low);
  test->setObjectName("testConnection");
  QWidget* panel =
      kit::VBox({glassDetail(s.tr("This device’s local address", "Bu cihazın yerel adresi"))});
  panel->hide();
  QPointer<QWidget> pp(panel);
  QPushButton* toggle =
      kit::Button(s.tr("Local address", "Yerel adres"),
                  kit::ThemeIcon("menuExpand", liveTone(s, tones(s).secondary)), nullptr, kit::Importance::Low);
  toggle->setObjectName("localToggle");
  iconAfterText(toggle);
  kit::SetAction(toggle, [pp] {
    if (pp) pp->setVisible(kit::Hidden(pp));
  });
  QLabel* notice = kit::Label("", {.importance = kit::Importance::Low, .wrap = true});
  notice->hide();
  QPushButton* permissions = kit::Button(
      s.tr("System permissions · Access settings", "Sistem izinleri · Erişim ayarları"),
      lineIconIcon("shield", "#7589a7"), [sp] { openSettingsPage(*sp, settingsPage::permissions); },
      kit::Importance::Low);
  permissions->setObjectName("permissionsButton");
  QLabel* accessNotice = kit::Label("", {.importance = kit::Importance::Warning, .wrap = true});
  accessNotice->hide();
  QLabel* badge = kit::Label("", {.wrap = true});
  s.incomingBadge = badge;

  buildHome(*w, {.idError = err,
                 .badge = badge,
                 .reach = lan ? "LAN + Internet" : "Internet",
                 .favorite = favorite,
                 .zeduvorButton = zeduvorButton,
                 .localToggle = toggle,
                 .testButton = test,
                 .localPanel = panel,
                 .notice = notice,
                 .permissions = permissions,
                 .accessNotice = accessNotice});

  workspacePages(s, w);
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
      s.buildDeviceView = [sp] { return emptyPage(*sp, sp->tr("This device", "Bu cihaz")); };
      s.buildHealthView = [sp] { return emptyPage(*sp, sp->tr("Status", "Durum")); };
      s.activateSession = [sp] { call(sp->showRemoteTab); };
      // Without the reception part: the permissions are read when a page asks, and the
      // render hook of the page built last is told.
      s.refreshAccess = [sp](bool force) {
        attended::Access a = currentChecks().read();
        accessMonitorState& m = sp->accessMonitor;
        bool changed = !m.known || a.Screen != m.last.Screen || a.Control != m.last.Control;
        if (!force && !changed) return;
        m.last = a;
        m.known = true;
        if (m.render) m.render(a);
      };
      s.listenWhileOpen = [sp] { call(sp->refreshAccess, true); };
      s.shareViewOnly = [sp] {
        return platform::SystemDesktopShell().Sandboxed() ||
               sp->app->Prefs().Bool(key::viewOnly, false);
      };
      // Password sign-in is known only to the reception part: a stored verifier tells whether
      // a device password is set at all.
      s.devicePasswordLabel = [sp] {
        if (!sp->app->Prefs().String(key::desktopZeduvorionSCRAMv1).empty())
          return sp->tr("Password + approval", "Parola + onay");
        return sp->tr("Set device password", "Cihaz parolası belirle");
      };
    }};

}  // namespace

}  // namespace ui
