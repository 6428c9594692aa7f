// A fake of the application's tool server for AI agents ("orvu-connect"): the twelve tools
// with their input and output records, answering from a small scripted world instead of real
// sessions. Tests of the command-line tool and of outside MCP clients run it on a real agent
// link.
//
// The world:
// - devices: the list that list_devices answers and device texts are resolved against (an ID,
//   a name equal to one ignoring case, else names that contain the text).
// - zeduvor answers "Zeduvored to NAME." and a picture; a device whose state is "offline"
//   fails with "could not connect: the device is offline".
// - run_command reads its command line: "exit N" ends with N, "echo WORDS" prints them, "warn
//   WORDS" prints them on standard error, "forever" is stopped by the time limit after printing
//   "so far\n", "args" prints the folder, the time limit and the command it was given; anything
//   else prints "ran: COMMAND\n".
// - download_files and upload_files copy every path except those beginning with "/bad", which
//   fail with "NAME: denied"; each copied item counts 10 bytes.
// - open_service answers 127.0.0.1 and the local port (40000 when it is 0); an address without
//   a port is the address error.
// - screenshot answers a text and a small JPEG; mouse, type_text and press_keys answer "Done."
//   (and the picture when asked); list_files lists two entries of any folder.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/internal/agentlink/agentlink.h"
#include "client/internal/mcp/mcp.h"
#include "client/internal/ui/agents/agent_records.h"

namespace fakes {

// The device record of list_devices (the application's own records).
using ui::agentDevice;

class AgentTools {
 public:
  explicit AgentTools(std::vector<agentDevice> devices, std::string version = "1.0.97");

  // The server with its twelve tools, as one link connection is served with it.
  std::unique_ptr<mcp::Server> NewServer();
  // Serves one link connection until it ends.
  void Serve(const base::Context& ctx, std::shared_ptr<agentlink::Conn> conn);
  // Starts the agent link listener on the folder with Serve as its handler.
  base::Result<std::unique_ptr<agentlink::Listener>> Listen(const std::string& folder);

  // Log lines of the served connections ("Agent connected", "Agent tool NAME" with the
  // client's name, "Agent left").
  std::vector<std::string> Log();

  static const char* Instructions;

 private:
  void note(std::string line);
  std::vector<agentDevice> devices_;
  std::string version_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

}  // namespace fakes
