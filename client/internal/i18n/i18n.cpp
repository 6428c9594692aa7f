/*
 * Picks the interface language and turns English texts into that language's texts, which are keyed
 * by the English wording itself. Resolve, Detect and Match reduce a setting, environment variables
 * or system locale files to one of the listed codes. T::S then looks a text up in that language's
 * table, which catalogue builds from the catalogue parts on first use, and gives back the English
 * when there is no translation. Fill, Plural, JoinList and the UI accessors build finished
 * messages on top of T::S. The state shared between threads is the per-language tables, each built
 * under its own once_flag, and the preferred-languages reader, held under a mutex.
 */
#include "client/internal/i18n/i18n.h"
#include "base/text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace i18n {

namespace internal {
std::span<const std::string_view> CatalogueParts();
}

namespace {

// A language's position here is also its index into the flags and tables in catalogue.
// catalogue_test.cpp compares the order of codes in each non-empty catalogue part with this order,
// so a change here has to be made in the parts as well.
constexpr std::array<Language, 18> kLanguages{{
    {"en", "English"},
    {"tr", "Türkçe"},
    {"de", "Deutsch"},
    {"fr", "Français"},
    {"es", "Español"},
    {"it", "Italiano"},
    {"pt", "Português"},
    {"nl", "Nederlands"},
    {"pl", "Polski"},
    {"ru", "Русский"},
    {"uk", "Українська"},
    {"ar", "العربية"},
    {"zh", "简体中文"},
    {"ja", "日本語"},
    {"ko", "한국어"},
    {"hi", "हिन्दी"},
    {"id", "Bahasa Indonesia"},
    {"vi", "Tiếng Việt"},
}};

// Heterogeneous lookup, so that a string_view key needs no allocation.
struct textHash {
  using is_transparent = void;
  // Stored strings convert to a view here, so a key and the view searched for hash alike. The
  // map's find takes a string_view only because both this hash and std::equal_to<> are
  // transparent.
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using table = std::unordered_map<std::string, std::string, textHash, std::equal_to<>>;

// Where the string that opens at t[i] (a quote) ends: the index after its closing quote, or npos.
size_t stringEnd(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    // A backslash takes the next character with it, so the escaped quote in "a\"b" does not end
    // the string, and in "b\\" the second backslash does not hide the closing quote.
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Where the object that opens at t[i] (a brace) ends, or npos.
size_t objectEnd(std::string_view t, size_t i) {
  int depth = 0;
  while (i < t.size()) {
    char c = t[i];
    // Strings are stepped over whole, so braces inside them do not count: in {"{": "}}"} the depth
    // goes to 1 at the first brace and back to 0 at the last.
    if (c == '"') {
      i = stringEnd(t, i);
      if (i == std::string_view::npos) return i;
      continue;
    }
    if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return i + 1;
    }
    ++i;
  }
  return std::string_view::npos;
}

size_t skipSpace(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\n' || t[i] == '\r' || t[i] == '\t')) ++i;
  return i;
}

}  // namespace

namespace internal {

// The text of the language's object in one part, found without parsing the others' texts (and,
// once found, without reading the rest of the part, so that the others' pages are never touched):
// the part is one object whose keys are language codes and whose values are objects of strings.
// Empty when the part has no such language; nullopt when the part is not of that shape as far as
// it was read.
std::optional<std::string_view> LanguageObject(std::string_view part, std::string_view lang) {
  // An optional that holds an empty view, which callers tell apart from nullopt: the part is well
  // formed but lacks the language.
  const std::optional<std::string_view> none = std::string_view();
  size_t i = skipSpace(part, 0);
  if (i >= part.size() || part[i] != '{') return std::nullopt;
  i = skipSpace(part, i + 1);
  if (i < part.size() && part[i] == '}') {
    return skipSpace(part, i + 1) == part.size() ? none : std::nullopt;
  }
  while (i < part.size()) {
    if (part[i] != '"') return std::nullopt;
    size_t keyEnd = stringEnd(part, i);
    if (keyEnd == std::string_view::npos) return std::nullopt;
    // Takes the quotes off: for "en" opening at i = 1, keyEnd is 5, and substr(2, 2) is en. The
    // key is compared as written, with no escapes decoded.
    std::string_view key = part.substr(i + 1, keyEnd - i - 2);
    i = skipSpace(part, keyEnd);
    if (i >= part.size() || part[i] != ':') return std::nullopt;
    i = skipSpace(part, i + 1);
    if (i >= part.size() || part[i] != '{') return std::nullopt;
    size_t end = objectEnd(part, i);
    if (end == std::string_view::npos) return std::nullopt;
    if (key == lang) return part.substr(i, end - i);
    i = skipSpace(part, end);
    if (i < part.size() && part[i] == ',') {
      // After a comma the loop expects another key, so a trailing comma, as in {"en": {},}, ends
      // in nullopt at the quote check.
      i = skipSpace(part, i + 1);
      continue;
    }
    if (i < part.size() && part[i] == '}') {
      return skipSpace(part, i + 1) == part.size() ? none : std::nullopt;
    }
    return std::nullopt;
  }
  // Reached when the text runs out where a key should start, as with a lone opening brace or after
  // a last comma.
  return std::nullopt;
}

}  // namespace internal

namespace {

// The language's object of a part parsed as JSON, the other languages' objects skipped while
// parsing (a part not of the catalogue's shape is read this way, so that its fault is named).
nlohmann::json parsedLanguage(std::string_view part, std::string_view lang) {
  // The parser calls back with depth 1 for the keys of the outermost object, which are the
  // language codes. Returning false there drops that key's value; deeper keys and all other events
  // are kept. Malformed JSON throws, which decodeLanguage catches.
  nlohmann::json doc = nlohmann::json::parse(
      part, [lang](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        return depth != 1 || event != nlohmann::json::parse_event_t::key ||
               parsed.get_ref<const std::string&>() == lang;
      });
  auto texts = doc.find(lang);
  // A null value has no items, so a part without the language adds nothing to the table.
  return texts == doc.end() ? nlohmann::json() : *texts;
}

// One language's texts from every part. Only that language's object is parsed: finding it
// passes over the other seventeen languages' texts without decoding them.
table decodeLanguage(std::string_view lang) {
  table out;
  try {
    for (std::string_view part : internal::CatalogueParts()) {
      nlohmann::json texts;
      if (auto object = internal::LanguageObject(part, lang)) {
        if (object->empty()) continue;
        texts = nlohmann::json::parse(*object);
      } else {
        texts = parsedLanguage(part, lang);
      }
      // emplace keeps an existing entry, so if two parts held the same key, the earlier part in
      // CatalogueParts would win. A value that is not a string makes get throw, which ends in the
      // abort below.
      for (auto& [english, text] : texts.items()) out.emplace(english, text.get<std::string>());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "interface texts: %s\n", e.what());
    std::abort();
  }
  return out;
}

// A language's texts, decoded on its first lookup (a catalogue that does not decode stops the
// program then); nullptr for a code that is not one of the languages.
const table* catalogue(std::string_view lang) {
  // Being local statics, these are set up on the first call, so a lookup made while other files'
  // globals are being initialized works too. Each language has its own flag: threads asking for
  // the same language wait for one decoding, while different languages do not block each other. A
  // table is not changed after that, which is why T::S can hand out views into it without a lock.
  static std::array<std::once_flag, kLanguages.size()> once;
  static std::array<table, kLanguages.size()> tables;
  for (size_t i = 0; i < kLanguages.size(); ++i) {
    if (kLanguages[i].code != lang) continue;
    std::call_once(once[i], [i] { tables[i] = decodeLanguage(kLanguages[i].code); });
    return &tables[i];
  }
  return nullptr;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::vector<std::string> splitList(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound is <= so that a list ending in a separator, or an empty one, still finishes cleanly:
  // the last piece is empty and is dropped. "tr_TR::en" gives tr_TR and en.
  while (start <= s.size()) {
    size_t end = s.find(sep, start);
    if (end == std::string_view::npos) end = s.size();
    auto part = base::TrimSpace(s.substr(start, end - start));
    if (!part.empty()) out.emplace_back(part);
    start = end + 1;
  }
  return out;
}

// Rejects the values that name no language, so that the search goes on to the next source instead
// of settling on English.
bool usableLocale(std::string_view v) {
  return !v.empty() && v != "C" && v != "POSIX" && v != "C.UTF-8";
}

// Locale settings of the system from a shell-style file (KEY=value lines).
void readLocaleFile(const char* path, std::vector<std::string>& out) {
  // The "e" opens the file close-on-exec, so that programs started from this one do not inherit
  // it. A file that cannot be opened adds nothing to the list.
  FILE* f = std::fopen(path, "re");
  if (!f) return;
  std::string language, messages, lang;
  char buf[512];
  while (std::fgets(buf, sizeof buf, f)) {
    std::string_view line = base::TrimSpace(buf);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || line.starts_with('#')) continue;
    std::string_view key = base::TrimSpace(line.substr(0, eq));
    std::string_view value = base::TrimSpace(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // The view points into buf, which the next fgets overwrites, so the value is copied into a
    // string here. When a key is repeated, its last line counts.
    if (key == "LANGUAGE") language = value;
    if (key == "LC_MESSAGES") messages = value;
    if (key == "LANG") lang = value;
  }
  std::fclose(f);
  // Appended in order of preference, whatever the order of lines in the file: Match takes the
  // first candidate it knows. The LANGUAGE entries need no usableLocale check, as Match passes
  // over codes it does not know.
  for (auto& l : splitList(language, ':')) out.push_back(l);
  if (usableLocale(messages)) out.push_back(messages);
  if (usableLocale(lang)) out.push_back(lang);
}

// The user's language list (LANGUAGE, as gettext reads it), then the system-wide locale.
std::vector<std::string> systemPreferredLanguages() {
  std::vector<std::string> out = splitList(env("LANGUAGE"), ':');
  readLocaleFile("/etc/locale.conf", out);
  readLocaleFile("/etc/default/locale", out);
  return out;
}

// Guards preferredReader, which may be replaced while another thread is detecting the language.
std::mutex readerMu;
std::function<std::vector<std::string>()> preferredReader;

}  // namespace

std::span<const Language> Languages() { return kLanguages; }

// The view returned points either into the language's table or at the caller's own english text,
// so a key built at run time must outlive the result. An unknown locale, a missing key and an
// empty translation all give the English back. English is looked up as well, since its text can
// differ from the key: "Zeduvorions" shows "Connections".
std::string_view T::S(std::string_view english) const {
  if (const table* t = catalogue(Locale)) {
    if (auto it = t->find(english); it != t->end() && !it->second.empty()) return it->second;
  }
  return english;
}

// Puts the values in place of %s and %d strictly in order, without telling the two apart: "%d / %d
// devices online" with 2 and 5 gives "2 / 5 devices online". A translation must therefore keep the
// order of its placeholders. %% gives one percent sign, a placeholder with no value left stays as
// it is, and surplus values are ignored. Inserted values are not scanned again, so a %s inside a
// file name or error text is left alone.
std::string Fill(std::string_view format, std::initializer_list<std::string_view> values) {
  std::string out;
  const std::string_view* next = values.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c == '%' && i + 1 < format.size()) {
      char d = format[i + 1];
      if (d == '%') {
        out += '%';
        ++i;
        continue;
      }
      if ((d == 's' || d == 'd') && next != values.end()) {
        out += *next++;
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

Locale Match(std::span<const std::string> candidates) {
  for (const std::string& cand : candidates) {
    std::string c(base::TrimSpace(cand));
    // Lowercases ASCII by hand, so the result does not depend on the process's C locale.
    std::transform(c.begin(), c.end(), c.begin(), [](unsigned char ch) {
      return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : char(ch);
    });
    std::replace(c.begin(), c.end(), '_', '-');
    // Both cuts are needed: "pt_BR.UTF-8" has become "pt-br.utf-8" and is "pt" after the first,
    // but "tr.UTF-8" is still "tr.utf" and needs the second to become "tr".
    c = c.substr(0, c.find('-'));
    c = c.substr(0, c.find('.'));
    for (const Language& l : kLanguages) {
      if (l.code == c) return std::string(l.code);
    }
  }
  // No candidate matched, which includes an empty list. Otherwise the first known one wins: {"sv",
  // "de"} gives "de".
  return "en";
}

Locale Match(std::initializer_list<std::string> candidates) {
  return Match(std::span<const std::string>(candidates.begin(), candidates.size()));
}

std::vector<std::string> PreferredLanguages() {
  std::function<std::vector<std::string>()> reader;
  {
    // The reader is copied under the lock and called after it is released, so a slow reader holds
    // nobody up and one that calls SetPreferredLanguagesReader does not deadlock.
    std::lock_guard lock(readerMu);
    reader = preferredReader;
  }
  return reader ? reader() : systemPreferredLanguages();
}

void SetPreferredLanguagesReader(std::function<std::vector<std::string>()> reader) {
  std::lock_guard lock(readerMu);
  preferredReader = std::move(reader);
}

Locale Detect() {
  // A value set here decides alone: if it names no known language the answer is English, and the
  // system's settings are not consulted. The same goes for the first usable variable in the loop
  // below.
  if (std::string v = env("VAVOZIRADAD_LANG"); !v.empty()) return Match({v});
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string v = env(name);
    if (usableLocale(v)) return Match({v});
  }
  return Match(PreferredLanguages());
}

Locale Resolve(std::string_view setting) {
  if (setting == "system") return Detect();
  // An empty setting is not the same as "system": it looks at this one variable and otherwise
  // gives English, whatever the system's language.
  if (setting.empty()) return Match({env("VAVOZIRADAD_LANG")});
  return Match({std::string(setting)});
}

// ---- UI accessors ----

std::string UI::AgentStartFailed(std::string_view reason) const {
  return Fill(T.S("Background agent failed to start: %s"), {reason});
}

std::string UI::AgentStartFailedBanner(std::string_view reason) const {
  return Fill(T.S("Could not start agent: %s"), {reason});
}

std::string UI::PermissionRequestFailed(std::string_view reason) const {
  return Fill(T.S("Permission request failed: %s"), {reason});
}

std::string UI::RequestingPermission(std::string_view name) const {
  return Fill(T.S("Requesting %s… check for a macOS dialog or System Settings."), {name});
}

std::string UI::DeviceInfo(std::string_view name, std::string_view id) const {
  return Fill(T.S("Device: %s (%s)"), {name, id});
}

std::string UI::HealthVersion(std::string_view version) const {
  return Fill(T.S("App version: %s"), {version});
}

std::string UI::HealthSecurityBlocked(std::string_view code) const {
  return Fill(T.S("Security software blocked the background service. Contact support with code "
                  "%s."),
              {code});
}

std::string UI::HealthLastAction(std::string_view action, std::string_view when) const {
  // With no action there is nothing to fill in, so a separate text without placeholders is used
  // and when is ignored.
  if (action.empty()) return std::string(T.S("Last action: —"));
  return Fill(T.S("Last action: %s at %s"), {action, when});
}

std::string_view UI::HealthAgentState(std::string_view state, std::string_view) const {
  if (state == "running") return T.S("Background service is running");
  if (state == "stopped") return T.S("Background service is stopped");
  if (state == "not_installed") {
    return T.S("Background service is not installed");
  }
  // Any other state, an empty one included, is shown as an error.
  return T.S("Background service error");
}

std::string_view UI::HealthRelayState(std::string_view state, std::string_view) const {
  if (state == "connected") return T.S("Relay connected");
  if (state == "disconnected") return T.S("Relay disconnected");
  // Any state but the two above counts as not yet known.
  return T.S("Checking relay…");
}

std::string Fill(std::string_view format, std::initializer_list<long long> values) {
  // Owns the digits while the string_view overload reads them. The switch spells out the counts
  // because an initializer_list cannot be built from a length known only at run time.
  std::vector<std::string> texts;
  for (long long v : values) texts.push_back(std::to_string(v));
  switch (texts.size()) {
    case 0:
      return std::string(format);
    case 1:
      return Fill(format, {texts[0]});
    case 2:
      return Fill(format, {texts[0], texts[1]});
    default:
      return Fill(format, {texts[0], texts[1], texts[2]});
  }
}

bool RightToLeft(std::string_view locale) { return locale == "ar"; }

namespace {
// Whether the first letter of a UTF-8 text is of a right-to-left script (Hebrew, Arabic and
// their presentation forms); digits, spaces and punctuation have no direction of their own.
bool startsRightToLeft(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t cp = c;
    size_t len = 1;
    // The lead byte gives the sequence's length, and the bounds checks keep the reads inside a
    // text cut off in mid-character. The Arabic letter with bytes D9 85 gives 0x19 << 6 | 0x05 =
    // 0x645, which is in the first right-to-left range.
    if (c >= 0xF0 && i + 3 < text.size()) {
      cp = (c & 0x07u) << 18 | (text[i + 1] & 0x3Fu) << 12 | (text[i + 2] & 0x3Fu) << 6 |
           (text[i + 3] & 0x3Fu);
      len = 4;
    } else if (c >= 0xE0 && i + 2 < text.size()) {
      cp = (c & 0x0Fu) << 12 | (text[i + 1] & 0x3Fu) << 6 | (text[i + 2] & 0x3Fu);
      len = 3;
    } else if (c >= 0xC0 && i + 1 < text.size()) {
      cp = (c & 0x1Fu) << 6 | (text[i + 1] & 0x3Fu);
      len = 2;
    }
    i += len;
    if ((cp >= 0x0590 && cp <= 0x08FF) || (cp >= 0xFB1D && cp <= 0xFDFF) ||
        (cp >= 0xFE70 && cp <= 0xFEFF)) {
      return true;
    }
    // The first letter decides, so "12 km" stops at k with false. Beyond ASCII, code points from
    // 0xC0 count as letters except the punctuation and symbol blocks 0x2000–0x2BFF and
    // 0x3000–0x303F. This must come after the right-to-left test, whose ranges also lie above
    // 0xC0.
    bool letter =
        (cp < 0x80 && std::isalpha(int(cp))) ||
        (cp >= 0xC0 && !(cp >= 0x2000 && cp <= 0x2BFF) && !(cp >= 0x3000 && cp <= 0x303F));
    if (letter) return false;
  }
  return false;
}
}  // namespace

// Keeps a name or path readable inside right-to-left text; other locales get it unchanged. The
// inner marks carry the text's own direction, so the closing bracket of "report (1)" stays at its
// right end. The outer marks keep neighbouring punctuation in the sentence's direction. Text
// without letters is treated as left-to-right.
std::string Isolate(std::string_view locale, std::string_view text) {
  if (!RightToLeft(locale)) return std::string(text);
  static const std::string rlm = "\u200F", lrm = "\u200E";
  const std::string& own = startsRightToLeft(text) ? rlm : lrm;
  return rlm + own + std::string(text) + own + rlm;
}

// Gives the index of the form to use among the "|"-separated forms of a text, so translations must
// list their forms in this order.
int PluralForm(std::string_view locale, long long n) {
  // Negating in unsigned arithmetic also works for the smallest long long, whose positive value
  // does not fit the type. -1 takes the same form as 1.
  unsigned long long a =
      n < 0 ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
  unsigned long long m10 = a % 10, m100 = a % 100;
  if (locale == "pl" || locale == "ru" || locale == "uk") {
    // Polish keeps the first form for exactly 1, while Russian and Ukrainian also use it for 21 or
    // 101 but not 11. So 21 gives 2 in Polish and 0 in Russian; 22 gives 1 in all three, and 12
    // gives 2.
    bool one = locale == "pl" ? a == 1 : (m10 == 1 && m100 != 11);
    if (one) return 0;
    if (m10 >= 2 && m10 <= 4 && !(m100 >= 12 && m100 <= 14)) return 1;
    return 2;
  }
  if (locale == "ar") {
    if (a == 0) return 0;
    if (a == 1) return 1;
    if (a == 2) return 2;
    // From here the last two digits decide: 103 gives 3, 111 gives 4, and 100, 101 and 102 give 5.
    if (m100 >= 3 && m100 <= 10) return 3;
    if (m100 >= 11) return 4;
    return 5;
  }
  if (locale == "zh" || locale == "ja" || locale == "ko" || locale == "id" || locale == "vi") {
    return 0;
  }
  // French and Hindi count 0 with 1; Portuguese (Portugal) and the rest only 1.
  if (locale == "fr" || locale == "hi") return a <= 1 ? 0 : 1;
  return a == 1 ? 0 : 1;
}

std::string Plural(const T& t, std::string_view english, long long n) {
  std::string_view forms = t.S(english);
  std::vector<std::string_view> all;
  size_t start = 0;
  while (true) {
    size_t bar = forms.find('|', start);
    all.push_back(
        forms.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  size_t i = static_cast<size_t>(PluralForm(t.Locale, n));
  // A text may have fewer forms than the language's rule asks for, as when an untranslated key
  // comes back as a single form. The last form is used then; the loop above adds at least one, so
  // the subtraction cannot wrap.
  if (i >= all.size()) i = all.size() - 1;
  return Fill(all[i], {n});
}

std::string JoinList(const T& t, std::span<const std::string> items) {
  // The separator is itself a catalogue text, so a language can use its own list comma. An empty
  // list gives an empty string, and a single item gets no separator.
  std::string_view sep = t.S(", ");
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

std::string_view FinalStop(const T& t) { return t.S("."); }

}  // namespace i18n
