// The file manager: a window with two panes, this computer on the left and the remote
// computer on the right, and a transfers panel under them with one row per copy.
//
// files_window.cpp: the window (keys, drops, copies between the panes, the conflict question,
// closing, the session's end), ownFiles and the texts and formats every part shows.
// files_side.cpp: one pane (listing, sorting, choosing, changes, the list's model and rows).
// files_job.cpp: one transfer row and the turn that lets one copy run at a time.
//
// Threads: every field is used on the UI thread. Storage calls run on tasks the window owns
// and joins; their results come back through kit::DoOnMain and are dropped once the window or
// the listing that asked is gone.
#pragma once

#include <QAbstractListModel>
#include <QListView>
#include <QPixmap>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/attended/extras/files.h"
#include "agent/attended/extras/store.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/text.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/ui/kit/kit.h"

class QLabel;
class QLineEdit;
class QMenu;
class QProgressBar;
class QPushButton;
class QSplitter;
class QVBoxLayout;

namespace ui {

struct appState;
class screenView;
class filesWindow;

// ---- texts and formats (any thread) ----

std::string fileProblemText(const i18n::T& T, const base::Error& err);
std::string fileSize(int64_t bytes, std::string_view locale);
std::string fileTime(int64_t unixMilli, std::string_view locale);
// The theme icon name of an entry.
std::string fileIcon(const attended::Entry& e);
std::string baseName(std::string_view path);
std::string timeLeft(const i18n::T& T, base::Duration d);
std::string placeName(const i18n::T& T, std::string_view kind, std::string_view path);
std::string placeIcon(std::string_view kind);
// A name from a listing as one line of plain text: invalid UTF-8 replaced, line breaks and
// other control characters shown as blanks, direction controls written out ("\u202e").
QString oneLine(std::string_view text);

// ---- storages ----

// What the window needs of the remote computer's files.
class fileCopier : public attended::Storage {
 public:
  virtual base::Result<attended::CopyProgress> Download(const base::Context& ctx,
                                                        const std::vector<std::string>& paths,
                                                        const std::string& into,
                                                        const attended::CopyOptions& o) = 0;
  virtual base::Result<attended::CopyProgress> Upload(const base::Context& ctx,
                                                      const std::vector<std::string>& paths,
                                                      const std::string& into,
                                                      const attended::CopyOptions& o) = 0;
};

// The session's file client as a fileCopier.
class sessionFiles final : public fileCopier {
 public:
  explicit sessionFiles(attended::Files f) : f_(std::move(f)) {}
  base::Result<attended::Folder> List(const base::Context& c, const std::string& p) override {
    return f_.List(c, p);
  }
  base::Error MakeFolder(const base::Context& c, const std::string& p,
                         const std::string& n) override {
    return f_.MakeFolder(c, p, n);
  }
  base::Result<std::vector<attended::Place>> Places(const base::Context& c) override {
    return f_.Places(c);
  }
  base::Error Remove(const base::Context& c, const std::string& p) override {
    return f_.Remove(c, p);
  }
  base::Error Rename(const base::Context& c, const std::string& p, const std::string& n) override {
    return f_.Rename(c, p, n);
  }
  base::Result<attended::CopyProgress> Download(const base::Context& c,
                                                const std::vector<std::string>& paths,
                                                const std::string& into,
                                                const attended::CopyOptions& o) override {
    return f_.Download(c, paths, into, o);
  }
  base::Result<attended::CopyProgress> Upload(const base::Context& c,
                                              const std::vector<std::string>& paths,
                                              const std::string& into,
                                              const attended::CopyOptions& o) override {
    return f_.Upload(c, paths, into, o);
  }

 private:
  attended::Files f_;
};

// This computer's storage: LocalFiles with its own places.
class ownFiles final : public attended::Storage {
 public:
  base::Result<attended::Folder> List(const base::Context& c, const std::string& p) override {
    return local_.List(c, p);
  }
  base::Error MakeFolder(const base::Context& c, const std::string& p,
                         const std::string& n) override {
    return local_.MakeFolder(c, p, n);
  }
  // The local places; only Downloads (its path resolved) in a sandboxed application.
  base::Result<std::vector<attended::Place>> Places(const base::Context& c) override;
  base::Error Remove(const base::Context& c, const std::string& p) override {
    return local_.Remove(c, p);
  }
  base::Error Rename(const base::Context& c, const std::string& p, const std::string& n) override {
    return local_.Rename(c, p, n);
  }

 private:
  attended::LocalFiles local_;
};

// The process-wide slot the system's folder chooser reports to (orvuFolderChosen).
void setFolderChosenHandler(std::function<void(const std::string&)> f);
void orvuFolderChosen(const std::string& path);
// Shows the system's folder chooser without blocking (folders only).
void orvuChooseFolder(QWidget* parent);

// ---- the pane ----

enum fileOrder { byName = 0, bySize = 1, byChanged = 2 };

// The three columns of the heads and of every row.
class fileColumns : public kit::Layout {
 public:
  struct widths {
    int name, size, changed;
  };
  static widths of(int width);
  QSize minimum(const std::vector<Item>& items) const override;
  void place(QSize size, const std::vector<Item>& items, std::vector<QRect>& out) const override;
};

class fileSide;

// The list's model: one row per shown entry.
class fileModel final : public QAbstractListModel {
 public:
  explicit fileModel(fileSide* side) : side_(side) {}
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  void reset() {
    beginResetModel();
    endResetModel();
  }
  void repaint();

 private:
  fileSide* side_;
};

// Paints one row: background, icon, name, size and time.
class fileRowDelegate final : public QStyledItemDelegate {
 public:
  explicit fileRowDelegate(fileSide* side) : side_(side) {}
  void paint(QPainter* p, const QStyleOptionViewItem& o, const QModelIndex& i) const override;
  QSize sizeHint(const QStyleOptionViewItem& o, const QModelIndex& i) const override;
  // Rows painted since the last reset (the benchmark reads it).
  mutable std::atomic<int64_t> painted{0};

 private:
  // The row icons, drawn once for each name, tint and pixel ratio (an icon draws its SVG
  // document anew every time).
  const QPixmap& rowIcon(const std::string& name, const QColor& tint, qreal ratio) const;
  mutable std::unordered_map<std::string, QPixmap> icons_;
  fileSide* side_;
};

// The list widget: rows over the background (fileGround's clicks).
class fileList final : public QListView {
 public:
  explicit fileList(fileSide* side);

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  fileSide* side_;
  int pressed_ = -1;
  bool dragging_ = false;
  QPoint start_;
};

class fileSide {
 public:
  fileSide(filesWindow* w, std::string title, attended::Storage* storage, bool far);
  ~fileSide();

  // ---- record ----
  filesWindow* w;
  std::string title;
  attended::Storage* storage;
  bool far;
  attended::Folder folder;
  std::vector<uint32_t> ranks;  // each entry's place in the collator's order of names
  std::vector<uint32_t> shown;  // indexes into folder.Entries in display order
  std::unordered_set<std::string> chosen;
  int cursor = -1, anchor = -1;
  fileOrder order = byName;
  bool down = false, hidden = false;
  std::vector<std::string> back;
  base::CancelFunc stop;
  std::function<void()> ready;
  std::string typed;
  base::TimePoint typedAt{};
  bool isEnded = false;
  QPointer<QPushButton> places, upward, earlier, actions, copy;
  QPointer<QLineEdit> path;
  QPointer<QPushButton> heads[3];
  QPointer<fileList> list;
  QPointer<QLabel> status, heading;
  QPointer<kit::Rect> frame;
  QPointer<QWidget> root;
  fileModel* model = nullptr;
  fileRowDelegate* rows = nullptr;

  const attended::Entry& entry(int shownIndex) const { return folder.Entries[shown[shownIndex]]; }
  int count() const { return int(shown.size()); }

  // ---- operations ----
  void start(const std::string& kind);
  void open(const std::string& path, bool remember);
  void up();
  void goBack();
  void reload();
  void arrange();
  void place();  // shows shown: the choice kept within it, the list reset
  void sortBy(fileOrder o);
  void refreshHeads();
  void refreshActions();
  void refreshList();
  void busy();
  void fail(const base::Error& err);
  void ended();
  void showPlaces();
  QMenu* menu();
  void choose(int index, Qt::KeyboardModifiers mods);
  void chooseAll();
  // shift: whether Shift is held now (by default the toolkit's current modifiers).
  void move(int count, std::optional<bool> shift = std::nullopt);
  void jump(const QString& character);
  std::vector<std::string> chosenPaths() const;
  std::string chosenFolder() const;
  void openChosen();
  void change(std::function<base::Error(const base::Context&)> operation);
  void askName(const std::string& title, const std::string& initial,
               std::function<void(const std::string&)> next);
  void makeFolder();
  void rename();
  void remove();
  bool contains(QPoint windowPos) const;
  // Clicks on the background of the list.
  void ground(bool secondary, QPoint globalPos);
  // A row was pressed (or the background): the pane becomes active, the path field loses
  // the keyboard focus.
  void touched();
  void setStroke(bool on);
  bool isActive() const;
  std::string T(std::string_view english) const;

 private:
  uint64_t listing_ = 0;  // the newest listing's number
};

// ---- transfers ----

// The right to run a copy: one holder at a time, waiting rows served in the order in which
// they began waiting; a waiter whose context ends leaves the line at once.
class copyTurn {
 public:
  // Takes a place in the line (on the UI thread, so rows wait in the order they began).
  uint64_t enter();
  // Waits for the turn of a place; false, and the place is given up, once ctx ended first.
  bool acquire(const base::Context& ctx, uint64_t ticket);
  void release();
  // No place gets the turn any more (the window is closing): a waiting row never starts,
  // whichever row is cancelled first.
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<uint64_t> line_;
  uint64_t next_ = 0;
  bool held_ = false, closed_ = false;
};

class fileJob : public std::enable_shared_from_this<fileJob> {
 public:
  fileJob(filesWindow* w, std::vector<std::string> paths, attended::Folder into, bool upload);

  filesWindow* w;
  std::vector<std::string> paths;
  attended::Folder into;
  bool upload;
  bool over = false;
  bool begun = false;
  std::vector<attended::CopyFailure> failed;
  attended::CopyPace pace;
  base::CancelFunc cancel = [] {};
  QPointer<QProgressBar> bar;
  QPointer<QLabel> text, title;
  QPointer<QPushButton> stop, retry, detail;
  QPointer<QWidget> root;

  void begin();
  void show(const attended::CopyProgress& p, base::TimePoint at);
  void finish(const attended::CopyProgress& p, const base::Error& err);
  void explain();

 private:
  uint64_t run_ = 0;
};

// ---- the window ----

struct filesWindowOptions {
  base::Clock* clock = nullptr;  // type-to-find's clock; none: the system clock
};

class filesWindow final : public QWidget {
 public:
  using options = filesWindowOptions;
  filesWindow(appState& s, base::Context live, std::shared_ptr<fileCopier> remote,
              const std::string& label, options o = {});
  ~filesWindow() override;

  appState& state;
  base::Context live;
  std::shared_ptr<fileCopier> remote;
  std::unique_ptr<fileSide> nearSide, farSide;
  fileSide* active = nullptr;
  QPointer<QVBoxLayout> jobs;
  QPointer<QWidget> panel;
  QPointer<QSplitter> split;
  copyTurn turn;
  std::vector<std::shared_ptr<fileJob>> copies;
  std::function<void()> closed;
  // Whether the current conflict dialog is open (tests and the benchmark read it).
  QPointer<QWidget> conflict;

  void receive(const std::vector<std::string>& uris);
  void transfer(fileSide* from);
  void copy(const std::vector<std::string>& paths, const attended::Folder& into, bool upload);
  void activate(fileSide* side);
  bool typedKey(QKeyEvent* e);
  int running() const;
  void requestClose();
  void end();
  std::pair<attended::Existing, bool> ask(const base::Context& ctx, const attended::Entry& there,
                                          const attended::Entry& incoming);
  void clearFinished();
  fileSide* other(const fileSide* s) const {
    return s == nearSide.get() ? farSide.get() : nearSide.get();
  }
  std::string T(std::string_view english) const;
  std::string locale() const;
  base::Clock& clock() { return *clock_; }
  // Runs f on a task the window owns (joined when the window goes).
  void spawn(std::function<void()> f);
  // The window's own context: ends when the window closes.
  const base::Context& own() const { return own_; }
  // This computer's storage, owned by the window (the left pane's).
  std::unique_ptr<attended::Storage> ownStorage;

 protected:
  bool event(QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dropEvent(QDropEvent* e) override;

 private:
  void closing();
  base::Clock* clock_;
  base::Context own_;
  base::CancelFunc endOwn_;
  base::StopFunc watch_;
  bool confirmed_ = false, finished_ = false;
  struct task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<task> tasks_;
};

// Builds the window, starts both panes loading; does not show it.
filesWindow* newFilesWindow(appState& s, base::Context live, std::shared_ptr<fileCopier> remote,
                            const std::string& label, filesWindowOptions o = {});

// Attaches the file manager to a new screen view (its hooks only).
void attachFilesPart(screenView& v);

}  // namespace ui
