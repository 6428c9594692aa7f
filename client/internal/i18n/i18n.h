// Interface texts.
//
// Every text the interface shows is written in English in the code, and the English text is the
// key of an embedded catalogue that holds the same text in 18 languages. T::S looks a text up in
// one language: the catalogue's entry for the English text, else the English text itself. Lookups
// never fail.
//
// A language's part of the catalogue is decoded on its first lookup, once; a catalogue that does
// not decode stops the program with the decoding error. Everything here may be used from any
// thread.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace i18n {

// A language code, one of the codes of Languages() in practice.
using Locale = std::string;

struct Language {
  std::string_view code;
  std::string_view name;  // the language's own name
};

// The 18 offered languages, in the order of the language selector.
std::span<const Language> Languages();

// One language's lookup. A value: pages that captured a T keep its language.
struct T {
  std::string Locale;

  // The text in this language. The result points into the catalogue or into the argument, so it
  // lives as long as the argument does (string literals: for ever).
  std::string_view S(std::string_view english) const;
};

// The format with each "%s" or "%d" replaced by the next value, in order: translated sentences
// keep their values where the language puts them. "%%" is a plain "%"; a placeholder without a
// value is left as it is.
std::string Fill(std::string_view format, std::initializer_list<std::string_view> values);

// The first supported language among the candidates, else "en". Each candidate is trimmed,
// lower-cased, "_" turned into "-", and cut before the first "-" and then the first ".".
Locale Match(std::span<const std::string> candidates);
Locale Match(std::initializer_list<std::string> candidates);

// The language of the environment: VAVOZIRADAD_LANG, else the first of LC_ALL, LC_MESSAGES and
// LANG that is set and not "C", "POSIX" or "C.UTF-8", else the system's preferred languages.
Locale Detect();

// The language for the language setting: "system" detects, empty follows VAVOZIRADAD_LANG alone,
// anything else is matched as a code.
Locale Resolve(std::string_view setting);

// The system's preferred languages, most preferred first (empty when unknown). Tests replace the
// reader; nullptr restores the system's.
std::vector<std::string> PreferredLanguages();
void SetPreferredLanguagesReader(std::function<std::vector<std::string>()> reader);

// Fill with numbers (at most three): counts and sizes in a sentence.
std::string Fill(std::string_view format, std::initializer_list<long long> values);

// The plural form of a count in a language, as an index into that language's forms: English
// and most European languages have two (one, other), Polish, Russian and Ukrainian three (one,
// few, many), Arabic six (zero, one, two, few, many, other), Chinese, Japanese, Korean,
// Indonesian and Vietnamese one.
int PluralForm(std::string_view locale, long long n);

// A count in a sentence: the catalogue's text for the English key holds the language's forms
// separated by "|" ("%d item|%d items"); the form for n, filled with n. A text with fewer forms
// uses its last one.
std::string Plural(const T& t, std::string_view english, long long n);

// A list in the language's words: the items joined by its list separator (", " in English,
// "، " in Arabic, "、" in Chinese and Japanese), and its final stop for a sentence ("." or "。").
std::string JoinList(const T& t, std::span<const std::string> items);
std::string_view FinalStop(const T& t);

// Whether the language is written right to left.
bool RightToLeft(std::string_view locale);

// A name, address, size or number set into a sentence, in a right-to-left language, so that it
// keeps its own direction and does not swap places with the words around it: the text between
// marks of its own direction (that of its first letter; left to right without one), and those
// between right-to-left marks. (The isolate marks U+2066..U+2069 are not honoured on every path
// Qt draws text by, so plain direction marks are used.) In a left-to-right language the text is
// returned as it is.
std::string Isolate(std::string_view locale, std::string_view text);

// The interface's language, and the few texts of the background service's pages that are
// built from values or chosen by a state; every other text is looked up with T.S.
struct UI {
  struct T T;

  // Texts with values or a choice of text.
  std::string AgentStartFailed(std::string_view reason) const;
  std::string AgentStartFailedBanner(std::string_view reason) const;
  std::string PermissionRequestFailed(std::string_view reason) const;
  std::string RequestingPermission(std::string_view name) const;
  std::string DeviceInfo(std::string_view name, std::string_view id) const;
  std::string HealthVersion(std::string_view version) const;
  std::string HealthSecurityBlocked(std::string_view code) const;
  std::string HealthLastAction(std::string_view action, std::string_view when) const;
  std::string_view HealthAgentState(std::string_view state, std::string_view detail) const;
  std::string_view HealthRelayState(std::string_view state, std::string_view detail) const;

  // Texts that name the product's web site or support address.
  std::string DiagnosticCopied() const;
  std::string_view UninstallMessage() const;
};

}  // namespace i18n
