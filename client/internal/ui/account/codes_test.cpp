/*
 * Drives the account code pages and the "Add device" dialog through their widgets, with a scripted
 * service that records requests and a clock the tests move by hand. Tests set an answer, type or
 * click, then wait with until() because outcomes come back to the UI thread from workers. Polls
 * and reloads sleep on the fake clock, so three seconds or ten minutes pass at once, while a
 * scripted delay takes real time. Where something must not happen, the test lets the fixture idle
 * and then compares request counts.
 */
#include "client/internal/ui/account/account_fixture_test.h"
#include "client/internal/ui/account/codes.h"
#include "client/internal/ui/account/signin.h"
#include "client/internal/ui/app/shell.h"

namespace ui {
namespace {

using accounttest::fixture;
using std::chrono::seconds;

// mailDigits keeps ASCII digits and stops at eight, so separators and letters vanish from pasted
// text. linkCodeText puts its space in only when there are exactly eight digits; seven come back
// unchanged.
TEST(Codes, Digits) {
  EXPECT_EQ(mailDigits("1234-5678"), "12345678");
  EXPECT_EQ(mailDigits("123456789012"), "12345678");
  EXPECT_EQ(mailDigits("12ab 3-4"), "1234");
  EXPECT_EQ(mailDigits("١٢٣٤٥٦٧٨"), "") << "digits of other scripts are dropped";
  EXPECT_EQ(linkCodeText("12345678"), "1234 5678");
  EXPECT_EQ(linkCodeText("1234567"), "1234567");
}

TEST(Codes, MailCodeSendsOnTheEighthDigit) {
  fixture f;
  showCode(f.s(), "ada@example.com", "ch-1");
  auto* field = f.find<QLineEdit>("code");
  auto* submit = f.find<QPushButton>("submit");
  // A window that isn't visible can't give its field the focus, so the check then passes without
  // it.
  EXPECT_TRUE(field->hasFocus() || !f.window()->isVisible());
  EXPECT_FALSE(submit->isEnabled());

  f.type("code", "12ab");
  EXPECT_EQ(kit::Utf8(field->text()), "12");
  f.type("code", "123456789012");
  EXPECT_EQ(kit::Utf8(field->text()), "12345678") << "12 digits keep the first 8";
  // Nothing clicks the button: reaching eight digits is what sends the code. The single request
  // counted below also shows that the two digits typed earlier sent nothing.
  ASSERT_TRUE(f.until([&] { return f.s().authenticated; }));
  auto sent = f.requests("/v1/auth/code/confirm");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(f.body(sent[0])["code"], "12345678");
  EXPECT_EQ(f.body(sent[0])["challenge"], "ch-1");
  EXPECT_FALSE(f.body(sent[0]).contains("email")) << "the challenge names the address";
}

TEST(Codes, PastedCodeAndOneConfirmationAtATime) {
  fixture f;
  // The 300 ms delay keeps the first confirmation under way while the lines below type and click
  // again.
  f.svc.Set(
      "POST", "/v1/auth/code/confirm",
      {.status = 401, .body = R"({"message":"no"})", .delay = std::chrono::milliseconds(300)});
  showCode(f.s(), "ada@example.com", "ch-1");
  f.type("code", "1234-5678");
  EXPECT_EQ(kit::Utf8(f.find<QLineEdit>("code")->text()), "12345678");
  EXPECT_FALSE(f.find<QPushButton>("submit")->isEnabled()) << "confirming";
  // The eighth digit typed again while the confirmation runs sends nothing.
  f.type("code", "1234567");
  // A different complete code and a click on the button both arrive while the first confirmation
  // runs. Neither may send, so the count below stays at 1.
  f.type("code", "12345679");
  f.click("submit");
  ASSERT_TRUE(f.until([&] { return !f.text("message").empty(); }));
  EXPECT_EQ(f.text("message"),
            "The code is wrong or expired. Enter the latest code from your email.");
  // The field still holds eight digits after the failure, so the same button can send again
  // without retyping.
  EXPECT_TRUE(f.find<QPushButton>("submit")->isEnabled());
  EXPECT_EQ(f.count("/v1/auth/code/confirm"), 1u);
  EXPECT_FALSE(f.s().authenticated);

  // Other failures get the sign-in form's texts; Back shows the form.
  f.svc.Set("POST", "/v1/auth/code/confirm", {.status = 429});
  f.click("submit");
  ASSERT_TRUE(f.until([&] { return f.count("/v1/auth/code/confirm") == 2; }));
  // The message of the first failure may still be on the page, so waiting for any text would not
  // do. rfind with position 0 tests for a prefix.
  ASSERT_TRUE(f.until([&] { return f.text("message").rfind("Too many attempts", 0) == 0; }));
  f.click("pageBack");
  f.h->settle();
  EXPECT_TRUE(f.find("signInPage"));
}

// The approval page against a fake clock.
class Approval : public ::testing::Test {
 protected:
  // Returns once the code is on the page, so the request for it has been answered before a test
  // moves the clock.
  void open() {
    showLink(f.s());
    ASSERT_TRUE(f.until([&] { return f.text("linkCode") == "1234 5678"; }));
  }
  size_t polls() { return f.count("/v1/auth/link/poll"); }
  // Moves the clock 3 seconds and waits for the poll it brings.
  void tick() {
    // Counted before the clock moves; counted afterwards, a quick poll could already be included
    // and the wait would never end.
    size_t before = polls();
    f.advance(seconds(3));
    ASSERT_TRUE(f.until([&] { return polls() == before + 1; }));
  }
  fixture f;
};

TEST_F(Approval, PollsEveryThreeSecondsAndSurvivesAnUnreachableService) {
  open();
  auto start = f.requests("/v1/auth/link");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(f.body(start[0])["platform"], std::string(config::OS));
  EXPECT_EQ(f.body(start[0])["name"], f.s().desktop.DeviceName);
  EXPECT_FALSE(f.s().desktop.DeviceID.empty()) << "the identity is made before the request";
  // Opening the page polls nothing; the first poll comes three seconds later.
  EXPECT_EQ(polls(), 0u);
  // The 503 answers one poll only. The first tick meets it, and the next two show that polling
  // goes on, with the request still pending and no message on the page.
  f.svc.Set("POST", "/v1/auth/link/poll", {.status = 503, .times = 1});
  tick();
  tick();
  tick();
  EXPECT_TRUE(f.s().pendingLink);
  EXPECT_TRUE(f.text("message").empty());

  // Approved: the next poll signs in.
  f.svc.Set("POST", "/v1/auth/link/poll",
            {.body = R"({"token":"tok-1","user":{"name":"Ada","email":"ada@example.com"}})"});
  tick();
  ASSERT_TRUE(f.until([&] { return f.s().authenticated; }));
  EXPECT_FALSE(f.s().pendingLink);
  EXPECT_EQ(f.s().desktop.Email, "ada@example.com");
}

TEST_F(Approval, EndsAfterTenMinutes) {
  open();
  // One jump wakes the sleeping poll once, so ten minutes bring one poll here and not two hundred.
  f.advance(seconds(600));
  ASSERT_TRUE(f.until([&] { return polls() == 1; }));
  EXPECT_TRUE(f.s().pendingLink) << "exactly 600 seconds is not past the end";
  // At 603 seconds one more poll still goes out, which tick() insists on, and after it the page
  // gives up.
  tick();
  ASSERT_TRUE(f.until([&] { return !f.text("message").empty(); }));
  EXPECT_EQ(f.text("message"), "The code was refused or has expired.");
  EXPECT_FALSE(f.find<QPushButton>("newCode")->isHidden());
  EXPECT_FALSE(f.s().pendingLink);

  // A refusal ends it at once; "New code" asks again.
  f.click("newCode");
  ASSERT_TRUE(f.until([&] { return f.count("/v1/auth/link") == 2; }));
  ASSERT_TRUE(f.until([&] { return f.text("linkCode") == "1234 5678"; }));
  // Unlike the 503 in the earlier test, a 401 is final: the first poll after the new code ends the
  // wait, long before the ten minutes.
  f.svc.Set("POST", "/v1/auth/link/poll", {.status = 401, .body = "{}"});
  tick();
  ASSERT_TRUE(f.until([&] { return !f.text("message").empty(); }));
  EXPECT_EQ(f.text("message"), "The code was refused or has expired.");
}

TEST_F(Approval, BackCancelsLeavingKeepsTheCode) {
  open();
  // The service hands out the same code text each time, so the text can't tell a kept request from
  // a new one. Comparing pendingLink and the request count can.
  auto first = f.s().pendingLink;
  // Away through the header and back within the ten minutes: the same request and code.
  showSettingsTab(f.s());
  f.h->settle();
  showLink(f.s());
  f.h->settle();
  EXPECT_EQ(f.s().pendingLink, first);
  EXPECT_EQ(f.text("linkCode"), "1234 5678");
  EXPECT_EQ(f.count("/v1/auth/link"), 1u);
  // Polling still runs after the page was left and shown again.
  tick();

  // Back ends it: the next visit asks for a new code.
  f.click("pageBack");
  f.h->settle();
  EXPECT_FALSE(f.s().pendingLink);
  EXPECT_TRUE(f.find("signInPage"));
  open();
  EXPECT_EQ(f.count("/v1/auth/link"), 2u);
  EXPECT_NE(f.s().pendingLink, first);
}

TEST_F(Approval, ASignInByAnotherRouteWins) {
  open();
  // Signed in meanwhile by the e-mail code: the request is gone and its outcome changes nothing.
  api::LoginResponse other;
  other.Token = "tok-1";
  other.User.Email = "ada@example.com";
  // Called directly while the link request waits on its clock, as a sign-in from another page
  // would be.
  completeAuth(f.s(), other);
  EXPECT_FALSE(f.s().pendingLink);
  ASSERT_TRUE(f.until([&] { return f.s().authenticated; }));
  // The baseline for the end of the test: a second sign-in would enrol the device again and raise
  // this count.
  size_t enrolments = f.count("/v1/devices/enroll");

  // And while signed in, an approval that still comes in does not sign in again.
  showLogin(f.s());
  showLink(f.s());
  ASSERT_TRUE(f.until([&] { return f.text("linkCode") == "1234 5678"; }));
  // Another token and user than the first sign-in, so that taking this answer by mistake would
  // show in the stored token.
  f.svc.Set("POST", "/v1/auth/link/poll",
            {.body = R"({"token":"tok-2","user":{"name":"Bob","email":"bob@example.com"}})"});
  f.advance(seconds(3), 2);  // the report loop sleeps too
  ASSERT_TRUE(f.until([&] { return !f.s().pendingLink; }));
  // Gives a wrong second sign-in time to show up, since its absence can't be waited for.
  f.idle();
  EXPECT_EQ(f.s().desktop.Token, "tok-1");
  EXPECT_EQ(f.count("/v1/devices/enroll"), enrolments);
}

TEST_F(Approval, AFailedStartOffersANewCode) {
  // Fails once only, so the request made by "New code" gets the usual answer.
  f.svc.Set("POST", "/v1/auth/link", {.status = 500, .times = 1});
  showLink(f.s());
  ASSERT_TRUE(f.until([&] { return !f.text("message").empty(); }));
  EXPECT_EQ(f.text("message"), "Account service unreachable. Check your network and try again.");
  EXPECT_FALSE(f.s().pendingLink);
  f.click("newCode");
  ASSERT_TRUE(f.until([&] { return f.text("linkCode") == "1234 5678"; }));
}

class AddDeviceDialog : public ::testing::Test {
 protected:
  // Starts from a stored session, since the dialog acts for a signed-in account. EXPECT is used
  // because a fatal assertion can't return from a constructor.
  AddDeviceDialog() : f({.desktop = accounttest::signedIn()}) {
    EXPECT_TRUE(f.until([&] { return f.s().authenticated; }));
  }
  void open() {
    addDevice(f.s());
    f.h->settle();
    ASSERT_TRUE(kit::OverlayShown(f.window()));
  }
  QWidget* dialog() {
    // Looked up anew on each call, so after an approval the same helper finds the dialog that
    // replaced the first one.
    auto o = kit::Overlays(f.window());
    return o.empty() ? nullptr : o.back();
  }
  std::string status() {
    // Gives an empty string when there is no dialog or no status label, so a wait can call it
    // while dialogs change.
    auto* l = dialog() ? dialog()->findChild<QLabel*>("status") : nullptr;
    return l ? kit::Utf8(l->text()) : std::string();
  }
  QPushButton* button(const char* name) {
    return dialog() ? dialog()->findChild<QPushButton*>(name) : nullptr;
  }
  // Replaces the whole text in one step, like a paste. The dialog has to be open.
  void type(const std::string& text) {
    dialog()->findChild<QLineEdit*>("code")->setText(kit::Q(text));
  }
  std::vector<nlohmann::json> decisions() {
    // Holds the answers given to asking devices; the lookups go to a path of their own and are not
    // among them.
    std::vector<nlohmann::json> out;
    for (auto& r : f.requests("/v1/account/link")) out.push_back(f.body(r));
    return out;
  }
  fixture f;
};

TEST_F(AddDeviceDialog, ShowsTheAskingDevice) {
  f.svc.Set("POST", "/v1/account/link/show",
            {.body = R"({"name":"Studio <b>iMac</b>","platform":"Darwin","near":false})"});
  open();
  EXPECT_FALSE(button("confirm")->isEnabled());
  type("1234-5678");
  ASSERT_TRUE(f.until([&] { return !status().empty(); }));
  EXPECT_EQ(status(),
            "Studio <b>iMac</b> (macOS) wants to sign in to your account. Allow this only if you "
            "see the code on its screen yourself.\nIt is in another network.");
  // The name comes from the other device, so its markup has to appear as typed characters and not
  // be rendered.
  EXPECT_EQ(dialog()->findChild<QLabel*>("status")->textFormat(), Qt::PlainText);
  EXPECT_TRUE(button("confirm")->isEnabled());
  auto shown = f.requests("/v1/account/link/show");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(f.body(shown[0])["code"], "12345678");
  EXPECT_EQ(shown[0].Header("authorization").value_or(""), "Bearer tok-1");

  // A near device of an unknown platform: the word as sent, no second line.
  f.svc.Set("POST", "/v1/account/link/show",
            {.body = R"({"name":"Box","platform":"plan9","near":true})"});
  // Changing one digit gives another complete code, which is looked up anew and replaces the
  // status.
  type("12345679");
  ASSERT_TRUE(f.until([&] { return status().rfind("Box (plan9) wants", 0) == 0; }));
  EXPECT_EQ(status().find("another network"), std::string::npos);

  f.svc.Set("POST", "/v1/account/link/show", {.status = 404, .body = R"({"message":"x"})"});
  type("12345670");
  ASSERT_TRUE(f.until([&] { return status().rfind("No device shows this code.", 0) == 0; }));
  // The device found before had enabled the button; a failed lookup has to disable it again.
  EXPECT_FALSE(button("confirm")->isEnabled());
}

TEST_F(AddDeviceDialog, AnAnswerForAChangedCodeIsDropped) {
  f.svc.Set("POST", "/v1/account/link/show", {.delay = std::chrono::milliseconds(300)});
  open();
  type("12345678");
  type("1234567");
  ASSERT_TRUE(f.until([&] { return f.count("/v1/account/link/show") == 1; }));
  // 500 ms outlasts the delayed answer of 300 ms, so by now it has arrived and been ignored.
  f.idle(500);
  EXPECT_EQ(status(), "");
  EXPECT_FALSE(button("confirm")->isEnabled());
}

TEST_F(AddDeviceDialog, RefusalOnlyForAShownDevice) {
  open();
  // No device is shown yet, so this only closes the dialog. The single decision counted at the end
  // proves that nothing was sent here.
  button("dismiss")->click();
  f.h->settle();
  EXPECT_FALSE(kit::OverlayShown(f.window()));

  open();
  type("12345678");
  ASSERT_TRUE(f.until([&] { return button("confirm")->isEnabled(); }));
  button("dismiss")->click();
  f.h->settle();
  EXPECT_FALSE(kit::OverlayShown(f.window())) << "closes at once";
  ASSERT_TRUE(f.until([&] { return decisions().size() == 1; }));
  EXPECT_EQ(decisions()[0]["allow"], false);
  EXPECT_EQ(decisions()[0]["code"], "12345678");
}

TEST_F(AddDeviceDialog, LetItInThenReloadTwelveSecondsLater) {
  open();
  type("12345678");
  ASSERT_TRUE(f.until([&] { return button("confirm")->isEnabled(); }));
  // The report loop's first load comes at once; on a loaded machine it may still be on its way.
  ASSERT_TRUE(f.until([&] { return f.count("/v1/remote/devices") >= 1; }));
  f.idle();
  // Taken after the first load has settled, so that later growth comes from the reload alone.
  size_t loads = f.count("/v1/remote/devices");
  button("confirm")->click();
  ASSERT_TRUE(f.until([&] { return decisions().size() == 1; }));
  EXPECT_EQ(decisions()[0]["allow"], true);
  // The dialog without a code field is the one that follows a successful approval.
  ASSERT_TRUE(f.until([&] {
    auto* d = dialog();
    return d && d->findChild<QLineEdit*>("code") == nullptr;
  }));
  auto* info = dialog();
  ASSERT_TRUE(info);
  auto labels = info->findChildren<QLabel*>();
  bool said = false;
  for (auto* l : labels) said |= l->text() == "It signs in within a few seconds.";
  EXPECT_TRUE(said);

  // The report loop and the reload sleep on the clock.
  ASSERT_TRUE(f.clock.WaitForSleepers(2));
  // Eleven seconds bring nothing and the twelfth brings the load, which pins the delay from both
  // sides.
  f.clock.Advance(seconds(11));
  f.idle();
  EXPECT_EQ(f.count("/v1/remote/devices"), loads);
  f.clock.Advance(seconds(1));
  ASSERT_TRUE(f.until([&] { return f.count("/v1/remote/devices") == loads + 1; }));
  f.idle();
  EXPECT_EQ(f.count("/v1/remote/devices"), loads + 1) << "once";
}

TEST_F(AddDeviceDialog, AFailedApprovalKeepsTheDialog) {
  f.svc.Set("POST", "/v1/account/link", {.status = 401, .body = "{}"});
  open();
  type("12345678");
  ASSERT_TRUE(f.until([&] { return button("confirm")->isEnabled(); }));
  // Return in the code field is "Let it in".
  QMetaObject::invokeMethod(dialog()->findChild<QLineEdit*>("code"), "returnPressed");
  ASSERT_TRUE(f.until([&] { return status() == "This computer has to sign in again first."; }));
  // The code is still in the field, but after the failure it can't be approved again as it stands.
  EXPECT_FALSE(button("confirm")->isEnabled());
  EXPECT_TRUE(kit::OverlayShown(f.window()));
}

}  // namespace
}  // namespace ui
