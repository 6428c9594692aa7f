// What the person controls of the AI agents: the "AI agents" settings page with the switch
// that lets agents in and the client configuration texts, and the agent marker of every
// session view (the stop button in the toolbar, hidden until an agent uses the session).
//
// Everything here runs on the UI thread.
#pragma once

#include <QPoint>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/attended/extras/tools.h"
#include "agent/attended/live/records.h"
#include "base/error.h"
#include "base/result.h"

namespace ui {

struct appState;
class screenView;

// The long edge, in pixels, that a session's pictures have once an agent uses it.
inline constexpr int agentEdgeLimit = 1568;

inline const base::Error ErrAgentStopped =
    base::NewError("the person has stopped agents in this connection. Ask before you go on");

// The agent marker of one session view (screenView.agent).
struct agentUse {
  QPointer<QPushButton> mark;  // the stop button; hidden until the first agent use
  bool stopped = false;        // the person has stopped agents in this session
  int edge = 0;                // the smallest long edge the stream must have; 1568 once used
  int seenW = 0, seenH = 0;    // the size of the latest screenshot given to an agent
  appState* state = nullptr;   // the interface-text lookup
  std::function<void()> arrange;

  // The session's displays as the host reported them last, and whether a picture of the
  // shown display has been drawn since it became shown.
  attended::Screens now;
  bool fresh = false;
  // Brings the session's window to the front (first: also gives it the focus); run at every
  // use, so that the stop button is in sight while an agent works.
  std::function<void(bool first)> raise;
  // Run when the person stops the agents: what they opened (port forwards) closes.
  std::function<void()> stopping;

  // The stop button, hidden; its tap flips stopped (stopping runs when it stops them).
  QPushButton* build(appState& s, std::function<void()> arrange);
  // Sets the button's text and icon from stopped, then re-lays out the toolbar.
  void label();
  // An agent named so uses the session: the stop error when stopped; otherwise the edge goes
  // to 1568, the window is raised and, at the first use, the button shows and the log names
  // the agent.
  base::Error use(const std::string& agentName);
  // A pixel of the latest screenshot as a point of a remote screen of rw x rh.
  base::Result<QPoint> place(int64_t x, int64_t y, int rw, int rh) const;
  // A new display list from the host: a change of the shown display forgets the latest
  // screenshot's size and waits for a fresh picture.
  void learn(const attended::Screens& s);
};

// The command line that adds this program to Claude Code, and the JSON text for other MCP
// clients, for the executable at path.
std::string claudeCommand(const std::string& path);
std::string mcpJson(const std::string& path);

// The "AI agents" settings page (built anew at each opening).
QWidget* agentPage(appState& s);

// Attaches the agent marker to a new screen view (its hooks only).
void attachAgentPart(screenView& v);

}  // namespace ui
