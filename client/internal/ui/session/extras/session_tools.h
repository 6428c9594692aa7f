// The ports window of a session: it forwards local ports through the session to services of
// the remote computer, one row per forward, from a table of the usual services.
//
// Everything here runs on the UI thread, except the tasks that close forwards.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/attended/extras/tools.h"
#include "base/context.h"
#include "base/result.h"
#include "client/internal/i18n/i18n.h"

namespace ui {

struct appState;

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

}  // namespace ui
