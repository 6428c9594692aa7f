// The records of the extra streams, their JSON, and the messages that carry them.
#include "agent/attended/extras/protocol.h"

#include "base/context.h"

namespace attended {
namespace {

// One problem and its wire word. The error is held by address, so filling a row does not read the
// error object itself.
struct problemRow {
  const base::Error* err;
  std::string_view word;
};

// The problems in table order with their words.
const std::array<problemRow, 10>& problemRows() {
  // The order is part of the protocol: a row's index plus 16 is its stream reset code, so
  // ErrNotFound at index 2 travels as 18. A moved or inserted row changes the codes the peer
  // reads, and streamCode falls back to the literal index 7, which is ErrFailed here.
  static const std::array<problemRow, 10> rows = {{
      {&ErrFilesOff, "off"},
      {&ErrNoAccess, "denied"},
      {&ErrNotFound, "missing"},
      {&ErrExists, "exists"},
      {&ErrChanged, "changed"},
      {&ErrNoSpace, "space"},
      {&ErrBadName, "name"},
      {&ErrFailed, "failed"},
      {&ErrToolsOff, "tools"},
      {&ErrNoService, "service"},
  }};
  return rows;
}

// An empty list writes no key, matching the readers, which leave a field as it was when its key is
// absent.
void putStrings(base::Json& j, std::string_view key, const std::vector<std::string>& v) {
  if (!v.empty()) base::PutStrings(j, key, v);
}

// A missing or null key is no error and leaves out untouched, while a present array replaces its
// contents. A bad item stops the loop with the earlier items already in out, so the caller must
// discard the record on error, as hearJson does.
base::Error readEntries(const base::JsonFields& f, std::string_view key, std::vector<Entry>& out) {
  const base::Json* list = f.Get(key);
  if (!list || list->is_null()) return {};
  if (!list->is_array()) return ErrInvalidDesktopData;
  out.clear();
  out.reserve(list->size());
  for (const auto& item : *list) {
    Entry e;
    if (auto err = readEntry(item, e)) return err;
    out.push_back(std::move(e));
  }
  return {};
}

// Sets out only once the entry has decoded; a missing or null key leaves it as it was.
base::Error readOptionalEntry(const base::JsonFields& f, std::string_view key,
                              std::optional<Entry>& out) {
  const base::Json* v = f.Get(key);
  if (!v || v->is_null()) return {};
  Entry e;
  if (auto err = readEntry(*v, e)) return err;
  out = std::move(e);
  return {};
}

template <class T>
base::Error sayJson(base::Writer& w, const T& value) {
  std::string text = base::DumpJson(value);
  return send(w, {}, base::AsBytes(text), extraJSONLimit);
}

// Frame errors pass through unchanged, but parse errors, a top-level value that is not an object
// and every error from read become ErrInvalidDesktopData.
template <class T, class F>
base::Error hearJson(base::Reader& r, T& out, F read) {
  auto [body, err] = packet(r, extraJSONLimit);
  if (err) return err;
  auto [doc, perr] = base::ParseJson(base::AsString(body));
  if (perr || !doc.is_object()) return ErrInvalidDesktopData;
  // Decoding goes into a fresh value because the readers can fill some fields before they fail;
  // out changes only on success, and keys absent from the message keep their defaults.
  T v;
  if (read(doc, v)) return ErrInvalidDesktopData;
  out = std::move(v);
  return {};
}

}  // namespace

const std::array<base::Error, 10>& streamProblems() {
  // Built once, on the first call, by copying the errors in row order, so an index means the same
  // problem here and in problemRows.
  static const std::array<base::Error, 10> all = [] {
    std::array<base::Error, 10> a;
    for (size_t i = 0; i < a.size(); i++) a[i] = *problemRows()[i].err;
    return a;
  }();
  return all;
}

std::optional<base::Error> problemOfWord(std::string_view word) {
  for (const auto& row : problemRows()) {
    if (row.word == word) return *row.err;
  }
  return std::nullopt;
}

std::string_view problemWord(const base::Error& problem) {
  for (const auto& row : problemRows()) {
    // Same does not look through wrapping, so callers reduce an error with fileProblem first, as
    // FileCode does.
    if (problem.Same(*row.err)) return row.word;
  }
  return {};
}

// ---- JSON ----

base::Json entryJson(const Entry& e) {
  base::Json j = base::Json::object();
  // The name is written even when empty, unlike the fields below that pass true or go through
  // putStrings.
  base::PutString(j, "name", e.Name);
  putStrings(j, "path", e.Path);
  base::PutBool(j, "dir", e.Dir, true);
  base::PutInt(j, "size", e.Size, true);
  base::PutInt(j, "modified", e.Modified, true);
  base::PutBool(j, "link", e.Link, true);
  base::PutBool(j, "hidden", e.Hidden, true);
  base::PutBool(j, "program", e.Program, true);
  return j;
}

base::Error readEntry(const base::Json& j, Entry& out) {
  if (!j.is_object()) return ErrInvalidDesktopData;
  base::JsonFields f(j);
  // The bounds are checked on the parsed document, before any component is copied out.
  if (const base::Json* path = f.Get("path"); path && path->is_array()) {
    // Exactly 128 components pass and 129 are refused.
    if (path->size() > maxEntryComponents) return ErrInvalidDesktopData;
    for (const auto& c : *path) {
      // Counts bytes, not characters: 128 two-byte letters make 256 bytes and are refused. An
      // element that is not a string is skipped here and left to the Strings read below.
      if (c.is_string() && c.get_ref<const std::string&>().size() > maxEntryName) {
        return ErrInvalidDesktopData;
      }
    }
  }
  f.String("name", out.Name)
      .Strings("path", out.Path)
      .Bool("dir", out.Dir)
      .Int("size", out.Size)
      .Int("modified", out.Modified)
      .Bool("link", out.Link)
      .Bool("hidden", out.Hidden)
      .Bool("program", out.Program);
  // The chained reads report through f, so one check covers them all; out may be partly filled
  // when this fails.
  if (f.err() || out.Name.size() > maxEntryName) return ErrInvalidDesktopData;
  return {};
}

base::Json askJson(const fileAsk& a) {
  base::Json j = base::Json::object();
  // Only op is written unconditionally, so a request that needs nothing else is a single key.
  base::PutString(j, "op", a.op);
  base::PutString(j, "path", a.path, true);
  putStrings(j, "rel", a.rel);
  base::PutString(j, "name", a.name, true);
  base::PutString(j, "mode", a.mode, true);
  base::PutInt(j, "size", a.size, true);
  base::PutInt(j, "modified", a.modified, true);
  base::PutBool(j, "program", a.program, true);
  base::PutInt(j, "offset", a.offset, true);
  base::PutBytes(j, "sum", a.sum, true);
  base::PutInt(j, "cols", a.cols, true);
  base::PutInt(j, "rows", a.rows, true);
  base::PutString(j, "line", a.line, true);
  base::PutString(j, "address", a.address, true);
  return j;
}

base::Error readAsk(const base::Json& j, fileAsk& out) {
  if (!j.is_object()) return ErrInvalidDesktopData;
  base::JsonFields f(j);
  f.String("op", out.op)
      .String("path", out.path)
      .Strings("rel", out.rel)
      .String("name", out.name)
      .String("mode", out.mode)
      .Int("size", out.size)
      .Int("modified", out.modified)
      .Bool("program", out.program)
      .Int("offset", out.offset)
      .Bytes("sum", out.sum)
      .Int("cols", out.cols)
      .Int("rows", out.rows)
      .String("line", out.line)
      .String("address", out.address);
  return f.err() ? ErrInvalidDesktopData : base::Error();
}

base::Json answerJson(const fileAnswer& a) {
  base::Json j = base::Json::object();
  base::PutString(j, "error", a.error, true);
  base::PutString(j, "path", a.path, true);
  base::PutString(j, "parent", a.parent, true);
  if (!a.entries.empty()) {
    base::Json list = base::Json::array();
    for (const auto& e : a.entries) list.push_back(entryJson(e));
    j["entries"] = std::move(list);
  }
  base::PutBool(j, "more", a.more, true);
  if (!a.places.empty()) {
    base::Json list = base::Json::array();
    for (const auto& p : a.places) {
      base::Json pj = base::Json::object();
      base::PutString(pj, "kind", p.Kind);
      base::PutString(pj, "path", p.Path);
      list.push_back(std::move(pj));
    }
    j["places"] = std::move(list);
  }
  // The key's presence carries the optional: an engaged entry is written even if all its fields
  // are defaults, and readAnswer leaves found empty when the key is absent.
  if (a.found) j["found"] = entryJson(*a.found);
  base::PutInt(j, "offset", a.offset, true);
  base::PutBytes(j, "sum", a.sum, true);
  if (a.file) j["file"] = entryJson(*a.file);
  return j;
}

base::Error readAnswer(const base::Json& j, fileAnswer& out) {
  if (!j.is_object()) return ErrInvalidDesktopData;
  base::JsonFields f(j);
  f.String("error", out.error)
      .String("path", out.path)
      .String("parent", out.parent)
      .Bool("more", out.more)
      .Int("offset", out.offset)
      .Bytes("sum", out.sum);
  // Keep hands each nested result to f, so a bad entry surfaces in the f.err() check at the end;
  // the later fields are still read meanwhile.
  f.Keep(readEntries(f, "entries", out.entries));
  f.Keep(readOptionalEntry(f, "found", out.found));
  f.Keep(readOptionalEntry(f, "file", out.file));
  if (const base::Json* places = f.Get("places"); places && !places->is_null()) {
    if (!places->is_array()) return ErrInvalidDesktopData;
    // Cleared first, so a reused record does not mix old places with those of this message.
    out.places.clear();
    for (const auto& p : *places) {
      if (!p.is_object()) return ErrInvalidDesktopData;
      Place pl;
      base::JsonFields pf(p);
      pf.String("kind", pl.Kind).String("path", pl.Path);
      if (pf.err()) return ErrInvalidDesktopData;
      out.places.push_back(std::move(pl));
    }
  }
  return f.err() ? ErrInvalidDesktopData : base::Error();
}

// ---- Messages ----

base::Error sayFile(base::Writer& w, const fileAsk& a) { return sayJson(w, askJson(a)); }
base::Error sayFile(base::Writer& w, const fileAnswer& a) { return sayJson(w, answerJson(a)); }

base::Error hearFile(base::Reader& r, fileAsk& out) {
  return hearJson(r, out, [](const base::Json& j, fileAsk& v) { return readAsk(j, v); });
}

base::Error hearFile(base::Reader& r, fileAnswer& out) {
  return hearJson(r, out, [](const base::Json& j, fileAnswer& v) { return readAnswer(j, v); });
}

// On a read or decode error the returned answer is still the default one, since hearFile fills it
// only on success. With an error word the whole answer comes back beside the problem:
// {"error":"exists","found":{"name":"a"}} gives ErrExists with found set, so a caller can still
// inspect the entry in the way.
base::Result<fileAnswer> hearAnswer(base::Reader& r) {
  fileAnswer a;
  if (auto err = hearFile(r, a)) return {std::move(a), err};
  if (a.error.empty()) return a;
  // Looked up before the answer is moved into the result, because the word lives in a.error. A
  // word outside the table, such as "busy", becomes ErrFailed rather than passing as success.
  auto p = problemOfWord(a.error);
  base::Error err = p ? *p : ErrFailed;
  return {std::move(a), err};
}

}  // namespace attended
