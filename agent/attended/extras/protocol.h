// The extra-stream protocol: every optional service of a session runs on a bidirectional QUIC
// stream of the session's connection that the viewer opens. The stream begins with one JSON
// request (fileAsk); the host answers with one or more JSON answers (fileAnswer) and, where the
// service says so, raw file bytes or record frames. A stream ends gracefully or by a reset
// whose code carries one of ten problems, so a failure reaches the other side even when no
// answer can be written any more.
//
// Requests and answers are packet frames of at most 1 MiB holding one JSON object; keys that
// hold their empty value are left out, readers ignore keys they do not know, and byte arrays
// travel as padded standard base64.
//
// Stream codes: 0 the reader is done (graceful end only), 1 cancelled, 2 a forwarded TCP
// connection failed, 16 to 25 the problems in the order of streamProblems.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/attended/framing.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json.h"
#include "base/result.h"

namespace quic {
class Connection;
class Stream;
}  // namespace quic

namespace attended {

// The ten problems of the file and tool services.
inline const base::Error ErrFilesOff = base::NewError("file access is off");
inline const base::Error ErrNoAccess = base::NewError("no access to this file or folder");
inline const base::Error ErrNotFound = base::NewError("file or folder not found");
inline const base::Error ErrExists = base::NewError("a file with this name exists");
inline const base::Error ErrChanged = base::NewError("the file changed during the transfer");
inline const base::Error ErrNoSpace = base::NewError("not enough free space");
inline const base::Error ErrBadName = base::NewError("this name cannot be used");
inline const base::Error ErrFailed = base::NewError("the file could not be read or written");
inline const base::Error ErrToolsOff = base::NewError("terminal access is off");
inline const base::Error ErrNoService = base::NewError("nothing answers at this address");

// Returned by every viewer-side service request once its session or connection is gone.
inline const base::Error ErrSessionEnded = base::NewError("session ended");

// Stream error codes beside the problems' 16 to 25.
inline constexpr uint64_t streamDone = 0;
inline constexpr uint64_t streamCancelled = 1;
inline constexpr uint64_t streamPortFailed = 2;
inline constexpr uint64_t firstProblemCode = 16;

// The problems in table order (a problem's stream code is 16 plus its index), and the word of
// each problem on the wire.
const std::array<base::Error, 10>& streamProblems();
// The problem of a word; nullopt for a word that is not one.
std::optional<base::Error> problemOfWord(std::string_view word);
// The word of a problem (the error itself, not a wrapping one); "" for other errors.
std::string_view problemWord(const base::Error& problem);

// An entry read from a peer is refused (ErrInvalidDesktopData) when its path has more than
// maxEntryComponents components or its name or any component is longer than maxEntryName
// bytes: nothing this computer would create or list is ever that deep or that long.
inline constexpr size_t maxEntryComponents = 128;
inline constexpr size_t maxEntryName = 255;

// One file or folder on the wire and in the interface.
struct Entry {
  std::string Name;               // the item's own name
  std::vector<std::string> Path;  // in a walk: the components below the top, ending in Name
  bool Dir = false;               // a folder (for a link: its target is one)
  int64_t Size = 0;               // bytes of a file (of a link's target); 0 for folders
  int64_t Modified = 0;           // Unix milliseconds
  bool Link = false;              // a symbolic link; the other fields describe its target
  bool Hidden = false;            // the name begins with "."
  bool Program = false;           // a file with an execute bit
  bool operator==(const Entry&) const = default;
};

// A starting place for browsing: "home", "desktop", "documents", "downloads", "pictures",
// "movies", "music" or "drive".
struct Place {
  std::string Kind;
  std::string Path;
  bool operator==(const Place&) const = default;
};

// The request that opens every extra stream.
struct fileAsk {
  std::string op{};
  std::string path{};
  std::vector<std::string> rel{};
  std::string name{};
  std::string mode{};
  int64_t size = 0;
  int64_t modified = 0;
  bool program = false;
  int64_t offset = 0;
  base::Bytes sum{};
  int64_t cols = 0, rows = 0;
  std::string line{};
  std::string address{};
};

// Every answer on an extra stream; the empty answer is "{}".
struct fileAnswer {
  std::string error;
  std::string path;
  std::string parent;
  std::vector<Entry> entries;
  bool more = false;
  std::vector<Place> places;
  std::optional<Entry> found;
  int64_t offset = 0;
  base::Bytes sum;
  std::optional<Entry> file;
};

base::Json entryJson(const Entry& e);
base::Error readEntry(const base::Json& j, Entry& out);
base::Json askJson(const fileAsk& a);
base::Error readAsk(const base::Json& j, fileAsk& out);
base::Json answerJson(const fileAnswer& a);
base::Error readAnswer(const base::Json& j, fileAnswer& out);

// Writes the value as one packet frame of at most 1 MiB; a value whose JSON is longer is
// refused with ErrInvalidDesktopData and nothing is written.
base::Error sayFile(base::Writer& w, const fileAsk& a);
base::Error sayFile(base::Writer& w, const fileAnswer& a);
// Reads one packet frame of at most 1 MiB and decodes it. Frame and read errors come back
// unchanged; JSON that does not decode into the record is ErrInvalidDesktopData.
base::Error hearFile(base::Reader& r, fileAsk& out);
base::Error hearFile(base::Reader& r, fileAnswer& out);
// Reads one answer. The answer comes back also beside an error; the error is the read or
// decode error, else the problem of a non-empty `error` word (ErrFailed for an unknown word).
base::Result<fileAnswer> hearAnswer(base::Reader& r);

// Any error as one of the ten problems; no error stays no error.
base::Error fileProblem(const base::Error& err);
// The word the interface logs and words texts by: "" for no error, "cancelled", "ended" for
// ErrSessionEnded, else the word of fileProblem.
std::string FileCode(const base::Error& err);
// The code a stream is reset with for an error: 1 for cancellation, else 16 + problem index.
uint64_t streamCode(const base::Error& err);
// The reading of a reset received from the peer: 16..25 the problem, 1 cancellation, any
// other code ErrFailed. Every other error (also one made locally) is returned unchanged.
base::Error streamProblem(const base::Error& err);
// Ends a stream by the result of its request: no error closes the sending side and stops
// reading with code 0; an error resets and stops reading, both with streamCode(err). Safe to
// call while another task blocks on the stream.
void endStream(quic::Stream& stream, const base::Error& err);

// A finished file action on the host, told to FileAccess::Note.
struct FileNote {
  std::string Action;  // "created", "renamed", "removed", "sent" or "received"
  std::string Path;    // the absolute host path of the item
  int64_t Size = 0;    // bytes for "sent" and "received", else 0
};

// The host's policy for the file service.
struct FileAccess {
  std::function<bool()> Allowed;              // asked before every request; none: allowed
  std::function<void(const FileNote&)> Note;  // told after each successful action
  // An upload that brings no bytes (nor its answers) for this long fails and its part file
  // is removed, so a viewer that stops sending holds neither the request nor the disk.
  base::Duration PutIdle = std::chrono::seconds(30);
};

// The policy records of the other services, defined with those services.
struct ToolAccess;
struct ClipboardAccess;
struct SoundAccess;
class Chat;
class filePacer;

// The services a host offers on the extra streams of one session; a null field is a service
// not offered.
struct Extras {
  std::shared_ptr<const FileAccess> Files;
  std::shared_ptr<const ToolAccess> Tools;
  std::shared_ptr<const ClipboardAccess> Clipboard;
  std::shared_ptr<const SoundAccess> Sound;
  std::shared_ptr<attended::Chat> Chat;

  // A copy in which the access test of every offered service (files, tools, clipboard,
  // sound) is joined with the session's predicate: false when the predicate is false, else
  // the service's own test (true without one). Chat is passed through unchanged.
  Extras within(const std::function<bool()>& predicate) const;

  // The dispatcher: hands one request to the service it names, or answers that the service
  // is not offered (dispatcher.cpp).
  base::Error serve(const base::Context& ctx, const std::shared_ptr<quic::Connection>& conn,
                    quic::Stream& stream, filePacer& pace, const fileAsk& ask) const;
};

}  // namespace attended
