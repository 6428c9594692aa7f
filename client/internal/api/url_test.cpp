/*
 * Checks URL parsing, the transport rule, both escaping functions and redirect resolution, mostly
 * with tables of inputs and exact results. Nothing is sent: the tests compare strings and flags,
 * and the failing row is named in the message.
 */
#include "client/internal/api/url.h"

#include <gtest/gtest.h>

namespace api {
namespace {

// The upper-case scheme is lowered while the host keeps its case. "%2F" stays escaped, and the
// fragment is missing from String because it does not go on the wire.
TEST(URLTest, ParsesTheParts) {
  auto [u, err] = ParseURL("HTTPS://user@Example.com:8443/a%2Fb/c?x=1&y#frag");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(u.scheme, "https");
  EXPECT_TRUE(u.has_userinfo);
  EXPECT_EQ(u.userinfo, "user");
  EXPECT_EQ(u.host, "Example.com");
  EXPECT_EQ(u.port, "8443");
  EXPECT_EQ(u.path, "/a%2Fb/c");
  EXPECT_EQ(u.query, "x=1&y");
  EXPECT_EQ(u.String(), "https://user@Example.com:8443/a%2Fb/c?x=1&y");

  auto [v6, err6] = ParseURL("http://[::1]:80/api");
  ASSERT_FALSE(err6);
  EXPECT_EQ(v6.host, "[::1]");
  EXPECT_EQ(v6.Hostname(), "::1");
  EXPECT_EQ(v6.HostPort(), "[::1]:80");

  // Bytes that cannot stand in a path are encoded; doubled slashes stay.
  auto [sp, errs] = ParseURL("http://h/api///a b");
  ASSERT_FALSE(errs);
  EXPECT_EQ(sp.path, "/api///a%20b");
}

// The rows fail at different steps: control byte, bad or cut escape, port with a letter, open
// bracket, bracketed text that is no IPv6 address, empty scheme, blank in the host. Unlike in a
// path, a blank in a host is not encoded but refused.
TEST(URLTest, RefusesMalformedURLs) {
  for (const char* bad : {"http://h/\x01", "http://h/%zz", "http://h/%4", "http://h:80x/",
                          "http://[::1/", "http://[nothost]/", "://h/", "http://a b/"}) {
    EXPECT_TRUE(base::Is(ParseURL(bad).err, ErrBadURL)) << bad;
  }
}

// "localhost" is refused because a name could resolve to another machine. The mapped address is
// refused for its first IPv4 octet, 192, and the ftp row shows that a loopback address does not
// help another scheme.
TEST(URLTest, TransportRule) {
  struct {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://api.example.com/api", true},
      {"http://127.0.0.1:8080/api", true},
      {"http://127.200.1.9/api", true},
      {"http://[::1]/api", true},
      {"http://localhost/api", false},
      {"http://192.0.2.1/api", false},
      {"http://[::ffff:192.0.2.1]/api", false},
      {"http://10.0.0.1/api", false},
      {"ftp://127.0.0.1/", false},
  };
  for (const auto& c : cases) {
    auto [u, err] = ParseURL(c.url);
    ASSERT_FALSE(err) << c.url;
    EXPECT_EQ(SecureEnough(u), c.ok) << c.url;
  }
}

// Dots are encoded just for the whole segments "." and ".."; "..." has no special meaning and
// stays. "é" is two UTF-8 bytes, hence two escapes.
TEST(URLTest, PathSegmentEscape) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"123456789012", "123456789012"},
      {"mini-mac-6b3b3457", "mini-mac-6b3b3457"},
      {"dev_1.x~y", "dev_1.x~y"},
      {"a/b c", "a%2Fb%20c"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "..."},
      {"x?y#z", "x%3Fy%23z"},
      {"50%", "50%25"},
      {"a&b=c", "a&b=c"},
      {"é", "%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(PathSegmentEscape(c.in), c.out) << c.in;
}

// In the fourth row "&", "=" and "#" are encoded, so the value can neither add a second path
// parameter nor start a fragment.
TEST(URLTest, QueryValueEscape) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/Users/ada/Documents", "/Users/ada/Documents"},
      {"/Users/ada/My Docs", "/Users/ada/My%20Docs"},
      {"frame-17", "frame-17"},
      {"a&path=/etc#x", "a%26path%3D/etc%23x"},
      {"1+1?", "1%2B1%3F"},
      {"100%", "100%25"},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryValueEscape(c.in), c.out) << c.in;
}

// The base has a port, a deep path and a query, so each row shows which of them survive.
// "../x/./y" is merged to "/api/v1/auth/../x/./y" before the dots are removed.
TEST(URLTest, ResolvesRedirectLocations) {
  auto [base, err] = ParseURL("https://h:8443/api/v1/auth/login?q=1");
  ASSERT_FALSE(err);
  struct {
    const char* ref;
    const char* out;
  } cases[] = {
      {"http://other/x", "http://other/x"},      {"//other:1/y", "https://other:1/y"},
      {"/root", "https://h:8443/root"},          {"code", "https://h:8443/api/v1/auth/code"},
      {"../x/./y", "https://h:8443/api/v1/x/y"}, {"?z=2", "https://h:8443/api/v1/auth/login?z=2"},
  };
  for (const auto& c : cases) {
    auto [u, rerr] = ResolveReference(base, c.ref);
    ASSERT_FALSE(rerr) << c.ref;
    EXPECT_EQ(u.String(), c.out) << c.ref;
  }
}

}  // namespace
}  // namespace api
