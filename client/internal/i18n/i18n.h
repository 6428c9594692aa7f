// Interface texts.
//
// Every text the interface shows is written as a pair: the English text and a Turkish text. The
// English text is also the key of an embedded catalogue that holds the same text in 18 languages.
// T::S looks a pair up in one language: the catalogue's entry for the English text, else the
// Turkish text when the language is exactly "tr", else the English text. Lookups never fail.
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

  // The text in this language. The result points into the catalogue or into one of the two
  // arguments, so it lives as long as they do (string literals: for ever).
  std::string_view S(std::string_view english, std::string_view turkish) const;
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
std::string Plural(const T& t, std::string_view english, std::string_view turkish, long long n);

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

// One named accessor per text of the interface's fixed vocabulary, each looked up by the rule
// of T::S.
struct UI {
  struct T T;

  // Texts without a Turkish text.
  std::string_view AppTitle() const;
  std::string_view ShellPlaceholder() const;
  std::string_view FilePathPH() const;
  std::string_view ZeduvorionIDPH() const;

  // Texts with values or a choice of text.
  std::string Welcome(std::string_view name) const;
  std::string AgentStartFailed(std::string_view reason) const;
  std::string AgentStartFailedBanner(std::string_view reason) const;
  std::string PermissionRequestFailed(std::string_view reason) const;
  std::string RequestingPermission(std::string_view name) const;
  std::string PermissionRow(std::string_view name, bool granted) const;
  std::string DeviceInfo(std::string_view name, std::string_view id) const;
  std::string ServiceStoppedBanner(std::string_view first, std::string_view second) const;
  std::string HealthVersion(std::string_view version) const;
  std::string HealthSecurityBlocked(std::string_view code) const;
  std::string HealthLastAction(std::string_view action, std::string_view when) const;
  std::string HealthLastError(std::string_view message, std::string_view detail) const;
  std::string DevicesOnline(int online, int total) const;
  std::string_view HealthAgentState(std::string_view state, std::string_view detail) const;
  std::string_view HealthRelayState(std::string_view state, std::string_view detail) const;
  std::string_view ListFiles() const;
  std::string_view ReadFile() const;

  // Texts that name the product's web site or support address.
  std::string AgentNotRunningHint() const;
  std::string AgentStartFailedHint() const;
  std::string DiagnosticCopied() const;
  std::string_view UninstallMessage() const;

  // Fixed texts.
  std::string_view LoadingStatus() const;
  std::string_view SignInSubtitle() const;
  std::string_view SignUpSubtitle() const;
  std::string_view Name() const;
  std::string_view Email() const;
  std::string_view Password() const;
  std::string_view SignIn() const;
  std::string_view SignUp() const;
  std::string_view SignUpLink() const;
  std::string_view SignInLink() const;
  std::string_view SignOut() const;
  std::string_view Refresh() const;
  std::string_view AgentRunning() const;
  std::string_view AgentManual() const;
  std::string_view OpenConsole() const;
  std::string_view EnterCredentials() const;
  std::string_view SigningIn() const;
  std::string_view SigningUp() const;
  std::string_view ActivatingAccount() const;
  std::string_view ActivationFailed() const;
  std::string_view TryAgain() const;
  std::string_view EnterName() const;
  std::string_view PasswordMinHint() const;
  std::string_view QuickZeduvor() const;
  std::string_view RemoteFleet() const;
  std::string_view ThisDevice() const;
  std::string_view LoadingDevices() const;
  std::string_view NoDevices() const;
  std::string_view SelectDevice() const;
  std::string_view FindingDevice() const;
  std::string_view ZeduvorionFailed() const;
  std::string_view RemoteScreen() const;
  std::string_view RemoteScreenSub() const;
  std::string_view WaitingScreen() const;
  std::string_view ControlRemoteScreen() const;
  std::string_view RemoteInputBusy() const;
  std::string_view RemoteInputFailed() const;
  std::string_view RetryingScreen() const;
  std::string_view ScreenSessionEnded() const;
  std::string_view ScreenUnavailable() const;
  std::string_view RemoteTerminal() const;
  std::string_view RemoteTerminalSub() const;
  std::string_view ShellOutput() const;
  std::string_view RunCommand() const;
  std::string_view RunningCommand() const;
  std::string_view CommandOK() const;
  std::string_view CommandFailed() const;
  std::string_view RemoteFiles() const;
  std::string_view RemoteFilesSub() const;
  std::string_view FileOutput() const;
  std::string_view FileListFailed() const;
  std::string_view FileReadFailed() const;
  std::string_view EmptyFolder() const;
  std::string_view RemoteClick() const;
  std::string_view RemoteClickSub() const;
  std::string_view ClickAt() const;
  std::string_view YourZeduvorionID() const;
  std::string_view ZeduvorByID() const;
  std::string_view ZeduvorByIDSub() const;
  std::string_view Zeduvor() const;
  std::string_view ZeduvorionIDPending() const;
  std::string_view RemoteOffline() const;
  std::string_view UninstallTitle() const;
  std::string_view HoldLogoHint() const;
  std::string_view PermissionsTitle() const;
  std::string_view PermissionsSub() const;
  std::string_view PermissionsAllOK() const;
  std::string_view PermissionsMissing() const;
  std::string_view OpenSettings() const;
  std::string_view RequestPermission() const;
  std::string_view PermissionRequestHint() const;
  std::string_view StartAgent() const;
  std::string_view RefreshPermissions() const;
  std::string_view PermissionsCardTitle() const;
  std::string_view PermissionsCardSub() const;
  std::string_view StartingAgent() const;
  std::string_view StartingAgentDetail() const;
  std::string_view AgentStartedOK() const;
  std::string_view AgentStartedButNotReady() const;
  std::string_view AgentStartFailedDialogTitle() const;
  std::string_view OK() const;
  std::string_view StartBackgroundService() const;
  std::string_view SignInFirstForAgent() const;
  std::string_view AgentConfigMissingHint() const;
  std::string_view Cancel() const;
  std::string_view CheckingPermissions() const;
  std::string_view RestartApp() const;
  std::string_view RestartAppHint() const;
  std::string_view IdeBridgeTitle() const;
  std::string_view IdeBridgeSub() const;
  std::string_view IdeSelectRemote() const;
  std::string_view IdePairDevice() const;
  std::string_view IdeShowSSH() const;
  std::string_view IdeCopySSH() const;
  std::string_view IdeOpenVSCode() const;
  std::string_view IdeOpenCursor() const;
  std::string_view IdePairsTitle() const;
  std::string_view IdePairsLoading() const;
  std::string_view IdeNoPairs() const;
  std::string_view IdeSelectDevice() const;
  std::string_view IdePairSaved() const;
  std::string_view IdeCopied() const;
  std::string_view IdeLoading() const;
  std::string_view IdeTab() const;
  std::string_view StatusTab() const;
  std::string_view StatusTabTitle() const;
  std::string_view StatusTabSub() const;
  std::string_view StatusTabCardSub() const;
  std::string_view HealthLastErrorTitle() const;
  std::string_view HealthNoErrors() const;
  std::string_view HealthAllOK() const;
  std::string_view HealthAgentRunningRelayPending() const;
  std::string_view HealthActionRequired() const;
  std::string_view HealthLastActionTitle() const;
  std::string_view HealthServiceDetailTitle() const;
  std::string_view HealthServiceDetailNA() const;
  std::string_view CopyDiagnosticReport() const;
  std::string_view OpenStatusTab() const;
};

}  // namespace i18n
