// Reading answers into records and writing request bodies.
//
// Answers are read by member name (an exact match preferred, letter case otherwise ignored);
// unknown members are ignored, missing ones and JSON null leave the field empty. A member of
// the wrong type is an error, as is a document that is neither an object nor null.
#pragma once

#include <string_view>

#include "client/internal/api/api.h"

namespace api {

// Parses text and decodes it with f; the first error wins.
template <class T, class F>
base::Error decodeText(std::string_view text, T& out, F f) {
  auto [doc, err] = base::ParseJson(text);
  if (err) return err;
  return f(doc, out);
}

base::Error decodeLogin(const base::Json& doc, LoginResponse& out);
base::Error decodeLinkDevice(const base::Json& doc, LinkDevice& out);
base::Error decodeEnrollment(const base::Json& doc, DeviceEnrollment& out);
base::Error decodeRemoteDevice(const base::Json& doc, RemoteDevice& out);
base::Error decodeLookup(const base::Json& doc, api::RemoteLookup& out);
base::Error decodeScreenFrame(const base::Json& doc, ScreenFrame& out);
base::Error decodeShell(const base::Json& doc, ShellResult& out);
base::Error decodeFileEntry(const base::Json& doc, FileEntry& out);
base::Error decodeFileList(const base::Json& doc, FileListResult& out);
base::Error decodeFileRead(const base::Json& doc, FileReadResult& out);
base::Error decodePair(const base::Json& doc, DevicePair& out);
base::Error decodeSSHConfig(const base::Json& doc, IdeSSHConfig& out);
base::Error decodeWorkspace(const base::Json& doc, IdeWorkspace& out);
base::Error decodeTicket(const base::Json& doc, PtyTicket& out);

// A JSON array of records; null gives an empty list.
template <class T, class F>
base::Error decodeList(const base::Json& doc, std::vector<T>& out, F f) {
  if (doc.is_null()) {
    out.clear();
    return {};
  }
  if (!doc.is_array()) {
    return base::JsonTypeError(base::JsonTypeName(doc), "", "an array");
  }
  out.clear();
  base::Error first;
  for (const auto& item : doc) {
    T rec;
    if (auto err = f(item, rec); err && !first) first = err;
    out.push_back(std::move(rec));
  }
  return first;
}

// The members of one flat text record: {"message": ...} and the like.
base::Error decodeStringField(const base::Json& doc, std::string_view key, std::string& out);

base::Json encodeInputEvent(const InputEvent& e);

// Compact JSON with HTML escaping, as the service expects it.
std::string dump(const base::Json& v);

}  // namespace api

namespace api {

// An error whose text is the printf-style format filled in.
base::Error errorf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace api
