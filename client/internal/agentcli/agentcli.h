// The command-line tool for AI agents and scripts: "mcp" relays an agent's Model Context
// Protocol on standard input and output to the application's tool server over the agent link;
// the other words call one or two of that server's tools and print the answers.
//
// Exit statuses: 0 for success, 1 for a failure, 2 for wrong arguments, 124 when the server's
// time limit stopped a remote command, otherwise the remote command's own status.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "client/internal/agentlink/agentlink.h"
#include "client/internal/mcp/mcp.h"

namespace agentcli {

inline const base::Error ErrWrongArguments = base::NewError("wrong arguments. Try “help”");
inline const base::Error ErrNoAgents = base::NewError(
    "ORVU ZEDUVOR does not accept agents. Open ORVU ZEDUVOR, Settings, AI agents, and switch "
    "the access on");
inline const base::Error ErrTookTooLong =
    base::NewError("the command took too long and was stopped");
inline const base::Error ErrFailed = base::NewError("failed");

// The argument with which the tool starts the application in the background. The interface
// takes it as the mark of a start at sign-in (no window shows), and the main routine ends a
// marked start at once when the profile's interface runs already.
inline constexpr const char* HiddenStartArgument = "--started-at-sign-in";

struct App {
  std::string Folder;   // where the invitation is read
  std::string Version;  // sent as the client's version
  std::function<base::Error()> Start;
  base::Duration Wait = std::chrono::seconds(20);

  // Runs a command (args: the arguments after the program path, the command word first) with
  // the given descriptors; reports an error on errOut as "vavoziradad: <text>".
  int Main(const std::vector<std::string>& args, int in, int out, int errOut) const;
  std::pair<int, base::Error> run(const std::vector<std::string>& args, int in, int out,
                                  int errOut) const;
  // The agent link, starting the application when it refuses.
  base::Result<std::shared_ptr<agentlink::Conn>> dial() const;
};

// Opens the application in the background: this executable in a new session with
// HiddenStartArgument, its standard streams on /dev/null.
base::Error Start();
// Start's work for a given program.
base::Error startHidden(const std::string& program);

// An error text of the tool server in this tool's words: "devices" for the agents'
// list_devices, running the command again for calling zeduvor again.
std::string inToolWords(std::string text);

// The tool words' part of the usage: a title line, a blank line, one entry per word and a note.
std::string HelpText();

// The program's one usage text, as "--help", "-h" and "help" print it: how to open the
// window, the switches, the tool words with their arguments and where the profile and the log
// live. The manual page is made from it too.
std::string UsageText();

// The flags every command word accepts, and the arguments after them.
struct flags {
  bool json = false;
  std::string folder;
  int64_t timeout = 0;
  std::vector<std::string> rest;
};
// Parses the arguments after the command word (flags take one or two dashes, values
// joined by "=" or as the next argument, parsing stops at the first non-flag or after "--").
base::Result<flags> parseFlags(const std::vector<std::string>& args);

// Records read back from the tool server.
struct device {
  std::string id, name, system, state;
  bool password_saved = false;
  std::string connection;
  static void Describe(mcp::Fields<device>& f);
};
struct deviceList {
  std::vector<device> devices;
  static void Describe(mcp::Fields<deviceList>& f);
};
struct commandResult {
  int64_t exit_code = 0;
  std::string output, errors;
  bool timed_out = false;
  static void Describe(mcp::Fields<commandResult>& f);
};
struct copyResult {
  int64_t files = 0;
  std::string folder;
  std::vector<std::string> failed;
  static void Describe(mcp::Fields<copyResult>& f);
};
struct serviceResult {
  std::string local_address;
  static void Describe(mcp::Fields<serviceResult>& f);
};

// One device as the people's line of "devices" shows it; control characters print as "?".
std::string deviceLine(const device& d);

}  // namespace agentcli
