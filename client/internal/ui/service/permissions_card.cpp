// The device page's card "Incoming access": what the background service executable needs so
// that other devices can reach this computer, with the one action that helps for each item.
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QStyle>

#include "client/internal/config/config.h"
#include "client/internal/ui/account/account_work.h"
#include "client/internal/ui/account/signin.h"
#include "client/internal/ui/look/glass.h"
#include "client/internal/ui/service/permissions_card.h"
#include "client/internal/ui/service/service_start.h"
#include "client/internal/ui/app/run.h"
#include "client/internal/ui/look/widgets.h"

namespace ui {

// Known identifiers get the card's own translated wording, whatever name the report carries: an
// item "screen" named "Screen Recording" is shown as "Screen capture". Other identifiers keep the
// report's name.
std::string permissionName(appState& s, const permissions::Item& item) {
  if (item.ID == "agent") return s.tr("Background service");
  if (item.ID == "input") return s.tr("Keyboard and mouse");
  if (item.ID == "screen") return s.tr("Screen capture");
  if (item.ID == "accessibility") return s.tr("Accessibility");
  return item.Name;
}

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kEvery = 5s;

// Shared by the UI thread and the worker tasks. Workers use only s, w and ctx, which are set while
// the card is built; the last report, the render state and the widgets are touched on the UI
// thread alone.
struct card {
  appState* s = nullptr;
  std::shared_ptr<osWork> w;
  base::Context ctx;
  permissions::Report last;
  bool rendered = false;
  int renders = 0;
  // Guarded pointers, because a task can hold the card after Qt has deleted the page's widgets;
  // they then read as null.
  QPointer<QWidget> root, rows;
  QPointer<QLabel> status;
  QPointer<QPushButton> start, refresh;
};

// An empty text hides the label, which is how callers clear the status.
void setStatus(card& c, const std::string& text, kit::Importance i) {
  if (!c.status) return;
  kit::SetImportance(c.status, i);
  c.status->setText(kit::Q(text));
  c.status->setVisible(!text.empty());
}

void render(const std::shared_ptr<card>& c, const permissions::Report& report);

// Runs f on the UI thread unless the card's page has gone by then.
void onCard(const std::shared_ptr<card>& c, std::function<void()> f) {
  // The test runs on the UI thread right before f, not when the call is posted, so the page cannot
  // go away between the two.
  onMain(*c->s, [c, f = std::move(f)](appState&) {
    if (!c->ctx.IsDone() && c->root) f();
  });
}

void allow(const std::shared_ptr<card>& c, QPushButton* pressed, const permissions::Item& item,
           const std::string& name) {
  appState& s = *c->s;
  // Not enabled again here: the rendering at the end replaces the row and with it this button.
  pressed->setEnabled(false);
  setStatus(*c, s.ui.RequestingPermission(name), kit::Importance::Medium);
  std::string id = item.ID;
  appState* sp = &s;
  work(s).start([c, id, sp](const base::Context& life) {
    osWork& w = *c->w;
    // render() gives the Allow button to "screen" and "accessibility" only, so the other branch
    // means accessibility.
    auto asked = id == "screen" ? w.requestScreen() : w.requestAccessibility();
    // A failed request does not stop the sequence; the error is kept and shown after the rows have
    // been rendered.
    base::Error err = asked.err;
    (void)w.clock->Sleep(life, 2s);
    permissions::Report r = w.check();
    // Ready covers the whole report, not just the item asked for, so a newly granted item still
    // leads to the reload while another required one is missing.
    if (!r.Ready) {
      (void)w.service->ReloadAgentProcess();  // the new service process sees the new grant
      (void)w.clock->Sleep(life, 1500ms);
      r = w.check();
    }
    (void)ensureAgentRunningRobust(*sp, life);
    onCard(c, [c, r, err] {
      appState& s = *c->s;
      render(c, r);
      if (err) {
        setStatus(*c, s.ui.PermissionRequestFailed(err.Message()), kit::Importance::Danger);
      } else if (r.Ready) {
        setStatus(*c, "", kit::Importance::Medium);
      } else {
        setStatus(*c, s.tr("After allowing access in System Settings, refresh here."),
                  kit::Importance::Medium);
      }
    });
  });
}

// Success leaves the status as it is; only a failure comes back to the UI thread.
void openPane(const std::shared_ptr<card>& c, const std::string& id) {
  work(*c->s).start([c, id](const base::Context&) {
    base::Error err = c->w->openSettings(id);
    if (!err) return;
    onCard(c, [c, err] { setStatus(*c, err.Message(), kit::Importance::Danger); });
  });
}

void render(const std::shared_ptr<card>& c, const permissions::Report& report) {
  appState& s = *c->s;
  // The periodic check compares new reports with this one, and the info dialog lists its items.
  c->last = report;
  c->rendered = true;
  ++c->renders;
  if (c->root) c->root->setProperty("renders", c->renders);
  QLayout* layout = c->rows->layout();
  // The Start button belongs to the card and comes back in every rendering.
  if (c->start) {
    // After an earlier rendering the button may sit inside the agent's row, and deleting that row
    // would delete the button too.
    c->start->hide();
    c->start->setParent(c->root);
  }
  while (QLayoutItem* it = layout->takeAt(0)) {
    if (QWidget* w = it->widget()) {
      // Hidden at once but deleted only when control returns to the event loop, so a handler of an
      // old row that is still running keeps its widget.
      w->hide();
      w->deleteLater();
    }
    delete it;
  }
  bool configExists = config::AgentConfigExists();
  // Row actions hold the card weakly and do nothing once it has gone.
  std::weak_ptr<card> weak = c;
  for (size_t i = 0; i < report.Items.size(); ++i) {
    const permissions::Item& item = report.Items[i];
    std::string name = permissionName(s, item);
    auto* nameLabel = new kit::ElidedLabel(kit::Q(name), kit::ElidedLabel::Minimum::ellipses);
    nameLabel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    nameLabel->setToolTip(kit::Q(name));
    nameLabel->setObjectName("permissionName");
    QLabel* state;
    // A granted item is ready whether or not it is required; the required flag only separates a
    // warning from a plain "Off".
    if (item.Granted) {
      state = kit::Label(s.tr("Ready"), {.importance = kit::Importance::Success});
    } else if (item.Required) {
      state = kit::Label(s.tr("Required"), {.importance = kit::Importance::Warning});
    } else {
      state = kit::Label(s.tr("Off"), {.importance = kit::Importance::Low});
    }
    state->setObjectName("permissionState");
    std::vector<QWidget*> right{state};
    if (!item.Granted) {
      // A missing agent gets Start when its record exists and Sign in when there is neither record
      // nor stored session. With a session but no record it falls through to the settings case,
      // where an empty SettingsURL leaves the row without a button.
      if (item.ID == "agent" && configExists) {
        if (c->start) {
          c->start->setParent(nullptr);
          right.push_back(c->start);
          // Undoes the explicit hide() from the start of the rendering, which would otherwise keep
          // the button invisible in its new row.
          c->start->show();
        }
      } else if (item.ID == "agent" && !hasPersistedSession(&s.desktop)) {
        appState* sp = &s;
        QPushButton* b = kit::Button(
            s.tr("Sign in"), QIcon(), [sp] { showLogin(*sp); }, kit::Importance::Low);
        b->setObjectName("permissionSignIn");
        right.push_back(b);
      } else if (!item.SettingsURL.empty()) {
        // Only these two have a request function in osWork; another item with a settings address
        // gets just the settings button.
        if (item.ID == "screen" || item.ID == "accessibility") {
          QPushButton* b = kit::Button(s.tr("Allow…"), QIcon(), nullptr);
          b->setObjectName("permissionAllow");
          QPointer<QPushButton> bp(b);
          // item and name are copied, as the report they come from need not exist any more when
          // the button is pressed.
          kit::SetAction(b, [weak, bp, item, name] {
            auto c = weak.lock();
            if (c && bp) allow(c, bp, item, name);
          });
          right.push_back(b);
        }
        QPushButton* pane =
            kit::Button("", s.app->CurrentTheme()->Icon("settings"), nullptr, kit::Importance::Low);
        pane->setObjectName("permissionSettings");
        pane->setToolTip(kit::Q(name));
        std::string id = item.ID;
        kit::SetAction(pane, [weak, id] {
          if (auto c = weak.lock()) openPane(c, id);
        });
        right.push_back(pane);
      }
    }
    if (i > 0) layout->addWidget(separator());
    QWidget* row = kit::Border(nullptr, nullptr, nullptr, kit::HBox(right), nameLabel);
    row->setObjectName(("permissionRow-" + item.ID).c_str());
    layout->addWidget(row);
  }
  layout->invalidate();
  // The number and height of the rows may have changed, so cached sizes are dropped all the way up
  // to the window; otherwise a parent could keep laying the card out at its old height.
  for (QWidget* w = c->rows; w; w = w->parentWidget()) {
    if (w->layout()) w->layout()->invalidate();
    w->updateGeometry();
  }
}

void infoDialog(const std::shared_ptr<card>& c) {
  appState& s = *c->s;
  std::vector<QWidget*> parts;
  // Before the first report has been rendered this list is empty, and the dialog has at most the
  // note about the missing agent record.
  for (const auto& item : c->last.Items) {
    parts.push_back(kit::Label(permissionName(s, item), {.bold = true, .size = "subHeadingText"}));
    parts.push_back(
        kit::Label(item.Description, {.importance = kit::Importance::Low, .wrap = true}));
  }
  if (!config::AgentConfigExists()) {
    bool signedIn = s.authenticated || hasPersistedSession(&s.desktop);
    parts.push_back(
        kit::Label(std::string(signedIn ? s.ui.T.S("Agent config not found — sign in (or tap Sign "
                                                   "in in the header), then try again.")
                                        : s.ui.T.S("Sign in first — the background service needs "
                                                   "your account before it can start.")),
                   {.importance = kit::Importance::Low, .wrap = true}));
  }
  QWidget* content = kit::VScroll(kit::VBox(parts));
  content->setObjectName("permissionInfo");
  QPushButton* close = kit::Button(s.tr("Close"), QIcon(), nullptr);
  close->setObjectName("dismiss");
  // ShowDialog returns the action that closes the dialog, so the Close button can get its action
  // only afterwards.
  auto shut = kit::ShowDialog(s.window, s.tr("Incoming access"), content, {close}, QSize(430, 355));
  kit::SetAction(close, shut);
}

}  // namespace

// Returns with empty rows and a "Checking…" status; the task started at the end fills them in. ctx
// must end with the page, since it stops the periodic checks and turns late results away.
QWidget* buildPermissionsCard(appState& s, const base::Context& ctx) {
  auto c = std::make_shared<card>();
  c->s = &s;
  // osw() creates the facilities at first use, so the shared pointer copied next is set. The copy
  // keeps them alive for tasks that still run.
  if (!s.osWork) osw(s);
  c->w = s.osWork;
  c->ctx = ctx;
  std::weak_ptr<card> weak = c;
  using I = kit::Importance;

  QLabel* title = kit::Label(s.tr("Incoming access"), {.bold = true, .size = "subHeadingText"});
  title->setObjectName("permissionsTitle");
  QPushButton* info = kit::Button(
      "", s.app->CurrentTheme()->Icon("info"),
      [weak] {
        if (auto c = weak.lock()) infoDialog(c);
      },
      I::Low);
  info->setObjectName("permissionsInfo");
  c->refresh = kit::Button(std::string(s.ui.T.S("Refresh")),
                           s.app->CurrentTheme()->Icon("viewRefresh"), nullptr, I::Low);
  c->refresh->setObjectName("permissionsRefresh");
  c->rows = kit::VBox(std::vector<QWidget*>{});
  c->rows->setObjectName("permissionRows");
  c->status = kit::Label(std::string(s.ui.T.S("Checking permissions and agent…")),
                         {.importance = I::Low, .wrap = true});
  c->status->setObjectName("permissionsStatus");
  QWidget* root =
      kit::VBox({kit::Border(nullptr, nullptr, nullptr, kit::HBox({info, c->refresh}), title),
                 c->rows, c->status});
  root->setObjectName("permissionsCard");
  c->root = root;
  // Made once and left out of the layout; render() moves it into the agent's row when it is
  // needed.
  c->start = kit::Button(s.tr("Start"), QIcon(), nullptr, I::Medium);
  c->start->setObjectName("permissionStart");
  c->start->setParent(root);
  c->start->hide();

  // The card lives as long as its widget.
  root->setProperty("renders", 0);
  // This child of root carries the card's strong reference and drops it when root is destroyed.
  // Running tasks hold their own, so the card itself may last a little longer.
  auto* keeper = new QObject(root);
  QObject::connect(keeper, &QObject::destroyed, [c]() mutable { c.reset(); });

  kit::SetAction(c->refresh, [weak] {
    auto c = weak.lock();
    if (!c) return;
    c->refresh->setEnabled(false);
    setStatus(*c, std::string(c->s->ui.T.S("Checking permissions and agent…")),
              kit::Importance::Medium);
    appState* sp = c->s;
    work(*sp).start([c, sp](const base::Context& life) {
      (void)ensureAgentRunningRobust(*sp, life);
      // Checked after the attempt to bring the service up, so the report already reflects its
      // outcome.
      permissions::Report r = c->w->check();
      onCard(c, [c, r] {
        render(c, r);
        // Refresh is not rebuilt by render(), so it has to be enabled by hand, as does Start in
        // the action below.
        if (c->refresh) c->refresh->setEnabled(true);
        setStatus(*c, "", kit::Importance::Low);
      });
    });
  });
  kit::SetAction(c->start, [weak] {
    auto c = weak.lock();
    if (!c) return;
    c->start->setEnabled(false);
    setStatus(*c, std::string(c->s->ui.T.S("Starting…")), kit::Importance::Medium);
    startAgentFromUI(*c->s, [c](base::Error err) {
      // The same test as in onCard, made here because the completion does not pass through it.
      if (c->ctx.IsDone() || !c->root) return;
      if (c->start) c->start->setEnabled(true);
      render(c, c->w->check());
      if (err) {
        // Set after the rendering, so the banner stands next to the rows as they are after the
        // failed start.
        setStatus(*c, c->s->ui.AgentStartFailedBanner(err.Message()), kit::Importance::Danger);
      } else {
        setStatus(*c, "", kit::Importance::Low);
      }
    });
  });

  // The first report, then one every 5 s while the page is shown; a changed one is rendered.
  work(s).start([c](const base::Context&) {
    permissions::Report r = c->w->check();
    onCard(c, [c, r] {
      render(c, r);
      setStatus(*c, "", kit::Importance::Low);
    });
    base::Clock& clock = *c->w->clock;
    base::TimePoint next = clock.Now() + kEvery;
    // The sleep watches the page's context rather than the task's own, so leaving the page ends
    // the loop.
    while (!clock.SleepUntil(c->ctx, next) && !c->ctx.IsDone()) {
      // Missed ticks are skipped instead of made up. If the check at 5 s lasts until 12 s, the
      // sleep until 10 s ends at once, now is 12 s and next moves on to 15 s, giving one late
      // check and no burst.
      base::TimePoint now = clock.Now();
      while (next <= now) next += kEvery;
      permissions::Report fresh = c->w->check();
      // Compared on the UI thread, where the last report lives. An unchanged report leaves the
      // rows alone, so an Allow button disabled by a running request stays disabled.
      onCard(c, [c, fresh] {
        if (!c->rendered || fresh.Items != c->last.Items) render(c, fresh);
      });
    }
  });
  return root;
}

}  // namespace ui
