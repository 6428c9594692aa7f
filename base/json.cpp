/*
 * Reads and writes JSON text, looks up, converts and stores the fields of records, and encodes and
 * decodes Base64. A parser moves one position through the text and builds a Json tree; typed
 * getters find members through Field and report mismatches through JsonTypeError. DumpJson walks a
 * tree with a writer that appends to one string and shares its escaping and number formatting with
 * the free functions. Parser and writer both keep open containers on a heap stack, and both turn
 * malformed UTF-8 into U+FFFD.
 */
#include "base/json.h"

#include <locale.h>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>

namespace base {
namespace {

// The largest number of containers that may be open at once while parsing.
constexpr int kMaxDepth = 10000;
constexpr char kHex[] = "0123456789abcdef";

// ---- UTF-8 helpers ----

bool isCont(uint8_t c) { return (c & 0xC0) == 0x80; }

// ---- Parser ----

// The character as an error text shows it: 'x', '\n', '\x01'.
std::string quoteChar(uint8_t c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  switch (c) {
    case '\a':
      s += "\\a";
      break;
    case '\b':
      s += "\\b";
      break;
    case '\f':
      s += "\\f";
      break;
    case '\n':
      s += "\\n";
      break;
    case '\r':
      s += "\\r";
      break;
    case '\t':
      s += "\\t";
      break;
    case '\v':
      s += "\\v";
      break;
    case '\\':
      s += "\\\\";
      break;
    default:
      if (c < 0x20 || c == 0x7F) {
        s += "\\x";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else if (c >= 0x80 && c < 0xA0) {
        s += "\\u00";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else {
        // Takes the byte as a code point of the same number: 0xE9 is shown as the two-byte UTF-8
        // form of U+00E9, which keeps the error text valid UTF-8.
        AppendUtf8(s, c);
      }
  }
  return s + "'";
}

// A cursor over text it doesn't own, so the text must outlive it. After an error pos_ stays where
// reading stopped, either on the offending character or just past it.
class parser {
 public:
  explicit parser(std::string_view s) : s_(s) {}

  // Reads one value. Containers are kept on an explicit stack, so deep nesting costs heap,
  // not thread stack.
  Error Value(Json& result) {
    struct frame {
      Json value;
      std::string key;  // objects: the key whose value is being read
    };
    // For {"a":[1]} the object is pushed with key a, then the array. The 1 goes into the array,
    // ']' makes the array the finished value, which is stored under a, and '}' finishes the
    // object. The stack is then empty and the object becomes the result.
    std::vector<frame> stack;
    for (;;) {
      // The start of a value.
      SkipSpace();
      if (AtEnd()) return Eof();
      uint8_t c = Peek();
      Json v;
      if (c == '{' || c == '[') {
        // Runs before the look for a closing bracket, so an empty container at the limit is
        // refused as well.
        if (stack.size() >= static_cast<size_t>(kMaxDepth)) {
          return WrapAs(ErrJsonSyntax, "exceeded max depth");
        }
        bool obj = c == '{';
        ++pos_;
        SkipSpace();
        if (AtEnd()) return Eof();
        if (Peek() == (obj ? '}' : ']')) {
          ++pos_;
          v = obj ? Json::object() : Json::array();
        } else {
          stack.push_back({obj ? Json::object() : Json::array(), {}});
          if (obj) {
            if (auto err = Key(stack.back().key); err) return err;
          }
          // The container is open and its first element is read as a new value by the outer loop.
          continue;
        }
      } else if (auto err = Scalar(c, v); err) {
        return err;
      }
      // A complete value: hand it to its container, closing containers as they end.
      for (;;) {
        if (stack.empty()) {
          // The only place that writes result, so a failed parse leaves it untouched.
          result = std::move(v);
          return Error();
        }
        frame& top = stack.back();
        bool obj = top.value.is_object();
        if (obj) {
          // A repeated key replaces the earlier value: {"a":1,"a":2} keeps 2.
          top.value[top.key] = std::move(v);
        } else {
          top.value.push_back(std::move(v));
        }
        SkipSpace();
        if (AtEnd()) return Eof();
        uint8_t d = Peek();
        ++pos_;
        if (d == ',') {
          if (obj) {
            top.key.clear();
            if (auto err = Key(top.key); err) return err;
          }
          // A value must follow a comma. For [1,] the outer loop meets ']' where a value should
          // begin and reports it; in an object, Key has already asked for a quote.
          break;
        }
        if (d == (obj ? '}' : ']')) {
          // Must come before pop_back, which destroys the frame that top refers to.
          v = std::move(top.value);
          stack.pop_back();
          continue;
        }
        return Bad(d, obj ? "after object key:value pair" : "after array element");
      }
    }
  }

  void SkipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }
  bool AtEnd() const { return pos_ >= s_.size(); }
  // Has no bounds check, so AtEnd must be false. The cast makes bytes from 0x80 up compare as
  // larger than ASCII rather than as negative numbers.
  uint8_t Peek() const { return static_cast<uint8_t>(s_[pos_]); }
  size_t pos() const { return pos_; }

  static Error Eof() { return WrapAs(ErrJsonSyntax, "unexpected end of JSON input"); }
  static Error Bad(uint8_t c, std::string_view context) {
    return WrapAs(ErrJsonSyntax, "invalid character " + quoteChar(c) + " " + std::string(context));
  }

 private:
  // An object key and its colon.
  Error Key(std::string& key) {
    SkipSpace();
    if (AtEnd()) return Eof();
    if (Peek() != '"') return Bad(Peek(), "looking for beginning of object key string");
    if (auto err = String(key); err) return err;
    SkipSpace();
    if (AtEnd()) return Eof();
    if (Peek() != ':') return Bad(Peek(), "after object key");
    ++pos_;
    return Error();
  }

  // c has been peeked but not consumed, so each branch reads its token from the first character.
  Error Scalar(uint8_t c, Json& out) {
    switch (c) {
      case '"': {
        std::string str;
        if (auto err = String(str); err) return err;
        out = std::move(str);
        return Error();
      }
      case 't':
        return Literal("true", out, Json(true));
      case 'f':
        return Literal("false", out, Json(false));
      case 'n':
        return Literal("null", out, Json(nullptr));
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return Number(out);
        return Bad(c, "looking for beginning of value");
    }
  }

  Error Literal(std::string_view word, Json& out, Json value) {
    // Goes byte by byte so that the error names the first mismatch: trux reports 'x' and the
    // expected 'e'. What follows the word is left for the caller to judge.
    for (size_t i = 0; i < word.size(); ++i) {
      if (AtEnd()) return Eof();
      if (s_[pos_] != word[i]) {
        return Bad(Peek(), "in literal " + std::string(word) + " (expecting " +
                               quoteChar(static_cast<uint8_t>(word[i])) + ")");
      }
      ++pos_;
    }
    out = std::move(value);
    return Error();
  }

  // Reads four hex digits at any offset without moving pos_, which lets String look ahead. For
  // 00e9 v runs through 0, 0, 14 and 14 * 16 + 9 = 233.
  bool Hex4(size_t at, uint32_t& v) const {
    if (at + 4 > s_.size()) return false;
    v = 0;
    for (size_t i = at; i < at + 4; ++i) {
      char c = s_[i];
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return false;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    return true;
  }

  // Starts on the opening quote and ends just past the closing one. It appends to out, so the
  // caller passes an empty string; Value clears the key of a frame before reusing it.
  Error String(std::string& out) {
    ++pos_;  // '"'
    for (;;) {
      if (AtEnd()) return Eof();
      uint8_t c = Peek();
      if (c == '"') {
        ++pos_;
        return Error();
      }
      // Raw control characters, line breaks included, are refused; they must be written as
      // escapes.
      if (c < 0x20) return Bad(c, "in string literal");
      if (c == '\\') {
        ++pos_;
        if (AtEnd()) return Eof();
        uint8_t e = Peek();
        ++pos_;
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            uint32_t u = 0;
            if (auto err = HexEscape(u); err) return err;
            if (u >= 0xD800 && u < 0xDC00) {
              // A high surrogate pairs only with an immediately following low one.
              uint32_t lo = 0;
              if (pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u' &&
                  Hex4(pos_ + 2, lo) && lo >= 0xDC00 && lo < 0xE000) {
                pos_ += 6;
                u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                u = 0xFFFD;
              }
            } else if (u >= 0xDC00 && u < 0xE000) {
              // A low surrogate with no high one before it is no character, and UTF-8 can't encode
              // it.
              u = 0xFFFD;
            }
            AppendUtf8(out, u);
            break;
          }
          default:
            return Bad(e, "in string escape code");
        }
        continue;
      }
      if (c < 0x80) {
        // Copies a run of plain ASCII in one append. The run stops at a quote, a backslash, a
        // control character or a non-ASCII byte, which the outer loop then handles.
        size_t start = pos_;
        while (pos_ < s_.size()) {
          uint8_t d = Peek();
          if (d == '"' || d == '\\' || d < 0x20 || d >= 0x80) break;
          ++pos_;
        }
        out.append(s_.substr(start, pos_ - start));
        continue;
      }
      size_t size;
      char32_t r = DecodeUtf8(s_, pos_, &size);
      // The size tells a malformed byte from a genuine U+FFFD in the text, which takes three bytes
      // and is copied as it is.
      if (r == 0xFFFD && size == 1) {
        AppendUtf8(out, 0xFFFD);
      } else {
        out.append(s_.substr(pos_, size));
      }
      pos_ += size;
    }
  }

  Error HexEscape(uint32_t& u) {
    // Checks the digits one by one first, so that an error points at the exact character. Hex4
    // can't fail after that, which is why its result is ignored.
    for (int i = 0; i < 4; ++i) {
      if (pos_ + static_cast<size_t>(i) >= s_.size()) return Eof();
      char c = s_[pos_ + i];
      bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex) {
        pos_ += i;
        return Bad(static_cast<uint8_t>(c), "in \\u hexadecimal character escape");
      }
    }
    Hex4(pos_, u);
    pos_ += 4;
    return Error();
  }

  static bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

  Error Number(Json& out) {
    size_t start = pos_;
    bool isInt = true;
    if (Peek() == '-') {
      ++pos_;
      if (AtEnd()) return Eof();
      if (!IsDigit(Peek())) return Bad(Peek(), "in numeric literal");
    }
    // Nothing more is read after a leading zero. From 01 this returns 0 and leaves the 1 for the
    // caller, which ParseJson rejects as text after the value.
    if (Peek() == '0') {
      ++pos_;
    } else {
      while (!AtEnd() && IsDigit(Peek())) ++pos_;
    }
    if (!AtEnd() && Peek() == '.') {
      isInt = false;
      ++pos_;
      if (AtEnd()) return Eof();
      if (!IsDigit(Peek())) return Bad(Peek(), "after decimal point in numeric literal");
      while (!AtEnd() && IsDigit(Peek())) ++pos_;
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      isInt = false;
      ++pos_;
      if (AtEnd()) return Eof();
      if (Peek() == '+' || Peek() == '-') {
        ++pos_;
        if (AtEnd()) return Eof();
      }
      if (!IsDigit(Peek())) return Bad(Peek(), "in exponent of numeric literal");
      while (!AtEnd() && IsDigit(Peek())) ++pos_;
    }
    std::string_view lit = s_.substr(start, pos_ - start);
    const char* first = lit.data();
    const char* last = lit.data() + lit.size();
    // Integers stay exact as long as they fit: first int64_t, then uint64_t, and only then double.
    // 9223372036854775808 is one too large for the first and is stored unsigned;
    // 18446744073709551616 fits neither and becomes a double.
    if (isInt) {
      int64_t i;
      if (auto [p, ec] = std::from_chars(first, last, i); ec == std::errc() && p == last) {
        out = i;
        return Error();
      }
      uint64_t u;
      if (auto [p, ec] = std::from_chars(first, last, u); ec == std::errc() && p == last) {
        out = u;
        return Error();
      }
    }
    // Fixes the decimal separator to a point whatever locale the process has set. The locale is
    // created once and kept.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    // strtod_l needs a terminating zero, which a view into the text doesn't have.
    std::string copy(lit);
    errno = 0;
    double d = strtod_l(copy.c_str(), nullptr, c_locale);
    // The literal is well formed but no finite double can hold it, hence ErrJsonType and not
    // ErrJsonSyntax. 1e400 fails here, while 1e-400 underflows and is accepted.
    if (std::isinf(d)) {
      return WrapAs(ErrJsonType, "json: number " + copy + " is out of range");
    }
    out = d;
    return Error();
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// ---- Writer ----

class writer {
 public:
  // Keeps references to both arguments, so they must outlive the writer.
  writer(std::string& out, const DumpOptions& o) : out_(out), o_(o) {}

  // Writes v; containers are walked with an explicit stack.
  void Value(const Json& root) {
    // A container being written and the next child to write; both point into the caller's tree,
    // which must not change meanwhile.
    struct frame {
      const Json* v;
      Json::const_iterator it;
    };
    std::vector<frame> stack;
    // The value to write next, or null to go on with the container on top of the stack. For [1,2]
    // the loop writes the bracket, 1, then a comma and 2, and closes when the iterator reaches the
    // end.
    const Json* cur = &root;
    for (;;) {
      if (cur) {
        // Empty containers go to Scalar, which prints {} or [] with no line break inside.
        if ((cur->is_object() || cur->is_array()) && !cur->empty()) {
          out_ += cur->is_object() ? '{' : '[';
          stack.push_back({cur, cur->begin()});
        } else {
          Scalar(*cur);
        }
        cur = nullptr;
      }
      if (stack.empty()) return;
      frame& f = stack.back();
      bool obj = f.v->is_object();
      if (f.it == f.v->end()) {
        // One level less than the children, which lines the closing bracket up with the line that
        // opened it.
        Newline(static_cast<int>(stack.size()) - 1);
        out_ += obj ? '}' : ']';
        stack.pop_back();
        continue;
      }
      if (f.it != f.v->begin()) out_ += ',';
      Newline(static_cast<int>(stack.size()));
      if (obj) {
        AppendJsonString(out_, f.it.key(), o_.html_escape);
        out_ += ':';
        if (o_.indent >= 0) out_ += ' ';
      }
      // The iterator moves on before the child is written, because pushing the child may
      // reallocate the stack and leave f dangling. cur points into the tree and stays valid.
      cur = &*f.it;
      ++f.it;
    }
  }

  void Scalar(const Json& v) {
    switch (v.type()) {
      case Json::value_t::object:
        out_ += "{}";
        return;
      case Json::value_t::array:
        out_ += "[]";
        return;
      case Json::value_t::string:
        AppendJsonString(out_, v.get_ref<const std::string&>(), o_.html_escape);
        return;
      case Json::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        return;
      case Json::value_t::number_integer:
        out_ += std::to_string(v.get<int64_t>());
        return;
      case Json::value_t::number_unsigned:
        out_ += std::to_string(v.get<uint64_t>());
        return;
      case Json::value_t::number_float:
        out_ += FormatJsonDouble(v.get<double>());
        return;
      case Json::value_t::binary: {
        // Binary values become Base64 text in the same alphabet that GetBytes decodes, so they
        // survive a round trip.
        const auto& b = v.get_binary();
        out_ += '"';
        out_ += Base64Encode(ByteView(b.data(), b.size()), Base64Kind::Std);
        out_ += '"';
        return;
      }
      case Json::value_t::null:
      case Json::value_t::discarded:
        out_ += "null";
        return;
    }
  }

 private:
  void Newline(int depth) {
    // A negative indent keeps everything on one line; an indent of 0 still breaks lines but adds
    // no spaces.
    if (o_.indent < 0) return;
    out_ += '\n';
    out_.append(static_cast<size_t>(depth) * static_cast<size_t>(o_.indent), ' ');
  }

  std::string& out_;
  const DumpOptions& o_;
};

// Tells whether an ASCII byte may stand unescaped in a string. The html flag also rules out the
// three characters that HTML treats as markup.
bool safeByte(uint8_t c, bool html) {
  if (c < 0x20 || c == '"' || c == '\\') return false;
  if (html && (c == '<' || c == '>' || c == '&')) return false;
  return true;
}

// Folds one code point for key comparison.
char32_t foldRune(char32_t r) {
  // Folds ASCII letters plus the Kelvin sign and the long s, the two other characters that fold to
  // an ASCII letter. Other letters must match exactly, so É and é are different keys.
  if (r >= 'A' && r <= 'Z') return r + ('a' - 'A');
  if (r == 0x212A) return 'k';
  if (r == 0x017F) return 's';
  return r;
}

// ---- Base64 ----

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Differs from the standard alphabet only in its last two characters; b64Value must stay in step
// with both tables.
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool padded(Base64Kind k) { return k == Base64Kind::Std || k == Base64Kind::URL; }
const char* alphabet(Base64Kind k) {
  return (k == Base64Kind::Std || k == Base64Kind::RawStd) ? kStdAlphabet : kURLAlphabet;
}

// The inverse of the alphabets. Everything else gives -1, including '=' and the last two
// characters of the other alphabet, so misplaced padding is caught as an illegal character.
int b64Value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (!url && c == '+') return 62;
  if (!url && c == '/') return 63;
  if (url && c == '-') return 62;
  if (url && c == '_') return 63;
  return -1;
}

Error b64Error(size_t at) {
  return WrapAs(ErrBase64, "illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

// ---- UTF-8 ----

char32_t DecodeUtf8(std::string_view s, size_t i, size_t* size) {
  // Reads without a bounds check, so i must be below s.size(), and each use of b(1) to b(3) comes
  // after a test of n.
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  uint8_t c = b(0);
  size_t n = s.size() - i;
  *size = 1;
  if (c < 0x80) return c;
  // Lead bytes 0xC0 and 0xC1 are left out because they could only encode ASCII in two bytes. C3 A9
  // gives (3 << 6) | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF) {
    if (n >= 2 && isCont(b(1))) {
      *size = 2;
      return (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
    }
    return 0xFFFD;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    // The second byte has a narrower range after two leads: below 0xA0 after 0xE0 the form would
    // be overlong, and above 0x9F after 0xED it would encode a surrogate.
    uint8_t lo = c == 0xE0 ? 0xA0 : 0x80;
    uint8_t hi = c == 0xED ? 0x9F : 0xBF;
    if (n >= 3 && b(1) >= lo && b(1) <= hi && isCont(b(2))) {
      *size = 3;
      return (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    }
    return 0xFFFD;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F would pass
    // U+10FFFF.
    uint8_t lo = c == 0xF0 ? 0x90 : 0x80;
    uint8_t hi = c == 0xF4 ? 0x8F : 0xBF;
    if (n >= 4 && b(1) >= lo && b(1) <= hi && isCont(b(2)) && isCont(b(3))) {
      *size = 4;
      return (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
             (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
    return 0xFFFD;
  }
  // Stray continuation bytes and impossible leads end here with size 1, so a caller always moves
  // forward and tries again at the next byte.
  return 0xFFFD;
}

void AppendUtf8(std::string& out, char32_t c) {
  // Surrogates and values past the Unicode range become U+FFFD, so the output is valid UTF-8 for
  // any argument.
  if (c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+20AC is split into 2, 2 and 0x2C and comes out as E2 82 AC.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string ValidUtf8(std::string_view s) {
  std::string out;
  // Only a first guess at the size: each malformed byte grows to the three bytes of U+FFFD.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = DecodeUtf8(s, i, &n);
    if (r == 0xFFFD && n == 1) {
      AppendUtf8(out, 0xFFFD);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

// ---- Reading ----

Result<Json> ParseJsonPrefix(std::string_view text, size_t* used) {
  parser p(text);
  Json v;
  Error err = p.Value(v);
  // Set on failure too. After a success it is the offset just past the value, with following white
  // space not consumed, so a caller can go on from there with the next value.
  if (used) *used = p.pos();
  if (err) return err;
  return v;
}

Result<Json> ParseJson(std::string_view text) {
  parser p(text);
  Json v;
  if (auto err = p.Value(v); err) return err;
  // White space is the only thing that may follow the value; the prefix form has no such check.
  p.SkipSpace();
  if (!p.AtEnd()) return parser::Bad(p.Peek(), "after top-level value");
  return v;
}

bool KeyFoldEqual(std::string_view a, std::string_view b) {
  // Two indexes, because characters that fold alike can differ in length: k takes one byte and the
  // Kelvin sign three.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    uint8_t ca = static_cast<uint8_t>(a[i]), cb = static_cast<uint8_t>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (foldRune(ca) != foldRune(cb)) return false;
      ++i;
      ++j;
      continue;
    }
    size_t na, nb;
    char32_t ra = DecodeUtf8(a, i, &na), rb = DecodeUtf8(b, j, &nb);
    if (foldRune(ra) != foldRune(rb)) return false;
    // Different malformed bytes all decode to U+FFFD, so their raw bytes are compared to keep such
    // keys apart.
    if (ra == 0xFFFD && rb == 0xFFFD && a.substr(i, na) != b.substr(j, nb)) return false;
    i += na;
    j += nb;
  }
  // Both must be used up, or a key would match its own prefix.
  return i == a.size() && j == b.size();
}

// An exact match wins wherever it stands; otherwise the first match that ignores case is taken.
// With members Name and name, asking for name finds the second. The result points into obj and is
// null when obj is no object or nothing matches.
const Json* Field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const Json* folded = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k == key) return &it.value();
    if (!folded && KeyFoldEqual(k, key)) folded = &it.value();
  }
  return folded;
}

const char* JsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    // Named as DumpJson writes it, as text.
    case Json::value_t::binary:
      return "string";
    default:
      return "null";
  }
}

Error JsonTypeError(std::string_view what, std::string_view key, std::string_view type) {
  // An empty key means the whole document. A text in an integer field reads: json: field "age":
  // string where a 64-bit integer is expected.
  std::string where = key.empty() ? "document" : "field \"" + std::string(key) + "\"";
  return WrapAs(ErrJsonType, "json: " + where + ": " + std::string(what) + " where " +
                                 std::string(type) + " is expected");
}

namespace {

// Adds the value to the type name, so that an error about range or a fraction shows the number
// itself, such as number 1.5.
std::string numberText(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
      return "number " + std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return "number " + std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float:
      return "number " + FormatJsonDouble(v.get<double>());
    default:
      return JsonTypeName(v);
  }
}

}  // namespace

Error GetString(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = Field(obj, key);
  // A missing or null member is no error and leaves out as it was, so a default set by the caller
  // survives. The getters for booleans and numbers do the same.
  if (!v || v->is_null()) return Error();
  if (!v->is_string()) return JsonTypeError(JsonTypeName(*v), key, "text");
  out = v->get<std::string>();
  return Error();
}

Error GetBool(const Json& obj, std::string_view key, bool& out) {
  const Json* v = Field(obj, key);
  if (!v || v->is_null()) return Error();
  if (!v->is_boolean()) return JsonTypeError(JsonTypeName(*v), key, "true or false");
  out = v->get<bool>();
  return Error();
}

Error GetInt64(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = Field(obj, key);
  if (!v || v->is_null()) return Error();
  // is_number_integer is true for unsigned values as well, so these are kept out here and go
  // through the range check below.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return Error();
  }
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return Error();
    }
  }
  // Also reached by floating-point values, even whole ones: 1.0 is refused.
  return JsonTypeError(numberText(*v), key, "a 64-bit integer");
}

Error GetUint64(const Json& obj, std::string_view key, uint64_t& out) {
  const Json* v = Field(obj, key);
  if (!v || v->is_null()) return Error();
  if (v->is_number_unsigned()) {
    out = v->get<uint64_t>();
    return Error();
  }
  // The parser stores every integer that fits int64_t as signed, so a plain 5 arrives here and
  // only negative values are turned away.
  if (v->is_number_integer() && v->get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(v->get<int64_t>());
    return Error();
  }
  return JsonTypeError(numberText(*v), key, "an unsigned 64-bit integer");
}

Error GetDouble(const Json& obj, std::string_view key, double& out) {
  const Json* v = Field(obj, key);
  if (!v || v->is_null()) return Error();
  if (!v->is_number()) return JsonTypeError(JsonTypeName(*v), key, "a number");
  // Integers are accepted too, but those beyond 2^53 may be rounded: 9007199254740993 becomes
  // 9007199254740992.
  out = v->get<double>();
  return Error();
}

Error GetBytes(const Json& obj, std::string_view key, Bytes& out) {
  const Json* v = Field(obj, key);
  if (!v) return Error();
  // Unlike a missing key, which leaves out alone, an explicit null empties it. GetStrings follows
  // the same rule.
  if (v->is_null()) {
    out.clear();
    return Error();
  }
  // The parser never produces binary values; they occur in trees built in memory and need no
  // decoding.
  if (v->is_binary()) {
    out.assign(v->get_binary().begin(), v->get_binary().end());
    return Error();
  }
  if (!v->is_string()) return JsonTypeError(JsonTypeName(*v), key, "base64 text");
  auto [b, err] = Base64Decode(v->get_ref<const std::string&>(), Base64Kind::Std);
  // Turns the Base64 error into ErrJsonType and adds the field name, so callers see the same kind
  // of error as for a wrong type. out is still unchanged at this point.
  if (err) return Wrap(WrapAs(ErrJsonType, err.Message()), "field \"" + std::string(key) + "\"");
  out = std::move(b);
  return Error();
}

Error GetStrings(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  const Json* v = Field(obj, key);
  if (!v) return Error();
  if (v->is_null()) {
    out.clear();
    return Error();
  }
  if (!v->is_array()) return JsonTypeError(JsonTypeName(*v), key, "a list of texts");
  // Filled on the side, so that a wrong element part way leaves out unchanged. Null elements
  // become empty texts.
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const auto& e : *v) {
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else {
      return JsonTypeError(JsonTypeName(e), key, "text");
    }
  }
  out = std::move(list);
  return Error();
}

JsonFields::JsonFields(const Json& obj) : obj_(obj) {
  // Null is accepted beside an object, and Field finds no members in it. Other types put the
  // object in its error state from the start.
  if (!obj.is_object() && !obj.is_null()) {
    err_ = WrapAs(ErrJsonType,
                  "json: cannot unmarshal " + std::string(JsonTypeName(obj)) + " into a record");
  }
}

// ---- Writing ----

void AppendJsonString(std::string& out, std::string_view s, bool html) {
  out += '"';
  // Marks the first byte not yet copied. Harmless bytes only move i; the run from start is
  // appended in one piece before each escape and once more at the end.
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      if (safeByte(c, html)) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++i;
      start = i;
      continue;
    }
    size_t n;
    char32_t r = DecodeUtf8(s, i, &n);
    // A malformed byte is written as an escape, while a genuine U+FFFD, three bytes long, is
    // copied unchanged.
    if (r == 0xFFFD && n == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      i += n;
      start = i;
      continue;
    }
    // Escaped whatever html says: JavaScript counts both characters as line terminators.
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.substr(start));
  out += '"';
}

std::string FormatJsonDouble(double d) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(d)) return "null";
  double a = std::fabs(d);
  // Plain notation covers 1e-6 up to but not including 1e21. Zero is named separately because it
  // is below 1e-6 and would otherwise be printed with an exponent.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[400];
  // Without a precision argument to_chars gives the shortest digits that read back as the same
  // double.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d,
                               exp ? std::chars_format::scientific : std::chars_format::fixed);
  if (ec != std::errc()) return "null";
  std::string s(buf, p);
  if (exp) {
    // e-07 -> e-7, as the documents write it.
    size_t n = s.size();
    // Only a two-digit negative exponent can start with a zero: 1e-10 and 1e-100 don't match, and
    // positive exponents begin at 21.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

std::string DumpJson(const Json& v, const DumpOptions& opts) {
  std::string out;
  writer(out, opts).Value(v);
  if (opts.trailing_newline) out += '\n';
  return out;
}

void PutString(Json& obj, std::string_view key, std::string_view value, bool omitEmpty) {
  // Omitting means not touching obj, so a value already stored under the key stays. Otherwise the
  // key is set or replaced, and a null obj turns into an object. The other Put functions work the
  // same way.
  if (omitEmpty && value.empty()) return;
  obj[std::string(key)] = std::string(value);
}
void PutBool(Json& obj, std::string_view key, bool value, bool omitEmpty) {
  if (omitEmpty && !value) return;
  obj[std::string(key)] = value;
}
void PutInt(Json& obj, std::string_view key, int64_t value, bool omitEmpty) {
  if (omitEmpty && value == 0) return;
  obj[std::string(key)] = value;
}
void PutUint(Json& obj, std::string_view key, uint64_t value, bool omitEmpty) {
  if (omitEmpty && value == 0) return;
  obj[std::string(key)] = value;
}
void PutDouble(Json& obj, std::string_view key, double value, bool omitEmpty) {
  // Negative zero compares equal to 0 and is omitted too; NaN does not, and is later dumped as
  // null.
  if (omitEmpty && value == 0) return;
  obj[std::string(key)] = value;
}
void PutBytes(Json& obj, std::string_view key, ByteView value, bool omitEmpty) {
  if (omitEmpty && value.empty()) return;
  obj[std::string(key)] = Base64Encode(value, Base64Kind::Std);
}
void PutBytesOrNull(Json& obj, std::string_view key, ByteView value) {
  // An empty value is written as null instead of an empty text; GetBytes reads that null back as
  // empty.
  if (value.empty()) {
    obj[std::string(key)] = nullptr;
  } else {
    obj[std::string(key)] = Base64Encode(value, Base64Kind::Std);
  }
}
void PutStrings(Json& obj, std::string_view key, const std::vector<std::string>& value,
                bool omitEmpty) {
  if (omitEmpty && value.empty()) return;
  // Starting from an array makes an empty list come out as [] and not as null.
  Json a = Json::array();
  for (const auto& s : value) a.push_back(s);
  obj[std::string(key)] = std::move(a);
}

// ---- Base64 ----

size_t Base64EncodedLen(size_t n, Base64Kind kind) {
  // Padded text rounds up to whole groups of four: 4 bytes give 6 / 3 * 4 = 8 characters.
  // Unpadded, the same 4 bytes give 4 + 2 = 6.
  if (padded(kind)) return (n + 2) / 3 * 4;
  return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
}

std::string Base64Encode(ByteView data, Base64Kind kind) {
  const char* a = alphabet(kind);
  std::string out;
  out.reserve(Base64EncodedLen(data.size(), kind));
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes: the bytes of Man give 19, 22, 5 and
    // 46, which is TWFu.
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += a[v & 63];
  }
  // One byte left over needs two characters and two bytes need three. The unused low bits of the
  // last character are zero, which strict decoding insists on.
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t{data[i]} << 16;
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    if (padded(kind)) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    if (padded(kind)) out += '=';
  }
  return out;
}

Result<Bytes> Base64Decode(std::string_view text, Base64Kind kind, bool strict) {
  const bool url = kind == Base64Kind::URL || kind == Base64Kind::RawURL;
  const bool pad = padded(kind);
  // The significant characters with their positions in the input.
  std::string chars;
  // Line breaks are dropped from chars, so this maps each kept character back to its offset in the
  // input for error messages.
  std::vector<size_t> at;
  chars.reserve(text.size());
  at.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      if (strict) return b64Error(i);
      continue;
    }
    chars += c;
    at.push_back(i);
  }
  size_t n = chars.size();
  // The count of data characters: everything before the padding.
  size_t data = n;
  if (pad) {
    if (n % 4 != 0) {
      // Find the first character that does not fit, as the error position.
      for (size_t i = 0; i < n; ++i) {
        // '=' has no value either, so for QQ= the error names offset 2. If all characters are
        // valid, the text is simply too short and the error points at its end.
        if (b64Value(chars[i], url) < 0) return b64Error(at[i]);
      }
      return b64Error(text.size());
    }
    if (n >= 1 && chars[n - 1] == '=') {
      // Takes off at most two padding characters. Any further '=' stays among the data and fails
      // in the decoding loop, as in A===.
      data = n - 1;
      if (n >= 2 && chars[n - 2] == '=') data = n - 2;
    }
    if (data % 4 == 1) return b64Error(at[data]);
  } else if (n % 4 == 1) {
    // A single character left over carries 6 bits, too few for a byte, so no unpadded text has
    // this length.
    for (size_t i = 0; i < n; ++i) {
      if (b64Value(chars[i], url) < 0) return b64Error(at[i]);
    }
    return b64Error(text.size());
  }
  Bytes out;
  // Three bytes per full group and at most two from the tail.
  out.reserve(data / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data; ++i) {
    int v = b64Value(chars[i], url);
    if (v < 0) return b64Error(at[i]);
    // For TQ the values 19 and 16 give 19 * 64 + 16 = 1232 in 12 bits; the top 8 are 77, the
    // letter M, and 4 bits remain.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      // Keeps only the bits not yet written out, which the strict check after the loop relies on.
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits must be zero in strict mode, so that each byte sequence has one spelling. TR
  // leaves a 1 behind and is refused, while the lenient mode decodes it to M just like TQ. A
  // nonzero acc implies data is at least 1.
  if (strict && acc != 0) return b64Error(at[data - 1]);
  return out;
}

}  // namespace base
