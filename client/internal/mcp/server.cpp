// The tool server: one session per Serve call, one task per tool call.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "client/internal/mcp/closer.h"
#include "client/internal/mcp/mcp.h"
#include "client/internal/mcp/schema.h"

namespace mcp {

// A registered tool. check is compiled from input, so the two have to change together; a null
// output means that no output schema is listed.
struct tool {
  ToolInfo info;
  base::Json input;
  base::Json output;
  std::unique_ptr<schemaCheck> check;
  ToolHandler handler;
};

// Sessions keep a reference to this and read it without a lock, also from call tasks. Tools and
// middleware therefore have to be added before Serve starts, and the Server has to outlive its
// Serve calls.
struct Server::impl {
  Implementation implementation;
  ServerOptions opts;
  std::vector<std::unique_ptr<tool>> tools;
  std::vector<Middleware> middleware;

  const tool* find(const std::string& name) const {
    for (const auto& t : tools) {
      if (t->info.name == name) return t.get();
    }
    return nullptr;
  }
};

namespace {

// The hints are optional values: an unset one is left out, while one set to false is written as
// false.
base::Json annotationsJson(const Annotations& a) {
  base::Json j = base::Json::object();
  if (!a.title.empty()) j["title"] = a.title;
  if (a.readOnlyHint) j["readOnlyHint"] = *a.readOnlyHint;
  if (a.destructiveHint) j["destructiveHint"] = *a.destructiveHint;
  if (a.idempotentHint) j["idempotentHint"] = *a.idempotentHint;
  if (a.openWorldHint) j["openWorldHint"] = *a.openWorldHint;
  return j;
}

base::Json toolJson(const tool& t) {
  base::Json j = base::Json::object();
  j["name"] = t.info.name;
  if (!t.info.title.empty()) j["title"] = t.info.title;
  j["description"] = t.info.description;
  j["inputSchema"] = t.input;
  if (!t.output.is_null()) j["outputSchema"] = t.output;
  if (t.info.annotations) j["annotations"] = annotationsJson(*t.info.annotations);
  return j;
}

// A supported version is echoed back; for another one the answer offers LatestVersion and leaves
// it to the client whether to go on.
std::string negotiate(const std::string& asked) {
  for (const char* v : SupportedVersions) {
    if (asked == v) return asked;
  }
  return LatestVersion;
}

// The error code a broken rule is answered with.
int violationCode(const base::Error& err) {
  return base::Is(err, base::ErrJsonSyntax) ? CodeParseError : CodeInvalidRequest;
}

// One connection's state, shared by the thread that reads messages and the threads that run tool
// calls. mu_ guards init_, initialized_, calls_ and tasks_; writeMu_ guards the output and
// writeBroken_. startCall sends while it holds mu_, so the lock order is mu_ before writeMu_, and
// send must not take mu_.
class session final : public ServerSession {
 public:
  session(const Server::impl& srv, base::Writer& out, base::Context ctx, base::CancelFunc cancel)
      : srv_(srv), out_(out), ctx_(std::move(ctx)), cancel_(std::move(cancel)) {
    MethodHandler h = [this](const base::Context& c, const Message& m) { return dispatch(c, m); };
    // Wrapping from the last to the first makes the middleware added first the outermost: with A
    // then B added, a message passes A, then B, then dispatch.
    for (auto it = srv_.middleware.rbegin(); it != srv_.middleware.rend(); ++it) h = (*it)(h);
    chain_ = std::move(h);
  }
  // The call tasks use this object, so it must not go away before they have ended.
  ~session() override { joinAll(); }

  InitializeParams Initialize() const override {
    std::lock_guard l(mu_);
    return init_;
  }

  // Handles one received message; an error is a broken rule that ends the session.
  base::Error receive(const base::Json& msg) {
    auto method = msg.find("method");
    if (method == msg.end()) {
      // An answer: this server sends no requests, so there is nothing to match it with.
      if (msg.contains("result") || msg.contains("error")) return {};
      return ErrNotMessage;
    }
    Message m;
    m.session = this;
    // ParseMessage has already refused a method that is not a string, so get cannot throw here.
    m.method = method->get<std::string>();
    if (auto p = msg.find("params"); p != msg.end()) m.params = *p;
    auto id = msg.find("id");
    // The absence of the id makes a notification. An id of null is still a request and is answered
    // with a null id.
    m.notification = id == msg.end();
    if (!m.notification) m.id = *id;

    // Calls get a thread of their own so that reading goes on and a cancel notification can reach
    // them. Everything else, a tools/call without an id included, runs right here and holds up the
    // next message until it returns.
    if (m.method == "tools/call" && !m.notification) return startCall(std::move(m));
    base::Result<base::Json> r = run(ctx_, m);
    if (!m.notification) respond(m.id, r);
    return {};
  }

  void sendViolation(const base::Error& err) {
    // The id is null because the error is about the link, not tied to the id of a request.
    send(errorMessage(base::Json(), violationCode(err), err.Message()));
  }

  // Waits for every call task.
  void joinAll() {
    std::list<task> all;
    {
      // The list is taken over under the lock and joined outside it: a finishing task needs mu_ to
      // remove its entry from calls_, so joining with the lock held would deadlock.
      std::lock_guard l(mu_);
      all.swap(tasks_);
    }
    for (auto& t : all) {
      if (t.thread.joinable()) t.thread.join();
    }
  }

  // Joins the call tasks that have finished.
  void reap() {
    std::list<task> done;
    {
      std::lock_guard l(mu_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->done->load()) {
          // The successor is taken before the splice, since afterwards the iterator belongs to the
          // done list and would lead the loop there.
          auto next = std::next(it);
          done.splice(done.end(), tasks_, it);
          it = next;
        } else {
          ++it;
        }
      }
    }
    // These threads have set done as their last step, so the join waits for little more than their
    // exit.
    for (auto& t : done) t.thread.join();
  }

 private:
  struct task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  static base::Json errorMessage(const base::Json& id, int code, const std::string& text) {
    base::Json e = base::Json::object();
    e["code"] = code;
    e["message"] = text;
    base::Json m = base::Json::object();
    m["jsonrpc"] = "2.0";
    m["id"] = id;
    m["error"] = std::move(e);
    return m;
  }

  base::Result<base::Json> run(const base::Context& ctx, const Message& m) {
    // Handlers and middleware may throw. Caught here, that becomes an error answer; escaping from
    // a call's thread it would end the process.
    try {
      return chain_(ctx, m);
    } catch (const std::exception& e) {
      return base::Result<base::Json>(RPCError(CodeInternalError, e.what()));
    }
  }

  void respond(const base::Json& id, const base::Result<base::Json>& r) {
    if (r.err) {
      send(errorMessage(id, CodeOf(r.err), r.err.Message()));
      return;
    }
    base::Json m = base::Json::object();
    m["jsonrpc"] = "2.0";
    m["id"] = id;
    // A handler may return null for "nothing to say", but the answer needs a result, so it is sent
    // as {}.
    m["result"] = r.value.is_null() ? base::Json::object() : r.value;
    send(m);
  }

  void send(const base::Json& msg) {
    // One message is one line: without indentation the dump has no line breaks, and those inside
    // strings are escaped. The text is built before locking, so the lock covers just the write.
    std::string line = base::DumpJson(msg, {.indent = -1, .html_escape = false});
    line.push_back('\n');
    std::lock_guard l(writeMu_);
    if (writeBroken_) return;
    if (out_.Write(base::AsBytes(line)).err) {
      // Nobody reads the answers any more: end the session.
      writeBroken_ = true;
      // Cancels the session's context, from which the contexts of the calls derive, so running
      // handlers learn of it too.
      cancel_();
    }
  }

  base::Error startCall(Message m) {
    // The JSON text keeps ids of different types apart: the number 1 gives 1, the string gives "1"
    // with its quotes. cancelCall builds its key in the same way.
    std::string key = base::DumpJson(m.id);
    std::lock_guard l(mu_);
    // Going over the limit ends the session, since receive passes this error on to Serve. With a
    // limit of 2, a third call that arrives while two are registered does so.
    if (int(calls_.size()) >= srv_.opts.maxCallsInFlight) return ErrTooManyCalls;
    if (calls_.count(key)) {
      // Not a broken rule of the transport: refuse this call alone.
      send(errorMessage(m.id, CodeInvalidRequest, "request id already in use"));
      return {};
    }
    auto [cctx, cancel] = base::WithCancel(ctx_);
    // Registered before the thread starts, so that the task finds its own entry when it comes to
    // erase it.
    calls_[key] = cancel;
    auto done = std::make_shared<std::atomic<bool>>(false);
    task t;
    t.done = done;
    // Copied because m is moved into the closure, and the failure branch below still needs the id
    // for its answer.
    base::Json id = m.id;
    try {
      // mu_ is held while the thread starts, so the task cannot get past its own lock, and so
      // cannot set done, before it stands in tasks_.
      t.thread = std::thread([this, m = std::move(m), key, cctx = cctx, cancel = cancel, done] {
        base::Result<base::Json> r = run(cctx, m);
        // A cancelled call gets no answer, even if its handler came to a result.
        if (!cctx.IsDone()) respond(m.id, r);
        {
          std::lock_guard l(mu_);
          calls_.erase(key);
        }
        // Called outside mu_, after the entry is gone, to release the call's context.
        cancel();
        // Has to stay the last step: from here on reap may join this thread while the reader waits
        // for it.
        done->store(true);
      });
    } catch (const std::system_error&) {
      // No task to be had for now: this call alone fails, the link goes on.
      calls_.erase(key);
      cancel();
      send(errorMessage(id, CodeInternalError, "the application is too busy for this call now"));
      return {};
    }
    tasks_.push_back(std::move(t));
    return {};
  }

  // The server's own handling, behind the middleware.
  base::Result<base::Json> dispatch(const base::Context& ctx, const Message& m) {
    const std::string& method = m.method;
    if (method == "initialize") return initialize(m.params);
    if (method == "notifications/initialized") {
      std::lock_guard l(mu_);
      initialized_ = true;
      return base::Json();
    }
    if (method == "ping") return base::Json::object();
    if (method == "tools/list") {
      base::Json list = base::Json::array();
      for (const auto& t : srv_.tools) list.push_back(toolJson(*t));
      base::Json r = base::Json::object();
      r["tools"] = std::move(list);
      return r;
    }
    if (method == "tools/call") return call(ctx, m);
    if (method == "notifications/cancelled") {
      cancelCall(m.params);
      return base::Json();
    }
    // An unknown notification is ignored, as it cannot be answered; an unknown request gets an
    // error.
    if (m.notification) return base::Json();
    return base::Result<base::Json>(RPCError(CodeMethodNotFound, "method not found: " + method));
  }

  base::Result<base::Json> initialize(const base::Json& params) {
    if (!params.is_object()) {
      return base::Result<base::Json>(RPCError(CodeInvalidParams, "invalid params"));
    }
    InitializeParams p;
    p.raw = params;
    base::JsonFields f(params);
    f.String("protocolVersion", p.protocolVersion);
    if (const base::Json* info = f.Get("clientInfo"); info && info->is_object()) {
      base::JsonFields fi(*info);
      fi.String("name", p.clientName).String("version", p.clientVersion);
    }
    // Has to come before p is moved into init_ below.
    std::string version = negotiate(p.protocolVersion);
    {
      std::lock_guard l(mu_);
      init_ = std::move(p);
    }
    base::Json caps = base::Json::object();
    caps["tools"] = base::Json{{"listChanged", false}};
    base::Json info = base::Json::object();
    info["name"] = srv_.implementation.name;
    if (!srv_.implementation.title.empty()) info["title"] = srv_.implementation.title;
    info["version"] = srv_.implementation.version;
    base::Json r = base::Json::object();
    r["protocolVersion"] = version;
    r["capabilities"] = std::move(caps);
    r["serverInfo"] = std::move(info);
    if (!srv_.opts.instructions.empty()) r["instructions"] = srv_.opts.instructions;
    return r;
  }

  // Tells two kinds of failure apart. Malformed params or an unknown tool become RPC errors;
  // arguments that don't fit the schema and errors of the handler become ordinary results with
  // isError set, so that the caller of the tool can read them.
  base::Result<base::Json> call(const base::Context& ctx, const Message& m) {
    if (!m.params.is_object()) {
      return base::Result<base::Json>(RPCError(CodeInvalidParams, "invalid params"));
    }
    auto n = m.params.find("name");
    if (n == m.params.end() || !n->is_string()) {
      return base::Result<base::Json>(RPCError(CodeInvalidParams, "invalid params: no tool name"));
    }
    std::string name = n->get<std::string>();
    const tool* t = srv_.find(name);
    if (!t) {
      std::string quoted;
      base::AppendJsonString(quoted, name, false);
      return base::Result<base::Json>(RPCError(CodeInvalidParams, "unknown tool " + quoted));
    }
    base::Json args = base::Json::object();
    // Missing or null arguments count as {}, so a tool without required members can be called
    // without them, and another one reports what is missing through its schema.
    if (auto a = m.params.find("arguments"); a != m.params.end() && !a->is_null()) args = *a;
    if (std::string problem = t->check->Check(args); !problem.empty()) {
      return EncodeCallResult(CallResult::Error("invalid arguments: " + problem));
    }
    CallRequest req{this, name, std::move(args)};
    base::Result<CallResult> r = t->handler(ctx, req);
    if (r.err) return EncodeCallResult(CallResult::Error(r.err.Message()));
    return EncodeCallResult(r.value);
  }

  void cancelCall(const base::Json& params) {
    if (!params.is_object()) return;
    auto id = params.find("requestId");
    if (id == params.end()) return;
    std::string key = base::DumpJson(*id);
    base::CancelFunc cancel;
    {
      std::lock_guard l(mu_);
      auto it = calls_.find(key);
      if (it == calls_.end()) return;
      // Copied out so that it can be called without mu_; the task may erase the map entry in the
      // meantime. An id not found above has nothing to cancel, for instance because its call has
      // finished.
      cancel = it->second;
    }
    cancel();
  }

  const Server::impl& srv_;
  base::Writer& out_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  MethodHandler chain_;

  mutable std::mutex mu_;
  InitializeParams init_;
  bool initialized_ = false;
  std::map<std::string, base::CancelFunc> calls_;  // in flight, by the id's JSON text
  std::list<task> tasks_;

  std::mutex writeMu_;
  bool writeBroken_ = false;
};

}  // namespace

Server::Server(Implementation implementation, ServerOptions opts) : p_(std::make_unique<impl>()) {
  p_->implementation = std::move(implementation);
  p_->opts = std::move(opts);
}

Server::~Server() = default;

const Implementation& Server::implementation() const { return p_->implementation; }

void Server::AddTool(ToolInfo info, base::Json inputSchema, base::Json outputSchema,
                     ToolHandler h) {
  if (!inputSchema.is_object()) {
    std::fprintf(stderr, "mcp: tool %s has no input schema\n", info.name.c_str());
    std::abort();
  }
  auto t = std::make_unique<tool>();
  t->info = std::move(info);
  // The check has to be compiled before inputSchema is moved into the tool.
  t->check = std::make_unique<schemaCheck>(inputSchema);
  t->input = std::move(inputSchema);
  t->output = std::move(outputSchema);
  t->handler = std::move(h);
  // A tool of the same name is replaced in place and keeps its position in the list.
  for (auto& old : p_->tools) {
    if (old->info.name == t->info.name) {
      old = std::move(t);
      return;
    }
  }
  p_->tools.push_back(std::move(t));
}

void Server::AddReceivingMiddleware(Middleware m) { p_->middleware.push_back(std::move(m)); }

// Reads messages until the input ends, a rule is broken or reading fails, then waits for the calls
// still running. Returns no error for a plain end of input, the broken rule or read error
// otherwise, and the context's error if ctx was cancelled.
base::Error Server::Serve(const base::Context& ctx, base::Reader& in, base::Writer& out) const {
  auto [sctx, cancel] = base::WithCancel(ctx);
  closeOnDone unblock(sctx, dynamic_cast<base::Closer*>(&in));
  session s(*p_, out, sctx, cancel);
  LineReader lines(in, p_->opts.maxLine);

  base::Error end;
  bool broken = false;
  while (true) {
    // Done before each read, so that the threads of finished calls don't pile up in a long
    // session.
    s.reap();
    auto [line, err] = lines.Next();
    if (err) {
      if (base::Is(err, base::ErrEOF)) break;
      if (base::Is(err, ErrLineTooLong)) {
        s.sendViolation(err);
        end = err;
        broken = true;
      } else {
        // When the caller cancelled, a failing read is taken as a consequence and the context's
        // error is reported instead. A session cancelled from within, by a failed write, leaves
        // ctx untouched and reports the read error.
        end = ctx.IsDone() ? ctx.Err() : err;
      }
      break;
    }
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    auto [msg, perr] = ParseMessage(line, p_->opts.maxDepth);
    // Errors from parsing and from receive share one path: one answer with a null id, then the end
    // of the session.
    if (!perr) perr = s.receive(msg);
    if (perr) {
      s.sendViolation(perr);
      end = perr;
      broken = true;
      break;
    }
  }
  unblock.Release();
  // At the end of the input the calls in flight still finish and answer; otherwise they stop.
  if (broken || end) cancel();
  s.joinAll();
  cancel();
  if (!end && ctx.IsDone()) end = ctx.Err();
  return end;
}

}  // namespace mcp
