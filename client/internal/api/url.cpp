/*
 * Splits URL text into its pieces and joins them again, resolves redirect locations, and escapes
 * values that are to stand inside a URL. ParseURL cuts pieces off in a fixed order: fragment,
 * scheme, query, authority, and what is left is the path. Query and path pass through normalise,
 * so the struct holds them in wire form and URL::String joins them without further escaping.
 * ResolveReference parses the reference and fills its gaps from the base URL. SecureEnough relies
 * on the lower-case scheme that ParseURL stores. No state is kept between calls.
 */
#include "client/internal/api/url.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>
#include <vector>

namespace api {
namespace {

const char kHex[] = "0123456789ABCDEF";

bool isUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// strchr also matches the NUL that ends its list, so without the second test a zero byte would
// count as a delimiter.
bool isSubDelim(unsigned char c) { return std::strchr("!$&'()*+,;=", c) != nullptr && c != 0; }

bool isHex(unsigned char c) { return std::isxdigit(c) != 0; }

// The high four bits give the first digit and the low four the second: a blank, 0x20, becomes
// "%20". The byte must be unsigned, or one above 0x7f would index before kHex.
void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

base::Error bad(std::string detail) { return base::WrapAs(ErrBadURL, "invalid URL: " + detail); }

// Keeps valid escapes and the allowed bytes, encodes the rest. `extra` lists bytes beyond
// unreserved, sub-delims, ":" and "@" that may stay.
base::Result<std::string> normalise(std::string_view s, const char* extra) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Both digits must lie inside s. In "/%4" the sign is at 1 and 1 + 2 equals the size, so the
      // first test fails the input before s[i + 2] is read.
      if (i + 2 >= s.size() || !isHex(static_cast<unsigned char>(s[i + 1])) ||
          !isHex(static_cast<unsigned char>(s[i + 2]))) {
        return bad("bad percent escape in \"" + std::string(s) + "\"");
      }
      // The escape is copied as written, so "%2F" is neither decoded to a separator nor encoded
      // twice. The loop's own step passes the third byte.
      out.append(s.substr(i, 3));
      i += 2;
      continue;
    }
    if (isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' ||
        (c != 0 && std::strchr(extra, c) != nullptr)) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

// Walks the segments between slashes and keeps a stack of those that survive: "/a/b/../c" pushes a
// and b, drops b, pushes c and gives "/a/c". Empty segments are pushed like others, so doubled
// slashes stay.
std::string removeDotSegments(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  bool absolute = !path.empty() && path[0] == '/';
  if (absolute) i = 1;
  std::string seg;
  bool trailing = false;
  while (true) {
    size_t j = path.find('/', i);
    seg = path.substr(i, j == std::string::npos ? std::string::npos : j - i);
    bool last = j == std::string::npos;
    if (seg == ".") {
      trailing = last;
    } else if (seg == "..") {
      // A ".." with nothing left to drop is ignored, so "/../x" gives "/x" and the path cannot
      // climb above its root.
      if (!out.empty()) out.pop_back();
      trailing = last;
    } else {
      out.push_back(seg);
      trailing = false;
    }
    if (last) break;
    i = j + 1;
  }
  std::string r = absolute ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) r += '/';
    r += out[k];
  }
  // A final "." or ".." names a folder, so the result keeps a closing slash: "/a/b/.." gives
  // "/a/".
  if (trailing && (r.empty() || r.back() != '/')) r += '/';
  return r;
}

}  // namespace

std::string URL::Hostname() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

std::string URL::String() const {
  std::string s;
  if (!scheme.empty()) s += scheme + ":";
  if (!host.empty() || !scheme.empty()) {
    s += "//";
    if (has_userinfo) s += userinfo + "@";
    s += HostPort();
  }
  // Without this slash a relative path would run into the host name or port.
  if (!path.empty() && path[0] != '/' && !host.empty()) s += '/';
  s += path;
  if (has_query) s += "?" + query;
  return s;
}

base::Result<URL> ParseURL(std::string_view raw) {
  // Checked over the whole text first, because normalise would otherwise encode such bytes in a
  // path or query and let them pass.
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return bad("control character in URL");
  }
  URL u;
  std::string_view rest = raw;
  // The fragment goes first, so that a "?", "/" or ":" behind the "#" is not taken for a
  // delimiter.
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    u.fragment = std::string(rest.substr(h + 1));
    rest = rest.substr(0, h);
  }
  // Scheme.
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    // The scan stops at the first byte that cannot belong to a scheme. In "/a:b" that is the
    // slash, so the colon stays in the path.
    if (std::isalpha(c)) continue;
    if (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return bad("missing protocol scheme");
      for (size_t k = 0; k < i; ++k) {
        u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(rest[k])));
      }
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    auto [query, err] = normalise(rest.substr(q + 1), "/?");
    if (err) return err;
    u.query = query;
    u.has_query = true;
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    size_t end = rest.find('/');
    std::string_view auth = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // The last "@" divides, so an earlier one belongs to the user information and the host is what
    // follows the last.
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(auth.substr(0, at));
      u.has_userinfo = true;
      auth = auth.substr(at + 1);
    }
    std::string_view hostpart = auth;
    std::string_view portpart;
    bool has_port = false;
    if (!auth.empty() && auth[0] == '[') {
      size_t close = auth.find(']');
      if (close == std::string_view::npos) return bad("missing ']' in host");
      hostpart = auth.substr(0, close + 1);
      std::string_view after = auth.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return bad("invalid port after host");
        portpart = after.substr(1);
        has_port = true;
      }
      // inet_pton knows no zone, so "fe80::1%eth0" is tested as "fe80::1", while u.host keeps the
      // zone and the brackets.
      std::string inner(hostpart.substr(1, hostpart.size() - 2));
      in6_addr a6;
      std::string addr = inner.substr(0, inner.find('%'));
      if (inet_pton(AF_INET6, addr.c_str(), &a6) != 1) return bad("invalid IPv6 host");
    } else if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
      hostpart = auth.substr(0, colon);
      portpart = auth.substr(colon + 1);
      has_port = true;
    }
    if (has_port) {
      for (unsigned char c : portpart) {
        if (!std::isdigit(c)) return bad("invalid port \":" + std::string(portpart) + "\"");
      }
    }
    if (hostpart.empty() || hostpart[0] != '[') {
      for (unsigned char c : hostpart) {
        if (!(isUnreserved(c) || isSubDelim(c) || c == '%')) {
          return bad("invalid character in host name");
        }
      }
    }
    u.host = std::string(hostpart);
    u.port = std::string(portpart);
  }
  auto [path, err] = normalise(rest, "/");
  if (err) return err;
  u.path = path;
  return u;
}

base::Result<URL> ResolveReference(const URL& base, std::string_view ref) {
  auto [r, err] = ParseURL(ref);
  if (err) return err;
  URL t;
  // An authority can begin only at the start or right after the scheme's colon. In "a//b" the
  // slashes are at 1, not 0, so they belong to the path.
  bool has_authority =
      std::string_view(ref).find("//") == (r.scheme.empty() ? 0 : r.scheme.size() + 1);
  if (!r.scheme.empty()) {
    t = r;
    t.path = removeDotSegments(r.path);
    return t;
  }
  t.scheme = base.scheme;
  if (has_authority) {
    t.userinfo = r.userinfo;
    t.has_userinfo = r.has_userinfo;
    t.host = r.host;
    t.port = r.port;
    t.path = removeDotSegments(r.path);
    t.query = r.query;
    t.has_query = r.has_query;
    return t;
  }
  t.userinfo = base.userinfo;
  t.has_userinfo = base.has_userinfo;
  t.host = base.host;
  t.port = base.port;
  // With no path the base path stays as it is. The base query stays too, unless the reference
  // brings its own, as "?z=2" does.
  if (r.path.empty()) {
    t.path = base.path;
    if (r.has_query) {
      t.query = r.query;
      t.has_query = true;
    } else {
      t.query = base.query;
      t.has_query = base.has_query;
    }
    return t;
  }
  if (r.path[0] == '/') {
    t.path = removeDotSegments(r.path);
  } else {
    std::string merged;
    if (!base.host.empty() && base.path.empty()) {
      merged = "/" + r.path;
    } else {
      // The reference replaces what follows the last slash of the base: "/api/v1/auth/login" with
      // "code" gives "/api/v1/auth/code".
      size_t slash = base.path.rfind('/');
      merged =
          (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + r.path;
    }
    t.path = removeDotSegments(merged);
  }
  t.query = r.query;
  t.has_query = r.has_query;
  return t;
}

bool IsLoopbackLiteral(std::string_view hostname) {
  std::string h(hostname);
  in_addr a4;
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) {
    return (ntohl(a4.s_addr) >> 24) == 127;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    // An IPv4-mapped loopback address is loopback as well.
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return a6.s6_addr[12] == 127;
  }
  return false;
}

bool SecureEnough(const URL& u) {
  if (u.scheme == "https") return true;
  // Hostname takes the brackets off, since inet_pton would refuse "[::1]".
  return u.scheme == "http" && IsLoopbackLiteral(u.Hostname());
}

std::string PathSegmentEscape(std::string_view s) {
  // removeDotSegments compares segments as text, so "%2E%2E" is an ordinary name to it.
  if (s == "." || s == "..") {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) out += "%2E";
    return out;
  }
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // "%" is not kept, so s must be raw text: an escaped "%2F" would come out as "%252F".
    if (isUnreserved(c) || (c != 0 && std::strchr("$&+,:;=@", c) != nullptr)) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string QueryValueEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // "+" is encoded because form decoders read it as a blank; "&" and "=" because they divide
    // parameters.
    if (isUnreserved(c) || (c != 0 && std::strchr("/:@!$'()*,", c) != nullptr)) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

}  // namespace api
