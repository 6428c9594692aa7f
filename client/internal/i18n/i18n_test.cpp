/*
 * Checks the language module through fixed tables: each row gives an input and the exact text,
 * language code or form index expected. Lookups, filling, plurals, lists and direction marks
 * depend only on their arguments. Detection and setting resolution also read the process
 * environment and a replaceable reader of preferred languages, so those tests build an envGuard
 * for each row, set the row's variables, install a reader and only then ask for the language. A
 * failed row prints its input, and the loop goes on to the next one.
 */
#include "client/internal/i18n/i18n.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/env.h"

namespace i18n {
namespace {

// The language variables cleared for one test, and the preferred-languages reader put back.
struct envGuard : testsupport::EnvGuard {
  // These are the variables Detect consults before the preferred languages; one left set on the
  // machine running the tests could decide a row.
  envGuard() : EnvGuard({"VAVOZIRADAD_LANG", "LC_ALL", "LC_MESSAGES", "LANG"}) {}
  // The reader is shared by the whole process, so a lambda left installed would feed its languages
  // to later tests. This body runs before the base class's destructor.
  ~envGuard() { SetPreferredLanguagesReader(nullptr); }
};

TEST(Lookup, CatalogueThenEnglish) {
  struct row {
    const char* lang;
    const char* english;
    const char* want;
  };
  // A text the catalogue does not hold.
  const char* notKey = "This sentence is in no catalogue part.";
  // An unknown or empty language code falls back to the English text just as a missing key does.
  // "TR" falls back too, because a T takes its code as given; lower-casing belongs to Match.
  const row rows[] = {
      {"tr", "No devices", "Cihaz yok"},
      {"de", "No devices", "Keine Geräte"},
      {"xx", "No devices", "No devices"},
      {"", "No devices", "No devices"},
      {"tr", notKey, notKey},
      {"de", notKey, notKey},
      {"en", notKey, notKey},
      // Byte for byte: no trimming, no case folding.
      {"de", "No devices ", "No devices "},
      {"de", "no devices", "no devices"},
      {"TR", "No devices", "No devices"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(T{r.lang}.S(r.english), r.want) << r.lang << " / " << r.english;
  }
}

TEST(Lookup, AccessorsWithValues) {
  EXPECT_EQ(UI{T{"de"}}.HealthAgentState("Running", ""), "Fehler im Hintergrunddienst");
  EXPECT_EQ(UI{T{"en"}}.HealthAgentState("Running", ""), "Background service error");
  // The detail "x" must not alter the text chosen for this state.
  EXPECT_EQ(UI{T{"en"}}.HealthAgentState("not_installed", "x"),
            "Background service is not installed");
  EXPECT_EQ(UI{T{"tr"}}.HealthAgentState("stopped", ""), "Arka plan hizmeti durdu");
  EXPECT_EQ(UI{T{"fr"}}.HealthRelayState("connected", ""), "Relais connecté");
  EXPECT_EQ(UI{T{"en"}}.HealthRelayState("unknown", ""), "Checking relay…");
  // Without an action the time is dropped as well: a dash stands for the whole value, in Turkish
  // too.
  EXPECT_EQ(UI{T{"en"}}.HealthLastAction("", "2026-01-01 10:00:00"), "Last action: —");
  EXPECT_EQ(UI{T{"tr"}}.HealthLastAction("", "x"), "Son işlem: —");
  EXPECT_EQ(UI{T{"en"}}.HealthLastAction("Start", "t"), "Last action: Start at t");
  EXPECT_EQ(UI{T{"tr"}}.HealthLastAction("Start", "t"), "Son işlem: Start · t");
  // Texts without values are looked up straight in the catalogue.
  EXPECT_EQ(UI{T{"ja"}}.T.S("ORVU ZEDUVOR loading…"), "ORVU ZEDUVOR を読み込み中…");
  // Texts with values are whole translated sentences: the values sit where the language puts
  // them, not glued after English pieces.
  EXPECT_EQ(UI{T{"ar"}}.DeviceInfo("Mac", "123"), "الجهاز: Mac (123)");
  EXPECT_EQ(UI{T{"ko"}}.HealthLastAction("Start", "t"), "마지막 작업: Start(t)");
}

TEST(Fill, PlaceholdersInOrder) {
  struct row {
    const char* format;
    // The values behind this list live as long as the rows array, because each row is
    // brace-initialised in place. A row returned from a helper function would refer to values that
    // are gone.
    std::initializer_list<std::string_view> values;
    const char* want;
  };
  const row rows[] = {
      {"%s at %s", {"a", "b"}, "a at b"},
      {"%d / %d", {"3", "5"}, "3 / 5"},
      {"%s then %d", {"x", "7"}, "x then 7"},
      {"100%% of %s", {"it"}, "100% of it"},
      {"no values", {}, "no values"},
      {"%s and %s", {"one"}, "one and %s"},  // a missing value leaves the placeholder
      {"%s", {"a", "b"}, "a"},               // extra values are ignored
      {"end %", {"a"}, "end %"},             // a lone "%" at the end stays
      {"%x %s", {"v"}, "%x v"},              // other conversions are plain text
      {"%s", {"%s"}, "%s"},                  // values are not expanded again
  };
  for (const row& r : rows) EXPECT_EQ(Fill(r.format, r.values), r.want) << r.format;
}

TEST(Languages, OrderAndNames) {
  auto langs = Languages();
  // Stops the test on a wrong size, since the element accesses below would be undefined on an
  // empty span.
  ASSERT_EQ(langs.size(), 18u);
  EXPECT_EQ(langs.front().code, "en");
  EXPECT_EQ(langs[1].name, "Türkçe");
  EXPECT_EQ(langs.back().code, "vi");
  EXPECT_EQ(langs.back().name, "Tiếng Việt");
}

TEST(Match, Candidates) {
  struct row {
    std::vector<std::string> in;
    const char* want;
  };
  // Both cuts matter: "tr.UTF-8" becomes "tr.utf-8", then "tr.utf" at the "-", then "tr" at the
  // ".". An unsupported candidate such as "nb-NO" is passed over rather than ending the search, so
  // "de-DE" after it wins.
  const row rows[] = {
      {{" FR_ca.UTF-8 "}, "fr"},
      {{"de_DE.UTF-8"}, "de"},
      {{"pt-BR"}, "pt"},
      {{"zh-Hant-TW"}, "zh"},
      {{"en_US"}, "en"},
      {{"nb-NO", "de-DE"}, "de"},
      {{"nb-NO"}, "en"},
      {{}, "en"},
      {{"", "  ", "ja"}, "ja"},
      {{"tr.UTF-8"}, "tr"},
      {{"C"}, "en"},
  };
  for (const row& r : rows) {
    // The brackets keep empty and blank candidates visible in a failure message.
    std::string joined;
    for (auto& c : r.in) joined += "[" + c + "]";
    EXPECT_EQ(Match(std::span<const std::string>(r.in)), r.want) << joined;
  }
}

TEST(Detect, EnvironmentTable) {
  struct row {
    std::map<std::string, std::string> env;
    std::vector<std::string> preferred;
    const char* want;
  };
  // A variable that is set but unsupported ends the search with "en": "xx" does not fall through
  // to LANG or to the preferred languages. "C.utf8" is not among the skipped spellings, so it is
  // matched as a code, cut to "c", and gives "en" although LANG says German. An empty LC_MESSAGES
  // counts as unset.
  const row rows[] = {
      {{{"VAVOZIRADAD_LANG", "ja"}, {"LANG", "de_DE.UTF-8"}}, {"fr"}, "ja"},
      {{{"VAVOZIRADAD_LANG", "xx"}, {"LANG", "de_DE.UTF-8"}}, {"fr"}, "en"},
      {{{"LC_ALL", "C"}, {"LC_MESSAGES", ""}, {"LANG", "es_ES.UTF-8"}}, {"de"}, "es"},
      {{{"LANG", "xx_YY"}}, {"de"}, "en"},
      {{{"LC_ALL", "C.utf8"}, {"LANG", "de_DE.UTF-8"}}, {"de"}, "en"},
      {{{"LC_ALL", "POSIX"}, {"LC_MESSAGES", "it_IT"}, {"LANG", "de_DE"}}, {}, "it"},
      {{{"LC_ALL", "C.UTF-8"}, {"LANG", "C"}}, {"nb", "ko-KR"}, "ko"},
      {{}, {"uk_UA.UTF-8"}, "uk"},
      {{}, {}, "en"},
  };
  for (const row& r : rows) {
    // Built inside the loop so that no variable of one row reaches the next.
    envGuard guard;
    for (auto& [k, v] : r.env) guard.set(k.c_str(), v.c_str());
    auto preferred = r.preferred;
    SetPreferredLanguagesReader([preferred] { return preferred; });
    EXPECT_EQ(Detect(), r.want) << (r.env.empty() ? "" : r.env.begin()->first);
  }
}

TEST(Resolve, Settings) {
  struct row {
    const char* setting;
    const char* langEnv;  // VAVOZIRADAD_LANG, nullptr for unset
    const char* want;
  };
  // An empty setting gives "en" even though the reader offers Russian, because it never detects.
  // "System" is compared with its case, so it is matched as a language code, fails and gives "en"
  // instead of "ru".
  const row rows[] = {
      {"", "tr", "tr"},
      {"", nullptr, "en"},
      {"PT", nullptr, "pt"},
      {"de", "tr", "de"},
      {"klingon", nullptr, "en"},
      {"system", nullptr, "ru"},  // detected from the preferred languages below
      {"system", "vi", "vi"},
      {"System", nullptr, "en"},
  };
  for (const row& r : rows) {
    envGuard guard;
    // "C" is a skipped value, so the "system" row gets past LANG to the reader.
    guard.set("LANG", "C");
    if (r.langEnv) guard.set("VAVOZIRADAD_LANG", r.langEnv);
    SetPreferredLanguagesReader([] { return std::vector<std::string>{"ru-RU"}; });
    EXPECT_EQ(Resolve(r.setting), r.want) << "[" << r.setting << "]";
  }
}

TEST(Fill, NumbersAndUnusualFormats) {
  struct row {
    std::string format;
    std::vector<std::string_view> values;
    std::string want;
  };
  const row rows[] = {
      {"تم %s من %s", {"1", "2"}, "تم 1 من 2"},
      {"100% done %s", {"x"}, "100% done x"},  // a lone % is text
      {"%s and %s", {"one"}, "one and %s"},    // a placeholder without a value stays
      {"%s", {"a", "b"}, "a"},                 // extra values are dropped
      {"end %", {"v"}, "end %"},
      {"%x %s", {"v"}, "%x v"},
  };
  for (const row& r : rows) {
    // An initializer list cannot be built from a vector at run time, so the sizes are spelled out;
    // a row must hold one or two values, or the indexing runs out of bounds.
    std::string got = r.values.size() == 1 ? Fill(r.format, {r.values[0]})
                                           : Fill(r.format, {r.values[0], r.values[1]});
    EXPECT_EQ(got, r.want) << r.format;
  }
  EXPECT_EQ(Fill("%d of %d files", {2, 12}), "2 of 12 files");
  // The one value goes to the first placeholder, and the "%s" after it stays.
  EXPECT_EQ(Fill("%d%s", {7}), "7%s");
  EXPECT_EQ(Fill("%d %d %d", {1, 2, 3}), "1 2 3");
}

TEST(Isolate, MarksOnlyInRightToLeft) {
  const std::string rlm = "\u200F", lrm = "\u200E";
  EXPECT_EQ(Isolate("en", "10 MB"), "10 MB");
  EXPECT_EQ(Isolate("tr", "/Users/ada"), "/Users/ada");
  EXPECT_EQ(Isolate("ar", "/Users/ada"), rlm + lrm + "/Users/ada" + lrm + rlm);
  EXPECT_EQ(Isolate("ar", "10 MB"), rlm + lrm + "10 MB" + lrm + rlm);
  EXPECT_EQ(Isolate("ar", "12"), rlm + lrm + "12" + lrm + rlm);  // no letter: left to right
  // Quotation marks and digits are not letters, so the first letter is Arabic and the inner marks
  // are right-to-left too, which doubles the mark on each side.
  EXPECT_EQ(Isolate("ar", "«ملف» 2"), rlm + rlm + "«ملف» 2" + rlm + rlm);
  EXPECT_EQ(Isolate("ar", "1. שלום"), rlm + rlm + "1. שלום" + rlm + rlm);
  EXPECT_EQ(Isolate("ar", "Ada’s MacBook"), rlm + lrm + "Ada’s MacBook" + lrm + rlm);
}

// Counts take the language's plural form: the rule's index, and the catalogue's forms.
TEST(Plural, FormsPerLanguage) {
  struct rule {
    const char* lang;
    long long n;
    int form;
  };
  // Russian looks at the last digits: 21 takes form 0 like 1, but 11 and 111 take form 2. Polish
  // keeps form 0 for exactly 1, so 21 is form 2. Arabic uses the remainder by 100 from three up:
  // 103 counts as 3 (form 3), while 100 and 102 leave 0 and 2 and take form 5.
  const rule rules[] = {
      {"en", 0, 1},   {"en", 1, 0},   {"en", 2, 1},   {"en", 11, 1},  {"fr", 0, 0},
      {"fr", 1, 0},   {"fr", 2, 1},   {"ru", 1, 0},   {"ru", 21, 0},  {"ru", 11, 2},
      {"ru", 2, 1},   {"ru", 4, 1},   {"ru", 12, 2},  {"ru", 22, 1},  {"ru", 5, 2},
      {"ru", 0, 2},   {"ru", 111, 2}, {"pl", 1, 0},   {"pl", 21, 2},  {"pl", 22, 1},
      {"pl", 12, 2},  {"pl", 5, 2},   {"ar", 0, 0},   {"ar", 1, 1},   {"ar", 2, 2},
      {"ar", 3, 3},   {"ar", 10, 3},  {"ar", 103, 3}, {"ar", 11, 4},  {"ar", 99, 4},
      {"ar", 100, 5}, {"ar", 102, 5}, {"ja", 1, 0},   {"ja", 2, 0},   {"zh", 7, 0},
  };
  for (const rule& r : rules) EXPECT_EQ(PluralForm(r.lang, r.n), r.form) << r.lang << " " << r.n;

  struct row {
    const char* lang;
    long long n;
    const char* text;
  };
  const row rows[] = {
      {"en", 1, "1 item"},
      {"en", 2, "2 items"},
      {"en", 0, "0 items"},
      {"de", 1, "1 Objekt"},
      {"ru", 1, "1 объект"},
      {"ru", 3, "3 объекта"},
      {"ru", 5, "5 объектов"},
      {"ru", 21, "21 объект"},
      {"pl", 1, "1 element"},
      {"pl", 3, "3 elementy"},
      {"pl", 12, "12 elementów"},
      {"ar", 2, "2 عنصران"},
      {"ar", 5, "5 عناصر"},
      {"ar", 11, "11 عنصرًا"},
      {"ar", 100, "100 عنصر"},
      {"ja", 1, "1 項目"},
      {"ja", 5, "5 項目"},
      {"tr", 3, "3 öğe"},
  };
  for (const row& r : rows) {
    // The key is the plural wording even when n is 1; "1 item" comes from the forms stored under
    // it, in English as well.
    EXPECT_EQ(Plural(T{r.lang}, "%d items", r.n), r.text) << r.lang << " " << r.n;
  }
  // A text that is no count (no forms) is filled as it is.
  EXPECT_EQ(Plural(T{"en"}, "%d bytes", 1), "1 bytes");
}

// Lists take the language's separator and final stop.
TEST(Lists, SeparatorAndStopPerLanguage) {
  const std::vector<std::string> items = {"a", "b", "c"};
  struct row {
    const char* lang;
    const char* list;
    const char* stop;
  };
  // Separator and stop vary independently: Arabic has its own comma but a plain full stop, Hindi a
  // plain comma but its own stop.
  const row rows[] = {
      {"en", "a, b, c", "."}, {"de", "a, b, c", "."}, {"ru", "a, b, c", "."},
      {"ar", "a، b، c", "."}, {"ja", "a、b、c", "。"}, {"zh", "a、b、c", "。"},
      {"hi", "a, b, c", "।"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(JoinList(T{r.lang}, items), r.list) << r.lang;
    EXPECT_EQ(FinalStop(T{r.lang}), r.stop) << r.lang;
  }
  // No items give an empty string and a single item gets no separator; the final stop is never
  // part of the list.
  EXPECT_EQ(JoinList(T{"en"}, std::vector<std::string>{}), "");
  EXPECT_EQ(JoinList(T{"en"}, std::vector<std::string>{"one"}), "one");
}

}  // namespace
}  // namespace i18n
