// The agents' command, file and service tools: run_command, list_files, download_files,
// upload_files and open_service, over the session's tools and file clients.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "agent/attended/extras/tool_records.h"
#include "client/internal/ui/agents/agent_access.h"
#include "client/internal/ui/agents/agent_tools.h"
#include "client/internal/ui/agents/agent_work.h"
#include "client/internal/ui/files/files_window.h"
#include "client/internal/ui/session/live/live_session.h"
#include "client/internal/ui/session/extras/session_tools.h"

namespace ui {

namespace {

// Both are seconds: the default stands in for a missing timeout, the other is the ceiling for a
// requested one.
constexpr int64_t commandDefault = 120, commandMost = 3600;
// Entries of one folder answer; files() reports the surplus as a number in `more`.
constexpr size_t listedMost = 500;
constexpr size_t failuresMost = 50;

const base::Error ErrNoTools = base::NewError(
    "this device offers no commands and services: it is a phone, the connection is view only, "
    "or its ORVU ZEDUVOR is older than 1.0.91");
const base::Error ErrNoFiles = base::NewError(
    "this device gives no access to its files. The owner can allow it in ORVU ZEDUVOR there, "
    "Settings, Access");

// True for an empty text too, since all_of holds on an empty range. The cast is needed because
// isspace is undefined for negative values, which the bytes of non-ASCII UTF-8 are where char is
// signed.
bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

// Reads a text once.
class textReader final : public base::Reader {
 public:
  explicit textReader(std::string t) : t_(std::move(t)) {}
  base::Result<size_t> Read(base::MutableByteView buf) override {
    // The end is reported only by a read that finds nothing left, so the last bytes come back
    // without an error and the following call gets ErrEOF. An empty text ends on the first read.
    if (at_ >= t_.size()) return base::Result<size_t>(0, base::ErrEOF);
    size_t n = std::min(buf.size(), t_.size() - at_);
    std::copy_n(t_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }

 private:
  std::string t_;
  size_t at_ = 0;
};

// The session's clients, read on the UI thread.
struct clients {
  std::optional<attended::Tools> tools;
  std::optional<attended::Files> files;
};
// Gathers both clients in a single trip through onWindow, so the handlers can go on from their own
// task without reading the view's fields again. A client the session lacks stays empty, and each
// handler has to test for that before use.
base::Result<clients> clientsOf(const base::Context& ctx, const std::shared_ptr<screenView>& v) {
  return onWindow<clients>(ctx, [&] {
    clients c;
    c.tools = v->tools;
    c.files = v->remote;
    return base::Result<clients>(c);
  });
}

}  // namespace

// The first place of kind "downloads".
base::Result<std::string> downloads(const base::Context& ctx, attended::Storage& storage) {
  auto [places, err] = storage.Places(ctx);
  // The places are searched before the error is looked at, so a usable folder wins even when the
  // call also reported a problem.
  for (const auto& p : places) {
    if (p.Kind == "downloads") return p.Path;
  }
  if (err) return agentProblem(err);
  return base::NewError("no Downloads folder. Name a folder");
}

base::Result<agentCopied> copied(const std::string& folder,
                                 const base::Result<attended::CopyProgress>& r) {
  // A copy that failed as a whole answers with its error alone; the counts gathered up to then are
  // dropped.
  if (r.err) return agentProblem(r.err);
  agentCopied c;
  c.folder = folder;
  c.files = r.value.Files;
  c.bytes = r.value.Bytes;
  for (const auto& f : r.value.Failed) {
    // Only the failure texts are capped. The file and byte counts above are already taken and stay
    // complete.
    if (c.failed.size() >= failuresMost) break;
    c.failed.push_back(f.Name + ": " + agentProblem(f.Err).Message());
  }
  return c;
}

namespace {

// Replaces every run of bytes that is not UTF-8 by one U+FFFD.
std::string validUTF8(const std::string& s) {
  std::string out;
  bool bad = false;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8Length(s, i);
    if (n == 0) {
      // One mark stands for a whole bad run: the bytes 'a' FF FE 'b' become 'a', U+FFFD, 'b'.
      // Stepping a single byte finds the next valid character as early as possible.
      if (!bad) out += "\xEF\xBF\xBD";
      bad = true;
      i++;
      continue;
    }
    bad = false;
    out.append(s, i, n);
    i += n;
  }
  return out;
}

}  // namespace

// ---- helpers ----

base::Result<size_t> shortened::Write(base::ByteView data) {
  // String() takes the same lock, so a reader sees head, tail and the lost count from the same
  // moment.
  std::lock_guard l(mu_);
  size_t n = 0;
  if (head_.size() < keep) {
    // The head fills first and never changes afterwards. With 29990 bytes in it, a write of 100
    // puts 10 there and passes 90 to the tail.
    n = std::min(keep - head_.size(), data.size());
    head_.append(reinterpret_cast<const char*>(data.data()), n);
  }
  tail_.append(reinterpret_cast<const char*>(data.data()) + n, data.size() - n);
  // The tail slides: whatever exceeds `keep` leaves at its front and is counted. A single write of
  // 70000 bytes gives a head of 30000, a tail cut from 40000 to 30000, and a lost count of 10000.
  if (tail_.size() > keep) {
    lost_ += int64_t(tail_.size() - keep);
    tail_.erase(0, tail_.size() - keep);
  }
  // Dropped bytes count as written, so the producer never sees a short write and carries on.
  return data.size();
}

std::string shortened::String() const {
  std::lock_guard l(mu_);
  std::string all = head_;
  // Up to 60000 bytes nothing is lost, and head and tail join without a seam.
  if (lost_ > 0)
    all += "\n[\xE2\x80\xA6 " + std::to_string(lost_) + " bytes left out \xE2\x80\xA6]\n";
  all += tail_;
  // Cleaned only after joining: a character split between head and tail is whole again when
  // nothing was lost. Cleaning the halves separately would turn it into replacement marks.
  return validUTF8(all);
}

base::Error agentProblem(const base::Error& err) {
  static const base::Error toolsOff = base::NewError(
      "the owner of that computer has not allowed this. It is switched on there in ORVU "
      "ZEDUVOR, Settings, Access, \xE2\x80\x9C"
      "Allow terminal and network services\xE2\x80\x9D");
  static const base::Error filesOff = base::NewError(
      "the owner of that computer has switched file access off in ORVU ZEDUVOR, Settings, "
      "Access");
  if (base::Is(err, attended::ErrToolsOff)) return toolsOff;
  if (base::Is(err, attended::ErrFilesOff)) return filesOff;
  return err;
}

std::string entryPath(const std::string& folder, const std::string& name) {
  // The folder's first character decides, not the system this runs on, because the path belongs to
  // the listed device.
  char sep = !folder.empty() && folder[0] == '/' ? '/' : '\\';
  std::string f = folder;
  // Keeps roots from doubling the separator: "/" and "etc" give "/etc", "C:\" and "a" give "C:\a".
  if (!f.empty() && f.back() == sep) f.pop_back();
  return f + sep + name;
}

std::string localTimeText(int64_t unixMilli) {
  int64_t ms = unixMilli;
  // Rounds down for times before 1970 as well: -1 ms becomes second -1, where plain division would
  // give 0.
  time_t secs = time_t(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  struct tm t {};
  // The reentrant form, because localtime shares one static buffer between threads and the
  // handlers run on their own tasks.
  localtime_r(&secs, &t);
  char buf[40];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &t);
  std::string out = buf;
  long off = t.tm_gmtoff;
  if (off == 0) return out + "Z";
  char zone[32];
  // The sign is printed apart, so the arithmetic uses the magnitude: an offset of -12600 seconds
  // gives 3 hours and 30 minutes, "-03:30".
  int a = int(off < 0 ? -off : off) % 86400;
  snprintf(zone, sizeof zone, "%c%02d:%02d", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  return out + zone;
}

// ---- the tools ----

base::Result<agentAnswer> agentTools::command(const base::Context& ctx, const agentCommand& in) {
  auto [v, err] = view(ctx, in.device);
  if (err) return err;
  auto [c, cerr] = clientsOf(ctx, v);
  if (cerr) return cerr;
  if (!c.tools) return ErrNoTools;
  if (blank(in.command)) return base::NewError("no command");
  int64_t limit = in.timeout_seconds > 0 ? in.timeout_seconds : commandDefault;
  // A request for 5000 seconds runs with 3600; zero or a negative number has already become 120.
  limit = std::min(limit, commandMost);
  // The limit lives in a context of its own, derived from the caller's, so that an expired limit
  // can later be told from a call that was ended. Both ways out after Run have to release it.
  auto [rctx, release] = base::WithTimeout(ctx, std::chrono::seconds(limit));
  shortened out, errs;
  attended::Command cmd;
  cmd.Line = in.command;
  cmd.Folder = in.folder;
  cmd.Input = std::make_shared<textReader>(in.input);
  // Run gets plain pointers to these locals, so they must outlive the call. Each stream is
  // shortened separately, so noisy output cannot push out the errors.
  cmd.Out = &out;
  cmd.Err = &errs;
  auto [code, rerr] = c.tools->Run(rctx, cmd);
  agentAnswer a;
  a.exit_code = code;
  if (rerr) {
    // Counts as a timeout only if the deadline passed while the caller's context was still live.
    // This is judged before release(), which ends rctx.
    bool expired = base::Is(rctx.Err(), base::ErrDeadlineExceeded) && !ctx.IsDone();
    if (!expired) {
      release();
      return agentProblem(rerr);
    }
    // A timeout is an answer, not an error: the agent still gets the output written so far, with
    // -1 in place of the code Run returned.
    a.timed_out = true;
    a.exit_code = -1;
  }
  release();
  a.output = out.String();
  a.errors = errs.String();
  return a;
}

base::Result<agentListing> agentTools::files(const base::Context& ctx, const agentFolder& in) {
  auto [v, err] = view(ctx, in.device);
  if (err) return err;
  auto [c, cerr] = clientsOf(ctx, v);
  if (cerr) return cerr;
  if (!c.files) return ErrNoFiles;
  agentListing l;
  // Without a path the answer is the device's places, so an agent has somewhere to start before it
  // knows a path.
  if (in.path.empty()) {
    auto [places, perr] = c.files->Places(ctx);
    if (perr) return agentProblem(perr);
    for (const auto& p : places) {
      agentEntry e;
      e.path = p.Path;
      e.folder = true;
      l.entries.push_back(std::move(e));
    }
    return l;
  }
  auto [folder, lerr] = c.files->List(ctx, in.path);
  if (lerr) return agentProblem(lerr);
  for (size_t i = 0; i < folder.Entries.size() && i < listedMost; i++) {
    const auto& f = folder.Entries[i];
    agentEntry e;
    e.path = entryPath(folder.Path, f.Name);
    e.folder = f.Dir;
    e.size = f.Size;
    if (f.Modified > 0) e.modified = localTimeText(f.Modified);
    l.entries.push_back(std::move(e));
  }
  // A folder of 620 entries answers with the first 500 and `more` set to 120.
  if (folder.Entries.size() > listedMost) l.more = int64_t(folder.Entries.size() - listedMost);
  return l;
}

namespace {

// Copies the selected paths one job each, so that a path that cannot be listed (missing,
// unreadable) is one failure with its path and the others are still copied. Only the end of
// the session or of the call stops the rest.
base::Result<attended::CopyProgress> eachPath(
    const base::Context& ctx, const std::vector<std::string>& paths,
    const std::function<base::Result<attended::CopyProgress>(const std::vector<std::string>&)>&
        copy) {
  attended::CopyProgress all;
  for (const auto& path : paths) {
    // The progress is added up even when err is set, so files copied before a failure still count.
    auto [one, err] = copy({path});
    all.Name = one.Name;
    all.Files += one.Files;
    all.AllFiles += one.AllFiles;
    all.Bytes += one.Bytes;
    all.AllBytes += one.AllBytes;
    all.Skipped += one.Skipped;
    for (auto& f : one.Failed) all.Failed.push_back(std::move(f));
    if (!err) continue;
    // Goes out with the sums so far and the error; copied() then passes on the error alone.
    if (ctx.IsDone() || base::Is(err, attended::ErrSessionEnded)) return {std::move(all), err};
    // Added only when the copy named no failure itself, otherwise the same trouble would be listed
    // twice.
    if (one.Failed.empty()) all.Failed.push_back({path, err});
  }
  // No error even if every path failed: the caller then gets an answer with its failures listed.
  return {std::move(all), {}};
}

}  // namespace

base::Result<agentCopied> agentTools::download(const base::Context& ctx, const agentCopy& in) {
  auto [v, err] = view(ctx, in.device);
  if (err) return err;
  auto [c, cerr] = clientsOf(ctx, v);
  if (cerr) return cerr;
  if (!c.files) return ErrNoFiles;
  std::string folder = in.folder;
  if (folder.empty()) {
    // A download lands on this computer, so its default folder is looked up here; upload() asks
    // the device's storage instead.
    ownFiles own;
    auto [d, derr] = downloads(ctx, own);
    if (derr) return derr;
    folder = d;
  }
  if (in.paths.empty()) return base::NewError("no paths");
  // A relative path would depend on the working directory of this process.
  if (folder.empty() || folder[0] != '/')
    return base::NewError("folder has to be a complete path on this computer");
  struct stat st {};
  // stat follows symbolic links, so a link to a folder is accepted.
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return base::NewError(folder + " is not a folder on this computer");
  return copied(folder, eachPath(ctx, in.paths, [&](const std::vector<std::string>& one) {
                  return c.files->Download(ctx, one, folder, {});
                }));
}

base::Result<agentCopied> agentTools::upload(const base::Context& ctx, const agentCopy& in) {
  auto [v, err] = view(ctx, in.device);
  if (err) return err;
  auto [c, cerr] = clientsOf(ctx, v);
  if (cerr) return cerr;
  if (!c.files) return ErrNoFiles;
  std::string folder = in.folder;
  if (folder.empty()) {
    auto [d, derr] = downloads(ctx, *c.files);
    if (derr) return derr;
    folder = d;
  }
  if (in.paths.empty()) return base::NewError("no paths");
  return copied(folder, eachPath(ctx, in.paths, [&](const std::vector<std::string>& one) {
                  return c.files->Upload(ctx, one, folder, {});
                }));
}

base::Result<agentServiceOpen> agentTools::service(const base::Context& ctx,
                                                   const agentService& in) {
  auto [v, err] = view(ctx, in.device);
  if (err) return err;
  auto [c, cerr] = clientsOf(ctx, v);
  if (cerr) return cerr;
  if (!c.tools) return ErrNoTools;
  // Checked before the ports window is touched, so a bad address or port leaves nothing on the
  // screen.
  auto [target, aerr] = attended::ServiceAddress(in.address);
  if (aerr || in.local_port < 0 || in.local_port > 65535)
    return base::NewError("the address needs a port, for example localhost:22");
  // The forward is a row of the session's ports window, like one the person opened; it goes
  // with its row, the window, the session, or when the person stops the agent.
  auto [local, oerr] = onWindow<std::string>(ctx, [&]() -> base::Result<std::string> {
    // Looked at again although clientsOf succeeded, because the session may have ended between the
    // two trips to the window. Check, showPorts and start share one trip, so they work on the same
    // state.
    if (v->live.IsDone() || !v->tools) return attended::ErrSessionEnded;
    v->showPorts();
    if (!v->ports) return attended::ErrSessionEnded;
    return v->ports->start(remoteService{"", "", "%s", false}, int(in.local_port), target, true);
  });
  if (oerr) {
    if (oerr.Errno() != 0) return base::NewError("this port is in use on this computer");
    return oerr;
  }
  agentServiceOpen o;
  o.local_address = local;
  return o;
}

}  // namespace ui
