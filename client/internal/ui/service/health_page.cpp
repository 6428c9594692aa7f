// The full mode's status page: the health of this computer as a remote-access host.
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextOption>

#include "client/internal/config/config.h"
#include "client/internal/ui/account/account_work.h"
#include "client/internal/ui/look/glass.h"
#include "client/internal/ui/service/health_page.h"
#include "client/internal/ui/service/service_start.h"
#include "client/internal/ui/app/run.h"
#include "client/internal/ui/look/widgets.h"

namespace ui {

// Shows the health of the background service and its relay, and offers to start the service, copy
// a report or read again. A worker collects a snapshot, onMain() carries it to the interface
// thread, and apply() writes it into the widgets. A shared healthView ties these steps together,
// and its context, cancelled when the page is left, stops further reads and drops late results.
// Starting the service records its outcome first and then refreshes, so the new snapshot can
// include it. Any error maps to the single code AGENT-ERR, and no error to an empty one.
std::string healthErrorCode(const base::Error& err) { return err ? "AGENT-ERR" : ""; }

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kFirstRead = 200ms;
constexpr base::Duration kEvery = 8s;

// Shared by the page's callbacks and its background tasks, so it can outlive the widgets. The
// QPointers turn null when Qt deletes a widget, which is why they are tested before use. Widgets
// are touched on the interface thread only; workers use w, ctx and version.
struct healthView {
  appState* s = nullptr;
  std::shared_ptr<osWork> w;
  base::Context ctx;
  std::string version;
  QPointer<QLabel> summary, service, relay, versionLine, copyNote, errorLine, actionLine;
  QPointer<QPushButton> start, copy, refresh;
  QPointer<QPlainTextEdit> details;
};

// Sets text and importance together, so that a line does not keep the colour of an earlier state.
void setLine(QLabel* l, const std::string& text, kit::Importance i) {
  if (!l) return;
  l->setText(kit::Q(text));
  kit::SetImportance(l, i);
}

// Must run on the interface thread. It rewrites the lines from the snapshot alone, so it can be
// called again and again in any state.
void apply(healthView& v, const health::Snapshot& snap) {
  appState& s = *v.s;
  using I = kit::Importance;
  setLine(v.versionLine, s.ui.HealthVersion(snap.AppVersion), kit::ImportanceOf(v.versionLine));
  if (v.service)
    v.service->setText(kit::Q(s.ui.HealthAgentState(snap.AgentState, snap.AgentDetail)));
  if (v.relay) v.relay->setText(kit::Q(s.ui.HealthRelayState(snap.RelayState, snap.RelayDetail)));

  std::string error, summary;
  I errorI, summaryI;
  // The order of the cases matters: a recorded error wins over the running states, and a security
  // block with a support code wins over a plain error. A block without a code falls through to the
  // plain error.
  if (!snap.LastError.empty() && snap.SecurityBlocked && !snap.SupportCode.empty()) {
    error = summary = s.ui.HealthSecurityBlocked(snap.SupportCode);
    errorI = summaryI = I::Danger;
  } else if (!snap.LastError.empty()) {
    // The message itself stays in the diagnostic report; the page shows its code.
    error = std::string(s.ui.T.S("Last error"));
    // With the code AGENT-ERR the line reads "Last error · AGENT-ERR"; without a code it is the
    // bare label.
    if (!snap.LastErrorCode.empty()) error += " · " + snap.LastErrorCode;
    summary = error;
    errorI = summaryI = I::Danger;
  } else if (snap.AgentState == "running" && snap.RelayState == "connected") {
    error = std::string(s.ui.T.S("No errors recorded."));
    summary = std::string(s.ui.T.S("Background service and relay are healthy."));
    errorI = summaryI = I::Success;
  } else if (snap.AgentState == "running") {
    // For example, a running agent whose relay is still connecting has no error, but the summary
    // is a warning until the relay state is "connected".
    error = std::string(s.ui.T.S("No errors recorded."));
    summary = std::string(s.ui.T.S("Agent is running — waiting for relay connection."));
    errorI = I::Medium;
    summaryI = I::Warning;
  } else {
    error = std::string(s.ui.T.S("No errors recorded."));
    summary = std::string(s.ui.T.S("Action required — start the background service below."));
    errorI = I::Low;
    summaryI = I::Warning;
  }
  setLine(v.errorLine, error, errorI);
  setLine(v.summary, summary, summaryI);
  setLine(v.actionLine,
          s.ui.HealthLastAction(snap.LastAction, health::FormatTimestamp(snap.LastActionAt)),
          I::Low);
  if (v.details) {
    v.details->setPlainText(kit::Q(snap.ServiceSCQuery.empty()
                                       ? std::string(s.ui.T.S("(not applicable on this platform)"))
                                       : snap.ServiceSCQuery));
  }
  // From here on the start button is settled: hidden while the agent runs, shown when it is
  // stopped and has a config, and hidden again when there is no config to start with.
  if (!v.start) return;
  if (snap.AgentState == "running") {
    v.start->hide();
    return;
  }
  if (config::AgentConfigExists()) {
    v.start->show();
    return;
  }
  v.start->hide();
  // Without a config the summary written above is replaced, even if it told of an error; the error
  // line keeps that. The hint depends on the session: someone already signed in is told that the
  // config is missing, anyone else to sign in first.
  bool signedIn = s.authenticated || hasPersistedSession(&s.desktop);
  setLine(v.summary,
          std::string(signedIn ? s.ui.T.S("Agent config not found — sign in (or tap Sign in in the "
                                          "header), then try again.")
                               : s.ui.T.S("Sign in first — the background service needs your "
                                          "account before it can start.")),
          I::Warning);
}

// Collecting may be slow, so it runs on a worker, with the button disabled to keep clicks from
// piling up. The task holds the shared view, which therefore lasts until the result is in.
void refresh(const std::shared_ptr<healthView>& v) {
  if (v->ctx.IsDone()) return;
  if (v->refresh) v->refresh->setEnabled(false);
  appState& s = *v->s;
  work(s).start([v](const base::Context&) {
    health::Snapshot snap = v->w->collect(v->version);
    onMain(*v->s, [v, snap](appState&) {
      // Tested again, because the page may have been left while the snapshot was being collected.
      if (v->ctx.IsDone()) return;
      apply(*v, snap);
      if (v->refresh) v->refresh->setEnabled(true);
    });
  });
}

// Runs on the interface thread from the button's click. The button stays disabled until the start
// has ended, so a second click cannot begin another one.
void startService(const std::shared_ptr<healthView>& v) {
  appState& s = *v->s;
  if (v->start) {
    v->start->setEnabled(false);
    v->start->setText(kit::Q(s.ui.T.S("Starting…")));
  }
  health::RecordAction("Start background service");
  setLine(v->summary,
          std::string(s.ui.T.S("Starting background agent — please wait up to 20 seconds…")),
          kit::Importance::Medium);
  startAgentFromUI(s, [v](base::Error err) {
    appState& s = *v->s;
    // A start still running when the page is left completes anyway.
    if (v->start) {
      v->start->setEnabled(true);
      v->start->setText(kit::Q(s.ui.T.S("Start background service")));
    }
    // Both outcomes are recorded before the refresh below. They also update the shared state,
    // which other parts of the interface can read even if this page is gone.
    if (err) {
      health::RecordError(healthErrorCode(err), err.Message());
      s.agentStartError = err.Message();
      showAgentStartFailedDialog(s, err);
    } else {
      health::RecordAction("Background service started");
      s.agentStartError.clear();
      s.agentRunning = true;
    }
    // Does nothing once the page has been left, since refresh() tests the context first.
    refresh(v);
  });
}

QLabel* subheading(const std::string& text) {
  return kit::Label(text, {.bold = true, .size = "subHeadingText"});
}

// Returns the label it was given, so that a label can be made, named and stored in one expression.
QLabel* named(QLabel* l, const char* name) {
  l->setObjectName(name);
  return l;
}

}  // namespace

page buildHealthView(appState& s) {
  auto v = std::make_shared<healthView>();
  v->s = &s;
  v->w = s.osWork;
  // osw() is called for its effect of filling s.osWork, which is then read again.
  if (!v->w) {
    osw(s);
    v->w = s.osWork;
  }
  auto [ctx, cancel] = base::WithCancel(work(s).life);
  v->ctx = ctx;
  v->version = s.version.empty() ? config::Version() : s.version;
  using I = kit::Importance;

  QLabel* heading = named(glassHeading(s.tr("Status"), "headingText"), "heading");
  v->summary = named(kit::Label(std::string(s.ui.T.S("ORVU ZEDUVOR loading…")), {.wrap = true}),
                     "healthSummary");
  v->service = named(kit::Label("", {.wrap = true}), "healthService");
  v->relay = named(kit::Label("", {.wrap = true}), "healthRelay");
  v->versionLine = named(kit::Label(""), "healthVersion");
  auto icon = [&s](const char* name) { return s.app->CurrentTheme()->Icon(name); };
  // The buttons hold the view weakly. What keeps it alive while the page is open is the 8 s task
  // below, which owns a strong reference; once the context ends and the tasks finish, the view is
  // freed and a late click finds nothing.
  std::weak_ptr<healthView> weak = v;
  v->start = kit::Button(
      std::string(s.ui.T.S("Start background service")), icon("mediaPlay"),
      [weak] {
        if (auto v = weak.lock()) startService(v);
      },
      I::High);
  v->start->setObjectName("healthStart");
  v->copy =
      kit::Button(std::string(s.ui.T.S("Copy diagnostic report")), icon("contentCopy"), [weak] {
        auto v = weak.lock();
        if (!v) return;
        appState& s = *v->s;
        QString text = kit::Q(v->w->report(v->version));
        // A copy function set in the work record takes the place of the system clipboard.
        if (v->w->copy) {
          v->w->copy(text);
        } else if (QClipboard* c = QApplication::clipboard()) {
          c->setText(text);
        }
        if (v->copyNote) v->copyNote->setText(kit::Q(s.ui.DiagnosticCopied()));
        health::RecordAction("Copy diagnostic report");
      });
  v->copy->setObjectName("healthCopy");
  v->refresh = kit::Button(std::string(s.ui.T.S("Refresh")), icon("viewRefresh"), [weak] {
    if (auto v = weak.lock()) refresh(v);
  });
  v->refresh->setObjectName("healthRefresh");
  v->copyNote = named(kit::Label("", {.importance = I::Low, .wrap = true}), "healthCopyNote");
  v->errorLine = named(kit::Label("", {.wrap = true}), "healthError");
  v->actionLine = named(kit::Label("", {.importance = I::Low, .wrap = true}), "healthAction");
  v->details = new QPlainTextEdit;
  v->details->setObjectName("healthDetails");
  v->details->setEnabled(false);
  v->details->setReadOnly(true);
  v->details->setWordWrapMode(QTextOption::WordWrap);
  // Room for four lines of text plus the document's margin and the frame, above and below. With a
  // line spacing of 16, a margin of 4 and a frame of 1 that is 64 + 8 + 2 = 74 pixels. Longer text
  // scrolls.
  int rows = v->details->fontMetrics().lineSpacing() * 4 +
             static_cast<int>(v->details->document()->documentMargin() * 2) +
             v->details->frameWidth() * 2;
  v->details->setFixedHeight(rows);
  // Lets the box shrink with a narrow page instead of forcing its width on it.
  v->details->setMinimumWidth(0);

  QWidget* diagnostics =
      kit::VBox({subheading(std::string(s.ui.T.S("Last error"))), v->errorLine,
                 subheading(std::string(s.ui.T.S("Last action"))), v->actionLine,
                 subheading(std::string(s.ui.T.S("Service details (sc query)"))), v->details});
  kit::Scroll* buttons = kit::HScroll(kit::HBox({v->start, v->copy, v->refresh}));
  buttons->widget()->setAutoFillBackground(false);
  QWidget* box = kit::VBox({heading, v->summary, separator(), v->service, v->relay, v->versionLine,
                            buttons, v->copyNote, accordion(s.tr("Diagnostics"), diagnostics)});
  skinned p = glassPage(s.app, box, 508, false);
  p.object->setObjectName("healthPage");
  s.refreshBrand = p.refresh;

  // The first read after 200 ms, then one every 8 s until the page is left.
  base::Clock* clock = v->w->clock;
  work(s).start([v, clock](const base::Context&) {
    // A true result means that the context ended during the wait, so no read is made.
    if (clock->Sleep(v->ctx, kFirstRead)) return;
    onMain(*v->s, [v](appState&) {
      if (!v->ctx.IsDone()) refresh(v);
    });
  });
  work(s).start([v, clock](const base::Context&) {
    // The reads follow a fixed timetable, and collecting happens on this same task, so two of its
    // reads cannot overlap.
    base::TimePoint next = clock->Now() + kEvery;
    while (!clock->SleepUntil(v->ctx, next) && !v->ctx.IsDone()) {
      // Skips the times missed during a slow read. If the read at 8 s lasts until 19 s, the one
      // due at 16 s is made at once, and next moves past 19 to 24 s, so missed reads do not follow
      // in a burst.
      base::TimePoint now = clock->Now();
      while (next <= now) next += kEvery;
      health::Snapshot snap = v->w->collect(v->version);
      // Applies the snapshot directly and not through refresh(), so the button does not flicker
      // every 8 s.
      onMain(*v->s, [v, snap](appState&) {
        if (!v->ctx.IsDone()) apply(*v, snap);
      });
    }
  });
  // Calling cancel ends both tasks and makes queued results do nothing; deleting the widget alone
  // would leave the 8 s loop running.
  return {p.object, cancel};
}

}  // namespace ui
