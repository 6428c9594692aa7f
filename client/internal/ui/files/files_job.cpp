// One transfer row of the file manager and the turn that lets one copy run at a time.
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <cstdio>

#include "client/internal/ui/files/files_window.h"
#include "client/internal/ui/app/state.h"
#include "client/internal/ui/look/widgets.h"

namespace ui {

namespace {

// Runs the copies of the file manager one at a time and shows each as a row. Starting a row takes
// a ticket on the UI thread and spawns a task, which waits for its turn, copies, gives the turn
// back and posts progress and result to the UI thread. Posts carry the row's run number, so those
// of an earlier attempt are dropped after a retry. A finished row offers another try and a list of
// the failed files, and reloads the receiving pane if it still shows the target folder.
constexpr int maxExplained = 100;

}  // namespace

// ---- the turn ----

uint64_t copyTurn::enter() {
  // Taking the ticket is separate from waiting for it, so the order of copies follows the order of
  // the calls here and not the order in which the tasks get to run.
  std::lock_guard<std::mutex> l(mu_);
  uint64_t ticket = next_++;
  line_.push_back(ticket);
  return ticket;
}

// Waits until the ticket is first in line and nobody holds the turn, and returns false if the
// context ends or the turn is closed before that. The ticket must come from enter and be used
// once, since it is looked up and erased here. A true result obliges the caller to call release.
bool copyTurn::acquire(const base::Context& ctx, uint64_t ticket) {
  std::unique_lock<std::mutex> l(mu_);
  // The wait cannot see a context end by itself, so this wakes it. Taking the mutex keeps the
  // wake-up from falling between a waiter's check and its sleep.
  auto stop = base::AfterFunc(ctx, [this] {
    std::lock_guard<std::mutex> g(mu_);
    cv_.notify_all();
  });
  cv_.wait(l, [&] { return closed_ || ctx.IsDone() || (!held_ && line_.front() == ticket); });
  bool got = !closed_ && !ctx.IsDone();
  // The ticket leaves the line whatever the outcome. With 5, 6 and 7 waiting and 6 cancelled, 7
  // comes directly after 5 instead of being stuck behind a ticket that nobody will use.
  line_.erase(std::find(line_.begin(), line_.end(), ticket));
  if (got) held_ = true;
  // The front of the line has changed, so the others must check again.
  cv_.notify_all();
  l.unlock();
  (void)stop();
  return got;
}

void copyTurn::release() {
  std::lock_guard<std::mutex> l(mu_);
  held_ = false;
  cv_.notify_all();
}

void copyTurn::close() {
  std::lock_guard<std::mutex> l(mu_);
  closed_ = true;
  cv_.notify_all();
}

// ---- a row ----

fileJob::fileJob(filesWindow* win, std::vector<std::string> p, attended::Folder in, bool up)
    : w(win), paths(std::move(p)), into(std::move(in)), upload(up) {
  std::string loc = w->locale();
  // Names are made one line (their own direction controls written out) before they are set
  // apart by the marks of the interface's direction, which must stay marks.
  auto isolated = [&](const std::string& name) {
    return i18n::Isolate(loc, kit::Utf8(oneLine(name)));
  };
  std::string heading = paths.size() == 1
                            ? isolated(baseName(paths.front()))
                            : i18n::Plural(w->state.ui.T, "%d items", (long long)paths.size());
  // The arrow points the way the line reads.
  heading += (i18n::RightToLeft(loc) ? "  ←  " : "  →  ") + isolated(into.Path);
  auto* t = new kit::ElidedLabel;
  t->setText(kit::Q(heading));
  QFont bold = t->font();
  bold.setBold(true);
  t->setFont(bold);
  title = t;
  title->setObjectName("jobTitle");
  bar = new QProgressBar;
  // The bar counts in thousandths, which keeps it smooth for long copies.
  bar->setRange(0, 1000);
  bar->setValue(0);
  bar->setTextVisible(false);
  bar->setMaximumHeight(6);
  auto* s = new kit::ElidedLabel;
  text = s;
  text->setObjectName("jobText");
  text->setText(kit::Q(w->T("Waiting…")));
  kit::Tint tint = kit::ThemeTint("foreground");
  stop = kit::Button(w->T("Cancel"), kit::ThemeIcon("cancel", tint), [this] { cancel(); });
  stop->setObjectName("jobCancel");
  retry = kit::Button(w->T("Try again"), kit::ThemeIcon("viewRefresh", tint), [this] { begin(); });
  retry->setObjectName("jobRetry");
  detail = kit::Button(w->T("Details"), kit::ThemeIcon("info", tint), [this] { explain(); });
  detail->setObjectName("jobDetails");
  retry->hide();
  detail->hide();

  root = new QWidget;
  root->setObjectName("fileJob");
  auto* l = new QHBoxLayout(root);
  l->setContentsMargins(0, 0, 0, 0);
  auto* dir = new iconMark(kit::ThemeIcon(upload ? "upload" : "download", tint), 20);
  dir->setObjectName("jobDirection");
  l->addWidget(dir, 0, Qt::AlignVCenter);
  auto* mid = new QWidget;
  auto* g = new QGridLayout(mid);
  g->setContentsMargins(0, 0, 0, 0);
  g->addWidget(title, 0, 0);
  g->addWidget(text, 0, 1);
  g->addWidget(bar, 1, 0, 1, 2);
  g->setColumnStretch(0, 1);
  g->setColumnStretch(1, 1);
  l->addWidget(mid, 1);
  l->addWidget(detail, 0, Qt::AlignVCenter);
  l->addWidget(retry, 0, Qt::AlignVCenter);
  l->addWidget(stop, 0, Qt::AlignVCenter);
}

// Starts the first attempt and also each retry, so it resets what the last one left: failures,
// pace, buttons and text. After the session's end it does nothing.
void fileJob::begin() {
  if (w->live.IsDone()) return;
  auto [ctx, end] = base::WithCancel(w->live);
  cancel = end;
  over = false;
  begun = true;
  failed.clear();
  pace = attended::CopyPace();
  retry->hide();
  detail->hide();
  stop->show();
  text->setText(kit::Q(w->T("Waiting…")));
  kit::SetImportance(text, kit::Importance::Medium);
  // A late post of run 1 finds run 2 here after a retry and is ignored.
  uint64_t run = ++run_;
  std::weak_ptr<fileJob> self = weak_from_this();
  QPointer<filesWindow> win(w);
  filesWindow* window = w;
  std::shared_ptr<fileCopier> remote = w->remote;
  bool up = upload;
  auto list = paths;
  std::string target = into.Path;
  uint64_t ticket = w->turn.enter();
  w->spawn([self, win, window, remote, ctx, end, up, list, target, run, ticket] {
    attended::CopyProgress result;
    base::Error err;
    bool mine = window->turn.acquire(ctx, ticket);
    // The context may end between getting the turn and this check; the turn is then handed on at
    // once, or the rows behind would wait for good.
    if (mine && (ctx.IsDone() || window->live.IsDone())) {
      // The session ended while this row waited: it never started.
      window->turn.release();
      mine = false;
    }
    if (mine) {
      attended::CopyOptions o;
      o.Exists = [window](const base::Context& c, const attended::Entry& there,
                          const attended::Entry& incoming) {
        return window->ask(c, there, incoming);
      };
      o.Progress = [self, win, run](const attended::CopyProgress& p) {
        // The time is taken when the progress is made, not when the UI thread gets to it, so a
        // busy window does not distort the speed.
        base::TimePoint at = base::SteadyClock::now();
        kit::DoOnMain([self, win, run, p, at] {
          auto j = self.lock();
          if (win && j && j->run_ == run) j->show(p, at);
        });
      };
      auto r = up ? remote->Upload(ctx, list, target, o) : remote->Download(ctx, list, target, o);
      // Released before the result is posted, so the next row can start without waiting for the UI
      // thread.
      window->turn.release();
      result = std::move(r.value);
      err = r.err;
    } else {
      // A row that never got its turn still goes through finish, with the error of a cancelled
      // copy.
      err = base::ErrCanceled;
    }
    kit::DoOnMain([self, win, run, result, err] {
      auto j = self.lock();
      if (win && j && j->run_ == run) j->finish(result, err);
    });
    end();
  });
}

void fileJob::show(const attended::CopyProgress& p, base::TimePoint at) {
  // Progress arriving after the result must not overwrite the final text.
  if (over) return;
  auto [speed, remaining] = pace.Add(p, at);
  // 300 of 1200 bytes set the bar to 250 of 1000. With a total of zero the bar stays where it is,
  // which avoids dividing by zero.
  if (p.AllBytes > 0) bar->setValue(int(1000.0 * double(p.Bytes) / double(p.AllBytes)));
  // Whole phrases, each set apart, so a right-to-left line keeps them in reading order.
  std::string loc = w->locale();
  std::vector<std::string> parts;
  if (p.AllFiles > 1) {
    parts.push_back(i18n::Fill(w->T("%d / %d files"), {(long long)p.Files, (long long)p.AllFiles}));
  }
  parts.push_back(i18n::Fill(w->T("%s / %s"), {i18n::Isolate(loc, fileSize(p.Bytes, loc)),
                                               i18n::Isolate(loc, fileSize(p.AllBytes, loc))}));
  if (speed > 0) {
    parts.push_back(i18n::Fill(w->T("%s/s"), {fileSize(int64_t(speed), loc)}));
    parts.push_back(timeLeft(w->state.ui.T, remaining));
  }
  std::string t;
  for (const auto& s : parts) t += (t.empty() ? "" : "  ·  ") + i18n::Isolate(loc, s);
  text->setText(kit::Q(t));
}

// An error that stopped the copy takes precedence over single failed files, and those over
// success.
void fileJob::finish(const attended::CopyProgress& p, const base::Error& err) {
  over = true;
  failed = p.Failed;
  stop->hide();
  bool liveNow = !w->live.IsDone();
  std::string loc = w->locale();
  if (err) {
    text->setText(kit::Q(fileProblemText(w->state.ui.T, err)));
    kit::SetImportance(text, kit::Importance::Danger);
  } else if (!failed.empty()) {
    text->setText(kit::Q(
        i18n::Plural(w->state.ui.T, "%d files could not be copied", (long long)failed.size())));
    kit::SetImportance(text, kit::Importance::Danger);
  } else {
    // Fills the bar even if progress never moved it, as with a copy of zero bytes.
    bar->setValue(1000);
    std::string t = w->T("Done") + "  ·  " + i18n::Isolate(loc, fileSize(p.Bytes, loc));
    if (p.Skipped > 0) {
      t += "  ·  " + i18n::Isolate(loc, i18n::Fill(w->T("%d skipped"), {(long long)p.Skipped}));
    }
    text->setText(kit::Q(t));
    kit::SetImportance(text, kit::Importance::Success);
  }
  // Without a live session begin would return at once, so the button is not offered.
  if ((err || !failed.empty()) && liveNow) retry->show();
  // Independent of the error: a copy that was stopped may also have files that failed before.
  if (!failed.empty()) detail->show();
  // An upload changed the far folder, which can be listed only while the session lives; a download
  // changed the near one, which needs no session.
  if (upload) {
    if (liveNow && w->farSide->folder.Path == into.Path) w->farSide->reload();
  } else if (w->nearSide->folder.Path == into.Path) {
    w->nearSide->reload();
  }
}

void fileJob::explain() {
  auto* box = new QWidget;
  auto* l = new QVBoxLayout(box);
  int n = 0;
  for (const auto& f : failed) {
    // The check comes before a row is added, so exactly 100 failures show no ellipsis and 101 show
    // 100 rows followed by it.
    if (n == maxExplained) {
      l->addWidget(kit::Label("…"));
      break;
    }
    auto* row = new QLabel;
    // A file name may contain tags, which must appear as typed.
    row->setTextFormat(Qt::PlainText);
    row->setWordWrap(true);
    row->setText(oneLine(f.Name) + "\n" + kit::Q(fileProblemText(w->state.ui.T, f.Err)));
    row->setObjectName("failure");
    l->addWidget(row);
    n++;
  }
  l->addStretch(1);
  auto* scroll = kit::VScroll(box);
  scroll->setObjectName("failures");
  auto* close = kit::Button(w->T("Close"), QIcon(), [] {});
  close->setObjectName("dismiss");
  // Escape closes the list as its button does.
  auto closer = std::make_shared<std::function<void()>>();
  auto hide = kit::ShowDialog(w, w->T("Not copied"), scroll, {close}, QSize(520, 380), [closer] {
    if (*closer) (*closer)();
  });
  *closer = hide;
  kit::SetAction(close, hide);
  close->setFocus();
}

}  // namespace ui
