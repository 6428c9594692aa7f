// The client: one reading task per session, one waiting slot per request.
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "base/queue.h"
#include "client/internal/mcp/mcp.h"

namespace mcp {

// Shared by the calling threads and the reading task. A call files a queue in pending under a new
// id, writes its line and waits on the queue; readLoop finds the slot by the answer's id and fills
// the queue. Whoever takes a slot out of pending, under mu, settles that request, so an answer, a
// cancel and the session's end cannot each claim it.
struct Client::impl {
  std::shared_ptr<base::ReadWriter> stream;
  ClientOptions opts;
  ServerInfo server;

  // Guards nextID, pending and ended.
  std::mutex mu;
  int64_t nextID = 1;
  std::map<int64_t, std::shared_ptr<base::Queue<base::Result<base::Json>>>> pending;
  base::Error ended;  // why the session ended; empty while it runs

  // Keeps lines whole when callers and the reading task write at once. It is separate from mu so
  // that a write blocked on the peer does not stop readLoop from looking up slots.
  std::mutex writeMu;
  std::thread reader;
  std::once_flag closed;

  // A newline ends a message, so the JSON is written in compact form; line breaks inside strings
  // are escaped by JSON itself.
  base::Error send(const base::Json& msg) {
    std::string line = base::DumpJson(msg, {.indent = -1, .html_escape = false});
    line.push_back('\n');
    std::lock_guard l(writeMu);
    return stream->Write(base::AsBytes(line)).err;
  }

  // Ends the session: every waiting request gets err.
  void end(const base::Error& err) {
    std::map<int64_t, std::shared_ptr<base::Queue<base::Result<base::Json>>>> waiting;
    {
      std::lock_guard l(mu);
      // The first reason stays, so the end() in close() does not hide a parse error that stopped
      // the session earlier. It is never left empty here, because ended is also the flag that
      // makes call() refuse.
      if (!ended) ended = err ? err : ErrSessionClosed;
      // Done under the same lock as setting ended: a call has either filed its slot before this
      // and is woken below, or it sees ended and files nothing.
      waiting.swap(pending);
    }
    for (auto& [id, q] : waiting) {
      q->TrySend(base::Result<base::Json>(ended));
      q->Close();
    }
  }

  void answerServer(const base::Json& msg) {
    // Requests from the server: only ping is served.
    base::Json a = base::Json::object();
    a["jsonrpc"] = "2.0";
    // Copied whatever its type, since the server chooses its own ids.
    a["id"] = msg["id"];
    if (msg["method"] == "ping") {
      a["result"] = base::Json::object();
    } else {
      a["error"] = base::Json{{"code", CodeMethodNotFound}, {"message", "method not found"}};
    }
    (void)send(a);  // a failed write ends the session through the reader soon enough
  }

  void readLoop() {
    LineReader lines(*stream, opts.maxLine);
    while (true) {
      auto [line, err] = lines.Next();
      if (err) {
        // The end of the input is the peer's ordinary way to leave, so callers see
        // ErrSessionClosed; other errors, such as ErrLineTooLong, reach them as they are.
        end(base::Is(err, base::ErrEOF) ? ErrSessionClosed : err);
        break;
      }
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      auto [msg, perr] = ParseMessage(line, opts.maxDepth);
      if (perr) {
        end(perr);
        break;
      }
      bool hasID = msg.contains("id") && !msg["id"].is_null();
      // Tested before the id is looked up, because the server numbers its requests on its own: a
      // ping with id 3 is not the answer to our request 3.
      if (msg.contains("method")) {
        if (hasID) answerServer(msg);
        continue;  // notifications are not used
      }
      // Ids sent from here are integers, so an answer with the string id "7" belongs to no call.
      if (!hasID || !msg["id"].is_number_integer()) continue;
      int64_t id = msg["id"].get<int64_t>();
      std::shared_ptr<base::Queue<base::Result<base::Json>>> q;
      {
        std::lock_guard l(mu);
        auto it = pending.find(id);
        if (it == pending.end()) continue;  // cancelled meanwhile
        q = it->second;
        // The first answer uses up the slot; a second one with the same id finds nothing and is
        // skipped without ending the session.
        pending.erase(it);
      }
      if (auto e = msg.find("error"); e != msg.end()) {
        // These stand when the error is not an object, so the call still fails with a code and a
        // text.
        int code = CodeInternalError;
        std::string text = "error";
        if (e->is_object()) {
          base::JsonFields f(*e);
          f.Int("code", code).String("message", text);
        }
        q->TrySend(base::Result<base::Json>(RPCError(code, text)));
      } else {
        auto r = msg.find("result");
        // An answer with neither error nor result counts as success with an empty object.
        q->TrySend(r == msg.end() ? base::Json::object() : *r);
      }
    }
    // Reached after a broken rule as well as at the end of the input, so the peer is not left with
    // an open stream that nobody reads.
    if (auto* c = dynamic_cast<base::Closer*>(stream.get())) (void)c->Close();
  }

  base::Result<base::Json> call(const base::Context& ctx, const std::string& method,
                                base::Json params) {
    // Room for one item is enough, as a slot is settled once, and the reader never has to wait for
    // a slow caller. Shared ownership keeps the queue alive for whichever side finishes last.
    auto q = std::make_shared<base::Queue<base::Result<base::Json>>>(1);
    int64_t id;
    {
      std::lock_guard l(mu);
      if (ended) return base::Result<base::Json>(ended);
      id = nextID++;
      // Filed before the request is written: the answer may arrive before send returns, and
      // readLoop drops ids it does not know.
      pending[id] = q;
    }
    base::Json msg = base::Json::object();
    msg["jsonrpc"] = "2.0";
    msg["id"] = id;
    msg["method"] = method;
    if (!params.is_null()) msg["params"] = std::move(params);
    if (auto err = send(msg); err) {
      std::lock_guard l(mu);
      // Nothing will answer a request that was not written, so its slot must not stay behind.
      pending.erase(id);
      return base::Result<base::Json>(err);
    }
    auto [r, err] = q->Recv(ctx);
    if (err) {
      bool mine;
      {
        std::lock_guard l(mu);
        // Tells who settled the request. True means that no answer had been taken, so the call may
        // be cancelled; false means that readLoop or end() took the slot first.
        mine = pending.erase(id) > 0;
        if (!mine && ended) return base::Result<base::Json>(ended);
      }
      // Only a call still unanswered is cancelled at the server; the notification names it by the
      // id it was sent with.
      if (mine && ctx.IsDone()) {
        base::Json c = base::Json::object();
        c["jsonrpc"] = "2.0";
        c["method"] = "notifications/cancelled";
        c["params"] = base::Json{{"requestId", id}, {"reason", ctx.Err().Message()}};
        (void)send(c);  // best effort: the answer is no longer awaited anyway
        return base::Result<base::Json>(ctx.Err());
      }
      // The answer arrived as the context ended: take it.
      if (auto v = q->TryRecv()) return *v;
      return base::Result<base::Json>(err);
    }
    return r;
  }

  // Close() and the destructor both come here, and call_once makes the second a no-op. The stream
  // is closed before the join because the reader may be blocked in a read; joining first would
  // wait for the peer.
  void close() {
    std::call_once(closed, [this] {
      end(ErrSessionClosed);
      if (auto* c = dynamic_cast<base::Closer*>(stream.get())) (void)c->Close();
      if (reader.joinable()) reader.join();
      end(ErrSessionClosed);
    });
  }
};

Client::Client(std::unique_ptr<impl> p) : p_(std::move(p)) {}

// The reading task uses the impl through a bare pointer and must have ended before p_ is freed;
// destroying a thread not yet joined would also end the program.
Client::~Client() { Close(); }

const ServerInfo& Client::server() const { return p_->server; }

void Client::Close() { p_->close(); }

base::Result<std::unique_ptr<Client>> Client::Connect(const base::Context& ctx,
                                                      std::shared_ptr<base::ReadWriter> stream,
                                                      Implementation client, ClientOptions opts) {
  auto p = std::make_unique<impl>();
  p->stream = std::move(stream);
  p->opts = std::move(opts);
  impl* raw = p.get();
  // Started after stream and opts are set, since readLoop uses both at once. The bare pointer
  // stays valid when p moves into the Client, as the impl itself does not move.
  p->reader = std::thread([raw] { raw->readLoop(); });
  // From here on each early return destroys the Client, which closes the stream and joins the
  // reader.
  std::unique_ptr<Client> c(new Client(std::move(p)));

  base::Json info = base::Json::object();
  info["name"] = client.name;
  if (!client.title.empty()) info["title"] = client.title;
  info["version"] = client.version;
  base::Json params = base::Json::object();
  params["protocolVersion"] = c->p_->opts.protocolVersion;
  params["capabilities"] = base::Json::object();
  params["clientInfo"] = std::move(info);
  auto [r, err] = c->Call(ctx, "initialize", std::move(params));
  if (err) return base::Result<std::unique_ptr<Client>>(err);
  ServerInfo& s = c->p_->server;
  base::JsonFields f(r);
  f.String("protocolVersion", s.protocolVersion).String("instructions", s.instructions);
  if (const base::Json* si = f.Get("serverInfo"); si && si->is_object()) {
    base::JsonFields fi(*si);
    fi.String("name", s.implementation.name)
        .String("title", s.implementation.title)
        .String("version", s.implementation.version);
  }
  if (const base::Json* caps = f.Get("capabilities")) s.capabilities = *caps;
  // Asked once for the reads made through f, before the server is told that the session is ready.
  if (f.err()) return base::Result<std::unique_ptr<Client>>(f.err());
  base::Json note = base::Json::object();
  note["jsonrpc"] = "2.0";
  note["method"] = "notifications/initialized";
  // Sent directly and not through Call: a notification has no id, so no answer would ever end the
  // wait.
  if (auto err2 = c->p_->send(note); err2) return base::Result<std::unique_ptr<Client>>(err2);
  return base::Result<std::unique_ptr<Client>>(std::move(c));
}

base::Result<base::Json> Client::Call(const base::Context& ctx, const std::string& method,
                                      base::Json params) {
  return p_->call(ctx, method, std::move(params));
}

base::Result<CallResult> Client::CallTool(const base::Context& ctx, const std::string& name,
                                          base::Json arguments) {
  base::Json params = base::Json::object();
  params["name"] = name;
  // The server expects an object, so a tool without arguments is sent {} instead of null.
  params["arguments"] = arguments.is_null() ? base::Json::object() : std::move(arguments);
  auto [r, err] = Call(ctx, "tools/call", std::move(params));
  // Covers a failed session, an ended context or a JSON-RPC error. A tool that ran and failed
  // comes back as a CallResult with isError set.
  if (err) return base::Result<CallResult>(err);
  return DecodeCallResult(r);
}

}  // namespace mcp
