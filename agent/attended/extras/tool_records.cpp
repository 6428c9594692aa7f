/*
 * Checks and normalises the text of tool requests, and turns streams of records into terminal
 * output, keystrokes, resizes and command output. terminalOutput and readCommandOutput pull
 * records through readRecord until an exit code arrives. terminalInput is handed its bytes
 * instead: take consumes what the terminal accepts at once, and feed must then get everything take
 * left, in order, starting with the rest of a half-written record. The two ends of inputPipe meet
 * on one mutex and one condition variable, and the reader copies straight out of the writer's
 * memory.
 */
#include "agent/attended/extras/tool_records.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "base/json.h"
#include "base/text.h"

namespace attended {
namespace {

constexpr size_t maxHostLength = 253;
constexpr std::string_view defaultHost = "127.0.0.1";

bool usablePort(std::string_view port) {
  if (port.empty()) return false;
  uint32_t v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint32_t(c - '0');
    // Checked after each digit, so v cannot overflow however long the text is: "65536" is refused
    // at its last digit. Leading zeros pass, and ServiceAddress keeps them in its result.
    if (v > 65535) return false;
  }
  return v >= 1;
}

bool usableHost(std::string_view host) {
  if (host.size() > maxHostLength) return false;
  for (unsigned char c : host) {
    // Control characters (a NUL above all) would cut or bend the name before it is resolved.
    if (c == '/' || c == ' ' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

void appendHex(std::string& out, std::string_view prefix, uint32_t v, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  out += prefix;
  for (int i = digits - 1; i >= 0; i--) out += hex[(v >> (4 * i)) & 15];
}

// The Unicode characters that change the direction or the lines of text around them.
bool directionOrLineControl(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

}  // namespace

base::Result<std::string> ServiceAddress(std::string_view text) {
  std::string s(base::TrimSpace(text));
  if (s.find(':') == std::string::npos) s = std::string(defaultHost) + ":" + s;
  std::string host, port;
  if (!base::SplitHostPort(s, host, port)) return ErrInvalidDesktopData;
  if (!usablePort(port) || !usableHost(host)) return ErrInvalidDesktopData;
  std::string h = host.empty() ? std::string(defaultHost) : std::string(host);
  if (h.find(':') != std::string::npos) return "[" + h + "]:" + std::string(port);
  return h + ":" + std::string(port);
}

bool usableCommandLine(std::string_view line) {
  if (line.empty() || line.size() > maxCommandLine) return false;
  for (size_t i = 0; i < line.size();) {
    size_t n = 1;
    char32_t c = base::DecodeUtf8(line, i, &n);
    // The length tells a malformed byte, decoded as U+FFFD with n 1, from a real U+FFFD in the
    // text, which takes three bytes and is accepted.
    if (c == 0 || (c == 0xFFFD && n == 1)) return false;
    i += n;
  }
  return true;
}

std::string visibleLine(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size();) {
    size_t n = 1;
    char32_t c = base::DecodeUtf8(line, i, &n);
    if (c == 0xFFFD && n == 1) {
      appendHex(out, "\\x", uint8_t(line[i]), 2);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      appendHex(out, "\\x", uint32_t(c), 2);
    } else if ((c >= 0x80 && c <= 0x9f) || directionOrLineControl(c)) {
      // Four digits are enough, as the highest character sent here is U+2069.
      appendHex(out, "\\u", uint32_t(c), 4);
    } else {
      out.append(line.substr(i, n));
    }
    i += n;
  }
  return out;
}

base::Result<size_t> terminalOutput::read(base::Reader& stream, base::MutableByteView buf) {
  if (buf.empty()) return size_t(0);
  // Loops rather than returning after one record: an output record with an empty body leaves at_
  // equal to rest_.size(), and a skipped kind leaves rest_ used up, so both lead to the next
  // record.
  while (at_ >= rest_.size()) {
    if (over_.load()) return base::ErrEOF;
    auto [rec, err] = readRecord(stream, terminalReadLimit);
    if (err) return err;
    if (rec.kind == toolData) {
      rest_ = std::move(rec.payload);
      at_ = 1;  // after the kind byte
    } else if (rec.kind == toolExit && rec.body.size() == 4) {
      code_.store(base::GetI32(rec.body.data()));
      over_.store(true);
      return base::ErrEOF;
    }
  }
  size_t n = std::min(buf.size(), rest_.size() - at_);
  std::memcpy(buf.data(), rest_.data() + at_, n);
  at_ += n;
  if (at_ >= rest_.size()) {
    rest_.clear();
    at_ = 0;
  }
  return n;
}

size_t terminalInput::take(base::ByteView b) {
  // Bytes held for feed come before these in the stream; writing now would put keystrokes out of
  // order.
  if (!pending_.empty() || bodyLeft_ > 0) return 0;
  size_t at = 0;
  while (b.size() - at >= 5) {
    uint32_t n = base::GetU32(b.data() + at);
    if (n == 0 || n > terminalReadLimit || b.size() - at - 4 < n || b[at + 4] != toolData) break;
    base::ByteView body = b.subspan(at + 5, n - 1);
    size_t k = body.empty() ? 0 : std::min(s_.tryWrite(body), body.size());
    if (k < body.size()) {
      if (k == 0) break;  // the record stays for feed, whole
      // The rest of these keystrokes is the first thing feed gets.
      bodyLeft_ = body.size() - k;
      // For a record with body "abc" (n is 4) of which the terminal takes two bytes, this returns
      // 7 and leaves bodyLeft_ at 1; feed then writes "c" without looking for a header.
      return at + 5 + k;
    }
    at += 4 + n;
  }
  return at;
}

base::Error terminalInput::feed(base::ByteView b) {
  if (bodyLeft_ > 0) {
    size_t k = std::min(bodyLeft_, b.size());
    if (!s_.write(b.first(k))) return base::ErrClosed;
    bodyLeft_ -= k;
    b = b.subspan(k);
  }
  pending_.insert(pending_.end(), b.begin(), b.end());
  size_t at = 0;
  base::Error err;
  while (pending_.size() - at >= 4) {
    uint32_t n = base::GetU32(pending_.data() + at);
    // Judged as soon as the four length bytes are in, so a bad length fails without waiting for
    // its body. Refusing 0 also keeps n - 1 below from wrapping.
    if (n == 0 || n > terminalReadLimit) {
      err = ErrInvalidDesktopData;
      break;
    }
    if (pending_.size() - at - 4 < n) break;
    uint8_t kind = pending_[at + 4];
    base::ByteView body(pending_.data() + at + 5, n - 1);
    if (kind == toolData) {
      if (!body.empty() && !s_.write(body)) {
        err = base::ErrClosed;
        break;
      }
    } else if (kind == toolResize && body.size() == 4) {
      s_.resize(base::GetU16(body.data()), base::GetU16(body.data() + 2));
    }
    at += 4 + n;
  }
  // Erased once, after the loop, because body points into pending_. After an error the offending
  // record stays at the front.
  pending_.erase(pending_.begin(), pending_.begin() + ptrdiff_t(at));
  return err;
}

base::Result<int32_t> readCommandOutput(base::Reader& stream, base::Writer* out,
                                        base::Writer* errors) {
  for (;;) {
    auto [rec, err] = readRecord(stream, terminalReadLimit);
    if (err) return err;
    base::Writer* to = nullptr;
    if (rec.kind == toolData) {
      to = out;
    } else if (rec.kind == toolStderr) {
      to = errors;
    } else if (rec.kind == toolExit && rec.body.size() == 4) {
      return base::GetI32(rec.body.data());
    }
    if (to && !rec.body.empty()) {
      if (auto werr = to->Write(rec.body).err) return werr;
    }
  }
}

base::Result<size_t> inputPipe::write(base::ByteView data) {
  std::unique_lock<std::mutex> l(mu_);
  if (readClosed_) return {size_t(0), base::ErrClosed};
  if (data.empty()) return size_t(0);
  // Only a view is stored, so the caller's bytes must stay valid until the wait below ends. A
  // second concurrent writer would overwrite it.
  pending_ = data;
  cv_.notify_all();
  cv_.wait(l, [&] { return pending_.empty() || readClosed_; });
  // If the reader takes 4 of 10 bytes and then closes, the result is 4 with ErrClosed; a close
  // after the last byte still counts as success.
  size_t taken = data.size() - pending_.size();
  pending_ = {};
  if (taken < data.size()) return {taken, base::ErrClosed};
  return taken;
}

void inputPipe::closeWrite() {
  std::lock_guard<std::mutex> l(mu_);
  writeClosed_ = true;
  cv_.notify_all();
}

base::Result<size_t> inputPipe::readEnd::Read(base::MutableByteView buf) {
  if (buf.empty()) return size_t(0);
  std::unique_lock<std::mutex> l(p_.mu_);
  p_.cv_.wait(l, [&] { return !p_.pending_.empty() || p_.writeClosed_ || p_.readClosed_; });
  if (p_.readClosed_) return base::ErrClosed;
  // Reached with nothing pending only when writeClosed_ is set, so bytes still on offer are
  // delivered before the end.
  if (p_.pending_.empty()) return base::ErrEOF;
  size_t n = std::min(buf.size(), p_.pending_.size());
  std::memcpy(buf.data(), p_.pending_.data(), n);
  p_.pending_ = p_.pending_.subspan(n);
  if (p_.pending_.empty()) p_.cv_.notify_all();
  return n;
}

base::Error inputPipe::readEnd::Close() {
  std::lock_guard<std::mutex> l(p_.mu_);
  p_.readClosed_ = true;
  p_.cv_.notify_all();
  return {};
}

}  // namespace attended
