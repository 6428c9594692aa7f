// The session toolbar's extras on the viewer's side: the display picker, the sound button, the
// terminal entry, the Tools menu and the ports window that forwards local ports through the
// session.
//
// Everything here runs on the UI thread, except the sound's playback task and the tasks that
// close forwards.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/attended/extras/tools.h"
#include "agent/attended/live/records.h"
#include "base/context.h"
#include "base/result.h"
#include "client/internal/i18n/i18n.h"

namespace ui {

struct appState;
class screenView;

// ---- display picker ----

struct sessionScreens {
  screenView* view = nullptr;
  QPointer<QPushButton> button;
  attended::Screens now;
  // A picture of the shown display has been drawn since it changed.
  bool fresh = false;
  // Told when the shown display changes (the agent marker forgets its last screenshot size).
  std::function<void()> shownChanged;

  QPushButton* build(screenView& v);
  void learn(const attended::Screens& screens);
  // "Display %d" with i + 1.
  std::string name(int i) const;
  QMenu* menu();
  void pick(uint32_t id);
};

// ---- sound button ----

// Plays the session's sound until the context ends or the stream fails (attended::Sound::Play
// with the default speaker; tests give a fake).
using soundPlayer = std::function<base::Error(const base::Context& ctx, int bitrate)>;

struct sessionSound {
  screenView* view = nullptr;
  QPointer<QPushButton> button;
  soundPlayer far;  // empty while the peer offers no sound
  base::CancelFunc stop;
  bool saving = false;
  // Playbacks started (tests); the number of the newest.
  int started = 0;
  // Why no sound plays after the last try failed (the button's tooltip); empty while it
  // plays, is muted or has not given up. A tap clears it and tries again.
  std::string failed;

  QPushButton* build(screenView& v);
  void offer(soundPlayer play);
  void refresh();
  // The newest playback failed its last try: the button shows that no sound plays and why
  // (noOutput: this computer has no sound output; else the stream could not be started again).
  void lose(bool noOutput);
};

// Bit rates of a playback: the data-saver picture mode's and the engine's default (0).
inline constexpr int saverBitrate = 40000;
inline constexpr int soundTries = 5;

// ---- ports window ----

struct remoteService {
  std::string name;
  std::string address;  // as seen from the remote computer; empty for the free row
  std::string hint;     // holds "%d" (the local port) or "%s" (the local address)
  bool web = false;
  // The text to use in a local program for a forward listening at local ("127.0.0.1:port").
  std::string use(const std::string& local) const;
};
std::vector<remoteService> remoteServices(const i18n::T& T);
// The row whose usual port is the port of target ("host:port"): the chosen row when it is one
// of them, else the first such row of the table; none: a row whose use text is the plain local
// address.
remoteService serviceFor(const std::vector<remoteService>& table, const remoteService& chosen,
                         const std::string& target);

using openForward = std::function<base::Result<std::shared_ptr<attended::Forward>>(
    const base::Context& ctx, int port, const std::string& target)>;

struct portRow {
  std::shared_ptr<attended::Forward> forward;
  QPointer<QLabel> state;
  QPointer<QWidget> box;
  bool agent = false;  // an AI agent opened it (open_service)
};

class portsWindow : public std::enable_shared_from_this<portsWindow> {
 public:
  portsWindow(appState& s, const base::Context& session, openForward open);
  ~portsWindow();

  appState& state;
  base::Context live;
  base::CancelFunc end;
  openForward open;
  std::vector<remoteService> services;
  QPointer<QWidget> win;
  QPointer<QComboBox> service;
  QPointer<QLineEdit> target, port;
  QPointer<QLabel> problem;
  QPointer<QPushButton> addButton;
  QPointer<QWidget> list;
  std::vector<portRow> rows;
  std::function<void()> closed;

  // Checks the two fields and starts a forward for the service.
  void add(const remoteService& s);
  // Opens one forward (port 0: any free port) and adds its row; the local address. agent: an
  // AI agent asked for it (its row goes when the person stops the agent).
  base::Result<std::string> start(const remoteService& s, int port, const std::string& target,
                                  bool agent = false);
  void remove(QWidget* box);
  // Removes the rows that agents opened, closing their forwards.
  void removeAgentRows();
  void refresh();
  // Closes the window (its forwards end with it).
  void close();

 private:
  friend std::shared_ptr<portsWindow> newPortsWindow(appState&, const base::Context&, openForward,
                                                     const std::string&);
  void closedNow();
  base::StopFunc unwatch_;
  bool gone_ = false;
};

// Builds the window (not shown) and starts its watch.
std::shared_ptr<portsWindow> newPortsWindow(appState& s, const base::Context& session,
                                            openForward open, const std::string& name);

// Attaches the display picker, sound button, ports and Tools menu to a new screen view (its
// hooks only).
void attachExtrasPart(screenView& v);

}  // namespace ui
