// Enrolment of this computer, the account's device list, removal and sign-out.
#include "client/internal/api/api.h"
#include "client/internal/api/records.h"

namespace api {
namespace {

// Used when a refusal carries no message that can be decoded.
constexpr const char* kEnrollFallback = "the service did not accept this computer";

}  // namespace

base::Result<DeviceEnrollment> Client::VerifyDevice(const std::string& token,
                                                    const DeviceReport& report) const {
  base::Json b = base::Json::object();
  b["agent_version"] = std::string(kAgentVersion);
  b["device_id"] = report.ID;
  b["device_name"] = report.Name;
  b["platform"] = report.Platform;
  // These three fields go together: without a ZeduvorID, Reachable and Renew are left out even
  // when they are true.
  if (!report.ZeduvorID.empty()) {
    b["reachable"] = report.Reachable;
    b["renew"] = report.Renew;
    b["zeduvor_id"] = report.ZeduvorID;
  }
  auto [req, err] =
      NewRequest(base::Background(), "POST", BaseURL + std::string(kEnrollPath), dump(b));
  if (err) return err;
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Accept", "application/json");
  if (!token.empty()) req.header.Set("Authorization", "Bearer " + token);
  auto [resp, derr] = HTTP.Do(std::move(req));
  if (derr) return derr;
  auto capped = ReadCapped(*resp.body, kJSONAnswerLimit);
  (void)resp.body->Close();
  // Too much data is an error of its own only with status 200. An oversized 503 goes on to the
  // status handling below, so Temporary can still see the 503.
  if (capped.tooLarge && resp.status == 200) return ErrAnswerTooLarge;
  if (capped.err) return NewRequestError("POST", BaseURL + std::string(kEnrollPath), capped.err);
  std::string body = std::move(capped.data);
  if (resp.status == 200) {
    DeviceEnrollment e;
    if (auto perr = decodeText(body, e, decodeEnrollment); perr) return perr;
    return e;
  }
  // Decoding is best effort: a refusal with an unreadable body still ends in an error that carries
  // its status.
  std::string message;
  (void)decodeText(body, message, [](const base::Json& d, std::string& o) {
    return decodeStringField(d, "message", o);
  });
  // 409 and 410 give their fixed errors whatever message the body holds.
  if (resp.status == 409) return ErrOtherAccount;
  if (resp.status == 410) return ErrRemovedFromAccount;
  if (message.empty()) message = kEnrollFallback;
  return base::Error(std::make_shared<statusError>(resp.status, message));
}

// Tells failures that may pass from final ones: a RequestError, 429 or a status from 500 up is
// temporary, while a 403 or an answer that does not decode is not.
bool Temporary(const base::Error& err) {
  if (!err) return false;
  if (base::As<RequestError>(err)) return true;
  if (const statusError* s = base::As<statusError>(err))
    return s->code() == 429 || s->code() >= 500;
  return false;
}

base::Result<std::vector<RemoteDevice>> Client::RemoteDevices(const std::string& token) const {
  auto [a, err] = authRequest("GET", "/v1/remote/devices", token, nullptr);
  if (err) return err;
  if (a.status == 200) {
    std::vector<RemoteDevice> list;
    auto derr = decodeText(a.body, list, [](const base::Json& d, std::vector<RemoteDevice>& o) {
      return decodeList(d, o, decodeRemoteDevice);
    });
    if (derr) return derr;
    return list;
  }
  // Checked before the general error so that callers can recognise an expired session with
  // base::Is.
  if (auto u = unauthorizedErr(a.status); u) return u;
  return errorf("device list failed (%d)", a.status);
}

// Only 204 counts as removed; even a 200 is returned as an error. The ID is escaped so that it
// stays one path segment.
base::Error Client::RemoveDevice(const std::string& token, const std::string& id) const {
  auto [a, err] =
      authRequest("DELETE", "/v1/account/devices/" + PathSegmentEscape(id), token, nullptr);
  if (err) return err;
  if (a.status == 204) return {};
  return errorf("device not removed (%d)", a.status);
}

// The outcome is dropped, so the caller cannot tell whether the service ended the session.
void Client::Logout(const std::string& token) const {
  (void)authRequest("POST", "/v1/auth/logout", token, nullptr);
}

}  // namespace api
