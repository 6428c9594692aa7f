/*
 * Builds the window's chrome around one content stack and moves pages in and out of that stack.
 * The tab actions build a page and hand its widget to setContentPane, which stops the old page's
 * work before it removes the old widget. Everything shared sits in appState, and most functions
 * here test its widget pointers before use, since they can run without a shell. Work tied to a
 * page has to be registered after setContentPane, because that call consumes the stop function
 * stored before it. Signing in and out changes the state first and then picks the page to show.
 */
#include "client/internal/ui/app/shell.h"

#include <thread>

#include "client/internal/ui/account/account_devices.h"
#include "client/internal/ui/account/signin.h"
#include "client/internal/ui/app/background.h"
#include "client/internal/ui/app/compact.h"
#include "client/internal/ui/look/glass.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/look/theme.h"
#include "client/internal/ui/service/health_page.h"
#include "client/internal/ui/service/service_start.h"
#include "client/internal/ui/workspace/workspace.h"
#include "client/internal/ui/app/window.h"
#include "client/internal/ui/settings/settings.h"
#include "client/internal/ui/workspace/workspace.h"
#include "client/internal/ui/service/device_page.h"
#include "client/internal/ui/reception/incoming.h"
#include "client/internal/ui/session/direct.h"

namespace ui {

void buildAppShell(appState& s) {
  appState* sp = &s;
  // Ends the old page's work first, since on a rebuild the pointers to the old shell are
  // overwritten from here on.
  stopContentPane(s);
  s.contentStack = kit::Container(new kit::StackLayout, {});
  s.contentStack->setObjectName("contentStack");
  auto icon = [&](const char* name) { return s.app->CurrentTheme()->Icon(name); };
  s.remoteTab = kit::Button(s.tr("New connection"), icon("desktop"), nullptr, kit::Importance::Low);
  s.deviceTab = kit::Button(s.tr("This device"), QIcon(), nullptr, kit::Importance::Low);
  s.statusTab = kit::Button(s.tr("Status"), QIcon(), nullptr, kit::Importance::Low);
  s.settingsTab = kit::Button(s.tr("Settings"), icon("settings"), nullptr, kit::Importance::Low);
  s.remoteTab->setObjectName("remoteTab");
  s.deviceTab->setObjectName("deviceTab");
  s.statusTab->setObjectName("statusTab");
  s.settingsTab->setObjectName("settingsTab");

  // The actions keep a pointer to the state, not a copy, so the state must outlive the buttons.
  kit::SetAction(s.remoteTab, [sp] { showRemoteTab(*sp); });
  kit::SetAction(s.deviceTab, [sp] { showDeviceTab(*sp); });
  kit::SetAction(s.statusTab, [sp] { showStatusTab(*sp); });
  kit::SetAction(s.settingsTab, [sp] { showSettingsTab(*sp); });

  s.signInBtn = kit::Button(
      s.tr("Sign in"), icon("account"), [sp] { showLogin(*sp); }, kit::Importance::Low);
  s.signOutBtn = kit::Button(
      s.tr("Sign out"), icon("logout"), [sp] { signOut(*sp); }, kit::Importance::Low);
  s.signInBtn->setObjectName("signIn");
  s.signOutBtn->setObjectName("signOut");
  s.signOutBtn->hide();

  skinned brand = headerBrand(s.app);
  s.homeButton = kit::Button(
      "", QIcon(),
      [sp] {
        // A true result means the hosting page has been taken up again, so the workspace must not
        // be opened over it.
        if (resumeHosting(*sp)) return;
        openWorkspace(*sp, deskSection::workspace);
      },
      kit::Importance::Low);
  s.homeButton->setObjectName("home");
  // With its size hint ignored on both axes, the empty button adds no size of its own to the brand
  // it is stacked with.
  s.homeButton->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  QWidget* brandStack = kit::Stack({brand.object, s.homeButton});
  auto* more = kit::Button("", icon("moreHorizontal"), nullptr, kit::Importance::Low);
  more->setObjectName("more");
  // The action is stored in the very button it refers to; the QPointer turns null once that button
  // is destroyed.
  QPointer<QPushButton> mp(more);
  kit::SetAction(more, [sp, mp] {
    if (mp) showDesktopMenu(*sp, mp.data());
  });

  // The tab and account buttons above are created for both modes. Only the full mode goes on to
  // the toolbar, backdrop and redraw set up below.
  if (s.operatorOnly) {
    buildCompactShell(s, brandStack, brand.refresh, more);
    return;
  }

  // Full mode: a glass toolbar with the tab buttons.
  s.compactBack = nullptr;
  s.settingsTab->setText("");
  s.signInBtn->setText("");
  s.signOutBtn->setText("");
  auto nav = std::make_shared<navigationTheme>(s.app);
  kit::ThemeScope* actions =
      kit::Override(kit::HBox({s.settingsTab, s.signInBtn, s.signOutBtn, more}), nav);
  auto* plus = kit::Button(
      "", icon("contentAdd"), [sp] { newDeskZeduvorion(*sp); }, kit::Importance::Low);
  plus->setObjectName("newDesk");
  kit::ThemeScope* tabs =
      kit::Override(kit::HBox({s.remoteTab, plus, s.deviceTab, s.statusTab}), nav);
  kit::Scroll* strip = kit::HScroll(tabs);
  auto* toolbarLayout = new glassToolbarLayout(tabs);
  QWidget* toolbar = kit::Container(toolbarLayout, {brandStack, strip, actions});
  skinned panel = glassPanel(s.app, toolbar, 13, 5);
  QWidget* chrome = kit::Container(new panelInset(10), {panel.object});
  chrome->setObjectName("chrome");
  s.shellChrome = chrome;
  QWidget* shell =
      kit::Container(new glassShellLayout(toolbar, toolbarLayout), {chrome, s.contentStack});
  skinned backdrop = glassBackdrop(s.app);
  s.shellRoot = kit::Stack({backdrop.object, shell});
  // The redraw is kept after this function returns and does not own these widgets, so each is
  // tracked and skipped once gone.
  QPointer<kit::ThemeScope> tp(tabs), ap(actions);
  QPointer<QWidget> tb(toolbar);
  // Has to come after shellRoot is assigned: setChromeRedraw does nothing without a root and needs
  // it as the parent.
  setChromeRedraw(s, [b = brand.refresh, p = panel.refresh, bd = backdrop.refresh, tp, ap, tb] {
    call(b);
    call(p);
    call(bd);
    if (tp) tp->Refresh();
    if (ap) ap->Refresh();
    if (tb) tb->updateGeometry();
  });
  setWindowContent(s.window, s.shellRoot);
}

chromeSkin::chromeSkin(QObject* parent, std::function<void()> redraw)
    : QObject(parent), redraw_(std::move(redraw)) {
  // redrawChrome finds the object by this name, so the two strings must stay the same.
  setObjectName("chromeSkin");
}

void chromeSkin::redraw() const { call(redraw_); }

void setChromeRedraw(appState& s, std::function<void()> redraw) {
  if (!s.shellRoot) return;
  auto* skin = new chromeSkin(s.shellRoot, std::move(redraw));
  appState* sp = &s;
  // The skin is also the connection's context object, so Qt drops the connection when the skin
  // dies and the captured pointer is not used afterwards.
  QObject::connect(s.events, &appEvents::themeChanged, skin, [sp, skin] {
    skin->redraw();
    call(sp->refreshBrand);
    // Loops over a copy, so a refresh that adds or removes a session cannot invalidate the
    // iteration.
    auto sessions = sp->sessions;
    for (auto& w : sessions) call(w->refresh);
  });
}

void redrawChrome(appState& s) {
  if (!s.shellRoot) return;
  if (auto* skin = s.shellRoot->findChild<chromeSkin*>("chromeSkin", Qt::FindDirectChildrenOnly))
    skin->redraw();
}

void showRemoteTab(appState& s) {
  // Nothing to show it in before the shell is built.
  if (!s.contentStack) return;
  // While this computer is shared, the remote tab is the session's page.
  if (resumeHosting(s)) return;
  if (s.authenticated || s.operatorOnly) {
    highlightTab(s, s.remoteTab);
    setContentPane(s, buildDirectView(s));
    // Must follow setContentPane, which calls stopIncoming by way of stopContentPane.
    listenWhileOpen(s);
  } else {
    showLogin(s);
  }
}

void showSettingsTab(appState& s) {
  if (!s.contentStack) return;
  // The full mode clears compactBack, so a non-null value marks the compact shell. There a width
  // of 669 opens the list and 670 the overview.
  bool narrow = s.compactBack && s.window && s.window->width() < kSettingsListWidth;
  openSettingsPage(s, narrow ? settingsPage::list : settingsPage::overview);
}

void showDeviceTab(appState& s) {
  highlightTab(s, s.deviceTab);
  page p = buildDeviceView(s, false);
  setContentPane(s, p.object);
  // Stored only now: set any earlier, it would be called and cleared by setContentPane as if it
  // belonged to the old page.
  s.stopPane = p.stop;
}

void showStatusTab(appState& s) {
  highlightTab(s, s.statusTab);
  page p = buildHealthView(s);
  setContentPane(s, p.object);
  s.stopPane = p.stop;
}

void highlightTab(appState& s, QPushButton* tab) {
  appState* sp = &s;
  // Each highlight points the back button at the workspace again, so a page that wants another
  // target must set it after this call.
  if (s.compactBack) kit::SetAction(s.compactBack, [sp] { openWorkspace(*sp, deskSection::workspace); });
  if (s.signInBtn && !s.authenticated) {
    // While signed out, the sign-in button is hidden when no tab is active and on the full mode's
    // remote tab, where showRemoteTab leads to the login page itself. On the status tab, for
    // example, it is shown.
    bool hide = !tab || (tab == s.remoteTab && !s.operatorOnly);
    s.signInBtn->setVisible(!hide);
  }
  for (QPushButton* b :
       {s.remoteTab.data(), s.deviceTab.data(), s.statusTab.data(), s.settingsTab.data()}) {
    if (b) kit::SetImportance(b, b == tab ? kit::Importance::High : kit::Importance::Low);
  }
  redrawChrome(s);
  if (s.shellRoot) s.shellRoot->update();
}

void setContentPane(appState& s, QWidget* page) {
  if (!s.contentStack) return;
  stopContentPane(s);
  // The workspace is about to be scheduled for deletion below, so the pointer to it is dropped
  // first.
  if (s.workspace && page != s.workspace) s.workspace = nullptr;
  auto* layout = s.contentStack->layout();
  // takeAt hands over the layout item but not its widget, so the item is deleted here and the
  // widget handled separately. The loop ends when the layout is empty.
  while (QLayoutItem* it = layout->takeAt(0)) {
    if (QWidget* w = it->widget()) {
      // The page already shown may be passed in again; it is then neither hidden nor deleted, only
      // added back.
      if (w != page) {
        w->hide();
        // Deletion waits for the event loop, because the switch may come from a click on a button
        // inside this very page.
        w->deleteLater();
      }
    }
    delete it;
  }
  if (page) {
    layout->addWidget(page);
    kit::ShowInParent(page);
  }
  s.contentStack->update();
}

void stopContentPane(appState& s) {
  // Empties the stored function before calling it, so a nested stopContentPane does not run the
  // same stop twice.
  auto take = [](std::function<void()>& f) {
    auto g = std::move(f);
    f = nullptr;
    call(g);
  };
  (void)cancelProbe(s);
  stopIncoming(s);
  stopAccessMonitor(s);
  take(s.stopPane);
}

void setAuthenticatedUI(appState& s, bool on) {
  s.authenticated = on;
  if (!on) {
    // Signing out also withdraws the profile, but signing in does not set it here; sessionReady
    // does that.
    s.connectionProfileReady = false;
    if (s.signOutBtn) s.signOutBtn->hide();
    if (s.signInBtn) s.signInBtn->show();
  } else {
    if (s.signInBtn) s.signInBtn->hide();
    if (s.signOutBtn) s.signOutBtn->show();
  }
  if (s.signInBtn) s.signInBtn->update();
  if (s.signOutBtn) s.signOutBtn->update();
  if (s.shellRoot) s.shellRoot->update();
}

void signOut(appState& s) {
  // Copied before forgetAccount replaces s.desktop, which would leave no token for the requests.
  std::string deviceID = s.desktop.DeviceID, token = s.desktop.Token;
  if (!token.empty()) {
    // Unattended: the results are not looked at, and the task touches no interface object.
    api::Client client = s.api;
    // Captures everything by value, so the task does not read the state that forgetAccount changes
    // meanwhile. The device is removed before the logout, while the token is still in use.
    s.tasks.emplace_back([client, token, deviceID] {
      (void)client.RemoveDevice(token, deviceID);
      client.Logout(token);
    });
  }
  forgetAccount(s);
  showLogin(s);
}

void forgetAccount(appState& s) {
  ++s.accountGeneration;
  stopReporting(s);
  // The remote page keeps no device map of its own: the account list above is all there is.
  config::Desktop kept;
  // Starts from a default Desktop and carries over just these fields, so a field added to Desktop
  // is lost at sign-out unless it is copied here too.
  kept.Email = s.desktop.Email;
  kept.LanguageMode = s.desktop.LanguageMode;
  kept.ThemeMode = s.desktop.ThemeMode;
  s.desktop = kept;
  (void)config::SaveDesktop(s.desktop);
  setAuthenticatedUI(s, false);
}

void sessionReady(appState& s) {
  s.connectionProfileReady = true;
  // Must precede showRemoteTab, which in the full mode shows the login page unless authenticated
  // is set.
  setAuthenticatedUI(s, true);
  if (s.window) {
    // Lifts any size limits set on the window before, so that it can be resized freely.
    s.window->setMinimumSize(0, 0);
    s.window->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  }
  showRemoteTab(s);
  if (prefBool(s.app->Prefs(), key::startFavorites)) openWorkspace(s, deskSection::favorites);
  if (s.operatorOnly) {
    startReporting(s);
    return;
  }
  startAgentWatchdog(s);
}

}  // namespace ui
