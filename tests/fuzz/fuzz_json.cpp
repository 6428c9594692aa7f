// JSON documents from services and peers: parsing never crashes, and what parses is written
// out in a form that parses again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t used = 0;
  auto prefix = base::ParseJsonPrefix(text, &used);
  if (!prefix.err && used > size) std::abort();
  auto [doc, err] = base::ParseJson(text);
  if (err) return 0;
  for (bool html : {false, true}) {
    base::DumpOptions o;
    o.html_escape = html;
    if (base::ParseJson(base::DumpJson(doc, o)).err) std::abort();
  }
  // The typed readers on whatever the document holds.
  std::string s;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  base::Bytes bytes;
  std::vector<std::string> list;
  for (const char* key : {"a", "ID", "k", "s"}) {
    (void)base::GetString(doc, key, s);
    (void)base::GetBool(doc, key, b);
    (void)base::GetInt64(doc, key, i);
    (void)base::GetUint64(doc, key, u);
    (void)base::GetDouble(doc, key, d);
    (void)base::GetBytes(doc, key, bytes);
    (void)base::GetStrings(doc, key, list);
  }
  return 0;
}
