// The pieces both ends share: line framing, the checks of a received message, RPC errors and
// the wire form of a tool result.
#include <cstring>

#include "client/internal/mcp/mcp.h"

namespace mcp {

// The code travels inside the error, where CodeOf finds it again when the answer is written.
base::Error RPCError(int code, std::string message) {
  return base::Error(std::make_shared<RPCErrorRep>(code, std::move(message)));
}

// An error made by other means than RPCError carries no code and counts as an internal error.
int CodeOf(const base::Error& err) {
  if (auto* r = base::As<RPCErrorRep>(err)) return r->code;
  return CodeInternalError;
}

// Works on the raw text, so that the depth is known before the recursive structure is built. With
// max 2, [[1]] passes, while the third bracket of [[[1]]] returns true at once. Brackets inside
// strings don't count.
bool NestedDeeper(std::string_view text, int max) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      // A backslash shields exactly one character, so in "\"[" the second quote doesn't end the
      // string and the bracket stays text.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > max) return true;
        break;
      case ']':
      case '}':
        // Stops at 0 so that stray closing brackets earn no extra depth: with max 2, ]][[[ is
        // still found too deep.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

// Returns the next line without its line ending. start_ marks what was already handed out of buf_;
// the loop looks for a full line first and reads more input only when there is none.
base::Result<std::string> LineReader::Next() {
  while (true) {
    size_t nl = buf_.find('\n', start_);
    if (nl != std::string::npos) {
      // A line of exactly limit_ bytes passes. A trailing carriage return counts, as it is removed
      // later.
      if (nl - start_ > limit_) return base::Result<std::string>(ErrLineTooLong);
      std::string line = buf_.substr(start_, nl - start_);
      start_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Gives up on an unfinished line as soon as it is too long, without waiting for its end. This
    // bounds the buffer to about limit_ plus one chunk.
    if (buf_.size() - start_ > limit_) return base::Result<std::string>(ErrLineTooLong);
    if (eof_) {
      if (start_ == buf_.size()) return base::Result<std::string>(base::ErrEOF);
      // The last line may lack its newline. It is handed out once; after that start_ equals the
      // size and the next call returns ErrEOF.
      std::string line = buf_.substr(start_);
      start_ = buf_.size();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Keep the buffer compact: drop what was handed out before reading more.
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    size_t old = buf_.size();
    size_t chunk = 64 * 1024;
    buf_.resize(old + chunk);
    auto [n, err] =
        in_.Read(base::MutableByteView(reinterpret_cast<uint8_t*>(buf_.data()) + old, chunk));
    // Cut to what was read before the error is looked at, so bytes that arrive together with the
    // end of input are kept and still searched for lines.
    buf_.resize(old + n);
    if (err) {
      if (base::Is(err, base::ErrEOF)) {
        eof_ = true;
        continue;
      }
      return base::Result<std::string>(err);
    }
  }
}

// Checks the outer form that session::receive relies on, above all that a method is a string.
// Depth goes first, so text that is both too deep and malformed is reported as ErrTooDeep.
base::Result<base::Json> ParseMessage(std::string_view line, int maxDepth) {
  if (NestedDeeper(line, maxDepth)) return base::Result<base::Json>(ErrTooDeep);
  auto [msg, err] = base::ParseJson(line);
  if (err) return base::Result<base::Json>(err);
  if (msg.is_array()) return base::Result<base::Json>(ErrBatch);
  if (!msg.is_object()) return base::Result<base::Json>(ErrNotMessage);
  auto v = msg.find("jsonrpc");
  if (v == msg.end() || !v->is_string() || v->get<std::string>() != "2.0") {
    return base::Result<base::Json>(ErrNotMessage);
  }
  auto m = msg.find("method");
  if (m != msg.end() && !m->is_string()) return base::Result<base::Json>(ErrNotMessage);
  auto id = msg.find("id");
  // Ids such as 7, "7" and null pass; 1.5, true or an object is refused.
  if (id != msg.end() && !id->is_string() && !id->is_number_integer() && !id->is_null()) {
    return base::Result<base::Json>(ErrNotMessage);
  }
  auto p = msg.find("params");
  if (p != msg.end() && !p->is_object() && !p->is_array() && !p->is_null()) {
    return base::Result<base::Json>(ErrNotMessage);
  }
  return msg;
}

Content Content::Text(std::string text) {
  Content c;
  c.type = "text";
  c.text = std::move(text);
  return c;
}

Content Content::Image(base::Bytes data, std::string mimeType) {
  Content c;
  c.type = "image";
  c.data = std::move(data);
  c.mimeType = std::move(mimeType);
  return c;
}

// A failure of the tool itself, told as text in an ordinary result; it is not an RPC error.
CallResult CallResult::Error(std::string text) {
  CallResult r;
  r.content.push_back(Content::Text(std::move(text)));
  r.isError = true;
  return r;
}

// Gives "" both when there is no text item and when the first one is empty.
std::string CallResult::FirstText() const {
  for (const auto& c : content) {
    if (c.type == "text") return c.text;
  }
  return {};
}

base::Json EncodeCallResult(const CallResult& r) {
  base::Json j = base::Json::object();
  base::Json content = base::Json::array();
  for (const auto& c : r.content) {
    base::Json item = base::Json::object();
    item["type"] = c.type;
    // Content whose type is not "image" is written with its text member, even when that is empty.
    if (c.type == "image") {
      item["data"] = base::Base64Encode(c.data);
      item["mimeType"] = c.mimeType;
    } else {
      item["text"] = c.text;
    }
    content.push_back(std::move(item));
  }
  j["content"] = std::move(content);
  if (!r.structured.is_null()) j["structuredContent"] = r.structured;
  if (r.isError) j["isError"] = true;
  return j;
}

// Lenient about the outer shape: a content that is no array is ignored, items that are no objects
// are skipped, and an isError that is no boolean leaves false. A field error within an item or bad
// base64 fails the whole result.
base::Result<CallResult> DecodeCallResult(const base::Json& j) {
  CallResult r;
  if (!j.is_object()) {
    return base::Result<CallResult>(RPCError(CodeInternalError, "tool result is not an object"));
  }
  if (auto c = j.find("content"); c != j.end() && c->is_array()) {
    for (const auto& item : *c) {
      if (!item.is_object()) continue;
      Content out;
      base::JsonFields f(item);
      f.String("type", out.type).String("text", out.text).String("mimeType", out.mimeType);
      std::string data;
      f.String("data", data);
      if (f.err()) return base::Result<CallResult>(f.err());
      // Bytes are decoded whatever the item's type is; without data the member stays empty.
      if (!data.empty()) {
        auto [bytes, err] = base::Base64Decode(data);
        if (err) return base::Result<CallResult>(err);
        out.data = std::move(bytes);
      }
      r.content.push_back(std::move(out));
    }
  }
  if (auto s = j.find("structuredContent"); s != j.end()) r.structured = *s;
  if (auto e = j.find("isError"); e != j.end() && e->is_boolean()) r.isError = e->get<bool>();
  return r;
}

// Gives "" for other methods and for calls without a string as name, so "" has to be read as "no
// tool".
std::string CalledTool(const Message& m) {
  if (m.method != "tools/call" || !m.params.is_object()) return {};
  auto n = m.params.find("name");
  if (n == m.params.end() || !n->is_string()) return {};
  return n->get<std::string>();
}

}  // namespace mcp
