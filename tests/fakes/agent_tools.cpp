/*
 * Answers an agent's tool calls with canned results worked out from a fixed device list, without
 * touching a real device. Each connection gets a server of its own from NewServer, whose device
 * tools first resolve the device text through one shared lookup and then build a reply from the
 * arguments alone. A middleware in front of the tools writes every tool call to a log, which
 * connections share under a mutex and Log copies out. The servers and the listener keep a plain
 * pointer to the AgentTools object, so it has to outlive them.
 */
#include "tests/fakes/agent_tools.h"

#include <algorithm>
#include <cctype>

namespace fakes {

namespace {

using ui::agentAnswer;
using ui::agentCommand;
using ui::agentCopied;
using ui::agentCopy;
using ui::agentDevices;
using ui::agentEntry;
using ui::agentFolder;
using ui::agentKeys;
using ui::agentListing;
using ui::agentLook;
using ui::agentMouse;
using ui::agentService;
using ui::agentServiceOpen;
using ui::agentTarget;
using ui::agentText;
using ui::agentZeduvor;

// A text in double quotes with backslash escapes, as the tools quote the agent's words.
std::string quoted(const std::string& s) {
  std::string q = "\"";
  // Reading bytes as unsigned keeps those from 0x80 up out of the control range below, so UTF-8
  // text passes through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        q += "\\\"";
        break;
      case '\\':
        q += "\\\\";
        break;
      case '\n':
        q += "\\n";
        break;
      case '\t':
        q += "\\t";
        break;
      case '\r':
        q += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          const char* hex = "0123456789abcdef";
          // The high half of the byte picks the first digit and the low half the second: 0x1b
          // gives 1 and b, written as \x1b.
          q += "\\x";
          q += hex[c >> 4];
          q += hex[c & 15];
        } else {
          q += char(c);
        }
    }
  }
  return q + "\"";
}

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A tiny JPEG: start of image, a comment, end of image.
const base::Bytes kPicture = {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x06, 'f', 'a', 'k', 'e', 0xFF, 0xD9};

// The text comes before the image in the content list, so a reader taking the first item gets
// words from both this and text().
mcp::CallResult picture(std::string text) {
  mcp::CallResult r;
  r.content.push_back(mcp::Content::Text(std::move(text)));
  r.content.push_back(mcp::Content::Image(kPicture, "image/jpeg"));
  return r;
}

mcp::CallResult text(std::string t) {
  mcp::CallResult r;
  r.content.push_back(mcp::Content::Text(std::move(t)));
  return r;
}

// Splits at spaces only; tabs and newlines stay inside a word. Runs of spaces give no empty words,
// because a piece is kept only when j > i: "exit  3" becomes "exit" and "3".
std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> w;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find(' ', i);
    if (j == std::string::npos) j = s.size();
    if (j > i) w.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return w;
}

}  // namespace

const char* AgentTools::Instructions = ui::agentInstructions;

AgentTools::AgentTools(std::vector<agentDevice> devices, std::string version)
    : devices_(std::move(devices)), version_(std::move(version)) {}

void AgentTools::note(std::string line) {
  std::lock_guard l(mu_);
  log_.push_back(std::move(line));
}

// Returns a copy made under the lock, so the caller can walk it while connections go on adding
// lines.
std::vector<std::string> AgentTools::Log() {
  std::lock_guard l(mu_);
  return log_;
}

// Builds a fresh server with all tools registered. The lambdas copy one another by value, so they
// stay valid after this method returns, but the lookup and the middleware still reach this object
// through the captured pointer.
std::unique_ptr<mcp::Server> AgentTools::NewServer() {
  mcp::ServerOptions opts;
  opts.instructions = Instructions;
  auto s = std::make_unique<mcp::Server>(
      mcp::Implementation{"orvu-connect", "ORVU ZEDUVOR", version_}, opts);

  // Resolves a device text to a device of the list.
  auto find = [this](const std::string& t) -> base::Result<agentDevice> {
    // Spaces and dashes are dropped first, so "123-456-789 012" is taken as the ID 123456789012.
    std::string digits;
    for (char c : t) {
      if (c != ' ' && c != '-') digits += c;
    }
    if (digits.size() == 12 && digits[0] != '0' &&
        std::all_of(digits.begin(), digits.end(), ::isdigit)) {
      for (const auto& d : devices_) {
        if (d.id == digits) return d;
      }
      // A well-formed ID that is not in the list still succeeds, with a device made up on the
      // spot. Its name is the ID in groups of three, such as "123 456 789 012", and its connection
      // is "none".
      agentDevice d;
      d.id = digits;
      d.name = digits.substr(0, 3) + " " + digits.substr(3, 3) + " " + digits.substr(6, 3) + " " +
               digits.substr(9);
      d.connection = "none";
      return d;
    }
    std::string key = lower(t);
    size_t b = key.find_first_not_of(" \t\n");
    size_t e = key.find_last_not_of(" \t\n");
    // Trims both ends: " Mac\n" has b = 1 and e = 3, which leaves "mac". A text of blanks only
    // becomes empty, matches nothing and ends in the "no device" error.
    key = b == std::string::npos ? "" : key.substr(b, e - b + 1);
    std::vector<agentDevice> exact, partial;
    if (!key.empty()) {
      for (const auto& d : devices_) {
        std::string n = lower(d.name);
        if (n == key) exact.push_back(d);
        if (n.find(key) != std::string::npos) partial.push_back(d);
      }
    }
    // Exact names win over partial ones. With devices "Mac" and "Mac mini", "mac" finds the first
    // although it is part of both, while "ma" fits two and is refused as ambiguous.
    const auto& m = exact.empty() ? partial : exact;
    if (m.size() == 1) return m[0];
    if (m.empty()) {
      return base::Result<agentDevice>(base::NewError("no device is called " + quoted(t) +
                                                      ". Use list_devices, or the 12-digit ID"));
    }
    return base::Result<agentDevice>(base::NewError(std::to_string(m.size()) + " devices fit " +
                                                    quoted(t) + ". Use the 12-digit ID"));
  };
  using R = base::Result<mcp::CallResult>;

  mcp::AddTypedTool<mcp::NoInput, agentDevices>(
      *s, ui::agentToolInfo("list_devices"),
      [this](const base::Context&, const mcp::CallRequest&,
             const mcp::NoInput&) -> base::Result<agentDevices> { return agentDevices{devices_}; });
  mcp::AddContentTool<agentZeduvor>(
      *s, ui::agentToolInfo("zeduvor"),
      [find](const base::Context&, const mcp::CallRequest&, const agentZeduvor& in) -> R {
        auto [d, err] = find(in.device);
        if (err) return err;
        // Only this tool looks at the state; the others answer for an offline device as for one
        // that is online.
        if (d.state == "offline") return base::NewError("could not connect: the device is offline");
        return picture("Zeduvored to " + d.name + ".\nScreenshot of 4 x 2 pixels.");
      });
  mcp::AddContentTool<agentTarget>(
      *s, ui::agentToolInfo("disconnect"),
      [find](const base::Context&, const mcp::CallRequest&, const agentTarget& in) -> R {
        auto [d, err] = find(in.device);
        if (err) return err;
        return text("Disconnected from " + d.name + ".");
      });
  mcp::AddContentTool<agentLook>(
      *s, ui::agentToolInfo("screenshot"),
      [find](const base::Context&, const mcp::CallRequest&, const agentLook& in) -> R {
        if (auto err = find(in.device).err; err) return err;
        // Displays 0 and 1 are both accepted; 2 or -1 gives the error.
        if (in.display < 0 || in.display > 1) {
          return base::NewError("there is no display " + std::to_string(in.display) +
                                ". The device has 1");
        }
        return picture("Screenshot of 4 x 2 pixels.");
      });
  // Shared by the mouse, text and key tools: the same word comes back either way, with the picture
  // added when the call asked for a screenshot.
  auto done = [](bool shot) { return shot ? picture("Done.") : text("Done."); };
  mcp::AddContentTool<agentMouse>(
      *s, ui::agentToolInfo("mouse"),
      [find, done](const base::Context&, const mcp::CallRequest&, const agentMouse& in) -> R {
        if (auto err = find(in.device).err; err) return err;
        return done(in.screenshot);
      });
  mcp::AddContentTool<agentText>(
      *s, ui::agentToolInfo("type_text"),
      [find, done](const base::Context&, const mcp::CallRequest&, const agentText& in) -> R {
        if (auto err = find(in.device).err; err) return err;
        return done(in.screenshot);
      });
  mcp::AddContentTool<agentKeys>(
      *s, ui::agentToolInfo("press_keys"),
      [find, done](const base::Context&, const mcp::CallRequest&, const agentKeys& in) -> R {
        if (auto err = find(in.device).err; err) return err;
        for (const auto& k : in.keys) {
          // rfind with position 0 tests the start of the text only, so "hyper+a" is refused and
          // "ctrl+a" passes. One such entry fails the whole call.
          if (k.rfind("hyper+", 0) == 0) {
            return base::NewError(
                "unknown modifier \"hyper\". Use shift, ctrl, alt or cmd (the Windows key)");
          }
        }
        return done(in.screenshot);
      });
  mcp::AddTypedTool<agentCommand, agentAnswer>(
      *s, ui::agentToolInfo("run_command"),
      [find](const base::Context&, const mcp::CallRequest&,
             const agentCommand& in) -> base::Result<agentAnswer> {
        if (auto err = find(in.device).err; err) return err;
        // Rejecting blank commands here guarantees that words() returns at least one word, which
        // the uses of w[0] below rely on.
        if (in.command.find_first_not_of(" \t\n") == std::string::npos) {
          return base::NewError("no command");
        }
        auto w = words(in.command);
        agentAnswer a;
        // The text after the first word and one separator, inner spacing kept: for "echo a  b" the
        // word has 4 characters, so the rest starts at 5 and is "a  b". A lone word leaves it
        // empty.
        std::string rest =
            in.command.size() > w[0].size() ? in.command.substr(w[0].size() + 1) : "";
        // The first word picks the behaviour, which lets a test ask for an exit code, error output
        // or a timeout: "exit 3" sets exit_code to 3. A bare "exit" falls through to the last
        // branch and is echoed as "ran: exit".
        if (w[0] == "exit" && w.size() > 1) {
          a.exit_code = std::stoll(w[1]);
        } else if (w[0] == "echo") {
          a.output = rest + "\n";
        } else if (w[0] == "warn") {
          a.errors = rest + "\n";
        } else if (w[0] == "forever") {
          // Returns at once with the result of a command that ran out of time: partial output,
          // exit code -1 and the timed_out mark.
          a.output = "so far\n";
          a.exit_code = -1;
          a.timed_out = true;
        } else if (w[0] == "args") {
          // Echoes the arguments as they arrived, so a test can check what reached the tool.
          a.output = "folder=" + in.folder + " timeout=" + std::to_string(in.timeout_seconds) +
                     " command=" + in.command + "\n";
        } else {
          a.output = "ran: " + in.command + "\n";
        }
        return a;
      });
  mcp::AddTypedTool<agentFolder, agentListing>(
      *s, ui::agentToolInfo("list_files"),
      [find](const base::Context&, const mcp::CallRequest&,
             const agentFolder& in) -> base::Result<agentListing> {
        if (auto err = find(in.device).err; err) return err;
        agentListing l;
        if (in.path.empty()) {
          l.entries = {{"/Users/ada", true, 0, ""}, {"/", true, 0, ""}};
        } else {
          // The slash is added only when missing, so "/" lists "/notes.txt" and "/Users/ada" lists
          // "/Users/ada/notes.txt".
          std::string base = in.path.back() == '/' ? in.path : in.path + "/";
          l.entries = {{base + "notes.txt", false, 12, "2025-03-01T14:05:09+01:00"},
                       {base + "photos", true, 0, "2025-03-01T14:05:09+01:00"}};
        }
        return l;
      });
  // Serves both directions. A download needs a folder that starts with a slash; an upload may
  // leave it empty and then reports the default below.
  auto copy = [find](const agentCopy& in, bool download) -> base::Result<agentCopied> {
    if (auto err = find(in.device).err; err) return err;
    if (in.paths.empty()) return base::NewError("no paths");
    if (download && (in.folder.empty() || in.folder[0] != '/')) {
      return base::NewError("folder has to be a complete path on this computer");
    }
    agentCopied c;
    c.folder = in.folder.empty() ? "/Users/ada/Downloads" : in.folder;
    for (const auto& p : in.paths) {
      // A path starting with "/bad" fails alone and the call still succeeds. For "/a", "/b" and
      // "/bad/x.txt" the counters grow by 2 files and 20 bytes, and failed holds "x.txt: denied".
      if (p.rfind("/bad", 0) == 0) {
        c.failed.push_back(p.substr(p.rfind('/') + 1) + ": denied");
      } else {
        c.files++;
        c.bytes += 10;
      }
    }
    return c;
  };
  mcp::AddTypedTool<agentCopy, agentCopied>(*s, ui::agentToolInfo("download_files"),
                                            [copy](const base::Context&, const mcp::CallRequest&,
                                                   const agentCopy& in) { return copy(in, true); });
  mcp::AddTypedTool<agentCopy, agentCopied>(
      *s, ui::agentToolInfo("upload_files"),
      [copy](const base::Context&, const mcp::CallRequest&, const agentCopy& in) {
        return copy(in, false);
      });
  mcp::AddTypedTool<agentService, agentServiceOpen>(
      *s, ui::agentToolInfo("open_service"),
      [find](const base::Context&, const mcp::CallRequest&,
             const agentService& in) -> base::Result<agentServiceOpen> {
        if (auto err = find(in.device).err; err) return err;
        if (in.address.find(':') == std::string::npos || in.local_port < 0 ||
            in.local_port > 65535) {
          return base::NewError("the address needs a port, for example localhost:22");
        }
        // A local port of 0 is answered with 40000, any other is given back as asked. Nothing is
        // opened.
        return agentServiceOpen{"127.0.0.1:" +
                                std::to_string(in.local_port ? in.local_port : 40000)};
      });

  // Notes the call before passing it on, so calls that end in an error are logged too. Messages
  // that call no tool go through unrecorded, and a client that gave no name appears as "AI".
  s->AddReceivingMiddleware([this](mcp::MethodHandler next) {
    return [this, next](const base::Context& ctx, const mcp::Message& m) {
      if (std::string tool = mcp::CalledTool(m); !tool.empty()) {
        std::string name = m.session->Initialize().clientName;
        note("Agent tool " + tool + " (" + (name.empty() ? "AI" : name) + ")");
      }
      return next(ctx, m);
    };
  });
  return s;
}

// Runs one connection from start to end, with conn used for both reading and writing. The server
// is local and goes away on return; "Agent left" is noted whatever result Serve gives.
void AgentTools::Serve(const base::Context& ctx, std::shared_ptr<agentlink::Conn> conn) {
  auto server = NewServer();
  note("Agent connected");
  (void)server->Serve(ctx, *conn, *conn);
  note("Agent left");
}

base::Result<std::unique_ptr<agentlink::Listener>> AgentTools::Listen(const std::string& folder) {
  // The callback holds this object by plain pointer, so the listener must be gone before the
  // object is destroyed.
  return agentlink::Listen(folder, [this](const base::Context& ctx,
                                          std::shared_ptr<agentlink::Conn> c) { Serve(ctx, c); });
}

}  // namespace fakes
