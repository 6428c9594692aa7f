/*
 * Checks the parsing, encoding and acceptance rules of the rendezvous code against fixed examples,
 * many of them one step on either side of a limit. Tables pair an input with its expected result,
 * and a loop runs the real function on every row. Expected bytes are written out or computed
 * separately, so that a change in the wire format fails here. The profile key tests work on real
 * files in a temporary folder, and one of them forks processes to race for the same key.
 */
#include "agent/internal/rendezvous/rendezvous.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "base/bytes.h"
#include "base/fs.h"

namespace rendezvous {
namespace {

using namespace std::chrono_literals;

// A text that does not parse fails the test but does not stop it, and the address is returned all
// the same.
quic::Addr ip(const std::string& text, uint16_t port = 0) {
  auto [a, err] = quic::Addr::FromIP(text, port);
  EXPECT_FALSE(err) << text;
  return a;
}

TEST(ParseOwn, Addresses) {
  struct {
    std::string in;
    // The empty host marks a row to be refused, and the other columns are then not looked at.
    std::string host;  // "" means refused
    uint16_t port;
    std::string shown;
  } cases[] = {
      {"[2001:db8::1]", "2001:db8::1", 42452, "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1", 42452, "2001:db8::1"},
      {"[2001:db8::1]:5000", "2001:db8::1", 5000, "[2001:db8::1]:5000"},
      {"  Meet.Example.COM.:5000 ", "meet.example.com", 5000, "meet.example.com:5000"},
      {"meet.example.com", "meet.example.com", 42452, "meet.example.com"},
      {"meet.example.com:42452", "meet.example.com", 42452, "meet.example.com"},
      {"203.0.113.9:1024", "203.0.113.9", 1024, "203.0.113.9:1024"},
      {"10.1.2.3:65534", "10.1.2.3", 65534, "10.1.2.3:65534"},
      {"::ffff:192.0.2.1", "192.0.2.1", 42452, "192.0.2.1"},
      {"a-b.c9", "a-b.c9", 42452, "a-b.c9"},
      // refused
      {"host:1023", "", 0, ""},
      {"host:65535", "", 0, ""},
      {"host:", "", 0, ""},
      {"host:12a4", "", 0, ""},
      {"fe80::1", "", 0, ""},
      {"fe80::1%eth0", "", 0, ""},
      {"224.0.0.1", "", 0, ""},
      {"0.0.0.0", "", 0, ""},
      {"[::]:5000", "", 0, ""},
      {"169.254.1.1", "", 0, ""},
      {"", "", 0, ""},
      {"   ", "", 0, ""},
      {"-bad.example", "", 0, ""},
      {"bad-.example", "", 0, ""},
      {"under_score.example", "", 0, ""},
      {"a..b", "", 0, ""},
      {"a:b:c", "", 0, ""},
      {std::string(64, 'a') + ".example", "", 0, ""},
      {std::string(261, 'a'), "", 0, ""},
  };
  for (const auto& c : cases) {
    auto [own, err] = ParseOwn(c.in, "");
    if (c.host.empty()) {
      // The kind of error matters: a bad address must not be reported as a bad key.
      EXPECT_TRUE(base::Is(err, ErrInvalidAddress)) << "\"" << c.in << "\"";
      continue;
    }
    ASSERT_FALSE(err) << "\"" << c.in << "\": " << err.Message();
    EXPECT_EQ(own.host, c.host) << c.in;
    EXPECT_EQ(own.port, c.port) << c.in;
    EXPECT_EQ(own.Address(), c.shown) << c.in;
    EXPECT_FALSE(own.pin) << c.in;
    EXPECT_EQ(own.Key(), "") << c.in;
  }
  // A 253-character name passes the length rule; 254 does not.
  std::string label(63, 'a');
  // Three labels of 63, three dots and a last label of 61 make 253. The extra letter below makes
  // the last label 62, still within the label limit, so only the rule on the total length can
  // refuse it.
  std::string name = label + "." + label + "." + label + "." + std::string(61, 'b');
  ASSERT_EQ(name.size(), 253u);
  EXPECT_FALSE(ParseOwn(name, "").err);
  EXPECT_TRUE(base::Is(ParseOwn(name + "b", "").err, ErrInvalidAddress));
}

TEST(ParseOwn, Keys) {
  base::Bytes raw(20);
  for (int i = 0; i < 20; i++) raw[i] = uint8_t(i);
  // The bytes 0 to 19 in base32. The first five, 00 01 02 03 04, split into the 5-bit values 0, 0,
  // 0, 16, 4, 0, 24 and 4, which read AAAQEAYE.
  const std::string b32 = "AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQT";
  const std::string grouped = "AAAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO-B4IB-CEQT";
  struct {
    std::string key;
    bool ok;
  } cases[] = {
      {b32, true},
      {grouped, true},
      {"aaaq eaye auda ocaj bifq ydio b4ib ceqt", true},
      {" \taaaq-eaye-auda-ocaj\tbifq-ydio-b4ib-ceqt \n", true},
      {b32.substr(0, 31), false},
      {b32 + "A", false},
      {"AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQ1", false},  // '1' is not base32
      {"AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQ=", false},
  };
  for (const auto& c : cases) {
    auto [own, err] = ParseOwn("meet.example.com", c.key);
    if (!c.ok) {
      EXPECT_TRUE(base::Is(err, ErrInvalidKey)) << c.key;
      continue;
    }
    ASSERT_FALSE(err) << c.key << ": " << err.Message();
    ASSERT_TRUE(own.pin) << c.key;
    EXPECT_EQ(base::Bytes(own.pin->begin(), own.pin->end()), raw);
    // Whatever spelling came in, Key writes the one grouped upper-case form.
    EXPECT_EQ(own.Key(), grouped);
  }
  // The address is checked first.
  EXPECT_TRUE(base::Is(ParseOwn("host:1", "bad").err, ErrInvalidAddress));
  // A key of blanks is no key, not an invalid one.
  EXPECT_FALSE(ParseOwn("host", "   ").err);
}

TEST(Base32, RoundTripsAndRefusesLeftoverBits) {
  // Base32 repeats every 5 bytes, so 0 to 4 cover each possible number of leftover bits. 20 is the
  // size of a pin.
  for (size_t n : {0, 1, 2, 3, 4, 5, 19, 20}) {
    base::Bytes b(n);
    // The values wrap at 256, for example 260 becomes 4 at index 7, so the bytes vary in their
    // high and low bits.
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 37 + 1);
    auto [d, err] = Base32Decode(Base32Encode(b));
    ASSERT_FALSE(err) << n;
    EXPECT_EQ(d, b) << n;
  }
  EXPECT_TRUE(Base32Decode("AB").err);  // 10 bits, the last 2 not zero
  // A stands for zero and leaves no bits set, so only the length rule can refuse this one.
  EXPECT_TRUE(Base32Decode("A").err);
}

TEST(Address, Rules) {
  struct {
    std::string ip;
    bool pub;
    bool allowedDefault;   // by a coordinator on a public address
    bool allowedPrivate;   // by one on a private address (Private set)
    bool allowedLoopback;  // by one on a loopback address
  } cases[] = {
      {"8.8.8.8", true, true, true, true},
      {"11.0.0.9", true, true, true, true},
      {"2a00:1450::1", true, true, true, true},
      {"::ffff:8.8.4.4", true, true, true, true},
      {"10.1.2.3", false, false, true, false},
      {"172.16.0.1", false, false, true, false},
      {"192.168.1.7", false, false, true, false},
      {"100.64.0.1", false, false, true, false},
      {"fd00::1", false, false, true, false},
      {"::ffff:192.168.1.1", false, false, true, false},
      {"127.0.0.1", false, false, false, true},
      {"::1", false, false, false, true},
      {"192.0.2.10", false, false, false, false},
      {"198.51.100.7", false, false, false, false},
      {"203.0.113.1", false, false, false, false},
      {"198.18.0.1", false, false, false, false},
      {"192.0.0.8", false, false, false, false},
      {"0.1.2.3", false, false, false, false},
      {"240.0.0.1", false, false, false, false},
      {"255.255.255.255", false, false, false, false},
      {"224.0.0.1", false, false, false, false},
      {"169.254.3.4", false, false, false, false},
      {"2001:db8::5", false, false, false, false},
      {"64:ff9b::808:808", false, false, false, false},
      {"fe80::1", false, false, false, false},
      {"ff02::1", false, false, false, false},
      {"::", false, false, false, false},
  };
  // Three coordinators that differ in address and Private. They are filled in by hand, with the
  // flag set as Own::Resolve would set it for such addresses.
  Endpoint def, priv, loop;
  def.Addr = ip("8.8.8.8", Port);
  priv.Addr = ip("10.0.0.1", Port);
  priv.Private = true;
  loop.Addr = ip("127.0.0.1", Port);
  loop.Private = true;
  for (const auto& c : cases) {
    // The port is arbitrary, since neither Public nor allows looks at it.
    quic::Addr a = ip(c.ip, 5000);
    EXPECT_EQ(Public(a), c.pub) << c.ip;
    EXPECT_EQ(def.allows(a), c.allowedDefault) << c.ip;
    EXPECT_EQ(priv.allows(a), c.allowedPrivate) << c.ip;
    EXPECT_EQ(loop.allows(a), c.allowedLoopback || c.allowedPrivate) << c.ip;
  }
  // A zone makes an address non-public.
  quic::Addr zoned = ip("2a00:1450::1", 1);
  // The scope is written straight into the socket address. The same address without a zone is
  // public in the table above, so the zone alone makes the difference.
  reinterpret_cast<sockaddr_in6*>(&zoned.ss)->sin6_scope_id = 2;
  EXPECT_FALSE(Public(zoned));
}

TEST(ValidLocal, Rules) {
  auto list = [](std::vector<std::string> texts) {
    std::vector<quic::Addr> out;
    // Parse errors are not checked here, so the texts must be well formed; otherwise a refusal
    // could come from a bad address and not from the rule under test.
    for (auto& t : texts) out.push_back(quic::Addr::Parse(t).value);
    return out;
  };
  // A peer without private addresses sends no list, and that is valid.
  EXPECT_TRUE(ValidLocal({}));
  EXPECT_TRUE(ValidLocal(
      list({"10.0.0.2:1024", "192.168.1.3:40000", "172.16.0.1:5000", "172.31.255.1:65535"})));
  // Each of the five entries would pass alone, so only the count can fail them.
  EXPECT_FALSE(ValidLocal(
      list({"10.0.0.2:1024", "10.0.0.3:1024", "10.0.0.4:1024", "10.0.0.5:1024", "10.0.0.6:1024"})));
  EXPECT_FALSE(ValidLocal(list({"10.0.0.2:1023"})));
  EXPECT_FALSE(ValidLocal(list({"[fd00::1]:5000"})));
  // Private once unmapped, but the IPv6 form itself is refused.
  EXPECT_FALSE(ValidLocal(list({"[::ffff:10.0.0.2]:5000"})));
  EXPECT_FALSE(ValidLocal(list({"8.8.8.8:5000"})));
  // Shared addresses may be believed as a peer's main address when Private is set, but never as a
  // local one.
  EXPECT_FALSE(ValidLocal(list({"100.64.0.1:5000"})));
  EXPECT_FALSE(ValidLocal(list({"127.0.0.1:5000"})));
}

// Makes a self-made peer certificate; from and to are offsets from the present. The defaults span
// 900 s, inside the limit of 1200, so a test changes only the property it is about.
quic::Certificate peerCert(std::vector<std::string> names = {"peer.invalid"},
                           std::chrono::seconds from = -300s, std::chrono::seconds to = 600s,
                           bool ca = false) {
  quic::CertOptions o;
  o.dnsNames = std::move(names);
  // Read once for both ends, so the span is exactly to minus from. Two readings could push the
  // 1200 s case over the limit.
  auto now = std::chrono::system_clock::now();
  o.notBefore = now + from;
  o.notAfter = now + to;
  o.isCA = ca;
  o.extKeyUsage = quic::kExtKeyUsageServerAuth | quic::kExtKeyUsageClientAuth;
  if (ca) o.keyUsage |= quic::kKeyUsageCertSign;
  auto [c, err] = quic::MakeCertificate(o);
  EXPECT_FALSE(err) << err.Message();
  return c;
}

TEST(PeerLeaf, Checks) {
  base::Bytes good = peerCert().der;
  base::Bytes flipped = good;
  // The signature comes last in a certificate, so flipping a bit here leaves the structure and
  // lengths readable and only the signature check can fail.
  flipped[flipped.size() - 3] ^= 0x01;  // inside the signature
  // 300 bytes lie within the size limits, so this input gets as far as the parser.
  base::Bytes garbage(300, 0x30);
  struct {
    const char* what;
    base::Bytes der;
    bool ok;
  } cases[] = {
      {"an ephemeral certificate", good, true},
      {"validity of exactly 1200 s", peerCert({"peer.invalid"}, -600s, 600s).der, true},
      {"validity of 1201 s", peerCert({"peer.invalid"}, -601s, 600s).der, false},
      {"expired", peerCert({"peer.invalid"}, -900s, -10s).der, false},
      {"not yet valid", peerCert({"peer.invalid"}, 60s, 600s).der, false},
      {"another name", peerCert({"peer.example"}).der, false},
      {"a certificate authority", peerCert({"peer.invalid"}, -300s, 600s, true).der, false},
      {"a broken signature", flipped, false},
      {"not DER", garbage, false},
      {"127 bytes", base::Bytes(good.begin(), good.begin() + 127), false},
      {"1025 bytes", base::Bytes(1025, 0x30), false},
  };
  for (const auto& c : cases) {
    auto [info, err] = PeerLeaf(c.der);
    if (c.ok) {
      EXPECT_FALSE(err) << c.what << ": " << err.Message();
      EXPECT_TRUE(info.ed25519) << c.what;
    } else {
      // Every reason for refusal gives the same error, so the text of the row is what tells the
      // cases apart.
      EXPECT_TRUE(base::Is(err, ErrUnavailable)) << c.what << ": " << err.Message();
    }
  }
}

TEST(Locator, IsFixedLowerHex) {
  // A fixed value guards the prefix and the hash together: if either changed, a viewer would ask
  // for a locator under which no host had registered.
  EXPECT_EQ(Locator("123456789012"),
            "d3df35d3fba9740a1876d9fd11fc8997176e27dcef0dfea85741f4bd060f1c7d");
  std::string l = Locator("987654321098");
  EXPECT_EQ(l.size(), 64u);
  for (char c : l) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << l;
  EXPECT_NE(l, Locator("123456789012"));
}

TEST(Messages, GoldenRequestBytes) {
  Request host;
  host.Action = "host";
  host.Locator = "ab";
  host.Certificate = {1, 2, 3};
  // Bytes of 0xff encode to slashes, which shows that the standard base64 alphabet is used and
  // that JSON output leaves the slash unescaped.
  host.Owner = base::Bytes(32, 0xff);
  host.Local = {"10.0.0.2:5000", "192.168.1.9:40000"};
  EXPECT_EQ(EncodeRequest(host),
            R"({"Action":"host","Locator":"ab","Certificate":"AQID","Owner":)"
            R"("//////////////////////////////////////////8=","Proof":null,"Temporary":false,)"
            R"("Local":["10.0.0.2:5000","192.168.1.9:40000"]})");
  // Nothing but the action and locator is set: the byte strings must appear as null, Temporary as
  // false, and Local not at all.
  Request probe;
  probe.Action = "probe";
  probe.Locator = "cd";
  EXPECT_EQ(EncodeRequest(probe),
            R"({"Action":"probe","Locator":"cd","Certificate":null,"Owner":null,"Proof":null,)"
            R"("Temporary":false})");
  // The coordinator reads it back to the same bytes (the proof's binding depends on them).
  auto [back, err] = ParseRequest(EncodeRequest(host));
  ASSERT_FALSE(err);
  EXPECT_EQ(EncodeRequest(back), EncodeRequest(host));
}

TEST(Messages, Replies) {
  // The keys come in mixed case and with an unknown field called extra; a reply must be read in
  // spite of both.
  auto [r, err] =
      ParseReply(R"({"status":"match","PEER":{"address":"8.8.8.8:4000","Certificate":"AQID",)"
                 R"("local":["10.0.0.2:5000"],"nat":2},"self":1,"extra":[1,2]})");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(r.Status, "match");
  ASSERT_TRUE(r.peer);
  EXPECT_EQ(r.peer->Address, "8.8.8.8:4000");
  EXPECT_EQ(r.peer->Certificate, (base::Bytes{1, 2, 3}));
  EXPECT_EQ(r.peer->Local, std::vector<std::string>{"10.0.0.2:5000"});
  EXPECT_EQ(r.peer->NAT, 2);
  EXPECT_EQ(r.Self, 1);
  auto [w, werr] = ParseReply(R"({"Status":"waiting","Peer":null})");
  ASSERT_FALSE(werr);
  EXPECT_FALSE(w.peer);
  EXPECT_EQ(w.Self, 0);
  // Each text breaks one thing: a number too large for 8 bits, a status or a peer of the wrong
  // type, a document that is no object, cut-off JSON, and bytes that are not base64.
  for (std::string bad :
       {R"({"Status":"match","Self":256})", R"({"Status":1})", R"({"Status":"match","Peer":"x"})",
        R"([])", "{", R"({"Status":"match","Peer":{"Certificate":"@@"}})"}) {
    EXPECT_TRUE(ParseReply(bad).err) << bad;
  }
  Reply out;
  out.Status = "match";
  // The empty Local and the Self left at 0 must both be missing from the output.
  out.peer = Reply::Peer{"8.8.8.8:4000", {1, 2, 3}, {}, 1};
  EXPECT_EQ(EncodeReply(out),
            R"({"Status":"match","Peer":{"Address":"8.8.8.8:4000","Certificate":"AQID","NAT":1}})");
}

TEST(Messages, Frames) {
  struct {
    // The failing rows are a length of zero, a length of 4097, a body one byte shorter than
    // announced, and half a header.
    base::Bytes wire;
    bool ok;
  } cases[] = {
      {{0, 2, '{', '}'}, true},  {{0, 0}, false}, {{0x10, 0x01}, false},  // 4097
      {{0, 3, '{', '}'}, false}, {{0}, false},
  };
  for (const auto& c : cases) {
    // The writing end is closed before the read, so a short frame meets the end of the stream and
    // does not wait for more.
    auto [a, b] = base::Pipe();
    (void)a->Write(c.wire);
    (void)a->Close();
    auto [msg, err] = ReadMessage(*b);
    EXPECT_EQ(!err, c.ok) << c.wire.size();
    if (c.ok) {
      EXPECT_EQ(msg, "{}");
    }
  }
  // 4096 bytes is the largest message, both ways.
  auto [a, b] = base::Pipe();
  std::string big(4096, 'x');
  // Nobody reads until later, so the pipe has to hold the whole frame of 4098 bytes.
  EXPECT_FALSE(WriteMessage(*a, big));
  EXPECT_TRUE(WriteMessage(*a, big + "x"));
  EXPECT_TRUE(WriteMessage(*a, ""));
  auto [msg, err] = ReadMessage(*b);
  EXPECT_FALSE(err);
  EXPECT_EQ(msg.size(), 4096u);
}

TEST(Messages, EchoProbe) {
  base::Bytes cert = {9, 8, 7};
  base::Bytes p = EchoProbe(cert);
  ASSERT_EQ(p.size(), 17u);
  EXPECT_EQ(p[0], 0x21);
  // The expected tag is computed from label and certificate joined in one string, which must equal
  // hashing them one after the other as EchoTag does.
  auto d = base::Sha256(std::string("orvu-connect-echo/1") + std::string("\x09\x08\x07"));
  EXPECT_EQ(base::Bytes(p.begin() + 1, p.end()), base::Bytes(d.begin(), d.begin() + 16));
}

class ProfileKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vz-meeting-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)base::fs::RemoveAll(dir_); }
  std::string dir_;
};

TEST_F(ProfileKeyTest, CreatesOnceAndAdopts) {
  auto [k1, err] = ProfileKey(dir_);
  ASSERT_FALSE(err) << err.Message();
  auto [data, rerr] = base::fs::ReadFile(dir_ + "/desktop-meeting.key");
  ASSERT_FALSE(rerr);
  EXPECT_EQ(data.size(), 32u);
  // The file holds the bare seed, with no header or encoding around it.
  EXPECT_EQ(base::Bytes(data.begin(), data.end()), base::Bytes(k1.seed.begin(), k1.seed.end()));
  auto st = base::fs::Stat(dir_ + "/desktop-meeting.key");
  EXPECT_EQ(st.value.perm(), 0600u);
  auto [k2, err2] = ProfileKey(dir_);
  ASSERT_FALSE(err2);
  // The second call must adopt the key in the file; a newly generated one would differ.
  EXPECT_EQ(k2.public_key, k1.public_key);
  // No temporary file is left behind.
  EXPECT_EQ(base::fs::ReadDirNames(dir_).value, std::vector<std::string>{"desktop-meeting.key"});
}

TEST_F(ProfileKeyTest, RefusesWrongSizesAndRelativeFolders) {
  // 64 bytes can be read in full and fail on the seed length. The 10000 bytes below exceed the
  // read limit and fail earlier, yet both must give the same error.
  ASSERT_FALSE(base::fs::WriteFile(dir_ + "/desktop-meeting.key", std::string(64, 'k'), 0600));
  EXPECT_TRUE(base::Is(ProfileKey(dir_).err, ErrClaimed));
  ASSERT_FALSE(base::fs::WriteFile(dir_ + "/desktop-meeting.key", std::string(10000, 'k'), 0600));
  EXPECT_TRUE(base::Is(ProfileKey(dir_).err, ErrClaimed));
  EXPECT_TRUE(base::Is(ProfileKey("relative/profile").err, ErrClaimed));
  EXPECT_TRUE(base::Is(ProfileKey("").err, ErrClaimed));
  // A folder that does not exist is an error of its own.
  auto err = ProfileKey(dir_ + "/missing").err;
  EXPECT_TRUE(err);
  // The missing key file is no error by itself, so the call goes on and fails when it creates its
  // temporary file. That error is passed on as it is, so a missing folder is not mistaken for a
  // claimed ID.
  EXPECT_FALSE(base::Is(err, ErrClaimed)) << err.Message();
}

TEST_F(ProfileKeyTest, ProcessesStartingTogetherAgree) {
  constexpr int kProcesses = 8;
  int fds[kProcesses][2];
  pid_t pids[kProcesses];
  // A starting gate: the children block reading it until the last writing end is closed.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  for (int i = 0; i < kProcesses; i++) {
    ASSERT_EQ(pipe(fds[i]), 0);
    pids[i] = fork();
    ASSERT_GE(pids[i], 0);
    if (pids[i] == 0) {
      // Each child must drop its own copy of the writing end, or the read below would never see
      // the end of the pipe.
      close(go[1]);
      char c;
      (void)!read(go[0], &c, 1);  // all start at once when the parent closes the pipe
      auto [k, err] = ProfileKey(dir_);
      // _exit leaves at once, without running the test framework's cleanup a second time in the
      // child.
      if (err) _exit(1);
      (void)!write(fds[i][1], k.public_key.data(), k.public_key.size());
      _exit(0);
    }
    // Closed before the next fork, so later children do not inherit it. If this child fails
    // without writing, the parent's read then returns 0 and does not hang.
    close(fds[i][1]);
  }
  close(go[0]);
  // This releases the children, once all of them have been started.
  close(go[1]);
  std::set<base::Bytes> keys;
  for (int i = 0; i < kProcesses; i++) {
    base::Bytes k(32);
    ssize_t n = read(fds[i][0], k.data(), k.size());
    close(fds[i][0]);
    int st = 0;
    waitpid(pids[i], &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(n, 32);
    keys.insert(k);
  }
  // All the children must have returned the same public key, whichever of them linked its file
  // first.
  EXPECT_EQ(keys.size(), 1u);
  auto [k, err] = ProfileKey(dir_);
  ASSERT_FALSE(err);
  EXPECT_EQ(keys.count(base::Bytes(k.public_key.begin(), k.public_key.end())), 1u);
  // Only the key file may remain: the processes that lost the race must have removed their
  // temporary files too.
  EXPECT_EQ(base::fs::ReadDirNames(dir_).value.size(), 1u);
}

}  // namespace
}  // namespace rendezvous
