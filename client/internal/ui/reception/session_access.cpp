/*
 * Settles which services a remote control session may use on this computer and keeps a short list
 * of notes about what the other side did. The access tests built for a session look the
 * preferences up again on each call, while the note title and the texts for the user are composed
 * from the values at that moment. File and tool events are passed to the main thread before they
 * reach the notes. In a sandbox, file transfer and terminal access are left out of the services,
 * the texts and the settings alike.
 */
#include "client/internal/ui/reception/session_access.h"

#include <QCheckBox>
#include <QLabel>

#include "agent/attended/extras/clipboard.h"
#include "agent/attended/extras/tool_records.h"
#include "agent/attended/live/sound_session.h"
#include "client/internal/desktoplog/desktoplog.h"
#include "client/internal/ui/files/files_window.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/app/state.h"
#include "client/internal/ui/look/widgets.h"
#include "platform/clipboard.h"
#include "platform/desktop_shell.h"

namespace ui {

namespace {

bool sandboxed() { return platform::SystemDesktopShell().Sandboxed(); }

// Matches ASCII white space only, whatever the locale, so no byte of a multi-byte UTF-8 character
// is taken for a blank.
bool blank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && blank(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && blank(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

// Every run of white space as one blank, none at either end.
std::string squeezed(std::string_view s) {
  std::string out;
  bool gap = false;
  for (char c : s) {
    if (blank(static_cast<unsigned char>(c))) {
      gap = true;
      continue;
    }
    // The blank is written only once a further visible character arrives, so trailing white space
    // adds nothing, and the empty test drops leading white space. For example, "  ls   -l "
    // becomes "ls -l".
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

// The first n code points of UTF-8 text, and whether it had more.
std::pair<std::string, bool> firstRunes(const std::string& s, size_t n) {
  size_t runes = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Continuation bytes (10xxxxxx) are not counted, so a cut always falls where a character
    // begins. With n = 2, "aéb" stops at byte 3 and gives "aé" and true; "aé" alone runs to the
    // end and gives false.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (runes == n) return {s.substr(0, i), true};
    ++runes;
  }
  return {s, false};
}

// A preference read by an access test (on an engine task).
std::function<bool()> reads(appState& s, const char* name, bool when) {
  // The test keeps this raw pointer and the name pointer, so both the preferences and the key text
  // must outlive it. The argument when is the stored value that grants access: false for the "no"
  // keys, true for allowTools.
  kit::Preferences* p = &s.app->Prefs();
  return [p, name, when] { return p->Bool(name) == when; };
}

}  // namespace

// ---- notes ----

std::string hostNotes::text() const {
  std::string out = title;
  for (const std::string& l : lines) out += "\n" + l;
  // With no title the text would start with a line break; trimming removes it.
  return trim(out);
}

void hostNotes::add(std::string line) {
  auto [head, more] = firstRunes(line, hostNoteRunes);
  // The ellipsis comes on top of the limit, so a shortened note has hostNoteRunes + 1 code points.
  if (more) line = head + "…";
  lines.insert(lines.begin(), std::move(line));
  // New notes go in at the front, so cutting the tail drops the oldest.
  if (lines.size() > hostNotesKept) lines.resize(hostNotesKept);
  if (show) show(text());
}

void hostNotes::file(const attended::FileNote& note) {
  std::string what;
  if (note.Action == "sent") {
    what = state->tr("Copied to the other computer");
  } else if (note.Action == "received") {
    what = state->tr("Received");
  } else if (note.Action == "created") {
    what = state->tr("Folder created");
  } else if (note.Action == "renamed") {
    what = state->tr("Renamed");
  } else if (note.Action == "removed") {
    what = state->tr("Moved to Trash");
  }
  // The name as the viewer chose it, with its control and direction characters written out.
  std::string line = what + ": " + attended::visibleLine(baseName(note.Path));
  // An empty file, or an event without a size, is listed by name alone.
  if (note.Size > 0) line += " (" + fileSize(note.Size, state->ui.T.Locale) + ")";
  add(std::move(line));
}

void hostNotes::tool(const attended::ToolNote& note) {
  // The log gets the kind of tool and its state, but not the command or the target in note.Text.
  desktoplog::Info("Remote " + note.Action + (note.Over ? " closed" : " opened"));
  if (note.Action == "terminal") {
    add(note.Over ? state->tr("Terminal closed") : state->tr("Terminal opened"));
    return;
  }
  // Terminals are noted at both ends; commands and ports only when they start.
  if (note.Over) return;
  if (note.Action == "command") {
    // A command may span several lines; squeezing keeps it to one line in the list.
    add(state->tr("Command: ") + squeezed(note.Text));
  } else if (note.Action == "port") {
    add(state->tr("Zeduvored to: ") + note.Text);
  }
}

// ---- the shared session's services ----

sharedAccess sharedExtras(appState& s, bool viewOnly) {
  sharedAccess out;
  out.notes = std::make_shared<hostNotes>();
  out.notes->state = &s;
  // A view only session still gets its notes object, but no services and no title.
  if (viewOnly) return out;
  kit::Preferences& p = s.app->Prefs();

  auto clip = std::make_shared<attended::ClipboardAccess>();
  if (s.nativeWindow) clip->Board = platform::NewSystemClipboard();
  clip->Allowed = reads(s, key::noClipboard, false);
  out.extras.Clipboard = clip;

  auto sound = std::make_shared<attended::SoundAccess>();
  sound->Allowed = reads(s, key::noSound, false);
  out.extras.Sound = sound;

  // The callbacks hold the notes weakly, so they don't keep them alive; an event that arrives
  // after the notes are gone is dropped. The lock is taken inside the main thread task, and the
  // event is captured by value because that task may run after the callback has returned.
  std::weak_ptr<hostNotes> w = out.notes;
  if (!sandboxed()) {
    auto files = std::make_shared<attended::FileAccess>();
    files->Allowed = reads(s, key::noFiles, false);
    files->Note = [w](const attended::FileNote& n) {
      kit::DoOnMain([w, n] {
        if (auto notes = w.lock()) notes->file(n);
      });
    };
    out.extras.Files = files;
    auto tools = std::make_shared<attended::ToolAccess>();
    tools->Allowed = reads(s, key::allowTools, true);
    tools->Note = [w](const attended::ToolNote& n) {
      kit::DoOnMain([w, n] {
        if (auto notes = w.lock()) notes->tool(n);
      });
    };
    out.extras.Tools = tools;
  }

  // The title is a snapshot: a preference changed during the session alters what the access tests
  // answer, but not this list. Testing the pointers keeps out services that the sandbox ruled out,
  // even if their preference is on.
  std::vector<std::string> items;
  if (out.extras.Files && !p.Bool(key::noFiles)) items.push_back(s.tr("file transfer"));
  if (!p.Bool(key::noClipboard)) items.push_back(s.tr("shared clipboard"));
  if (!p.Bool(key::noSound)) items.push_back(s.tr("sound"));
  if (out.extras.Tools && p.Bool(key::allowTools)) items.push_back(s.tr("terminal"));
  if (!items.empty()) {
    out.notes->title =
        s.tr("Allowed: ") + i18n::JoinList(s.ui.T, items) + std::string(i18n::FinalStop(s.ui.T));
  }
  return out;
}

// ---- texts and fields ----

std::string soundText(appState& s) {
  if (s.app->Prefs().Bool(key::noSound)) return "";
  // Starts with a blank because it is appended to a finished sentence.
  return s.tr(" The caller also hears what this computer plays.");
}

std::string allowedText(appState& s) {
  kit::Preferences& p = s.app->Prefs();
  std::string base =
      s.tr("The caller will see all your displays and control your keyboard and mouse.");
  // Files and terminal are not offered here, so their preferences are not consulted and only the
  // sound sentence can follow.
  if (sandboxed()) return base + soundText(s);
  std::string text =
      p.Bool(key::noFiles)
          ? base
          : s.tr(
                "The caller will see all your displays, control your keyboard and mouse, and "
                "can open, copy, change and delete your files.");
  if (p.Bool(key::allowTools))
    text += s.tr(
        " Terminal access is on: the caller can run commands and reach network services "
        "from this computer.");
  return text + soundText(s);
}

QWidget* extraFields(appState& s) {
  struct group {
    const char* label;
    const char* key;
    // True where the key stores a refusal while the label states a permission, so the tick and the
    // stored value are opposites.
    bool inverted;
    std::string text;
  };
  std::vector<group> groups;
  bool box = sandboxed();
  if (!box) {
    groups.push_back(
        {"Allow file transfer", key::noFiles, true,
         s.tr("During remote control the other person can open, copy, change and delete the "
              "files of the account that is signed in. View only gives no access to files.")});
  }
  groups.push_back(
      {"Share the clipboard", key::noClipboard, true,
       s.tr("During remote control text and pictures that you copy on one computer can be "
            "pasted on the other one. Entries of password managers stay here.")});
  groups.push_back({"Share the sound", key::noSound, true,
                    s.tr("During remote control the other person hears what this computer "
                         "plays. The microphone is never used.")});
  if (!box) {
    groups.push_back(
        {"Allow terminal and network services", key::allowTools, false,
         s.tr("During remote control the other person can run commands with the rights of the "
              "account that is signed in, and can reach services such as SSH, Remote Desktop or "
              "a database through this computer. Switch it on only for computers that you "
              "manage yourself.")});
  }
  std::vector<QWidget*> items;
  for (const group& g : groups) {
    QCheckBox* c = desktopToggle(s, s.tr(g.label), g.key, g.inverted, false);
    // Named after the preference key, not the label, so the name is the same in each language.
    c->setObjectName(QString("extra-") + g.key);
    QLabel* about = kit::Label(g.text, {.importance = kit::Importance::Low, .wrap = true});
    items.push_back(kit::VBox({static_cast<QWidget*>(c), about, separator()}));
  }
  QWidget* all = kit::VBox(items);
  all->setObjectName("extraFields");
  return all;
}


}  // namespace ui
