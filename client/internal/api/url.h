// URL pieces the client needs: a small parser, escaping of path segments and query values,
// the loopback test of the transport rule, and resolution of redirect locations.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace api {

inline const base::Error ErrBadURL = base::NewError("invalid URL");

// A parsed absolute or relative URL. Host keeps IPv6 brackets; Port is empty when absent.
struct URL {
  std::string scheme;    // lower case
  std::string userinfo;  // as written, without "@"
  bool has_userinfo = false;
  std::string host;   // as written (brackets kept for IPv6)
  std::string port;   // digits or empty
  std::string path;   // escaped form, as it goes on the wire
  std::string query;  // without "?"
  bool has_query = false;
  std::string fragment;

  // "host" or "host:port".
  std::string HostPort() const { return port.empty() ? host : host + ":" + port; }
  // The host without brackets.
  std::string Hostname() const;
  // scheme://[userinfo@]host[:port]path[?query] (no fragment: it never goes on the wire).
  std::string String() const;
};

// Parses a URL. Control characters, bad percent escapes, a bad port or a bracket that is not
// closed are errors (ErrBadURL with the detail). Bytes that may not stand in a path or query
// (blanks, non-ASCII) are percent-encoded in the parsed form.
base::Result<URL> ParseURL(std::string_view raw);

// Resolves a redirect location against the URL it came from.
base::Result<URL> ResolveReference(const URL& base, std::string_view ref);

// True when host (without brackets or port) is an IP address literal in 127.0.0.0/8 or ::1.
bool IsLoopbackLiteral(std::string_view hostname);

// The transport rule: "https", or "http" to a loopback address literal.
bool SecureEnough(const URL& u);

// Escapes s as one path segment: every byte but the unreserved ones and "$&+,:;=@" is
// percent-encoded, so "/", "?", "#" and "%" lose their meaning; a segment that is "." or ".."
// has its dots encoded so that no dot-segment removal can apply to it.
std::string PathSegmentEscape(std::string_view s);

// Escapes s as a query value: unreserved bytes and "/:@!$'()*," stay, a blank becomes "%20",
// everything else ("&", "=", "+", "#", "?", ";", "%", non-ASCII, ...) is percent-encoded.
std::string QueryValueEscape(std::string_view s);

}  // namespace api
