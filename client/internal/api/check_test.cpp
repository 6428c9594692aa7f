/*
 * Runs the account check against a local fake service, steered from outside through environment
 * variables and a saved settings record. The fixture gives each test its own temporary profile
 * directory, and saveToken writes there the record that CheckAccount loads back. A scopedEnv
 * inside the test names the service address, so it has to be alive while CheckAccount runs.
 * Time-outs go through CheckAccountWith instead, because CheckAccount builds its own client.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>

#include "client/internal/api/api.h"
#include "client/internal/api/testutil_test.h"
#include "client/internal/config/config.h"

namespace api {
namespace {

using fakes::Behaviour;
using fakes::FakeService;

// Sets an environment variable for the life of the value, then puts back the old one.
class scopedEnv {
 public:
  scopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~scopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the callers pass string
  // literals.
  const char* name_;
  // Empty means the variable was not set, which the destructor restores with unsetenv; a variable
  // set to "" is put back as "".
  std::optional<std::string> old_;
};

class CheckAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/api-check-test-XXXXXX";
    root_ = mkdtemp(tmpl);
    profile_.emplace("VAVOZIRADAD_PROFILE_DIR", root_);
    operator_.emplace("VAVOZIRADAD_OPERATOR_ONLY", "1");
  }
  void TearDown() override {
    profile_.reset();
    operator_.reset();
    std::filesystem::remove_all(root_);
  }
  void saveToken(const std::string& token) {
    config::Desktop d;
    d.Email = "ada@example.com";
    d.Token = token;
    ASSERT_FALSE(config::SaveDesktop(d));
  }

  std::string root_;
  // Optional, so that SetUp can build them once root_ is known and TearDown can restore the
  // environment before the directory goes.
  std::optional<scopedEnv> profile_, operator_;
};

TEST_F(CheckAccountTest, GuestWithoutASavedToken) {
  FakeService svc;
  scopedEnv base("DIDEVOREDOR_ARU_DORO", svc.BaseURL());
  EXPECT_EQ(CheckAccount(), "guest");  // no settings file
  saveToken("");
  EXPECT_EQ(CheckAccount(), "guest");
  std::filesystem::create_directories(root_);
  // Overwrites the saved record with text that does not parse; the load error must also read as
  // "guest".
  FILE* f = std::fopen((root_ + "/desktop.json").c_str(), "w");
  std::fputs("{not a record", f);
  std::fclose(f);
  EXPECT_EQ(CheckAccount(), "guest");
  // All three cases are decided from the settings alone, before any request.
  EXPECT_EQ(svc.Hits(), 0u);
}

// The saved token against the service named by the configuration.
TEST_F(CheckAccountTest, AnswersByTheDeviceList) {
  FakeService svc;
  scopedEnv base("DIDEVOREDOR_ARU_DORO", svc.BaseURL());
  saveToken("tok-1");
  EXPECT_EQ(CheckAccount(), "signed_in");
  ASSERT_EQ(svc.Hits(), 1u);
  auto req = svc.Requests()[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/api/v1/remote/devices");
  EXPECT_EQ(req.Header("Authorization").value_or(""), "Bearer tok-1");

  saveToken("refused");
  EXPECT_EQ(CheckAccount(), "sign_in_again");

  // Back to the accepted token, so the cases below differ only in the service's answer.
  saveToken("tok-1");
  struct {
    const char* what;
    Behaviour b;
    const char* want;
  } cases[] = {
      {"null list", {.body = "null"}, "signed_in"},
      {"500", {.status = 500}, "unreachable"},
      {"403", {.status = 403}, "unreachable"},
      {"not json", {.body = "<html>"}, "unreachable"},
      {"redirect to plain http elsewhere",
       {.redirect = "http://192.0.2.1/api/v1/remote/devices"},
       "unreachable"},
  };
  for (const auto& cs : cases) {
    svc.Clear();
    svc.Set("GET", "/v1/remote/devices", cs.b);
    EXPECT_EQ(CheckAccount(), cs.want) << cs.what;
  }
}

TEST_F(CheckAccountTest, UnreachableWithoutAService) {
  saveToken("tok-1");
  {
    scopedEnv base("DIDEVOREDOR_ARU_DORO", closedPortURL());
    EXPECT_EQ(CheckAccount(), "unreachable");
  }
  {
    // The token is never sent over plain HTTP to an address that is not loopback.
    scopedEnv base("DIDEVOREDOR_ARU_DORO", "http://192.0.2.1/api");
    EXPECT_EQ(CheckAccount(), "unreachable");
  }
  // A time-out of the client is unreachable as well.
  FakeService svc;
  svc.Set("GET", "/v1/remote/devices", {.delay = kLongDelay});
  // The short time-out can only be given to a client passed in. With an empty token the next check
  // returns before any request, so the held answer plays no part.
  EXPECT_EQ(CheckAccountWith(clientFor(svc, kShortTimeout), "tok-1"), "unreachable");
  EXPECT_EQ(CheckAccountWith(clientFor(svc, kShortTimeout), ""), "guest");
}

}  // namespace
}  // namespace api
