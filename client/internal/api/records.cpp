/*
 * Turns JSON documents into API records, builds the body of an input event and formats error
 * texts. Each decoder binds a JsonFields reader to one document, pairs member names with the
 * fields they fill, and returns the error that reader collected, so a chain needs no check after
 * each member. Errors from a nested object or array are fed into the outer reader with Keep, which
 * leaves the caller a single result. Fields are passed by reference into the caller's record, so
 * check the error before using the record.
 */
#include "client/internal/api/records.h"

namespace api {

base::Error decodeLogin(const base::Json& doc, LoginResponse& out) {
  base::JsonFields f(doc);
  f.String("token", out.Token);
  // A missing or null user is skipped and leaves out.User as the caller passed it; anything else
  // goes to a second reader, which judges its type.
  if (const base::Json* user = f.Get("user"); user && !user->is_null()) {
    base::JsonFields u(*user);
    u.String("name", out.User.Name).String("email", out.User.Email);
    // Only f.err() is returned, so without this a wrong type inside user would go unnoticed.
    f.Keep(u.err());
  }
  return f.err();
}

base::Error decodeLinkDevice(const base::Json& doc, LinkDevice& out) {
  base::JsonFields f(doc);
  f.String("name", out.Name).String("platform", out.Platform).Bool("near", out.Near);
  return f.err();
}

base::Error decodeEnrollment(const base::Json& doc, DeviceEnrollment& out) {
  base::JsonFields f(doc);
  f.String("relay_url", out.RelayURL)
      .String("connection_code", out.ConnectionCode)
      .String("connection_code_display", out.ConnectionCodeDisplay)
      .String("message", out.Message);
  return f.err();
}

base::Error decodeRemoteDevice(const base::Json& doc, RemoteDevice& out) {
  base::JsonFields f(doc);
  f.String("device_id", out.DeviceID)
      .String("device_name", out.DeviceName)
      .String("zeduvor_id", out.ZeduvorID)
      .String("connection_code", out.ConnectionCode)
      .String("connection_code_display", out.ConnectionCodeDisplay)
      .String("platform", out.Platform)
      .Bool("online", out.Online)
      .String("last_frame", out.LastFrame);
  return f.err();
}

base::Error decodeLookup(const base::Json& doc, api::RemoteLookup& out) {
  base::JsonFields f(doc);
  f.String("device_id", out.DeviceID)
      .String("device_name", out.DeviceName)
      .String("connection_code", out.ConnectionCode)
      .String("connection_code_display", out.ConnectionCodeDisplay)
      .String("platform", out.Platform)
      .Bool("online", out.Online);
  return f.err();
}

// The picture stays in its base64 text form; decoding it is left to the caller.
base::Error decodeScreenFrame(const base::Json& doc, ScreenFrame& out) {
  base::JsonFields f(doc);
  f.String("frame_id", out.FrameID)
      .String("device_id", out.DeviceID)
      .String("device_name", out.DeviceName)
      .String("frame_b64", out.FrameB64)
      .String("last_frame", out.LastFrame)
      .Bool("online", out.Online);
  return f.err();
}

base::Error decodeShell(const base::Json& doc, ShellResult& out) {
  base::JsonFields f(doc);
  f.Bool("ok", out.OK)
      .String("command", out.Command)
      .String("output", out.Output)
      .String("error", out.Error);
  return f.err();
}

base::Error decodeFileEntry(const base::Json& doc, FileEntry& out) {
  base::JsonFields f(doc);
  f.String("name", out.Name)
      .String("path", out.Path)
      .Bool("dir", out.Dir)
      .Int("size", out.Size)
      .String("mtime", out.Mtime);
  return f.err();
}

base::Error decodeFileList(const base::Json& doc, FileListResult& out) {
  base::JsonFields f(doc);
  f.Bool("ok", out.OK);
  // Null needs no test here, unlike user in decodeLogin, because decodeList turns it into an empty
  // list. A missing member leaves out.Entries untouched.
  if (const base::Json* entries = f.Get("entries"); entries) {
    // A bad entry does not stop decodeList: it remembers the first error and still adds one record
    // per array item, so Entries can be filled although an error is returned.
    f.Keep(decodeList(*entries, out.Entries, decodeFileEntry));
  }
  f.String("path", out.Path).String("error", out.Error);
  return f.err();
}

// The content stays base64 text, and its length is not compared with total_size.
base::Error decodeFileRead(const base::Json& doc, FileReadResult& out) {
  base::JsonFields f(doc);
  f.Bool("ok", out.OK)
      .String("content_b64", out.ContentB64)
      .Int("total_size", out.TotalSize)
      .String("path", out.Path)
      .String("error", out.Error);
  return f.err();
}

base::Error decodePair(const base::Json& doc, DevicePair& out) {
  base::JsonFields f(doc);
  f.Int("id", out.ID)
      .String("operator_device_id", out.OperatorDeviceID)
      .String("target_device_id", out.TargetDeviceID)
      .String("pair_label", out.PairLabel)
      .String("ssh_alias", out.SSHAlias)
      .String("target_name", out.TargetName)
      .String("connection_code", out.ConnectionCode)
      .String("connection_code_display", out.ConnectionCodeDisplay)
      .String("platform", out.Platform);
  return f.err();
}

base::Error decodeSSHConfig(const base::Json& doc, IdeSSHConfig& out) {
  base::JsonFields f(doc);
  f.String("device_id", out.DeviceID)
      .String("device_name", out.DeviceName)
      .String("connection_code_display", out.ConnectionCodeDisplay)
      .String("ssh_alias", out.SSHAlias)
      .String("ssh_config", out.SSHConfig)
      .String("vscode_command", out.VSCodeCommand)
      .String("cursor_command", out.CursorCommand)
      .String("file_api", out.FileAPI)
      .String("shell_api", out.ShellAPI)
      .String("note", out.Note);
  return f.err();
}

base::Error decodeWorkspace(const base::Json& doc, IdeWorkspace& out) {
  base::JsonFields f(doc);
  f.String("device_id", out.DeviceID)
      .String("workspace_root", out.WorkspaceRoot)
      .Strings("recommended_extensions", out.RecommendedExtensions)
      .Strings("workflow", out.Workflow);
  return f.err();
}

base::Error decodeTicket(const base::Json& doc, PtyTicket& out) {
  base::JsonFields f(doc);
  f.String("device_id", out.DeviceID).String("ws_url", out.WsURL).Int("ttl", out.TTL);
  return f.err();
}

// A document without the key is no error, so a caller that needs the value must test the string
// itself, as RemoteLookup does with the message.
base::Error decodeStringField(const base::Json& doc, std::string_view key, std::string& out) {
  base::JsonFields f(doc);
  f.String(key, out);
  return f.err();
}

// Action, x and y are written even when empty or zero, since 0 is a real coordinate: an event at
// the top left corner still carries x 0 and y 0.
base::Json encodeInputEvent(const InputEvent& e) {
  base::Json j = base::Json::object();
  base::PutString(j, "action", e.Action);
  base::PutInt(j, "x", e.X);
  base::PutInt(j, "y", e.Y);
  // From here on zero or empty values are left out, so an event without scrolling, button, key,
  // text or modifiers has just three members.
  base::PutInt(j, "dx", e.DX, /*omitEmpty=*/true);
  base::PutInt(j, "dy", e.DY, /*omitEmpty=*/true);
  base::PutString(j, "button", e.Button, true);
  base::PutString(j, "key", e.Key, true);
  base::PutString(j, "text", e.Text, true);
  base::PutStrings(j, "modifiers", e.Modifiers, true);
  return j;
}

std::string dump(const base::Json& v) { return base::DumpJson(v); }

}  // namespace api

#include <cstdarg>
#include <cstdio>

namespace api {

// Formats in two passes, the first only to measure. For "lookup failed (%d)" with 500 the first
// pass returns 19, so the string gets 19 characters and the second pass may write 20 bytes.
base::Error errorf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  va_list ap2;
  // The measuring call uses up ap, so the second pass needs its own copy, taken beforehand.
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  // A formatting failure returns a negative count and ends up as an empty error text.
  std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The extra byte is for the terminator, which falls on the one std::string already keeps after
  // its characters.
  std::vsnprintf(s.data(), s.size() + 1, format, ap2);
  va_end(ap2);
  return base::NewError(std::move(s));
}

}  // namespace api
