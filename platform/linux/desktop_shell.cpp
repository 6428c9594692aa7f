/*
 * Answers the shell interface's questions about a Linux desktop from the environment, procfs, Qt,
 * GSettings, fontconfig and libcanberra, and registers the program as the handler of its link
 * scheme. Paths and arguments come in through Places and stay fixed for the shell's life.
 * WatchLaunch has to run first: it turns the arguments into the sign-in flag and the start link
 * that StartedAtSignIn, StartLink and InstallShortcutHandler use. Termination signals travel
 * through a pipe to a socket notifier, so the quit action runs in Qt's event loop and not inside
 * the signal handler.
 */
#include "platform/linux/desktop_shell.h"

#include <canberra.h>
#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <QFileDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QSessionManager>
#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/fs.h"
#include "platform/login_item.h"

#ifndef VZ_INSTALLED_DESKTOP_ENTRY
#define VZ_INSTALLED_DESKTOP_ENTRY "/usr/local/share/applications/com.orvu.zeduvor.preview.desktop"
#endif

namespace platform {

namespace {

constexpr const char* kSignInMarker = "--started-at-sign-in";
// Stays in lower case: startsWithScheme lowers only the argument, so a capital here would never
// match.
constexpr const char* kScheme = "vavoziradad";
// Serves as the entry's MimeType and as the key in mimeapps.list; its last part has to equal
// kScheme.
constexpr const char* kSchemeMime = "x-scheme-handler/vavoziradad";

// The write end of the signal pipe (one per process; -1 while nobody watches).
std::atomic<int> signalPipe{-1};

// Runs in signal context, where allocating or locking could deadlock, so it only loads an atomic
// and writes one byte.
void onSignal(int) {
  int fd = signalPipe.load();
  if (fd < 0) return;
  // The value is irrelevant, the arrival counts. The pipe does not block: when it is full the
  // write fails at once, and the bytes already waiting still wake the reader.
  char b = 1;
  // The interrupted code may be about to read errno, which write can change.
  int saved = errno;
  (void)!::write(fd, &b, 1);
  errno = saved;
}

bool startsWithScheme(const std::string& arg) {
  std::string prefix = std::string(kScheme) + ":";
  if (arg.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    // Without the cast a byte above 127 could reach tolower as a negative number, which is
    // undefined.
    if (std::tolower(static_cast<unsigned char>(arg[i])) != prefix[i]) return false;
  }
  return true;
}

// Counts a relative value as unset, as the XDG rules ask, and falls back to $HOME plus the
// default. Empty when neither is absolute, and InstallShortcutHandler then writes nothing.
std::string envPath(const char* name, const char* homeRelative) {
  const char* v = std::getenv(name);
  if (v && v[0] == '/') return v;
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + homeRelative;
  return {};
}

}  // namespace

// The mutex guards signIn, link and the two sound fields. The pipe, notifier and signal fields are
// used without it, on the UI thread.
struct LinuxDesktopShell::impl {
  std::mutex mu;
  bool signIn = false;
  std::string link;
  ca_context* sound = nullptr;
  bool soundTried = false;
  int pipe[2] = {-1, -1};
  QSocketNotifier* notifier = nullptr;
  struct sigaction oldTerm {
  }, oldInt{};
  // Set once the pipe exists. It stops a second WatchApplication and tells the destructor that
  // there is something to undo.
  bool watching = false;
  QMetaObject::Connection sessionEnd;
};

LinuxDesktopShell::Places LinuxDesktopShell::Places::FromProcess() {
  Places p;
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t start = 0;
  // A zero byte ends each argument, the last one too: for "p\0x\0" the zero at 1 yields "p" and
  // moves start to 2, the zero at 3 yields "x".
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      p.args.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the length comes from n. On failure the executable stays
  // empty.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n > 0) p.executable.assign(buf, static_cast<size_t>(n));
  p.dataHome = envPath("XDG_DATA_HOME", "/.local/share");
  p.configHome = envPath("XDG_CONFIG_HOME", "/.config");
  // The entry of the installation this copy belongs to, wherever it was installed.
  std::string prefix = InstallationPrefix(p.executable);
  // A root prefix is dropped so that only the joining slash remains; without a prefix the path set
  // at build time is used.
  p.installedEntry = prefix.empty() ? std::string(VZ_INSTALLED_DESKTOP_ENTRY)
                                    : (prefix == "/" ? "" : prefix) + "/" + kDesktopEntryPath;
  return p;
}

LinuxDesktopShell::LinuxDesktopShell(Places p)
    : places_(std::move(p)), impl_(std::make_unique<impl>()) {}

LinuxDesktopShell::~LinuxDesktopShell() {
  // The order matters: first the old handlers return, then the descriptor is withdrawn, and only
  // then is the pipe closed, so onSignal cannot write to a closed or reused descriptor. The
  // notifier goes before the descriptor it watches.
  if (impl_->watching) {
    ::sigaction(SIGTERM, &impl_->oldTerm, nullptr);
    ::sigaction(SIGINT, &impl_->oldInt, nullptr);
    signalPipe.store(-1);
    delete impl_->notifier;
    ::close(impl_->pipe[0]);
    ::close(impl_->pipe[1]);
    // The connection's context is the application, which can outlive this shell, so it is cut by
    // hand.
    QObject::disconnect(impl_->sessionEnd);
  }
  if (impl_->sound) ca_context_destroy(impl_->sound);
}

// The cast gives null both without an application and with one that has no GUI; either way the
// result is a default WorkArea.
WorkArea LinuxDesktopShell::VisibleDesktop() {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return {};
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return {};
  QRect a = screen->availableGeometry();
  return {static_cast<float>(a.width()), static_cast<float>(a.height())};
}

// Accepts exactly one argument after the program's name; a marker or link followed by anything
// else counts as neither. The link is kept as typed, capitals included.
void LinuxDesktopShell::WatchLaunch() {
  std::lock_guard<std::mutex> l(impl_->mu);
  const auto& a = places_.args;
  impl_->signIn = a.size() == 2 && a[1] == kSignInMarker;
  impl_->link = a.size() == 2 && startsWithScheme(a[1]) ? a[1] : std::string();
}

bool LinuxDesktopShell::StartedAtSignIn() {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->signIn;
}

std::string LinuxDesktopShell::StartLink() {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->link;
}

bool LinuxDesktopShell::ReduceMotion() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return false;
  // GSettings aborts the program on a missing schema or key, so both are looked up before the
  // setting is read.
  GSettingsSchema* schema =
      g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
  if (!schema) return false;
  bool reduce = false;
  if (g_settings_schema_has_key(schema, "enable-animations")) {
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    reduce = !g_settings_get_boolean(settings, "enable-animations");
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return reduce;
}

void LinuxDesktopShell::WatchApplication(std::function<void()> reopened,
                                         std::function<void()> quit) {
  (void)reopened;  // a second start reaches the running program through its socket
  if (impl_->watching || !QCoreApplication::instance()) return;
  // Non-blocking lets the drain loop below end on an empty pipe; close-on-exec keeps the pipe out
  // of started programs. If this fails, watching stays false and a later call can try again.
  if (::pipe2(impl_->pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  impl_->watching = true;
  // Published before the handlers are installed, so the first signal already finds the pipe.
  signalPipe.store(impl_->pipe[1]);
  impl_->notifier = new QSocketNotifier(impl_->pipe[0], QSocketNotifier::Read);
  int readEnd = impl_->pipe[0];
  QObject::connect(impl_->notifier, &QSocketNotifier::activated, impl_->notifier, [readEnd, quit] {
    // Empties the pipe before acting: three signals in a row leave three bytes but cause one quit.
    // Bytes left behind would fire the notifier again.
    char buf[16];
    bool any = false;
    while (::read(readEnd, buf, sizeof buf) > 0) any = true;
    if (any && quit) quit();
  });
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, &impl_->oldTerm);
  ::sigaction(SIGINT, &sa, &impl_->oldInt);
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    // The session ends (log out, shut down): the program quits as the user's Quit would.
    impl_->sessionEnd =
        QObject::connect(app, &QGuiApplication::commitDataRequest, app, [quit](QSessionManager&) {
          if (quit) quit();
        });
  }
}

std::string LinuxDesktopShell::LinkEntryPath() const {
  if (places_.dataHome.empty()) return {};
  return places_.dataHome + "/applications/" + places_.appID + "-link.desktop";
}

// %u hands over a single link, the one-argument form WatchLaunch accepts. NoDisplay keeps this
// entry out of the menus.
std::string LinuxDesktopShell::LinkEntryText() const {
  return "[Desktop Entry]\nType=Application\nName=ORVU ZEDUVOR\nNoDisplay=true\nExec=" +
         DesktopExecQuote(places_.executable) + " %u\nMimeType=" + kSchemeMime + ";\n";
}

std::string SetKeyFileValue(const std::string& text, const std::string& section,
                            const std::string& key, const std::string& value) {
  std::istringstream in(text);
  std::string line, out;
  std::string header = "[" + section + "]";
  bool inSection = false, done = false, seen = false;
  while (std::getline(in, line)) {
    bool isHeader = !line.empty() && line[0] == '[';
    // The wanted section ends here without the key, so the key goes in before the next header:
    // with k=v for A, "[A] x=1 [B]" becomes "[A] x=1 k=v [B]".
    if (isHeader && inSection && !done) {
      out += key + "=" + value + "\n";
      done = true;
    }
    if (isHeader) {
      inSection = line == header;
      seen = seen || inSection;
    }
    // The "=" is part of the comparison, so key "a" does not match a line "ab=1".
    if (inSection && !done && line.rfind(key + "=", 0) == 0) {
      out += key + "=" + value + "\n";
      done = true;
      continue;
    }
    out += line + "\n";
  }
  // If the section was seen, it is still the open one, since a later header would have inserted
  // the key. Appending at the end therefore lands inside it.
  if (!done) {
    if (!seen) {
      if (!out.empty() && out.back() != '\n') out += "\n";
      out += header + "\n";
    }
    out += key + "=" + value + "\n";
  }
  return out;
}

void LinuxDesktopShell::InstallShortcutHandler(std::function<void(const std::string&)> link) {
  std::string entry = LinkEntryPath();
  if (!entry.empty() && !places_.configHome.empty()) {
    std::string dir = entry.substr(0, entry.rfind('/'));
    // These calls return an error that is true on failure. The entry is written first, so the list
    // is not pointed at an entry that could not be stored.
    if (!base::fs::MkdirAll(dir, 0755) &&
        !base::fs::WriteFileAtomic(entry, LinkEntryText(), 0644)) {
      std::string list = places_.configHome + "/mimeapps.list";
      auto old = base::fs::ReadFile(list, 1 << 20);
      std::string text = old.err ? std::string() : old.value;
      std::string name = entry.substr(entry.rfind('/') + 1);
      text = SetKeyFileValue(text, "Default Applications", kSchemeMime, name);
      if (!base::fs::MkdirAll(places_.configHome, 0755)) {
        (void)base::fs::WriteFileAtomic(list, text, 0644);
      }
    }
  }
  // Happens even if registering failed. StartLink has released the mutex by now, so the action may
  // call back into the shell.
  std::string started = StartLink();
  if (link && !started.empty() && UTF16Length(started) <= kMaxLinkUnits) link(started);
}

bool LinuxDesktopShell::Sandboxed() { return ::access(places_.flatpakInfo.c_str(), F_OK) == 0; }

bool LinuxDesktopShell::RequestSound() {
  std::lock_guard<std::mutex> l(impl_->mu);
  // One attempt per shell: after a failure the context stays null and later requests return false
  // without trying again.
  if (!impl_->soundTried) {
    impl_->soundTried = true;
    if (ca_context_create(&impl_->sound) != CA_SUCCESS) impl_->sound = nullptr;
  }
  if (!impl_->sound) return false;
  // Playback is asynchronous: true means the sound was accepted, not that it was heard.
  return ca_context_play(impl_->sound, 0, CA_PROP_EVENT_ID, "bell", CA_PROP_EVENT_DESCRIPTION,
                         "Connection request", nullptr) == CA_SUCCESS;
}

bool LinuxDesktopShell::DesktopIsActive() {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
  return QGuiApplication::applicationState() == Qt::ApplicationActive;
}

std::string LinuxDesktopShell::DesktopBundleID() {
  const std::string& e = places_.installedEntry;
  if (e.empty() || ::access(e.c_str(), R_OK) != 0) return {};
  std::string name = e.substr(e.rfind('/') + 1);
  const std::string ext = ".desktop";
  // "com.orvu.zeduvor.desktop" gives "com.orvu.zeduvor"; a file named just ".desktop" has no ID
  // and gives "".
  if (name.size() <= ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
    return {};
  return name.substr(0, name.size() - ext.size());
}

std::string LinuxDesktopShell::Details(const std::string& build) {
  struct utsname u {};
  std::string release = ::uname(&u) == 0 ? u.release : "\u2013";
  return "Linux " + release + " \u00b7 Build " + (build.empty() ? "\u2013" : build) +
         " \u00b7 Sandbox " + (Sandboxed() ? "1" : "0");
}

// Returns at once. The dialog deletes itself when closed, and after a cancel the action is not
// called.
void LinuxDesktopShell::ChooseFolder(std::function<void(const std::string&)> chosen) {
  auto* dialog = new QFileDialog;
  dialog->setObjectName("chooseFolder");
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly, true);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [chosen](const QString& path) {
    if (chosen && !path.isEmpty()) chosen(path.toStdString());
  });
  dialog->show();
}

std::string LinuxDesktopShell::SystemFontFile() {
  // Static, so it serialises the fontconfig work of all shells, not just of one.
  static std::mutex mu;
  std::lock_guard<std::mutex> l(mu);
  if (!FcInit()) return {};
  std::string file;
  // The second family is tried only if the first yields no file.
  for (const char* family : {"system-ui", "sans-serif"}) {
    FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>(family));
    if (!pat) continue;
    FcConfigSubstitute(nullptr, pat, FcMatchPattern);
    FcDefaultSubstitute(pat);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pat, &result);
    FcChar8* path = nullptr;
    if (match && FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch && path) {
      // The path belongs to the match, so it is copied before the match is destroyed.
      file = reinterpret_cast<const char*>(path);
    }
    if (match) FcPatternDestroy(match);
    FcPatternDestroy(pat);
    if (!file.empty()) break;
  }
  return file;
}

}  // namespace platform
