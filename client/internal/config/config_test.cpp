/*
 * Checks the parts of the configuration that need no files: the paths and defaults taken from the
 * environment, and the JSON text of the two records. The path tests set variables under a guard
 * and ask the functions again, which works because the answers are computed at each call. The
 * record tests compare encoded text byte for byte, then decode good and damaged texts.
 */
#include "client/internal/config/config.h"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "base/json.h"
#include "tests/support/env.h"

namespace config {
namespace {

// The variables this component reads, cleared for one test.
struct envGuard : testsupport::EnvGuard {
  // A variable that the component starts to read must be added to this list, or the tests would
  // depend on the environment they are run in.
  envGuard()
      : EnvGuard({"HOME", "XDG_CONFIG_HOME", "VAVOZIRADAD_PROFILE_DIR", "VAVOZIRADAD_OPERATOR_ONLY",
                  "DIDEVOREDOR_ARU_DORO", "VAVOZIRADAD_RELAY_URL"}) {}
};

// A relative or empty profile counts as none: the folder falls back to the home folder, and
// operator mode stays off even with "1". With a profile, "true" and "1 " do not turn it on, since
// the value must be exactly "1". An empty HOME leaves the bare relative folder name.
TEST(Paths, ProfileAndOperatorMode) {
  struct row {
    const char* profile;  // nullptr: unset
    const char* operatorOnly;
    const char* home;
    std::string wantDir;
    bool wantOperator;
  };
  const row rows[] = {
      {"/p/com.orvu.zeduvor.preview", "1", "/h", "/p/com.orvu.zeduvor.preview", true},
      {"/a//b/../c/", "1", "/h", "/a/c", true},
      {"/a/./b", nullptr, "/h", "/a/b", false},
      {"relative/profile", "1", "/h", "/h/.vavoziradad", false},
      {"", "1", "/h", "/h/.vavoziradad", false},
      {"/p", "true", "/h", "/p", false},
      {"/p", "1 ", "/h", "/p", false},
      {nullptr, "1", "/home/u", "/home/u/.vavoziradad", false},
      {nullptr, nullptr, "", ".vavoziradad", false},
  };
  for (const row& r : rows) {
    // The guard lives for one row, so a nullptr column really means an unset variable and not the
    // value of the row before.
    envGuard g;
    if (r.profile) g.set("VAVOZIRADAD_PROFILE_DIR", r.profile);
    if (r.operatorOnly) g.set("VAVOZIRADAD_OPERATOR_ONLY", r.operatorOnly);
    g.set("HOME", r.home);
    EXPECT_EQ(Dir(), r.wantDir) << (r.profile ? r.profile : "(unset)");
    EXPECT_EQ(OperatorOnly(), r.wantOperator) << (r.profile ? r.profile : "(unset)");
    EXPECT_EQ(DesktopPath(), JoinPath(r.wantDir, "desktop.json"));
    EXPECT_EQ(AgentPath(), JoinPath(r.wantDir, "agent.json"));
  }
}

// Cleaning is done on the text alone. A ".." at the root is dropped, but one that climbs out of a
// relative path is kept: in "a/../../b" the first cancels "a" and the second stays. An empty
// result becomes ".".
TEST(Paths, Clean) {
  EXPECT_EQ(CleanPath("/a//b/../c/"), "/a/c");
  EXPECT_EQ(CleanPath("/../x"), "/x");
  EXPECT_EQ(CleanPath("a/../../b"), "../b");
  EXPECT_EQ(CleanPath("/"), "/");
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("./"), ".");
}

TEST(Paths, DefaultsAndConfigFolder) {
  envGuard g;
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(DefaultAPIBase().rfind("https://", 0), 0u);
  EXPECT_TRUE(DefaultAPIBase().ends_with("/api"));
  EXPECT_EQ(DefaultRelayURL(), "");
  g.set("DIDEVOREDOR_ARU_DORO", "http://127.0.0.1:9/api");
  g.set("VAVOZIRADAD_RELAY_URL", "wss://relay.example/x");
  EXPECT_EQ(DefaultAPIBase(), "http://127.0.0.1:9/api");
  EXPECT_EQ(DefaultRelayURL(), "wss://relay.example/x");

  // HOME and XDG_CONFIG_HOME are both still cleared here, so the order matters: first the error,
  // then the fallback to HOME, then XDG_CONFIG_HOME winning over it.
  EXPECT_TRUE(base::Is(UserConfigDir().err, ErrNoUserConfigDir));
  g.set("HOME", "/home/u");
  EXPECT_EQ(UserConfigDir().value, "/home/u/.config");
  g.set("XDG_CONFIG_HOME", "/xdg");
  EXPECT_EQ(UserConfigDir().value, "/xdg");
  // The number is written out, so a change of the version needs this line changed too.
  EXPECT_EQ(Version(), "1.0.97");
}

// Pins the file format: key order, indentation, no final line break, and "<", ">" and "&" as
// escapes while "Ü" and "’" stay plain UTF-8.
TEST(Records, DesktopEncodingIsExact) {
  Desktop d;
  d.Email = "a<b>&c@example.com";
  d.Token = "tok";
  d.UserName = "Ana Ünal";
  d.Locale = "de_DE";
  d.ThemeMode = "dark";
  d.LanguageMode = "system";
  d.DeviceID = "123456789012";
  d.DeviceName = "Ana’s Mac";
  d.ZeduvorionCode = "c0de";
  d.AgentAutoStart = true;
  // Given as z, a but expected as a, z: std::map sorts its keys, so the text does not depend on
  // the order of insertion.
  d.DeviceFingerprints = {{"z", "1"}, {"a", "2"}};
  EXPECT_EQ(EncodeDesktop(d),
            "{\n"
            "  \"email\": \"a\\u003cb\\u003e\\u0026c@example.com\",\n"
            "  \"token\": \"tok\",\n"
            "  \"user_name\": \"Ana Ünal\",\n"
            "  \"locale\": \"de_DE\",\n"
            "  \"theme_mode\": \"dark\",\n"
            "  \"language_mode\": \"system\",\n"
            "  \"device_id\": \"123456789012\",\n"
            "  \"device_name\": \"Ana’s Mac\",\n"
            "  \"connection_code\": \"c0de\",\n"
            "  \"agent_auto_start\": true,\n"
            "  \"device_fingerprints\": {\n"
            "    \"a\": \"2\",\n"
            "    \"z\": \"1\"\n"
            "  }\n"
            "}");

  // In an empty record the five optional fields vanish and the six others stay as empty strings.
  EXPECT_EQ(EncodeDesktop(Desktop{}),
            "{\n"
            "  \"email\": \"\",\n"
            "  \"token\": \"\",\n"
            "  \"user_name\": \"\",\n"
            "  \"device_id\": \"\",\n"
            "  \"device_name\": \"\",\n"
            "  \"connection_code\": \"\"\n"
            "}");
}

// No field of this record is omitted when empty, unlike in the desktop record. The "&" in the name
// shows that an escape written by the encoder is read back as the plain character.
TEST(Records, AgentEncodingHasEveryKey) {
  EXPECT_EQ(EncodeAgent(Agent{}),
            "{\n"
            "  \"version\": \"\",\n"
            "  \"device_id\": \"\",\n"
            "  \"device_name\": \"\",\n"
            "  \"relay_url\": \"\"\n"
            "}");
  Agent a{"1.0.97", "123456789012", "M&M", "wss://r"};
  auto [back, err] = DecodeAgent(EncodeAgent(a));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(back, a);
  EXPECT_NE(EncodeAgent(a).find("M\\u0026M"), std::string::npos);
}

// Comparing the records shows that no field is lost. Comparing the texts shows that loading and
// saving without a change leaves the bytes of the file alone, with a hand-written locale too.
TEST(Records, DesktopRoundTripIsByteExact) {
  Desktop d;
  d.Email = "x@y";
  d.Locale = "set by hand";
  d.DeviceFingerprints = {{"123456789012", "ab:cd"}};
  std::string text = EncodeDesktop(d);
  auto [back, err] = DecodeDesktop(text);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(back, d);
  EXPECT_EQ(EncodeDesktop(back), text);
}

TEST(Records, DecodingIsLenientAboutKeysButNotTypes) {
  {
    // Keys match in other letter cases, and the unknown "extra" is skipped although its value is
    // an array.
    auto [d, err] = DecodeDesktop(R"({"EMAIL":"a@b","Token":"t","extra":[1,2],"Device_ID":"1"})");
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(d.Email, "a@b");
    EXPECT_EQ(d.Token, "t");
    EXPECT_EQ(d.DeviceID, "1");
  }
  {
    // A JSON null counts as an empty record, not as damage.
    auto [d, err] = DecodeDesktop("null");
    EXPECT_FALSE(err);
    EXPECT_EQ(d, Desktop{});
  }
  // Damaged or mistyped files: the empty record and an error, nothing of them kept.
  const char* bad[] = {
      "",
      "   ",
      "{\"email\":\"a@b\"",
      "{\"email\":\"a@b\",\"token\":5}",
      "{\"email\":\"a@b\",\"agent_auto_start\":\"yes\"}",
      "{\"email\":\"a@b\",\"device_fingerprints\":[]}",
      "{\"email\":\"a@b\",\"device_fingerprints\":{\"k\":1}}",
      "[]",
      "\"text\"",
      "{} {}",
  };
  // Several rows hold a good email before the faulty part, so a decoder that fills the record as
  // it goes and then fails would be caught. "{} {}" is refused for the second value after a
  // complete first one.
  for (const char* text : bad) {
    auto [d, err] = DecodeDesktop(text);
    EXPECT_TRUE(err) << text;
    EXPECT_EQ(d, Desktop{}) << text;
  }
  auto [a, err] = DecodeAgent("{\"version\":1}");
  EXPECT_TRUE(err);
  EXPECT_EQ(a, Agent{});
}

}  // namespace
}  // namespace config
