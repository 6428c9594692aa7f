// The Model Context Protocol over newline-delimited JSON-RPC 2.0: a tool server and a client.
//
// Server
// - A Server is made from an implementation record and options, and tools are registered on it
//   before it serves. Serve(ctx, in, out) runs one session over a byte stream until the peer
//   ends its input, ctx ends, or the peer breaks a rule; it may be called for several streams at
//   once, each with its own session.
// - Methods: "initialize" (the client's protocolVersion when it is one of SupportedVersions,
//   else LatestVersion; capabilities.tools, serverInfo, instructions), "notifications/
//   initialized", "ping", "tools/list" and "tools/call", "notifications/cancelled". Other
//   requests get -32601; other notifications are ignored.
// - Tools: AddTool with a JSON schema for the arguments (and one for a typed result). Arguments
//   that fail the schema are answered with an error result (isError) before the handler runs; a
//   tool that is not registered is the JSON-RPC error -32602. A handler's error becomes an error
//   result whose only content is one text with the error's text.
// - Every tools/call runs on a task of its own with a context that ends when the client cancels
//   the call ("notifications/cancelled"), when the session ends or when ctx ends; a cancelled
//   call is not answered. Other methods are answered in arrival order on the reading task.
//   Answers are written whole, one line each, under one lock.
// - Receiving middleware wraps the handling of every message the client sends (requests and
//   notifications) in the order added, the first added outermost. A tools/call runs its chain
//   on the call's task.
// - Limits on arrival (ServerOptions): lines of at most 1 MiB, nesting of at most 64 levels,
//   at most 16 calls in flight, no batches. A message past a limit, one that is not JSON or not
//   a JSON-RPC message gets an error answer (id null) and ends the session: Serve returns the
//   error. At the end of the input, calls in flight are finished and answered first.
// - Texts written are valid UTF-8: invalid bytes in a handler's texts are written as U+FFFD.
//
// Client
// - Client::Connect runs "initialize" and "notifications/initialized" over a stream and keeps
//   one reading task for the session. CallTool sends "tools/call" and waits for the answer;
//   when its context ends first it sends "notifications/cancelled" and returns the context's
//   error. Lines from the server may be 16 MiB long; a server that breaks the rules ends the
//   session and every waiting call gets that error.
//
// Records
// - Fields<T> describes a struct as a JSON object member by member (key, member pointer,
//   description, Required or Optional). From it come the JSON schema (properties in the order
//   described, required members, no other members), the decoding (keys matched exactly, else
//   ignoring letter case; unknown keys ignored; missing keys leave the member as it is) and the
//   encoding (Optional members left out when empty: "", 0, false or an empty list).
// - A record type T describes itself with `static void Describe(mcp::Fields<T>&)`. AddTypedTool
//   and AddContentTool register a tool from such records:
//
//     struct echoIn {
//       std::string text;
//       static void Describe(mcp::Fields<echoIn>& f) { f.String("text", &echoIn::text, "what"); }
//     };
//     mcp::AddTypedTool<echoIn, echoOut>(server, {.name = "echo", .description = "..."},
//         [](const base::Context&, const mcp::CallRequest&, const echoIn& in)
//             -> base::Result<echoOut> { ... });
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json.h"
#include "base/result.h"

namespace mcp {

inline constexpr const char* LatestVersion = "2025-06-18";
inline constexpr const char* SupportedVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};

// JSON-RPC error codes.
inline constexpr int CodeParseError = -32700;
inline constexpr int CodeInvalidRequest = -32600;
inline constexpr int CodeMethodNotFound = -32601;
inline constexpr int CodeInvalidParams = -32602;
inline constexpr int CodeInternalError = -32603;

// Why a session ended: the peer broke a rule of the transport.
inline const base::Error ErrLineTooLong = base::NewError("message too long");
inline const base::Error ErrTooDeep = base::NewError("message nested too deeply");
inline const base::Error ErrBatch = base::NewError("batches are not supported");
inline const base::Error ErrTooManyCalls = base::NewError("too many calls in flight");
inline const base::Error ErrNotMessage = base::NewError("not a JSON-RPC message");
// The client's session has ended (closed, or the server went away).
inline const base::Error ErrSessionClosed = base::NewError("session closed");

// A JSON-RPC error answer, or one to send: its code and message.
struct RPCErrorRep : base::ErrorRep {
  int code;
  std::string message;
  RPCErrorRep(int c, std::string m) : code(c), message(std::move(m)) {}
  std::string Text() const override { return message; }
};
base::Error RPCError(int code, std::string message);
// The code of an RPC error in err's chain, else CodeInternalError.
int CodeOf(const base::Error& err);

struct Implementation {
  std::string name{};
  std::string title{};  // left out when empty
  std::string version{};
};

// ---- contents and results ----

struct Content {
  std::string type;  // "text" or "image" (other types read by the client are kept by name)
  std::string text;
  base::Bytes data;  // image bytes (base64 on the wire)
  std::string mimeType;

  static Content Text(std::string text);
  static Content Image(base::Bytes data, std::string mimeType);
};

struct CallResult {
  std::vector<Content> content;
  base::Json structured;  // "structuredContent"; null when there is none
  bool isError = false;

  // An error result whose only content is one text.
  static CallResult Error(std::string text);
  // The first text content, or "".
  std::string FirstText() const;
};

base::Json EncodeCallResult(const CallResult& r);
base::Result<CallResult> DecodeCallResult(const base::Json& j);

// ---- records ----

enum Presence { Required, Optional };

template <class T>
class Fields {
 public:
  Fields& String(std::string key, std::string T::*m, std::string description = {},
                 Presence p = Required) {
    return add(
        std::move(key), std::move(description), p, typeSchema("string"),
        [m, k = key](const base::Json& o, T& v) { return base::GetString(o, k, v.*m); },
        [m](const T& v) { return base::Json(v.*m); }, [m](const T& v) { return (v.*m).empty(); });
  }
  Fields& Int(std::string key, int64_t T::*m, std::string description = {}, Presence p = Required) {
    return add(
        std::move(key), std::move(description), p, typeSchema("integer"),
        [m, k = key](const base::Json& o, T& v) { return base::GetInt64(o, k, v.*m); },
        [m](const T& v) { return base::Json(v.*m); }, [m](const T& v) { return v.*m == 0; });
  }
  Fields& Bool(std::string key, bool T::*m, std::string description = {}, Presence p = Required) {
    return add(
        std::move(key), std::move(description), p, typeSchema("boolean"),
        [m, k = key](const base::Json& o, T& v) { return base::GetBool(o, k, v.*m); },
        [m](const T& v) { return base::Json(v.*m); }, [m](const T& v) { return !(v.*m); });
  }
  Fields& Strings(std::string key, std::vector<std::string> T::*m, std::string description = {},
                  Presence p = Required) {
    base::Json s = typeSchema("array");
    s["items"] = typeSchema("string");
    return add(
        std::move(key), std::move(description), p, std::move(s),
        [m, k = key](const base::Json& o, T& v) { return base::GetStrings(o, k, v.*m); },
        [m](const T& v) {
          base::Json a = base::Json::array();
          for (const auto& e : v.*m) a.push_back(e);
          return a;
        },
        [m](const T& v) { return (v.*m).empty(); });
  }
  // A list of records of a type U that describes itself.
  template <class U>
  Fields& Records(std::string key, std::vector<U> T::*m, std::string description = {},
                  Presence p = Required);

  // {"type":"object","properties":{...},"required":[...],"additionalProperties":false}
  base::Json Schema() const;
  base::Error Decode(const base::Json& obj, T& out) const;
  base::Json Encode(const T& v) const;

 private:
  struct field {
    std::string key;
    std::string description;
    Presence presence;
    base::Json schema;
    std::function<base::Error(const base::Json&, T&)> decode;
    std::function<base::Json(const T&)> encode;
    std::function<bool(const T&)> empty;
  };
  static base::Json typeSchema(const char* type) {
    base::Json s = base::Json::object();
    s["type"] = type;
    return s;
  }
  Fields& add(std::string key, std::string description, Presence p, base::Json schema,
              std::function<base::Error(const base::Json&, T&)> decode,
              std::function<base::Json(const T&)> encode, std::function<bool(const T&)> empty) {
    fields_.push_back(field{std::move(key), std::move(description), p, std::move(schema),
                            std::move(decode), std::move(encode), std::move(empty)});
    return *this;
  }
  std::vector<field> fields_;
};

// The description of T, made once.
template <class T>
const Fields<T>& FieldsOf() {
  static const Fields<T> fields = [] {
    Fields<T> f;
    T::Describe(f);
    return f;
  }();
  return fields;
}

template <class T>
base::Json SchemaOf() {
  return FieldsOf<T>().Schema();
}
template <class T>
base::Json Encode(const T& v) {
  return FieldsOf<T>().Encode(v);
}
// Decodes into a T whose members start at their defaults.
template <class T>
base::Result<T> Decode(const base::Json& obj) {
  T v{};
  base::Error err = FieldsOf<T>().Decode(obj, v);
  return base::Result<T>(std::move(v), std::move(err));
}

// The input of a tool without arguments.
struct NoInput {
  static void Describe(Fields<NoInput>&) {}
};

template <class T>
template <class U>
Fields<T>& Fields<T>::Records(std::string key, std::vector<U> T::*m, std::string description,
                              Presence p) {
  base::Json s = typeSchema("array");
  s["items"] = SchemaOf<U>();
  return add(
      std::move(key), std::move(description), p, std::move(s),
      [m, k = key](const base::Json& o, T& v) -> base::Error {
        const base::Json* a = base::Field(o, k);
        if (!a) return {};
        if (a->is_null()) {
          (v.*m).clear();
          return {};
        }
        if (!a->is_array()) return base::JsonTypeError(base::JsonTypeName(*a), k, "array");
        std::vector<U> list;
        for (const auto& e : *a) {
          U u{};
          if (!e.is_object() && !e.is_null()) {
            return base::JsonTypeError(base::JsonTypeName(e), k, "object");
          }
          if (auto err = FieldsOf<U>().Decode(e, u); err) return err;
          list.push_back(std::move(u));
        }
        v.*m = std::move(list);
        return {};
      },
      [m](const T& v) {
        base::Json a = base::Json::array();
        for (const auto& e : v.*m) a.push_back(::mcp::Encode<U>(e));
        return a;
      },
      [m](const T& v) { return (v.*m).empty(); });
}

template <class T>
base::Json Fields<T>::Schema() const {
  base::Json s = typeSchema("object");
  base::Json props = base::Json::object();
  base::Json required = base::Json::array();
  for (const auto& f : fields_) {
    base::Json p = f.schema;
    if (!f.description.empty()) p["description"] = f.description;
    props[f.key] = std::move(p);
    if (f.presence == Required) required.push_back(f.key);
  }
  s["properties"] = std::move(props);
  if (!required.empty()) s["required"] = std::move(required);
  s["additionalProperties"] = false;
  return s;
}

template <class T>
base::Error Fields<T>::Decode(const base::Json& obj, T& out) const {
  if (obj.is_null()) return {};
  if (!obj.is_object()) return base::JsonTypeError(base::JsonTypeName(obj), "", "object");
  base::Error first;
  for (const auto& f : fields_) {
    if (auto err = f.decode(obj, out); err && !first) first = err;
  }
  return first;
}

template <class T>
base::Json Fields<T>::Encode(const T& v) const {
  base::Json o = base::Json::object();
  for (const auto& f : fields_) {
    if (f.presence == Optional && f.empty(v)) continue;
    o[f.key] = f.encode(v);
  }
  return o;
}

// ---- server ----

struct ServerOptions {
  std::string instructions{};  // left out of the initialize answer when empty
  size_t maxLine = size_t(1) << 20;
  int maxDepth = 64;
  int maxCallsInFlight = 16;
};

// Hints of a tool; a hint that is not set is left out.
struct Annotations {
  std::string title{};
  std::optional<bool> readOnlyHint{};
  std::optional<bool> destructiveHint{};
  std::optional<bool> idempotentHint{};
  std::optional<bool> openWorldHint{};
};

struct ToolInfo {
  std::string name{};
  std::string title{};  // left out when empty
  std::string description{};
  std::optional<Annotations> annotations{};  // none: the tool is listed without annotations
};

// What the client said in "initialize".
struct InitializeParams {
  std::string protocolVersion;
  std::string clientName;  // clientInfo.name
  std::string clientVersion;
  base::Json raw;  // the whole params object
};

// One client's session, as handlers and middleware see it. Safe from any task.
class ServerSession {
 public:
  virtual ~ServerSession() = default;
  // The params of the client's "initialize"; empty before it.
  virtual InitializeParams Initialize() const = 0;
};

// A message the client sent.
struct Message {
  ServerSession* session = nullptr;
  std::string method;
  base::Json params;  // an object or null
  base::Json id;      // null for a notification
  bool notification = false;
};

// The called tool's name of a "tools/call" message, else "".
std::string CalledTool(const Message& m);

using MethodHandler = std::function<base::Result<base::Json>(const base::Context&, const Message&)>;
using Middleware = std::function<MethodHandler(MethodHandler next)>;

struct CallRequest {
  ServerSession* session = nullptr;
  std::string tool;
  base::Json arguments;  // an object (checked against the tool's input schema)
};

// A tool handler: the result, or an error that becomes an error result with its text.
using ToolHandler =
    std::function<base::Result<CallResult>(const base::Context&, const CallRequest&)>;

class Server {
 public:
  Server(Implementation impl, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers a tool (before serving). inputSchema must be an object schema; outputSchema is
  // null for a tool that builds its own contents. A schema that cannot be compiled aborts: it
  // is a program error, not input. A name registered again replaces the older tool in place.
  void AddTool(ToolInfo info, base::Json inputSchema, base::Json outputSchema, ToolHandler h);
  void AddReceivingMiddleware(Middleware m);

  const Implementation& implementation() const;

  // Serves one session. When ctx ends, `in` is closed if it is a base::Closer. Returns empty at
  // the end of the input, ctx's error when ctx ended, or the error of the broken rule.
  base::Error Serve(const base::Context& ctx, base::Reader& in, base::Writer& out) const;

  struct impl;

 private:
  std::unique_ptr<impl> p_;
};

// A typed tool: In and Out describe themselves. The result's structured content is the Out
// record and its one text content holds the same JSON.
template <class In, class Out, class F>
void AddTypedTool(Server& s, ToolInfo info, F handler) {
  s.AddTool(
      std::move(info), SchemaOf<In>(), SchemaOf<Out>(),
      [handler](const base::Context& ctx, const CallRequest& req) -> base::Result<CallResult> {
        auto [in, err] = Decode<In>(req.arguments);
        if (err) return CallResult::Error("invalid arguments: " + err.Message());
        base::Result<Out> out = handler(ctx, req, in);
        if (out.err) return out.err;
        CallResult r;
        r.structured = Encode(out.value);
        r.content.push_back(Content::Text(base::DumpJson(r.structured, {.html_escape = false})));
        return r;
      });
}

// A tool that builds its own contents (text, images).
template <class In, class F>
void AddContentTool(Server& s, ToolInfo info, F handler) {
  s.AddTool(
      std::move(info), SchemaOf<In>(), base::Json(),
      [handler](const base::Context& ctx, const CallRequest& req) -> base::Result<CallResult> {
        auto [in, err] = Decode<In>(req.arguments);
        if (err) return CallResult::Error("invalid arguments: " + err.Message());
        return handler(ctx, req, in);
      });
}

// ---- client ----

struct ClientOptions {
  size_t maxLine = size_t(16) << 20;
  int maxDepth = 64;
  std::string protocolVersion = LatestVersion;
};

// What the server said in its "initialize" answer.
struct ServerInfo {
  std::string protocolVersion;
  Implementation implementation;
  std::string instructions;
  base::Json capabilities;
};

class Client {
 public:
  // Opens a session over the stream: the reading task starts and "initialize" is answered.
  // The stream is closed (if it is a base::Closer) when the session ends.
  static base::Result<std::unique_ptr<Client>> Connect(const base::Context& ctx,
                                                       std::shared_ptr<base::ReadWriter> stream,
                                                       Implementation client,
                                                       ClientOptions opts = {});
  ~Client();  // Close()
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ServerInfo& server() const;
  // Any request; the answer's "result".
  base::Result<base::Json> Call(const base::Context& ctx, const std::string& method,
                                base::Json params);
  base::Result<CallResult> CallTool(const base::Context& ctx, const std::string& name,
                                    base::Json arguments);
  // Ends the session: closes the stream and joins the reading task.
  void Close();

  struct impl;

 private:
  explicit Client(std::unique_ptr<impl> p);
  std::unique_ptr<impl> p_;
};

// ---- transport helpers (used by both ends, and by the fuzz target) ----

// True when the JSON text nests arrays and objects deeper than max (strings are skipped).
bool NestedDeeper(std::string_view text, int max);

// Reads lines ("\n"-terminated, a trailing "\r" dropped) of at most `limit` bytes.
class LineReader {
 public:
  LineReader(base::Reader& in, size_t limit) : in_(in), limit_(limit) {}
  // The next line; ErrEOF at the end (a last line without "\n" is still returned first),
  // ErrLineTooLong past the limit, or the stream's error.
  base::Result<std::string> Next();

 private:
  base::Reader& in_;
  size_t limit_;
  std::string buf_;
  size_t start_ = 0;
  bool eof_ = false;
};

// Checks one received line: nesting, JSON, a single object. Returns the parsed message or the
// broken rule's error (ErrTooDeep, ErrBatch, ErrNotMessage, or ErrJsonSyntax wrapped).
base::Result<base::Json> ParseMessage(std::string_view line, int maxDepth);

}  // namespace mcp
