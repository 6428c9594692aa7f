// The HTTP client under the service API client: requests, answers with streamed bodies, a
// pluggable transport (libcurl by default), an overall time-out, a redirect policy and the
// transport rule that keeps requests off plain HTTP except to loopback addresses.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "client/internal/api/url.h"

namespace api {

// The URL is not HTTPS (nor plain HTTP to a loopback address), or TLS failed its checks.
inline const base::Error ErrSecureConnection = base::NewError("secure account connection failed");
// Failures of the TLS layer that callers tell apart from other transport failures.
inline const base::Error ErrTLSCertificate = base::NewError("tls: failed to verify certificate");
inline const base::Error ErrTLSRecordHeader =
    base::NewError("tls: first record does not look like a TLS handshake");
// The HTTP client's overall time-out ended the exchange.
inline const base::Error ErrClientTimeout =
    base::NewError("Client.Timeout exceeded while awaiting headers", /*timeout=*/true);
inline const base::Error ErrTooManyRedirects = base::NewError("stopped after 10 redirects");
// The answer's header lines add up to more than libcurl reads (100 KB).
inline const base::Error ErrHeaderTooLarge =
    base::NewError("the service's answer has a header larger than 100 KB");

// Header fields in arrival order; names compare without regard to letter case.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };
  void Add(std::string name, std::string value);
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method = "GET";
  URL url;
  Headers header;
  std::optional<std::string> body;  // no body when empty
  base::Context ctx;                // bounds the whole exchange, reading of the body included
};

// An answer body: read it, then close it (the destructor closes it too).
class Body : public base::Reader, public base::Closer {};

struct Response {
  int status = 0;
  Headers header;
  std::unique_ptr<Body> body;  // never null in a successful result
  URL url;                     // the URL that gave this answer
};

// Carries one request and gives its answer; never follows redirects.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Result<Response> RoundTrip(const Request& req) = 0;
};

struct TLSOptions {
  // PEM certificates trusted instead of the system's roots (tests only); empty: system roots.
  std::string ca_pem;
};

// A libcurl transport with its own shared connection pool.
std::shared_ptr<Transport> NewCurlTransport(TLSOptions tls = {});
// The process-wide transport with the system's trust settings.
std::shared_ptr<Transport> DefaultTransport();

// A failure of the client to carry out a request: making it, sending it, receiving the answer,
// the time-out. Text: `Post "url": cause`.
class RequestError : public base::ErrorRep {
 public:
  RequestError(std::string op, std::string url, base::Error cause)
      : op_(std::move(op)), url_(std::move(url)), cause_(std::move(cause)) {}
  std::string Text() const override;
  const base::Error* Cause() const override { return &cause_; }
  bool Timeout() const override { return cause_.Timeout(); }
  const std::string& url() const { return url_; }

 private:
  std::string op_;
  std::string url_;
  base::Error cause_;
};

base::Error NewRequestError(std::string_view method, std::string url, base::Error cause);

enum class Redirects {
  kFollow,  // follow up to 10 redirects
  kNever,   // the redirect answer itself is the answer
};

struct HTTPClient {
  std::shared_ptr<Transport> transport;  // null: DefaultTransport()
  base::Duration timeout{};              // zero: none
  Redirects redirects = Redirects::kFollow;
  // Every request and every redirect it follows must be https, or http to a loopback
  // address literal; otherwise ErrSecureConnection and nothing is sent there.
  bool secure_only = true;

  base::Result<Response> Do(Request req) const;
  Transport& transport_or_default() const;
};

// Reads at most limit bytes of the body (limit+1 tells "more than limit").
base::Result<std::string> ReadUpTo(Body& body, size_t limit);
// Reads the whole body; on a read failure the bytes read so far are returned with the error.
base::Result<std::string> ReadRest(Body& body);
// Reads a body of at most limit bytes. A longer one stops the reading one byte past the
// limit and keeps nothing (tooLarge); a read failure keeps what arrived and its error.
struct CappedBody {
  std::string data;
  bool tooLarge = false;
  base::Error err;  // the read failure that cut the body short
};
CappedBody ReadCapped(Body& body, size_t limit);

// Builds a request; the URL must parse (a RequestError otherwise).
base::Result<Request> NewRequest(const base::Context& ctx, std::string method, std::string_view url,
                                 std::optional<std::string> body = {});

}  // namespace api
