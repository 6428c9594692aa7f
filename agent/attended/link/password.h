// Device password: the password rule, the verifier (salt and two derived keys), the protocol
// names a side offers, and the SCRAM-SHA-256-PLUS proof (RFC 5802, RFC 7677) bound to the TLS
// session by tls-exporter channel binding (RFC 9266).
//
// The host never stores the password, only the verifier: base64 (standard, unpadded, 107
// characters) of salt (16) ‖ StoredKey (32) ‖ ServerKey (32), always with 600000 PBKDF2
// iterations. The SCRAM user is always "desktop", the authorisation identity always empty.
// SCRAM messages travel in frames: u16 big-endian length (sent: 1..1024, received: 0..1024;
// 0 is the open frame of the either mode), then the message.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/attended/link/admission.h"
#include "base/io.h"
#include "base/result.h"

namespace attended {

struct strikes;

inline constexpr int scramIterations = 600000;
inline constexpr size_t maxSCRAMFrame = 1024;
inline constexpr std::string_view scramUser = "desktop";
inline constexpr std::string_view channelBindingLabel = "EXPORTER-Channel-Binding";

bool ValidZeduvorionPassword(std::string_view password);
base::Result<std::string> NewZeduvorionPassword(std::string_view password);
bool MatchesZeduvorionPassword(std::string_view verifier, std::string_view password);

struct storedCredentials {
  base::Bytes salt;
  int iterations = scramIterations;
  std::array<uint8_t, 32> storedKey{};
  std::array<uint8_t, 32> serverKey{};
};
base::Result<storedCredentials> credentials(std::string_view password, base::ByteView salt);
base::Result<storedCredentials> parseVerifier(std::string_view text);
std::string encodeVerifier(const storedCredentials& c);

// The admission settings of one side.
struct passwordExchange {
  std::string verifier;   // host: its verifier; empty on a viewer and a host without one
  PasswordPrompt prompt;  // viewer: asks for the password
  bool login = false;     // host: the password alone admits
  attended::strikes* strikes = nullptr;  // host: failure back-off (login and either modes)
  bool single = false;                   // leave out the either names
  bool older = false;                    // leave out the either names and the newest base

  // The protocol names this side offers, in its order of preference.
  std::vector<std::string> protocols() const;
  // Host (with a verifier): checks the peer's proof; proofChecked (when given) tells whether a
  // proof arrived and was checked, as opposed to the conversation ending before it. Viewer:
  // proves the password.
  base::Error authenticate(const keyingExporter& tls, base::ReadWriter& stream,
                           std::string_view password, bool* proofChecked = nullptr) const;
};

// 32 bytes of tls-exporter channel binding.
base::Result<base::Bytes> channelBinding(const keyingExporter& tls);

// Frames.
base::Error sendSCRAM(base::Writer& w, std::string_view message);
base::Result<std::string> readFrame(base::Reader& r);
base::Result<std::string> readSCRAM(base::Reader& r);

// The server-first message has exactly r=, s= (16 bytes, strict padded base64) and
// i=600000, in that order.
bool validChallenge(std::string_view serverFirst);

// The client side of one SCRAM-SHA-256-PLUS conversation.
class scramClient {
 public:
  scramClient(std::string_view password, base::ByteView binding);
  // The client-first message; an error when no nonce could be made.
  base::Result<std::string> first() const;
  // The client-final message for a server-first message.
  base::Result<std::string> final(std::string_view serverFirst);
  // Checks the server-final message; success only with a valid server signature.
  base::Error verify(std::string_view serverFinal);
  bool verified() const { return verified_; }

 private:
  std::string password_;
  base::Bytes binding_;
  std::string nonce_;
  base::Error nonceErr_;  // the random source failed: the conversation cannot start
  std::string bare_;
  std::string authMessage_;
  std::array<uint8_t, 32> serverSignature_{};
  bool stepped_ = false;
  bool verified_ = false;
};

// The server side of one conversation, requiring tls-exporter channel binding and the user
// "desktop".
class scramServer {
 public:
  scramServer(storedCredentials creds, base::ByteView binding);
  // First call: client-first -> server-first. Second: client-final -> server-final.
  base::Result<std::string> step(std::string_view message);
  bool finished() const { return finished_; }
  bool proofValid() const { return proofValid_; }
  // The client asked for a non-empty authorisation identity.
  bool authzidAsked() const { return authzid_; }
  int steps() const { return steps_; }

 private:
  storedCredentials creds_;
  base::Bytes binding_;
  std::string gs2_;
  std::string clientBare_;
  std::string serverFirst_;
  std::string nonce_;
  int steps_ = 0;
  bool finished_ = false;
  bool proofValid_ = false;
  bool authzid_ = false;
};

// Viewer proof and host check over the stream.
base::Error provePassword(base::ReadWriter& stream, base::ByteView binding,
                          std::string_view password);
base::Error verifyPeer(base::ReadWriter& stream, base::ByteView binding, std::string_view verifier,
                       bool* proofChecked = nullptr);

}  // namespace attended
