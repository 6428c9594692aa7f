/*
 * Runs the account setup against a scripted fake service. A fixture given a signed-in account
 * starts enrolling by itself, so a test scripts the enrolment answer first and then checks which
 * page is shown, how many requests arrived and what was saved. The retry waits on the fixture's
 * clock, which moves only when a test advances it. The identity test needs no answer and calls
 * ensureDeviceIdentity directly.
 */
#include <regex>

#include "agent/attended/deviceid/deviceid.h"
#include "client/internal/ui/account/account_fixture_test.h"
#include "client/internal/ui/account/enrolment.h"
#include "client/internal/ui/service/device_page.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/app/shell.h"

namespace ui {
namespace {

using accounttest::fixture;
using accounttest::signedIn;
using std::chrono::seconds;

const char* kEnroll = "/v1/devices/enroll";

// Returned as a function for the fixture to apply, because the first request goes out without a
// further call from the test. The behaviour is captured by value, so it outlives the argument.
std::function<void(fakes::FakeService&)> enrolAnswers(fakes::Behaviour b) {
  return [b](fakes::FakeService& svc) { svc.Set("POST", kEnroll, b); };
}

// The page the content pane shows.
std::string page(fixture& f) {
  // A page can exist and still be hidden, so both are checked. With none of the three visible, an
  // existing workspace counts as "remote".
  for (const char* name : {"setupPage", "setupFailedPage", "signInPage"}) {
    if (auto* w = f.find(name); w && !w->isHidden()) return name;
  }
  return f.s().workspace ? "remote" : "other";
}

// The delay doubles from 5 to 40 seconds and then stops at 60 instead of 80; the second 60 in the
// list shows that the limit holds.
TEST(Enrolment, PassingFailuresRetryWithDoublingDelays) {
  fixture f({.desktop = signedIn()}, enrolAnswers({.status = 503}));
  ASSERT_TRUE(f.until([&] { return page(f) == "setupFailedPage"; }));
  EXPECT_EQ(f.text("setupError"),
            "No connection to zeduvor.orvu.example yet. ORVU ZEDUVOR tries again by itself.");
  size_t n = 1;
  for (int wait : {5, 10, 20, 40, 60, 60}) {
    SCOPED_TRACE(wait);
    ASSERT_EQ(f.count(kEnroll), n);
    EXPECT_EQ(f.s().retryActivation, seconds(wait));
    // Stops one second short: for a wait of 20 the clock moves 19 seconds and no request may come,
    // then the last second must bring exactly one.
    f.advance(seconds(wait - 1));
    // Gives a request that was sent too early the time to arrive; without this pause the count
    // could pass by luck.
    f.idle(50);
    EXPECT_EQ(f.count(kEnroll), n) << "not before the delay";
    f.clock.Advance(seconds(1));
    ++n;
    ASSERT_TRUE(f.until([&] { return f.count(kEnroll) == n; }));
    ASSERT_TRUE(f.until([&] { return page(f) == "setupFailedPage"; }));
  }

  // Success puts the delay back: the next passing failure waits 5 seconds again.
  f.svc.Set("POST", kEnroll, {});
  // The last failure left a wait of 60 seconds, so this step ends it and the retry meets the new
  // answer.
  f.advance(seconds(60));
  ASSERT_TRUE(f.until([&] { return f.s().connectionProfileReady; }));
  EXPECT_EQ(f.s().retryActivation, base::Duration{});
  EXPECT_EQ(page(f), "remote");
  // 429 belongs to the passing failures just as 503 does, and so starts a wait.
  f.svc.Set("POST", kEnroll, {.status = 429});
  activateSession(f.s());
  ASSERT_TRUE(f.until([&] { return page(f) == "setupFailedPage"; }));
  EXPECT_EQ(f.s().retryActivation, seconds(5));
}

TEST(Enrolment, OneReplacementIDAfterAClash) {
  // Only the first request clashes. The second carries the replacement ID and gets the service's
  // normal answer.
  fixture f({.desktop = signedIn()}, enrolAnswers({.status = 409, .times = 1}));
  ASSERT_TRUE(f.until([&] { return f.s().connectionProfileReady; }));
  auto sent = f.requests(kEnroll);
  ASSERT_EQ(sent.size(), 2u);
  auto [id, err] = deviceid::Load(config::Dir());
  ASSERT_FALSE(err);
  std::string first = f.body(sent[0])["device_id"], second = f.body(sent[1])["device_id"];
  EXPECT_EQ(first, accountName("Mini Studio", id));
  // The eight hex digits cannot be known beforehand, so only the form is checked. regex_match
  // compares the whole string, so extra characters would fail too.
  EXPECT_TRUE(std::regex_match(second, std::regex("mini-mac-[0-9a-f]{8}"))) << second;
  EXPECT_NE(first, second);
  EXPECT_EQ(f.s().desktop.DeviceID, second);
  // Checked in the saved settings as well as in memory: an ID held only in memory would be lost at
  // the next start.
  EXPECT_EQ(config::LoadDesktop().value.DeviceID, second);
}

TEST(Enrolment, LastingFailuresAreShownWithoutRetry) {
  struct row {
    fakes::Behaviour b;
    size_t requests;
    const char* text;
  };
  // The 409 row expects two requests because the replacement ID clashes as well and no third is
  // tried. The other refusals end after one.
  const row rows[] = {
      {{.status = 409}, 2, "this computer is listed in another account"},
      {{.status = 410}, 1, "this computer was removed from the account"},
      {{.status = 403, .body = R"({"message":"Device limit reached"})"}, 1, "Device limit reached"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    fixture f({.desktop = signedIn()}, enrolAnswers(r.b));
    ASSERT_TRUE(f.until([&] { return page(f) == "setupFailedPage"; }));
    EXPECT_EQ(f.text("setupError"), r.text);
    f.idle();
    // The request count alone would also be right while a retry was still waiting, so the clock is
    // asked for sleepers.
    EXPECT_EQ(f.clock.Sleepers(), 0u) << "no retry waits";
    EXPECT_EQ(f.count(kEnroll), r.requests);
    EXPECT_EQ(f.s().desktop.Token, "tok-1") << "the account is kept";
  }
}

TEST(Enrolment, TheRetryStopsWhenThePageChangesOrTheWindowCloses) {
  for (bool closing : {false, true}) {
    SCOPED_TRACE(closing ? "closing window" : "another page");
    fixture f({.desktop = signedIn()}, enrolAnswers({.status = 503}));
    ASSERT_TRUE(f.until([&] { return page(f) == "setupFailedPage"; }));
    if (closing) {
      f.s().closingRemoteWindow = true;
    } else {
      setContentPane(f.s(), new QWidget);
    }
    // Five seconds is the first retry delay. The wait does run out here, but the count must stay
    // at the one request already sent.
    f.advance(seconds(5));
    f.idle();
    EXPECT_EQ(f.count(kEnroll), 1u);
  }
}

TEST(Enrolment, ConnectionCodeAndReport) {
  config::Desktop d = signedIn();
  d.ZeduvorionCode = "old-code";
  // The pause is set before the fixture starts, since the first report already has to carry it as
  // reachable = false.
  fixture f(
      {.desktop = d, .prefs = [](kit::Preferences& p) { p.SetBool(key::pauseIncoming, true); }},
      enrolAnswers({.body = R"({"relay_url":"relay.example:443","message":"enrolled"})"}));
  ASSERT_TRUE(f.until([&] { return f.s().connectionProfileReady; }));
  EXPECT_EQ(f.s().desktop.ZeduvorionCode, "old-code") << "an answer without a code keeps it";

  auto sent = f.body(f.requests(kEnroll)[0]);
  auto [id, err] = deviceid::Load(config::Dir());
  EXPECT_EQ(sent["platform"], std::string(config::OS));
  EXPECT_EQ(sent["zeduvor_id"], id);
  EXPECT_EQ(sent["device_name"], "Mini Studio");
  EXPECT_EQ(sent["reachable"], false) << "incoming requests are paused";
  EXPECT_EQ(sent["renew"], false);
  EXPECT_EQ(sent["agent_version"], "1.0.97");
  EXPECT_EQ(sent["device_id"], f.s().desktop.DeviceID);

  // With a code in the answer, it is stored.
  f.svc.Set("POST", kEnroll, {});
  activateSession(f.s());
  // Waits for the code itself, because connectionProfileReady was already set by the first
  // enrolment.
  ASSERT_TRUE(f.until([&] { return f.s().desktop.ZeduvorionCode == "123-456-789"; }));
  EXPECT_EQ(config::LoadDesktop().value.ZeduvorionCode, "123-456-789");
}

TEST(Enrolment, SignInClearsOnlyTheToken) {
  config::Desktop d = signedIn();
  d.DeviceID = "mini-mac-00000000";
  d.DeviceName = "Mini";
  d.LanguageMode = "en";
  fixture f({.desktop = d}, enrolAnswers({.status = 410}));
  ASSERT_TRUE(f.until([&] { return page(f) == "setupFailedPage"; }));
  f.click("signInAgain");
  f.h->settle();
  EXPECT_EQ(page(f), "signInPage");
  EXPECT_FALSE(f.s().authenticated);
  // Compares the whole settings record with only the token emptied. The ID, name and language were
  // given values above, so losing one of them would show.
  config::Desktop want = d;
  want.Token.clear();
  EXPECT_EQ(f.s().desktop, want);
  EXPECT_EQ(config::LoadDesktop().value, want);
}

TEST(Enrolment, TryAgainStartsOver) {
  fixture f({.desktop = signedIn()}, enrolAnswers({.status = 410, .times = 1}));
  ASSERT_TRUE(f.until([&] { return page(f) == "setupFailedPage"; }));
  f.click("tryAgain");
  ASSERT_TRUE(f.until([&] { return f.s().connectionProfileReady; }));
  // One request for the refusal and one after the click: 410 is not retried by itself, so the
  // second can only come from the button.
  EXPECT_EQ(f.count(kEnroll), 2u);
  EXPECT_TRUE(f.s().authenticated);
}

TEST(Enrolment, IdentityDefaults) {
  fixture f;
  appState& s = f.s();
  struct row {
    std::string id, name, wantID, wantName;
  };
  auto [pid, err] = deviceid::Load(config::Dir());
  ASSERT_FALSE(err);
  // The four rows combine an empty and a filled ID with an empty and a filled name: an empty field
  // gets its default, a filled one is kept, and neither affects the other.
  const row rows[] = {
      {"", "", accountName("Mini Studio", pid), "Mini Studio"},
      {"", "Kept", accountName("Mini Studio", pid), "Kept"},
      {"kept-id", "", "kept-id", "Mini Studio"},
      {"kept-id", "Kept", "kept-id", "Kept"},
  };
  for (const row& r : rows) {
    s.desktop.DeviceID = r.id;
    s.desktop.DeviceName = r.name;
    ensureDeviceIdentity(s);
    EXPECT_EQ(s.desktop.DeviceID, r.wantID);
    EXPECT_EQ(s.desktop.DeviceName, r.wantName);
  }
  EXPECT_FALSE(config::LoadDesktop().value.DeviceID.size()) << "nothing is saved";
}

}  // namespace
}  // namespace ui
