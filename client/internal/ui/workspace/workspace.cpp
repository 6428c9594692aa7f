#include "client/internal/ui/workspace/workspace.h"

#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QLineEdit>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>

#include "agent/attended/deviceid/deviceid.h"
#include "base/text.h"
#include "client/internal/ui/account/account_devices.h"
#include "client/internal/ui/account/codes.h"
#include "client/internal/ui/app/background.h"
#include "client/internal/ui/app/compact.h"
#include "client/internal/ui/app/shell.h"
#include "client/internal/ui/workspace/desk.h"
#include "client/internal/ui/session/direct.h"
#include "client/internal/ui/workspace/home.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/workspace/workspace_layout.h"
#include "client/internal/ui/settings/settings.h"
#include "client/internal/ui/settings/access_page.h"

namespace ui {

int64_t deskNow(appState& s) { return direct(s).clock->UnixMilli() / 1000; }

void openWorkspace(appState& s, deskSection section) {
  if (!s.workspace) showRemoteTab(s);
  if (s.workspace) s.workspace->showSection(section);
}

void newDeskZeduvorion(appState& s) {
  openWorkspace(s, deskSection::workspace);
  desktopWorkspace* w = s.workspace;
  if (!w) return;
  if (w->entry) w->entry->clear();
  if (w->address) w->address->clear();
  w->focusAddress();
}

desktopWorkspace::desktopWorkspace(appState& s) : state(&s) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
}

QWidget* desktopWorkspace::buildPage() {
  appState* sp = state;
  QWidget* page = nullptr;
  if (section == deskSection::workspace && home) {
    scroll = kit::VScroll(home);
    kit::ShowInParent(home);
    page = scroll;
    sp->refreshBrand = nullptr;
  } else {
    // The board installs its own refresh and becomes the workspace's scroller.
    page = arrangeBoard(*sp, this,
                        section == deskSection::news ? newsCards(*this) : recordCards(*this));
  }
  skinned d = dock(*this);
  auto before = sp->refreshBrand;
  sp->refreshBrand = [d = d.refresh, before] {
    call(d);
    call(before);
  };
  QWidget* out = kit::Container(new workspaceLayout(this), {sidebar(*this), page, d.object});
  // The home page outlives the sections that do not show it.
  if (section != deskSection::workspace && home) {
    home->hide();
    home->setParent(this);
  }
  return out;
}

void desktopWorkspace::showSection(deskSection to) {
  int n = static_cast<int>(to);
  if (state->workspace != this || n < 0 || n >= kDeskSections) return;
  if (to == deskSection::workspace) {
    refreshAccount(*state);
    call(refreshDevices);
  }
  section = to;
  QWidget* before = root;
  root = buildPage();
  // The sections change inside the workspace: the content pane and the page's work stay.
  layout()->addWidget(root);
  if (before) {
    // The action that asked for the section may still run inside the old page.
    layout()->removeWidget(before);
    before->hide();
    before->deleteLater();
  }
  kit::ShowInParent(root);
  layout()->invalidate();
  update();
}

void desktopWorkspace::refreshForm() {
  if (!home || section != deskSection::workspace) return;
  home->updateGeometry();
  if (home->layout()) home->layout()->invalidate();
  if (scroll) {
    scroll->updateGeometry();
    scroll->update();
  }
}

void desktopWorkspace::focusAddress() {
  if (section != deskSection::workspace) showSection(deskSection::workspace);
  // showSection replaces the scroller; the workspace holds the new one.
  if (scroll) {
    QScrollBar* h = scroll->horizontalScrollBar();
    QScrollBar* v = scroll->verticalScrollBar();
    if (h->value() != 0 || v->value() != 0) {
      h->setValue(0);
      v->setValue(0);
      h->update();
      v->update();
    }
  }
  if (entry) entry->setFocus(Qt::OtherFocusReason);
}

std::optional<std::string> targetID(const std::string& text, const std::string& own) {
  std::string_view t = base::TrimSpace(text);
  if (t.size() >= kInvitationPrefix.size() &&
      t.substr(0, kInvitationPrefix.size()) == kInvitationPrefix)
    t.remove_prefix(kInvitationPrefix.size());
  auto [id, err] = deviceid::Parse(t);
  if (err || id == own) return std::nullopt;
  return id;
}

std::optional<std::string> validTarget(desktopWorkspace& w, const std::string& text) {
  auto id = targetID(text, w.id);
  if (!id && w.state->window) {
    appState& s = *w.state;
    kit::ShowInformation(s.window, s.tr("Remote ID"),
                         s.tr("Enter the other computer’s 12-digit ID or paste a valid ORVU "
                              "ZEDUVOR invitation."),
                         s.tr("OK"));
  }
  return id;
}

namespace {

// An icon-only button of low importance with one of the shell's line icons in the accent blue.
QPushButton* lineButton(const char* icon, const char* name) {
  QPushButton* b = kit::Button("", lineIconIcon(icon, "#1075ec"), nullptr, kit::Importance::Low);
  b->setObjectName(name);
  return b;
}

// Keeps a button at the trailing end of its entry, vertically centred.
class insideButton : public QObject {
 public:
  insideButton(QLineEdit* entry, QPushButton* button)
      : QObject(entry), entry_(entry), button_(button) {}
  void place() {
    if (!entry_ || !button_) return;
    int side = std::max(16, entry_->height() - 6);
    QRect r(entry_->width() - side - 3, (entry_->height() - side) / 2, side, side);
    button_->setGeometry(QStyle::visualRect(entry_->layoutDirection(), entry_->rect(), r));
    QMargins m = entry_->textMargins();
    int room = side + 4;
    if (entry_->layoutDirection() == Qt::RightToLeft) {
      if (m.left() != room) entry_->setTextMargins(room, m.top(), 0, m.bottom());
    } else if (m.right() != room) {
      entry_->setTextMargins(0, m.top(), room, m.bottom());
    }
  }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (o == entry_ && (e->type() == QEvent::Resize || e->type() == QEvent::Show ||
                        e->type() == QEvent::LayoutDirectionChange))
      place();
    return false;
  }

 private:
  QPointer<QLineEdit> entry_;
  QPointer<QPushButton> button_;
};

}  // namespace

void placeInside(QLineEdit* entry, QPushButton* button) {
  button->setParent(entry);
  button->setCursor(Qt::ArrowCursor);
  button->setFocusPolicy(Qt::NoFocus);
  auto* keeper = new insideButton(entry, button);
  entry->installEventFilter(keeper);
  keeper->place();
  button->show();
}

remoteButtons remoteActions(desktopWorkspace& w) {
  // Both buttons sit on the home page, a descendant of the workspace.
  desktopWorkspace* wp = &w;
  remoteButtons out;
  out.paste = lineButton("paste", "pasteID");
  kit::SetAction(out.paste, [wp] {
    QClipboard* c = QGuiApplication::clipboard();
    auto id = validTarget(*wp, c ? kit::Utf8(c->text()) : std::string());
    if (!id) return;
    if (wp->entry) wp->entry->setText(kit::Q(*id));
    wp->focusAddress();
  });
  out.favorite = lineButton("star", "favorite");
  kit::SetAction(out.favorite, [wp] {
    auto id = validTarget(*wp, wp->entry ? kit::Utf8(wp->entry->text()) : std::string());
    if (!id) return;
    appState& s = *wp->state;
    kit::Preferences& p = s.app->Prefs();
    saveDeskList(p, key::deskFavorites,
                 rememberDesk(readDeskList(p, key::deskFavorites), *id, deskNow(s)));
    wp->showSection(deskSection::favorites);
  });
  return out;
}

QMenu* desktopMenu(appState& s, QWidget* parent) {
  auto* menu = new QMenu(parent);
  appState* sp = &s;
  auto icon = [sp](const char* name) { return sp->app->CurrentTheme()->Icon(name); };
  auto item = [&](const char* iconName, const std::string& label, std::function<void()> act) {
    QAction* a = menu->addAction(icon(iconName), kit::Q(label));
    if (act) QObject::connect(a, &QAction::triggered, menu, std::move(act));
    return a;
  };
  item("contentAdd", s.tr("New connection"), [sp] { newDeskZeduvorion(*sp); });
  item("settings", s.tr("Settings"), [sp] { showSettingsTab(*sp); });
  std::string password = devicePasswordLabel(s);
  item("login", password + "…", [sp] { openSettingsPage(*sp, settingsPage::access); });
  item("folderOpen", s.tr("Address book"), [sp] { openWorkspace(*sp, deskSection::favorites); });
  item("history", s.tr("Session records"),
       [sp] { openSettingsPage(*sp, settingsPage::recording); });
  QAction* add = item("computer", s.tr("Add device…"), [sp] { addDevice(*sp); });
  add->setEnabled(!s.desktop.Token.empty());
  QMenu* sections = menu->addMenu(icon("home"), kit::Q(s.tr("Workspace")));
  std::vector<std::string> names = sectionNames(s);
  for (int i = 0; i < kDeskSections; i++) {
    QAction* a = sections->addAction(kit::Q(names[static_cast<size_t>(i)]));
    QObject::connect(a, &QAction::triggered, menu,
                     [sp, i] { openWorkspace(*sp, static_cast<deskSection>(i)); });
  }
  menu->addSeparator();
  item("help", s.tr("Help"), [sp] { openWorkspace(*sp, deskSection::news); });
  item("info", s.tr("About ORVU ZEDUVOR"), [sp] { openSettingsPage(*sp, settingsPage::about); });
  menu->addSeparator();
  item("logout", s.tr("Quit"), [sp] { closeRemoteWindow(*sp); });
  return menu;
}

void showDesktopMenu(appState& s, QPushButton* button) {
  if (!button) return;
  QMenu* menu = desktopMenu(s, button);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(button->mapToGlobal(QPoint(0, button->height())));
}

}  // namespace ui
