// A fake of the maker's service API for tests, on loopback, over plain HTTP or HTTPS with the
// test certificate authority.
//
// Every endpoint of the client answers with a plausible default; any endpoint can be switched
// to another status, content type, body, body size, delay or redirect. Requests are recorded
// as they arrived on the wire (raw target, headers, body).
//
//   fakes::FakeService svc;                       // plain HTTP on 127.0.0.1
//   auto c = api::New(svc.BaseURL());             // http://127.0.0.1:<port>/api
//   svc.Set("POST", "/v1/auth/login", {.status = 401});
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/media.h"

namespace fakes {

// One request as the fake received it.
struct Recorded {
  std::string method;
  std::string target;  // raw, as on the request line, with the query
  std::string path;    // raw path relative to the API root, without the query
  std::string query;   // raw query
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  // The first value of a header (name in any case), or nullopt.
  std::optional<std::string> Header(const std::string& name) const;
};

// How an endpoint answers instead of its default. Unset members keep the default.
struct Behaviour {
  int status = 0;                             // 0: the endpoint's own status
  std::optional<std::string> content_type{};  // "" sends no Content-Type at all
  std::optional<std::string> body{};          // replaces the endpoint's body
  size_t body_size = 0;                       // JSON bodies grown to exactly this many bytes
  std::chrono::milliseconds delay{0};         // before answering (ends early when the fake stops)
  std::string redirect{};                     // answer redirect_status with this Location
  bool redirect_self = false;                 // ... or with the request's own target
  int redirect_status = 302;
  size_t times = 0;  // applies to the first `times` matches (0: all)
  // The body never ends: the endpoint's JSON opening, then padding for as long as the client
  // reads (or until the fake stops).
  bool endless = false;
};

// A screen-stream part.
struct StreamPart {
  std::string content_type = "image/jpeg";
  std::string frame_id{};
  std::string data{};
  std::optional<std::string> content_length{};  // default: the data's length
};

class FakeService {
 public:
  enum class Mode { kHTTP, kHTTPS };

  explicit FakeService(Mode mode = Mode::kHTTP);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string Origin() const;
  // Origin() + "/api".
  std::string BaseURL() const;
  // PEM of the authority the HTTPS fake's certificate chains to.
  static const std::string& CAPem();

  // Switches the endpoint with this method and raw path (relative to /api, no query; "*"
  // stands for one path segment) to another behaviour; the newest matching one applies.
  void Set(const std::string& method, const std::string& path, Behaviour b);
  // A behaviour for every request that has no endpoint-specific one.
  void SetAll(Behaviour b);
  void Clear();

  std::vector<Recorded> Requests() const;
  size_t Hits() const;
  // Bytes of endless bodies the client has taken so far.
  size_t EndlessBytes() const;
  // Waits until at least n requests have arrived (at most 10 seconds); true when they have.
  bool AwaitHits(size_t n) const;

  // ---- State behind the default answers (set before the requests) ----
  std::string token = "tok-1";  // bearer token accepted; "" accepts any
  std::string account_email = "ada@example.com";
  std::string account_name = "Ada";
  std::vector<StreamPart> stream_parts;  // the screen stream's parts, then the closing boundary
  std::string stream_boundary = "frame";
  bool stream_hold = false;  // the stream stays open after its parts until the fake stops
  std::string device_password = "correct horse battery";
  std::map<std::string, std::string> files;          // remote path -> content
  size_t read_chunk = 4 << 20;                       // bytes per chunk read
  std::function<void(int64_t offset)> before_chunk;  // runs before a chunk read is answered
  std::set<std::string> refuse_actions;  // file actions answered {"ok":false,"error":"refused"}
  std::string video_endpoint_host = "127.0.0.1";
  // The media endpoint that the QUIC video negotiation hands out (made on first use; its
  // ticket is 32 bytes of 0xaa).
  MediaEndpoint& Media();

  // What the service side saw of uploads and unlocks.
  std::map<std::string, std::string> committed;  // path -> content
  std::set<std::string> cancelled;               // transfer IDs
  std::string issued_grant;
  std::string public_key_b64;  // the device key as served (RawURL base64 of PKCS #1 DER)
  std::string fingerprint;     // hex SHA-256 of the key's DER

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  Mode mode_;
};

}  // namespace fakes
