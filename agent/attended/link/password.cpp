/*
 * Turns a password into a salted verifier and runs the conversation in which a viewer proves that
 * it knows the password without sending it. The viewer side sends client-first, reads the
 * challenge, derives its keys and sends the proof; the host side recovers the client key from that
 * proof, compares its hash with the verifier and answers with its own signature, which the viewer
 * checks. Both sides mix in bytes exported from their TLS session, so a proof made for one session
 * fails in another. Each conversation object keeps state between messages and serves one
 * conversation, in order. Nearly all failures collapse into ErrPasswordFailed.
 */
#include "agent/attended/link/password.h"

#include <algorithm>
#include <charconv>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/json.h"

namespace attended {

namespace {

constexpr size_t saltLength = 16;
// 16 + 32 + 32 = 80 bytes: the first 78 give 104 characters and the last 2 give 3, so 107 without
// padding.
constexpr size_t verifierLength = 107;
constexpr size_t nonceBytes = 24;
// The empty field between the commas is the authorisation identity. The same bytes return inside
// c= of the client-final message, so both places must use this constant.
constexpr std::string_view gs2Header = "p=tls-exporter,,";

bool isSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range holds the typographic spaces U+2000 to U+200A; the zero-width space U+200B is
      // not counted as white space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::array<uint8_t, 32> hmac(base::ByteView key, std::string_view data) {
  auto m = base::HmacSha256(key, base::AsBytes(data));
  std::array<uint8_t, 32> out{};
  std::copy_n(m.begin(), 32, out.begin());
  return out;
}

std::array<uint8_t, 32> sha256(base::ByteView data) {
  auto d = base::Sha256(data);
  std::array<uint8_t, 32> out{};
  std::copy_n(d.begin(), 32, out.begin());
  return out;
}

// The length test comes first because a decoded signature may have any size; a short one is
// unequal.
bool equal32(base::ByteView a, base::ByteView b) {
  return a.size() == b.size() && base::ConstantTimeEqual(a, b);
}

// ClientKey and ServerKey from the salted password.
struct derived {
  std::array<uint8_t, 32> clientKey;
  std::array<uint8_t, 32> storedKey;
  std::array<uint8_t, 32> serverKey;
};

// Runs the full 600000 iterations, which makes this by far the slowest step here, so callers test
// the password and the message form first. The host keeps storedKey and serverKey; clientKey is
// needed only to build a proof.
derived derive(std::string_view password, base::ByteView salt) {
  auto salted = base::Pbkdf2Sha256(base::AsBytes(password), salt, scramIterations, 32);
  derived d;
  d.clientKey = hmac(salted, "Client Key");
  d.storedKey = sha256(d.clientKey);
  d.serverKey = hmac(salted, "Server Key");
  return d;
}

base::Result<std::string> freshNonce() {
  uint8_t raw[nonceBytes];
  if (auto err = base::RandomBytes(base::MutableByteView(raw, nonceBytes)); err) {
    return base::Wrap(err, "password nonce");
  }
  // 24 bytes encode to 32 characters with no padding, and base64 has no comma that could split the
  // attribute.
  return base::Base64Encode(base::ByteView(raw, nonceBytes));
}

// Returns at least one element, so attrs[0] and back() exist even for empty input: "" gives one
// empty piece and ",," gives three. The pieces are views into the argument, which must outlive
// them.
std::vector<std::string_view> splitAttributes(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t comma = s.find(',');
    out.push_back(s.substr(0, comma));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

// The value of an attribute "k=value", or nothing.
std::optional<std::string_view> attribute(std::string_view a, char k) {
  if (a.size() < 2 || a[0] != k || a[1] != '=') return std::nullopt;
  return a.substr(2);
}

// saslname decoding: "=2C" is ",", "=3D" is "="; any other "=" is invalid.
std::optional<std::string> saslName(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ',') return std::nullopt;
    if (s[i] != '=') {
      out += s[i];
      continue;
    }
    // substr stops at the end of the text, so a cut-off escape such as a final "=2" matches
    // neither form and is refused.
    if (s.substr(i, 3) == "=2C") {
      out += ',';
    } else if (s.substr(i, 3) == "=3D") {
      out += '=';
    } else {
      return std::nullopt;
    }
    // Together with the loop's own step this passes the three characters of the escape.
    i += 2;
  }
  return out;
}

bool printableNonce(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    // Bytes of 0x80 and above are refused whether char is signed or not: they are either negative
    // or greater than 0x7E.
    if (c < 0x21 || c > 0x7E || c == ',') return false;
  }
  return true;
}

}  // namespace

// Two units are in play: the upper limit is 512 bytes, the lower one 12 decoded characters. Twelve
// two-byte letters therefore pass with 24 bytes, while eleven fail with 22.
bool ValidZeduvorionPassword(std::string_view password) {
  if (password.size() > 512) return false;
  size_t count = 0;
  size_t firstNonSpace = std::string_view::npos;
  for (size_t i = 0; i < password.size();) {
    size_t size = 0;
    char32_t c = base::DecodeUtf8(password, i, &size);
    // A decoding error is U+FFFD with size 1; a replacement character really typed by the user
    // takes 3 bytes and is allowed.
    if (c == 0xFFFD && size == 1) return false;
    if (!isSpace(c) && firstNonSpace == std::string_view::npos) firstNonSpace = i;
    ++count;
    i += size;
  }
  return count >= 12 && firstNonSpace != std::string_view::npos;
}

base::Result<storedCredentials> credentials(std::string_view password, base::ByteView salt) {
  if (!ValidZeduvorionPassword(password) || salt.size() != saltLength) return ErrPasswordFailed;
  derived d = derive(password, salt);
  storedCredentials c;
  c.salt.assign(salt.begin(), salt.end());
  c.storedKey = d.storedKey;
  c.serverKey = d.serverKey;
  return c;
}

// The iteration count is not written out, so changing scramIterations would make existing
// verifiers stop matching. The order salt, storedKey, serverKey must stay in step with
// parseVerifier.
std::string encodeVerifier(const storedCredentials& c) {
  base::Bytes raw = c.salt;
  raw.insert(raw.end(), c.storedKey.begin(), c.storedKey.end());
  raw.insert(raw.end(), c.serverKey.begin(), c.serverKey.end());
  return base::Base64Encode(raw, base::Base64Kind::RawStd);
}

base::Result<storedCredentials> parseVerifier(std::string_view text) {
  if (text.size() != verifierLength) return ErrPasswordFailed;
  // Strict decoding leaves one accepted spelling for each verifier.
  auto [raw, err] = base::Base64Decode(text, base::Base64Kind::RawStd, /*strict=*/true);
  if (err || raw.size() != saltLength + 64) return ErrPasswordFailed;
  storedCredentials c;
  c.salt.assign(raw.begin(), raw.begin() + saltLength);
  std::copy_n(raw.begin() + saltLength, 32, c.storedKey.begin());
  std::copy_n(raw.begin() + saltLength + 32, 32, c.serverKey.begin());
  return c;
}

base::Result<std::string> NewZeduvorionPassword(std::string_view password) {
  if (!ValidZeduvorionPassword(password)) return ErrPasswordFailed;
  uint8_t salt[saltLength];
  if (auto err = base::RandomBytes(base::MutableByteView(salt, saltLength)); err) return err;
  auto [c, err] = credentials(password, base::ByteView(salt, saltLength));
  if (err) return err;
  return encodeVerifier(c);
}

// A malformed verifier gives false, the same as a wrong password. The keys are derived again with
// the stored salt, since a new salt would give different ones.
bool MatchesZeduvorionPassword(std::string_view verifier, std::string_view password) {
  auto [stored, err] = parseVerifier(verifier);
  if (err || !ValidZeduvorionPassword(password)) return false;
  auto [c, cerr] = credentials(password, stored.salt);
  if (cerr) return false;
  // Both comparisons run before they are combined, so the time taken does not tell which key
  // differed.
  bool a = equal32(c.storedKey, stored.storedKey);
  bool b = equal32(c.serverKey, stored.serverKey);
  return a && b;
}

// Builds the names base by base, so a newer base with any admission mode ranks above an older
// base. A viewer with a prompt gets 4 x 3 names plus the 4 plain bases, 16 in all; a host with a
// verifier gets 8 with login and 4 without.
std::vector<std::string> passwordExchange::protocols() const {
  std::vector<std::string> bases = {"orvu-attended/3+vp9", "orvu-attended/2+vp9",
                                    "orvu-attended/2+delta1", "orvu-attended/2"};
  if (older) bases.erase(bases.begin());
  bool hasPrompt = bool(prompt);
  if (verifier.empty() && !hasPrompt) return bases;
  std::vector<std::string> out;
  for (const auto& b : bases) {
    if (!single && !older && (login || hasPrompt)) out.push_back(b + std::string(suffixEither));
    if (login || hasPrompt) out.push_back(b + std::string(suffixLogin));
    if (!login) out.push_back(b + std::string(suffixScram));
  }
  // Plain names come last and only without a verifier, so a host that has one does not offer a
  // connection without the password exchange.
  if (verifier.empty()) out.insert(out.end(), bases.begin(), bases.end());
  return out;
}

base::Result<base::Bytes> channelBinding(const keyingExporter& tls) {
  if (!tls) return ErrPasswordFailed;
  auto [b, err] = tls(channelBindingLabel, base::ByteView(), 32);
  if (err || b.size() != 32) return ErrPasswordFailed;
  return b;
}

// The verifier alone decides the role: with one this side checks, without one it proves. The
// password is unused when checking, and proofChecked stays false when proving.
base::Error passwordExchange::authenticate(const keyingExporter& tls, base::ReadWriter& stream,
                                           std::string_view password, bool* proofChecked) const {
  if (proofChecked) *proofChecked = false;
  auto [binding, err] = channelBinding(tls);
  if (err) return ErrPasswordFailed;
  if (!verifier.empty()) return verifyPeer(stream, binding, verifier, proofChecked);
  return provePassword(stream, binding, password);
}

base::Error sendSCRAM(base::Writer& w, std::string_view message) {
  if (message.empty() || message.size() > maxSCRAMFrame) return ErrPasswordFailed;
  // Length and message go out in one write, and a short write counts as failure. A message of 1024
  // bytes starts with 0x04 0x00.
  base::Bytes frame;
  base::AppendU16(frame, uint16_t(message.size()));
  base::AppendBytes(frame, message);
  auto [n, err] = w.Write(frame);
  if (err || n != frame.size()) return ErrPasswordFailed;
  return {};
}

base::Result<std::string> readFrame(base::Reader& r) {
  uint8_t len[2];
  if (base::ReadFull(r, base::MutableByteView(len, 2))) return ErrPasswordFailed;
  size_t n = base::GetU16(len);
  // The limit is tested before the buffer is made, so a header claiming 65535 bytes costs no
  // allocation and no further read.
  if (n > maxSCRAMFrame) return ErrPasswordFailed;
  std::string msg(n, '\0');
  if (n > 0 &&
      base::ReadFull(r, base::MutableByteView(reinterpret_cast<uint8_t*>(msg.data()), n))) {
    return ErrPasswordFailed;
  }
  return msg;
}

base::Result<std::string> readSCRAM(base::Reader& r) {
  auto res = readFrame(r);
  // An empty frame is legal for readFrame but is never a message of the conversation.
  if (!res.err && res.value.empty()) return ErrPasswordFailed;
  return res;
}

bool validChallenge(std::string_view serverFirst) {
  auto attrs = splitAttributes(serverFirst);
  if (attrs.size() != 3) return false;
  if (!attribute(attrs[0], 'r') || !attribute(attrs[1], 's')) return false;
  // Compared as text, so "i=0600000" is refused although its number is right.
  if (attrs[2] != "i=" + std::to_string(scramIterations)) return false;
  auto [salt, err] = base::Base64Decode(*attribute(attrs[1], 's'), base::Base64Kind::Std, true);
  return !err && salt.size() == saltLength;
}

// Client

scramClient::scramClient(std::string_view password, base::ByteView binding)
    : password_(password), binding_(binding.begin(), binding.end()) {
  // A constructor cannot return the failure, so it is kept and handed out by first() and final().
  auto [nonce, err] = freshNonce();
  nonce_ = std::move(nonce);
  nonceErr_ = err;
  bare_ = "n=" + std::string(scramUser) + ",r=" + nonce_;
}

base::Result<std::string> scramClient::first() const {
  if (nonceErr_) return nonceErr_;
  return std::string(gs2Header) + bare_;
}

base::Result<std::string> scramClient::final(std::string_view serverFirst) {
  if (nonceErr_) return nonceErr_;
  if (stepped_) return ErrPasswordFailed;
  // Set before parsing, so a refused challenge also uses up this client; another attempt needs a
  // new object with a new nonce.
  stepped_ = true;
  auto attrs = splitAttributes(serverFirst);
  if (attrs.size() < 3) return ErrPasswordFailed;
  if (attribute(attrs[0], 'm')) return ErrPasswordFailed;
  auto r = attribute(attrs[0], 'r');
  auto s = attribute(attrs[1], 's');
  auto i = attribute(attrs[2], 'i');
  if (!r || !s || !i) return ErrPasswordFailed;
  // The server must append something of its own to the client's nonce. An equal, shorter or
  // differently starting value is refused, which ties the challenge to this conversation.
  if (r->size() <= nonce_.size() || r->substr(0, nonce_.size()) != nonce_ || !printableNonce(*r)) {
    return ErrPasswordFailed;
  }
  int iterations = 0;
  auto [p, ec] = std::from_chars(i->data(), i->data() + i->size(), iterations);
  if (ec != std::errc() || p != i->data() + i->size() || iterations < scramIterations ||
      iterations != scramIterations) {
    // Only the fixed count is derived with: a higher one would not match any verifier.
    return ErrPasswordFailed;
  }
  auto [salt, err] = base::Base64Decode(*s, base::Base64Kind::Std, true);
  if (err || salt.empty()) return ErrPasswordFailed;

  derived d = derive(password_, salt);
  base::Bytes cbind(gs2Header.begin(), gs2Header.end());
  cbind.insert(cbind.end(), binding_.begin(), binding_.end());
  std::string withoutProof = "c=" + base::Base64Encode(cbind) + ",r=" + std::string(*r);
  // Both sides must build this text byte for byte alike: client-first without its header, the
  // challenge as received, and client-final without its proof.
  authMessage_ = bare_ + "," + std::string(serverFirst) + "," + withoutProof;
  auto signature = hmac(d.storedKey, authMessage_);
  std::array<uint8_t, 32> proof{};
  // The XOR hides the client key: only someone holding storedKey can compute the signature and
  // undo it.
  for (size_t k = 0; k < 32; ++k) proof[k] = d.clientKey[k] ^ signature[k];
  serverSignature_ = hmac(d.serverKey, authMessage_);
  return withoutProof + ",p=" + base::Base64Encode(proof);
}

base::Error scramClient::verify(std::string_view serverFinal) {
  // Refused before final() was called, when there is no signature to compare with, and again after
  // a success.
  if (!stepped_ || verified_) return ErrPasswordFailed;
  auto attrs = splitAttributes(serverFinal);
  auto v = attribute(attrs[0], 'v');
  if (!v) return ErrPasswordFailed;  // "e=..." or anything else
  auto [sig, err] = base::Base64Decode(*v, base::Base64Kind::Std, true);
  if (err || !equal32(sig, serverSignature_)) return ErrPasswordFailed;
  verified_ = true;
  return {};
}

// Server

scramServer::scramServer(storedCredentials creds, base::ByteView binding)
    : creds_(std::move(creds)), binding_(binding.begin(), binding.end()) {}

// The counter advances before parsing, so a refused message still uses up its step; a third or
// later call fails. The host must therefore drop the conversation at the first error.
base::Result<std::string> scramServer::step(std::string_view message) {
  ++steps_;
  if (steps_ == 1) {
    // gs2-header: cbind flag, authzid, then the bare message.
    auto attrs = splitAttributes(message);
    if (attrs.size() < 4) return ErrPasswordFailed;
    if (attrs[0] != "p=tls-exporter") return ErrPasswordFailed;
    // A filled second field is refused whatever it holds, even "a="; only a non-empty identity
    // also sets the flag.
    if (!attrs[1].empty()) {
      auto a = attribute(attrs[1], 'a');
      if (!a) return ErrPasswordFailed;
      if (!a->empty()) authzid_ = true;
      return ErrPasswordFailed;
    }
    // Here gs2_ is "p=tls-exporter,,", 16 characters, and the rest of the message is kept raw
    // because it is signed exactly as it came.
    gs2_ = std::string(attrs[0]) + "," + std::string(attrs[1]) + ",";
    clientBare_ = std::string(message.substr(gs2_.size()));
    if (attribute(attrs[2], 'm')) return ErrPasswordFailed;
    auto user = attribute(attrs[2], 'n');
    auto cnonce = attribute(attrs[3], 'r');
    if (!user || !cnonce || !printableNonce(*cnonce)) return ErrPasswordFailed;
    auto name = saslName(*user);
    if (!name || *name != scramUser) return ErrPasswordFailed;
    auto [mine, nerr] = freshNonce();
    if (nerr) return nerr;
    // The client's part comes first, as the client checks for it as a prefix; the fresh part stops
    // an old proof from being replayed.
    nonce_ = std::string(*cnonce) + mine;
    serverFirst_ = "r=" + nonce_ + ",s=" + base::Base64Encode(creds_.salt) +
                   ",i=" + std::to_string(creds_.iterations);
    return serverFirst_;
  }
  if (steps_ == 2) {
    auto attrs = splitAttributes(message);
    if (attrs.size() < 3) return ErrPasswordFailed;
    auto c = attribute(attrs[0], 'c');
    auto r = attribute(attrs[1], 'r');
    auto p = attribute(attrs.back(), 'p');
    if (!c || !r || !p) return ErrPasswordFailed;
    // Rebuilt from this side's own TLS binding. A client on another TLS session sends different
    // bytes and is refused before its proof is looked at.
    base::Bytes cbind(gs2_.begin(), gs2_.end());
    cbind.insert(cbind.end(), binding_.begin(), binding_.end());
    auto [gotBind, berr] = base::Base64Decode(*c, base::Base64Kind::Std, true);
    if (berr || gotBind.size() != cbind.size() || !base::ConstantTimeEqual(gotBind, cbind)) {
      return ErrPasswordFailed;
    }
    if (*r != nonce_) return ErrPasswordFailed;
    auto [proof, perr] = base::Base64Decode(*p, base::Base64Kind::Std, true);
    if (perr || proof.size() != 32) return ErrPasswordFailed;
    // Cuts off the last attribute and the comma before it. For "c=X,r=Y,p=AAAA" that is 14 - 6 - 1
    // = 7 characters, leaving "c=X,r=Y".
    std::string withoutProof(message.substr(0, message.size() - attrs.back().size() - 1));
    std::string authMessage = clientBare_ + "," + serverFirst_ + "," + withoutProof;
    auto signature = hmac(creds_.storedKey, authMessage);
    std::array<uint8_t, 32> clientKey{};
    // Undoes the client's XOR. The result is the client key only if password, salt and signed text
    // all agree, and its hash must then equal storedKey.
    for (size_t k = 0; k < 32; ++k) clientKey[k] = proof[k] ^ signature[k];
    auto stored = sha256(clientKey);
    if (!equal32(stored, creds_.storedKey)) return ErrPasswordFailed;
    proofValid_ = true;
    finished_ = true;
    return "v=" + base::Base64Encode(hmac(creds_.serverKey, authMessage));
  }
  return ErrPasswordFailed;
}

base::Error provePassword(base::ReadWriter& stream, base::ByteView binding,
                          std::string_view password) {
  if (!ValidZeduvorionPassword(password)) return ErrPasswordFailed;
  scramClient client(password, binding);
  auto [first, nerr] = client.first();
  // Passed on as it is, so a caller can tell a failed random source from a refused password.
  if (nerr) return nerr;
  if (sendSCRAM(stream, first)) return ErrPasswordFailed;
  auto [serverFirst, err] = readSCRAM(stream);
  // The challenge is checked before final(), so a wrong salt length or iteration count is refused
  // without running the derivation.
  if (err || !validChallenge(serverFirst)) return ErrPasswordFailed;
  auto [final, ferr] = client.final(serverFirst);
  if (ferr || sendSCRAM(stream, final)) return ErrPasswordFailed;
  auto [serverFinal, rerr] = readSCRAM(stream);
  if (rerr || client.verify(serverFinal)) return ErrPasswordFailed;
  return {};
}

base::Error verifyPeer(base::ReadWriter& stream, base::ByteView binding, std::string_view verifier,
                       bool* proofChecked) {
  if (proofChecked) *proofChecked = false;
  auto [creds, err] = parseVerifier(verifier);
  if (err) return ErrPasswordFailed;
  scramServer server(creds, binding);
  // The first pass answers client-first with the challenge, the second answers the proof with the
  // server signature. On failure nothing is sent back; the peer learns of it only when the stream
  // ends.
  for (int pass = 0; pass < 2; ++pass) {
    auto [msg, rerr] = readSCRAM(stream);
    if (rerr) return ErrPasswordFailed;
    if (pass == 1 && proofChecked) *proofChecked = true;  // the proof message is here
    auto [reply, serr] = server.step(msg);
    if (serr || server.authzidAsked()) return ErrPasswordFailed;
    if (sendSCRAM(stream, reply)) return ErrPasswordFailed;
  }
  if (!server.finished() || !server.proofValid()) return ErrPasswordFailed;
  return {};
}

}  // namespace attended
