/*
 * Answers the application's HTTP API on loopback from a small in-memory state. Each request is
 * first recorded, then matched against the behaviours a test has set; these can delay, redirect or
 * reshape the default answer, which is worked out from the path and the state. One mutex guards
 * the requests, behaviours and uploads and is held while a default answer is made, whereas delays
 * and streamed bodies run without it. The same condition variable wakes tests waiting for requests
 * and handlers waiting for a delay or for the end of the service. The media endpoint has its own
 * lock and starts on first use.
 */
#include "tests/fakes/service.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <atomic>
#include <cctype>
#include <cstdlib>

#include "base/json.h"
#include "tests/fakes/test_ca.h"

namespace fakes {
namespace {

using Json = nlohmann::ordered_json;

std::string lower(std::string s) {
  // The cast matters: tolower is undefined for negative char values.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string percentDecode(const std::string& s, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape is decoded only when both hex digits are there, so "%41" becomes "A" while "%4" at
    // the end and "%zz" stay as they are.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::map<std::string, std::string> parseQuery(const std::string& q) {
  std::map<std::string, std::string> m;
  size_t i = 0;
  while (i <= q.size() && !q.empty()) {
    size_t amp = q.find('&', i);
    std::string kv = q.substr(i, amp == std::string::npos ? std::string::npos : amp - i);
    size_t eq = kv.find('=');
    std::string k = percentDecode(kv.substr(0, eq), true);
    std::string v = eq == std::string::npos ? "" : percentDecode(kv.substr(eq + 1), true);
    // The first of repeated names wins and a name without "=" gets an empty value: "a=1&a=2&b"
    // gives a = "1" and b = "".
    if (!m.count(k)) m[k] = v;
    if (amp == std::string::npos) break;
    i = amp + 1;
  }
  return m;
}

// The leading slash yields an empty first part, so "/v1/auth" gives "", "v1", "auth" and real
// segments count from index 1.
std::vector<std::string> splitPath(const std::string& p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    out.push_back(p.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

// A "*" stands for exactly one whole segment, never for several. Segments are compared as sent,
// before percent decoding.
bool matchPattern(const std::string& pattern, const std::string& path) {
  auto a = splitPath(pattern), b = splitPath(path);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != "*" && a[i] != b[i]) return false;
  }
  return true;
}

std::string hexOf(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

std::string randomHex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  return hexOf(b.data(), b.size());
}

std::string sha256Hex(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return hexOf(d, sizeof d);
}

std::string b64(const std::string& s, base::Base64Kind kind = base::Base64Kind::Std) {
  return base::Base64Encode(base::AsBytes(s), kind);
}

// The device key of the password unlock: one per process (key generation is slow).
EVP_PKEY* deviceKey() {
  // Made on first use, even when several handler threads arrive together, and shared from then on,
  // so callers must not free it.
  static EVP_PKEY* key = EVP_RSA_gen(2048);
  return key;
}

std::string deviceKeyDer() {
  unsigned char* der = nullptr;
  // With a null pointer OpenSSL allocates the buffer itself, hence the OPENSSL_free. For an RSA
  // key the result is the bare PKCS#1 public key, not a SubjectPublicKeyInfo. A failure gives an
  // empty string.
  int n = i2d_PublicKey(deviceKey(), &der);
  std::string s(reinterpret_cast<char*>(der), static_cast<size_t>(n > 0 ? n : 0));
  OPENSSL_free(der);
  return s;
}

// Padding, both SHA-256 settings and the label must equal those used for encryption; any mismatch
// ends as nullopt, like every other failure here.
std::optional<std::string> oaepDecrypt(const std::string& cipher, const std::string& label) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(deviceKey(), nullptr);
  std::optional<std::string> result;
  if (EVP_PKEY_decrypt_init(ctx) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) == 1 &&
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) == 1) {
    // The context takes ownership of the label, so it must come from OPENSSL_malloc and is not
    // freed here. The extra byte keeps the size above zero for an empty label.
    auto* l = static_cast<unsigned char*>(OPENSSL_malloc(label.size() + 1));
    memcpy(l, label.data(), label.size());
    EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, l, static_cast<int>(label.size()));
    size_t n = 0;
    auto* in = reinterpret_cast<const unsigned char*>(cipher.data());
    // The first call only gives an upper bound for the plain text; the second writes it and sets n
    // to the real length, to which the string is then cut.
    if (EVP_PKEY_decrypt(ctx, nullptr, &n, in, cipher.size()) == 1) {
      std::string out(n, '\0');
      if (EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &n, in,
                           cipher.size()) == 1) {
        out.resize(n);
        result = out;
      }
    }
  }
  EVP_PKEY_CTX_free(ctx);
  return result;
}

// The default answer, kept apart from the HTTP response so that handle can still override parts of
// it before sending.
struct Answer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  bool stream = false;  // the screen stream's multipart parts
};

Json jsonBody(const Recorded& r) {
  Json j = Json::parse(r.body, nullptr, false);
  // A body that does not parse counts as an empty object, so that handlers then see missing fields
  // rather than an exception.
  return j.is_discarded() ? Json::object() : j;
}

std::string str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Grows a JSON object to exactly n bytes with a padding member; other bodies get blanks.
std::string grow(std::string body, size_t n) {
  if (body.size() >= n) return body;
  if (!body.empty() && body.back() == '}') {
    std::string head = body.substr(0, body.size() - 1);
    // An empty object needs no comma before the padding member.
    std::string sep = head.size() > 1 ? "," : "";
    // For {"a":1} and n = 20 the frame with empty padding is 16 bytes, so 4 letters are added.
    // When even the empty frame is longer than n, as with n = 10, the body gets 3 blanks, which
    // JSON allows at the end.
    std::string frame = head + sep + "\"pad\":\"\"}";
    if (frame.size() <= n)
      return head + sep + "\"pad\":\"" + std::string(n - frame.size(), 'x') + "\"}";
  }
  return body + std::string(n - body.size(), ' ');
}

}  // namespace

std::optional<std::string> Recorded::Header(const std::string& name) const {
  // handle stores the names in lower case, so lowering the asked name makes the lookup ignore
  // case.
  auto it = headers.find(lower(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

struct FakeService::Impl {
  FakeService* owner = nullptr;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  mutable std::mutex mu;
  // Shared by waitFor, which looks at stopping, and AwaitHits, which looks at requests, so
  // notify_all is needed to reach both kinds of waiter.
  mutable std::condition_variable cv;
  bool stopping = false;
  // Atomic because the body writer adds to it and EndlessBytes reads it without the mutex.
  std::atomic<size_t> endless_bytes{0};
  std::vector<Recorded> requests;
  // One call of Set, with the number of requests it has served so far, to be held against the
  // behaviour's times.
  struct rule {
    std::string method, path;
    Behaviour b;
    size_t used = 0;
  };
  std::vector<rule> behaviours;
  std::optional<Behaviour> all;
  size_t all_used = 0;
  std::string challenge;
  // An unfinished upload: the target path and size announced at the start, and the bytes received
  // so far.
  struct upload {
    std::string path;
    int64_t size = 0;
    std::string data;
  };
  std::map<std::string, upload> uploads;
  int next_transfer = 1;
  // Separate from mu because defaults calls Media while mu is held; locking mu again there would
  // deadlock.
  std::mutex media_mu;
  std::unique_ptr<MediaEndpoint> media;

  void handle(const httplib::Request& req, httplib::Response& res);
  Answer defaults(const Recorded& r);
  // True when the whole time has passed, false as soon as the service is stopping.
  bool waitFor(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> l(mu);
    return !cv.wait_for(l, d, [&] { return stopping; });
  }
};

void FakeService::Impl::handle(const httplib::Request& req, httplib::Response& res) {
  Recorded r;
  r.method = req.method;
  r.target = req.target;
  std::string raw = req.target;
  size_t q = raw.find('?');
  if (q != std::string::npos) {
    r.query = raw.substr(q + 1);
    raw = raw.substr(0, q);
  }
  // "/api/v1/x?a=1" is recorded with path "/v1/x" and query "a=1", so tests name paths without the
  // "/api" prefix.
  r.path = raw.rfind("/api", 0) == 0 ? raw.substr(4) : raw;
  for (const auto& [k, v] : req.headers) r.headers.emplace(lower(k), v);
  r.body = req.body;

  std::optional<Behaviour> b;
  {
    std::lock_guard<std::mutex> l(mu);
    requests.push_back(r);
    // The newest matching rule wins and a used-up one is passed over: after an unlimited rule and
    // then one with times 1 for the same path, the first request gets the second rule and later
    // ones the first. A times of 0 means no limit.
    for (auto it = behaviours.rbegin(); it != behaviours.rend(); ++it) {
      if (it->method != r.method || !matchPattern(it->path, r.path)) continue;
      if (it->b.times && it->used >= it->b.times) continue;
      ++it->used;
      b = it->b;
      break;
    }
    // The catch-all counts and applies only for requests that no rule took.
    if (!b && all && (!all->times || all_used < all->times)) {
      ++all_used;
      b = all;
    }
  }
  // Sent before any delay, so AwaitHits can see a request whose answer is still held back.
  cv.notify_all();

  if (b && b->delay.count() > 0) {
    if (!waitFor(b->delay)) {
      res.status = 503;
      return;
    }
  }
  // A redirect is answered without calling defaults, so such a request changes nothing in the
  // service's state.
  if (b && (!b->redirect.empty() || b->redirect_self)) {
    res.status = b->redirect_status;
    res.set_header("Location", b->redirect_self ? r.target : b->redirect);
    return;
  }
  Answer a;
  if (raw.rfind("/api", 0) != 0) {
    a.status = 404;
    a.body = R"({"message":"not found"})";
  } else {
    std::lock_guard<std::mutex> l(mu);
    // Runs even when the behaviour replaces the whole answer, so effects such as a started upload
    // still happen.
    a = defaults(r);
  }
  // The order counts: body_size grows the body chosen by the step before it. A replaced body also
  // turns the screen stream into a plain answer.
  if (b) {
    if (b->status) a.status = b->status;
    if (b->content_type) a.content_type = *b->content_type;
    if (b->body) {
      a.body = *b->body;
      a.stream = false;
    }
    if (b->body_size) a.body = grow(a.body, b->body_size);
  }
  res.status = a.status;
  if (b && b->endless) {
    std::string opening = R"({"pad":")";
    std::string ct = a.content_type.empty() ? "application/json" : a.content_type;
    // Opens a JSON string and fills it with 64 KiB pieces without ever closing it. It ends only
    // when a write fails or the service stops; only pieces written successfully are counted.
    res.set_chunked_content_provider(ct, [this, opening](size_t offset, httplib::DataSink& sink) {
      static const std::string pad(64 << 10, 'x');
      const std::string& chunk = offset == 0 ? opening : pad;
      {
        std::lock_guard<std::mutex> l(mu);
        if (stopping) return false;
      }
      if (!sink.write(chunk.data(), chunk.size())) return false;
      endless_bytes += chunk.size();
      return true;
    });
    return;
  }
  if (a.stream) {
    std::string ct = a.content_type;
    // The body is written after this function has returned, so the writer gets its own copies and
    // later changes to the owner's stream settings do not reach it.
    std::vector<StreamPart> parts = owner->stream_parts;
    std::string boundary = owner->stream_boundary;
    bool hold = owner->stream_hold;
    res.set_chunked_content_provider(
        ct, [this, parts, boundary, hold](size_t, httplib::DataSink& sink) {
          for (const auto& p : parts) {
            std::string head = "--" + boundary + "\r\nContent-Type: " + p.content_type + "\r\n";
            // A part may announce a length other than its real one when the test sets
            // content_length.
            head += "Content-Length: " +
                    (p.content_length ? *p.content_length : std::to_string(p.data.size())) + "\r\n";
            if (!p.frame_id.empty()) head += "X-ORVU-Frame-ID: " + p.frame_id + "\r\n";
            head += "\r\n";
            std::string all = head + p.data + "\r\n";
            if (!sink.write(all.data(), all.size())) return false;
          }
          // Keeps the connection open after the last part, for up to five minutes or until the
          // service stops, then breaks it off without the closing boundary.
          if (hold) {
            waitFor(std::chrono::minutes(5));
            return false;
          }
          std::string end = "--" + boundary + "--\r\n";
          sink.write(end.data(), end.size());
          sink.done();
          return true;
        });
    return;
  }
  // set_content would name a type, so here the body is stored directly.
  if (a.content_type.empty()) {
    res.body = a.body;
  } else {
    res.set_content(a.body, a.content_type);
  }
}

// Called with mu held, so nothing in here may lock it again. Account requests are answered first,
// then the token is checked, then the path is matched from top to bottom.
Answer FakeService::Impl::defaults(const Recorded& r) {
  FakeService& s = *owner;
  Answer a;
  const std::string& p = r.path;
  auto segs = splitPath(p);  // "", "v1", ...
  auto json = [&](const Json& j, int status = 200) {
    a.status = status;
    a.body = j.dump();
  };
  auto user = [&](const std::string& email, const std::string& name) {
    return Json{{"token", s.token.empty() ? "tok-1" : s.token},
                {"user", {{"name", name}, {"email", email}}}};
  };
  // Account requests need no token.
  if (p.rfind("/v1/auth/", 0) == 0 && p != "/v1/auth/logout") {
    Json in = jsonBody(r);
    if (r.method != "POST") {
      json({{"message", "method"}}, 405);
    } else if (p == "/v1/auth/register") {
      json(user(str(in, "email"), str(in, "name")), 201);
    } else if (p == "/v1/auth/login") {
      json(user(str(in, "email"), s.account_name));
    } else if (p == "/v1/auth/code") {
      json({{"challenge", "ch-1"}});
    } else if (p == "/v1/auth/code/confirm") {
      json(user(s.account_email, s.account_name));
    } else if (p == "/v1/auth/link") {
      json({{"challenge", "lc-1"}, {"code", "12345678"}});
    } else if (p == "/v1/auth/link/poll") {
      json({{"waiting", true}});
    } else {
      json({{"message", "not found"}}, 404);
    }
    return a;
  }
  // An empty token switches this check off; the account requests above then hand out "tok-1".
  if (!s.token.empty() && r.Header("authorization").value_or("") != "Bearer " + s.token) {
    json({{"message", "unauthorized"}}, 401);
    return a;
  }
  // Decoding comes after the split, so "a%2Fb" stays one segment and becomes "a/b". A missing
  // segment is an empty string.
  auto seg = [&](size_t i) {
    return i < segs.size() ? percentDecode(segs[i], false) : std::string();
  };
  auto query = parseQuery(r.query);
  if (p == "/v1/auth/logout") {
    a.status = 204;
    a.body.clear();
  } else if (p == "/v1/account/link/show") {
    json({{"name", "Mini"}, {"platform", "darwin"}, {"near", true}});
  } else if (p == "/v1/account/link") {
    json({{"ok", true}});
  } else if (p == "/v1/devices/enroll") {
    json({{"relay_url", "relay.example:443"},
          {"connection_code", "123-456-789"},
          {"connection_code_display", "123 456 789"},
          {"message", "enrolled"}});
  } else if (p == "/v1/remote/devices" && r.method == "GET") {
    json(Json::array({{{"device_id", "mini-mac-6b3b3457"},
                       {"device_name", "Mini"},
                       {"zeduvor_id", "123456789012"},
                       {"connection_code", "123-456-789"},
                       {"connection_code_display", "123 456 789"},
                       {"platform", "darwin"},
                       {"online", true},
                       {"last_frame", "2026-12-21T19:00:00Z"}}}));
  } else if (segs.size() == 5 && p.rfind("/v1/account/devices/", 0) == 0 && r.method == "DELETE") {
    a.status = 204;
    a.body.clear();
  } else if (segs.size() == 5 && p.rfind("/v1/remote/lookup/", 0) == 0) {
    json({{"device_id", "dev-" + seg(4)},
          {"device_name", "Studio"},
          {"connection_code", seg(4)},
          {"connection_code_display", seg(4)},
          {"platform", "darwin"},
          {"online", true}});
  } else if (p == "/v1/remote/pairs" && r.method == "GET") {
    json(Json::array({{{"id", 7},
                       {"operator_device_id", query["operator_device_id"]},
                       {"target_device_id", "dev-2"},
                       {"pair_label", "studio"},
                       {"ssh_alias", "orvu-studio"},
                       {"target_name", "Studio"},
                       {"connection_code", "1"},
                       {"connection_code_display", "1"},
                       {"platform", "darwin"}}}));
  } else if (p == "/v1/remote/pairs" && r.method == "POST") {
    json({{"ok", true}}, 201);
  } else if (segs.size() == 5 && p.rfind("/v1/remote/pairs/", 0) == 0 && r.method == "DELETE") {
    json({{"ok", true}});
  } else if (segs.size() >= 6 && p.rfind("/v1/remote/devices/", 0) == 0) {
    std::string id = seg(4);
    std::string rest;
    // Puts the part after the device ID together again: "/v1/remote/devices/dev-2/ide/ssh-config"
    // gives "/ide/ssh-config".
    for (size_t i = 5; i < segs.size(); ++i) rest += "/" + segs[i];
    Json in = jsonBody(r);
    if (rest == "/screen") {
      json({{"frame_id", "f-2"},
            {"device_id", id},
            {"device_name", "Studio"},
            {"frame_b64", b64("JPEG")},
            {"last_frame", "now"},
            {"online", true}});
    } else if (rest == "/screen-retry") {
      a.status = 204;
      a.body.clear();
    } else if (rest == "/screen-stream") {
      // Only marks the answer; handle writes the parts.
      a.stream = true;
      a.content_type = "multipart/x-mixed-replace; boundary=" + s.stream_boundary;
    } else if (rest == "/screen-end" || rest == "/input" || rest == "/session") {
      json({{"ok", true}});
    } else if (rest == "/clipboard") {
      if (r.method == "GET") {
        json({{"ok", true}, {"text", "copied text"}});
      } else {
        json({{"ok", true}});
      }
    } else if (rest == "/screen-video") {
      if (query["transport"] == "quic") {
        MediaEndpoint& m = s.Media();
        std::string port = m.Endpoint().substr(m.Endpoint().rfind(':') + 1);
        json({{"endpoint", s.video_endpoint_host + ":" + port},
              {"ticket", std::string(64, 'a')},
              {"codec", query["codec"]},
              {"certificate", m.CertificateText()}});
      } else if (s.issued_grant.empty() ||
                 r.Header("x-orvu-device-grant").value_or("") != s.issued_grant) {
        json({{"message", "grant"}}, 428);
      } else {
        a.content_type = "video/mp4";
        // The length is given because the text begins with zero bytes, at which the plain
        // constructor would stop. The literal is split because the "f" would otherwise be read as
        // part of the \x18 escape.
        a.body = std::string(
            "\0\0\0\x18"
            "ftypmp42",
            12);
      }
    } else if (rest == "/screen-password/challenge") {
      // A new challenge replaces the one before, so only the latest can be unlocked. The key text
      // and the fingerprint, the hash of the DER bytes and not of their base64 text, are left in
      // the owner for the test to compare.
      challenge = randomHex(16);
      std::string der = deviceKeyDer();
      s.public_key_b64 = b64(der, base::Base64Kind::RawURL);
      s.fingerprint = sha256Hex(der);
      json({{"challenge", challenge}, {"public_key", s.public_key_b64}});
    } else if (rest == "/screen-password/unlock") {
      auto [cipher, err] = base::Base64Decode(str(in, "ciphertext"), base::Base64Kind::RawURL);
      // The encrypted password is bound to this device and challenge, since decryption fails
      // unless the client used the same label byte for byte. The zero byte is built by count
      // because a "\0" literal would add nothing.
      std::string label =
          std::string("ORVU-SCREEN-PASSWORD/1") + id + std::string(1, '\0') + str(in, "challenge");
      auto plain =
          err ? std::nullopt : oaepDecrypt(std::string(cipher.begin(), cipher.end()), label);
      if (str(in, "challenge") != challenge || !plain || *plain != s.device_password) {
        json({{"message", "wrong password"}}, 403);
      } else {
        // From now on screen-video answers only to this grant; an earlier one stops working.
        s.issued_grant = randomHex(32);
        json({{"grant", s.issued_grant}});
      }
    } else if (rest == "/shell") {
      json({{"ok", true}, {"command", str(in, "command")}, {"output", "hi\n"}, {"error", ""}});
    } else if (rest == "/files" && r.method == "GET") {
      std::string dir = query["path"];
      Json entries = Json::array();
      for (const auto& [path, content] : s.files) {
        // Matches by the start of the text, so files further down are listed too: "/docs" lists
        // "/docs/a/b.txt" as "b.txt". Without a path all files are listed.
        if (path.rfind(dir, 0) == 0) {
          entries.push_back({{"name", path.substr(path.rfind('/') + 1)},
                             {"path", path},
                             {"dir", false},
                             {"size", content.size()},
                             {"mtime", "2026-12-21T19:00:00Z"}});
        }
      }
      json({{"ok", true}, {"entries", entries}, {"path", dir}});
    } else if (rest == "/files") {
      std::string action = str(in, "action");
      std::string path = str(in, "path");
      // Checked before the actions, so a refused one leaves the state untouched.
      if (s.refuse_actions.count(action)) {
        json({{"ok", false}, {"error", "refused"}});
      } else if (action == "read") {
        int64_t off = in.value("offset", int64_t{0});
        auto it = s.files.find(path);
        if (s.before_chunk) s.before_chunk(off);
        // Looked up again because the hook may have changed or removed the file. The hook runs
        // with mu held, so it must not call Set, Requests or other methods that lock it.
        it = s.files.find(path);
        if (it == s.files.end()) {
          json({{"ok", false}, {"error", "missing"}});
        } else {
          // With 10 bytes and a read_chunk of 4, offsets 0, 4 and 8 give 4, 4 and 2 bytes. From
          // the end on the part is empty, where substr would throw for an offset beyond the size.
          std::string part = off < static_cast<int64_t>(it->second.size())
                                 ? it->second.substr(static_cast<size_t>(off), s.read_chunk)
                                 : std::string();
          json({{"ok", true},
                {"content_b64", b64(part)},
                {"total_size", it->second.size()},
                {"path", path}});
        }
      } else if (action == "digest") {
        auto it = s.files.find(path);
        if (it == s.files.end()) {
          json({{"ok", false}, {"error", "missing"}});
        } else {
          json(
              {{"ok", true}, {"total_size", it->second.size()}, {"sha256", sha256Hex(it->second)}});
        }
      } else if (action == "upload_begin") {
        std::string tid = "tr-" + std::to_string(next_transfer++);
        uploads[tid] = {path, in.value("size", int64_t{0}), ""};
        json({{"ok", true}, {"transfer_id", tid}});
      } else if (action == "upload_chunk") {
        auto it = uploads.find(str(in, "transfer_id"));
        auto [data, err] = base::Base64Decode(str(in, "content_b64"));
        // Chunks must arrive in order without gaps or repeats: after a first chunk of 4 bytes the
        // next offset must be 4. A missing offset counts as -1 and so never fits.
        if (it == uploads.end() || err ||
            in.value("offset", int64_t{-1}) != static_cast<int64_t>(it->second.data.size())) {
          json({{"ok", false}, {"error", "bad chunk"}});
        } else {
          it->second.data.append(data.begin(), data.end());
          json({{"ok", true}});
        }
      } else if (action == "upload_commit") {
        auto it = uploads.find(str(in, "transfer_id"));
        // Both the hash and the announced size must fit. A failed commit keeps the upload, so it
        // can still be continued or cancelled.
        if (it == uploads.end() || sha256Hex(it->second.data) != str(in, "sha256") ||
            static_cast<int64_t>(it->second.data.size()) != it->second.size) {
          json({{"ok", false}, {"error", "digest mismatch"}});
        } else {
          // Goes to committed and not to files, so the read and list actions do not show uploaded
          // data.
          s.committed[it->second.path] = it->second.data;
          uploads.erase(it);
          json({{"ok", true}});
        }
      } else if (action == "upload_cancel") {
        // Recorded even when the ID is unknown; the answer is ok in either case.
        s.cancelled.insert(str(in, "transfer_id"));
        uploads.erase(str(in, "transfer_id"));
        json({{"ok", true}});
      } else {
        json({{"ok", false}, {"error", "unknown action"}});
      }
    } else if (rest == "/ide/ssh-config") {
      json({{"device_id", id},
            {"device_name", "Studio"},
            {"connection_code_display", "1"},
            {"ssh_alias", "orvu-studio"},
            {"ssh_config", "Host orvu-studio"},
            {"vscode_command", "code"},
            {"cursor_command", "cursor"},
            {"file_api", "/files"},
            {"shell_api", "/shell"},
            {"note", ""}});
    } else if (rest == "/pty-ticket" || rest == "/ssh-ticket") {
      json({{"device_id", id}, {"ws_url", "wss://relay.example/pty"}, {"ttl", 30}});
    } else if (rest == "/ide/workspace") {
      json({{"device_id", id},
            {"workspace_root", str(in, "path")},
            {"recommended_extensions", {"a.b"}},
            {"workflow", {"open"}}});
    } else {
      json({{"message", "not found"}}, 404);
    }
  } else {
    json({{"message", "not found"}}, 404);
  }
  return a;
}

FakeService::FakeService(Mode mode) : impl_(std::make_unique<Impl>()), mode_(mode) {
  impl_->owner = this;
  if (mode == Mode::kHTTPS) {
    const TestCA& ca = TestCA::Shared();
    impl_->server = std::make_unique<httplib::SSLServer>(ca.server_cert(), ca.server_key());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  auto h = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  impl_->server->Get(".*", h);
  impl_->server->Post(".*", h);
  impl_->server->Put(".*", h);
  impl_->server->Delete(".*", h);
  impl_->server->Patch(".*", h);
  // One request per connection, so that stopping never waits for an idle client.
  impl_->server->set_keep_alive_max_count(1);
  impl_->server->set_keep_alive_timeout(1);
  // Binding comes before the thread starts, so the port is known at once. The constructor then
  // waits until the server runs, so a test can connect as soon as it returns.
  port_ = impl_->server->bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
  while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeService::~FakeService() {
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    // Must come before the server is stopped: handlers held in a delay or an open stream would
    // otherwise keep the join waiting until their time is up.
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// The endpoint is made once and lives as long as the service, so the reference stays valid until
// then.
MediaEndpoint& FakeService::Media() {
  std::lock_guard<std::mutex> l(impl_->media_mu);
  if (!impl_->media) {
    MediaOptions o;
    o.ticket.fill(0xaa);
    impl_->media = std::make_unique<MediaEndpoint>(o);
  }
  return *impl_->media;
}

std::string FakeService::Origin() const {
  return std::string(mode_ == Mode::kHTTPS ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(port_);
}

std::string FakeService::BaseURL() const { return Origin() + "/api"; }

const std::string& FakeService::CAPem() { return TestCA::Shared().ca_pem(); }

void FakeService::Set(const std::string& method, const std::string& path, Behaviour b) {
  std::lock_guard<std::mutex> l(impl_->mu);
  // Added behind the earlier rules, not in their place; handle searches from the back.
  impl_->behaviours.push_back({method, path, std::move(b)});
}

void FakeService::SetAll(Behaviour b) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->all = std::move(b);
  // The count starts anew, so times applies from this call on.
  impl_->all_used = 0;
}

void FakeService::Clear() {
  std::lock_guard<std::mutex> l(impl_->mu);
  // Forgets behaviours and requests only, so AwaitHits counts from zero again; uploads, the
  // challenge and the media endpoint stay.
  impl_->behaviours.clear();
  impl_->all.reset();
  impl_->requests.clear();
}

std::vector<Recorded> FakeService::Requests() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->requests;
}

size_t FakeService::Hits() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->requests.size();
}

size_t FakeService::EndlessBytes() const { return impl_->endless_bytes; }

bool FakeService::AwaitHits(size_t n) const {
  std::unique_lock<std::mutex> l(impl_->mu);
  // Waits up to ten seconds for n requests in total since the start or the last Clear, not for n
  // further ones.
  return impl_->cv.wait_for(l, std::chrono::seconds(10),
                            [&] { return impl_->requests.size() >= n; });
}

}  // namespace fakes
