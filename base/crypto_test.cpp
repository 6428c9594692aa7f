/*
 * Checks the hashing, signing, random and hex helpers against published vectors and against their
 * own edge cases. Expected values are kept as hex text: one helper decodes hex input into bytes,
 * the other encodes fixed-size results, so a failed comparison prints readable digests. Each test
 * stands alone and shares no state with the others. Randomness is checked only by properties,
 * since its output cannot be predicted.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <set>

namespace base {
namespace {

// A decoding failure is recorded with EXPECT, not ASSERT, so the test goes on with whatever value
// came back and the message names the bad text.
Bytes H(std::string_view hex) {
  auto [b, err] = HexDecode(hex);
  EXPECT_FALSE(err) << hex;
  return b;
}
template <size_t N>
std::string Hex(const std::array<uint8_t, N>& a) {
  return HexEncode(a);
}

TEST(Crypto, Sha256KnownDigests) {
  EXPECT_EQ(Hex(Sha256(std::string_view(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hex(Sha256(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Feeds "abc" as "a", nothing and "bc": the digest must depend on the bytes alone, not on how
  // they were split, and an empty piece must change nothing.
  Sha256Hasher h;
  h.Update("a");
  h.Update(std::string_view());
  h.Update("bc");
  EXPECT_EQ(h.Finish(), Sha256(std::string_view("abc")));
  h.Update("abc");  // starts over after Finish
  EXPECT_EQ(h.Finish(), Sha256(std::string_view("abc")));
}

TEST(Crypto, HmacSha256Rfc4231) {
  struct Case {
    Bytes key;
    std::string data;
    std::string want;
  };
  // The keys cover both sides of the 64-byte SHA-256 block: 20 and 4 bytes are padded up to it,
  // while 131 bytes exceed it and are hashed first.
  const Case cases[] = {
      {Bytes(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(HmacSha256(c.key, AsBytes(c.data))), c.want);
}

TEST(Crypto, Pbkdf2Sha256Rfc7914) {
  // 64 bytes of output take two 32-byte HMAC blocks, so the step from the first block to the
  // second is checked as well.
  EXPECT_EQ(HexEncode(Pbkdf2Sha256(AsBytes("passwd"), AsBytes("salt"), 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  EXPECT_EQ(HexEncode(Pbkdf2Sha256(AsBytes("Password"), AsBytes("NaCl"), 80000, 64)),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
            "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
  // An iteration count of 0 must give the same result as 1: these 16 bytes are the start of the
  // one-iteration output above, which also shows that a shorter length is a prefix of a longer
  // one.
  EXPECT_EQ(Pbkdf2Sha256(AsBytes("passwd"), AsBytes("salt"), 0, 16),
            Bytes(H("55ac046e56e3089fec1691c22544b605")));
}

TEST(Crypto, Ed25519Rfc8032) {
  struct Case {
    std::string seed, pub, msg, sig;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    auto [kp, err] = Ed25519FromSeed(ByteView(H(c.seed)));
    ASSERT_FALSE(err);
    EXPECT_EQ(Hex(kp.public_key), c.pub);
    Bytes msg = H(c.msg);
    // Ed25519 signatures are deterministic, so the result can be compared with the vector byte for
    // byte.
    Ed25519Signature sig = Ed25519Sign(kp.seed, msg);
    EXPECT_EQ(Hex(sig), c.sig);
    EXPECT_TRUE(Ed25519Verify(kp.public_key, msg, sig));

    // Appending a byte changes the message even in the first case, where it is empty and has no
    // bit to flip.
    Bytes tampered = msg;
    tampered.push_back(0);
    EXPECT_FALSE(Ed25519Verify(kp.public_key, tampered, sig));
    Ed25519Signature bad = sig;
    bad[10] ^= 1;
    EXPECT_FALSE(Ed25519Verify(kp.public_key, msg, bad));
    // One byte short of the 64-byte signature, and then of the 32-byte public key, must yield
    // false.
    EXPECT_FALSE(Ed25519Verify(kp.public_key, msg, ByteView(sig).first(63)));
    EXPECT_FALSE(Ed25519Verify(ByteView(kp.public_key).first(31), msg, sig));
  }
  EXPECT_TRUE(Is(Ed25519FromSeed(ByteView(Bytes(31))).err, ErrInvalid));

  // Generated pairs have no known answer, so the checks are relations: seeds differ, the seed
  // alone rebuilds the public key, and a signature verifies under its own key but not under the
  // other.
  Ed25519KeyPair a = Ed25519Generate(), b = Ed25519Generate();
  EXPECT_NE(a.seed, b.seed);
  EXPECT_EQ(Ed25519FromSeed(a.seed).public_key, a.public_key);
  EXPECT_TRUE(Ed25519Verify(a.public_key, AsBytes("m"), Ed25519Sign(a.seed, AsBytes("m"))));
  EXPECT_FALSE(Ed25519Verify(b.public_key, AsBytes("m"), Ed25519Sign(a.seed, AsBytes("m"))));
}

TEST(Crypto, Randomness) {
  Bytes a(32), b(32);
  EXPECT_FALSE(RandomBytes(a));
  EXPECT_FALSE(RandomBytes(b));
  EXPECT_NE(a, b);
  EXPECT_FALSE(RandomBytes(MutableByteView()));

  // No number lies below 0, so that bound is an error; below 1 only 0 is left.
  EXPECT_TRUE(Is(RandomBelow(0).err, ErrInvalid));
  EXPECT_EQ(RandomBelow(1).value, 0u);
  std::set<uint64_t> seen;
  for (int i = 0; i < 200; ++i) {
    auto [v, err] = RandomBelow(3);
    ASSERT_FALSE(err);
    ASSERT_LT(v, 3u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 3u);  // all values occur (chance of a miss: ~1e-35)
  // The largest possible bound: UINT64_MAX itself must still be excluded.
  auto [big, err] = RandomBelow(UINT64_MAX);
  EXPECT_FALSE(err);
  EXPECT_LT(big, UINT64_MAX);
}

TEST(Crypto, ConstantTimeEqualAndHex) {
  EXPECT_TRUE(ConstantTimeEqual(AsBytes("abc"), AsBytes("abc")));
  EXPECT_FALSE(ConstantTimeEqual(AsBytes("abc"), AsBytes("abd")));
  EXPECT_FALSE(ConstantTimeEqual(AsBytes("abc"), AsBytes("ab")));
  EXPECT_TRUE(ConstantTimeEqual(ByteView(), ByteView()));

  EXPECT_EQ(HexEncode(Bytes{0x00, 0xab, 0xff}), "00abff");
  EXPECT_EQ(H("00ABff"), (Bytes{0x00, 0xab, 0xff}));
  EXPECT_TRUE(HexDecode("").value.empty());
  struct Bad {
    std::string in, msg;
  };
  // A bad character is reported ahead of an odd length, as "00x" shows with its three characters.
  // Printable characters appear in quotes after the code point; the newline is given by code point
  // alone.
  const Bad bad[] = {{"abc", "invalid hex text: odd length"},
                     {"zz", "invalid hex text: bad character U+007A 'z'"},
                     {"0g", "invalid hex text: bad character U+0067 'g'"},
                     {"00x", "invalid hex text: bad character U+0078 'x'"},
                     {"0\n", "invalid hex text: bad character U+000A"}};
  for (const auto& c : bad) {
    auto [v, e] = HexDecode(c.in);
    // The messages differ per input, yet all must still match the one fixed error.
    EXPECT_TRUE(Is(e, ErrHex)) << c.in;
    EXPECT_EQ(e.Message(), c.msg) << c.in;
  }
}

}  // namespace
}  // namespace base
