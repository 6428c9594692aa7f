/*
 * Parses media types with their parameters and splits a multipart body into parts while it
 * streams. ParseMediaType works alone on a string; MultipartReader pulls chunks from its source
 * into one buffer, which its line and part readers consume through a shared offset. NextPart drops
 * what is left of the current part, passes the boundary line and reads the headers, after which
 * Part::Read hands out bytes up to the next delimiter. Because of the shared offset, parts are
 * read one after another.
 */
#include "client/internal/api/multipart.h"

#include <cctype>
#include <cstring>

namespace api {
namespace {

constexpr size_t kFillChunk = 32 << 10;

// The lower bound also shuts out the zero byte, which strchr would find as the terminator of its
// list.
bool isTokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7f && std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void skipSpace(std::string_view& s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
}

std::string_view takeToken(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && isTokenChar(static_cast<unsigned char>(s[i]))) ++i;
  std::string_view t = s.substr(0, i);
  s.remove_prefix(i);
  return t;
}

std::string trimRight(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
    --e;
  return std::string(s.substr(0, e));
}

std::string trimBoth(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && (s[b] == ' ' || s[b] == '\t')) ++b;
  return trimRight(s.substr(b));
}

}  // namespace

// Consumes v from the front, lowering the type and parameter names but not the values:
// Multipart/Mixed; Boundary="aB" gives multipart/mixed with boundary set to aB.
base::Result<MediaType> ParseMediaType(std::string_view v) {
  MediaType mt;
  skipSpace(v);
  std::string_view type = takeToken(v);
  if (type.empty() || v.empty() || v[0] != '/') {
    // A bare token without a subtype is not a media type here.
    return base::WrapAs(ErrBadMediaType, "mime: expected slash after first token");
  }
  v.remove_prefix(1);
  std::string_view sub = takeToken(v);
  if (sub.empty()) return base::WrapAs(ErrBadMediaType, "mime: expected token after slash");
  mt.type = lower(type) + "/" + lower(sub);
  skipSpace(v);
  while (!v.empty()) {
    if (v[0] != ';')
      return base::WrapAs(ErrBadMediaType, "mime: unexpected content after media subtype");
    v.remove_prefix(1);
    skipSpace(v);
    if (v.empty()) break;  // a trailing semicolon is tolerated
    std::string name = lower(takeToken(v));
    skipSpace(v);
    if (name.empty() || v.empty() || v[0] != '=') {
      return base::WrapAs(ErrBadMediaType, "mime: invalid media parameter");
    }
    v.remove_prefix(1);
    skipSpace(v);
    std::string value;
    if (!v.empty() && v[0] == '"') {
      v.remove_prefix(1);
      bool closed = false;
      while (!v.empty()) {
        char c = v[0];
        v.remove_prefix(1);
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash makes the next character literal, so an escaped quote does not close the
        // value.
        if (c == '\\' && !v.empty()) {
          c = v[0];
          v.remove_prefix(1);
        }
        value += c;
      }
      if (!closed) return base::WrapAs(ErrBadMediaType, "mime: invalid media parameter");
    } else {
      std::string_view t = takeToken(v);
      if (t.empty()) return base::WrapAs(ErrBadMediaType, "mime: invalid media parameter");
      value = std::string(t);
    }
    // Names are already lowered, so A=1; a=2 counts as a duplicate.
    if (mt.params.count(name))
      return base::WrapAs(ErrBadMediaType, "mime: duplicate parameter name");
    mt.params[name] = value;
    skipSpace(v);
  }
  return mt;
}

MultipartReader::MultipartReader(base::Reader& src, std::string boundary, MultipartLimits limits)
    : src_(src), dash_("--" + boundary), delim_("\r\n--" + boundary), limits_(limits) {}

// Appends up to 32 KB to the buffer. Bytes that arrive together with an error count as success and
// the error comes back on the next call, so no data is lost. Positions found before a call may be
// stale after it.
base::Error MultipartReader::fill() {
  if (src_eof_) return src_err_ ? src_err_ : base::ErrEOF;
  // Compacts once the consumed front is over 64 KB and more than half the buffer, so less is moved
  // than freed: with 70000 of 100000 bytes consumed, 30000 move.
  if (off_ > (64 << 10) && off_ * 2 > buf_.size()) {
    buf_.erase(0, off_);
    off_ = 0;
  }
  size_t old = buf_.size();
  buf_.resize(old + kFillChunk);
  auto [n, err] =
      src_.Read(base::MutableByteView(reinterpret_cast<uint8_t*>(buf_.data() + old), kFillChunk));
  buf_.resize(old + n);
  if (err) {
    src_eof_ = true;
    if (!base::Is(err, base::ErrEOF)) src_err_ = err;
    if (n == 0) return src_err_ ? src_err_ : base::ErrEOF;
  }
  return {};
}

// The line keeps its '\n', and max counts it. The check before each fill stops the buffering of a
// line that never ends. A stream that ends inside a line gives ErrUnexpectedEOF, between lines
// ErrEOF.
base::Result<std::string> MultipartReader::readLine(size_t max) {
  while (true) {
    size_t nl = buf_.find('\n', off_);
    if (nl != std::string::npos) {
      if (nl + 1 - off_ > max) return ErrMultipart;
      std::string line = buf_.substr(off_, nl + 1 - off_);
      off_ = nl + 1;
      return line;
    }
    if (buf_.size() - off_ > max) return ErrMultipart;
    if (auto err = fill(); err) {
      if (base::Is(err, base::ErrEOF)) {
        if (buf_.size() > off_) return base::ErrUnexpectedEOF;
        return base::ErrEOF;
      }
      return err;
    }
  }
}

base::Result<size_t> MultipartReader::readPart(base::MutableByteView out) {
  if (part_done_) return base::ErrEOF;
  if (out.empty()) return size_t{0};
  while (true) {
    size_t from = off_;
    size_t undecided = std::string::npos;  // a delimiter whose next bytes have not arrived
    while (true) {
      size_t p = buf_.find(delim_, from);
      if (p == std::string::npos) break;
      size_t after = p + delim_.size();
      // The delimiter counts when a blank, a line end, "--" or the end of the stream follows;
      // "--boundary-x" inside a picture is data.
      int match = -1;  // -1 data, 0 undecided, 1 boundary
      if (after >= buf_.size()) {
        match = src_eof_ ? 1 : 0;
      } else {
        char c = buf_[after];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
          match = 1;
        } else if (c == '-') {
          if (after + 1 >= buf_.size()) {
            match = src_eof_ ? -1 : 0;
          } else if (buf_[after + 1] == '-') {
            match = 1;
          }
        }
      }
      if (match == 0) {  // need more bytes to decide
        undecided = p;
        break;
      }
      if (match == 1) {
        // Data before the delimiter goes out first; a later call finds the delimiter at the
        // offset, consumes it and ends the part. The rest of the boundary line stays for NextPart.
        if (p == off_) {
          off_ = after;
          part_done_ = true;
          return base::ErrEOF;
        }
        size_t n = std::min(out.size(), p - off_);
        std::memcpy(out.data(), buf_.data() + off_, n);
        off_ += n;
        return n;
      }
      from = p + 1;
    }
    // Everything that cannot start the delimiter is data.
    size_t avail = buf_.size() - off_;
    // A delimiter may be cut off by the end of the buffer, so a tail of its length is held back:
    // with 100 bytes and a 10-byte delimiter, 90 go out now.
    size_t keep = std::min(avail, delim_.size());
    size_t safe = avail - keep;
    // The kept tail is data too when it cannot be a prefix of the delimiter.
    if (safe == 0 && avail > 0) {
      size_t k = buf_.find('\r', off_);
      size_t k2 = buf_.find('\n', off_);
      size_t first = std::min(k, k2);
      if (first == std::string::npos)
        safe = avail;
      else if (first > off_)
        safe = first - off_;
    }
    // An undecided delimiter must not go out as data before its next bytes settle it.
    if (undecided != std::string::npos) safe = std::min(safe, undecided - off_);
    if (safe > 0) {
      size_t n = std::min(out.size(), safe);
      std::memcpy(out.data(), buf_.data() + off_, n);
      off_ += n;
      return n;
    }
    if (auto err = fill(); err) {
      // The source ended before a closing delimiter: the part is cut short, which a plain ErrEOF
      // would hide.
      if (base::Is(err, base::ErrEOF)) return base::ErrUnexpectedEOF;
      return err;
    }
  }
}

base::Result<size_t> Part::Read(base::MutableByteView buf) { return r_->readPart(buf); }

// Returns a Part that the reader keeps; the next successful call replaces it, so callers must not
// hold the pointer across calls.
base::Result<Part*> MultipartReader::NextPart() {
  if (finished_) return base::ErrEOF;
  size_t skipped = 0;
  if (started_ && !part_done_) {
    // Drop what is left of the current part.
    uint8_t tmp[16384];
    while (true) {
      auto [n, err] = readPart(tmp);
      skipped += n;
      if (skipped > limits_.max_skip_bytes) return ErrMultipart;
      if (err) {
        if (base::Is(err, base::ErrEOF)) break;
        return err;
      }
    }
  }
  if (!started_) {
    // Skip the preamble up to the first boundary line.
    while (true) {
      auto [line, err] = readLine(limits_.max_skip_bytes);
      if (err) return err;
      std::string t = trimRight(line);
      if (t == dash_ + "--") {
        finished_ = true;
        return base::ErrEOF;
      }
      if (t == dash_) {
        // The first boundary line settles the line ending: with a bare '\n' there, later
        // delimiters are looked for without '\r'.
        if (line.size() < 2 || line[line.size() - 2] != '\r') delim_ = "\n" + dash_;
        break;
      }
      skipped += line.size();
      if (skipped > limits_.max_skip_bytes) return ErrMultipart;
    }
    started_ = true;
  } else {
    // The rest of the boundary line: "--" ends the stream, blanks and a line end go on.
    auto [line, err] = readLine(limits_.max_header_bytes);
    if (err) {
      if (base::Is(err, base::ErrEOF)) return base::ErrUnexpectedEOF;
      return err;
    }
    if (line.substr(0, 2) == "--") {
      finished_ = true;
      return base::ErrEOF;
    }
    // readPart takes a blank after the boundary as a match, so text behind that blank is caught
    // here.
    if (!trimBoth(line).empty()) return ErrMultipart;
  }
  auto part = std::unique_ptr<Part>(new Part(this));
  size_t header_bytes = 0;
  while (true) {
    auto [line, err] = readLine(limits_.max_header_bytes);
    if (err) {
      if (base::Is(err, base::ErrEOF)) return base::ErrUnexpectedEOF;
      return err;
    }
    header_bytes += line.size();
    // readLine bounds one line; this bounds their sum, blank line included, so many short headers
    // cannot add up past the limit.
    if (header_bytes > limits_.max_header_bytes) return ErrMultipart;
    std::string t = trimRight(line);
    if (t.empty()) break;
    size_t colon = t.find(':');
    if (colon == std::string::npos || colon == 0) return ErrMultipart;
    part->header.Add(trimBoth(t.substr(0, colon)), trimBoth(t.substr(colon + 1)));
  }
  // Cleared only after the headers are through; while it is set, readPart answers ErrEOF.
  part_done_ = false;
  part_ = std::move(part);
  return part_.get();
}

}  // namespace api
