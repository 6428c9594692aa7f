// Records described with Fields: their schemas, decoding and encoding.
#include <gtest/gtest.h>

#include "client/internal/mcp/mcp.h"

namespace mcp {
namespace {

// In item, path has to be given, while folder and size are Optional: the schema doesn't list those
// two as required, and encoding drops them while they hold false or 0.
struct item {
  std::string path;
  bool folder = false;
  int64_t size = 0;
  static void Describe(Fields<item>& f) {
    f.String("path", &item::path);
    f.Bool("folder", &item::folder, "", Optional);
    f.Int("size", &item::size, "bytes", Optional);
  }
};

// Nests item in a required list, so an empty entries is still written as [], unlike the Optional
// failed and more.
struct listing {
  std::vector<item> entries;
  std::vector<std::string> failed;
  int64_t more = 0;
  static void Describe(Fields<listing>& f) {
    f.Records("entries", &listing::entries);
    f.Strings("failed", &listing::failed, "what went wrong", Optional);
    f.Int("more", &listing::more, "", Optional);
  }
};

TEST(Records, Schema) {
  // The comparison is on the dumped text, so the order of keys counts: properties follow the order
  // of the calls in Describe.
  EXPECT_EQ(base::DumpJson(SchemaOf<listing>()),
            R"({"type":"object","properties":{"entries":{"type":"array","items":{"type":"object",)"
            R"("properties":{"path":{"type":"string"},"folder":{"type":"boolean"},)"
            R"("size":{"type":"integer","description":"bytes"}},"required":["path"],)"
            R"("additionalProperties":false}},"failed":{"type":"array","items":{"type":"string"},)"
            R"("description":"what went wrong"},"more":{"type":"integer"}},"required":["entries"],)"
            R"("additionalProperties":false})");
  // With no required member the "required" key itself is absent, not an empty array.
  EXPECT_EQ(base::DumpJson(SchemaOf<NoInput>()),
            R"({"type":"object","properties":{},"additionalProperties":false})");
}

TEST(Records, EncodeLeavesOutEmptyOptionalMembers) {
  listing l;
  EXPECT_EQ(base::DumpJson(Encode(l)), R"({"entries":[]})");
  // Each entry has one member at its default: "/a" loses its size of 0 and "/b" its folder of
  // false.
  l.entries = {{"/a", true, 0}, {"/b", false, 7}};
  l.failed = {"x: denied"};
  l.more = 2;
  EXPECT_EQ(base::DumpJson(Encode(l)),
            R"({"entries":[{"path":"/a","folder":true},{"path":"/b","size":7}],)"
            R"("failed":["x: denied"],"more":2})");
}

TEST(Records, Decode) {
  struct row {
    std::string text;
    std::string reencoded;  // "" expects an error
  };
  // Decoding is looser than the schema: member names match in any case, unknown members are
  // dropped, and a missing or null entries reads as an empty list although the schema requires it.
  // Wrong types still fail, such as an object for a list, "2" or 1.5 for an integer, or an array
  // for the whole record.
  const row rows[] = {
      {R"({"entries":[{"path":"/a","size":3}],"more":1})",
       R"({"entries":[{"path":"/a","size":3}],"more":1})"},
      {R"({"ENTRIES":[{"Path":"/a"}],"unknown":{"deep":[1]}})", R"({"entries":[{"path":"/a"}]})"},
      {R"({})", R"({"entries":[]})"},
      {R"({"entries":null,"failed":null})", R"({"entries":[]})"},
      {R"({"entries":{}})", ""},
      {R"({"entries":[5]})", ""},
      {R"({"more":"2"})", ""},
      {R"({"more":1.5})", ""},
      {R"([])", ""},
  };
  for (const auto& r : rows) {
    // The text has to parse first, so that a row expecting an error can get it from Decode alone.
    auto [j, perr] = base::ParseJson(r.text);
    ASSERT_FALSE(perr) << r.text;
    auto [v, err] = Decode<listing>(j);
    if (r.reencoded.empty()) {
      EXPECT_TRUE(err) << r.text;
    } else {
      EXPECT_FALSE(err) << r.text << ": " << err.Message();
      EXPECT_EQ(base::DumpJson(Encode(v)), r.reencoded) << r.text;
    }
  }
}

}  // namespace
}  // namespace mcp
