// Conversations with the tool server over in-memory streams, and the client against it.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "client/internal/mcp/mcp.h"

namespace mcp {
namespace {

using namespace std::chrono_literals;

// Runs a tool server on its own thread over two linked in-memory pipes and compares the JSON-RPC
// lines it writes with expected text, then drives the same server through the client. The tools
// and the middleware record what they saw in one shared struct, guarded by its mutex, and tests
// that need a call to be running wait on its condition variable. Handlers and serving threads hold
// plain references, so a test declares that struct first, then the server, then the session;
// destruction then cancels and joins the session before the things it uses go away. The last test
// turns this round and lets a scripted peer answer a real client with broken input.
struct echoIn {
  std::string text;
  int64_t times = 0;
  static void Describe(Fields<echoIn>& f) {
    f.String("text", &echoIn::text, "what to say");
    // Optional keeps "times" out of the schema's "required" list, and the empty description leaves
    // "description" out of its property; ToolList pins both.
    f.Int("times", &echoIn::times, "", Optional);
  }
};

// The result of the echo tool. It goes out twice: as JSON inside a text content and as
// structuredContent.
struct echoOut {
  std::string text;
  int64_t count = 0;
  static void Describe(Fields<echoOut>& f) {
    f.String("text", &echoOut::text);
    // An optional field holding zero is not written: a call without "times" leaves 0 there, the
    // handler copies it to count, and the answer is just {"text":"<&>"}.
    f.Int("count", &echoOut::count, "how often", Optional);
  }
};

// A stream made of two one-way pipes, so that one direction can end alone.
class duplex : public base::ReadWriter, public base::Closer {
 public:
  // Takes the end to read from first and the end to write to second; swapping them would leave
  // both peers reading what they wrote themselves.
  duplex(std::shared_ptr<base::PipeEnd> in, std::shared_ptr<base::PipeEnd> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  base::Result<size_t> Read(base::MutableByteView b) override { return in_->Read(b); }
  base::Result<size_t> Write(base::ByteView b) override { return out_->Write(b); }
  base::Error Close() override {
    (void)in_->Close();
    (void)out_->Close();
    // Errors from closing either pipe are dropped, so closing a duplex always reports success.
    return {};
  }
  // Ends the sending direction only.
  void CloseWrite() { (void)out_->Close(); }

 private:
  std::shared_ptr<base::PipeEnd> in_, out_;
};

// Crosses two pipes: what the first duplex writes to b1 the second reads from b2, and what the
// second writes to a2 the first reads from a1. Closing one pipe leaves the other direction usable.
std::pair<std::shared_ptr<duplex>, std::shared_ptr<duplex>> duplexPair() {
  auto [a1, a2] = base::Pipe();
  auto [b1, b2] = base::Pipe();
  return {std::make_shared<duplex>(a1, b1), std::make_shared<duplex>(b2, a2)};
}

// What the tools of the test server saw.
struct seen {
  // Guards the other fields. Tool handlers and the middleware write them from the server's side
  // while the test thread reads them.
  std::mutex mu;
  // Notified after waiting or cancelled is set, so a test can wait for a handler to reach that
  // point instead of sleeping.
  std::condition_variable cv;
  bool waiting = false;
  bool cancelled = false;
  std::vector<std::string> messages;  // methods through the middleware
  std::vector<std::string> names;     // client names at tool calls
};

// Builds a server with six tools and a recording middleware. The wait tool and the middleware
// capture s by reference, so s must outlive the server. The order of registration matters:
// ToolList finds echo, picture and fail at indexes 0, 1 and 2.
std::unique_ptr<Server> testServer(seen& s, ServerOptions opts = {}) {
  // A caller that sets only a limit, as LimitsEndTheSession does with maxLine, still gets the
  // default instructions.
  opts.instructions = opts.instructions.empty() ? "Be brief." : opts.instructions;
  auto srv = std::make_unique<Server>(Implementation{"test-server", "Test", "1.2.3"}, opts);
  // A typed tool gets both an input and an output schema from the Describe functions; the content
  // tools below publish no outputSchema.
  AddTypedTool<echoIn, echoOut>(
      *srv,
      {.name = "echo",
       .description = "Says it again.",
       .annotations = Annotations{.readOnlyHint = true}},
      [](const base::Context&, const CallRequest&, const echoIn& in) -> base::Result<echoOut> {
        return echoOut{in.text, in.times};
      });
  AddContentTool<NoInput>(
      *srv,
      {.name = "picture",
       .description = "A picture.",
       .annotations = Annotations{.destructiveHint = false}},
      [](const base::Context&, const CallRequest&, const NoInput&) -> base::Result<CallResult> {
        CallResult r;
        r.content.push_back(Content::Text("a dot"));
        // The three raw bytes travel as base64, so 1, 2, 3 appear on the wire as "AQID".
        r.content.push_back(Content::Image({1, 2, 3}, "image/png"));
        return r;
      });
  AddContentTool<NoInput>(
      *srv, {.name = "fail", .description = "Fails."},
      [](const base::Context&, const CallRequest&, const NoInput&) -> base::Result<CallResult> {
        // An error returned by a handler reaches the peer as a normal result with isError set and
        // this text, not as a JSON-RPC error.
        return base::NewError("it failed");
      });
  AddContentTool<NoInput>(
      *srv, {.name = "garbled", .description = "Bad bytes."},
      [](const base::Context&, const CallRequest&, const NoInput&) -> base::Result<CallResult> {
        CallResult r;
        // The literal is split because b is a hex digit: written in one piece, the escape \xff
        // would swallow it. Neither 0xff nor a lone 0xc3 at the end is valid UTF-8, and both must
        // come out as U+FFFD.
        r.content.push_back(
            Content::Text("a\xff"
                          "b\xc3"));
        return r;
      });
  AddContentTool<NoInput>(*srv, {.name = "wait", .description = "Waits until cancelled."},
                          [&s](const base::Context& ctx, const CallRequest&,
                               const NoInput&) -> base::Result<CallResult> {
                            {
                              // Held just for the assignment. Keeping the lock through the wait
                              // below would stop the test from seeing the flag and the middleware
                              // from recording the next message.
                              std::lock_guard l(s.mu);
                              s.waiting = true;
                            }
                            s.cv.notify_all();
                            // A true result means that the context ended first. The ten seconds
                            // bound a run in which the cancellation never arrives; then cancelled
                            // stays false and the waiting test fails.
                            if (!ctx.WaitUntil(base::SteadyClock::now() + 10s))
                              return CallResult::Error("not cancelled");
                            {
                              std::lock_guard l(s.mu);
                              s.cancelled = true;
                            }
                            s.cv.notify_all();
                            return CallResult::Error("cancelled");
                          });
  AddContentTool<NoInput>(
      *srv, {.name = "slow", .description = "Answers after a moment."},
      [](const base::Context&, const CallRequest&, const NoInput&) -> base::Result<CallResult> {
        // Long enough for a test to send a second call and end the input while the first is still
        // running.
        std::this_thread::sleep_for(100ms);
        CallResult r;
        r.content.push_back(Content::Text("done"));
        return r;
      });
  // Sees a message before it is dispatched, so even methods the server doesn't know are recorded.
  srv->AddReceivingMiddleware([&s](MethodHandler next) {
    return [&s, next](const base::Context& ctx, const Message& m) {
      {
        // The scope ends before next is called: the wait tool locks the same non-recursive mutex
        // further down the chain and would otherwise deadlock.
        std::lock_guard l(s.mu);
        s.messages.push_back(m.method);
        if (m.method == "tools/call") s.names.push_back(m.session->Initialize().clientName);
      }
      return next(ctx, m);
    };
  });
  return srv;
}

// A served session seen from the client's side, line by line.
class conversation {
 public:
  // Keeps a reference to srv for the serving thread, so the server must outlive the conversation.
  explicit conversation(const Server& srv) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    auto [c, s] = duplexPair();
    client_ = c;
    server_ = s;
    // The limit of 64 MiB is far above any line these tests expect, so the server's own limits are
    // the ones being tried.
    reader_ = std::make_unique<LineReader>(*client_, size_t(64) << 20);
    // Started in the body, when all members exist; mu_ and cv_ are declared after thread_ but are
    // already constructed here.
    thread_ = std::thread([this, &srv] {
      base::Error err = srv.Serve(ctx_, *server_, *server_);
      {
        // The result is stored before the output is closed, so finished() can return while next()
        // still has lines to drain. Closing the output afterwards is what makes next() return ""
        // instead of blocking.
        std::lock_guard l(mu_);
        served_ = err;
        done_ = true;
      }
      cv_.notify_all();
      server_->CloseWrite();
    });
  }
  ~conversation() {
    // Cancelling must come before the join: many tests never end the input, and Serve would go on
    // waiting for another line.
    cancel_();
    thread_.join();
  }

  // Adds the newline that ends a message. The assertion leaves this function only; a failed write
  // is recorded but the calling test continues.
  void send(const std::string& line) {
    ASSERT_FALSE(client_->Write(base::AsBytes(line + "\n")).err);
  }
  // The next line the server wrote, "" at the end.
  std::string next() {
    // Blocks until a line or the end arrives. Any read error also gives "", so an empty string
    // alone does not tell a clean end from a failure.
    auto [line, err] = reader_->Next();
    return err ? std::string() : line;
  }
  // The server's error once Serve has returned.
  base::Error finished() {
    std::unique_lock l(mu_);
    // On a timeout this records a failure and returns served_ as it stands, which is the default,
    // empty error.
    EXPECT_TRUE(cv_.wait_for(l, 10s, [this] { return done_; }));
    return served_;
  }
  // Closes the client's sending side alone, so answers to calls still running can be read
  // afterwards.
  void endInput() { client_->CloseWrite(); }

 private:
  std::shared_ptr<duplex> client_, server_;
  std::unique_ptr<LineReader> reader_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  base::Error served_;

 public:
  conversation(const conversation&) = delete;
};

// A complete initialize request with id 1. Tests that send it must read its answer before they
// compare later lines.
const std::string kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"vavoziradad devices","version":"9"}}})";

// Checks which protocol version the server settles on. The three revisions it knows come back as
// asked; an unknown one, such as 2099-01-01, and a missing one both give 2025-06-18.
TEST(Server, Negotiation) {
  seen s;
  auto srv = testServer(s);
  struct row {
    std::string asked;  // "" sends no protocolVersion
    std::string answered;
  };
  const row rows[] = {{"2025-06-18", "2025-06-18"},
                      {"2025-03-26", "2025-03-26"},
                      {"2024-11-05", "2024-11-05"},
                      {"2099-01-01", "2025-06-18"},
                      {"", "2025-06-18"}};
  for (const auto& r : rows) {
    // A session for each row, because the version is settled once per initialize; the server
    // itself is shared.
    conversation c(*srv);
    std::string version = r.asked.empty() ? "" : R"("protocolVersion":")" + r.asked + R"(",)";
    c.send(R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{)" + version +
           R"("capabilities":{},"clientInfo":{"name":"x","version":"1"}}})");
    // The whole line is compared, so the order of members and the string form of the id are pinned
    // along with the version.
    EXPECT_EQ(c.next(),
              R"({"jsonrpc":"2.0","id":"a","result":{"protocolVersion":")" + r.answered +
                  R"(","capabilities":{"tools":{"listChanged":false}},)"
                  R"("serverInfo":{"name":"test-server","title":"Test","version":"1.2.3"},)"
                  R"("instructions":"Be brief."}})")
        << r.asked;
  }
}

// Pins the published tool descriptions, including the schemas derived from Describe.
TEST(Server, ToolList) {
  seen s;
  auto srv = testServer(s);
  conversation c(*srv);
  c.send(kInit);
  c.next();
  c.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  c.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  // The notification before this request gets no answer, so the next line is already the tool
  // list.
  auto [list, err] = base::ParseJson(c.next());
  ASSERT_FALSE(err);
  const base::Json& tools = list["result"]["tools"];
  ASSERT_EQ(tools.size(), 6u);
  EXPECT_EQ(base::DumpJson(tools[0]),
            R"({"name":"echo","description":"Says it again.","inputSchema":{"type":"object",)"
            R"("properties":{"text":{"type":"string","description":"what to say"},)"
            R"("times":{"type":"integer"}},"required":["text"],"additionalProperties":false},)"
            R"("outputSchema":{"type":"object","properties":{"text":{"type":"string"},)"
            R"("count":{"type":"integer","description":"how often"}},"required":["text"],)"
            R"("additionalProperties":false},"annotations":{"readOnlyHint":true}})");
  // Just the hint that was set is written; the others are left out rather than sent with a
  // default.
  EXPECT_EQ(base::DumpJson(tools[1]["annotations"]), R"({"destructiveHint":false})");
  EXPECT_FALSE(tools[1].contains("outputSchema"));
  EXPECT_FALSE(tools[2].contains("annotations"));
}

// Draws the line between two kinds of failure. A tool that fails or gets bad arguments answers
// with a result marked isError; an unknown tool, a missing name or an unknown method answers with
// a JSON-RPC error, -32602 or -32601.
TEST(Server, Calls) {
  seen s;
  auto srv = testServer(s);
  struct row {
    std::string name;
    std::string request;
    std::string answer;  // exact line; "" expects no answer
  };
  const row rows[] = {
      {"typed result",
       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi","times":2}}})",
       R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"{\"text\":\"hi\",\"count\":2}"}],)"
       R"("structuredContent":{"text":"hi","count":2}}})"},
      {"omitted member",
       R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo","arguments":{"text":"<&>"}}})",
       R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"{\"text\":\"<&>\"}"}],)"
       R"("structuredContent":{"text":"<&>"}}})"},
      {"image", R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"picture"}})",
       R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"a dot"},)"
       R"({"type":"image","data":"AQID","mimeType":"image/png"}]}})"},
      {"handler error",
       R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"fail","arguments":{}}})",
       R"({"jsonrpc":"2.0","id":6,"result":{"content":[{"type":"text","text":"it failed"}],"isError":true}})"},
      {"unknown tool", R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"nope"}})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"unknown tool \"nope\""}})"},
      {"missing argument",
       R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"echo","arguments":{}}})",
       R"({"jsonrpc":"2.0","id":8,"result":{"content":[{"type":"text","text":"invalid arguments: )"
       R"(Missing required property 'text'."}],"isError":true}})"},
      {"wrong type",
       R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"echo","arguments":{"text":5}}})",
       R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"invalid arguments: text: )"
       R"(Value type not permitted by 'type' constraint."}],"isError":true}})"},
      {"unknown member",
       R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"echo","arguments":{"text":"a","loud":true}}})",
       R"({"jsonrpc":"2.0","id":10,"result":{"content":[{"type":"text","text":"invalid arguments: )"
       R"(Object contains a property that could not be validated using 'properties' or )"
       R"('additionalProperties' constraints: 'loud'."}],"isError":true}})"},
      {"arguments not an object",
       R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"picture","arguments":[1]}})",
       R"({"jsonrpc":"2.0","id":11,"result":{"content":[{"type":"text","text":"invalid arguments: )"
       R"(Value type not permitted by 'type' constraint."}],"isError":true}})"},
      {"invalid UTF-8 in a result",
       R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"garbled"}})",
       R"({"jsonrpc":"2.0","id":12,"result":{"content":[{"type":"text","text":"a\ufffdb\ufffd"}]}})"},
      {"ping", R"({"jsonrpc":"2.0","id":"p","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"p","result":{}})"},
      {"unknown method", R"({"jsonrpc":"2.0","id":13,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":13,"error":{"code":-32601,"message":"method not found: resources/list"}})"},
      {"tool call without a name", R"({"jsonrpc":"2.0","id":14,"method":"tools/call","params":{}})",
       R"({"jsonrpc":"2.0","id":14,"error":{"code":-32602,"message":"invalid params: no tool name"}})"},
  };
  conversation c(*srv);
  c.send(kInit);
  c.next();
  // Each answer is read before the next request goes out, so calls cannot overtake one another and
  // answers match rows by position.
  for (const auto& r : rows) {
    c.send(r.request);
    EXPECT_EQ(c.next(), r.answer) << r.name;
  }
  // Notifications and stray answers get no answer; the next request is answered.
  c.send(R"({"jsonrpc":"2.0","method":"notifications/whatever"})");
  c.send(R"({"jsonrpc":"2.0","id":99,"result":{}})");
  // If either of the two lines before had been answered, that answer would be read here in place
  // of the ping's.
  c.send(R"({"jsonrpc":"2.0","id":15,"method":"ping"})");
  EXPECT_EQ(c.next(), R"({"jsonrpc":"2.0","id":15,"result":{}})");
  c.endInput();
  EXPECT_FALSE(c.finished());
  // Read after Serve has returned. The names come from the session's initialize, which shows that
  // a handler can learn who is calling.
  std::lock_guard l(s.mu);
  EXPECT_EQ(s.names.front(), "vavoziradad devices");
  EXPECT_EQ(s.messages.front(), "initialize");
  EXPECT_EQ(s.messages.back(), "ping");
  EXPECT_NE(std::find(s.messages.begin(), s.messages.end(), "notifications/whatever"),
            s.messages.end());
}

// A cancelled request must end its handler and leave no answer behind.
TEST(Server, CancelledCallIsNotAnswered) {
  seen s;
  auto srv = testServer(s);
  conversation c(*srv);
  c.send(kInit);
  c.next();
  c.send(R"({"jsonrpc":"2.0","id":"w","method":"tools/call","params":{"name":"wait"}})");
  {
    // The cancellation must hit a call that is already running; sent at once, it might be handled
    // before the tool has started.
    std::unique_lock l(s.mu);
    ASSERT_TRUE(s.cv.wait_for(l, 5s, [&] { return s.waiting; }));
  }
  c.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"w"}})");
  {
    // Waiting for the handler to notice means that a wrongly sent answer has its chance to show up
    // in the reads below.
    std::unique_lock l(s.mu);
    ASSERT_TRUE(s.cv.wait_for(l, 5s, [&] { return s.cancelled; }));
  }
  c.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  EXPECT_EQ(c.next(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  c.endInput();
  EXPECT_FALSE(c.finished());
  EXPECT_EQ(c.next(), "");  // nothing else was written
}

// The end of input must not drop work: both calls take 100 ms, and the input closes right after
// they are sent. No initialize comes first, and the calls are still answered.
TEST(Server, CallsInFlightAnswerAtEndOfInput) {
  seen s;
  auto srv = testServer(s);
  conversation c(*srv);
  c.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})");
  c.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"slow"}})");
  c.endInput();
  // A set, because the two calls may finish in either order. A repeated answer would collapse to
  // one element and fail the comparison.
  std::set<std::string> answers = {c.next(), c.next()};
  EXPECT_EQ(
      answers,
      (std::set<std::string>{
          R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"done"}]}})",
          R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"done"}]}})"}));
  EXPECT_FALSE(c.finished());
}

// Builds a ping whose message is nested depth levels deep. For 64 the loops add 62 arrays to the
// two objects; anything under 2 still gives two levels.
std::string nested(int depth) {
  std::string s = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":)";
  // The message object and params are two levels already.
  for (int i = 2; i < depth; ++i) s += "[";
  s += "0";
  for (int i = 2; i < depth; ++i) s += "]";
  return s + "}}";
}

// Tries each limit from both sides: one step over ends the session with a given error, and exactly
// at the limit a ping is still answered.
TEST(Server, LimitsEndTheSession) {
  seen s;
  ServerOptions small;
  small.maxLine = 4096;
  auto srv = testServer(s, small);
  struct row {
    std::string name;
    std::vector<std::string> lines;
    std::string answer;  // the last line written
    base::Error err;
  };
  // The % is replaced by the id, giving seventeen calls with ids 1 to 17. Since they wait until
  // cancelled, none leaves the set in flight before the last arrives.
  std::string waitCall =
      R"({"jsonrpc":"2.0","id":%,"method":"tools/call","params":{"name":"wait"}})";
  std::vector<std::string> seventeen;
  for (int i = 1; i <= 17; ++i) {
    std::string l = waitCall;
    l.replace(l.find('%'), 1, std::to_string(i));
    seventeen.push_back(l);
  }
  // Session-ending answers carry a null id. An empty answer marks the syntax error, whose message
  // text comes from the parser and is therefore not compared.
  const row rows[] = {
      {"line too long",
       {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":")" + std::string(5000, 'a') +
        "\"}}"},
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"message too long"}})",
       ErrLineTooLong},
      {"nested too deeply",
       {nested(65)},
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"message nested too deeply"}})",
       ErrTooDeep},
      {"batch",
       {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])"},
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"batches are not supported"}})",
       ErrBatch},
      {"not JSON", {R"({"jsonrpc":"2.0",)"}, "", base::ErrJsonSyntax},
      {"not JSON-RPC 2.0",
       {R"({"jsonrpc":"1.0","id":1,"method":"ping"})"},
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"not a JSON-RPC message"}})",
       ErrNotMessage},
      {"method not a string",
       {R"({"jsonrpc":"2.0","id":1,"method":7})"},
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"not a JSON-RPC message"}})",
       ErrNotMessage},
      {"seventeen calls in flight", seventeen,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"too many calls in flight"}})",
       ErrTooManyCalls},
  };
  for (const auto& r : rows) {
    conversation c(*srv);
    for (const auto& l : r.lines) c.send(l);
    // Waits for the end before reading, so the error line has to fit in the pipe while nobody
    // reads it. The loop below then drains to the last line.
    base::Error err = c.finished();
    EXPECT_TRUE(base::Is(err, r.err)) << r.name << ": " << err.Message();
    std::string last, line;
    while (!(line = c.next()).empty()) last = line;
    if (r.answer.empty()) {
      // Checks the code -32700 and the shape of the error, leaving the parser's wording free.
      EXPECT_NE(last.find(R"("id":null,"error":{"code":-32700,"message":")"), std::string::npos)
          << r.name << ": " << last;
    } else {
      EXPECT_EQ(last, r.answer) << r.name;
    }
  }
  // At the limits themselves the session goes on.
  conversation c(*srv);
  c.send(nested(64));
  EXPECT_EQ(c.next(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  std::string line = R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"x":""}})";
  // The text ends in "}} after the opening quote of x, so three characters from the end lies
  // between the two quotes. The padding brings the line to 4096 bytes; the newline that send adds
  // is not counted.
  line.insert(line.size() - 3, std::string(4096 - line.size(), 'a'));
  ASSERT_EQ(line.size(), 4096u);
  c.send(line);
  EXPECT_EQ(c.next(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  // Sixteen waiting calls are the most allowed. The ping after them is answered, so it neither
  // counts as a call nor waits behind them.
  for (int i = 0; i < 16; ++i) c.send(seventeen[i]);
  c.send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  EXPECT_EQ(c.next(), R"({"jsonrpc":"2.0","id":3,"result":{}})");
}

// Ends a session by its context while the input is still open and a call is running.
TEST(Server, EndsWhenContextEnds) {
  seen s;
  auto srv = testServer(s);
  auto [c, sv] = duplexPair();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error err;
  // The thread has its own reference to the server's end of the streams. It writes err by
  // reference, so err may be read only after the join.
  std::thread t([&, sv = sv] { err = srv->Serve(ctx, *sv, *sv); });
  ASSERT_FALSE(
      c->Write(base::AsBytes(
                   R"({"jsonrpc":"2.0","id":"w","method":"tools/call","params":{"name":"wait"}})"
                   "\n"))
          .err);
  {
    std::unique_lock l(s.mu);
    ASSERT_TRUE(s.cv.wait_for(l, 5s, [&] { return s.waiting; }));
  }
  cancel();
  t.join();
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Message();
  // There is no wait for the flag here: Serve must not return before the running handler has seen
  // the cancellation and finished.
  std::lock_guard l(s.mu);
  EXPECT_TRUE(s.cancelled);
}

// ---- client ----

struct served {
  std::shared_ptr<duplex> client, server;
  std::thread thread;
  base::Context ctx;
  base::CancelFunc cancel;
  // Starts serving last, since the thread uses server and ctx through this. The server passed in
  // must outlive the object.
  served(const Server& srv) {
    auto [c, s] = duplexPair();
    client = c;
    server = s;
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    thread = std::thread([this, &srv] { (void)srv.Serve(ctx, *server, *server); });
  }
  ~served() {
    // Ends Serve even if the client never closed its stream; without it the join could block.
    cancel();
    thread.join();
  }
};

// Takes one client through a whole session: the handshake, typed and binary results, both kinds of
// failure, a deadline and the use of a closed session.
TEST(Client, TalksToTheServer) {
  seen s;
  auto srv = testServer(s);
  served sv(*srv);
  auto [cl, err] =
      Client::Connect(base::Background(), sv.client, {"vavoziradad run", "", "1.0.97"});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(cl->server().implementation.name, "test-server");
  EXPECT_EQ(cl->server().implementation.title, "Test");
  EXPECT_EQ(cl->server().instructions, "Be brief.");
  EXPECT_EQ(cl->server().protocolVersion, "2025-06-18");

  auto [r, cerr] =
      cl->CallTool(base::Background(), "echo", base::Json{{"text", "hi"}, {"times", 3}});
  ASSERT_FALSE(cerr);
  EXPECT_FALSE(r.isError);
  // Goes back through the same Describe that produced the JSON, so the round trip covers encoding
  // and decoding.
  auto [out, derr] = Decode<echoOut>(r.structured);
  EXPECT_FALSE(derr);
  EXPECT_EQ(out.text, "hi");
  EXPECT_EQ(out.count, 3);

  auto [pic, perr] = cl->CallTool(base::Background(), "picture", base::Json());
  ASSERT_FALSE(perr);
  ASSERT_EQ(pic.content.size(), 2u);
  // The client has undone the base64, so the handler's original bytes are back.
  EXPECT_EQ(pic.content[1].data, (base::Bytes{1, 2, 3}));
  EXPECT_EQ(pic.content[1].mimeType, "image/png");

  auto [bad, berr] = cl->CallTool(base::Background(), "fail", base::Json());
  // A failing tool is not an error of the call: the error stays empty and the failure sits in the
  // result. The unknown tool below is the opposite case, with the code in the error.
  ASSERT_FALSE(berr);
  EXPECT_TRUE(bad.isError);
  EXPECT_EQ(bad.FirstText(), "it failed");

  auto [none, nerr] = cl->CallTool(base::Background(), "nope", base::Json());
  EXPECT_EQ(CodeOf(nerr), CodeInvalidParams);

  // A call whose context ends is cancelled on the server too.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 300ms);
  // The tool would wait ten seconds, so the 300 ms deadline always comes first.
  auto [w, werr] = cl->CallTool(ctx, "wait", base::Json());
  cancel();
  EXPECT_TRUE(base::Is(werr, base::ErrDeadlineExceeded));
  {
    // CallTool may return before the server has handled the cancellation, so the flag is waited
    // for. Five seconds is less than the tool's own limit.
    std::unique_lock l(s.mu);
    EXPECT_TRUE(s.cv.wait_for(l, 5s, [&] { return s.cancelled; }));
  }
  cl->Close();
  // After Close a call must fail with its own error instead of blocking on a stream nobody serves.
  auto [after, aerr] = cl->CallTool(base::Background(), "echo", base::Json{{"text", "x"}});
  EXPECT_TRUE(base::Is(aerr, ErrSessionClosed));
  std::lock_guard l(s.mu);
  EXPECT_EQ(s.names.front(), "vavoziradad run");
}

// A scripted server: reads the client's lines and answers with the given ones.
TEST(Client, ServerThatBreaksTheRulesEndsTheSession) {
  struct row {
    std::string name;
    std::string answer;  // written after the initialize answer, as the call's answer
    base::Error err;
  };
  // The long line has 65537 characters against a client limit of 32768. The empty answer writes
  // nothing, so the client sees just the end of the stream.
  const row rows[] = {
      {"garbage", "not json", base::ErrJsonSyntax},
      {"batch", "[]", ErrBatch},
      {"too long", std::string(size_t(1) << 16, ' ') + "x", ErrLineTooLong},
      {"end of stream", "", ErrSessionClosed},
  };
  for (const auto& r : rows) {
    auto [c, s] = duplexPair();
    // Holds its own reference to the stream, but r by reference, which is sound because the thread
    // is joined within the same iteration.
    std::thread peer([s = s, &r] {
      LineReader lines(*s, 1 << 20);
      (void)lines.Next();
      // The id must match the client's first request, or Connect would not take this as its
      // answer.
      std::string init =
          R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{},)"
          R"("serverInfo":{"name":"x","version":"1"}}})"
          "\n";
      (void)s->Write(base::AsBytes(init));
      (void)lines.Next();  // initialized
      (void)lines.Next();  // the call
      // The answer is held back until the call has been read, so the broken line meets a waiting
      // call and not the handshake.
      if (!r.answer.empty()) (void)s->Write(base::AsBytes(r.answer + "\n"));
      s->CloseWrite();
    });
    ClientOptions opts;
    // Room enough for the initialize answer, yet half the length of the long row.
    opts.maxLine = 1 << 15;
    auto [cl, err] = Client::Connect(base::Background(), c, {"t", "", "1"}, opts);
    ASSERT_FALSE(err) << r.name << ": " << err.Message();
    auto [res, cerr] = cl->CallTool(base::Background(), "x", base::Json());
    EXPECT_TRUE(base::Is(cerr, r.err)) << r.name << ": " << cerr.Message();
    // Closing comes before the join, so a peer still waiting for a line is not left blocked.
    cl->Close();
    peer.join();
  }
}

}  // namespace
}  // namespace mcp
