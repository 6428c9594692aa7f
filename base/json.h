// JSON documents with the conventions of the system's file and wire formats.
//
// Values are nlohmann::ordered_json (base::Json): object keys keep the order they were
// inserted in, so a writer inserts fields in their declared order. Nothing here throws.
//
// Reading
// - ParseJson accepts exactly one value with optional white space around it; anything after
//   it is an error (ErrJsonSyntax, with a text such as "invalid character 'x' after
//   top-level value" or "unexpected end of JSON input"). ParseJsonPrefix reads the first
//   value and reports how many bytes it used, leaving what follows to the caller.
// - Strings: invalid UTF-8 bytes and unpaired \u surrogates become U+FFFD (one per bad
//   byte); raw control characters and bad escapes are syntax errors. Integers that fit 64
//   bits (signed, or unsigned when positive) are kept exact; other numbers are doubles; a
//   number out of the double range is an error. Nesting deeper than 10000 levels is an error.
//   A key repeated in an object keeps its first position and its last value.
// - Field(obj, key): the member whose key equals key, else the first whose key equals it
//   ignoring letter case (ASCII, plus the Kelvin sign ~ k and long s ~ s); nullptr when
//   there is none or obj is no object.
// - Typed getters GetString/GetBool/GetInt64/GetUint64/GetInt<T>/GetDouble/GetBytes/
//   GetStrings read one member into a typed field: a missing member or JSON null leaves the
//   field unchanged (null clears byte and list fields), and a
//   value of the wrong type, a non-integer or out-of-range number for an integer field, or
//   bad base64 for a byte field returns an error matching ErrJsonType (the field stays
//   unchanged). JsonFields wraps that for a whole record: it keeps the first error and
//   still reads the remaining fields.
//
// Writing
// - DumpJson writes compact output (no blanks at all) or, with indent N, one member per
//   line indented by N spaces per level, "key": value, and {} / [] for empty containers.
//   Strings escape '"', '\\', \b \f \n \r \t as short escapes, other control characters
//   as \u00xx, U+2028 and U+2029 always as \u2028 and \u2029, and, with html_escape, '<',
//   '>' and '&' as \u003c \u003e \u0026; "/" and other non-ASCII text are written as they
//   are; an invalid UTF-8 byte is written as \ufffd. Doubles are written in the shortest
//   form that reads back to the same value, in plain notation unless the exponent is below
//   -6 or at least 21 (then 1e+21, 1e-7); NaN and infinities are written as null.
//   Binary values are written as padded standard base64 strings.
// - PutString/PutBool/PutInt/PutUint/PutDouble/PutBytes add a member; with omitEmpty an
//   empty text, false, zero or empty byte array is left out. PutBytesOrNull writes null
//   for an empty byte array.
//
// Base64
// - Base64Encode/Base64Decode with the standard or URL alphabet, padded (Std, URL) or not
//   (RawStd, RawURL). Decoding ignores '\r' and '\n', requires exact padding for the padded
//   kinds and none for the raw kinds, rejects characters outside the alphabet, and
//   tolerates non-zero unused bits in the last character; with strict = true line breaks
//   and non-zero unused bits are refused too. Errors match ErrBase64.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"

namespace base {

using Json = nlohmann::ordered_json;

inline const Error ErrJsonSyntax = NewError("invalid JSON");
inline const Error ErrJsonType = NewError("JSON value of the wrong type");
inline const Error ErrBase64 = NewError("illegal base64 data");

// ---- Reading ----

Result<Json> ParseJson(std::string_view text);
// Reads the first value (after leading white space); *used receives the number of bytes
// consumed, up to the end of the value.
Result<Json> ParseJsonPrefix(std::string_view text, size_t* used);

const Json* Field(const Json& obj, std::string_view key);
// Key comparison used by Field: ASCII letters without case, K (U+212A) ~ k, ſ (U+017F) ~ s.
bool KeyFoldEqual(std::string_view a, std::string_view b);

// The name of a JSON value's type in errors: "string", "number", "bool", "array", "object",
// "null".
const char* JsonTypeName(const Json& v);
// An error matching ErrJsonType: "json: field "<key>": <what> where <type> is expected"
// ("json: document: ..." for an empty key), e.g. `json: field "f": number 1.5 where a 64-bit
// integer is expected`.
Error JsonTypeError(std::string_view what, std::string_view key, std::string_view type);

Error GetString(const Json& obj, std::string_view key, std::string& out);
Error GetBool(const Json& obj, std::string_view key, bool& out);
Error GetInt64(const Json& obj, std::string_view key, int64_t& out);
Error GetUint64(const Json& obj, std::string_view key, uint64_t& out);
Error GetDouble(const Json& obj, std::string_view key, double& out);
// Padded standard base64 text, as a byte-array field reads it.
Error GetBytes(const Json& obj, std::string_view key, Bytes& out);
// An array of texts.
Error GetStrings(const Json& obj, std::string_view key, std::vector<std::string>& out);

// Any integer field type, range checked.
template <class T>
Error GetInt(const Json& obj, std::string_view key, T& out) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if constexpr (std::is_signed_v<T>) {
    int64_t v = out;
    if (auto err = GetInt64(obj, key, v); err) return err;
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
      return JsonTypeError("number " + std::to_string(v), key, "an integer in range");
    }
    out = static_cast<T>(v);
  } else {
    uint64_t v = out;
    if (auto err = GetUint64(obj, key, v); err) return err;
    if (v > std::numeric_limits<T>::max()) {
      return JsonTypeError("number " + std::to_string(v), key, "an unsigned integer in range");
    }
    out = static_cast<T>(v);
  }
  return Error();
}

// Reads a record field by field and keeps the first error:
//
//   base::JsonFields f(doc);
//   f.String("ID", rec.id);
//   f.Int("NAT", rec.nat);
//   if (f.err()) return f.err();
//
// A document that is neither an object nor null is an error of its own (ErrJsonType).
class JsonFields {
 public:
  explicit JsonFields(const Json& obj);

  JsonFields& String(std::string_view key, std::string& out) {
    return Keep(GetString(obj_, key, out));
  }
  JsonFields& Bool(std::string_view key, bool& out) { return Keep(GetBool(obj_, key, out)); }
  JsonFields& Double(std::string_view key, double& out) { return Keep(GetDouble(obj_, key, out)); }
  JsonFields& Bytes(std::string_view key, base::Bytes& out) {
    return Keep(GetBytes(obj_, key, out));
  }
  JsonFields& Strings(std::string_view key, std::vector<std::string>& out) {
    return Keep(GetStrings(obj_, key, out));
  }
  template <class T>
  JsonFields& Int(std::string_view key, T& out) {
    return Keep(GetInt(obj_, key, out));
  }
  // The member itself (for nested records and lists), or nullptr.
  const Json* Get(std::string_view key) const { return Field(obj_, key); }
  // Records an error found by the caller (kept only if it is the first).
  JsonFields& Keep(Error err) {
    if (!err_ && err) err_ = std::move(err);
    return *this;
  }

  const Error& err() const { return err_; }

 private:
  const Json& obj_;
  Error err_;
};

// ---- Writing ----

struct DumpOptions {
  int indent = -1;          // -1: compact; N >= 0: N spaces per level
  bool html_escape = true;  // '<', '>', '&' as \u003c, \u003e, \u0026
  bool trailing_newline = false;
};

std::string DumpJson(const Json& v, const DumpOptions& opts = {});
// Appends the JSON string literal of s (with quotes).
void AppendJsonString(std::string& out, std::string_view s, bool html_escape = true);
// The shortest text of a double as written in a document ("1.5", "1e+21", "1e-7").
std::string FormatJsonDouble(double d);

void PutString(Json& obj, std::string_view key, std::string_view value, bool omitEmpty = false);
void PutBool(Json& obj, std::string_view key, bool value, bool omitEmpty = false);
void PutInt(Json& obj, std::string_view key, int64_t value, bool omitEmpty = false);
void PutUint(Json& obj, std::string_view key, uint64_t value, bool omitEmpty = false);
void PutDouble(Json& obj, std::string_view key, double value, bool omitEmpty = false);
// Padded standard base64 text; an empty array is "" (or left out with omitEmpty).
void PutBytes(Json& obj, std::string_view key, ByteView value, bool omitEmpty = false);
// Padded standard base64 text; an empty array is null.
void PutBytesOrNull(Json& obj, std::string_view key, ByteView value);
void PutStrings(Json& obj, std::string_view key, const std::vector<std::string>& value,
                bool omitEmpty = false);

// ---- Base64 ----

enum class Base64Kind { Std, RawStd, URL, RawURL };

std::string Base64Encode(ByteView data, Base64Kind kind = Base64Kind::Std);
Result<Bytes> Base64Decode(std::string_view text, Base64Kind kind = Base64Kind::Std,
                           bool strict = false);
// The encoded length of n bytes.
size_t Base64EncodedLen(size_t n, Base64Kind kind);

// ---- UTF-8 ----

// Decodes one code point at s[i] (i < s.size()); *size receives its length. Invalid or
// truncated sequences, surrogates and overlong forms give U+FFFD with *size = 1.
char32_t DecodeUtf8(std::string_view s, size_t i, size_t* size);
void AppendUtf8(std::string& out, char32_t c);
// The text with every invalid byte replaced by U+FFFD.
std::string ValidUtf8(std::string_view s);

}  // namespace base
