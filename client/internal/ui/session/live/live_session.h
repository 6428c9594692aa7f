// The screen view: the viewer's side of one connected session. It runs the live screen
// session through ControlWith, shows the newest decoded frame at each 60 Hz tick on the live
// surface, sends input through the input queue and asks the host for a new picture size when
// the window's size has settled.
//
//   auto v = newScreenView(s, ctx, id, window);       // the runner, on the connection task
//   QWidget* content = v->build(disconnectButton);     // UI thread, once
//   v->wish.Edge = v->edge = v->useful();              // the runner
//   base::Error err = v->run(stream);                  // the connection task
//
// The outgoing session does not wait for the build: it hands the view to the window in one
// posted step and runs the stream at once with control; the window builds the view and calls
// startShowing. Pictures that come first wait in the frame slot.
//
// The parts that hang off a view (display picker and sound button, ports and Tools menu, chat,
// agent marker, file manager, terminals) are attached in newScreenView, on the connection task:
// each fills the hooks below (widgets come in build).
//
// Threads: fields are the UI thread's except frames, wishes, meter.received, the input queue
// and the two flags that send reads (pictureShown, viewOnly), which are safe from any thread.
#pragma once

#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/attended/extras/clipboard.h"
#include "agent/attended/extras/files.h"
#include "agent/attended/extras/tools.h"
#include "agent/attended/live/screen_session.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/queue.h"
#include "client/internal/ui/kit/kit.h"
#include "client/internal/ui/session/live/live_keys.h"
#include "client/internal/ui/session/live/live_picture.h"
#include "client/internal/ui/session/live/live_surface.h"
#include "client/internal/ui/session/video_meter.h"

namespace ui {

struct appState;
class screenView;
struct agentUse;
struct sessionScreens;
struct sessionSound;
class portsWindow;
class sessionChat;

// The hand-off of the newest frame: one slot, newest wins.
class frameSlot {
 public:
  // Puts a frame in; returns the one it replaced.
  std::optional<attended::Frame> put(attended::Frame f);
  std::optional<attended::Frame> take();

 private:
  std::mutex mu_;
  std::optional<attended::Frame> f_;
};

// The shortcut menu's entries for a peer's OS: label (English), key, modifiers; a separator
// is an entry with an empty key.
struct shortcutItem {
  std::string label;
  bool translated = true;  // false: shown as it is
  std::string key;
  std::vector<std::string> modifiers;
};
std::vector<shortcutItem> shortcutItems(const std::string& os);

// The picture modes of the picture menu: label (English) and mode.
struct pictureItem {
  std::string label;
  std::string mode;
};
const std::vector<pictureItem>& pictureItems();

class screenView : public std::enable_shared_from_this<screenView> {
 public:
  struct options {
    canvasKind canvas = canvasKind::automatic;
    base::Clock* clock = nullptr;  // none: the system clock
    bool ticker = true;            // false: tests call tick themselves
  };
  screenView(appState& s, const base::Context& ctx, std::string id, QWidget* win, options o);
  ~screenView();

  // ---- the interface ----
  QWidget* build(QPushButton* disconnect);
  // Waits on the UI thread for a built view (none: the session ends at once), starts its
  // ticker and runs control with the wish then in force.
  base::Error run(attended::SessionStream& stream);
  // The session itself (the connection task): ControlWith with the first wish, the input
  // queue and the parts' services; the end tells the parts.
  base::Error control(attended::SessionStream& stream, attended::Wish first);
  // UI thread, after build: the 60 Hz ticker starts showing the newest frame.
  void startShowing();
  // How long since the host of a connected stream was last heard (none for other streams).
  static std::function<base::Duration()> heardFrom(attended::SessionStream& stream);
  void send(const input::Event& e);
  std::string name() const;
  int useful() const;
  void ask();
  void meet(const attended::Hello& h);
  void receive(attended::Frame f);
  void tick(base::TimePoint t);
  QMenu* shortcutMenu();
  QMenu* pictureMenu();
  void saveStill();
  void showFiles(const std::vector<std::string>& items);
  // The session's clipboard sharing: the system clipboard when the window is a native one,
  // allowed while the preference viewNoClipboard is not set (asked on the UI thread each time).
  std::shared_ptr<attended::ClipboardAccess> clipboardAccess();
  // The session's remote tools (session_tools.cpp): whether it offers none (explaining why),
  // a new terminal window, the ports window, and the Tools button's menu.
  bool noTools();
  void showTerminal();
  void showPorts();
  QMenu* toolsMenu();
  base::Clock& clock() const { return clock_; }
  // Pops a menu up 2 units below the button, at its left edge.
  void popUp(QPushButton* button, QMenu* menu);

  // ---- state ----
  appState& state;
  std::string id;
  QPointer<QWidget> win;
  base::Context live;
  base::CancelFunc end;
  QPointer<liveSurface> surface;
  ui::pictures pictures;
  QPointer<QLabel> hint, title, badge;
  QPointer<QWidget> badgeBox, actions, toolbar, content;
  QPointer<QPushButton> keys, picture, filesButton, screenshot, record, fullScreen;
  attended::Hello peer;
  bool shown = false;
  // No picture for a while and nothing heard from the host: the "Waiting for the other
  // computer…" line over the last picture. lastPicture is the view clock's time of the last
  // one; silence (set by run; empty: always silent) how long since the host was last heard.
  bool waiting = false;
  base::TimePoint lastPicture{};
  std::function<base::Duration()> silence;
  std::optional<attended::Files> remote;
  // The session's tools client (commands, terminals, forwards); none while the host offers none.
  std::optional<attended::Tools> tools;
  // The display picker, the sound button, the open ports window and the chat (toolbar.h,
  // session_tools.h, chat_window.h); made by their part in newScreenView.
  std::shared_ptr<sessionScreens> screens;
  std::shared_ptr<sessionSound> sound;
  std::shared_ptr<portsWindow> ports;
  std::shared_ptr<sessionChat> chat;
  int agentEdge = 0;  // the smallest long edge an agent needs (the agent marker sets it)
  // The agent marker (agent_access.h); made by its part for every view.
  std::shared_ptr<agentUse> agent;
  videoMeter meter;
  inputQueue input;
  frameSlot frames;
  base::Queue<attended::Wish> wishes{1};
  attended::Wish wish;
  int edge = 0;
  base::TimePoint since{};
  double scale = 0;
  // Read by send from any thread; written on the UI thread.
  std::atomic<bool> pictureShown{false}, viewOnly{false};

  // ---- hooks of the parts (empty: nothing) ----
  // Toolbar entries, placed by their row of the toolbar table (2 display, 5 terminal,
  // 6 chat, 7 tools, 8 agent marker, 9 sound); built in build.
  struct toolbarEntry {
    int row;
    std::function<QWidget*()> make;
  };
  std::vector<toolbarEntry> entries;
  // Run on the connection task before ControlWith: a part adds its callbacks and services.
  std::vector<std::function<void(attended::ViewerOptions&)>> services;
  // UI thread: after meet; after each shown frame; after a picture-mode change; when the
  // session ended.
  std::vector<std::function<void(const attended::Hello&)>> greeted;
  std::vector<std::function<void()>> fresh, pictureChanged, ended;
  // The file manager: opens (or brings forward) its window and receives dropped items.
  std::function<void(const std::vector<std::string>& items)> openFiles;
  // The window's drop handler while the session offers files (the session window installs
  // it; empty otherwise).
  std::function<void(const std::vector<std::string>& items)> dropped;

  // Rebuilds the toolbar's row after a change of its entries.
  void refreshActions();

 private:
  void startTicker();
  void stopTicker();
  template <class F>
  void post(F f);

  base::Clock& clock_;
  options options_;
  std::atomic<bool> planes_{false};
  QPointer<QTimer> ticker_;
  QPointer<QWidget> row_;
  QPointer<kit::Scroll> scroll_;
};

// Called by the runner on the connection task.
std::shared_ptr<screenView> newScreenView(appState& s, const base::Context& ctx,
                                          const std::string& id, QWidget* win,
                                          screenView::options o = {});

}  // namespace ui
