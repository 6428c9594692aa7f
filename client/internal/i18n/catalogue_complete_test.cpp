// Every text the client's code looks up in the call forms T("english"), T.S("english") and
// s.tr("english") is in one of the catalogue parts, so that no language falls back to English.
// The sources are read from the checkout.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace i18n::internal {
std::span<const std::string_view> CatalogueParts();
}

namespace i18n {
namespace {

namespace fs = std::filesystem;

// Keys looked up by the code whose area's translations are still to come: key -> the part that
// is to hold it. A key on this list may already be in its part; take it off when it is.
const std::map<std::string, std::string> kAwaited = {};

// Blanks out comments, keeping string and character literals and the line breaks.
std::string withoutComments(const std::string& src) {
  std::string out;
  out.reserve(src.size());
  size_t i = 0, n = src.size();
  while (i < n) {
    if (src.compare(i, 2, "//") == 0) {
      while (i < n && src[i] != '\n') i++;
      continue;
    }
    if (src.compare(i, 2, "/*") == 0) {
      size_t end = src.find("*/", i + 2);
      end = end == std::string::npos ? n : end + 2;
      for (; i < end; i++) out += src[i] == '\n' ? '\n' : ' ';
      continue;
    }
    if (src[i] == 'R' && i + 1 < n && src[i + 1] == '"' &&
        (i == 0 || !(std::isalnum(static_cast<unsigned char>(src[i - 1])) || src[i - 1] == '_'))) {
      // A raw string: copied as it is, it holds no call to look at.
      size_t open = src.find('(', i + 2);
      if (open == std::string::npos) break;
      std::string close = ")" + src.substr(i + 2, open - i - 2) + "\"";
      size_t end = src.find(close, open);
      end = end == std::string::npos ? n : end + close.size();
      for (; i < end; i++) out += src[i] == '\n' ? '\n' : ' ';
      continue;
    }
    if (src[i] == '"' || src[i] == '\'') {
      char q = src[i];
      out += src[i++];
      while (i < n && src[i] != q && src[i] != '\n') {
        if (src[i] == '\\' && i + 1 < n) out += src[i++];
        out += src[i++];
      }
      if (i < n) out += src[i++];
      continue;
    }
    out += src[i++];
  }
  return out;
}

void skipSpace(const std::string& s, size_t& i) {
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
}

// Reads adjacent string literals at i ("a" "b" is "ab"); false when none starts there.
bool literals(const std::string& s, size_t& i, std::string& text) {
  text.clear();
  bool any = false;
  while (true) {
    skipSpace(s, i);
    if (i >= s.size() || s[i] != '"') return any;
    any = true;
    for (i++; i < s.size() && s[i] != '"'; i++) {
      if (s[i] != '\\' || i + 1 >= s.size()) {
        text += s[i];
        continue;
      }
      char e = s[++i];
      text += e == 'n' ? '\n' : e == 't' ? '\t' : e;
    }
    i++;
  }
}

struct use {
  std::string file;
  int line;
};

// The English keys of the call forms in one source text, with where each is used.
void scan(const std::string& file, const std::string& src, std::map<std::string, use>& keys) {
  std::string s = withoutComments(src);
  for (size_t at = 0; at < s.size(); at++) {
    size_t len = 0;
    if (s.compare(at, 2, "tr") == 0) {
      len = 2;
    } else if (s[at] == 'T' || s[at] == 'S') {
      len = 1;
    } else {
      continue;
    }
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(s[at - 1])) || s[at - 1] == '_')) {
      continue;
    }
    size_t i = at + len;
    skipSpace(s, i);
    if (i >= s.size() || s[i] != '(') continue;
    i++;
    std::string english;
    if (!literals(s, i, english)) continue;
    skipSpace(s, i);
    if (i >= s.size() || s[i] != ')') continue;
    int line = 1 + int(std::count(s.begin(), s.begin() + long(at), '\n'));
    keys.try_emplace(english, use{file, line});
  }
}

// The part a file's texts belong in, by the area the file is part of.
std::string partFor(const std::string& file) {
  std::string name = fs::path(file).filename().string();
  auto starts = [&](std::string_view p) { return name.rfind(p, 0) == 0; };
  const std::set<std::string> runner = {"connect_page.cpp",   "runner.cpp",
                                        "direct_screens.cpp", "session_window.cpp",
                                        "codes.cpp",          "vault.cpp"};
  if (runner.count(name)) return "catalogue_runner.cpp";
  if (starts("files_") || starts("terminal_")) return "catalogue_files.cpp";
  if (starts("reception") || starts("incoming") || starts("tray") || starts("internet_consent") ||
      starts("own_server") || starts("request_access") || starts("access_page")) {
    return "catalogue_reception.cpp";
  }
  if (starts("workspace") || starts("identity_card")) return "catalogue_remote.cpp";
  if (starts("session_") || starts("chat_") || name == "toolbar.cpp") return "catalogue_extras.cpp";
  if (starts("agent_")) return "catalogue_agent.cpp";
  return "catalogue_pages.cpp";
}

TEST(Catalogue, EveryTextOfTheCodeIsInAPart) {
  std::set<std::string> have;
  for (std::string_view part : internal::CatalogueParts()) {
    auto doc = nlohmann::json::parse(part);
    if (!doc.contains("en")) continue;
    for (auto& [key, _] : doc["en"].items()) have.insert(key);
  }

  const fs::path root = fs::path(VZ_SOURCE_DIR) / "client";
  ASSERT_TRUE(fs::is_directory(root)) << root;
  // The code's sources, tests and test helpers left out, in a fixed order (a key used in
  // several files is reported with the first).
  std::vector<fs::path> sources;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::string ext = e.path().extension().string();
    if (ext != ".cpp" && ext != ".h") continue;
    std::string stem = e.path().stem().string();
    if (stem.size() > 5 && stem.compare(stem.size() - 5, 5, "_test") == 0) continue;
    if (e.path().string().find("/testing/") != std::string::npos) continue;
    sources.push_back(e.path());
  }
  std::sort(sources.begin(), sources.end());
  std::map<std::string, use> keys;
  for (const fs::path& path : sources) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    scan(fs::relative(path, fs::path(VZ_SOURCE_DIR)).string(), text.str(), keys);
  }
  size_t files = sources.size();
  ASSERT_GT(files, 50u);
  ASSERT_GT(keys.size(), 300u);  // the scan sees the calls

  std::map<std::string, std::vector<std::string>> missing;  // part -> lines
  for (const auto& [key, where] : keys) {
    if (have.count(key) || kAwaited.count(key)) continue;
    missing[partFor(where.file)].push_back("  " + nlohmann::json(key).dump() + "  (" + where.file +
                                           ":" + std::to_string(where.line) + ")");
  }
  for (const auto& [part, lines] : missing) {
    std::string list;
    for (const auto& l : lines) list += l + "\n";
    ADD_FAILURE() << lines.size() << " text(s) of the code are in no catalogue part. Add them, in "
                  << "all 18 languages, to client/internal/i18n/" << part << ":\n"
                  << list;
  }
}

// The scanner itself: which call forms count as a text and which do not.
TEST(Catalogue, ScannerFindsTheCallForms) {
  const std::string src = R"src(
    a = T("One");
    b = s.tr("Two "
             "words");
    c = T.S("Three \"q\"");
    d = w->T("Four") + x;
    // e = T("Commented");
    /* f = T("Block"); */
    g = ST("Other");  // another function
    h = T(name);
    i = tr("Not a lookup", 2);
    j = printf("%d", T("Five"));
  )src";
  std::map<std::string, use> keys;
  scan("x.cpp", src, keys);
  std::vector<std::string> got;
  for (const auto& [k, _] : keys) got.push_back(k);
  EXPECT_EQ(got, (std::vector<std::string>{"Five", "Four", "One", "Three \"q\"", "Two words"}));
  EXPECT_EQ(keys["Two words"].line, 3);
  EXPECT_EQ(partFor("client/internal/ui/files/files_side.cpp"), "catalogue_files.cpp");
  EXPECT_EQ(partFor("client/internal/ui/session/runner.cpp"), "catalogue_runner.cpp");
  EXPECT_EQ(partFor("client/internal/ui/settings/settings.cpp"), "catalogue_pages.cpp");
  EXPECT_EQ(partFor("client/internal/ui/settings/access_page.cpp"), "catalogue_reception.cpp");
  EXPECT_EQ(partFor("client/internal/ui/workspace/workspace_news.cpp"), "catalogue_remote.cpp");
}

}  // namespace
}  // namespace i18n
