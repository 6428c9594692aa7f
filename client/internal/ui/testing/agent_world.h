// For the agent tools' tests and benchmark: the application with agents allowed, whose session
// windows run against a host engine on loopback (the synthetic desktop with two displays,
// 3840 x 2160 and 1920 x 1080, a recording input poster, the host's shell and its file
// service), and an MCP client greeted on its real agent link.
//
//   ui::testing::agentWorld w;
//   auto r = w.call("zeduvor", {{"device", ui::testing::agentWorld::saved}});
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/attended/extras/protocol.h"
#include "agent/attended/link/lan.h"
#include "client/internal/mcp/mcp.h"
#include "client/internal/ui/settings/permissions_page.h"
#include "client/internal/ui/testing/harness.h"
#include "platform/fake/recording_poster.h"
#include "platform/fake/synthetic_capture.h"
#include "platform/input_poster.h"
#include "platform/keychain.h"
#include "platform/screen_capture.h"

namespace ui {
class screenView;
}

namespace ui::testing {

// The host side of every outgoing session.
struct agentHost {
  agentHost();
  std::shared_ptr<platform::SyntheticCapture> capture;
  std::shared_ptr<platform::RecordingPoster> poster;
  std::atomic<bool> toolsOn{true};
  std::atomic<bool> accepted{false};  // the approval device accepts
  std::atomic<int> waits{0};          // approval waits begun
  attended::Extras extras;

  base::Error viewer(const base::Context& ctx, std::string_view id,
                     const attended::WaitCallback& wait, const attended::Session& session,
                     const attended::PasswordCallback& password);
};

class agentWorld {
 public:
  static constexpr const char* saved = "123456789012";     // admitted with its saved password
  static constexpr const char* approval = "234567890123";  // someone has to accept there
  static constexpr const char* secret = "correct horse battery";

  agentWorld();
  ~agentWorld();

  appState& s() { return h->s(); }
  // A tool call from a task of its own while the UI thread turns; its transport error, if any,
  // is in err.
  base::Result<mcp::CallResult> call(const std::string& tool, base::Json args,
                                     base::Duration limit = std::chrono::seconds(60));
  std::shared_ptr<sessionWindow> window(const std::string& id);
  std::shared_ptr<screenView> view(const std::string& id);
  // Lets the UI thread turn until pred holds (false after the limit).
  bool pumpUntil(const std::function<bool()>& pred,
                 base::Duration limit = std::chrono::seconds(30));
  // Waits until the poster has recorded nothing new for 300 ms; its count then.
  size_t quiet();
  // The events the poster recorded since from, once it has recorded n more and gone quiet.
  std::vector<std::string> posted(size_t from, size_t n);

  std::shared_ptr<platform::MemoryKeychain> store;
  systemChecks checks;
  agentHost engine;
  std::unique_ptr<harness> h;
  std::unique_ptr<mcp::Client> client;
  std::string folder;  // an empty folder in the profile for files
  base::Error connectError;
};

}  // namespace ui::testing
