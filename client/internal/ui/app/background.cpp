/*
 * Keeps the application alive behind a tray icon and decides what closing the window means.
 * startBackground sets background.icon once a tray item can exist; closeWindow reads that flag and
 * the quitOnClose preference to choose between hiding and ending. reveal and hideWindow move
 * background.shown, the window and the Dock icon together. Quit, "Quit instead" and a close
 * without an icon all meet in closeRemoteWindow, which lets the teardown run once. Tray clicks,
 * shell requests and the restart's result pass through kit::DoOnMain before they touch the state.
 */
#include "client/internal/ui/app/background.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMenu>

#include "agent/attended/deviceid/deviceid.h"
#include "client/internal/openurl/openurl.h"
#include "client/internal/ui/look/assets.h"
#include "client/internal/ui/service/service_start.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/app/shell.h"
#include "client/internal/ui/reception/reception.h"
#include "client/internal/ui/app/window.h"
#include "client/internal/ui/reception/incoming.h"
#include "platform/desktop_shell.h"

namespace ui {

namespace {

// The first n characters (code points) of a UTF-8 text, and whether it had more.
std::string firstRunes(const std::string& text, size_t n, bool& cut) {
  // Counts in UCS-4, one unit per code point, so the cut can split neither a UTF-8 sequence nor a
  // surrogate pair.
  QString q = QString::fromStdString(text);
  auto ucs = q.toUcs4();
  cut = static_cast<size_t>(ucs.size()) > n;
  if (!cut) return text;
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(ucs.data()), static_cast<qsizetype>(n))
      .toStdString();
}

}  // namespace

bool copyDeviceID(appState& s) {
  auto [id, err] = deviceid::Load(config::Dir());
  // Leaves before the clipboard is touched, so its earlier content survives a failed load.
  if (err) return false;
  QString text = id.size() == 12 ? QString::fromStdString(deviceid::Display(id)) : QString();
  QApplication::clipboard()->setText(text);
  (void)s;
  return true;
}

bool startBackground(appState& s, const std::string& system) {
  appState* sp = &s;
  kit::Tray& tray = s.app->SystemTray();
  if (!tray.Available()) return false;
  bool themed = system == "darwin" || system == "linux";
  bool clickOpens = system == "windows" || system == "linux";
  if (!themed && system != "windows") return false;
  // Set only after the checks above. From here on closing may hide the window, because the icon
  // offers a way back.
  s.background.icon = true;
  auto* menu = new QMenu(s.tr("ORVU ZEDUVOR").c_str());
  menu->setObjectName("trayMenu");
  QAction* status = menu->addAction("ORVU ZEDUVOR");
  status->setEnabled(false);
  s.background.status = status;
  QAction* open = menu->addAction(QString());
  open->setObjectName("trayOpen");
  // The menu is the context object of these connections, so they end with it.
  QObject::connect(open, &QAction::triggered, menu, [sp] { openWindow(*sp); });
  QAction* copy = menu->addAction(QString());
  copy->setObjectName("trayCopyID");
  QObject::connect(copy, &QAction::triggered, menu, [sp] { (void)copyDeviceID(*sp); });
  menu->addSeparator();
  QAction* quitItem = menu->addAction(QString());
  quitItem->setObjectName("trayQuit");
  // Set outright because Qt by default guesses the role from the text, and this text is
  // translated.
  quitItem->setMenuRole(QAction::QuitRole);
  QObject::connect(quitItem, &QAction::triggered, menu, [sp] { quit(*sp); });
  s.background.menu = menu;
  // The entries in the language in force, again after each change of it (the status entry
  // follows the reception status, which the rebuilt shell sets again).
  auto texts = [sp, open, copy, quitItem] {
    open->setText(kit::Q(sp->tr("Open ORVU ZEDUVOR")));
    copy->setText(kit::Q(sp->tr("Copy my ID")));
    quitItem->setText(kit::Q(sp->tr("Quit")));
  };
  // The entries were added without text; this first call fills them, later ones follow the
  // language signal.
  texts();
  QObject::connect(s.events, &appEvents::languageChanged, menu, texts);
  // Reads theme and variant at each call, so a later call draws with the colours then in force. It
  // captures by value because it outlives this function.
  auto icon = [sp, themed] {
    return themed ? kit::SvgIcon(resource("menu-bar.svg").data,
                                 sp->app->CurrentTheme()->Color("foreground",
                                                                sp->app->SystemVariant()))
                  : QIcon(QPixmap::fromImage(
                        QImage::fromData(resource("tray-icon.png").data, "PNG")));
  };
  tray.SetIcon(icon());
  // The drawn icon takes the panel's look: it is drawn again when the desktop turns light or
  // dark.
  if (themed) {
    QObject::connect(s.events, &appEvents::themeChanged, menu,
                     [sp, icon] { sp->app->SystemTray().SetIcon(icon()); });
  }
  tray.SetMenu(menu);
  if (clickOpens) {
    tray.SetActivated([sp] { kit::DoOnMain([sp] { openWindow(*sp); }); });
  }
  tray.Show();
  platform::DesktopShell& shell = platform::SystemDesktopShell();
  shell.WatchApplication([sp] { kit::DoOnMain([sp] { openWindow(*sp); }); },
                         [sp] { kit::DoOnMain([sp] { quit(*sp); }); });
  return shell.StartedAtSignIn();
}

void trayState(appState& s, const std::string& text) {
  if (!s.background.status) return;
  bool cut = false;
  std::string t = firstRunes(text, kTrayStatusRunes, cut);
  if (cut) t += "…";
  // An empty text keeps the last status, and an unchanged one spares the tray an update.
  if (t.empty() || kit::Q(t) == s.background.status->text()) return;
  s.background.status->setText(kit::Q(t));
  // The label is also the item's tool tip (the menu bar's title on other systems).
  s.app->SystemTray().SetToolTip(kit::Q(t));
  if (s.background.menu) s.background.menu->update();
}

void reveal(appState& s, bool focus) {
  // Skipped while already shown, so the Dock is told only about real changes. Raising below is
  // separate: without focus the window appears but is not brought forward.
  if (s.nativeWindow && !s.background.shown) {
    s.background.shown = true;
    platform::SystemDesktopShell().ShowInDock(true);
    if (s.window) s.window->show();
  }
  if (focus && s.window) {
    s.window->raise();
    s.window->activateWindow();
  }
}

void hideWindow(appState& s) {
  s.background.session = false;
  // Without an icon the user would have no way to bring the window back, so it is not hidden.
  if (!s.background.icon || !s.background.shown) return;
  s.background.shown = false;
  if (s.window) {
    // Left first, so that the next reveal brings back a normal window.
    if (s.window->isFullScreen()) s.window->showNormal();
    s.window->hide();
  }
  // Open session windows still need the Dock icon.
  if (s.sessions.empty()) platform::SystemDesktopShell().ShowInDock(false);
}

void openWindow(appState& s) {
  s.background.session = false;
  reveal(s, true);
}

void quit(appState& s) { closeRemoteWindow(s); }

void closeWindow(appState& s) {
  appState* sp = &s;
  if (!s.background.icon || prefBool(s.app->Prefs(), key::quitOnClose)) {
    closeRemoteWindow(s);
    return;
  }
  auto hideStep = [sp] {
    if (!listening(*sp) && sp->contentStack) showRemoteTab(*sp);
    hideWindow(*sp);
  };
  if (prefBool(s.app->Prefs(), key::backgroundExplained)) {
    hideStep();
    return;
  }
  // Stored before the dialog is shown, so the explanation appears once even if it is never
  // answered.
  s.app->Prefs().SetBool(key::backgroundExplained, true);
  QLabel* text = kit::Label(
      s.tr("This computer stays reachable. The ORVU ZEDUVOR icon is in the tray of the desktop's "
           "panel. Click it to open the window again."),
      {.importance = kit::Importance::Low, .wrap = true});
  // Leaves 24 pixels of the window free, up to 440: a window of 400 gives 376, and no window gives
  // 464 - 24 = 440.
  int width = std::min(440, (s.window ? s.window->width() : 464) - 24);
  kit::ShowCustomConfirm(
      s.window, s.tr("ORVU ZEDUVOR keeps running"), s.tr("OK"), s.tr("Quit instead"), text,
      [sp, hideStep](bool ok) {
        if (ok) {
          hideStep();
        } else {
          closeRemoteWindow(*sp);
        }
      },
      QSize(width, 0));
}

QCheckBox* backgroundControl(appState& s) {
  // The box shows the opposite of its key: ticked means quitOnClose is false.
  QCheckBox* c = desktopToggle(s, s.tr("Keep running when the window is closed"), key::quitOnClose,
                               true, false);
  if (!s.background.icon) c->hide();
  return c;
}

namespace {

void finishClose(appState& s) {
  stopContentPane(s);
  while (!s.sessions.empty()) {
    // A shared copy, so the session outlives its own removal from the list during close(). The
    // size taken next lets the loop end even if close() removes nothing.
    auto first = s.sessions.front();
    size_t before = s.sessions.size();
    first->close();
    // A window that did not take itself out of the list is taken out here.
    if (s.sessions.size() == before && !s.sessions.empty() && s.sessions.front() == first) {
      s.sessions.erase(s.sessions.begin());
    }
  }
  if (s.agents) {
    s.agents->Close();
    s.agents.reset();
  }
  stopAgentWatchdog(s);
  // Removed first, otherwise the close below would be intercepted again instead of going through.
  if (auto* w = dynamic_cast<mainWindow*>(s.window.data())) w->SetCloseIntercept(nullptr);
  if (s.window) s.window->close();
  // With an icon the event loop outlives the window and has to be told to end.
  if (s.background.icon) Q_EMIT s.events->quitRequested();
}

}  // namespace

void closeRemoteWindow(appState& s) {
  if (s.closingRemoteWindow) return;
  // Set before the teardown and not reset here, so a call made from within it returns at once.
  s.closingRemoteWindow = true;
  finishClose(s);
}

void restartApplication(appState& s) {
  (void)config::SaveDesktop(s.desktop);
  appState* sp = &s;
  // Relaunch runs on a task thread to keep the interface free, and its result is posted back.
  // Quitting waits for success; after a failure the application stays open and tells the user how
  // to restart it.
  s.tasks.emplace_back([sp] {
    base::Error err = openurl::Relaunch();
    kit::DoOnMain([sp, err] {
      if (!err) {
        Q_EMIT sp->events->quitRequested();
        return;
      }
      kit::ShowInformation(sp->window, "ORVU ZEDUVOR",
                           sp->tr("Quit the app and open it again from the desktop's application menu."),
                           sp->tr("OK"));
    });
  });
}

}  // namespace ui
