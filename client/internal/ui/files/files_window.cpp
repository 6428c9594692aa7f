// The file manager window, this computer's storage and the texts of the file manager.
#include "client/internal/ui/files/files_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QUrl>
#include <QVBoxLayout>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "agent/attended/extras/protocol.h"
#include "client/internal/ui/app/state.h"
#include "platform/desktop_shell.h"

namespace ui {

// ---- texts and formats ----

std::string fileProblemText(const i18n::T& T, const base::Error& err) {
  // Each row pairs an error with its English text, which also serves as the key that T.S
  // translates. The row holds a reference, so the error must outlive this static table.
  struct row {
    const base::Error& problem;
    std::string_view en;
  };
  static const row rows[] = {
      {attended::ErrFilesOff, "File access is off on the other computer."},
      {attended::ErrNoAccess, "No permission for this file or folder."},
      {attended::ErrNotFound, "This file or folder no longer exists."},
      {attended::ErrExists, "This name exists already."},
      {attended::ErrChanged, "The file changed while it was copied."},
      {attended::ErrNoSpace, "Not enough free space."},
      {attended::ErrBadName, "This name cannot be used there."},
      {attended::ErrSessionEnded, "The session has ended."},
      {base::ErrCanceled, "Cancelled"},
  };
  if (err) {
    // The first matching row wins. An error found in no row, and also an empty error, ends in the
    // general read or write text below.
    for (const auto& r : rows) {
      if (base::Is(err, r.problem)) return std::string(T.S(r.en));
    }
  }
  return std::string(T.S("The file could not be read or written."));
}

// Steps are decimal, 1000 and not 1024. For example 1536 bytes become 1.536 and print as "1.5 KB",
// or "1,5 KB" for the locale "tr".
std::string fileSize(int64_t bytes, std::string_view locale) {
  static const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  double d = double(bytes);
  int u = 0;
  // The limit is 999.5 because "%.0f" would round anything from there up to 1000. So 999,600 bytes
  // turn into "1.0 MB" rather than "1000 KB". The bound on u stops at the last unit, so larger
  // sizes just get a larger TB number.
  while (d >= 999.5 && u < 4) {
    d /= 1000;
    u++;
  }
  char buf[64];
  // Whole bytes get no decimal. The 99.95 limit keeps "%.1f" from printing "100.0": 99,960 bytes
  // are 99.96 and print as "100 KB", while 99,900 print as "99.9 KB".
  if (u > 0 && d < 99.95) {
    std::snprintf(buf, sizeof buf, "%.1f", d);
  } else {
    std::snprintf(buf, sizeof buf, "%.0f", d);
  }
  std::string n = buf;
  if (locale == "tr") {
    if (auto dot = n.find('.'); dot != std::string::npos) n[dot] = ',';
  }
  return n + " " + units[u];
}

std::string fileTime(int64_t unixMilli, std::string_view locale) {
  // Zero or a negative time counts as unknown and gives an empty text, as does a time that
  // localtime_r cannot convert. Other times are shown in this computer's time zone, with the
  // milliseconds cut off.
  if (unixMilli <= 0) return {};
  time_t t = time_t(unixMilli / 1000);
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return {};
  char buf[64];
  if (locale == "tr") {
    std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d", tm.tm_mday, tm.tm_mon + 1,
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min);
  }
  return buf;
}

// The Dir and Program flags are tested before the name, so a folder called "a.txt" still gets the
// folder icon. Otherwise the part from the last dot on decides, in any letter case, and an
// unlisted ending falls back to "file".
std::string fileIcon(const attended::Entry& e) {
  if (e.Dir) return "folder";
  if (e.Program) return "fileApplication";
  std::string_view name = e.Name;
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a folder in the path, not to the file. In "v1.2/readme"
  // the dot is at 2 and the slash at 4, so the name has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "file";
  }
  std::string ext(name.substr(dot));
  // The cast matters: bytes of a UTF-8 name can be negative as char, and std::tolower is undefined
  // for such values.
  for (auto& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  struct row {
    const char* icon;
    std::vector<std::string_view> exts;
  };
  static const std::vector<row> table = {
      {"fileText",
       {".md", ".txt", ".rtf", ".log", ".csv", ".doc", ".docx", ".xml", ".pdf", ".json", ".html"}},
      {"fileImage",
       {".svg", ".jpg", ".jpeg", ".png", ".gif", ".bmp", ".tif", ".tiff", ".webp", ".heic"}},
      {"fileAudio", {".mp3", ".wav", ".ogg", ".aac", ".m4a", ".flac"}},
      {"fileVideo", {".mp4", ".mov", ".avi", ".mkv", ".m4v", ".webm"}},
      {"fileApplication", {".app", ".exe", ".msi", ".apk", ".pkg", ".dmg"}},
  };
  for (const auto& r : table) {
    for (auto x : r.exts) {
      if (x == ext) return r.icon;
    }
  }
  return "file";
}

// Both kinds of slash separate, since a path may come from either kind of system. Trailing ones go
// first, so "C:\Users\" gives "Users" instead of nothing. A path made of slashes alone, such as
// "/", gives an empty string.
std::string baseName(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  size_t cut = path.find_last_of("/\\");
  if (cut != std::string_view::npos) path = path.substr(cut + 1);
  return std::string(path);
}

// Rounds half up and changes unit at 90 seconds and at 90 minutes, so the text never says "1 min"
// or "1 h". 89 s stays "89 s left", 90 s is 1.5 minutes and becomes "2 min left", and 5400 s is
// 1.5 hours and becomes "2 h left". Below half a second it still says 1 s.
std::string timeLeft(const i18n::T& T, base::Duration d) {
  double s = std::chrono::duration<double>(d).count();
  auto round = [](double v) { return int64_t(std::floor(v + 0.5)); };
  if (s < 90) return i18n::Fill(T.S("%d s left"), {std::max<int64_t>(round(s), 1)});
  if (s >= 90 * 60) return i18n::Fill(T.S("%d h left"), {round(s / 3600)});
  return i18n::Fill(T.S("%d min left"), {std::max<int64_t>(round(s / 60), 2)});
}

// Known kinds get a translated name whatever their path is. For other kinds the path itself is the
// name, except for the root. A kind added here needs its icon in placeIcon too, or it shows as
// plain storage.
std::string placeName(const i18n::T& T, std::string_view kind, std::string_view path) {
  if (kind == "home") return std::string(T.S("Home folder"));
  if (kind == "music") return std::string(T.S("Music"));
  if (kind == "movies") return std::string(T.S("Videos"));
  if (kind == "desktop") return std::string(T.S("Desktop"));
  if (kind == "pictures") return std::string(T.S("Pictures"));
  if (kind == "documents") return std::string(T.S("Documents"));
  if (kind == "downloads") return std::string(T.S("Downloads"));
  if (path == "/") return std::string(T.S("Whole disk"));
  return std::string(path);
}

std::string placeIcon(std::string_view kind) {
  if (kind == "home") return "home";
  if (kind == "music") return "mediaMusic";
  if (kind == "movies") return "mediaVideo";
  if (kind == "desktop") return "desktop";
  if (kind == "pictures") return "mediaPhoto";
  if (kind == "documents") return "document";
  if (kind == "downloads") return "download";
  return "storage";
}

// Makes a foreign text, such as a file name or a computer's label, fit to show on one line. It is
// for display: the result can differ from the real name, so it must not be used as a path.
QString oneLine(std::string_view text) {
  QString in = QString::fromUtf8(text.data(), qsizetype(text.size()));
  QString s;
  s.reserve(in.size());
  for (QChar c : in) {
    char16_t u = c.unicode();
    if (c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
        c == QChar::ParagraphSeparator) {
      s += QLatin1Char(' ');
    } else if (u == 0x061C || u == 0x200E || u == 0x200F || (u >= 0x202A && u <= 0x202E) ||
               (u >= 0x2066 && u <= 0x2069)) {
      // A direction control is written out, so a name cannot show itself reversed.
      s += QStringLiteral("\\u%1").arg(uint(u), 4, 16, QLatin1Char('0'));
    } else {
      s += c;
    }
  }
  return s;
}

// ---- this computer's storage ----

base::Result<std::vector<attended::Place>> ownFiles::Places(const base::Context&) {
  std::vector<attended::Place> all = attended::localPlaces();
  // In a sandbox the list shrinks to the downloads folder, with links in its path resolved. If
  // realpath fails the path stays as it was, and if there is no downloads place the full list is
  // returned.
  if (platform::SystemDesktopShell().Sandboxed()) {
    for (const auto& p : all) {
      if (p.Kind != "downloads") continue;
      attended::Place only = p;
      char resolved[PATH_MAX];
      if (::realpath(p.Path.c_str(), resolved)) only.Path = resolved;
      return std::vector<attended::Place>{only};
    }
  }
  return all;
}

namespace {
std::mutex chosenMu;
// The slot is a local static, so it is built on first use. Hold chosenMu while touching the
// reference it returns.
std::function<void(const std::string&)>& chosenSlot() {
  static std::function<void(const std::string&)> slot;
  return slot;
}
}  // namespace

void setFolderChosenHandler(std::function<void(const std::string&)> f) {
  std::lock_guard<std::mutex> l(chosenMu);
  chosenSlot() = std::move(f);
}

void orvuFolderChosen(const std::string& path) {
  std::function<void(const std::string&)> f;
  {
    std::lock_guard<std::mutex> l(chosenMu);
    // The handler is copied under the lock and called after it is released. A handler that itself
    // calls setFolderChosenHandler would otherwise block on chosenMu, which is not recursive.
    f = chosenSlot();
  }
  if (f) f(path);
}

// Returns at once, since open() does not wait for the user. The choice arrives later through
// orvuFolderChosen, and cancelling the dialog calls no handler. The dialog deletes itself when it
// closes, so nobody has to keep the pointer.
void orvuChooseFolder(QWidget* parent) {
  auto* d = new QFileDialog(parent);
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->setFileMode(QFileDialog::Directory);
  d->setOption(QFileDialog::ShowDirsOnly, true);
  d->setObjectName("folderChooser");
  QObject::connect(d, &QFileDialog::fileSelected, d,
                   [](const QString& f) { orvuFolderChosen(kit::Utf8(f)); });
  d->open();
}

// ---- the window ----

std::string filesWindow::T(std::string_view english) const {
  return std::string(state.ui.T.S(english));
}
std::string filesWindow::locale() const { return state.ui.T.Locale; }

filesWindow::filesWindow(appState& s, base::Context liveCtx, std::shared_ptr<fileCopier> r,
                         const std::string& label, options o)
    : QWidget(nullptr, Qt::Window),
      state(s),
      live(std::move(liveCtx)),
      remote(std::move(r)),
      clock_(o.clock ? o.clock : &base::SystemClock()) {
  // own_ starts from the background context and not from live, so the end of the session does not
  // cancel it. The destructor does that through endOwn_.
  std::tie(own_, endOwn_) = base::WithCancel(base::Background());
  setObjectName("filesWindow");
  setAttribute(Qt::WA_DeleteOnClose);
  setAcceptDrops(true);
  setFocusPolicy(Qt::StrongFocus);
  setAutoFillBackground(true);
  // The label passes through oneLine and Isolate, so line breaks or writing direction in it cannot
  // disturb the rest of the title.
  setWindowTitle(kit::Q(T("Files") + "  ·  " + i18n::Isolate(locale(), kit::Utf8(oneLine(label)))));

  ownStorage = std::make_unique<ownFiles>();
  nearSide = std::make_unique<fileSide>(this, T("This computer"), ownStorage.get(), false);
  farSide = std::make_unique<fileSide>(this, label, remote.get(), true);
  active = farSide.get();

  // The transfers panel.
  auto* rows = new QWidget;
  rows->setObjectName("jobs");
  jobs = new QVBoxLayout(rows);
  float pad = state.app ? state.app->Size("padding") : 4;
  jobs->setContentsMargins(int(pad), int(pad), int(pad), int(pad));
  jobs->setSpacing(int(pad));
  // The stretch stays last and takes up the free height, which keeps the rows at the top. copy()
  // inserts at index 0, so the newest transfer stands first.
  jobs->addStretch(1);
  auto* scroll = new QScrollArea;
  scroll->setWidget(rows);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setMinimumHeight(132);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* clear = kit::Button(
      T("Clear finished"), QIcon(), [this] { clearFinished(); }, kit::Importance::Low);
  clear->setObjectName("clearFinished");
  auto* heading = new QWidget;
  auto* hl = new QHBoxLayout(heading);
  hl->setContentsMargins(0, 0, 0, 0);
  hl->addWidget(kit::Label(T("Transfers"), {.bold = true}));
  hl->addStretch(1);
  hl->addWidget(clear);
  panel = new QWidget;
  panel->setObjectName("transfers");
  auto* pl = new QVBoxLayout(panel);
  pl->setContentsMargins(int(pad), 0, int(pad), int(pad));
  pl->addWidget(heading);
  pl->addWidget(scroll, 1);
  // The panel stays hidden until copy() adds the first transfer, and clearFinished() hides it
  // again when no row is left.
  panel->hide();

  split = new QSplitter(Qt::Horizontal);
  split->setChildrenCollapsible(false);
  split->addWidget(nearSide->root);
  split->addWidget(farSide->root);
  split->setStretchFactor(0, 1);
  split->setStretchFactor(1, 1);
  auto* main = new QVBoxLayout(this);
  main->setContentsMargins(0, 0, 0, 0);
  main->setSpacing(0);
  main->addWidget(split, 1);
  main->addWidget(panel);
  resize(1080, 680);
  split->setSizes({540, 540});

  // The session's end reaches the UI thread as end().
  QPointer<filesWindow> self(this);
  // The self check runs on the UI thread, inside the posted call. The window may be deleted
  // between the posting and the running of that call, and QPointer is then null.
  watch_ = base::AfterFunc(live, [self] {
    kit::DoOnMain([self] {
      if (self) self->end();
    });
  });
}

// The window has no parent and deletes itself on close, so the returned pointer is valid only
// until then. Both sides start loading here, after the constructor has finished setting up the
// window.
filesWindow* newFilesWindow(appState& s, base::Context live, std::shared_ptr<fileCopier> remote,
                            const std::string& label, filesWindow::options o) {
  auto* w = new filesWindow(s, std::move(live), std::move(remote), label, o);
  w->nearSide->start("downloads");
  w->farSide->start("desktop");
  return w;
}

// The order matters. closing() cancels the copies and endOwn_ cancels the window's own context, so
// that work watching them can stop; only then are the threads joined. The join waits for every
// task to return, while the members they may use still exist.
filesWindow::~filesWindow() {
  closing();
  endOwn_();
  for (auto& t : tasks_) {
    if (t.thread.joinable()) t.thread.join();
  }
}

// Runs its steps once, whether it is reached from closeEvent or from the destructor. The flag is
// set first, so a call that comes back here from one of the steps returns at once.
void filesWindow::closing() {
  if (finished_) return;
  finished_ = true;
  if (watch_) (void)watch_();
  turn.close();
  for (auto& j : copies) j->cancel();
  if (conflict) conflict->hide();
  // The handler is moved out before it is called, so it runs at most once and the member is
  // already empty if the handler looks at the window again.
  auto f = std::move(closed);
  closed = nullptr;
  if (f) f();
}

// Runs f on a thread of its own and first clears away the threads that have finished. No lock
// guards tasks_, so calls must not overlap; f must not throw, since an exception leaving a thread
// ends the program.
void filesWindow::spawn(std::function<void()> f) {
  std::erase_if(tasks_, [](task& t) {
    // The flag is the last thing a task sets, so join() waits here for hardly more than the
    // thread's exit and does not hold up the caller.
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({std::jthread([f = std::move(f), done] {
                      f();
                      done->store(true);
                    }),
                    done});
}

void filesWindow::activate(fileSide* side) {
  // Both lists are refreshed below, because one side loses the active role and the other gains it.
  // Choosing the side that is active already costs nothing.
  if (side == active) return;
  active = side;
  nearSide->refreshList();
  farSide->refreshList();
}

// Copies local files to the folder open on the other computer, whichever pane is active. Addresses
// with a scheme other than "file" are dropped, and if none remain nothing happens.
void filesWindow::receive(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const auto& u : uris) {
    QUrl url(kit::Q(u));
    if (url.scheme() == "file") paths.push_back(kit::Utf8(url.toLocalFile()));
  }
  if (paths.empty()) return;
  if (!farSide->folder.Path.empty()) {
    copy(paths, farSide->folder, true);
    return;
  }
  // No folder is open on the far side yet, so the copy is left in ready. It reads side->folder
  // when it runs, not now, as the path is still empty here.
  fileSide* side = farSide.get();
  farSide->ready = [this, side, paths] { copy(paths, side->folder, true); };
}

void filesWindow::transfer(fileSide* from) {
  fileSide* target = other(from);
  auto paths = from->chosenPaths();
  if (paths.empty() || target->folder.Path.empty()) return;
  // The direction follows from the source: from the near side it is an upload, from the far side a
  // download.
  copy(paths, target->folder, from == nearSide.get());
}

void filesWindow::copy(const std::vector<std::string>& paths, const attended::Folder& into,
                       bool upload) {
  // Once the session is over no new copy starts. Otherwise the job is put in copies and its row in
  // the panel before begin(), so running() already counts it when the work starts.
  if (live.IsDone()) return;
  copies.push_back(std::make_shared<fileJob>(this, paths, into, upload));
  fileJob* j = copies.back().get();
  jobs->insertWidget(0, j->root);
  if (panel->isHidden()) panel->show();
  j->begin();
}

int filesWindow::running() const {
  int n = 0;
  for (const auto& j : copies) n += j->over ? 0 : 1;
  return n;
}

// Carries out a key on the active side and returns true if it was used. A false result lets
// keyPressEvent pass the key on to QWidget.
bool filesWindow::typedKey(QKeyEvent* e) {
  fileSide* a = active;
  bool shift = e->modifiers() & Qt::ShiftModifier;
  switch (e->key()) {
    case Qt::Key_F2:
      a->rename();
      return true;
    case Qt::Key_F5:
      a->reload();
      return true;
    case Qt::Key_Up:
      a->move(-1, shift);
      return true;
    case Qt::Key_Down:
      a->move(1, shift);
      return true;
    case Qt::Key_PageUp:
      a->move(-12, shift);
      return true;
    case Qt::Key_PageDown:
      a->move(12, shift);
      return true;
    case Qt::Key_Home:
      // Home and End move by the whole length of the list, which is enough to reach the end from
      // any row.
      a->move(-a->count(), shift);
      return true;
    case Qt::Key_End:
      a->move(a->count(), shift);
      return true;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
      activate(other(a));
      return true;
    case Qt::Key_Delete:
      a->remove();
      return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      a->openChosen();
      return true;
    case Qt::Key_Backspace:
      if (!a->folder.Parent.empty()) a->open(a->folder.Parent, true);
      return true;
    default:
      break;
  }
  if (e->matches(QKeySequence::SelectAll)) {
    a->chooseAll();
    return true;
  }
  QString t = e->text();
  // Plain typing jumps to a name. Text typed with Control or Meta held is left out, so that a
  // shortcut is not taken for a search.
  if (!t.isEmpty() && !(e->modifiers() & (Qt::ControlModifier | Qt::MetaModifier))) {
    a->jump(t);
    return true;
  }
  return false;
}

bool filesWindow::event(QEvent* e) {
  // Tab moves between the panes rather than the keyboard focus, except in a text field.
  if (e->type() == QEvent::KeyPress) {
    auto* k = static_cast<QKeyEvent*>(e);
    // This has to happen here, because QWidget::event uses Tab to move the focus before
    // keyPressEvent would see it. In a text field the usual Tab handling stays.
    if ((k->key() == Qt::Key_Tab || k->key() == Qt::Key_Backtab) &&
        !qobject_cast<QLineEdit*>(focusWidget())) {
      typedKey(k);
      return true;
    }
  }
  return QWidget::event(e);
}

void filesWindow::keyPressEvent(QKeyEvent* e) {
  // A key that a text field does not use travels up to this window. Without this test such a key
  // could act on the file list, where Delete removes and F2 renames.
  if (qobject_cast<QLineEdit*>(focusWidget())) {
    e->ignore();
    return;
  }
  if (!typedKey(e)) QWidget::keyPressEvent(e);
}

void filesWindow::requestClose() {
  if (running() == 0) {
    // confirmed_ must be set before close(), or closeEvent could ask again for transfers that are
    // still running. The same holds for the answer below, which comes later and so checks that the
    // window still exists.
    confirmed_ = true;
    close();
    return;
  }
  QPointer<filesWindow> self(this);
  kit::ShowConfirm(this, T("Stop the transfers?"),
                   T("A file that has arrived only in part continues where it stopped when you "
                     "copy it again."),
                   T("Stop"), T("Cancel"), [self](bool yes) {
                     if (!self || !yes) return;
                     self->confirmed_ = true;
                     self->close();
                   });
}

void filesWindow::closeEvent(QCloseEvent* e) {
  if (!confirmed_ && running() > 0) {
    // The close is refused for now and the question is asked instead. A yes calls close() again
    // with confirmed_ set, which passes this test.
    e->ignore();
    requestClose();
    return;
  }
  closing();
  QWidget::closeEvent(e);
}

// Runs on the UI thread when live ends. With transfers still counted as running the window stays
// open and the far side is told of the end; with none it closes without a question.
void filesWindow::end() {
  if (finished_) return;
  if (running() > 0) {
    farSide->ended();
    nearSide->refreshActions();
    return;
  }
  confirmed_ = true;
  close();
}

void filesWindow::dragEnterEvent(QDragEnterEvent* e) {
  if (e->mimeData()->hasUrls()) e->acceptProposedAction();
}

// A drop anywhere on the window goes through receive(), so it is an upload even when it lands on
// the near side.
void filesWindow::dropEvent(QDropEvent* e) {
  std::vector<std::string> uris;
  for (const auto& u : e->mimeData()->urls()) uris.push_back(kit::Utf8(u.toString()));
  receive(uris);
  e->acceptProposedAction();
}

namespace {
std::string describe(filesWindow* w, const attended::Entry& e) {
  if (e.Dir) return w->T("a folder");
  std::string loc = w->locale();
  return i18n::Isolate(loc, fileSize(e.Size, loc)) + "  ·  " +
         i18n::Isolate(loc, fileTime(e.Modified, loc));
}
}  // namespace

// Asks the user what to do about a name that exists already, and blocks until there is an answer
// or ctx ends. The dialog needs the UI thread, so call this from another thread. The bool says
// whether the choice holds for the remaining files; a cancelled wait gives "skip" and false.
std::pair<attended::Existing, bool> filesWindow::ask(const base::Context& ctx,
                                                     const attended::Entry& there,
                                                     const attended::Entry& incoming) {
  struct exchange {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::pair<attended::Existing, bool>> answer;
    std::function<void()> hide;  // the dialog's close action once built
  };
  // Shared ownership is needed because the dialog's callbacks can outlive this call, for example
  // when ctx ends while the dialog is still open.
  auto x = std::make_shared<exchange>();
  QPointer<filesWindow> self(this);
  kit::DoOnMain([self, x, ctx, there, incoming] {
    if (!self || ctx.IsDone()) return;
    filesWindow* w = self;
    auto* all = new QCheckBox(kit::Q(w->T("Do this for the remaining files too")));
    all->setObjectName("forAll");
    auto* text = new QLabel;
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setText(QString::fromUtf8("“") + oneLine(there.Name) + QString::fromUtf8("”\n") +
                  kit::Q(i18n::Fill(w->T("There: %s"), {describe(w, there)}) + "\n" +
                         i18n::Fill(w->T("New: %s"), {describe(w, incoming)})));
    auto answer = [x, all](const char* choice) {
      std::lock_guard<std::mutex> l(x->mu);
      if (x->hide) x->hide();
      // The first choice stands; a later call does not replace it.
      if (!x->answer) x->answer = std::make_pair(attended::Existing(choice), all->isChecked());
      x->cv.notify_all();
    };
    // The three buttons begin with empty actions. The real ones are set further down, after
    // x->hide is stored, so a click finds the means to close the dialog.
    auto* replace = kit::Button(w->T("Replace"), QIcon(), [] {});
    replace->setObjectName("replace");
    // A folder that is in the way cannot be replaced, which leaves keeping both or skipping.
    replace->setEnabled(!there.Dir);
    auto* both = kit::Button(
        w->T("Keep both"), QIcon(), [] {}, kit::Importance::High);
    both->setObjectName("both");
    auto* skip = kit::Button(w->T("Skip"), QIcon(), [] {});
    skip->setObjectName("skip");
    auto* grid = kit::Grid(3, {replace, both, skip});
    auto* content = kit::VBox({text, all, grid});
    content->setObjectName("conflict");
    // Return keeps both (the focused button), Escape skips.
    auto hide = kit::ShowDialog(w, w->T("This name exists already"), content, {}, QSize(460, 0),
                                [answer] { answer("skip"); });
    {
      std::lock_guard<std::mutex> l(x->mu);
      x->hide = hide;
    }
    kit::SetAction(replace, [answer] { answer("replace"); });
    kit::SetAction(both, [answer] { answer("both"); });
    kit::SetAction(skip, [answer] { answer("skip"); });
    both->setFocus();
    w->conflict = content;
    w->activateWindow();
  });
  // Wakes the wait below when ctx ends. Taking the mutex first keeps the signal from falling
  // between the test of the condition and the start of the wait, where it would be lost.
  auto stop = base::AfterFunc(ctx, [x] {
    std::lock_guard<std::mutex> l(x->mu);
    x->cv.notify_all();
  });
  std::unique_lock<std::mutex> l(x->mu);
  x->cv.wait(l, [&] { return x->answer.has_value() || ctx.IsDone(); });
  auto got = x->answer;
  l.unlock();
  (void)stop();
  // An answer counts even if ctx ended at the same moment. Without one, the code below closes the
  // dialog on the UI thread; hide is empty if the dialog was never built.
  if (got) return *got;
  kit::DoOnMain([x] {
    std::function<void()> hide;
    {
      std::lock_guard<std::mutex> l(x->mu);
      hide = x->hide;
    }
    if (hide) hide();
  });
  return {"skip", false};
}

void filesWindow::clearFinished() {
  std::vector<std::shared_ptr<fileJob>> keep;
  for (auto& j : copies) {
    if (j->over) {
      // Deleting the row widget also takes it out of the jobs layout. Unfinished jobs move to keep
      // in their old order, and the finished ones are released when copies is replaced.
      delete j->root;
    } else {
      keep.push_back(std::move(j));
    }
  }
  copies = std::move(keep);
  if (copies.empty()) panel->hide();
}

}  // namespace ui
