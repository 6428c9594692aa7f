// The toolkit application: installed theme, system variant, settings listeners, store, tray.
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QScreen>
#include <QThreadPool>
#include <QTimer>

#include <atomic>

#include "client/internal/ui/kit/kit.h"

namespace kit {

namespace {

std::atomic<App*> current{nullptr};  // also read by workers that post to the loop

constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalSettings = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";
// How long the first read of the colour scheme may take before the variant stays light.
constexpr int kPortalTimeoutMs = 1500;

// The portal's colour scheme: 1 prefers dark; 0 (no preference) and 2 (prefers light) are light.
Variant variantOfScheme(const QVariant& value) {
  QVariant v = value;
  while (v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>()) {
    v = v.value<QDBusVariant>().variant();
  }
  return v.toUInt() == 1 ? Variant::Dark : Variant::Light;
}

}  // namespace

// Receives the portal's SettingChanged signal.
class portalWatch : public QObject {
  Q_OBJECT
 public:
  explicit portalWatch(App* app) : QObject(app), app_(app) {}

 public slots:
  void changed(const QDBusMessage& msg) {
    auto args = msg.arguments();
    if (args.size() < 3) return;
    if (args[0].toString() != kAppearance || args[1].toString() != kColorScheme) return;
    app_->SetSystemVariant(variantOfScheme(args[2]));
  }

 private:
  App* app_;
};

App::App(QApplication* qapp, std::string id, std::string prefsPath)
    : QObject(qapp), qapp_(qapp), id_(std::move(id)), theme_(DefaultTheme()) {
  current = this;
  ResumeMainLoop();
  if (prefsPath.empty()) prefsPath = PreferencesPath(id_);
  prefs_ = std::make_unique<Preferences>(prefsPath);
  QObject::connect(qapp, &QCoreApplication::aboutToQuit, this, [] { EndMainLoop(); });
  auto watchScreen = [this](QScreen* s) {
    QObject::connect(s, &QScreen::logicalDotsPerInchChanged, this, [this] { NotifySettings(); });
  };
  for (QScreen* s : QGuiApplication::screens()) watchScreen(s);
  QObject::connect(qapp, &QGuiApplication::screenAdded, this, watchScreen);
}

App::~App() {
  // Only the loop of the newest App ends: an older one that goes later leaves it running.
  if (current == this) EndAppLoop(this);
  tray_.reset();
  App* self = this;
  current.compare_exchange_strong(self, nullptr);
}

App* App::Current() { return current; }

void App::install() {
  qapp_->setPalette(Palette(*theme_, systemVariant_));
  qapp_->setFont(TextFont(*theme_));
  if (held_ == 0) qapp_->setStyleSheet(StyleSheet(*theme_, systemVariant_));
}

void App::HoldStyleSheets() {
  if (held_++ == 0 && !qapp_->styleSheet().isEmpty()) qapp_->setStyleSheet(QString());
}

void App::ReleaseStyleSheets() {
  if (held_ == 0 || --held_ > 0) return;
  qapp_->setStyleSheet(StyleSheet(*theme_, systemVariant_));
  auto work = std::move(heldWork_);
  heldWork_.clear();
  for (Held phase : {Held::Sheet, Held::Placement}) {
    for (auto& w : work) {
      if (w.phase == phase && w.owner && w.f) w.f();
    }
  }
}

void App::WhenReleased(QObject* owner, Held phase, std::function<void()> f) {
  if (held_ == 0) {
    if (f) f();
    return;
  }
  heldWork_.push_back({owner, phase, std::move(f)});
}

void App::SetTheme(std::shared_ptr<const Theme> theme) {
  theme_ = theme ? std::move(theme) : DefaultTheme();
  install();
  NotifySettings();
}

void App::SetSystemVariant(Variant v) {
  if (v == systemVariant_) return;
  systemVariant_ = v;
  install();
  NotifySettings();
}

QDBusConnection SessionBus() {
  QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  if (address.isEmpty()) return QDBusConnection::sessionBus();
  QString a = QString::fromUtf8(address);
  return QDBusConnection::connectToBus(a, "kit session " + a);
}

void App::WatchSystemAppearance() {
  // Reaching the session bus may first have to start one (an X11 session without a bus starts
  // one on demand), which takes a while: that is done on a worker, and the window does not
  // wait for it. The portal is asked on this thread once the bus is there.
  QPointer<App> self(this);
  QThreadPool::globalInstance()->start([self]() mutable {
    QDBusConnection bus = SessionBus();
    DoOnMain([self = std::move(self), bus] {
      if (self && bus.isConnected()) self->watchPortal(bus);
    });
  });
}

void App::watchPortal(QDBusConnection bus) {
  auto* watch = new portalWatch(this);
  bus.connect(kPortalService, kPortalPath, kPortalSettings, "SettingChanged", watch,
              SLOT(changed(QDBusMessage)));
  QDBusMessage call =
      QDBusMessage::createMethodCall(kPortalService, kPortalPath, kPortalSettings, "Read");
  call << QString(kAppearance) << QString(kColorScheme);
  auto* w = new QDBusPendingCallWatcher(bus.asyncCall(call, kPortalTimeoutMs), this);
  QObject::connect(w, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    QDBusPendingReply<QVariant> reply = *w;
    if (!reply.isError()) SetSystemVariant(variantOfScheme(reply.value()));
    w->deleteLater();
  });
}

int App::AddSettingsListener(std::function<void()> f) {
  int id = nextListener_++;
  listeners_.emplace_back(id, std::move(f));
  return id;
}

void App::RemoveSettingsListener(int id) {
  std::erase_if(listeners_, [id](auto& p) { return p.first == id; });
}

void App::NotifySettings() {
  emit settingsChanged();
  auto copy = listeners_;
  for (auto& [id, f] : copy) {
    if (f) f();
  }
}

Tray& App::SystemTray() {
  if (!tray_) tray_ = NewSystemTray();
  return *tray_;
}

void App::SetTray(std::unique_ptr<Tray> tray) { tray_ = std::move(tray); }

void App::SetStarted(std::function<void()> f) {
  started_ = std::move(f);
  if (!started_) return;
  QTimer::singleShot(0, this, [this] {
    auto f = std::move(started_);
    started_ = nullptr;
    if (f) f();
  });
}

}  // namespace kit

#include "app.moc"
