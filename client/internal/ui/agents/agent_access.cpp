// The agent marker of the session views and the "AI agents" settings page.
#include "client/internal/ui/agents/agent_access.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <filesystem>
#include <system_error>

#include "base/json.h"
#include "client/internal/desktoplog/desktoplog.h"
#include "client/internal/ui/agents/agent_tools.h"
#include "client/internal/ui/session/extras/session_tools.h"
#include "client/internal/ui/session/live/live_session.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/app/state.h"
#include "client/internal/ui/look/widgets.h"

namespace ui {

// ---- the agent marker ----

QPushButton* agentUse::build(appState& s, std::function<void()> arrange_) {
  state = &s;
  arrange = std::move(arrange_);
  auto* b =
      kit::Button("", s.app->CurrentTheme()->Icon("mediaPause"), nullptr, kit::Importance::Warning);
  b->setObjectName("agentStop");
  // A narrow toolbar never shortens this control to its icon: it always says what it does, and
  // its text changes with its state.
  b->setProperty("keepText", true);
  // One button for both directions: a click stops the agent and the next one lets it go on.
  // stopping runs only on the way to stopped, after the label has changed.
  kit::SetAction(b, [this] {
    stopped = !stopped;
    label();
    if (stopped && stopping) stopping();
  });
  // The marker starts hidden and without a text. use() shows it at the first use by an agent and
  // fills in the label then.
  b->hide();
  mark = b;
  return b;
}

void agentUse::label() {
  if (mark && state) {
    if (stopped) {
      mark->setText(kit::Q(state->tr("Agent stopped")));
      mark->setIcon(state->app->CurrentTheme()->Icon("mediaPlay"));
    } else {
      mark->setText(kit::Q(state->tr("Stop the agent")));
      mark->setIcon(state->app->CurrentTheme()->Icon("mediaPause"));
    }
    mark->updateGeometry();
    mark->update();
  }
  // Called last, because the two texts differ in width and the toolbar has to be laid out for the
  // new one.
  if (arrange) arrange();
}

// The gate for an agent's use of this session: it refuses while the person has stopped the agent
// and changes nothing in that case. Otherwise it renews the edge allowance, shows the marker if
// needed and brings the window forward.
base::Error agentUse::use(const std::string& agentName) {
  if (stopped) return ErrAgentStopped;
  edge = agentEdgeLimit;
  // The hidden marker serves as the sign of a first use. isHidden reports the widget's own
  // setting, so a marker already shown inside a minimised window does not count as new, and the
  // log line is not repeated.
  bool first = mark && mark->isHidden();
  if (first) {
    mark->show();
    label();
    desktoplog::Info("Agent uses a session: " + agentName);
  }
  if (raise) raise(first);
  return {};
}

// Turns a pixel of the screenshot the agent saw into a pixel of a screen of rw x rh.
base::Result<QPoint> agentUse::place(int64_t x, int64_t y, int rw, int rh) const {
  // The size is zero until a screenshot has been taken and again after learn() notices another
  // screen.
  if (seenW <= 0 || seenH <= 0) return base::NewError("take a screenshot first");
  // Must come before the calculation: x and y are 64-bit values from the caller, and doubling a
  // huge one would overflow.
  if (x < 0 || x >= seenW || y < 0 || y >= seenH) {
    return base::NewError(std::to_string(x) + ", " + std::to_string(y) +
                          " is outside of the screenshot of " + std::to_string(seenW) + " x " +
                          std::to_string(seenH) + " pixels");
  }
  // Scales the centre of the pixel, not its left edge. With a screenshot 800 wide and rw 1920, x =
  // 0 gives 1920 * 1 / 1600 = 1, x = 400 gives 961 and x = 799 gives 1918. The 64-bit factors keep
  // the products from overflowing int.
  int64_t px = int64_t(rw) * (2 * x + 1) / (2 * int64_t(seenW));
  int64_t py = int64_t(rh) * (2 * y + 1) / (2 * int64_t(seenH));
  return QPoint(int(std::min<int64_t>(px, rw - 1)), int(std::min<int64_t>(py, rh - 1)));
}

void agentUse::learn(const attended::Screens& s) {
  // Coordinates from a picture of one screen mean nothing on another, so a change of the shown
  // screen drops the remembered size and place() refuses until there is a new screenshot. Other
  // changes in the list leave it valid.
  if (s.Shown != now.Shown) {
    fresh = false;
    seenW = seenH = 0;
  }
  now = s;
}

namespace {

// The running program's own path (Linux: /proc/self/exe).
std::string runningExecutable() {
  // The error code overload does not throw on a failed read; such a failure gives an empty path.
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  std::string path = p.string();
  const std::string deleted = " (deleted)";
  // Linux adds this suffix to the link's target when the running file has been removed or
  // replaced, for example by an update. "/opt/app (deleted)" becomes "/opt/app", the path a
  // command has to name.
  if (path.size() > deleted.size() &&
      path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.resize(path.size() - deleted.size());
  return path;
}

// A title with a Copy button and the text in a monospace label below.
QWidget* copyBlock(appState& s, const std::string& title, const std::string& text,
                   const char* name) {
  QLabel* head = kit::Label(title, {.bold = true});
  QPushButton* copy = nullptr;
  copy = kit::Button(s.tr("Copy"), s.app->CurrentTheme()->Icon("contentCopy"), nullptr);
  copy->setObjectName(QString("copy_") + name);
  QPointer<QPushButton> cp = copy;
  appState* sp = &s;
  kit::SetAction(copy, [cp, sp, text] {
    // Copies the original text and not the label's, which has zero-width spaces added that would
    // break a command or JSON.
    QApplication::clipboard()->setText(kit::Q(text));
    if (cp) cp->setText(kit::Q(sp->tr("Copied")));
  });
  auto* body = new QLabel(kit::Q(text));
  body->setObjectName(QString("text_") + name);
  body->setTextFormat(Qt::PlainText);
  body->setTextInteractionFlags(Qt::TextSelectableByMouse);
  body->setFont(s.app->CurrentTheme()->Font({.monospace = true}));
  body->setWordWrap(true);
  // Commands and JSON read from left to right even when the rest of the window runs the other way.
  body->setLayoutDirection(Qt::LeftToRight);
  body->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Break anywhere: a zero-width space after every character that is not one already.
  QString broken;
  for (QChar c : kit::Q(text)) {
    broken += c;
    // A character outside the basic plane takes two QChars, and a space between them would split
    // it. So nothing follows the first half, and the break comes after the second.
    if (!c.isHighSurrogate()) broken += QChar(0x200B);
  }
  body->setText(broken);
  QWidget* row = kit::Border(nullptr, nullptr, nullptr, copy, head);
  return kit::VBox({row, body});
}

}  // namespace

// Builds a shell command with the path in double quotes. Inside these the shell still interprets
// the quote, dollar, backquote and backslash, so each gets a backslash: /opt/a$b becomes
// "/opt/a\$b". Spaces need nothing more than the quotes.
std::string claudeCommand(const std::string& path) {
  std::string quoted;
  for (char c : path) {
    if (c == '"' || c == '$' || c == '`' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return "claude mcp add orvu-connect -- \"" + quoted + "\" mcp";
}

// Takes the path without shell quoting, since the JSON writer does its own escaping. Turning
// html_escape off keeps characters such as & readable in the path.
std::string mcpJson(const std::string& path) {
  base::Json server = base::Json::object();
  server["args"] = base::Json::array({"mcp"});
  server["command"] = path;
  base::Json servers = base::Json::object();
  servers["orvu-connect"] = server;
  base::Json all = base::Json::object();
  all["mcpServers"] = servers;
  return base::DumpJson(all, {.indent = 2, .html_escape = false});
}

QWidget* agentPage(appState& s) {
  std::string path = runningExecutable();
  QWidget* commands = kit::Label(s.tr("Commands for scripts: ") + "devices, run, get, put. " +
                                     s.tr("Start the program with “help” for details."),
                                 {.importance = kit::Importance::Low, .wrap = true});
  QWidget* box = kit::VBox({separator(), copyBlock(s, "Claude Code", claudeCommand(path), "claude"),
                            copyBlock(s, s.tr("Other programs (MCP, JSON)"), mcpJson(path), "json"),
                            commands});
  box->setObjectName("agentConfiguration");
  // Sets the state for the moment the page opens; the toggle's handler below keeps it in step
  // afterwards.
  box->setVisible(prefBool(s.app->Prefs(), key::allowAgents));

  QCheckBox* toggle = desktopToggle(s, s.tr("Let AI agents on this computer use my connections"),
                                    key::allowAgents, false, false);
  toggle->setObjectName("allowAgents");
  appState* sp = &s;
  QPointer<QWidget> bp = box;
  // The toggle is also the context object, so the connection ends with it. The box is a separate
  // widget and is therefore held by a guarded pointer.
  QObject::connect(toggle, &QCheckBox::toggled, toggle, [sp, bp](bool on) {
    refreshAgents(*sp);
    if (bp) bp->setVisible(on);
  });

  QWidget* page = kit::VBox(
      {toggle,
       kit::Label(s.tr("An agent such as Claude can then connect to your devices, see their "
                       "screens, use mouse and keyboard, copy files and run commands, within what "
                       "each device allows. Every connection opens a window here. You watch the "
                       "work live and stop it with one click."),
                  {.importance = kit::Importance::Low, .wrap = true}),
       kit::Label(s.tr("Screenshots and output go to the provider of your agent. Switch this on "
                       "only if you trust the programs on this computer."),
                  {.importance = kit::Importance::Low, .wrap = true}),
       box});
  page->setObjectName("agentPage");
  return page;
}

// Every view carries a marker: the toolbar's row 8, and the display list the screenshot tool
// reads.
void attachAgentPart(screenView& v) {
  // The agent part is created before the hooks below, which use it without a null check. They are
  // stored in the view itself, so they hold it weakly: a shared pointer there would keep the view
  // alive for good. The view must already be owned by a shared_ptr, or weak_from_this gives an
  // empty pointer and the hooks do nothing.
  v.agent = std::make_shared<agentUse>();
  std::weak_ptr<screenView> w = v.weak_from_this();
  v.entries.push_back({8, [w]() -> QWidget* {
                         auto v = w.lock();
                         if (!v) return nullptr;
                         // build() keeps this inner function as its arrange step, so a change of
                         // the marker's text makes the view lay out its actions again.
                         return v->agent->build(v->state, [w] {
                           if (auto v = w.lock()) v->refreshActions();
                         });
                       }});
  v.fresh.push_back([w] {
    if (auto v = w.lock()) v->agent->fresh = true;
  });
  v.services.push_back([w](attended::ViewerOptions& o) {
    // Keeps the handler that was set before and calls it first, so this part adds to the chain and
    // does not replace it.
    auto before = o.Screens;
    o.Screens = [w, before](const attended::Screens& s) {
      if (before) before(s);
      // The list is handed to the UI thread, where the marker's state lives. The view is locked
      // only there, since it may close in between, and a list that arrives after the session has
      // ended is dropped.
      kit::DoOnMain([w, s] {
        auto v = w.lock();
        if (v && !v->live.IsDone()) v->agent->learn(s);
      });
    };
  });
  v.agent->raise = [w](bool first) {
    auto v = w.lock();
    if (!v || !v->win) return;
    QWidget* top = v->win->window();
    if (top->isMinimized()) top->showNormal();
    top->raise();
    // Later uses raise the window but do not activate it, so an agent at work does not keep taking
    // the keyboard focus from the person.
    if (first) top->activateWindow();
  };
  // The agents' forwards are rows of the ports window; they end with
  // it and with the session, and go when the person stops the agents.
  v.agent->stopping = [w] {
    auto v = w.lock();
    // The ports window may not exist, in which case there are no rows to remove.
    if (v && v->ports) v->ports->removeAgentRows();
  };
}

}  // namespace ui
