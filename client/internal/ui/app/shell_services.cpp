// The privacy-prompt rules, system notifications and connect links.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

#include "client/internal/ui/app/background.h"
#include "client/internal/ui/app/shell.h"
#include "client/internal/ui/app/shell_services.h"
#include "client/internal/ui/app/prefs.h"
#include "platform/desktop_shell.h"

namespace ui {

// ---- privacy prompts ----

namespace {

// The marker key of a permission kind ("" for any other text).
const char* markerOf(const std::string& kind) {
  if (kind == "screen") return key::macSetupScreenV1;
  if (kind == "accessibility") return key::macSetupAccessibilityV1;
  return "";
}

}  // namespace

bool shareViewOnly(kit::Preferences& prefs) {
  if (platform::SystemDesktopShell().Sandboxed()) return true;
  return prefs.Bool(key::viewOnly, false);
}

// Handles a request the user makes, so unlike nextMacPrompt it does not care whether the marker is
// already set. With "accessibility", screen granted, control missing and no view-only rule, it
// sets the marker and calls request; an unknown kind changes nothing.
void requestMacGrant(kit::Preferences& prefs, const std::string& kind, bool screen, bool control,
                     const std::function<void(const std::string& kind)>& request) {
  bool viewOnly = shareViewOnly(prefs);
  bool wanted;
  if (kind == "screen") {
    wanted = !screen;
  } else if (kind == "accessibility") {
    // Control is asked for only once the screen is granted, and not at all while only viewing is
    // shared.
    wanted = screen && !viewOnly && !control;
  } else {
    return;
  }
  if (!wanted) return;
  // Marked before the request runs, so nextMacPrompt will not ask for the same kind again by
  // itself.
  prefs.SetBool(markerOf(kind), true);
  if (request) request(kind);
}

// Returns at most one kind, and each kind at most once, because its marker is set on the first
// visit even if the permission is already granted. With the screen granted, control missing and no
// markers, the screen is marked and passed over, then "accessibility" is marked and returned; a
// second call gives "".
std::string nextMacPrompt(kit::Preferences& prefs, bool screen, bool control) {
  if (prefs.Bool(key::pauseIncoming, false)) return "";
  for (std::string kind : {"screen", "accessibility"}) {
    // Leaves before the accessibility marker is touched, so that prompt is still available once
    // the view-only rule no longer applies.
    if (kind != "screen" && shareViewOnly(prefs)) return "";
    const char* marker = markerOf(kind);
    bool asked = prefs.Bool(marker, false);
    if (!asked) prefs.SetBool(marker, true);
    bool needed = kind == "screen" ? !screen : (screen && !control);
    if (!needed) continue;
    // A missing screen permission that was already asked for ends the walk here; accessibility is
    // not offered ahead of it.
    return asked ? "" : kind;
  }
  return "";
}

// ---- notifications ----

std::string notificationBody(const std::string& text, bool markup) {
  if (!markup) return text;
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the "&" of an inserted entity is not escaped again. Text that
  // already holds "&amp;" becomes "&amp;amp;".
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

const char* kService = "org.freedesktop.Notifications";
const char* kPath = "/org/freedesktop/Notifications";

void sendNotification(const QString& body) {
  QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, kService, "Notify");
  // Order and types must match the Notify signature, hence the explicit uint and int. 0 replaces
  // no earlier notification, and -1 leaves the display time to the server.
  m << QString(notificationTitle) << uint(0) << QString() << QString(notificationTitle) << body
    << QStringList() << QVariantMap() << int(-1);
  // Asynchronous; an answer (or an error) is not waited for.
  kit::SessionBus().asyncCall(m);
}

}  // namespace

void notify(appState&, const std::string& text) {
  QDBusConnection bus = kit::SessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage caps = QDBusMessage::createMethodCall(kService, kPath, kService, "GetCapabilities");
  // Without a parent the watcher has to free itself in the handler. The 3000 ms limit makes a
  // silent server end in an error, so the handler still runs.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(caps, 3000));
  std::string plain = text;
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [plain](QDBusPendingCallWatcher* w) {
                     QDBusPendingReply<QStringList> reply = *w;
                     w->deleteLater();
                     // A server that does not answer does not show notifications either.
                     if (reply.isError()) return;
                     bool markup = reply.value().contains("body-markup");
                     sendNotification(QString::fromStdString(notificationBody(plain, markup)));
                   });
}

// ---- connect links ----

namespace {

// Plain ASCII ranges, so the answer does not depend on the locale.
bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string shortcutDeviceID(const std::string& link) {
  // scheme ":" "//" authority path-abempty, and nothing after the path.
  size_t colon = link.find(':');
  if (colon == std::string::npos || colon == 0 || !alpha(link[0])) return "";
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    char c = link[i];
    if (!alpha(c) && !digit(c) && c != '+' && c != '-' && c != '.') return "";
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (scheme != "vavoziradad") return "";
  std::string rest = link.substr(colon + 1);
  if (rest.rfind("//", 0) != 0) return "";
  rest = rest.substr(2);
  size_t end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  std::string tail = end == std::string::npos ? "" : rest.substr(end);
  // No user information, the host exactly (no port either), no query, not even a lone "?",
  // and no fragment.
  if (authority.find('@') != std::string::npos || authority != "zeduvor") return "";
  if (tail.find_first_of("?#") != std::string::npos) return "";
  // Escapes are refused, not decoded, so an id has a single spelling.
  if (tail.find('%') != std::string::npos) return "";
  // The tail can only start with "/" here, as "?" and "#" were refused above, so dropping one
  // character leaves the id.
  std::string id = tail.empty() ? tail : tail.substr(1);
  if (id.empty() || id.size() > 64) return "";
  for (char c : id) {
    // "/" is not in the set either, which rejects a second path segment such as "a/b" or "//abc".
    if (!alpha(c) && !digit(c) && c != '.' && c != '_' && c != '-') return "";
  }
  return id;
}

void openZeduvorShortcut(appState& s, const std::string& id) {
  s.background.session = false;
  reveal(s, true);
  // Stored before the page is shown, so it is in place when that page is built. Without a ready
  // profile it simply waits, and sessionReady shows the remote tab later.
  s.pendingShortcutDevice = id;
  if (s.connectionProfileReady) showRemoteTab(s);
}

}  // namespace ui
