// Encoding and decoding of the two settings records.
#include "base/json.h"
#include "client/internal/config/config.h"

namespace config {

namespace {

// Both encoders use these options, so the two records share one layout and end without a line
// break.
base::DumpOptions fileFormat() {
  base::DumpOptions o;
  o.indent = 2;
  o.html_escape = true;
  o.trailing_newline = false;
  return o;
}

// A missing key and an explicit null both succeed and leave out untouched. A value of another
// type, or a non-text member, gives a type error that names the key.
base::Error readStringMap(const base::Json& obj, std::string_view key,
                          std::map<std::string, std::string>& out) {
  const base::Json* v = base::Field(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_object()) {
    return base::JsonTypeError(base::JsonTypeName(*v), key, "an object of texts");
  }
  // Members are gathered in m and moved to out only at the end. With {"a":"1","b":2} the first is
  // gathered, the second fails, and out still holds what it had before.
  std::map<std::string, std::string> m;
  for (auto& [k, value] : v->items()) {
    if (!value.is_string()) {
      return base::JsonTypeError(base::JsonTypeName(value), key, "text");
    }
    m[k] = value.get<std::string>();
  }
  out = std::move(m);
  return {};
}

}  // namespace

// The keys written here must match those DecodeDesktop reads, or a saved value is lost on the next
// load. Note that ZeduvorionCode is stored as "connection_code".
std::string EncodeDesktop(const Desktop& d) {
  base::Json j = base::Json::object();
  base::PutString(j, "email", d.Email);
  base::PutString(j, "token", d.Token);
  base::PutString(j, "user_name", d.UserName);
  // With omitEmpty set, an empty locale, theme mode or language mode puts no key in the record.
  base::PutString(j, "locale", d.Locale, /*omitEmpty=*/true);
  base::PutString(j, "theme_mode", d.ThemeMode, true);
  base::PutString(j, "language_mode", d.LanguageMode, true);
  base::PutString(j, "device_id", d.DeviceID);
  base::PutString(j, "device_name", d.DeviceName);
  base::PutString(j, "connection_code", d.ZeduvorionCode);
  base::PutBool(j, "agent_auto_start", d.AgentAutoStart, true);
  // An empty map writes no key, and readStringMap takes the missing key as success, so it comes
  // back as an empty map.
  if (!d.DeviceFingerprints.empty()) {
    base::Json m = base::Json::object();
    for (auto& [k, v] : d.DeviceFingerprints) m[k] = v;  // std::map: keys sorted
    j["device_fingerprints"] = std::move(m);
  }
  return base::DumpJson(j, fileFormat());
}

std::string EncodeAgent(const Agent& a) {
  base::Json j = base::Json::object();
  base::PutString(j, "version", a.Version);
  base::PutString(j, "device_id", a.DeviceID);
  base::PutString(j, "device_name", a.DeviceName);
  base::PutString(j, "relay_url", a.RelayURL);
  return base::DumpJson(j, fileFormat());
}

// Text that does not parse returns at once. After that f gathers the field errors and is asked
// once, after the last field.
base::Result<Desktop> DecodeDesktop(std::string_view text) {
  auto [doc, err] = base::ParseJson(text);
  if (err) return err;
  Desktop d;
  base::JsonFields f(doc);
  f.String("email", d.Email)
      .String("token", d.Token)
      .String("user_name", d.UserName)
      .String("locale", d.Locale)
      .String("theme_mode", d.ThemeMode)
      .String("language_mode", d.LanguageMode)
      .String("device_id", d.DeviceID)
      .String("device_name", d.DeviceName)
      .String("connection_code", d.ZeduvorionCode)
      .Bool("agent_auto_start", d.AgentAutoStart);
  // The map is looked up only when the document is an object. Keep hands the result to f, so this
  // has to run before the f.err() check below.
  if (doc.is_object()) f.Keep(readStringMap(doc, "device_fingerprints", d.DeviceFingerprints));
  // A record that does not decode keeps nothing of what it held.
  if (f.err()) return f.err();
  return d;
}

// Follows the same steps as DecodeDesktop for the four keys EncodeAgent writes, and returns the
// record only when f holds no error.
base::Result<Agent> DecodeAgent(std::string_view text) {
  auto [doc, err] = base::ParseJson(text);
  if (err) return err;
  Agent a;
  base::JsonFields f(doc);
  f.String("version", a.Version)
      .String("device_id", a.DeviceID)
      .String("device_name", a.DeviceName)
      .String("relay_url", a.RelayURL);
  if (f.err()) return f.err();
  return a;
}

}  // namespace config
