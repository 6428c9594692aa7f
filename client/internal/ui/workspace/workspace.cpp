#include "client/internal/ui/workspace/workspace.h"

#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QLineEdit>
#include <QScrollBar>
#include <QStyle>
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
  if (s.workspace) call(s.workspace->show, section);
}

void newDeskZeduvorion(appState& s) {
  openWorkspace(s, sectionWorkspace);
  auto w = s.workspace;
  if (!w) return;
  if (w->entry) w->entry->clear();
  if (w->address) w->address->clear();
  focusAddress(*w);
}

void workspacePages(appState& s, const std::shared_ptr<desktopWorkspace>& w) {
  std::weak_ptr<desktopWorkspace> weak = w;
  appState* sp = &s;
  w->page = [weak, sp]() -> QWidget* {
    auto w = weak.lock();
    if (!w) return nullptr;
    QWidget* page = nullptr;
    if (w->section == sectionWorkspace && w->home) {
      w->scroll = kit::VScroll(w->home);
      kit::ShowInParent(w->home);
      page = w->scroll;
      sp->refreshBrand = nullptr;
    } else {
      // The board installs its own refresh and becomes the workspace's scroller.
      page =
          arrangeBoard(*sp, w.get(), w->section == sectionNews ? newsCards(*w) : recordCards(*w));
    }
    skinned d = dock(*w);
    auto before = sp->refreshBrand;
    sp->refreshBrand = [d = d.refresh, before] {
      call(d);
      call(before);
    };
    QWidget* root = kit::Container(new workspaceLayout(weak), {sidebar(*w), page, d.object});
    // The home page outlives the sections that do not show it.
    if (w->section != sectionWorkspace && w->home) {
      w->home->hide();
      w->home->setParent(root);
    }
    return root;
  };
  w->show = [weak, sp](int section) {
    auto w = weak.lock();
    if (!w || sp->workspace != w || section < 0 || section >= sectionCount) return;
    if (section == sectionWorkspace) {
      refreshAccount(*sp);
      call(w->refreshDevices);
    }
    w->section = section;
    QWidget* root = w->page();
    w->root = root;
    // Straight into the content stack: the sections change without stopping the page's work.
    if (!sp->contentStack) return;
    auto* layout = sp->contentStack->layout();
    while (QLayoutItem* it = layout->takeAt(0)) {
      if (it->widget()) {
        it->widget()->hide();
        it->widget()->deleteLater();
      }
      delete it;
    }
    layout->addWidget(root);
    kit::ShowInParent(root);
    layout->invalidate();
    sp->contentStack->update();
  };
}

void refreshForm(desktopWorkspace& w) {
  if (!w.home || w.section != sectionWorkspace) return;
  w.home->updateGeometry();
  if (w.home->layout()) w.home->layout()->invalidate();
  if (w.scroll) {
    w.scroll->updateGeometry();
    w.scroll->update();
  }
}

void focusAddress(desktopWorkspace& w) {
  if (w.section != sectionWorkspace) call(w.show, sectionWorkspace);
  // show replaces the scroller; the record holds the new one.
  if (w.scroll) {
    QScrollBar* h = w.scroll->horizontalScrollBar();
    QScrollBar* v = w.scroll->verticalScrollBar();
    if (h->value() != 0 || v->value() != 0) {
      h->setValue(0);
      v->setValue(0);
      h->update();
      v->update();
    }
  }
  if (w.entry) w.entry->setFocus(Qt::OtherFocusReason);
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
  if (!id && w.state && w.state->window) {
    appState& s = *w.state;
    kit::ShowInformation(s.window, s.tr("Remote ID", "Uzak kimlik"),
                         s.tr("Enter the other computer’s 12-digit ID or paste a valid ORVU "
                              "ZEDUVOR invitation.",
                              "Diğer bilgisayarın 12 haneli kimliğini girin veya geçerli bir ORVU "
                              "ZEDUVOR daveti yapıştırın."),
                         s.tr("OK", "Tamam"));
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
  std::weak_ptr<desktopWorkspace> weak = w.weak_from_this();
  remoteButtons out;
  out.paste = lineButton("paste", "pasteID");
  kit::SetAction(out.paste, [weak] {
    auto w = weak.lock();
    if (!w) return;
    QClipboard* c = QGuiApplication::clipboard();
    auto id = validTarget(*w, c ? kit::Utf8(c->text()) : std::string());
    if (!id) return;
    if (w->entry) w->entry->setText(kit::Q(*id));
    focusAddress(*w);
  });
  out.favorite = lineButton("star", "favorite");
  kit::SetAction(out.favorite, [weak] {
    auto w = weak.lock();
    if (!w || !w->state) return;
    auto id = validTarget(*w, w->entry ? kit::Utf8(w->entry->text()) : std::string());
    if (!id) return;
    appState& s = *w->state;
    kit::Preferences& p = s.app->Prefs();
    saveDeskList(p, key::deskFavorites,
                 rememberDesk(readDeskList(p, key::deskFavorites), *id, deskNow(s)));
    call(w->show, sectionFavorites);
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
  item("contentAdd", s.tr("New connection", "Yeni bağlantı"), [sp] { newDeskZeduvorion(*sp); });
  item("settings", s.tr("Settings", "Ayarlar"), [sp] { showSettingsTab(*sp); });
  std::string password = devicePasswordLabel(s);
  item("login", password + "…", [sp] { openSettingsPage(*sp, settingsPage::access); });
  item("folderOpen", s.tr("Address book", "Adres defteri"),
       [sp] { openWorkspace(*sp, sectionFavorites); });
  item("history", s.tr("Session records", "Oturum kayıtları"),
       [sp] { openSettingsPage(*sp, settingsPage::recording); });
  QAction* add = item("computer", s.tr("Add device…", "Cihaz ekle…"), [sp] { addDevice(*sp); });
  add->setEnabled(!s.desktop.Token.empty());
  QMenu* sections = menu->addMenu(icon("home"), kit::Q(s.tr("Workspace", "Çalışma alanı")));
  std::vector<std::string> names = sectionNames(s);
  for (int i = 0; i < sectionCount; i++) {
    QAction* a = sections->addAction(kit::Q(names[static_cast<size_t>(i)]));
    QObject::connect(a, &QAction::triggered, menu,
                     [sp, i] { openWorkspace(*sp, static_cast<deskSection>(i)); });
  }
  menu->addSeparator();
  item("help", s.tr("Help", "Yardım"), [sp] { openWorkspace(*sp, sectionNews); });
  item("info", s.tr("About ORVU ZEDUVOR", "ORVU ZEDUVOR hakkında"),
       [sp] { openSettingsPage(*sp, settingsPage::about); });
  menu->addSeparator();
  item("logout", s.tr("Quit", "Çık"), [sp] { closeRemoteWindow(*sp); });
  return menu;
}

void showDesktopMenu(appState& s, QPushButton* button) {
  if (!button) return;
  QMenu* menu = desktopMenu(s, button);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(button->mapToGlobal(QPoint(0, button->height())));
}

}  // namespace ui
