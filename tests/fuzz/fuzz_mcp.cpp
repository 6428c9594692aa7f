// What an MCP client sends to the tool server: any bytes, read as newline-delimited JSON-RPC,
// must end in answers or a refused session, never a crash. The first session is prefixed with
// an initialize so that calls reach the schema checks and the tools.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "client/internal/mcp/mcp.h"

namespace {

class bytesReader final : public base::Reader {
 public:
  explicit bytesReader(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> Read(base::MutableByteView buf) override {
    if (at_ >= s_.size()) return base::Result<size_t>(base::ErrEOF);
    // Small pieces, so that lines arrive split across reads.
    size_t n = std::min<size_t>({buf.size(), s_.size() - at_, 7});
    std::memcpy(buf.data(), s_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t at_ = 0;
};

class discard final : public base::Writer {
 public:
  base::Result<size_t> Write(base::ByteView d) override { return d.size(); }
};

struct in {
  std::string text;
  int64_t count = 0;
  std::vector<std::string> tags;
  static void Describe(mcp::Fields<in>& f) {
    f.String("text", &in::text, "what");
    f.Int("count", &in::count, "", mcp::Optional);
    f.Strings("tags", &in::tags, "", mcp::Optional);
  }
};

const mcp::Server& server() {
  static mcp::Server* s = [] {
    mcp::ServerOptions opts;
    opts.instructions = "fuzz";
    opts.maxLine = 4096;
    auto* srv = new mcp::Server({"fuzz", "", "1"}, opts);
    mcp::AddTypedTool<in, in>(*srv, {.name = "echo", .description = "echo"},
                              [](const base::Context&, const mcp::CallRequest&,
                                 const in& v) -> base::Result<in> { return v; });
    mcp::AddContentTool<mcp::NoInput>(*srv, {.name = "fail", .description = "fail"},
                                      [](const base::Context&, const mcp::CallRequest&,
                                         const mcp::NoInput&) -> base::Result<mcp::CallResult> {
                                        return base::NewError("failed\xff");
                                      });
    return srv;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string raw(reinterpret_cast<const char*>(data), size);
  discard out;
  {
    bytesReader r(raw);
    (void)server().Serve(base::Background(), r, out);
  }
  bytesReader r(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"x"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":)" +
      raw + "}}\n");
  (void)server().Serve(base::Background(), r, out);
  return 0;
}
