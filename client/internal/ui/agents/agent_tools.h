// The tool server of the AI agents ("orvu-connect"): while the person allows it, every
// greeted agent-link connection is served with a server of its own that offers twelve tools
// reaching the person's devices through the same session windows the person uses.
//
//   refreshAgents(s)            // UI thread: start or stop the listener to match the switch
//   serveAgent(s, ctx, conn)    // the agent link's connection task, until the link ends
//
// Threads: tool handlers run on tasks of the MCP layer. Every step that reads or changes
// interface state runs on the UI thread through onWindow (a posted closure the handler waits
// for, or stops waiting for when its request's context ends); pauses, polls and time-outs
// happen on the handler's task. Input events go to screenView.send from the handler's task.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/attended/extras/files.h"
#include "agent/attended/live/vp9.h"
#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "client/internal/agentlink/agentlink.h"
#include "client/internal/mcp/mcp.h"
#include "client/internal/ui/agents/agent_records.h"
#include "client/internal/ui/kit/kit.h"
#include "client/internal/ui/app/state.h"

namespace ui {

class screenView;

// ---- the rules every tool shares ----

// Runs f on the UI thread and waits for it; the context's error when the request ends first
// (f then never runs).
template <class T, class F>
base::Result<T> onWindow(const base::Context& ctx, F f) {
  base::Result<T> r;
  if (!kit::DoOnMainAndWait(ctx, [&] { r = f(); })) {
    return base::Result<T>(ctx.Err() ? ctx.Err() : base::ErrCanceled);
  }
  return r;
}
base::Error onWindowDo(const base::Context& ctx, std::function<base::Error()> f);

// A text in lower case (ASCII letters), without white space at either end.
std::string lowerText(std::string s);
std::string trimText(const std::string& s);
// The length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are none.
size_t utf8Length(std::string_view s, size_t i);

// A text in double quotes, with a backslash before each double quote and backslash and
// escapes for control characters and bytes that are not UTF-8.
std::string quoteText(std::string_view s);

// The devices agents see, in order: open session windows, the account's devices, favourites,
// recent sessions; the own device left out, each ID once. UI thread.
std::vector<agentDevice> knownDevices(appState& s);
// The device ID of an agent's device text: a device ID as it is, else the one device whose
// name equals the text (ignoring case), else the one whose name contains it. UI thread.
base::Result<std::string> findDevice(appState& s, const std::string& text);

// One line about a connected device: "Studio (macOS). Available besides the screen: files."
std::string aboutView(const screenView& v);

// ---- the server of one link connection ----

class agentTools {
 public:
  explicit agentTools(appState& s) : state(s) {}

  appState& state;

  // The agent's name as its client reports it; "AI" until it has named itself.
  std::string name() const;
  void setName(std::string n);

  std::unique_ptr<mcp::Server> server();

  // The session of a device: viewOn on the UI thread.
  base::Result<std::shared_ptr<screenView>> view(const base::Context& ctx,
                                                 const std::string& device);
  base::Result<std::shared_ptr<screenView>> viewOn(const std::string& device);

  // The tools.
  base::Result<agentDevices> list(const base::Context& ctx);
  base::Result<mcp::CallResult> zeduvor(const base::Context& ctx, const agentZeduvor& in);
  base::Result<mcp::CallResult> disconnect(const base::Context& ctx, const agentTarget& in);
  base::Result<mcp::CallResult> screenshot(const base::Context& ctx, const agentLook& in);
  base::Result<mcp::CallResult> mouse(const base::Context& ctx, const agentMouse& in);
  base::Result<mcp::CallResult> typeText(const base::Context& ctx, const agentText& in);
  base::Result<mcp::CallResult> pressKeys(const base::Context& ctx, const agentKeys& in);
  base::Result<agentAnswer> command(const base::Context& ctx, const agentCommand& in);
  base::Result<agentListing> files(const base::Context& ctx, const agentFolder& in);
  base::Result<agentCopied> download(const base::Context& ctx, const agentCopy& in);
  base::Result<agentCopied> upload(const base::Context& ctx, const agentCopy& in);
  base::Result<agentServiceOpen> service(const base::Context& ctx, const agentService& in);

  // A screenshot of the view as text and JPEG, after the prefix.
  base::Result<mcp::CallResult> show(const base::Context& ctx, const std::shared_ptr<screenView>& v,
                                     const std::string& prefix);
  // The frame of the input tools: the session lookup and its checks on the UI thread, then
  // the action on the tool's task, then "Done." or a screenshot.
  using sendFunc = std::function<void(const input::Event&)>;
  base::Result<mcp::CallResult> act(
      const base::Context& ctx, const std::string& device, bool screenshot,
      const std::function<base::Error(const std::shared_ptr<screenView>&, const sendFunc&)>&
          action);
  // Switches the session to display n (from 1) and waits for its picture.
  base::Error turnTo(const base::Context& ctx, const std::shared_ptr<screenView>& v, int64_t n);

 private:
  mutable std::mutex mu_;
  std::string name_ = "AI";
};

// Serves one link connection until it ends (the agent link's connection task).
void serveAgent(appState& s, const base::Context& ctx, std::shared_ptr<agentlink::Conn> conn);
// Starts or stops the agent link listener to match the switch. UI thread.
void refreshAgents(appState& s);

// The pause that the tools' pauses and polls wait with; tests may shorten nothing, it is the
// system clock.
base::Error agentPause(const base::Context& ctx, base::Duration d);

}  // namespace ui
