// The connect page: the home page of the remote tab, with the ID field, the local-address
// panel, the saved local peer, the test probe and the permission button.
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <ctime>

#include "base/text.h"

#include "agent/attended/deviceid/deviceid.h"
#include "agent/internal/rendezvous/rendezvous.h"
#include "client/internal/config/config.h"
#include "client/internal/peer/peer.h"
#include "client/internal/ui/account/account_work.h"
#include "client/internal/ui/app/compact.h"
#include "client/internal/ui/workspace/desk.h"
#include "client/internal/ui/session/direct.h"
#include "client/internal/ui/session/outgoing.h"
#include "client/internal/ui/look/glass.h"
#include "client/internal/ui/workspace/home.h"
#include "client/internal/ui/settings/permissions_page.h"
#include "client/internal/ui/reception/incoming.h"
#include "client/internal/ui/settings/own_server.h"
#include "client/internal/ui/app/shell_services.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/session/session_parts.h"
#include "client/internal/ui/workspace/workspace.h"
#include "client/internal/ui/workspace/desktop_workspace.h"
#include "client/internal/ui/workspace/workspace_layout.h"
#include "client/internal/ui/settings/settings.h"

namespace ui {

// Turns the outcome of a probe into the text for the notice. The checks run from top to bottom and
// the first match wins; an error that matches none of them ends in the advice about the adapter
// and local network permission.
std::string probeMessage(appState& s, const base::Error& err, bool addressGiven) {
  if (!err) return s.tr("Device found. No screen was shared.");
  if (base::Is(err, attended::ErrWaitingPermissions))
    return s.tr(
        "Device found, sharing blocked. On that device open ORVU ZEDUVOR → Settings → "
        "Permissions, switch on what is Off and try again.");
  // Has to stand before the plain ErrNoResponse check, which would otherwise also catch this case.
  // With an address given the silence may be the address's fault, so the text suggests a test by
  // ID.
  if (base::Is(err, attended::ErrNoResponse) && addressGiven)
    return s.tr("No reply at this address. Test by ID without changing the saved address.");
  if (base::Is(err, attended::ErrNoResponse))
    return s.tr(
        "Device not found. Check the ID and open ORVU ZEDUVOR on the other device. For "
        "different networks enable internet requests under Settings → Access.");
  if (base::Is(err, rendezvous::ErrKeyMismatch))
    return s.tr(
        "The coordinator's key has changed, so this connection was not matched. Check the server "
        "and its key in Settings → Access, or ask the server's owner for the new key.");
  if (base::Is(err, rendezvous::ErrUnavailable)) {
    std::string text = i18n::Fill(
        s.tr("Could not reach %s for matching. Check your connection or try again later."),
        {i18n::Isolate(s.ui.T.Locale, rendezvous::DefaultHost())});
    return serverText(text);
  }
  if (base::Is(err, attended::ErrNoUDPPath))
    return s.tr(
        "Device found, but the networks could not establish a direct UDP connection. Try a "
        "different network.");
  if (base::Is(err, rendezvous::ErrBusy)) return s.tr("Device busy. Try again later.");
  if (base::Is(err, deviceid::ErrInvalidDesktopID))
    return s.tr("Check the ID on the other computer.");
  return s.tr("Check your network adapter and local network permission.");
}

// Stops the running probe and tells whether there was one. The stored function is taken out and
// the slot cleared before the call, so a second call finds nothing to stop; the explicit nullptr
// is needed because a moved-from std::function has no specified content.
bool cancelProbe(appState& s) {
  auto c = std::move(direct(s).probeStop);
  direct(s).probeStop = nullptr;
  if (!c) return false;
  c();
  return true;
}

// Runs probe on a worker and hands its result to done on the UI thread, with at most one probe
// current. Starting a new one cancels the last, whose answer is then dropped without calling done.
void beginProbe(appState& s, std::function<base::Error(const base::Context&)> probe,
                std::function<void(base::Error)> done) {
  (void)cancelProbe(s);
  // Derived from the life context, so the probe ends with that as well as through cancelProbe.
  auto [ctx, cancel] = base::WithCancel(work(s).life);
  direct(s).probeStop = cancel;
  appState* sp = &s;
  // The context the worker is offered goes unused: only ctx is tied to probeStop, so probe has to
  // watch that one.
  work(s).start([sp, ctx, probe, done](const base::Context&) {
    base::Error err = probe(ctx);
    if (ctx.IsDone()) return;
    onMain(*sp, [ctx, err, done](appState& s) {
      // Checked a second time because a cancel or a newer probe can come between posting this and
      // running it. Without the check the old answer would stop the newer probe in the next line
      // and show a stale result.
      if (ctx.IsDone()) return;
      (void)cancelProbe(s);
      done(err);
    });
  });
}

namespace {

// The home page of the workspace with the connection form's state. Every widget it names is
// its own descendant, made before the first action can run.
class connectPage : public QWidget {
 public:
  connectPage(appState& state, desktopWorkspace& w)
      : QWidget(&w), s(&state), workspace(&w) {}

  appState* const s;
  desktopWorkspace* const workspace;
  // In the same order as the entries of the adapter selector, so a selector index is also an index
  // here.
  std::vector<attended::Network> networks;
  // Empty when the device's ID could not be loaded; the check against dialling oneself is then
  // skipped.
  std::string ownID;
  // The remembered peer, empty when there is none; changed only after the stored copy has been
  // written or removed.
  std::optional<peer::Route> saved;
  QComboBox* adapter = nullptr;
  QLineEdit* entry = nullptr;
  QLineEdit* address = nullptr;
  QLabel* notice = nullptr;
  QLabel* localLabel = nullptr;
  QLabel* permissionLabel = nullptr;
  QPushButton* toggle = nullptr;
  QPushButton* byIDOnly = nullptr;
  QPushButton* permissions = nullptr;
  QWidget* panel = nullptr;
  QWidget* savedBox = nullptr;

  std::string tr(std::string_view english) const { return s->tr(english); }

  void refreshForm() { workspace->refreshForm(); }
  void showNotice(const std::string& text) {
    if (!notice) return;
    notice->setText(kit::Q(text));
    notice->show();
    refreshForm();
  }
  void hideNotice() {
    if (notice && notice->isVisible()) {
      notice->hide();
      refreshForm();
    }
  }
  bool cancelProbe() { return ui::cancelProbe(*s); }
  // The network picked in the selector. With no selection the index is -1, nothing is returned and
  // the notice is already on screen, so callers simply return.
  std::optional<attended::Network> chosen() {
    int i = adapter ? adapter->currentIndex() : -1;
    if (i >= 0 && static_cast<size_t>(i) < networks.size()) return networks[static_cast<size_t>(i)];
    showNotice(tr("Zeduvor to Wi-Fi or Ethernet and retry."));
    return std::nullopt;
  }
  void updateToggle() {
    if (!toggle || !panel) return;
    // An open panel shows the up arrow. A closed one shows the computer when an address is set, as
    // a hint that the hidden field is in use, and the down arrow otherwise.
    const char* name = !kit::Hidden(panel)          ? "arrowUp"
                       : !s->directAddress.empty() ? "computer"
                                                    : "arrowDown";
    toggle->setIcon(kit::ThemeIcon(name, liveTone(*s, tones(*s).secondary)));
  }
  // Unlike toggled, this only ever opens the panel, and it does not scroll to it.
  void openPanel() {
    if (!panel || !kit::Hidden(panel)) return;
    panel->show();
    refreshForm();
    updateToggle();
  }
  void toggled() {
    if (!panel) return;
    if (kit::Hidden(panel)) {
      panel->show();
      refreshForm();
      if (kit::Scroll* scroll = workspace->scroll) {
        QPoint top = panel->mapToGlobal(QPoint(0, 0));
        QPoint stop = scroll->mapToGlobal(QPoint(0, 0));
        // How far the panel's bottom edge, with 12 pixels of room, lies below the visible area.
        // Global coordinates make the two widgets comparable. A panel at 500 with height 200 ends
        // at 712; a scroll area at 100 with height 550 ends at 650, so the bar moves on by 62.
        // Zero or less means that it already fits.
        int over = (top.y() + panel->height() + 12) - (stop.y() + scroll->height());
        if (over > 0) {
          QScrollBar* bar = scroll->verticalScrollBar();
          bar->setValue(bar->value() + over);
        }
      }
    } else {
      panel->hide();
      refreshForm();
    }
    updateToggle();
  }

  // Checks the form, then opens a session, or with test set only probes the device. Each failed
  // check shows its own notice and returns before directTarget is changed.
  void zeduvor(bool test) {
    auto [id, bad] = deviceid::Parse(entry ? kit::Utf8(entry->text()) : std::string());
    if (bad) {
      showNotice(tr("Enter the other computer’s 12-digit ID."));
      return;
    }
    if (!ownID.empty() && id == ownID) {
      showNotice(tr("This is your own ID. Enter the other device’s ID."));
      return;
    }
    attended::Network net;
    // With no network and no address, net stays default-constructed and the connection goes by ID
    // alone. A typed address needs a local network to go out from, so chosen() must then succeed.
    if (!networks.empty() || !s->directAddress.empty()) {
      auto c = chosen();
      if (!c) return;
      net = *c;
    }
    // The panel is opened first, so that the field the notice talks about can be seen.
    if (!s->directAddress.empty() && net.destination(s->directAddress).err) {
      openPanel();
      showNotice(tr("Enter the other computer’s private IPv4 address on this LAN."));
      return;
    }
    s->directTarget = id;
    std::string at = s->directAddress;
    if (!test) {
      openOutgoing(*s, net, id, at);
      return;
    }
    showNotice(tr("Checking the device without sharing a screen…"));
    appState* sp = s;
    // The answer comes back from a worker: the page may be gone by then.
    QPointer<connectPage> page(this);
    bool given = !at.empty();
    // Copied out on this thread, so the worker's lambda holds its own probe function and does not
    // reach into the shared state.
    auto probe = direct(*s).engine.probe;
    beginProbe(
        *s, [probe, net, id, at](const base::Context& c) { return probe(net, c, id, at); },
        [sp, page, id, given](base::Error err) {
          connectPage* self = page.data();
          // An answer is dropped when its page has been deleted or another workspace has taken its
          // place.
          if (!self || sp->workspace != self->workspace) return;
          // Only a device that answered without error enters the discovered list, and only while
          // the history is not switched off.
          if (!err && !sp->app->Prefs().Bool(key::noDiscoveryHistory))
            sp->foundDesktops = rememberDesk(sp->foundDesktops, id, deskNow(*sp));
          // Opening the panel brings up the button for testing by ID only, which is what the
          // message for this case suggests.
          if (base::Is(err, attended::ErrNoResponse) && given) self->openPanel();
          self->showNotice(probeMessage(*sp, err, given));
        });
  }

  // Saves the ID, adapter and address as the remembered peer. All of them are required: unlike
  // zeduvor, this asks for a network even when the address is empty, and an empty address is
  // refused.
  void remember() {
    auto net = chosen();
    if (!net) return;
    auto [id, bad] = deviceid::Parse(entry ? kit::Utf8(entry->text()) : std::string());
    if (!bad && id != ownID && !s->directAddress.empty() &&
        !net->destination(s->directAddress).err) {
      // The same text the selector lists, which lets useSaved find the adapter again by its text.
      std::string own = net->String();
      // A true result means failure; saved and the buttons then keep showing the earlier peer.
      if (peer::savePeer(config::Dir(), id, own, s->directAddress)) {
        showNotice(tr("Could not save the address."));
        return;
      }
      saved = peer::Route{id, own, s->directAddress};
      rebuildSaved();
      showNotice(tr("Address saved on this device. No password is saved."));
      return;
    }
    showNotice(tr("Check the remote ID and the local address."));
  }

  // The stored peer goes first. If that fails, the form and the saved device stay as they were.
  void forget() {
    if (peer::forgetPeer(config::Dir())) {
      showNotice(tr("Could not forget the address."));
      return;
    }
    if (entry) entry->clear();
    if (address) address->clear();
    saved.reset();
    rebuildSaved();
    hideNotice();
  }

  // Fills the form from the saved peer in a fixed order: adapter, ID, address. Choosing an adapter
  // clears the address, and so can a changed ID through the field's textChanged handler, so an
  // address set any earlier could be lost.
  void useSaved() {
    if (!saved) return;
    if (adapter) {
      int i = adapter->findText(kit::Q(saved->Adapter));
      if (i >= 0) {
        adapter->setCurrentIndex(i);
        // setCurrentIndex does not emit activated, so the handler has to be called directly.
        adapterChosen(i);
      }
    }
    if (entry) entry->setText(kit::Q(saved->ID));
    if (address) address->setText(kit::Q(saved->Address));
    hideNotice();
    openPanel();
    if (address) address->setFocus();
  }

  void adapterChosen(int i) {
    cancelProbe();
    if (!adapter) return;
    s->directAdapter = kit::Utf8(adapter->itemText(i));
    listenWhileOpen(*s);
    // Emptying the field fires its textChanged handler, which empties directAddress too; an
    // address typed for the former adapter is not carried over.
    if (address) address->clear();
    if (localLabel)
      localLabel->setText(kit::Q(tr("This device’s local address") + "  ·  " + s->directAdapter));
  }

  void rebuildSaved() {
    desktopWorkspace* w = workspace;
    if (!savedBox) return;
    QLayout* layout = savedBox->layout();
    while (QLayoutItem* it = layout->takeAt(0)) {
      // deleteLater is needed because the Forget button leads here from its own click, and
      // deleting it at once would destroy it while the click is still being handled. The layout
      // item is no widget and can go immediately.
      if (it->widget()) it->widget()->deleteLater();
      delete it;
    }
    // Reset before the check below, so the workspace keeps no ID or action of a peer that has just
    // been forgotten.
    w->savedID.clear();
    w->useSaved = nullptr;
    if (saved) {
      auto [id, bad] = deviceid::Parse(saved->ID);
      std::string text = bad ? std::string() : groupedID(id);
      QPushButton* use =
          kit::Button(text, kit::ThemeIcon("computer", liveTone(*s, tones(*s).secondary)),
                      [this] { useSaved(); }, kit::Importance::Low);
      use->setObjectName("savedDevice");
      QPushButton* drop = kit::Button(
          tr("Forget"), QIcon(), [this] { forget(); }, kit::Importance::Low);
      drop->setObjectName("forgetPeer");
      w->savedID = bad ? std::string() : id;
      w->useSaved = [this] { useSaved(); };
      layout->addWidget(glassDetail(tr("Saved device")));
      layout->addWidget(kit::HBox({use, drop}));
    }
    call(w->refreshDevices);
  }

  // Shows whether sharing can work with the permissions granted. Screen access is always needed,
  // control only when sharing is not view-only: Screen without Control is complete in view-only
  // mode, but otherwise brings up the guide and the keyboard and mouse button.
  void renderAccess(attended::Access a) {
    bool viewOnly = shareViewOnly(s->app->Prefs());
    if (!permissions || !permissionLabel) return;
    if (a.Screen && (viewOnly || a.Control)) {
      permissionLabel->hide();
      permissions->setText(kit::Q(tr("System permissions · Access settings")));
      permissions->setIcon(lineIconIcon("shield", "#7589a7"));
    } else {
      std::string guide = missingPermissionGuide(*s, a.Screen, a.Control, viewOnly);
      permissionLabel->setText(kit::Q(guide));
      permissionLabel->show();
      permissions->setText(
          kit::Q(a.Screen ? tr("Set up keyboard and mouse") : tr("Set up screen sharing")));
      permissions->setIcon(kit::ThemeIcon("warning", liveTone(*s, tones(*s).secondary)));
    }
    permissions->update();
    refreshForm();
  }
};

}  // namespace

// Builds the connect page from what the state remembers and makes it the current workspace. The
// fields get their first values before the handlers are attached, so filling them in neither
// clears the address nor overwrites the state.
QWidget* buildDirectView(appState& s) {
  auto* w = new desktopWorkspace(s);
  auto [own, idErr] = deviceid::Load(config::Dir());
  w->id = idErr ? std::string() : own;
  // The home page holds the form's state; the workspace owns it.
  auto* p = new connectPage(s, *w);
  p->ownID = w->id;
  p->networks = currentChecks().networks();
  std::vector<std::string> options;
  for (const attended::Network& n : p->networks) options.push_back(n.String());
  // The first network is the default, and a remembered adapter that is still present replaces it.
  // With two networks and the second one remembered, this ends at 1; with no networks it stays -1.
  int selected = options.empty() ? -1 : 0;
  for (size_t i = 0; i < options.size(); i++) {
    if (!s.directAdapter.empty() && options[i] == s.directAdapter) selected = static_cast<int>(i);
  }
  QComboBox* adapter = kit::Select(options, selected, nullptr);
  adapter->setObjectName("adapterSelector");
  p->adapter = adapter;

  QLabel* notice = kit::Label(s.directNotice, {.importance = kit::Importance::Low, .wrap = true});
  notice->setObjectName("directNotice");
  if (s.directNotice.empty()) notice->hide();
  // The notice is shown once: cleared here, it does not come back when the page is built again.
  s.directNotice.clear();
  p->notice = notice;

  p->saved = peer::loadPeer(config::Dir(), p->networks);
  // The saved peer is applied on the first build, or later while the form still holds exactly its
  // ID and address. Anything else the user has entered survives a rebuild.
  if (p->saved && (!s.directLoaded || (s.directTarget == p->saved->ID &&
                                       s.directAddress == p->saved->Address))) {
    s.directTarget = p->saved->ID;
    // The saved address is not filled in here; that is left to useSaved, when the user asks for
    // it.
    s.directAddress.clear();
    s.directAdapter = p->saved->Adapter;
    int i = adapter->findText(kit::Q(p->saved->Adapter));
    if (i >= 0) adapter->setCurrentIndex(i);
  }
  s.directLoaded = true;

  // The ID field with its paste button; the favourites button goes to the heading.
  QLineEdit* entry = kit::Entry(s.tr("12-digit remote ID"));
  entry->setObjectName("remoteID");
  entry->setText(kit::Q(s.directTarget));
  groupAsTyped(entry);
  w->entry = entry;
  p->entry = entry;
  appState* sp = &s;
  // The paste button sits inside the ID field; the favourites button goes to the heading.
  remoteButtons actions = remoteActions(*w);
  placeInside(entry, actions.paste);
  QPushButton* favorite = actions.favorite;

  QLineEdit* address = kit::Entry(s.tr("Other device’s local IPv4 (optional)"));
  address->setObjectName("remoteAddress");
  address->setText(kit::Q(s.directAddress));
  p->address = address;

  QLabel* localLabel =
      kit::Label(s.tr("This device’s local address") + "  ·  " +
                     (selected >= 0 ? kit::Utf8(adapter->currentText()) : std::string()),
                 {.importance = kit::Importance::Low, .wrap = true});
  localLabel->setObjectName("localAddressLabel");
  p->localLabel = localLabel;

  // Every button below ends up on the page, so their actions hold it plainly.
  QPushButton* zeduvorButton = kit::Button(
      s.tr("Zeduvor"), lineIconIcon("arrow", "#ffffff"), [p] { p->zeduvor(false); },
      kit::Importance::High);
  zeduvorButton->setObjectName("zeduvorButton");
  iconAfterText(zeduvorButton);
  QPushButton* test = kit::Button(
      s.tr("Test connection"), kit::ThemeIcon("search", liveTone(s, tones(s).secondary)),
      [p] { p->zeduvor(true); }, kit::Importance::Low);
  test->setObjectName("testConnection");
  test->setIconSize(QSize(14, 14));
  QPushButton* toggle = kit::Button(
      s.tr("Local address"), QIcon(), [p] { p->toggled(); }, kit::Importance::Low);
  toggle->setObjectName("localToggle");
  toggle->setIconSize(QSize(14, 14));
  iconAfterText(toggle);
  p->toggle = toggle;
  QPushButton* remember = kit::Button(s.tr("Remember"), QIcon(), [p] { p->remember(); });
  remember->setObjectName("rememberPeer");
  QPushButton* byIDOnly = kit::Button(
      s.tr("Test by ID only"), kit::ThemeIcon("search", liveTone(s, tones(s).secondary)),
      [p] {
        // Clearing the field runs its textChanged handler at once, so directAddress is already
        // empty when zeduvor reads it in the next line.
        p->address->clear();
        p->zeduvor(true);
      },
      kit::Importance::Low);
  byIDOnly->setObjectName("testByID");
  byIDOnly->setIconSize(QSize(14, 14));
  byIDOnly->setVisible(!s.directAddress.empty());
  p->byIDOnly = byIDOnly;
  QWidget* savedBox = kit::VBox({});
  savedBox->setObjectName("savedDeviceBox");
  p->savedBox = savedBox;

  QPushButton* permissions = kit::Button(
      s.tr("System permissions · Access settings"), lineIconIcon("shield", "#7589a7"),
      [sp] { openSettingsPage(*sp, settingsPage::permissions); }, kit::Importance::Low);
  permissions->setObjectName("permissionsButton");
  p->permissions = permissions;
  QLabel* permissionLabel = kit::Label("", {.importance = kit::Importance::Warning, .wrap = true});
  permissionLabel->setObjectName("permissionLabel");
  permissionLabel->hide();
  p->permissionLabel = permissionLabel;
  QLabel* badge = kit::Label("", {.wrap = true});
  badge->setObjectName("incomingBadge");
  followIncoming(s, badge);
  std::string reach = p->networks.empty() ? s.tr("Internet") : s.tr("LAN + Internet");

  std::vector<QWidget*> panelRows = {localLabel, address, kit::HBox({remember, byIDOnly})};
  // With fewer than two networks there is nothing to choose, so the selector is left out of the
  // rows.
  if (p->networks.size() >= 2) panelRows.push_back(adapter);
  panelRows.push_back(savedBox);
  QWidget* panel = kit::VBox(panelRows);
  panel->setObjectName("addressPanel");
  panel->hide();
  p->panel = panel;
  // The selector left out above still supplies the index for chosen(), so it is kept hidden, and
  // the panel becomes its parent and owner.
  if (p->networks.size() < 2) adapter->setParent(panel), adapter->hide();

  // Handlers, attached once the first values are in.
  QObject::connect(entry, &QLineEdit::returnPressed, p, [p] { p->zeduvor(false); });
  // Runs on every change of the text, including those made by setText, such as from useSaved.
  QObject::connect(entry, &QLineEdit::textChanged, p, [p](const QString& t) {
    connectPage* pp = p;
    appState& s = *pp->s;
    pp->cancelProbe();
    std::string text = kit::Utf8(t);
    auto [before, badBefore] = deviceid::Parse(s.directTarget);
    auto [now, badNow] = deviceid::Parse(text);
    // An address belongs to the ID it was entered for. Once a complete ID is altered, even by
    // deleting one digit, the address goes; while a first ID is still being typed the former text
    // does not parse and the address stays. directTarget must still hold the former text here, so
    // it is updated last.
    if (!badBefore && (badNow || now != before) && pp->address) pp->address->clear();
    pp->hideNotice();
    s.directTarget = text;
  });
  QObject::connect(address, &QLineEdit::textChanged, p, [p](const QString& t) {
    connectPage* pp = p;
    appState& s = *pp->s;
    // cancelProbe is true only while a probe is running, so an edit removes the "Checking" notice
    // but leaves a finished result readable.
    if (pp->cancelProbe()) pp->hideNotice();
    s.directAddress = std::string(base::TrimSpace(kit::Utf8(t)));
    if (pp->byIDOnly) pp->byIDOnly->setVisible(!s.directAddress.empty());
    pp->updateToggle();
    pp->refreshForm();
  });
  // activated reports only the user's own choices; code that sets the index has to call
  // adapterChosen itself.
  QObject::connect(adapter, QOverload<int>::of(&QComboBox::activated), p,
                   [p](int i) { p->adapterChosen(i); });

  // Passing p as the context ends this connection when the page is deleted, so the lambda never
  // meets a dead page.
  QObject::connect(s.events, &appEvents::accessChanged, p,
                   [p](attended::Access a) { p->renderAccess(a); });
  w->address = address;
  w->zeduvor = [p](bool t) { p->zeduvor(t); };
  // From here on, a late probe answer meant for an earlier workspace fails its comparison and is
  // dropped.
  s.workspace = w;
  p->rebuildSaved();
  p->updateToggle();

  buildHome(*w, {.idError = idErr,
                 .badge = badge,
                 .reach = reach,
                 .favorite = favorite,
                 .zeduvorButton = zeduvorButton,
                 .localToggle = toggle,
                 .testButton = test,
                 .localPanel = panel,
                 .notice = notice,
                 .permissions = permissions,
                 .accessNotice = permissionLabel},
            p);
  w->root = w->buildPage();
  w->layout()->addWidget(w->root);
  return w;
}

// Groups up to 12 digits in threes and moves the cursor along with its digit. "1234" with the
// cursor at 4 becomes "123 4" with the cursor at 5.
std::pair<std::string, int> groupedEntry(const std::string& text, int cursor) {
  // Only digits and blanks are grouped: a pasted invitation or an ID with dashes stays as it is.
  std::string digits;
  int digitsBefore = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ') continue;
    if (c < '0' || c > '9') return {text, cursor};
    digits += c;
    // Counts digits rather than characters, because blanks are dropped and set anew. Byte index
    // and cursor position agree here, as only ASCII gets this far.
    if (static_cast<int>(i) < cursor) ++digitsBefore;
  }
  if (digits.size() > 12) return {text, cursor};
  std::string out;
  int at = 0;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && i % 3 == 0) out += ' ';
    out += digits[i];
    if (static_cast<int>(i) + 1 == digitsBefore) at = static_cast<int>(out.size());
  }
  return {out, digitsBefore == 0 ? 0 : at};
}

// Regroups the ID while the user types. setText does not emit textEdited, so the handler does not
// call itself, but textChanged still fires and passes the grouped text on.
void groupAsTyped(QLineEdit* entry) {
  QObject::connect(entry, &QLineEdit::textEdited, entry, [entry](const QString& now) {
    auto [text, cursor] = groupedEntry(kit::Utf8(now), entry->cursorPosition());
    if (kit::Q(text) == now) return;
    entry->setText(kit::Q(text));
    // Has to follow setText, which moves the cursor to the end.
    entry->setCursorPosition(cursor);
  });
}

}  // namespace ui
