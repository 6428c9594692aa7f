// Relayed screen, input, clipboard, video and device-password operations.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <mutex>

#include "base/crypto.h"
#include "base/scope.h"
#include "base/text.h"
#include "client/internal/api/api.h"
#include "client/internal/api/multipart.h"
#include "client/internal/api/records.h"

namespace api {
namespace {

// Password length in bytes, not characters; both ends are allowed.
constexpr size_t kPasswordMin = 12;
constexpr size_t kPasswordMax = 128;
// Length of the key's base64url text before decoding. A 2048-bit PKCS #1 key with exponent 65537
// takes 270 bytes of DER, which is 360 characters without padding and so lies inside the range.
constexpr size_t kPublicKeyMin = 300;
constexpr size_t kPublicKeyMax = 420;

// Guards viewer_opener, which SetViewerOpener replaces and OpenDatagramVideo copies, possibly on
// different threads.
std::mutex viewer_mu;
ViewerOpener viewer_opener;

// The viewer's byte stream as a body.
class videoBody final : public Body {
 public:
  // Takes ownership of the viewer, so it lives exactly as long as this body.
  explicit videoBody(std::unique_ptr<mediaquic::ReadCloser> v) : v_(std::move(v)) {}
  base::Result<size_t> Read(base::MutableByteView buf) override { return v_->Read(buf); }
  base::Error Close() override { return v_->Close(); }

 private:
  std::unique_ptr<mediaquic::ReadCloser> v_;
};

// Decodes the first JSON value found in at most limit bytes of the body; what follows the
// value is not looked at.
base::Error decodeLimited(Body& body, size_t limit, const JsonDecoder& f) {
  auto [data, err] = ReadUpTo(body, limit);
  if (err) return err;
  // Receives how much of the text the value took up and is then ignored, which is why text after
  // the value does not matter.
  size_t used = 0;
  auto [doc, perr] = base::ParseJsonPrefix(data, &used);
  if (perr) return perr;
  return f(doc);
}

// Adds the device grant to HTTPS requests on the console's host below the device's path.
class deviceGrantTransport final : public Transport {
 public:
  // The host must be in the form HostPort() gives and the path must have no trailing slash,
  // because RoundTrip compares the first as it is and adds a slash to the second.
  deviceGrantTransport(std::shared_ptr<Transport> next, std::string host, std::string path,
                       std::string grant)
      : next_(std::move(next)),
        host_(std::move(host)),
        path_(std::move(path)),
        grant_(std::move(grant)) {}

  base::Result<Response> RoundTrip(const Request& req) override {
    // The slash makes the match end at a whole segment: for a path ending in /devices/ab, a
    // request below /devices/ab/ matches and one below /devices/abc/ does not.
    const std::string prefix = path_ + "/";
    // Scheme, host and path must all match; any other request goes on unchanged, so the grant is
    // not added for another device or host, or for plain HTTP.
    if (req.url.scheme == "https" && req.url.HostPort() == host_ &&
        req.url.path.compare(0, prefix.size(), prefix) == 0) {
      // The request is const and belongs to the caller, so the header goes into a copy.
      Request copy = req;
      copy.header.Set("X-ORVU-Device-Grant", grant_);
      return next_->RoundTrip(copy);
    }
    return next_->RoundTrip(req);
  }

  // Lets OpenHardwareVideo find out which device this transport holds a grant for.
  const std::string& path() const { return path_; }

 private:
  std::shared_ptr<Transport> next_;
  std::string host_;
  std::string path_;
  std::string grant_;
};

// Parses a PKCS #1 RSA public key and checks its size and exponent.
EVP_PKEY* parseDeviceKey(const base::Bytes& der) {
  const unsigned char* p = der.data();
  EVP_PKEY* key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
  if (!key) return nullptr;
  // d2i_PublicKey moves p past what it read, so p must now stand at the very end; bytes after the
  // key make it invalid.
  bool ok = p == der.data() + der.size() && EVP_PKEY_get_bits(key) == 2048;
  BIGNUM* e = nullptr;
  // With e null on entry OpenSSL allocates the number, so it is freed below. BN_free accepts null,
  // which covers the path where this call was not reached.
  if (ok && EVP_PKEY_get_bn_param(key, "e", &e) == 1) {
    ok = BN_is_word(e, 65537);
  } else {
    ok = false;
  }
  BN_free(e);
  if (!ok) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return key;
}

// RSA-OAEP with SHA-256 for both the label hash and the mask. A 2048-bit key leaves room for 256 -
// 2 * 32 - 2 = 190 bytes, so the longest allowed password of 128 bytes fits into one block.
// Decryption works only with the same label.
base::Result<base::Bytes> encryptPassword(EVP_PKEY* key, const std::string& label,
                                          base::ByteView password) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  if (!ctx) return ErrEncryptPassword;
  base::Bytes out;
  bool ok = EVP_PKEY_encrypt_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) == 1;
  if (ok) {
    // The context takes over this buffer once the label is set, so it must come from
    // OPENSSL_malloc. At least one byte is requested because OPENSSL_malloc returns null for a
    // size of zero.
    auto* l = static_cast<unsigned char*>(OPENSSL_malloc(label.size() ? label.size() : 1));
    std::memcpy(l, label.data(), label.size());
    if (EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, l, static_cast<int>(label.size())) != 1) {
      // A failed call leaves the buffer with us; after a successful one, freeing it here would
      // free it twice.
      OPENSSL_free(l);
      ok = false;
    }
  }
  size_t n = 0;
  // With a null output this only asks for the largest possible size. The second call writes the
  // data and sets n to the real length, hence the second resize.
  ok = ok && EVP_PKEY_encrypt(ctx, nullptr, &n, password.data(), password.size()) == 1;
  if (ok) {
    out.resize(n);
    ok = EVP_PKEY_encrypt(ctx, out.data(), &n, password.data(), password.size()) == 1;
    out.resize(n);
  }
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return ErrEncryptPassword;
  return out;
}

}  // namespace

// Replaces the way OpenDatagramVideo opens its stream; an empty opener brings back
// mediaquic::OpenViewer. Streams that are already open are not touched.
void SetViewerOpener(ViewerOpener opener) {
  std::lock_guard<std::mutex> l(viewer_mu);
  viewer_opener = std::move(opener);
}

// Only the id is escaped. The suffix is added as it stands, so it may contain slashes, and
// variable text in it must be escaped by the caller.
std::string Client::devicePath(const std::string& id, std::string_view suffix) {
  return "/v1/remote/devices/" + PathSegmentEscape(id) + std::string(suffix);
}

namespace {

// A context-bound request with the bearer token on the given HTTP client.
base::Result<Response> bearerSend(const Client& c, const HTTPClient& hc, const base::Context& ctx,
                                  const std::string& method, const std::string& path,
                                  const std::string& token, const std::string& accept,
                                  const base::Json* body) {
  // Stays unset when there is no body, which keeps a request without a payload apart from one that
  // sends JSON null.
  std::optional<std::string> payload;
  if (body) payload = dump(*body);
  auto [req, err] = NewRequest(ctx, method, c.BaseURL + path, payload);
  if (err) return err;
  req.header.Set("Authorization", "Bearer " + token);
  req.header.Set("Accept", accept);
  if (body) req.header.Set("Content-Type", "application/json");
  // On success the caller has the response body and must close it; the functions below mostly do
  // so with a ScopeExit.
  return hc.Do(std::move(req));
}

// An empty value gives no query at all, rather than a parameter without a value.
std::string afterQuery(const std::string& after) {
  return after.empty() ? std::string() : "?after=" + QueryValueEscape(after);
}

}  // namespace

base::Result<api::RemoteLookup> Client::RemoteLookup(const std::string& token,
                                                     const std::string& code) const {
  std::string compact;
  // A code entered in groups, such as "123 456 789", is looked up as "123456789". Only plain
  // spaces are removed inside the code; other characters stay and are escaped.
  for (char ch : base::TrimSpace(code)) {
    if (ch != ' ') compact += ch;
  }
  auto [a, err] =
      authRequest("GET", "/v1/remote/lookup/" + PathSegmentEscape(compact), token, nullptr);
  if (err) return err;
  if (a.status == 200) {
    api::RemoteLookup r;
    if (auto derr = decodeText(a.body, r, decodeLookup); derr) return derr;
    return r;
  }
  if (auto u = unauthorizedErr(a.status); u) return u;
  // The service's own message is preferred. Decoding errors are ignored on purpose: an answer that
  // is not JSON leaves the text empty, and the status number is reported instead.
  std::string message;
  (void)decodeText(a.body, message, [](const base::Json& d, std::string& o) {
    return decodeStringField(d, "message", o);
  });
  if (!message.empty()) return base::NewError(message);
  return errorf("lookup failed (%d)", a.status);
}

// Has three outcomes: a frame, an empty optional for status 204, which is a success without a
// frame, and an error. Callers must test the optional before using it.
base::Result<std::optional<ScreenFrame>> Client::RemoteScreen(const base::Context& ctx,
                                                              const std::string& token,
                                                              const std::string& id,
                                                              const std::string& after) const {
  auto [resp, err] =
      bearerSend(*this, HTTP, ctx, "GET", devicePath(id, "/screen") + afterQuery(after), token,
                 "application/json", nullptr);
  if (err) return err;
  // Closes the body on every return below. It is declared after resp and therefore runs before
  // resp is destroyed, so the raw pointer is still good.
  base::ScopeExit closeBody([b = resp.body.get()] {
    if (b) (void)b->Close();
  });
  switch (resp.status) {
    case 200: {
      ScreenFrame f;
      if (auto derr = decodeLimited(*resp.body, kScreenLimit,
                                    [&](const base::Json& d) { return decodeScreenFrame(d, f); });
          derr) {
        return derr;
      }
      return std::optional<ScreenFrame>(std::move(f));
    }
    case 204:
      return std::optional<ScreenFrame>();
    case 401:
      return ErrSessionExpired;
    case 403:
    case 404:
      return ErrRemoteUnavailable;
    case 428:
      return ErrPasswordRequired;
    case 429:
      return ErrRemoteSessionEnded;
    default:
      return errorf("screen fetch failed (%d)", resp.status);
  }
}

base::Error Client::RequestScreenRetry(const std::string& token, const std::string& id) const {
  auto [a, err] = authRequest("POST", devicePath(id, "/screen-retry"), token, nullptr);
  if (err) return err;
  // 404 counts as success here, while RemoteScreen reports the same status as
  // ErrRemoteUnavailable.
  if (a.status == 200 || a.status == 204 || a.status == 404) return {};
  if (a.status == 401) return ErrSessionExpired;
  if (a.status == 429) return ErrRemoteSessionEnded;
  return ErrRemoteUnavailable;
}

// Blocks and calls onFrame on the calling thread for each picture. There is no success return: an
// orderly end of the stream comes back as the ErrEOF of NextPart, so callers must tell that apart
// from a failure.
base::Error Client::ReadScreenStream(const base::Context& ctx, const std::string& token,
                                     const std::string& id, const std::string& after,
                                     const FrameFunc& onFrame) const {
  auto [resp, err] =
      bearerSend(*this, HTTP, ctx, "GET", devicePath(id, "/screen-stream") + afterQuery(after),
                 token, "multipart/x-mixed-replace, application/json", nullptr);
  if (err) return err;
  base::ScopeExit closeBody([b = resp.body.get()] {
    if (b) (void)b->Close();
  });
  switch (resp.status) {
    case 200:
      break;
    case 401:
      return ErrSessionExpired;
    case 403:
      return ErrRemoteUnavailable;
    // Reported separately from 403, so a caller can tell a missing stream from an unavailable
    // device.
    case 404:
    case 501:
      return ErrNoScreenStreaming;
    case 428:
      return ErrPasswordRequired;
    case 429:
      return ErrRemoteSessionEnded;
    default:
      return errorf("screen stream returned HTTP %d", resp.status);
  }
  // A 200 answer may still be something else, since the request also accepts JSON. Anything but a
  // multipart type with a boundary counts as no streaming.
  auto [mt, merr] = ParseMediaType(resp.header.Get("Content-Type"));
  if (merr || mt.type != "multipart/x-mixed-replace" || mt.params["boundary"].empty())
    return ErrNoScreenStreaming;
  // The reader keeps a reference to the body, so resp must outlive it.
  MultipartReader mr(*resp.body, mt.params["boundary"]);
  while (true) {
    auto [part, perr] = mr.NextPart();
    if (perr) return perr;
    std::string cl = part->header.Get("Content-Length");
    size_t length = 0;
    // At most nine digits, so the largest value, 999999999, fits an unsigned long and std::stoul
    // cannot throw. Signs, spaces and letters are refused by the loop below.
    bool valid = !cl.empty() && cl.size() <= 9;
    for (char ch : cl) {
      if (ch < '0' || ch > '9') valid = false;
    }
    if (valid) length = std::stoul(cl);
    // Checked before the buffer is allocated, so a header cannot ask for more than kScreenLimit
    // bytes. A length of "0" passes the digit test and is refused here.
    if (!valid || length < 1 || length > kScreenLimit) return ErrInvalidFrameLength;
    base::Bytes picture(length);
    // A part shorter than its stated length ends the whole stream with an error. Bytes beyond that
    // length are skipped by the next NextPart, within the reader's skip limit.
    if (auto rerr = base::ReadFull(*part, picture); rerr) return rerr;
    // A part of another type has been read in full and is dropped without ending the stream. The
    // comparison is exact, so a type with parameters is dropped too.
    if (part->header.Get("Content-Type") == "image/jpeg" && part->header.Has("Content-Type")) {
      if (onFrame) onFrame(part->header.Get("X-ORVU-Frame-ID"), std::move(picture));
    }
  }
}

base::Error Client::EndScreenSession(const base::Context& ctx, const std::string& token,
                                     const std::string& id) const {
  auto [resp, err] = bearerSend(*this, HTTP, ctx, "POST", devicePath(id, "/screen-end"), token,
                                "application/json", nullptr);
  if (err) return err;
  base::ScopeExit closeBody([b = resp.body.get()] {
    if (b) (void)b->Close();
  });
  if (resp.status != 200) return errorf("remote disconnection unconfirmed (%d)", resp.status);
  // Starts as false, so an answer without the member counts as unconfirmed; success needs both
  // status 200 and a true ok.
  bool ok = false;
  if (auto derr = decodeLimited(*resp.body, kSmallAnswerLimit,
                                [&](const base::Json& d) {
                                  base::JsonFields f(d);
                                  f.Bool("ok", ok);
                                  return f.err();
                                });
      derr) {
    return derr;
  }
  if (!ok) return ErrDisconnectUnconfirmed;
  return {};
}

base::Error Client::RemoteInput(const base::Context& ctx, const std::string& token,
                                const std::string& id, const InputEvent& event) const {
  base::Json body = encodeInputEvent(event);
  auto [resp, err] = bearerSend(*this, HTTP, ctx, "POST", devicePath(id, "/input"), token,
                                "application/json", &body);
  if (err) return err;
  base::ScopeExit closeBody([b = resp.body.get()] {
    if (b) (void)b->Close();
  });
  if (resp.status != 200) return errorf("remote input refused (%d)", resp.status);
  bool ok = false;
  // A refusal can also arrive with status 200 and ok false; the reason is then in the error member
  // and becomes part of the returned text.
  std::string why;
  if (auto derr = decodeLimited(*resp.body, kInputAnswerLimit,
                                [&](const base::Json& d) {
                                  base::JsonFields f(d);
                                  f.Bool("ok", ok).String("error", why);
                                  return f.err();
                                });
      derr) {
    return derr;
  }
  if (!ok) return base::NewError("remote input refused: " + why);
  return {};
}

base::Error Client::RemoteClipboardSet(const std::string& token, const std::string& id,
                                       const std::string& text) const {
  base::Json body = base::Json::object();
  body["text"] = text;
  auto [a, err] = authRequest("POST", devicePath(id, "/clipboard"), token, &body);
  if (err) return err;
  if (a.status == 200) return {};
  // The answer's body is added for diagnosis; being formatted as a C string, it ends at the first
  // zero byte.
  return errorf("clipboard set failed (%d): %s", a.status, a.body.c_str());
}

base::Result<std::string> Client::RemoteClipboardGet(const std::string& token,
                                                     const std::string& id) const {
  auto [a, err] = authRequest("GET", devicePath(id, "/clipboard"), token, nullptr);
  if (err) return err;
  if (a.status != 200) return errorf("clipboard get failed (%d)", a.status);
  std::string text;
  if (decodeText(a.body, text, [](const base::Json& d, std::string& o) {
        return decodeStringField(d, "text", o);
      })) {
    text.clear();  // an answer that does not decode carries no text
  }
  return text;
}

base::Error Client::RemoteSessionEvent(const std::string& token, const std::string& id,
                                       const std::string& event, const std::string& kind) const {
  base::Json body = base::Json::object();
  body["event"] = event;
  body["kind"] = kind;
  auto [a, err] = authRequest("POST", devicePath(id, "/session"), token, &body);
  if (err) return err;
  // The status alone decides; the answer's body is not read.
  if (a.status == 200) return {};
  return errorf("session event failed (%d)", a.status);
}

// Works in two steps: an HTTPS request negotiates endpoint, ticket, codec and certificate, then a
// QUIC viewer is opened with them. The HTTP answer is closed on return, and the returned stream
// does not depend on it.
base::Result<std::unique_ptr<ReadCloser>> Client::OpenDatagramVideo(
    const base::Context& ctx, const std::string& token, const std::string& id,
    const std::string& codec) const {
  std::string path =
      devicePath(id, "/screen-video") + "?codec=" + QueryValueEscape(codec) + "&transport=quic";
  auto [req, err] = NewRequest(ctx, "GET", BaseURL + path);
  if (err) return err;
  // Comes before the token is attached and the request is sent, so a plain HTTP base URL fails
  // without any traffic.
  if (req.url.scheme != "https") return ErrVideoNeedsHTTPS;
  req.header.Set("Authorization", "Bearer " + token);
  req.header.Set("Accept", "application/json");
  // Taken now because the request is moved away by the next call, and the host is needed to check
  // the endpoint.
  std::string api_host = req.url.Hostname();
  auto [resp, derr] = HTTP.Do(std::move(req));
  if (derr) return derr;
  base::ScopeExit closeBody([b = resp.body.get()] {
    if (b) (void)b->Close();
  });
  switch (resp.status) {
    case 200:
      break;
    case 401:
      return ErrSessionExpired;
    case 404:
    case 406:
      return ErrNoScreenStreaming;
    case 409:
      return ErrVideoLeaseClosing;
    case 428:
      return ErrPasswordRequired;
    default:
      return errorf("UDP video negotiation returned HTTP %d", resp.status);
  }
  std::string endpoint, ticket, answer_codec, certificate;
  if (auto perr = decodeLimited(*resp.body, kVideoAnswerLimit,
                                [&](const base::Json& d) {
                                  base::JsonFields f(d);
                                  f.String("endpoint", endpoint)
                                      .String("ticket", ticket)
                                      .String("codec", answer_codec)
                                      .String("certificate", certificate);
                                  return f.err();
                                });
      perr) {
    return perr;
  }
  std::string host, port;
  // The endpoint must split into host and port, and the service must answer with exactly the codec
  // that was asked for.
  if (!base::SplitHostPort(endpoint, host, port) || answer_codec != codec)
    return ErrInvalidVideoEndpoint;
  // The endpoint may be on the API's own host, in any letter case. The one other choice is the
  // "relay." name below kServiceDomain, and only if the API host is kServiceDomain itself.
  bool same_host = base::EqualFoldASCII(host, api_host);
  bool relay = api_host == kServiceDomain && host == "relay." + std::string(kServiceDomain);
  if (!same_host && !relay) return ErrInvalidVideoEndpoint;
  auto [t, terr] = ParseTicket(ticket);
  if (terr) return terr;
  // The opener is copied under the lock and called outside it, so a slow connection does not hold
  // up SetViewerOpener, and an opener may call that function without a deadlock.
  ViewerOpener open;
  {
    std::lock_guard<std::mutex> l(viewer_mu);
    open = viewer_opener;
  }
  if (open) return open(ctx, endpoint, certificate, t);
  auto [viewer, verr] = mediaquic::OpenViewer(ctx, endpoint, certificate, t);
  if (verr) return verr;
  return std::unique_ptr<ReadCloser>(std::make_unique<videoBody>(std::move(viewer)));
}

base::Result<std::unique_ptr<ReadCloser>> Client::OpenHardwareVideo(
    const base::Context& ctx, const std::string& token, const std::string& id,
    const std::string& codec) const {
  // Only a client made by UnlockDevice has this transport; the cast gives null for others, and
  // they are told that a password is required before anything is sent.
  auto* grant = dynamic_cast<deviceGrantTransport*>(HTTP.transport.get());
  const std::string want = "/v1/remote/devices/" + PathSegmentEscape(id);
  // Compares the end of the path, because the transport's path may begin with the base URL's own:
  // "/console/v1/remote/devices/ab" ends with the path wanted for "ab". The size test comes first,
  // since the unsigned subtraction below would wrap around for a shorter path.
  if (!grant || grant->path().size() < want.size() ||
      grant->path().compare(grant->path().size() - want.size(), want.size(), want) != 0) {
    return ErrPasswordRequired;
  }
  auto [resp, err] =
      bearerSend(*this, HTTP, ctx, "GET",
                 devicePath(id, "/screen-video") + "?codec=" + QueryValueEscape(codec), token,
                 "video/mp4", nullptr);
  if (err) return err;
  // The open body passes to the caller, who must close it, so no ScopeExit is used here. In all
  // other cases it is closed below; a 200 with a different type reaches the default case and is
  // reported as HTTP 200.
  if (resp.status == 200 && resp.header.Has("Content-Type") &&
      resp.header.Get("Content-Type") == "video/mp4") {
    return std::move(resp.body);
  }
  (void)resp.body->Close();
  switch (resp.status) {
    case 404:
    case 406:
      return ErrNoScreenStreaming;
    case 409:
      return ErrVideoLeaseClosing;
    case 428:
      return ErrPasswordRequired;
    default:
      return errorf("experimental hardware video returned HTTP %d", resp.status);
  }
}

// Shared by both steps of UnlockDevice. A body is sent in each case, even if it is JSON null, and
// any status but 200 fails before the answer is decoded.
base::Error Client::passwordRequest(const base::Context& ctx, const std::string& token,
                                    const std::string& path, const base::Json& body,
                                    const JsonDecoder& out) const {
  auto [resp, err] = bearerSend(*this, HTTP, ctx, "POST", path, token, "application/json", &body);
  if (err) return err;
  base::ScopeExit closeBody([b = resp.body.get()] {
    if (b) (void)b->Close();
  });
  if (resp.status != 200)
    return errorf("device password verification returned HTTP %d", resp.status);
  return decodeLimited(*resp.body, kSmallAnswerLimit, out);
}

// Fetches a challenge and a public key, checks the key against the fingerprint, sends the
// encrypted password and receives a grant. The result is a new client that adds the grant to
// requests for this device; the client it is called on stays as it was.
base::Result<Client> Client::UnlockDevice(const base::Context& ctx, const std::string& token,
                                          const std::string& id, const std::string& fingerprint,
                                          base::ByteView password) const {
  auto [base_url, uerr] = ParseURL(BaseURL);
  if (uerr || base_url.scheme != "https" || base_url.host.empty() || base_url.has_userinfo) {
    return ErrPasswordNeedsHTTPS;
  }
  if (password.size() < kPasswordMin || password.size() > kPasswordMax) return ErrPasswordLength;

  // Only the base URL and the HTTP settings carry over. With redirects off, a redirect answer is
  // just a status other than 200 and ends the exchange; the returned client keeps this setting.
  Client unlocked;
  unlocked.BaseURL = BaseURL;
  unlocked.HTTP = HTTP;
  unlocked.HTTP.redirects = Redirects::kNever;

  std::string challenge, public_key;
  // The challenge request carries no data, so its body is JSON null.
  if (auto err = unlocked.passwordRequest(
          ctx, token, devicePath(id, "/screen-password/challenge"), base::Json(nullptr),
          [&](const base::Json& d) {
            base::JsonFields f(d);
            f.String("challenge", challenge).String("public_key", public_key);
            return f.err();
          });
      err) {
    return err;
  }
  // The challenge must be 32 hex digits, 16 bytes. The decoded bytes serve only for this check;
  // the text itself goes into the label and the next request.
  if (auto [c, cerr] = base::HexDecode(challenge); cerr || c.size() != 16)
    return ErrInvalidChallenge;
  if (public_key.size() < kPublicKeyMin || public_key.size() > kPublicKeyMax)
    return ErrInvalidPublicKey;
  auto [der, kerr] = base::Base64Decode(public_key, base::Base64Kind::RawURL);
  if (kerr) return ErrInvalidPublicKey;
  EVP_PKEY* key = parseDeviceKey(der);
  if (!key) return ErrInvalidPublicKey;
  // Frees the key on each return from here on.
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key_guard(key, EVP_PKEY_free);

  // The fingerprint is the SHA-256 of the key's DER bytes as 64 hex digits; white space around it
  // is ignored.
  auto [want, ferr] = base::HexDecode(base::TrimSpace(fingerprint));
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), digest);
  // The size test comes first because CRYPTO_memcmp reads 32 bytes from both sides. The whole
  // check must stay ahead of the encryption: it ties the received key to the fingerprint the
  // caller supplied before the password is used.
  if (ferr || want.size() != sizeof digest ||
      CRYPTO_memcmp(want.data(), digest, sizeof digest) != 0) {
    return ErrFingerprintMismatch;
  }

  // Binds the ciphertext to this device and this challenge. The zero byte between id and challenge
  // is built with a count, because a "\0" literal would be appended as an empty string.
  std::string label = std::string(kPasswordLabel) + id + std::string(1, '\0') + challenge;
  auto [cipher, eerr] = encryptPassword(key, label, password);
  if (eerr) return eerr;

  base::Json body = base::Json::object();
  body["challenge"] = challenge;
  body["ciphertext"] = base::Base64Encode(cipher, base::Base64Kind::RawURL);
  std::string grant;
  if (auto err = unlocked.passwordRequest(
          ctx, token, devicePath(id, "/screen-password/unlock"), body,
          [&](const base::Json& d) { return decodeStringField(d, "grant", grant); });
      err) {
    return err;
  }
  // The grant must be 64 hex digits, 32 bytes, so an answer without the member is caught here as
  // well.
  if (auto [g, gerr] = base::HexDecode(grant); gerr || g.size() != 32) return ErrMissingGrant;

  std::string base_path = base_url.path;
  if (!base_path.empty() && base_path.back() == '/') base_path.pop_back();
  // A client without a transport of its own falls back to the default one, as the wrapper needs
  // something to pass requests on to.
  std::shared_ptr<Transport> next =
      unlocked.HTTP.transport ? unlocked.HTTP.transport : DefaultTransport();
  // The host has the same HostPort() form that RoundTrip compares, and the id is escaped the same
  // way as in devicePath and OpenHardwareVideo. Changing one of these places alone would stop the
  // grant from being recognized.
  unlocked.HTTP.transport = std::make_shared<deviceGrantTransport>(
      next, base_url.HostPort(), base_path + "/v1/remote/devices/" + PathSegmentEscape(id), grant);
  return unlocked;
}

}  // namespace api
