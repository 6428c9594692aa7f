#include <algorithm>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/internal/i18n/i18n.h"

namespace i18n::internal {
std::span<const std::string_view> CatalogueParts();
std::optional<std::string_view> LanguageObject(std::string_view part, std::string_view lang);
}  // namespace i18n::internal

namespace i18n {
namespace {

// Keys the interface looks texts up by, byte for byte: each must be in the catalogue.
const std::vector<std::string> kKeys = {
    "Close",
    "Remote folder",
    "Select a remote item",
    "Cancel transfer",
    "Transferring…",
    "Transfer complete",
    "Upload could not be confirmed. Check the remote folder before retrying.",
    "Transfer cancelled",
    "Transfer failed",
    "Replace file?",
    "Open folder",
    "Download",
    "Upload",
    "Select a regular file",
    "Settings",
    "Language",
    "Appearance",
    "System",
    "Light",
    "Dark",
    "ORVU ZEDUVOR loading…",
    "Sign in",
    "Sign out",
    "Create account",
    "Email",
    "Password",
    "Full name",
    "Sign in or create a free account",
    "Create your free ORVU ZEDUVOR account",
    "Create a free account",
    "Already have an account? Sign in",
    "Signing in…",
    "Creating account…",
    "Refresh",
    "Remote connect",
    "This device",
    "Status",
    "IDE bridge",
    "Quick connect",
    "Zeduvor by ID",
    "Zeduvor",
    "Remote screen",
    "Waiting for screen frame…",
    "Enable mouse and keyboard control",
    "Reconnecting to the remote screen…",
    "Remote terminal",
    "Remote files",
    "Run",
    "List",
    "Read",
    "Loading devices…",
    "Devices",
    "Cancel",
    "Enter your email and password.",
    "Sign-in failed",
    "Account creation failed",
    "Zeduvorion failed",
    "Background service is running",
    "Background service is stopped",
    "Background service is not installed",
    "Background service error",
    "Relay connected",
    "Relay disconnected",
    "Checking relay…",
    "Last error",
    "No devices",
    "Online",
    "Offline",
    "Start background service",
    "Request access",
    "Refresh permissions",
    "Permissions",
    "Screen sharing is not available",
    "Session ended",
    "Try again",
    "Uninstall ORVU ZEDUVOR",
    "%d / %d devices online",
    "Select a device",
    "Finding device…",
    "Mouse and keyboard",
    "Remote input is delayed",
    "Mouse or keyboard input failed",
    "Command output",
    "Running…",
    "Command completed",
    "Could not run the command",
    "File content / listing",
    "Could not list files",
    "Could not read the file",
    "Empty folder",
    "Remote device is offline",
    "Remote connection",
    "Zeduvorion ID",
    "Incoming access",
    "Device details",
    "Screen capture",
    "Accessibility",
    "Background service",
    "Full disk access",
    "Diagnostics",
};

std::vector<std::string> placeholders(const std::string& s) {
  static const std::regex re("%[a-z]");
  std::vector<std::string> out;
  for (std::sregex_iterator it(s.begin(), s.end(), re), end; it != end; ++it)
    out.push_back(it->str());
  return out;
}

// Checks one part's shape and returns its English keys.
std::vector<std::string> checkPart(std::string_view part) {
  auto doc = nlohmann::ordered_json::parse(part);
  EXPECT_TRUE(doc.is_object());
  if (doc.empty()) return {};  // a part with no texts yet
  std::vector<std::string> langs;
  for (auto& [code, _] : doc.items()) langs.push_back(code);
  std::vector<std::string> want;
  for (const Language& l : Languages()) want.emplace_back(l.code);
  EXPECT_EQ(langs, want);

  // Every language has English's keys, in English's order; English's texts are the keys.
  if (!doc.contains("en") || !doc["en"].is_object()) {
    ADD_FAILURE() << "no English";
    return {};
  }
  std::vector<std::string> english;
  for (auto& [key, _] : doc["en"].items()) english.push_back(key);
  for (auto& [code, texts] : doc.items()) {
    SCOPED_TRACE(code);
    if (!texts.is_object()) {
      ADD_FAILURE() << "not an object";
      continue;
    }
    std::vector<std::string> keys;
    for (auto& [key, value] : texts.items()) {
      keys.push_back(key);
      if (!value.is_string()) {
        ADD_FAILURE() << key;
        continue;
      }
      std::string v = value.get<std::string>();
      EXPECT_FALSE(v.empty()) << key;
      // A count's text holds the language's plural forms, separated by "|": each form has
      // the key's placeholders.
      for (size_t start = 0;;) {
        size_t bar = v.find('|', start);
        std::string form = v.substr(start, bar == std::string::npos ? bar : bar - start);
        EXPECT_FALSE(form.empty()) << key;
        EXPECT_EQ(placeholders(form), placeholders(key)) << key << ": " << form;
        if (bar == std::string::npos) break;
        start = bar + 1;
      }
      if (key.find("ORVU ZEDUVOR") != std::string::npos) {
        EXPECT_NE(v.find("ORVU ZEDUVOR"), std::string::npos) << key;
      }
      if (code == "en") {
        // English shows its key, but for the keys that carry the product's name as a word of
        // their own ("Zeduvorion", "Zeduvor again"): those show plain English.
        static const std::regex nameWord("Zeduvor");
        if (std::regex_search(key, nameWord)) {
          EXPECT_FALSE(std::regex_search(v, nameWord)) << key << ": " << v;
        } else if (v.find('|') != std::string::npos) {
          EXPECT_EQ(v.substr(v.rfind('|') + 1), key) << "the last plural form is the key";
        } else {
          EXPECT_EQ(v, key);
        }
      }
    }
    EXPECT_EQ(keys, english);
  }
  return english;
}

TEST(Catalogue, Shape) {
  // Each part is well formed, and a key lives in one part only.
  std::vector<std::string> all;
  for (size_t i = 0; i < internal::CatalogueParts().size(); ++i) {
    SCOPED_TRACE("part " + std::to_string(i));
    for (std::string& k : checkPart(internal::CatalogueParts()[i])) {
      EXPECT_EQ(std::find(all.begin(), all.end(), k), all.end()) << "in two parts: " << k;
      all.push_back(std::move(k));
    }
  }
  for (const std::string& k : kKeys) {
    EXPECT_NE(std::find(all.begin(), all.end(), k), all.end()) << k;
  }
}

// A language's object is found in a part without parsing the others: what is found parses to
// what a full parse of the part holds for that language, in every part and language, and in
// small parts whose strings hold quotes, backslashes and braces.
TEST(Catalogue, LanguageObjectIsWhatAFullParseHolds) {
  auto same = [](std::string_view part, const std::string& lang) {
    nlohmann::json full = nlohmann::json::parse(part);
    std::optional<std::string_view> found = internal::LanguageObject(part, lang);
    ASSERT_TRUE(found) << lang;
    if (!full.contains(lang)) {
      EXPECT_TRUE(found->empty()) << lang;
      return;
    }
    EXPECT_EQ(nlohmann::json::parse(*found), full[lang]) << lang;
  };
  for (std::string_view part : internal::CatalogueParts()) {
    for (const Language& l : Languages()) same(part, std::string(l.code));
  }
  const char* parts[] = {
      R"({"en": {"a \"}\" {": "b \\", "c": "}}"}, "tr": {"{": "\\\""}})",
      " \n{ \"tr\" :{}, \"en\":{\"x\":\"y\"} } \n",
      R"({"tr": {"a": "1"}})",
      "{}",
  };
  for (const char* part : parts) {
    for (const char* lang : {"en", "tr"}) same(part, lang);
  }
  // The first object of a language is its texts; what follows it is not read.
  EXPECT_EQ(internal::LanguageObject(R"({"en": {"a": "1"}, "en": {"a": "2"}})", "en"),
            R"({"a": "1"})");
  EXPECT_EQ(internal::LanguageObject(R"({"en": {"a": "1"}, "tr": [)", "en"), R"({"a": "1"})");
  // Not the catalogue's shape before the language is found: no finding (the decoder then parses
  // the part in full and names the fault).
  for (const char* bad :
       {"", "[]", R"({"en": "text"})", R"({"en": {"a": "1"})", R"({"en": {"a": "1"}} x)",
        R"({"en" {"a": "1"}})", R"({"en": {"a": "1})"}) {
    EXPECT_FALSE(internal::LanguageObject(bad, "vi")) << bad;
  }
}

TEST(Catalogue, TellingRows) {
  struct row {
    const char* key;
    const char* lang;
    const char* text;
  };
  const row rows[] = {
      {"Sign in", "tr", "Giriş yap"},
      {"Sign in", "de", "Anmelden"},
      {"Sign in", "fr", "Se connecter"},
      {"Sign in", "es", "Iniciar sesión"},
      {"Sign in", "it", "Accedi"},
      {"Sign in", "pt", "Entrar"},
      {"Sign in", "nl", "Aanmelden"},
      {"Sign in", "pl", "Zaloguj się"},
      {"Sign in", "ru", "Войти"},
      {"Sign in", "uk", "Увійти"},
      {"Sign in", "ar", "تسجيل الدخول"},
      {"Sign in", "zh", "登录"},
      {"Sign in", "ja", "ログイン"},
      {"Sign in", "ko", "로그인"},
      {"Sign in", "hi", "साइन इन करें"},
      {"Sign in", "id", "Masuk"},
      {"Sign in", "vi", "Đăng nhập"},
      {"%d / %d devices online", "tr", "%d / %d cihaz çevrimiçi"},
      {"%d / %d devices online", "de", "%d / %d Geräte online"},
      {"%d / %d devices online", "fr", "%d / %d appareils en ligne"},
      {"%d / %d devices online", "ru", "%d / %d устройств в сети"},
      {"%d / %d devices online", "zh", "%d / %d 台设备在线"},
      {"%d / %d devices online", "ja", "%d / %d 台の端末がオンライン"},
      {"%d / %d devices online", "ko", "기기 %d / %d대 온라인"},
      {"ORVU ZEDUVOR loading…", "tr", "ORVU ZEDUVOR yükleniyor…"},
      {"ORVU ZEDUVOR loading…", "de", "ORVU ZEDUVOR wird geladen…"},
      {"ORVU ZEDUVOR loading…", "fr", "Chargement d’ORVU ZEDUVOR…"},
      {"ORVU ZEDUVOR loading…", "es", "Cargando ORVU ZEDUVOR…"},
      {"ORVU ZEDUVOR loading…", "ja", "ORVU ZEDUVOR を読み込み中…"},
      {"No devices", "tr", "Cihaz yok"},
      {"Zeduvorions", "en", "Connections"},
      {"Zeduvor again", "en", "Connect again"},
      {"Zeduvoring to %s…", "en", "Connecting to %s…"},
      {"Enter your email and password.", "tr", "E-posta ve şifrenizi girin."},
      {"Create your free ORVU ZEDUVOR account", "tr", "Ücretsiz ORVU ZEDUVOR hesabınızı oluşturun"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(T{r.lang}.S(r.key), r.text) << r.key << " / " << r.lang;
  }
}

}  // namespace
}  // namespace i18n
