/*
 * Turns one command word into calls on the application's tool server and its answers into text and
 * an exit status. App::Main hands over to run, which checks the word and its flags, dials the
 * agent link (starting the application if needed) and then either relays raw bytes for "mcp" or
 * opens a protocol client for the other words. Results are decoded into the small records whose
 * Describe methods name the JSON keys. Failures come back as a status with an error, and Main
 * alone prints that error.
 */
#include "client/internal/agentcli/agentcli.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <map>
#include <thread>

#include "base/json.h"
#include "client/internal/config/config.h"

namespace agentcli {

namespace {

// Between two dials after a start.
constexpr auto kRedial = std::chrono::milliseconds(250);
// How long "run", "get", "put" and "open" let the connection take.
constexpr int64_t kConnectSeconds = 120;

// The known words, each with the fewest arguments that must follow its flags. The later code
// indexes the arguments relying on these numbers: "get" needs 3, a device, at least one path and a
// folder. A word missing here is refused as wrong arguments.
const std::map<std::string, size_t> kMinimum = {{"mcp", 0},  {"devices", 0}, {"help", 0},
                                                {"run", 2},  {"get", 3},     {"put", 3},
                                                {"open", 2}, {"close", 1}};

base::Error writeAll(int fd, std::string_view s) {
  return agentlink::WriteAll(fd, base::AsBytes(s));
}

// The path made absolute against the working folder, then cleaned.
base::Result<std::string> absolute(const std::string& path) {
  // The tool server is another process with its own working folder, so a relative path would mean
  // something else there.
  if (!path.empty() && path.front() == '/') return config::CleanPath(path);
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return base::Result<std::string>(base::Errno("getwd"));
  return config::JoinPath(cwd, path);
}

// A whole number: an optional sign and decimal digits, within 64 bits.
bool parseInt(const std::string& s, int64_t& out) {
  if (s.empty()) return false;
  // from_chars does not accept a leading "+", so the sign is skipped here and applied at the end.
  size_t start = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (start == s.size()) return false;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data() + start, s.data() + s.size(), v);
  // The whole text must be consumed: for "1.5" the parse stops at the point and the value is
  // refused. The same branch catches numbers beyond 64 bits.
  if (ec != std::errc() || p != s.data() + s.size()) {
    // "-9223372036854775808" does not fit as a positive number first.
    if (s == "-9223372036854775808") {
      out = INT64_MIN;
      return true;
    }
    return false;
  }
  out = s[0] == '-' ? -v : v;
  return true;
}

// Accepts these exact spellings and nothing else; "maybe" or "yes" is refused and leaves out
// unchanged.
bool parseBool(const std::string& s, bool& out) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return out = true, true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return out = false, true;
  }
  return false;
}

// Width in code points, as the formatting of the people's line counts it.
size_t runes(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    base::DecodeUtf8(s, i, &len);
    i += len;
    ++n;
  }
  return n;
}

// Pads but never cuts: a text at or over the width is returned whole and pushes the following
// columns to the right. The comparison also keeps width - n from wrapping below zero.
std::string padded(const std::string& s, size_t width) {
  size_t n = runes(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}

// Control characters (C0, DEL and C1) as "?"; invalid bytes as U+FFFD.
std::string printable(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    char32_t c = base::DecodeUtf8(s, i, &len);
    // Tested on the decoded character, not on bytes: U+009B, stored as C2 9B, becomes one "?",
    // while a 9B byte inside another character is left alone. An escape character turns into "?"
    // too, so a terminal shows the rest of its sequence as plain text.
    if (c < 0x20 || (c >= 0x7f && c < 0xa0)) {
      out.push_back('?');
    } else {
      base::AppendUtf8(out, c);
    }
    i += len;
  }
  return out;
}

// One tool call: an error answer becomes an error with its first text; a record to fill
// takes the structured content.
template <class Record>
base::Error call(mcp::Client& c, const std::string& tool, base::Json args, Record* out) {
  auto [r, err] = c.CallTool(base::Background(), tool, std::move(args));
  // Two kinds of failure are kept apart: an error of the call itself is returned as it is, while a
  // tool that answered with an error has its first text item translated for a person. Without a
  // text item the answer becomes ErrFailed.
  if (err) return err;
  if (r.isError) {
    for (const auto& item : r.content) {
      if (item.type == "text") return base::NewError(inToolWords(item.text));
    }
    return ErrFailed;
  }
  if (out) return mcp::FieldsOf<Record>().Decode(r.structured, *out);
  return {};
}

// For tools whose answer needs no reading. NoInput merely gives the template a record type; with a
// null out nothing is decoded.
base::Error call(mcp::Client& c, const std::string& tool, base::Json args) {
  return call<mcp::NoInput>(c, tool, std::move(args), nullptr);
}

}  // namespace

// These keys serve both directions: they read the server's "list_devices" answer and, through
// mcp::Encode, name the fields that "devices -json" prints. Renaming one breaks the reading and
// changes the scripts' output.
void device::Describe(mcp::Fields<device>& f) {
  f.String("id", &device::id)
      .String("name", &device::name)
      .String("system", &device::system)
      .String("state", &device::state)
      .Bool("password_saved", &device::password_saved)
      .String("connection", &device::connection);
}
void deviceList::Describe(mcp::Fields<deviceList>& f) {
  f.Records("devices", &deviceList::devices);
}
void commandResult::Describe(mcp::Fields<commandResult>& f) {
  f.Int("exit_code", &commandResult::exit_code)
      .String("output", &commandResult::output)
      .String("errors", &commandResult::errors)
      .Bool("timed_out", &commandResult::timed_out);
}
void copyResult::Describe(mcp::Fields<copyResult>& f) {
  f.Int("files", &copyResult::files)
      .String("folder", &copyResult::folder)
      .Strings("failed", &copyResult::failed);
}
void serviceResult::Describe(mcp::Fields<serviceResult>& f) {
  f.String("local_address", &serviceResult::local_address);
}

std::string deviceLine(const device& d) {
  // Control characters are replaced before padding, so the width is counted on what is printed.
  // The name comes last and unpadded because its length is open. "online" is filled to 8 and
  // followed by two blanks, so four blanks stand before the system.
  return printable(d.id) + "  " + padded(printable(d.state), 8) + "  " +
         padded(printable(d.system), 10) + "  " + printable(d.name) + "\n";
}

std::string HelpText() {
  struct entry {
    const char* synopsis;
    const char* description;
  };
  const entry entries[] = {
      {"mcp", "serves an AI agent (Model Context Protocol, stdio)"},
      {"devices [-json]", "lists your devices"},
      {"run [-folder F] [-timeout S] DEVICE COMMAND...",
       "runs a command there, ends with its exit code"},
      {"get DEVICE PATH... FOLDER", "copies from the device into a folder of this computer"},
      {"put DEVICE PATH... FOLDER", "copies from this computer into a folder of the device"},
      {"open DEVICE ADDRESS [LOCAL-PORT]", "makes a service such as localhost:22 available here"},
      {"close DEVICE", "ends the connection"},
  };
  std::string s = "ORVU ZEDUVOR for AI agents and scripts\n\n";
  for (const auto& e : entries) {
    std::string synopsis = e.synopsis;
    // Descriptions start in column 42: two blanks of indent plus 40 for the synopsis. Below 40 at
    // least one blank stays between the two; a longer synopsis, such as that of "run", gets its
    // own line and the description goes under it.
    if (synopsis.size() < 40) {
      s += "  " + padded(synopsis, 40) + e.description + "\n";
    } else {
      s += "  " + synopsis + "\n" + std::string(42, ' ') + e.description + "\n";
    }
  }
  s += "\nDEVICE is a name or a 12-digit ID. Switch the access on first:\n"
       "ORVU ZEDUVOR, Settings, AI agents. Commands and services also need the permission\n"
       "on the other computer: Settings, Access. Very long output is shortened.\n";
  return s;
}

// The pairs are applied in order, whole phrases before the bare "list_devices"; the other way
// round the first phrase would already be altered and no longer match. Matching is case-sensitive.
std::string inToolWords(std::string text) {
  // The agent's tool names, in the words a person types here.
  const std::pair<const char*, const char*> words[] = {
      {"Use list_devices, or the 12-digit ID", "See “devices”, or use the 12-digit ID"},
      {"Call zeduvor again to wait longer", "Run the command again to wait longer"},
      {"call zeduvor again", "run the command again"},
      {"list_devices", "devices"},
  };
  for (const auto& [agent, person] : words) {
    // The search goes on behind the inserted words, so a replacement is not searched again by its
    // own pair and the loop ends.
    for (size_t at = text.find(agent); at != std::string::npos;
         at = text.find(agent, at + std::strlen(person))) {
      text.replace(at, std::strlen(agent), person);
    }
  }
  return text;
}

std::string UsageText() {
  std::string s =
      "Usage: vavoziradad-preview [SWITCH | WORD [ARGUMENTS...]]\n"
      "\n"
      "Without arguments the window of ORVU ZEDUVOR opens: share this computer's screen, or\n"
      "connect to another computer by its 12-digit device ID.\n"
      "\n"
      "Switches (each alone):\n"
      "  --help, -h, help                        prints this text\n"
      "  --version                               prints the version\n"
      "  --diagnose                              prints what this computer allows, as JSON\n"
      "  --check-input                           the same, and whether posted input arrives\n"
      "  --probe-saved                           looks for the saved desktop on the network\n"
      "  --probe-saved-id                        the same, by its device ID alone\n"
      "  --check-account                         prints the account's state\n"
      "\n"
      "Words of the command-line tool:\n";
  std::string tool = HelpText();
  // The tool's own text without its title line.
  if (size_t body = tool.find("\n\n"); body != std::string::npos) tool = tool.substr(body + 2);
  s += tool;
  s +=
      "\n"
      "Files:\n"
      "  $XDG_CONFIG_HOME/com.orvu.zeduvor.preview   the profile (~/.config/... when unset)\n"
      "  PROFILE/logs/desktop.log                    the log of the window\n"
      "\n"
      "Sharing this screen needs an X11 session with the XTest extension; sound needs a\n"
      "PulseAudio or PipeWire sound server.\n";
  return s;
}

base::Result<flags> parseFlags(const std::vector<std::string>& args) {
  flags f;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is an ordinary argument and ends the flags, like any word without a dash. What
    // follows is left untouched, so in "run Lab ls -l" the "-l" belongs to the remote command.
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    // Refuses a third dash and a missing name, as in "---json" or "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return base::Result<flags>(ErrWrongArguments);
    }
    std::string value;
    bool hasValue = false;
    // Splits at the first "=", so a value may contain more of them. The value is copied before the
    // name is cut.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name == "json") {
      // A bool flag takes a value only after "=": "-json false" sets json and leaves "false" as
      // the first argument.
      if (hasValue && !parseBool(value, f.json)) return base::Result<flags>(ErrWrongArguments);
      if (!hasValue) f.json = true;
      continue;
    }
    if (name != "folder" && name != "timeout") return base::Result<flags>(ErrWrongArguments);
    if (!hasValue) {
      if (i + 1 >= args.size()) return base::Result<flags>(ErrWrongArguments);
      // Takes the next argument whatever it looks like: "-folder -json" sets the folder to
      // "-json". A joined empty value, "-folder=", does not reach for the next one.
      value = args[++i];
    }
    if (name == "folder") {
      f.folder = value;
    } else if (!parseInt(value, f.timeout)) {
      return base::Result<flags>(ErrWrongArguments);
    }
  }
  f.rest.assign(args.begin() + long(i), args.end());
  return f;
}

base::Result<std::shared_ptr<agentlink::Conn>> App::dial() const {
  using R = base::Result<std::shared_ptr<agentlink::Conn>>;
  if (auto [c, err] = agentlink::Dial(Folder); !err) return c;
  // Start returns an error, so a false result means it succeeded. Without a Start, or when it
  // fails, there is nothing to wait for and the refusal comes at once.
  if (Start && !Start()) {
    auto started = base::SteadyClock::now();
    // A successful Start says only that the program was launched, so the link is dialled until it
    // answers. The limit is checked before each dial; the total can exceed Wait by one dial and
    // one pause.
    while (base::SteadyClock::now() - started < Wait) {
      if (auto [c, err] = agentlink::Dial(Folder); !err) return c;
      std::this_thread::sleep_for(kRedial);
    }
  }
  return R(ErrNoAgents);
}

std::pair<int, base::Error> App::run(const std::vector<std::string>& args, int in, int out,
                                     int errOut) const {
  if (args.empty()) return {2, ErrWrongArguments};
  const std::string& word = args[0];
  auto min = kMinimum.find(word);
  if (min == kMinimum.end()) return {2, ErrWrongArguments};
  // Word, flags and argument count are checked before dialling, so these mistakes end with 2
  // without starting the application.
  auto [f, ferr] = parseFlags(std::vector<std::string>(args.begin() + 1, args.end()));
  if (ferr) return {2, ferr};
  if (f.rest.size() < min->second) return {2, ErrWrongArguments};

  // Answered before the dial, so the help also appears when agents are refused or the application
  // is not running.
  if (word == "help") {
    if (auto err = writeAll(out, UsageText()); err) return {1, err};
    return {0, {}};
  }

  auto [conn, derr] = dial();
  if (derr) return {1, derr};

  if (word == "mcp") {
    // The agent at the other end of in and out speaks the protocol itself, so the link is relayed
    // without a client of our own.
    if (auto err = agentlink::Pipe(conn, in, out); err) return {1, err};
    return {0, {}};
  }

  auto [client, cerr] =
      mcp::Client::Connect(base::Background(), conn, {"vavoziradad " + word, "", Version});
  if (cerr) {
    (void)conn->Close();
    return {1, cerr};
  }

  if (word == "devices") {
    deviceList list;
    if (auto err = call(*client, "list_devices", base::Json::object(), &list); err) {
      return {1, err};
    }
    std::string text;
    // The JSON form carries the fields as the server sent them, in an array that is empty when
    // there are no devices; the replacement of control characters belongs to the people's line.
    if (f.json) {
      base::Json a = base::Json::array();
      for (const auto& d : list.devices) a.push_back(mcp::Encode(d));
      text = base::DumpJson(a, {.indent = 2, .html_escape = true, .trailing_newline = true});
    } else {
      for (const auto& d : list.devices) text += deviceLine(d);
    }
    return {0, writeAll(out, text)};
  }

  // Exists for every word that gets here, since their minimum is at least 1.
  const std::string& dev = f.rest[0];
  // Handled before the connecting call below, which would otherwise open the connection that is to
  // be ended.
  if (word == "close") {
    if (auto err = call(*client, "disconnect", base::Json{{"device", dev}}); err) return {1, err};
    return {0, {}};
  }

  if (auto err = call(*client, "zeduvor",
                      base::Json{{"device", dev}, {"timeout_seconds", kConnectSeconds}});
      err) {
    return {1, err};
  }

  if (word == "get" || word == "put") {
    // Everything between the device and the last argument: "get Lab a b /tmp" gives the paths a
    // and b and the folder /tmp.
    std::vector<std::string> paths(f.rest.begin() + 1, f.rest.end() - 1);
    std::string folder = f.rest.back();
    std::string tool;
    // Only the side on this computer is made absolute: the folder for "get", the paths for "put".
    // The remote side is passed on as typed.
    if (word == "get") {
      auto [abs, err] = absolute(folder);
      if (err) return {1, err};
      folder = abs;
      tool = "download_files";
    } else {
      for (auto& p : paths) {
        auto [abs, err] = absolute(p);
        if (err) return {1, err};
        p = abs;
      }
      tool = "upload_files";
    }
    base::Json list = base::Json::array();
    for (const auto& p : paths) list.push_back(p);
    copyResult r;
    if (auto err = call(*client, tool,
                        base::Json{{"device", dev}, {"paths", list}, {"folder", folder}}, &r);
        err) {
      return {1, err};
    }
    std::string failures;
    for (const auto& line : r.failed) failures += line + "\n";
    if (auto err = writeAll(errOut, failures); err) return {1, err};
    if (auto err = writeAll(out, std::to_string(r.files) + " → " + r.folder + "\n"); err) {
      return {1, err};
    }
    // One failed item is enough for status 1, even if others were copied. The error stays empty
    // because the failures are already written to errOut.
    return {r.failed.empty() ? 0 : 1, {}};
  }

  if (word == "run") {
    std::string command;
    // The words are joined by single blanks into one command string; no quoting is added, so
    // quotes the local shell removed are gone.
    for (size_t i = 1; i < f.rest.size(); ++i) command += (i > 1 ? " " : "") + f.rest[i];
    commandResult r;
    base::Json a{{"device", dev},
                 {"command", command},
                 {"folder", f.folder},
                 {"timeout_seconds", f.timeout}};
    if (auto err = call(*client, "run_command", std::move(a), &r); err) return {1, err};
    // Output is written before the time limit is looked at, so what a stopped command printed is
    // still shown.
    if (auto err = writeAll(out, r.output); err) return {1, err};
    if (auto err = writeAll(errOut, r.errors); err) return {1, err};
    if (r.timed_out) return {124, ErrTookTooLong};
    // The process's status keeps the code's last byte: a failure whose code ends in a zero byte
    // (256, or a large code from a Windows host) must not read as success.
    if (r.exit_code != 0 && (r.exit_code & 0xff) == 0) return {1, {}};
    // Keeps the last byte: 259 ends as 3 and -1 as 255. The error is empty, so a remote failure
    // adds no message of this tool.
    return {int(r.exit_code & 0xff), {}};
  }

  // "open"
  int64_t port = 0;
  // The local port is optional; 0 is sent when it is left out.
  if (f.rest.size() > 2 && !parseInt(f.rest[2], port)) return {2, ErrWrongArguments};
  serviceResult r;
  if (auto err =
          call(*client, "open_service",
               base::Json{{"device", dev}, {"address", f.rest[1]}, {"local_port", port}}, &r);
      err) {
    return {1, err};
  }
  return {0, writeAll(out, r.local_address + "\n")};
}

int App::Main(const std::vector<std::string>& args, int in, int out, int errOut) const {
  auto [status, err] = run(args, in, out, errOut);
  // Printed whenever an error is set, independently of the status; a nonzero status without an
  // error, such as a remote command's own code, stays silent.
  if (err) (void)writeAll(errOut, "vavoziradad: " + err.Message() + "\n");
  return status;
}

}  // namespace agentcli
