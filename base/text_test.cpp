/*
 * Runs SplitHostPort over a table of accepted and refused addresses, and checks that a refusal
 * leaves the caller's strings untouched.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Text, SplitHostPort) {
  struct row {
    std::string_view in;
    bool ok;
    std::string host, port;
  } rows[] = {
      {"example.com:443", true, "example.com", "443"},
      {"10.0.0.1:80", true, "10.0.0.1", "80"},
      {"[::1]:9000", true, "::1", "9000"},
      {"[fe80::1%eth0]:22", true, "fe80::1%eth0", "22"},
      {"host:", true, "host", ""},
      {":80", true, "", "80"},
      {"[]:80", true, "", "80"},
      {"", false, "", ""},
      {"host", false, "", ""},
      {"::1:80", false, "", ""},       // too many colons: an IPv6 address needs brackets
      {"[::1]", false, "", ""},        // no port
      {"[::1]:80:90", false, "", ""},  // too many colons after the brackets
      {"[::1]x:80", false, "", ""},    // something between ']' and ':'
      {"[::1:80", false, "", ""},      // no ']'
      {"a]:80", false, "", ""},        // stray brackets
      {"a[b:80", false, "", ""},
      {"[a]:8]0", false, "", ""},
      {"[[a]:80", false, "", ""},
  };
  for (const row& r : rows) {
    // Names the input in a failure message, since the rows share the same assertions.
    SCOPED_TRACE(std::string(r.in));
    // The marker differs from every expected host and port, even the empty ones, so a write on
    // refusal or a missing write on success shows up.
    std::string host = "unset", port = "unset";
    ASSERT_EQ(SplitHostPort(r.in, host, port), r.ok);
    if (r.ok) {
      EXPECT_EQ(host, r.host);
      EXPECT_EQ(port, r.port);
    } else {
      EXPECT_EQ(host, "unset");
      EXPECT_EQ(port, "unset");
    }
  }
}

}  // namespace
}  // namespace base
