/*
 * Tests the password rule, verifiers, offered protocol names, framing and both sides of the proof.
 * Single messages are fed straight to the client and server objects to reach refusals that a
 * well-behaved peer would not cause, while whole conversations run over an in-memory pipe with the
 * host on its own thread. Many cases perform the real key derivation, so each of those costs one
 * or more full iteration runs.
 */
#include "agent/attended/link/password.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/json.h"

namespace attended {
namespace {

// 21 characters, so variants with one more character still satisfy the rule and fail on the keys
// instead.
const std::string kPassword = "correct horse battery";

// The cases sit on both sides of each limit, and the accented ones show that the minimum counts
// characters, not bytes.
TEST(PasswordTest, Rule) {
  struct tc {
    std::string text;
    bool valid;
  } cases[] = {
      {"abcdefghijk", false},  // 11 characters
      {"abcdefghijkl", true},  // 12
      {"ééééééééééé", false},  // 11 multi-byte characters
      {"éééééééééééé", true},  // 12 characters, 24 bytes
      {std::string(512, 'a'), true},
      {std::string(513, 'a'), false},
      {std::string(12, ' '), false},                // blank
      {"\t\n  \xc2\xa0\xe3\x80\x80      ", false},  // Unicode white space only
      {"   abcdefghi", true},                       // 12 characters, not blank
      {"abcdefghijk\xff", false},                   // invalid UTF-8
      {"abcdefghijk\xed\xa0\x80", false},           // a surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(ValidZeduvorionPassword(c.text), c.valid) << c.text;
}

TEST(PasswordTest, Verifier) {
  auto [v1, err] = NewZeduvorionPassword(kPassword);
  ASSERT_FALSE(err);
  auto [v2, err2] = NewZeduvorionPassword(kPassword);
  ASSERT_FALSE(err2);
  EXPECT_EQ(v1.size(), 107u);
  EXPECT_NE(v1, v2);  // a new salt each time
  EXPECT_TRUE(MatchesZeduvorionPassword(v1, kPassword));
  EXPECT_TRUE(MatchesZeduvorionPassword(v2, kPassword));
  EXPECT_FALSE(MatchesZeduvorionPassword(v1, kPassword + "!"));
  // One added character makes 108, which the length test refuses before decoding.
  EXPECT_FALSE(MatchesZeduvorionPassword(v1 + "=", kPassword));
  EXPECT_FALSE(MatchesZeduvorionPassword("not a verifier", kPassword));
  EXPECT_FALSE(MatchesZeduvorionPassword(v1, "short"));
  EXPECT_TRUE(base::Is(NewZeduvorionPassword("short").err, ErrPasswordFailed));

  auto [c, perr] = parseVerifier(v1);
  ASSERT_FALSE(perr);
  EXPECT_EQ(c.salt.size(), 16u);
  EXPECT_EQ(c.iterations, 600000);
  // Decoding and encoding again gives the same text, so no part of the verifier is lost or
  // reordered.
  EXPECT_EQ(encodeVerifier(c), v1);
  std::string strayBits = v1;
  // The last character carries 4 unused bits in an 80-byte unpadded text; set one.
  strayBits.back() = strayBits.back() == 'A' ? 'B' : 'A';
  // The refusal is expected only where the strict decoder itself rejects the changed text.
  if (base::Base64Decode(strayBits, base::Base64Kind::RawStd, true).err) {
    EXPECT_TRUE(base::Is(parseVerifier(strayBits).err, ErrPasswordFailed));
  }
  // The length is right here, so it is the decoding that must fail.
  EXPECT_TRUE(base::Is(parseVerifier(std::string(107, '*')).err, ErrPasswordFailed));
  EXPECT_TRUE(base::Is(credentials(kPassword, base::Bytes(15, 1)).err, ErrPasswordFailed));
}

TEST(PasswordTest, Protocols) {
  // The prompt is not called in this test; its presence alone changes the names.
  PasswordPrompt prompt = [](const base::Context&, const std::string&) {
    return std::pair<std::string, bool>{"", false};
  };
  passwordExchange viewer;
  viewer.prompt = prompt;
  auto v = viewer.protocols();
  // Four bases with three password names each make 12, followed by the four plain bases at 12 to
  // 15.
  ASSERT_EQ(v.size(), 16u);
  EXPECT_EQ(v[0], "orvu-attended/3+vp9+either+login+scram-sha256-plus");
  EXPECT_EQ(v[1], "orvu-attended/3+vp9+login+scram-sha256-plus");
  EXPECT_EQ(v[2], "orvu-attended/3+vp9+scram-sha256-plus");
  EXPECT_EQ(v[12], "orvu-attended/3+vp9");
  EXPECT_EQ(v[15], "orvu-attended/2");

  passwordExchange login;
  // protocols() only asks whether the verifier is empty, so it need not be a real one.
  login.verifier = "x";
  login.login = true;
  auto l = login.protocols();
  // Two names for each of four bases; the form without login is left out because the password
  // alone admits.
  ASSERT_EQ(l.size(), 8u);
  EXPECT_EQ(l[0], "orvu-attended/3+vp9+either+login+scram-sha256-plus");
  EXPECT_EQ(l[1], "orvu-attended/3+vp9+login+scram-sha256-plus");

  passwordExchange approval;
  approval.verifier = "x";
  auto a = approval.protocols();
  ASSERT_EQ(a.size(), 4u);
  for (const auto& name : a) EXPECT_TRUE(name.ends_with("+scram-sha256-plus")) << name;
  EXPECT_EQ(a[0], "orvu-attended/3+vp9+scram-sha256-plus");

  auto bare = passwordExchange{}.protocols();
  EXPECT_EQ(bare, (std::vector<std::string>{"orvu-attended/3+vp9", "orvu-attended/2+vp9",
                                            "orvu-attended/2+delta1", "orvu-attended/2"}));
  login.older = true;
  EXPECT_EQ(login.protocols().size(), 3u);  // login names of the three older bases
}

TEST(PasswordTest, Frames) {
  auto [a, b] = base::Pipe();
  // Both refusals happen before anything is written, so the 1024-byte message is the first frame
  // the reader finds.
  EXPECT_TRUE(base::Is(sendSCRAM(*a, ""), ErrPasswordFailed));
  EXPECT_TRUE(base::Is(sendSCRAM(*a, std::string(1025, 'x')), ErrPasswordFailed));
  ASSERT_FALSE(sendSCRAM(*a, std::string(1024, 'x')));
  EXPECT_EQ(readFrame(*b).value.size(), 1024u);

  // Two empty frames are queued: readFrame accepts the first and readSCRAM refuses the second.
  const uint8_t open[2] = {0, 0};
  (void)a->Write(base::ByteView(open, 2));
  (void)a->Write(base::ByteView(open, 2));
  EXPECT_EQ(readFrame(*b).value, "");
  EXPECT_TRUE(base::Is(readSCRAM(*b).err, ErrPasswordFailed));

  // The header alone is enough, as the length is refused before a body is read. Its two bytes are
  // consumed, so the next frame starts cleanly.
  const uint8_t big[2] = {0x04, 0x01};  // 1025
  (void)a->Write(base::ByteView(big, 2));
  EXPECT_TRUE(base::Is(readFrame(*b).err, ErrPasswordFailed));

  // Announces 5 bytes but delivers 1; closing the pipe ends the wait for the rest.
  const uint8_t cut[3] = {0, 5, 'a'};
  (void)a->Write(base::ByteView(cut, 3));
  (void)a->Close();
  EXPECT_TRUE(base::Is(readFrame(*b).err, ErrPasswordFailed));
}

TEST(PasswordTest, ValidChallenge) {
  // 16 bytes encode to 24 characters ending in "==", so the first 22 are the same salt without
  // padding. 15 bytes need no padding, so that case fails on the size alone.
  std::string salt = base::Base64Encode(base::Bytes(16, 7));
  std::string salt15 = base::Base64Encode(base::Bytes(15, 7));
  struct tc {
    std::string msg;
    bool ok;
  } cases[] = {
      {"r=abc,s=" + salt + ",i=600000", true},
      {"r=abc,s=" + salt + ",i=4096", false},
      {"r=abc,s=" + salt + ",i=600000,x=1", false},
      {"r=abc,s=" + salt15 + ",i=600000", false},
      {"r=abc,s=" + salt.substr(0, 22) + ",i=600000", false},  // unpadded
      {"s=" + salt + ",r=abc,i=600000", false},
      {"r=abc,s=" + salt + ",i=0600000", false},
      {"", false},
      {",,", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validChallenge(c.msg), c.ok) << c.msg;
}

// Runs the host check and the viewer proof against each other over a pipe.
struct exchange {
  base::Error host, viewer;
};
exchange run(const std::string& verifier, const std::string& password, base::ByteView hostBinding,
             base::ByteView viewerBinding) {
  auto [a, b] = base::Pipe();
  exchange out;
  // Each side waits for the other's messages, so the host needs its own thread. Closing an end
  // once its side is done releases a peer that is still reading.
  std::thread h([&] {
    out.host = verifyPeer(*a, hostBinding, verifier);
    (void)a->Close();
  });
  out.viewer = provePassword(*b, viewerBinding, password);
  (void)b->Close();
  // The thread writes into out, so it must have ended before out is returned.
  h.join();
  return out;
}

TEST(PasswordTest, ProofAndCheck) {
  auto verifier = NewZeduvorionPassword(kPassword).value;
  base::Bytes binding(32, 0xAB), other(32, 0xCD);

  auto ok = run(verifier, kPassword, binding, binding);
  EXPECT_FALSE(ok.host) << ok.host.Message();
  EXPECT_FALSE(ok.viewer) << ok.viewer.Message();

  // The host refuses the proof and closes without a reply, so the viewer fails while waiting for
  // the server signature.
  auto wrong = run(verifier, kPassword + "?", binding, binding);
  EXPECT_TRUE(base::Is(wrong.host, ErrPasswordFailed));
  EXPECT_TRUE(base::Is(wrong.viewer, ErrPasswordFailed));

  // Another TLS session on each side (a relay in the middle): the binding differs.
  auto relayed = run(verifier, kPassword, binding, other);
  EXPECT_TRUE(base::Is(relayed.host, ErrPasswordFailed));
  EXPECT_TRUE(base::Is(relayed.viewer, ErrPasswordFailed));
}

TEST(PasswordTest, ServerRefusesForeignClientMessages) {
  // One verifier serves all the cases, which avoids a derivation for each; these messages are
  // refused before any key is needed.
  auto c = parseVerifier(NewZeduvorionPassword(kPassword).value).value;
  base::Bytes binding(32, 1);
  struct tc {
    const char* msg;
    bool authzid;
  } cases[] = {
      {"n,,n=desktop,r=abc", false},  // no channel binding
      {"y,,n=desktop,r=abc", false},
      {"p=tls-unique,,n=desktop,r=abc", false},
      {"p=tls-exporter,a=admin,n=desktop,r=abc", true},
      {"p=tls-exporter,,n=admin,r=abc", false},
      {"p=tls-exporter,,n=desk=2Ctop,r=abc", false},
      {"p=tls-exporter,,m=ext,n=desktop,r=abc", false},
      {"p=tls-exporter,,n=desktop", false},
      {"p=tls-exporter,,n=desktop,r=", false},
      {"garbage", false},
  };
  for (const auto& t : cases) {
    // Each message gets a new server, because a refused one has already used up the first step.
    scramServer s(c, binding);
    EXPECT_TRUE(base::Is(s.step(t.msg).err, ErrPasswordFailed)) << t.msg;
    EXPECT_EQ(s.authzidAsked(), t.authzid) << t.msg;
  }
  scramServer s(c, binding);
  auto first = s.step("p=tls-exporter,,n=desktop,r=abc");
  ASSERT_FALSE(first.err);
  EXPECT_TRUE(validChallenge(first.value));
  EXPECT_TRUE(first.value.starts_with("r=abc"));
  // Each of these comes after a valid first message, so it is the second step that refuses it.
  // Even a message with all three attributes present but empty fails, on the channel binding.
  for (const char* final : {"c=biws,r=abc,p=AAAA", "", "c=,r=,p=", "x"}) {
    scramServer t(c, binding);
    (void)t.step("p=tls-exporter,,n=desktop,r=abc");
    EXPECT_TRUE(base::Is(t.step(final).err, ErrPasswordFailed)) << final;
    EXPECT_FALSE(t.proofValid());
  }
}

TEST(PasswordTest, ClientRefusesBadServerMessages) {
  base::Bytes binding(32, 1);
  scramClient c(kPassword, binding);
  // Cuts the fixed start off client-first, leaving the random nonce, which the made-up challenges
  // must repeat.
  std::string nonce = c.first().value.substr(std::string("p=tls-exporter,,n=desktop,r=").size());
  std::string salt = base::Base64Encode(base::Bytes(16, 7));
  // The client's nonce is in the reply but not at its start, which is not enough.
  EXPECT_TRUE(
      base::Is(c.final("r=other" + nonce + ",s=" + salt + ",i=600000").err, ErrPasswordFailed));
  // A new client is needed because final() works once for each object.
  scramClient d(kPassword, binding);
  nonce = d.first().value.substr(std::string("p=tls-exporter,,n=desktop,r=").size());
  EXPECT_TRUE(base::Is(d.final("r=" + nonce + ",s=" + salt + ",i=4096").err, ErrPasswordFailed));
  scramClient e(kPassword, binding);
  EXPECT_TRUE(base::Is(e.verify("v=AAAA"), ErrPasswordFailed));  // before the proof
}

// Without randomness there is no nonce: neither side starts a conversation, and the proof is
// not even attempted.
TEST(PasswordTest, NoNonceWithoutRandomness) {
  // The verifier needs a random salt, so it is made before the random source is set to fail.
  auto verifier = NewZeduvorionPassword(kPassword).value;
  auto c = parseVerifier(verifier).value;
  base::Bytes binding(32, 1);
  base::RandomFailsForTesting failing;
  scramClient client(kPassword, binding);
  EXPECT_TRUE(base::Is(client.first().err, base::ErrRandom));
  // The stored nonce error is returned before the challenge is parsed, so its contents do not
  // matter here.
  EXPECT_TRUE(base::Is(client.final("r=x,s=y,i=600000").err, base::ErrRandom));
  scramServer server(c, binding);
  // The message itself is valid, so the server gets as far as making its own nonce and fails
  // there.
  EXPECT_TRUE(base::Is(server.step("p=tls-exporter,,n=desktop,r=abc").err, base::ErrRandom));
  auto [a, b] = base::Pipe();
  // Nothing is read from the other end: the call returns before its first write, so no host thread
  // is needed.
  EXPECT_TRUE(base::Is(provePassword(*b, binding, kPassword), base::ErrRandom));
}

}  // namespace
}  // namespace attended
