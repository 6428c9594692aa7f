/*
 * Checks the JSON, Base64 and UTF-8 functions of base against exact expected text, values and
 * error messages. Most tests walk a local table of inputs and expected results, streaming the
 * input or the expected text into a failure so that the broken row can be found. The reading tests
 * turn text into a document with ParseJson and query it through Field, the typed getters or
 * JsonFields; the writing tests build a document in memory and compare the DumpJson text byte for
 * byte. No state is shared between tests. ASSERT is used where later lines would depend on a
 * failed result, EXPECT where the test can go on.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace base {
namespace {

TEST(JsonDump, StringsEscapeLikeTheDocuments) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  };
  const Case cases[] = {
      {"a<b>&c", true, R"("a\u003cb\u003e\u0026c")"},
      {"a<b>&c", false, R"("a<b>&c")"},
      {"\b\f\n\r\t\x01\x1f\x7f", true,
       R"("\b\f\n\r\t\u0001\u001f)"
       "\x7f\""},
      {"q\"b\\s/", true, R"("q\"b\\s/")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", false, R"("\u2028\u2029")"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true, "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"a\xffz", true, R"("a\ufffdz")"},
      {"\xe2\x82", true, R"("\ufffd\ufffd")"},            // truncated sequence: one per byte
      {"\xed\xa0\x80", true, R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {std::string("\0x", 2), true, R"("\u0000x")"},
  };
  for (const auto& c : cases) {
    // Building a Json from a string does not check its UTF-8, so the bad bytes reach DumpJson and
    // are replaced there.
    EXPECT_EQ(DumpJson(Json(c.in), {.html_escape = c.html}), c.want) << c.want;
  }
}

TEST(JsonDump, NumbersAsShortestText) {
  struct Case {
    Json in;
    std::string want;
  };
  // The pairs sit on both sides of each switch of notation: 1e20 is written as 21 plain digits
  // while 1e21 takes an exponent, and 0.000001 (exponent -6) stays plain while 1e-7 does not. The
  // lowest int64 is spelled as a subtraction because 9223372036854775808 does not fit a signed
  // literal.
  const Case cases[] = {
      {1.5, "1.5"},
      {0.1, "0.1"},
      {3.0, "3"},
      {-0.0, "-0"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.2345e-10, "1.2345e-10"},
      {123456789.125, "123456789.125"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {int64_t{-9223372036854775807 - 1}, "-9223372036854775808"},
      {uint64_t{18446744073709551615u}, "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(DumpJson(c.in), c.want) << c.want;
}

TEST(JsonDump, CompactAndIndented) {
  Json doc = Json::object();
  // Keys are added out of alphabetical order, so the expected text also proves that insertion
  // order survives. The empty array and object must stay on one line even when indenting.
  doc["b"] = 1;
  doc["a"] = Json::array();
  doc["c"] = Json::object();
  doc["d"] = Json::array({true, Json::object({{"e", nullptr}})});
  doc["<"] = "x";

  EXPECT_EQ(DumpJson(doc), R"({"b":1,"a":[],"c":{},"d":[true,{"e":null}],"\u003c":"x"})");
  EXPECT_EQ(DumpJson(doc, {.indent = 2, .html_escape = false, .trailing_newline = true}),
            "{\n"
            "  \"b\": 1,\n"
            "  \"a\": [],\n"
            "  \"c\": {},\n"
            "  \"d\": [\n"
            "    true,\n"
            "    {\n"
            "      \"e\": null\n"
            "    }\n"
            "  ],\n"
            "  \"<\": \"x\"\n"
            "}\n");
  EXPECT_EQ(DumpJson(Json::object(), {.indent = 2}), "{}");
  EXPECT_EQ(DumpJson(Json::array(), {.indent = 2}), "[]");
  // Bytes 1, 2, 3 are the bits 000000 010000 001000 000011, that is 0, 16, 8, 3, which the
  // alphabet maps to A, Q, I, D.
  EXPECT_EQ(DumpJson(Json::binary({1, 2, 3})), R"("AQID")");
}

TEST(JsonParse, Values) {
  struct Case {
    std::string in;
    Json want;
  };
  const Case cases[] = {
      {R"( {"a": [1, -2, 1.5, true, false, null, "x"]} )",
       Json::object({{"a", Json::array({1, -2, 1.5, true, false, nullptr, "x"})}})},
      {R"("\ud83d\ude00 \u00e9\/")", "\xf0\x9f\x98\x80 \xc3\xa9/"},
      {R"("\ud800x")", "\xef\xbf\xbdx"},  // unpaired high surrogate
      {R"("\udc00\ud800\u0041")",
       "\xef\xbf\xbd\xef\xbf\xbd"
       "A"},
      {"\"a\xff\"", "a\xef\xbf\xbd"},  // invalid byte
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"9223372036854775807", int64_t{9223372036854775807}},
      {"18446744073709551615", uint64_t{18446744073709551615u}},
      {"18446744073709551616", 18446744073709551616.0},
      {"1e-400", 0.0},
  };
  for (const auto& c : cases) {
    auto [v, err] = ParseJson(c.in);
    ASSERT_FALSE(err) << c.in << ": " << err.Message();
    EXPECT_EQ(v, c.want) << c.in;
  }
  // Equality in the table compares numbers across integer and floating kinds, so the stored kind
  // needs its own check. is_number_integer is also true for unsigned values, hence the second
  // condition: a positive number that fits int64 is kept signed.
  auto [i, err] = ParseJson("9223372036854775807");
  EXPECT_TRUE(i.is_number_integer() && !i.is_number_unsigned());
  // A fraction makes the value a double even when it is whole; the kind follows the spelling, not
  // the value.
  auto [f, err2] = ParseJson("1.0");
  EXPECT_TRUE(f.is_number_float());

  // A repeated key keeps its first place and its last value.
  auto [dup, err3] = ParseJson(R"({"a":1,"b":2,"a":3})");
  ASSERT_FALSE(err3);
  // Comparing the written text shows position and value at once: "a" stays ahead of "b" but
  // carries 3.
  EXPECT_EQ(DumpJson(dup), R"({"a":3,"b":2})");
}

TEST(JsonParse, Errors) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Input that stops early gives one message wherever it stops. In "01" the 0 is already a
  // complete number, so the 1 counts as trailing data. In the messages a double quote appears
  // bare, while a single quote and a newline appear escaped.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto [v, err] = ParseJson(c.in);
    EXPECT_TRUE(Is(err, ErrJsonSyntax)) << c.in;
    EXPECT_EQ(err.Message(), c.want) << c.in;
  }
  // 1e400 is well-formed JSON but exceeds the double range, so the error matches ErrJsonType and
  // not ErrJsonSyntax.
  auto [big, err] = ParseJson("[1e400]");
  EXPECT_TRUE(Is(err, ErrJsonType));
}

// Tests both sides of the limit: 10000 open brackets parse and are written back unchanged, one
// more is refused.
TEST(JsonParse, DepthLimit) {
  std::string ok = std::string(10000, '[') + std::string(10000, ']');
  auto [v1, err1] = ParseJson(ok);
  ASSERT_FALSE(err1);
  EXPECT_EQ(DumpJson(v1), ok);  // neither side recurses per level
  std::string deep = std::string(10001, '[') + std::string(10001, ']');
  auto [v, err] = ParseJson(deep);
  EXPECT_TRUE(Is(err, ErrJsonSyntax));
  EXPECT_EQ(err.Message(), "exceeded max depth");
}

TEST(JsonParse, PrefixLeavesTheRest) {
  size_t used = 0;
  auto [v, err] = ParseJsonPrefix(R"(  {"a":1} {"b":2})", &used);
  ASSERT_FALSE(err);
  EXPECT_EQ(v, Json::object({{"a", 1}}));
  // Two leading blanks plus the seven bytes of {"a":1} make 9; the blank before the second value
  // is not consumed.
  EXPECT_EQ(used, 9u);
  EXPECT_TRUE(Is(ParseJsonPrefix("{", &used).err, ErrJsonSyntax));
}

TEST(JsonRead, FieldMatchesExactThenFolded) {
  // The literal is split after \xaa because the following "e" is a hex digit and would be taken
  // into the escape. The key spelled with the Kelvin sign must be found as "key", the one with the
  // long s as "SORT".
  auto [doc, err] = ParseJson(
      "{\"NAME\":\"upper\",\"name\":\"exact\",\"Id\":7,\"\xe2\x84\xaa"
      "ey\":\"kelvin\","
      "\"\xc5\xbfort\":\"longs\",\"ID2\":1}");
  ASSERT_FALSE(err);
  struct Case {
    std::string key;
    Json want;  // null: no field
  };
  // "name" finds its exact member although NAME stands earlier; "Name" has no exact match and
  // takes NAME, the first folded one. "nam" shows that a prefix is not a match.
  const Case cases[] = {
      {"name", "exact"}, {"Name", "upper"},  // first folded match
      {"id", 7},         {"key", "kelvin"},    {"SORT", "longs"},
      {"id2", 1},        {"missing", nullptr}, {"nam", nullptr},
  };
  for (const auto& c : cases) {
    const Json* f = Field(doc, c.key);
    if (c.want.is_null()) {
      EXPECT_EQ(f, nullptr) << c.key;
    } else {
      ASSERT_NE(f, nullptr) << c.key;
      EXPECT_EQ(*f, c.want) << c.key;
    }
  }
  EXPECT_EQ(Field(Json::array(), "a"), nullptr);
}

TEST(JsonRead, TypedGettersFollowFieldTypes) {
  auto [doc, perr] = ParseJson(R"({
    "s": "text", "b": true, "i": -12, "u": 18446744073709551615, "f": 1.5, "big": 9223372036854775808,
    "neg": -1, "e2": 1e2, "n": null, "bytes": "AQID", "badbytes": "AQI", "list": ["a", null, "c"],
    "i32": 2147483648
  })");
  ASSERT_FALSE(perr);

  // "keep" is a marker: a getter that leaves its field alone on a missing member, a null or an
  // error must leave this text in place.
  std::string s = "keep";
  EXPECT_FALSE(GetString(doc, "S", s));
  EXPECT_EQ(s, "text");
  s = "keep";
  EXPECT_FALSE(GetString(doc, "missing", s));
  EXPECT_FALSE(GetString(doc, "n", s));
  EXPECT_EQ(s, "keep");
  Error err = GetString(doc, "i", s);
  EXPECT_TRUE(Is(err, ErrJsonType));
  EXPECT_EQ(err.Message(), "json: field \"i\": number where text is expected");
  EXPECT_EQ(s, "keep");

  bool b = false;
  EXPECT_FALSE(GetBool(doc, "b", b));
  EXPECT_TRUE(b);
  EXPECT_TRUE(Is(GetBool(doc, "s", b), ErrJsonType));

  // Integer fields take integers in range only.
  struct IntCase {
    const char* key;
    bool ok;
    int64_t want;
  };
  // "big" is 2^63, one above the int64 maximum. "e2" is 1e2, a whole number but held as a double
  // because of its exponent, so it is refused. "n" and "missing" succeed and leave the starting
  // value 99.
  const IntCase ints[] = {{"i", true, -12},      {"f", false, 0},  {"big", false, 0},
                          {"e2", false, 0},      {"s", false, 0},  {"n", true, 99},
                          {"missing", true, 99}, {"neg", true, -1}};
  for (const auto& c : ints) {
    int64_t v = 99;
    Error e = GetInt64(doc, c.key, v);
    EXPECT_EQ(e.ok(), c.ok) << c.key;
    if (!c.ok) {
      EXPECT_TRUE(Is(e, ErrJsonType)) << c.key;
    }
    EXPECT_EQ(v, c.ok ? c.want : 99) << c.key;
  }
  // The getter needs an lvalue to write to; the dereferenced temporary provides one that lives
  // until the end of the statement.
  EXPECT_EQ(GetInt64(doc, "f", *std::make_unique<int64_t>()).Message(),
            "json: field \"f\": number 1.5 where a 64-bit integer is expected");

  uint64_t u = 0;
  EXPECT_FALSE(GetUint64(doc, "u", u));
  EXPECT_EQ(u, 18446744073709551615u);
  // The value that was too large for int64 fits here, while -1 is refused and does not wrap round
  // to 2^64 - 1.
  EXPECT_FALSE(GetUint64(doc, "big", u));
  EXPECT_EQ(u, 9223372036854775808u);
  EXPECT_TRUE(Is(GetUint64(doc, "neg", u), ErrJsonType));

  // 2147483648 is 2^31: it passes GetInt64 and then fails the range check in GetInt, which returns
  // before assigning, so 5 remains.
  int32_t i32 = 5;
  EXPECT_TRUE(Is(GetInt(doc, "i32", i32), ErrJsonType));
  EXPECT_EQ(i32, 5);
  EXPECT_FALSE(GetInt(doc, "i", i32));
  EXPECT_EQ(i32, -12);
  // An unsigned target goes through GetUint64, which already refuses -12, so the narrower range
  // check is not reached.
  uint16_t u16 = 5;
  EXPECT_TRUE(Is(GetInt(doc, "i", u16), ErrJsonType));

  double d = 0;
  // A double field accepts integers too, so -12 reads as -12.0.
  EXPECT_FALSE(GetDouble(doc, "i", d));
  EXPECT_EQ(d, -12.0);
  EXPECT_FALSE(GetDouble(doc, "f", d));
  EXPECT_EQ(d, 1.5);
  EXPECT_TRUE(Is(GetDouble(doc, "s", d), ErrJsonType));

  Bytes bytes;
  EXPECT_FALSE(GetBytes(doc, "bytes", bytes));
  EXPECT_EQ(bytes, (Bytes{1, 2, 3}));
  // "AQI" lacks its padding character; the failed decode must not disturb the bytes read before.
  EXPECT_TRUE(Is(GetBytes(doc, "badbytes", bytes), ErrJsonType));
  EXPECT_EQ(bytes, (Bytes{1, 2, 3}));
  EXPECT_FALSE(GetBytes(doc, "n", bytes));  // null clears the bytes
  EXPECT_TRUE(bytes.empty());

  std::vector<std::string> list;
  EXPECT_FALSE(GetStrings(doc, "list", list));
  // A null element does not shorten the list or raise an error; it becomes an empty text in its
  // place.
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_TRUE(Is(GetStrings(doc, "s", list), ErrJsonType));
}

TEST(JsonRead, FieldsKeepsFirstErrorAndReadsTheRest) {
  auto [doc, perr] = ParseJson(R"({"id":"x","nat":"bad","name":"n","port":"bad2"})");
  ASSERT_FALSE(perr);
  std::string id, name;
  int nat = 0, port = 0;
  // JsonFields holds only a reference to the document, so doc has to outlive f.
  JsonFields f(doc);
  // Two of the four reads fail. The NAT error is kept, the later one for port is dropped, and Name
  // between them is still filled.
  f.String("ID", id).Int("NAT", nat).String("Name", name).Int("port", port);
  EXPECT_TRUE(Is(f.err(), ErrJsonType));
  // The message carries the key as the caller asked for it, "NAT", not the document's spelling
  // "nat".
  EXPECT_NE(f.err().Message().find("\"NAT\""), std::string::npos);
  EXPECT_EQ(id, "x");
  EXPECT_EQ(name, "n");

  // The constructor itself rejects a document that is neither object nor null. The temporary Json
  // lives to the end of the statement, so the error has to be read within it.
  EXPECT_TRUE(Is(JsonFields(Json("text")).err(), ErrJsonType));
  EXPECT_FALSE(JsonFields(Json(nullptr)).err());
}

TEST(JsonWrite, PutHelpersOmitEmpty) {
  // A default Json is null; the first Put call turns it into an object.
  Json doc;
  const uint8_t raw[] = {0xfb, 0xff};
  PutString(doc, "Name", "x<y");
  PutString(doc, "Empty", "", true);
  PutString(doc, "Kept", "");
  PutBool(doc, "Off", false, true);
  PutBool(doc, "On", true, true);
  PutInt(doc, "Zero", 0, true);
  PutInt(doc, "Neg", -3, true);
  PutUint(doc, "Big", 18446744073709551615u);
  PutDouble(doc, "F", 0.5, true);
  // 0xfb 0xff splits into 111110 111111 1111(00), that is 62, 63, 60, giving "+/8" and one padding
  // character. It uses both characters that differ in the URL alphabet.
  PutBytes(doc, "Sum", raw);
  PutBytes(doc, "NoSum", {}, true);
  PutBytesOrNull(doc, "Cert", {});
  PutStrings(doc, "Local", {}, true);
  PutStrings(doc, "List", {"a"});
  EXPECT_EQ(DumpJson(doc),
            R"({"Name":"x\u003cy","Kept":"","On":true,"Neg":-3,"Big":18446744073709551615,)"
            R"("F":0.5,"Sum":"+/8=","Cert":null,"List":["a"]})");
}

TEST(Base64, Encode) {
  struct Case {
    std::string in;
    Base64Kind kind;
    std::string want;
  };
  const Case cases[] = {
      {"", Base64Kind::Std, ""},
      {"f", Base64Kind::Std, "Zg=="},
      {"fo", Base64Kind::Std, "Zm8="},
      {"foo", Base64Kind::Std, "Zm9v"},
      {"f", Base64Kind::RawStd, "Zg"},
      {"fo", Base64Kind::RawStd, "Zm8"},
      {"\xfb\xff", Base64Kind::Std, "+/8="},
      {"\xfb\xff", Base64Kind::URL, "-_8="},
      {"\xfb\xff", Base64Kind::RawURL, "-_8"},
      {"foobar", Base64Kind::RawURL, "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(AsBytes(c.in), c.kind), c.want) << c.want;
    // The predicted length must agree with the real text for every kind: one byte takes 4
    // characters padded but 2 raw.
    EXPECT_EQ(Base64EncodedLen(c.in.size(), c.kind), c.want.size()) << c.want;
  }
}

TEST(Base64, DecodeIsStrictAboutAlphabetAndPadding) {
  struct Case {
    std::string in;
    Base64Kind kind;
    bool strict;
    bool ok;
    std::string want;
  };
  // "Z" alone holds 6 bits, too few for a byte. In "Zh==" the h is 100001: its top two bits
  // complete the "f" and the other four, 0001, are unused, so only strict mode refuses them. Line
  // breaks may fall anywhere outside strict mode, even before the padding, but a blank is refused.
  const Case cases[] = {
      {"", Base64Kind::Std, false, true, ""},
      {"Zm9v", Base64Kind::Std, false, true, "foo"},
      {"Zm8=", Base64Kind::Std, false, true, "fo"},
      {"Zg==", Base64Kind::Std, false, true, "f"},
      {"Zm8", Base64Kind::Std, false, false, ""},  // padding missing
      {"Zg=", Base64Kind::Std, false, false, ""},  // padding short
      {"Z===", Base64Kind::Std, false, false, ""},
      {"====", Base64Kind::Std, false, false, ""},
      {"Zm8=Zm8=", Base64Kind::Std, false, false, ""},  // data after padding
      {"Zm8", Base64Kind::RawStd, false, true, "fo"},
      {"Zm8=", Base64Kind::RawStd, false, false, ""},  // no padding in raw kinds
      {"Z", Base64Kind::RawStd, false, false, ""},
      {"Zm9v\r\nYmFy", Base64Kind::Std, false, true, "foobar"},
      {"Zm\n8\n=", Base64Kind::Std, false, true, "fo"},
      {"Zm9v\nYmFy", Base64Kind::Std, true, false, ""},  // strict: no line breaks
      {"Zh==", Base64Kind::Std, false, true, "f"},       // unused bits tolerated
      {"Zh==", Base64Kind::Std, true, false, ""},        // ... unless strict
      {"Zg", Base64Kind::RawStd, true, true, "f"},
      {"Zm 9v", Base64Kind::Std, false, false, ""},
      {"-_8=", Base64Kind::Std, false, false, ""},
      {"+/8=", Base64Kind::URL, false, false, ""},
      {"-_8=", Base64Kind::URL, false, true, "\xfb\xff"},
      {"-_8", Base64Kind::RawURL, false, true, "\xfb\xff"},
  };
  for (const auto& c : cases) {
    auto [b, err] = Base64Decode(c.in, c.kind, c.strict);
    EXPECT_EQ(err.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(AsString(b), c.want) << c.in;
    } else {
      EXPECT_TRUE(Is(err, ErrBase64)) << c.in;
    }
  }
  // The reported position counts from zero: "!" is at index 2.
  EXPECT_EQ(Base64Decode("Zm!v", Base64Kind::Std).err.Message(),
            "illegal base64 data at input byte 2");
}

TEST(Utf8, ValidUtf8ReplacesBadBytes) {
  EXPECT_EQ(ValidUtf8("ok \xc3\xa9"), "ok \xc3\xa9");
  // 0x80 is a continuation byte with no lead, and c0 af is an overlong form of "/", replaced byte
  // by byte. The literal is split because "b" would otherwise extend the \x80 escape.
  EXPECT_EQ(ValidUtf8("a\x80"
                      "b\xc0\xaf"),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd\xef\xbf\xbd");
  std::string fffd = "\xef\xbf\xbd";
  // These four bytes would decode to 0x110000, the first value past the Unicode range, so none of
  // them is accepted as part of a sequence.
  EXPECT_EQ(ValidUtf8("\xf4\x90\x80\x80"), fffd + fffd + fffd + fffd);  // above U+10FFFF
}

}  // namespace
}  // namespace base
