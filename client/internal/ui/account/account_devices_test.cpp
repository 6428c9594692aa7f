/*
 * Drives the device list and its report loop against a fake service and a fake clock. Tests on the
 * shared fixture class begin with the enrolment and the first list already answered, so their
 * request counts start from two. They move the fake clock to wake the loop, let real time pass to
 * show that nothing more happens, and then read the recorded requests and the interface state.
 * Further tests delay an answer so that it lands after a sign-out or overlaps a second enrolment,
 * and check what may still be applied.
 */
#include "client/internal/ui/account/account_fixture_test.h"
#include "client/internal/ui/account/account_devices.h"
#include "client/internal/ui/account/enrolment.h"
#include "client/internal/ui/app/shell.h"

namespace ui {
namespace {

using accounttest::fixture;
using accounttest::signedIn;
using std::chrono::seconds;

const char* kEnroll = "/v1/devices/enroll";
const char* kDevices = "/v1/remote/devices";

// The paths of the requests after the first n, in order.
std::vector<std::string> pathsAfter(fixture& f, size_t n) {
  std::vector<std::string> out;
  auto all = f.svc.Requests();
  for (size_t i = n; i < all.size(); ++i) out.push_back(all[i].path);
  return out;
}

// Signed in at start, enrolled, with the report loop running.
class AccountDevices : public ::testing::Test {
 protected:
  AccountDevices() : f({.desktop = signedIn()}) {
    EXPECT_TRUE(f.until([&] { return f.s().connectionProfileReady; }));
    // Waiting for the one listed device makes sure the loop's first load is over before a test
    // counts requests.
    EXPECT_TRUE(f.until([&] { return f.s().account.list.size() == 1; }));
  }
  fixture f;
};

TEST_F(AccountDevices, LoadedAtOnceThenReportedEveryFiveMinutes) {
  EXPECT_EQ(pathsAfter(f, 0), (std::vector<std::string>{kEnroll, kDevices}))
      << "the enrolment, then the list at once";
  EXPECT_EQ(f.s().account.list[0].DeviceName, "Mini");
  // One second short of the 300-second deadline, so the loop must still be asleep.
  f.advance(seconds(299));
  // Real time in which a request sent too early would show up.
  f.idle(50);
  EXPECT_EQ(f.svc.Hits(), 2u);
  f.clock.Advance(seconds(1));
  // Two requests from the start plus one report and one reload.
  ASSERT_TRUE(f.until([&] { return f.svc.Hits() == 4; }));
  EXPECT_EQ(pathsAfter(f, 2), (std::vector<std::string>{kEnroll, kDevices}));
  // Index 0 is the enrolment at start, so index 1 is the loop's first report.
  auto report = f.body(f.requests(kEnroll)[1]);
  EXPECT_EQ(report["renew"], true);
  EXPECT_EQ(report["device_id"], f.s().desktop.DeviceID);
  // The advance first waits until the loop sleeps again. Moving the clock earlier would race with
  // the loop working out its next deadline.
  f.advance(seconds(300));
  ASSERT_TRUE(f.until([&] { return f.svc.Hits() == 6; }));
}

TEST_F(AccountDevices, RemovalForgetsTheAccount) {
  // The answer the report takes as a removal from the account.
  f.svc.Set("POST", kEnroll, {.status = 410});
  f.advance(seconds(300));
  ASSERT_TRUE(f.until([&] { return !f.s().authenticated; }));
  bool logged = false;
  for (auto& l : f.h->logLines()) {
    logged |= l.find("[INFO] Removed from the account by its holder") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  EXPECT_TRUE(f.s().desktop.Token.empty());
  EXPECT_TRUE(f.s().account.list.empty());
  EXPECT_FALSE(f.s().account.stop);
  EXPECT_TRUE(f.s().workspace) << "the remote tab is shown again";
  EXPECT_TRUE(f.s().signInBtn && !f.s().signInBtn->isHidden());
  // Gives the cancelled loop time to leave its sleep before the sleepers are counted.
  f.idle();
  EXPECT_EQ(f.clock.Sleepers(), 0u) << "the loop ended";
}

TEST_F(AccountDevices, OtherReportAnswersChangeNothing) {
  std::string id = f.s().desktop.DeviceID;
  // Neither status counts as a removal. The body carries a connection code as bait, which must not
  // reach the settings.
  for (int status : {401, 500}) {
    SCOPED_TRACE(status);
    f.svc.Set("POST", kEnroll,
              {.status = status, .body = R"({"message":"no","connection_code":"999"})"});
    size_t hits = f.svc.Hits();
    f.advance(seconds(300));
    // Two more requests, because the list is reloaded even when the report before it failed.
    ASSERT_TRUE(f.until([&] { return f.svc.Hits() == hits + 2; }));
    EXPECT_TRUE(f.s().authenticated);
    EXPECT_EQ(f.s().desktop.Token, "tok-1");
    EXPECT_EQ(f.s().desktop.DeviceID, id);
    EXPECT_EQ(f.s().account.list.size(), 1u);
  }
  // A successful report stores nothing either.
  f.svc.Set("POST", kEnroll, {});
  std::string code = f.s().desktop.ZeduvorionCode;
  // A marker value: if the report stored the code from its answer, this text would be overwritten.
  f.s().desktop.ZeduvorionCode = "kept";
  f.advance(seconds(300));
  // The enrolment at start, the two failed reports and this one make four.
  ASSERT_TRUE(f.until([&] { return f.count(kEnroll) == 4; }));
  f.idle();
  EXPECT_EQ(f.s().desktop.ZeduvorionCode, "kept");
}

TEST_F(AccountDevices, RefreshAtMostEveryTwentySeconds) {
  size_t loads = f.count(kDevices);
  // The clock has not moved since the first load, so its age is 0 seconds and the call returns.
  refreshAccount(f.s());
  f.idle();
  EXPECT_EQ(f.count(kDevices), loads) << "just loaded";
  // Exactly 20 seconds is enough, since only an age below the limit is turned away.
  f.clock.Advance(seconds(20));
  f.svc.Set("GET", kDevices, {.status = 500, .times = 1});
  refreshAccount(f.s());
  ASSERT_TRUE(f.until([&] { return f.count(kDevices) == loads + 1; }));
  EXPECT_EQ(f.s().account.list.size(), 1u) << "a failed load keeps the list";
  // Counted from the failed refresh: 19 seconds are too few, and the one second added below makes
  // 20.
  f.clock.Advance(seconds(19));
  refreshAccount(f.s());
  f.idle();
  EXPECT_EQ(f.count(kDevices), loads + 1) << "the failed refresh still counts";
  f.clock.Advance(seconds(1));
  refreshAccount(f.s());
  ASSERT_TRUE(f.until([&] { return f.count(kDevices) == loads + 2; }));

  // Signed out, nothing loads.
  signOut(f.s());
  // Far beyond the limit, so the interval cannot be what holds the load back. The missing stop
  // function is.
  f.clock.Advance(seconds(60));
  refreshAccount(f.s());
  f.idle();
  EXPECT_EQ(f.count(kDevices), loads + 2);
}

TEST_F(AccountDevices, LookupIsExact) {
  ASSERT_TRUE(accountDevice(f.s(), "123456789012"));
  EXPECT_EQ(accountDevice(f.s(), "123456789012")->DeviceID, "mini-mac-6b3b3457");
  EXPECT_FALSE(accountDevice(f.s(), "123 456 789 012"));
  EXPECT_FALSE(accountDevice(f.s(), "12345678901"));
}

TEST(AccountName, Digest) {
  EXPECT_EQ(accountName("Mini Studio", "123456789012"), "mini-mac-6b3b3457");
  // The digits after the last dash depend on the ID alone, so two hosts with an empty ID share
  // them.
  EXPECT_EQ(accountName("mini", ""), "mini-mac-e9a9db79");
  EXPECT_EQ(accountName("", ""), "device-mac-e9a9db79");
}

// The account generation: what was asked for the old account never shows after sign-out.
TEST_F(AccountDevices, ALateListAfterSignOutChangesNothing) {
  int refreshed = 0;
  ASSERT_TRUE(f.s().workspace);
  // The hook runs only when a list is applied, so a count of zero shows that the late one was
  // dropped.
  f.s().workspace->refreshDevices = [&] { ++refreshed; };
  f.svc.Set("GET", kDevices, {.delay = std::chrono::milliseconds(300)});
  f.clock.Advance(seconds(20));
  size_t loads = f.count(kDevices);
  refreshAccount(f.s());
  // The request must have reached the service before the sign-out, or there would be no late
  // answer to test.
  ASSERT_TRUE(f.until([&] { return f.count(kDevices) == loads + 1; }));
  // Sign out through the header while the list is on its way.
  ASSERT_FALSE(f.s().signOutBtn->isHidden());
  f.s().signOutBtn->click();
  f.h->settle();
  EXPECT_TRUE(f.find("signInPage"));
  // Twice the 300 ms delay, so the answer has had time to arrive before the checks.
  f.idle(600);
  EXPECT_TRUE(f.s().account.list.empty());
  EXPECT_EQ(refreshed, 0);

  // Nor after signing in to another account meanwhile.
  f.svc.Set("GET", kDevices, {.delay = std::chrono::milliseconds(300)});
  f.type("email", "bob@example.com");
  f.type("password", "secret");
  f.click("submit");
  ASSERT_TRUE(f.until([&] { return f.s().connectionProfileReady; }));
  EXPECT_EQ(f.s().desktop.Email, "bob@example.com");
}

TEST(AccountMends, ALateEnrolmentAfterSignOutChangesNothing) {
  // The answer has to be set before the interface starts, because a stored session enrols at once.
  fixture f({.desktop = signedIn()}, [](fakes::FakeService& svc) {
    svc.Set("POST", kEnroll, {.delay = std::chrono::milliseconds(300)});
  });
  ASSERT_TRUE(f.find("setupPage"));
  ASSERT_TRUE(f.s().authenticated) << "a stored session shows the signed-in header";
  ASSERT_TRUE(f.until([&] { return f.count(kEnroll) == 1; }));
  f.s().signOutBtn->click();
  f.h->settle();
  f.idle(600);
  EXPECT_TRUE(f.find("signInPage"));
  EXPECT_FALSE(f.s().authenticated);
  EXPECT_FALSE(f.s().connectionProfileReady);
  EXPECT_TRUE(f.s().desktop.DeviceID.empty());
  EXPECT_TRUE(f.s().desktop.ZeduvorionCode.empty());
  EXPECT_FALSE(f.s().account.stop) << "no report loop for a signed-out window";
  // The saved settings are read back too, since a late answer could be written there and not show
  // in the state.
  EXPECT_TRUE(config::LoadDesktop().value.DeviceID.empty());
}

TEST(AccountMends, OverlappingEnrolmentsOfOneSignInBothApply) {
  fixture f({.desktop = signedIn()}, [](fakes::FakeService& svc) {
    svc.Set("POST", kEnroll, {.delay = std::chrono::milliseconds(200)});
  });
  ASSERT_TRUE(f.until([&] { return f.count(kEnroll) == 1; }));
  // A second enrolment under the same sign-in while the first is still under way, so neither
  // answer belongs to an old account.
  activateSession(f.s());
  ASSERT_TRUE(f.until([&] { return f.count(kEnroll) >= 2; }));
  ASSERT_TRUE(f.until([&] { return f.s().connectionProfileReady; }));
  EXPECT_EQ(f.s().desktop.ZeduvorionCode, "123-456-789");
}

}  // namespace
}  // namespace ui
