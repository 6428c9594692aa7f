// The two request cores and the account operations.
#include <clocale>
#include <cwctype>

#include "base/scope.h"
#include "base/text.h"
#include "client/internal/api/api.h"
#include "client/internal/api/multipart.h"
#include "client/internal/api/records.h"

namespace api {
namespace {

// Equality under simple Unicode case folding.
bool equalFold(std::string_view a, std::string_view b) {
  // Made once, on the first call, and kept for the life of the process. A fixed UTF-8 locale keeps
  // the wide-character mappings below independent of the locale the process runs in; it is null
  // when the system cannot provide it.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  size_t i = 0, j = 0;
  // Each side has its own index because two forms of one letter can differ in length: the Kelvin
  // sign U+212A takes three bytes, the "k" it folds to takes one.
  while (i < a.size() && j < b.size()) {
    size_t na = 0, nb = 0;
    char32_t ca = base::DecodeUtf8(a, i, &na);
    char32_t cb = base::DecodeUtf8(b, j, &nb);
    i += na;
    j += nb;
    if (ca == cb) continue;
    // Two ASCII characters are decided without loc, so plain addresses still compare when the
    // locale could not be made.
    if (ca < 0x80 && cb < 0x80) {
      if (std::tolower(static_cast<int>(ca)) == std::tolower(static_cast<int>(cb))) continue;
      return false;
    }
    if (!loc) return false;
    wint_t la = towlower_l(static_cast<wint_t>(ca), loc),
           lb = towlower_l(static_cast<wint_t>(cb), loc);
    wint_t ua = towupper_l(static_cast<wint_t>(ca), loc),
           ub = towupper_l(static_cast<wint_t>(cb), loc);
    // Either match is enough, since some letters share only one form. For U+017F (long s) against
    // "s" the lower forms differ, but both upper forms are "S".
    if (la == lb || ua == ub) continue;
    return false;
  }
  // Both must be used up: "ab" against "abc" leaves the loop with j = 2 of 3 and is unequal, while
  // two empty strings are equal.
  return i == a.size() && j == b.size();
}

// The first n code points of s.
std::string firstCodePoints(std::string_view s, size_t n) {
  // Counts in code points but cuts in bytes, so no character is split: for "aéb" and n = 2, i goes
  // 0, 1, 3 and the first three bytes are returned. A shorter s comes back whole.
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    size_t size = 0;
    base::DecodeUtf8(s, i, &size);
    i += size;
  }
  return std::string(s.substr(0, i));
}

// Turns an answer into a login only if it carries a token that is not blank and names the account
// that was asked for. The caller's email is trimmed before the comparison, the server's is taken
// as it came.
base::Result<LoginResponse> signedIn(std::string_view body, const std::string& email) {
  LoginResponse r;
  if (decodeText(body, r, decodeLogin)) return ErrUnexpectedResponse;
  if (base::TrimSpace(r.Token).empty()) return ErrUnexpectedResponse;
  if (!equalFold(base::TrimSpace(email), r.User.Email)) return ErrUnexpectedResponse;
  return r;
}

base::Json obj() { return base::Json::object(); }

}  // namespace

Client New(std::string base_url) {
  Client c;
  c.BaseURL = std::move(base_url);
  c.HTTP.timeout = kHTTPTimeout;
  c.HTTP.redirects = Redirects::kFollow;
  c.HTTP.secure_only = true;
  return c;
}

base::Error unauthorizedErr(int status) {
  return status == 401 ? ErrSessionExpired : base::Error();
}

// Returns the answer's JSON as text, for the caller to decode. Statuses 429 and 5xx are judged
// before the body is looked at; the others count only once the body has proved to be JSON within
// the limit, so a 401 with an HTML page is ErrUnexpectedResponse, not ErrCredentials.
base::Result<std::string> Client::accountAnswer(const std::string& path,
                                                const base::Json& fields) const {
  std::string body = dump(fields);
  std::string base = BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto [req, err] = NewRequest(base::Background(), "POST", base + "/v1/auth/" + path, body);
  if (err) return ErrUnexpectedResponse;
  // Must come before Do: the fields can hold a password or a code, and nothing has been sent yet.
  if (!SecureEnough(req.url)) return ErrSecureConnection;
  req.header.Set("Accept", "application/json");
  req.header.Set("Content-Type", "application/json");
  // The redirect rule is changed on a copy, because authRequest goes on using HTTP with its own
  // setting. The credentials in this body must not be carried on to another address.
  HTTPClient hc = HTTP;
  hc.redirects = Redirects::kNever;
  auto [resp, derr] = hc.Do(std::move(req));
  if (derr) {
    if (base::Is(derr, ErrTLSCertificate) || base::Is(derr, ErrTLSRecordHeader) ||
        base::Is(derr, ErrSecureConnection)) {
      return ErrSecureConnection;
    }
    return ErrUnreachable;
  }
  base::ScopeExit closeBody([&] { (void)resp.body->Close(); });
  if (resp.status == 429) return ErrTryLater;
  if (resp.status >= 500) return ErrUnreachable;
  auto [mt, merr] = ParseMediaType(resp.header.Get("Content-Type"));
  if (merr || mt.type != "application/json") return ErrUnexpectedResponse;
  // The extra byte tells a full answer from an oversized one: with a limit of 10, up to 11 bytes
  // are read, 10 pass and 11 are refused.
  auto [data, rerr] = ReadUpTo(*resp.body, kAccountAnswerLimit + 1);
  if (rerr || data.size() > kAccountAnswerLimit) return ErrUnexpectedResponse;
  if (base::ParseJson(data).err) return ErrUnexpectedResponse;
  // Registering has no credentials to reject, so its 401 falls through to ErrUnexpectedResponse;
  // it is also the one path where 201 counts as success.
  if (resp.status == 401 && path != "register") return ErrCredentials;
  if (resp.status == 422) return ErrInvalidFields;
  if (resp.status == 200 || (path == "register" && resp.status == 201)) return data;
  return ErrUnexpectedResponse;
}

// Hands back whatever status arrived, together with the body, and leaves its meaning to the
// caller. The path is appended to BaseURL as it stands; a null body sends neither a payload nor a
// Content-Type.
base::Result<rawAnswer> Client::authRequest(const std::string& method, const std::string& path,
                                            const std::string& token,
                                            const base::Json* body) const {
  std::optional<std::string> payload;
  if (body) payload = dump(*body);
  auto [req, err] = NewRequest(base::Background(), method, BaseURL + path, payload);
  if (err) return err;
  req.header.Set("Accept", "application/json");
  req.header.Set("Authorization", "Bearer " + token);
  if (body) req.header.Set("Content-Type", "application/json");
  auto [resp, derr] = HTTP.Do(std::move(req));
  if (derr) return derr;
  rawAnswer a;
  a.status = resp.status;
  auto capped = ReadCapped(*resp.body, kJSONAnswerLimit);
  (void)resp.body->Close();
  // Size alone fails only a 2xx answer, whose document is needed. For other statuses the caller
  // can still act on the status, as linkAnswer does with 404.
  if (capped.tooLarge && a.status >= 200 && a.status < 300) return ErrAnswerTooLarge;
  // An answer cut short (a body that drips until the time-out) is the failure of the
  // request, not a document to decode.
  if (capped.err) return NewRequestError(method, BaseURL + path, capped.err);
  a.body = std::move(capped.data);
  return a;
}

namespace {

base::Result<LoginResponse> account(const Client& c, const std::string& path,
                                    const base::Json& fields) {
  auto [body, err] = c.accountAnswer(path, fields);
  if (err) return err;
  std::string email;
  // The address is read back from the fields that were sent, so signedIn checks the answer against
  // the request itself.
  if (const base::Json* e = base::Field(fields, "email"); e && e->is_string())
    email = e->get<std::string>();
  return signedIn(body, email);
}

}  // namespace

base::Result<LoginResponse> Client::Register(const std::string& name, const std::string& email,
                                             const std::string& password) const {
  base::Json f = obj();
  f["email"] = email;
  f["name"] = name;
  f["password"] = password;
  return account(*this, "register", f);
}

base::Result<LoginResponse> Client::Login(const std::string& email,
                                          const std::string& password) const {
  base::Json f = obj();
  f["email"] = email;
  f["password"] = password;
  return account(*this, "login", f);
}

// The returned challenge is what ConfirmCode needs along with the code, so an empty one is a
// failure.
base::Result<std::string> Client::SendCode(const std::string& email) const {
  base::Json f = obj();
  f["email"] = email;
  auto [body, err] = accountAnswer("code", f);
  if (err) return err;
  std::string challenge;
  if (decodeText(body, challenge,
                 [](const base::Json& d, std::string& o) {
                   return decodeStringField(d, "challenge", o);
                 }) ||
      challenge.empty()) {
    return ErrUnexpectedResponse;
  }
  return challenge;
}

// The email is not sent; it serves to check that the confirmed login belongs to the expected
// account.
base::Result<LoginResponse> Client::ConfirmCode(const std::string& email,
                                                const std::string& challenge,
                                                const std::string& code) const {
  base::Json f = obj();
  f["challenge"] = challenge;
  f["code"] = code;
  auto [body, err] = accountAnswer("code/confirm", f);
  if (err) return err;
  return signedIn(body, email);
}

base::Result<LinkCode> Client::StartLink(const std::string& name,
                                         const std::string& platform) const {
  base::Json f = obj();
  // The limit is 60 code points, so a name outside ASCII may take more than 60 bytes.
  f["name"] = firstCodePoints(name, 60);
  f["platform"] = platform;
  auto [body, err] = accountAnswer("link", f);
  if (err) return err;
  LinkCode lc;
  auto derr = decodeText(body, lc, [](const base::Json& d, LinkCode& o) {
    base::JsonFields fs(d);
    fs.String("challenge", o.Challenge).String("code", o.Code);
    return fs.err();
  });
  if (derr || lc.Challenge.empty() || lc.Code.size() != 8) return ErrUnexpectedResponse;
  return lc;
}

// Has three outcomes: an empty optional while the answer says waiting, a login once it names a
// user, and an error otherwise. The caller must test the error first and then the optional.
base::Result<std::optional<LoginResponse>> Client::PollLink(const std::string& challenge) const {
  base::Json f = obj();
  f["challenge"] = challenge;
  auto [body, err] = accountAnswer("link/poll", f);
  if (err) return err;
  struct poll {
    bool waiting = false;
    std::string email;
  } p;
  auto derr = decodeText(body, p, [](const base::Json& d, poll& o) {
    base::JsonFields fs(d);
    fs.Bool("waiting", o.waiting);
    // A missing or null user is no decoding error, as is needed while waiting; the email then
    // stays empty and the checks below decide.
    if (const base::Json* u = fs.Get("user"); u && !u->is_null()) {
      base::JsonFields uf(*u);
      uf.String("email", o.email);
      fs.Keep(uf.err());
    }
    return fs.err();
  });
  if (derr) return ErrUnexpectedResponse;
  if (p.waiting) return std::optional<LoginResponse>();
  if (!base::TrimSpace(p.email).empty()) {
    // The same body is decoded a second time, now as a full login. No address was known
    // beforehand, so the one just read is passed in.
    auto [r, serr] = signedIn(body, p.email);
    if (serr) return serr;
    return std::optional<LoginResponse>(std::move(r));
  }
  return ErrUnexpectedResponse;
}

base::Error Client::linkAnswer(const std::string& path, const std::string& token,
                               const base::Json& body, const JsonDecoder& out) const {
  auto [a, err] = authRequest("POST", path, token, &body);
  // Tested before the general case: an oversized answer means the server was reached, so it must
  // not become ErrUnreachable.
  if (base::Is(err, ErrAnswerTooLarge)) return ErrUnexpectedResponse;
  if (err) return ErrUnreachable;
  if (a.status == 404) return ErrNoLinkDevice;
  if (a.status == 401) return ErrCredentials;
  if (a.status == 429) return ErrTryLater;
  if (a.status >= 500) return ErrUnreachable;
  if (a.status != 200) return ErrUnexpectedResponse;
  // Without a decoder a 200 is success whatever its body holds; DecideLink relies on this.
  if (!out) return {};
  auto [doc, perr] = base::ParseJson(a.body);
  if (perr || out(doc)) return ErrUnexpectedResponse;
  return {};
}

base::Result<LinkDevice> Client::ShowLink(const std::string& token, const std::string& code) const {
  base::Json b = obj();
  b["code"] = code;
  LinkDevice d;
  if (auto err = linkAnswer("/v1/account/link/show", token, b,
                            [&](const base::Json& doc) { return decodeLinkDevice(doc, d); });
      err) {
    return err;
  }
  if (d.Name.empty()) return ErrUnexpectedResponse;
  return d;
}

base::Error Client::DecideLink(const std::string& token, const std::string& code,
                               bool allow) const {
  base::Json b = obj();
  b["allow"] = allow;
  b["code"] = code;
  return linkAnswer("/v1/account/link", token, b, nullptr);
}

}  // namespace api
