/*
 * Checks the sign-in and new-account forms by typing into their named fields, clicking their
 * buttons and reading the message line and the requests that reached the fake service. Input
 * checks are answered by the form alone, while service answers return through a worker, so those
 * tests wait with until before they look. Delayed answers hold a request open while the test
 * presses keys or replaces the page. Sandbox mode has to be set before a view is built, because
 * the form is laid out for it once.
 */
#include <QTest>

#include "client/internal/ui/account/account_fixture_test.h"
#include "client/internal/ui/account/signin.h"
#include "client/internal/ui/app/shell.h"

namespace ui {
namespace {

using accounttest::fixture;

TEST(SignIn, FormInputs) {
  struct row {
    const char* what;
    bool create;
    const char* name;
    const char* email;
    const char* password;
    const char* message;  // the message line's text when nothing is sent
    const char* path;     // otherwise the request sent ...
    const char* sentEmail;
  };
  // A row with a message expects the form to refuse the input without any request; a row without
  // one names the path and address expected at the service. The two rows with 7 characters show
  // that the length rule applies to creating an account and not to signing in.
  const row rows[] = {
      {"name checked first", true, "", "", "", "Enter your name.", nullptr, nullptr},
      {"then e-mail", true, "Ada", "", "123456789", "Enter your email and password.", nullptr,
       nullptr},
      {"7 characters to create", true, "Ada", "ada@example.com", "1234567",
       "Password must be at least 8 characters.", nullptr, nullptr},
      {"9 characters to create", true, "  Ada Lovelace ", "ada@example.com", "123456789", nullptr,
       "/v1/auth/register", "ada@example.com"},
      {"7 characters to sign in", false, "", "ada@example.com", "1234567", nullptr,
       "/v1/auth/login", "ada@example.com"},
      {"no password", false, "", "ada@example.com", "", "Enter your email and password.", nullptr,
       nullptr},
      {"trimmed lower-case e-mail, password as typed", false, "", "  Ada@Example.COM ",
       " pass word ", nullptr, "/v1/auth/login", "ada@example.com"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fixture f;
    setContentPane(f.s(), buildAuthView(f.s(), r.create).object);
    // The sign-in form has no name field, so it is filled only in rows that create an account.
    if (r.create) f.type("name", r.name);
    f.type("email", r.email);
    f.type("password", r.password);
    f.click("submit");
    if (r.message) {
      EXPECT_EQ(f.text("message"), r.message);
      f.idle();
      // Hits counts requests to any path, so this also rules out one sent to the wrong place. The
      // idle before it gives such a request time to arrive.
      EXPECT_EQ(f.svc.Hits(), 0u);
      continue;
    }
    // Read before any waiting, since submit() shows this text before it starts the worker and a
    // later page would no longer have it.
    EXPECT_EQ(f.text("message"), r.create ? "Creating account…" : "Signing in…");
    ASSERT_TRUE(f.until([&] { return f.count(r.path) == 1; }));
    auto sent = f.body(f.requests(r.path)[0]);
    EXPECT_EQ(sent["email"], r.sentEmail);
    // Compared with the text exactly as typed: " pass word " must keep its outer spaces, while the
    // address in the same row loses them.
    EXPECT_EQ(sent["password"], r.password);
    if (r.create) {
      // The row types "  Ada Lovelace ", so the name is trimmed before it is sent.
      EXPECT_EQ(sent["name"], "Ada Lovelace");
    }
    // The answer signs in and sets the account up.
    ASSERT_TRUE(f.until([&] { return f.s().authenticated; }))
        << f.text("message") << " | " << f.text("setupError") << " | " << f.svc.Hits();
    EXPECT_EQ(f.s().desktop.Token, "tok-1");
    EXPECT_EQ(f.s().desktop.Email, r.sentEmail);
  }
}

TEST(SignIn, ReturnDuringARequestDoesNothing) {
  fixture f;
  // The delay keeps the first request open long enough for the second Return and the click to
  // happen while it runs.
  f.svc.Set("POST", "/v1/auth/login", {.delay = std::chrono::milliseconds(400)});
  showLogin(f.s());
  f.type("email", "ada@example.com");
  f.type("password", "secret");
  auto* password = f.find<QLineEdit>("password");
  QTest::keyClick(password, Qt::Key_Return);
  // The first Return must have disabled the button already, because that state is what stops the
  // next two attempts.
  EXPECT_FALSE(f.find<QPushButton>("submit")->isEnabled());
  QTest::keyClick(password, Qt::Key_Return);
  f.click("submit");
  ASSERT_TRUE(f.until([&] { return f.s().authenticated; }));
  // Counted after the sign-in has finished, so a second request would have had the length of the
  // first to appear.
  EXPECT_EQ(f.count("/v1/auth/login"), 1u);
}

TEST(SignIn, SandboxedFormHasNoAccountCreation) {
  fixture f;
  // Set before the view is built, which reads it at that moment. The form is asked for with
  // registerMode true, to show that the sandbox overrules it.
  f.h->shell().sandboxed = true;
  setContentPane(f.s(), buildAuthView(f.s(), true).object);
  EXPECT_EQ(f.text("heading"), "Sign in");
  EXPECT_FALSE(f.find("name"));
  EXPECT_FALSE(f.find("modeLink"));
  EXPECT_TRUE(f.find("codeButton"));

  // Outside the sandbox the link is there and leads to the new-account form, which in turn has no
  // code button.
  f.h->shell().sandboxed = false;
  showLogin(f.s());
  f.click("modeLink");
  f.h->settle();
  EXPECT_EQ(f.text("heading"), "Create account");
  EXPECT_TRUE(f.find("name"));
  EXPECT_FALSE(f.find("codeButton"));
}

TEST(SignIn, FailureTexts) {
  struct row {
    base::Error err;
    const char* starts;
  };
  // The wrapped row shows that an error is recognised by its cause and not by its text; the last
  // row shows that an unknown error gets the text for an unexpected response.
  const row rows[] = {
      {api::ErrCredentials, "This password does not belong to the ORVU ZEDUVOR account"},
      {api::ErrSecureConnection, "Secure connection failed. Check your network and system clock."},
      {api::ErrUnreachable, "Account service unreachable. Check your network and try again."},
      {api::ErrTryLater, "Too many attempts. Please wait ten minutes before trying again."},
      {api::ErrInvalidFields, "Check the account details and email format."},
      {api::ErrUnexpectedResponse,
       "Unexpected response from the account service. Try again later."},
      {base::Wrap(api::ErrUnreachable, "login"), "Account service unreachable."},
      {base::NewError("something else"), "Unexpected response from the account service."},
  };
  fixture f;
  for (const row& r : rows) {
    // rfind limited to position 0 can match only at the beginning, so a result of 0 means that the
    // text starts with the expected words.
    EXPECT_EQ(accountError(f.s(), r.err).rfind(r.starts, 0), 0u) << r.err.Message();
  }
  EXPECT_NE(accountError(f.s(), api::ErrCredentials)
                .find(" orvu.app has its own password. Sign in "
                      "with a code from your email, or choose "
                      "a new password."),
            std::string::npos);

  // Refused by the service: the text that leads to the code and a new password; the fields
  // keep what was typed.
  f.svc.Set("POST", "/v1/auth/login", {.status = 401, .body = R"({"message":"no"})"});
  showLogin(f.s());
  f.type("email", "ada@example.com");
  f.type("password", "wrong");
  f.click("submit");
  // The answer's handler enables the button and sets the message in one call on the UI thread, so
  // once the button is enabled the message is there to read.
  ASSERT_TRUE(f.until([&] { return f.find<QPushButton>("submit")->isEnabled(); }));
  EXPECT_EQ(f.text("message"), accountError(f.s(), api::ErrCredentials));
  EXPECT_EQ(kit::Utf8(f.find<QLineEdit>("password")->text()), "wrong");
  EXPECT_FALSE(f.s().authenticated);
}

TEST(SignIn, CodeButton) {
  fixture f;
  showLogin(f.s());
  f.click("codeButton");
  EXPECT_EQ(f.text("message"), "Enter your email address first.");
  // The missing address is noticed before a worker starts, so the service sees nothing.
  EXPECT_EQ(f.svc.Hits(), 0u);

  f.type("email", " Ada@Example.com");
  f.click("codeButton");
  ASSERT_TRUE(f.until([&] { return f.find("codePage") != nullptr; }));
  // The typed address has a leading space and capitals; the request and the page that follows both
  // use the cleaned form.
  EXPECT_EQ(f.body(f.requests("/v1/auth/code")[0])["email"], "ada@example.com");
  EXPECT_NE(f.text("explanation").find("If ada@example.com has an ORVU ZEDUVOR account"),
            std::string::npos);
}

TEST(SignIn, PrefilledWithTheSavedAddress) {
  config::Desktop d;
  d.Email = "ada@example.com";
  fixture f({.desktop = d});
  showLogin(f.s());
  EXPECT_EQ(kit::Utf8(f.find<QLineEdit>("email")->text()), "ada@example.com");
}

TEST(SignIn, AnAnswerForAFormThatIsGoneChangesNothing) {
  // The form goes while its request runs: the refusal arrives for no form, and the page shown
  // now keeps its state.
  fixture f;
  f.svc.Set("POST", "/v1/auth/login",
            {.status = 401, .body = R"({"message":"no"})", .delay = std::chrono::milliseconds(300)});
  showLogin(f.s());
  f.type("email", "ada@example.com");
  f.type("password", "wrong");
  f.click("submit");
  // Replaces the sign-in form while its refusal is still 300 ms away. The new form has a message
  // line and a submit button with the same names, so a misdirected answer would show there.
  setContentPane(f.s(), buildAuthView(f.s(), true).object);
  f.h->settle();
  // Waits until the worker has ended; the settle after it then lets the part of the answer meant
  // for the UI thread run before the checks.
  ASSERT_TRUE(f.until([&] { return work(f.s()).running() == 0; }));
  f.h->settle();
  EXPECT_EQ(f.text("heading"), "Create account");
  // A new form hides its message line until something is said, so a visible line would mean that
  // the old refusal had reached it.
  EXPECT_TRUE(f.find<QLabel>("message")->isHidden());
  EXPECT_TRUE(f.find<QPushButton>("submit")->isEnabled());
  EXPECT_FALSE(f.s().authenticated);
}

}  // namespace
}  // namespace ui
