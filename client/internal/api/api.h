// The service API client: account sign-in, the account's devices and enrolment, and the
// relayed remote operations of the maker's service, over HTTPS with JSON bodies.
//
// A Client is a plain value (base URL and HTTP client); every operation is one request on the
// caller's task and returns a result and an error value. Nothing is kept between requests,
// retried or cached. Every request, and every redirect it follows, goes only over HTTPS or
// over plain HTTP to a loopback address literal (ErrSecureConnection otherwise, before
// anything is sent); outside text placed in a URL is escaped as a path segment or query value.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json.h"
#include "base/result.h"
#include "client/internal/api/http.h"
#include "sdk/mediaquic/mediaquic.h"

namespace api {

// ---- Fixed errors ----

// Account operations.
inline const base::Error ErrUnexpectedResponse =
    base::NewError("unexpected account service response");
inline const base::Error ErrUnreachable = base::NewError("account service unreachable");
// ErrSecureConnection ("secure account connection failed") is declared in http.h.
inline const base::Error ErrCredentials = base::NewError("credentials not accepted");
inline const base::Error ErrInvalidFields = base::NewError("invalid account fields");
inline const base::Error ErrTryLater = base::NewError("try again later");
inline const base::Error ErrNoLinkDevice = base::NewError("no device shows this code");
inline const base::Error ErrSessionExpired = base::NewError("session expired — sign in again");

// Devices of the account.
inline const base::Error ErrOtherAccount =
    base::NewError("this computer is listed in another account");
inline const base::Error ErrRemovedFromAccount =
    base::NewError("this computer was removed from the account");

// Relayed screen, input and device-password operations.
inline const base::Error ErrRemoteUnavailable = base::NewError("remote desktop is unavailable");
inline const base::Error ErrRemoteSessionEnded = base::NewError("remote desktop session ended");
inline const base::Error ErrPasswordRequired = base::NewError("a device password is required");
inline const base::Error ErrNoScreenStreaming =
    base::NewError("server does not offer screen streaming");
inline const base::Error ErrVideoLeaseClosing =
    base::NewError("experimental video lease is still closing");
inline const base::Error ErrInvalidVideoEndpoint = base::NewError("invalid UDP video endpoint");
inline const base::Error ErrVideoNeedsHTTPS =
    base::NewError("UDP video requires authenticated HTTPS signaling");
inline const base::Error ErrInvalidFrameLength = base::NewError("invalid screen frame length");
inline const base::Error ErrDisconnectUnconfirmed =
    base::NewError("remote disconnection unconfirmed");
inline const base::Error ErrPasswordNeedsHTTPS =
    base::NewError("device password requires a verified HTTPS console");
inline const base::Error ErrPasswordLength = base::NewError("invalid device password length");
inline const base::Error ErrInvalidChallenge = base::NewError("invalid challenge");
inline const base::Error ErrInvalidPublicKey = base::NewError("invalid device public key");
inline const base::Error ErrFingerprintMismatch =
    base::NewError("device fingerprint did not match the value shown on Windows");
inline const base::Error ErrEncryptPassword = base::NewError("could not encrypt password");
inline const base::Error ErrMissingGrant = base::NewError("missing device grant");
// The viewer's own value: one error per text across the program.
inline const base::Error& ErrInvalidMediaTicket = mediaquic::ErrInvalidTicket;

// Relayed files.
inline const base::Error ErrFileResponseTooLarge = base::NewError("remote file response too large");
inline const base::Error ErrInvalidFileRead = base::NewError("invalid remote file read");
inline const base::Error ErrInvalidFileSize = base::NewError("invalid remote file size");
inline const base::Error ErrInvalidFileChunk = base::NewError("invalid remote file chunk");
inline const base::Error ErrReadNoProgress = base::NewError("remote file read made no progress");
inline const base::Error ErrInvalidUploadTarget =
    base::NewError("invalid upload destination or size");
inline const base::Error ErrInvalidUploadChunk = base::NewError("invalid upload chunk");
inline const base::Error ErrInvalidUploadDigest =
    base::NewError("invalid upload digest or transfer");
inline const base::Error ErrInvalidUploadTransfer = base::NewError("invalid upload transfer");
inline const base::Error ErrInvalidDownload =
    base::NewError("invalid download destination or limit");
inline const base::Error ErrDownloadNoDigest =
    base::NewError("remote download did not provide a valid SHA-256 digest");
inline const base::Error ErrDownloadSizeChanged =
    base::NewError("remote file size changed during download");
inline const base::Error ErrDownloadContentChanged =
    base::NewError("remote file content changed during download");
inline const base::Error ErrInvalidUploadSource = base::NewError("invalid upload source");
inline const base::Error ErrUploadGrew = base::NewError("local file grew during upload");
inline const base::Error ErrUploadUnconfirmed =
    base::NewError("upload completion could not be confirmed");

// ---- Limits and fixed values ----

inline constexpr base::Duration kHTTPTimeout = std::chrono::seconds(20);
inline constexpr size_t kAccountAnswerLimit = 65536;
// Answers of the bearer core and of the enrolment, unless an operation has a limit of its own.
inline constexpr size_t kJSONAnswerLimit = 4 << 20;
inline constexpr size_t kScreenLimit = 25165824;  // 24 MiB
inline constexpr size_t kInputAnswerLimit = 16 << 10;
inline constexpr size_t kSmallAnswerLimit = 4 << 10;
inline constexpr size_t kVideoAnswerLimit = 8 << 10;
inline constexpr size_t kUploadChunk = 524288;
inline constexpr size_t kReadChunk = 4194304;
inline constexpr size_t kReadChunkB64 = 5592408;
inline constexpr size_t kFileAnswerLimit = 6291456;
inline constexpr int64_t kDownloadLimit = 1073741824;
// The release version sent with an enrolment.
inline constexpr std::string_view kAgentVersion = "1.0.97";
// The device-enrolment endpoint, appended to the base URL.
inline constexpr std::string_view kEnrollPath = "/v1/devices/enroll";
// The 22-byte label prefix of the device-password encryption.
inline constexpr std::string_view kPasswordLabel = "ORVU-SCREEN-PASSWORD/1";
// The service's own domain: its UDP video relay is "relay." followed by it.
inline constexpr std::string_view kServiceDomain = "api.orvu.app";

// ---- Records ----

struct LoginResponse {
  std::string Token;
  struct {
    std::string Name;
    std::string Email;
  } User;
};

struct LinkDevice {
  std::string Name;
  std::string Platform;
  bool Near = false;
};

struct LinkCode {
  std::string Challenge;
  std::string Code;
};

struct DeviceReport {
  std::string ID;
  std::string Name;
  std::string Platform = "darwin";
  std::string ZeduvorID;
  bool Reachable = false;
  bool Renew = false;
};

struct DeviceEnrollment {
  std::string RelayURL;
  std::string ConnectionCode;
  std::string ConnectionCodeDisplay;
  std::string Message;
};

struct RemoteDevice {
  std::string DeviceID;
  std::string DeviceName;
  std::string ZeduvorID;
  std::string ConnectionCode;
  std::string ConnectionCodeDisplay;
  std::string Platform;
  bool Online = false;
  std::string LastFrame;
};

// An HTTP status the service answered with and its message; the text is the message alone.
class statusError : public base::ErrorRep {
 public:
  statusError(int code, std::string message) : code_(code), message_(std::move(message)) {}
  std::string Text() const override { return message_; }
  int code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  int code_;
  std::string message_;
};

struct RemoteLookup {
  std::string DeviceID;
  std::string DeviceName;
  std::string ConnectionCode;
  std::string ConnectionCodeDisplay;
  std::string Platform;
  bool Online = false;
};

struct ScreenFrame {
  std::string FrameID;
  std::string DeviceID;
  std::string DeviceName;
  std::string FrameB64;
  std::string LastFrame;
  bool Online = false;
};

struct InputEvent {
  std::string Action;
  int X = 0;
  int Y = 0;
  int DX = 0;
  int DY = 0;
  std::string Button;
  std::string Key;
  std::string Text;
  std::vector<std::string> Modifiers;
};

struct ShellResult {
  bool OK = false;
  std::string Command;
  std::string Output;
  std::string Error;
};

struct FileEntry {
  std::string Name;
  std::string Path;
  bool Dir = false;
  int64_t Size = 0;
  std::string Mtime;
};

struct FileListResult {
  bool OK = false;
  std::vector<FileEntry> Entries;
  std::string Path;
  std::string Error;
};

struct FileReadResult {
  bool OK = false;
  std::string ContentB64;
  int64_t TotalSize = 0;
  std::string Path;
  std::string Error;
};

struct FileChunk {
  base::Bytes Data;
  int64_t TotalSize = 0;
};

struct DevicePair {
  int64_t ID = 0;
  std::string OperatorDeviceID;
  std::string TargetDeviceID;
  std::string PairLabel;
  std::string SSHAlias;
  std::string TargetName;
  std::string ConnectionCode;
  std::string ConnectionCodeDisplay;
  std::string Platform;
};

struct IdeSSHConfig {
  std::string DeviceID;
  std::string DeviceName;
  std::string ConnectionCodeDisplay;
  std::string SSHAlias;
  std::string SSHConfig;
  std::string VSCodeCommand;
  std::string CursorCommand;
  std::string FileAPI;
  std::string ShellAPI;
  std::string Note;
};

struct IdeWorkspace {
  std::string DeviceID;
  std::string WorkspaceRoot;
  std::vector<std::string> RecommendedExtensions;
  std::vector<std::string> Workflow;
};

struct PtyTicket {
  std::string DeviceID;
  std::string WsURL;
  int64_t TTL = 0;
};

// A stream handed to the caller: read it, then close it.
using ReadCloser = Body;

// A successful answer longer than its operation's limit; nothing of it is kept.
inline const base::Error ErrAnswerTooLarge = base::NewError("service answer too large");

// The bearer core's answer. A body over the limit is dropped: at a 2xx status the core fails
// with ErrAnswerTooLarge, at any other status the answer comes without its body.
struct rawAnswer {
  std::string body;
  int status = 0;
};

// Reads a decoded answer into the caller's record.
using JsonDecoder = std::function<base::Error(const base::Json&)>;

using FrameFunc = std::function<void(const std::string& frame_id, base::Bytes picture)>;
using ProgressFunc = std::function<void(int64_t done, int64_t total)>;

// Opens the service's QUIC-datagram video for a negotiated endpoint: the datagram-video viewer
// (mediaquic::OpenViewer), unless a test put another opener in its place.
using MediaTicket = mediaquic::Ticket;
using ViewerOpener = std::function<base::Result<std::unique_ptr<ReadCloser>>(
    const base::Context& ctx, const std::string& endpoint, const std::string& certificate,
    const MediaTicket& ticket)>;
// nullptr puts the viewer back.
void SetViewerOpener(ViewerOpener opener);
// The ticket text of a video negotiation: exactly 64 hexadecimal digits.
inline base::Result<MediaTicket> ParseTicket(std::string_view text) {
  return mediaquic::ParseTicket(text);
}

// ---- The client ----

struct Client {
  std::string BaseURL;
  HTTPClient HTTP;

  // Account operations (no session token).
  base::Result<LoginResponse> Register(const std::string& name, const std::string& email,
                                       const std::string& password) const;
  base::Result<LoginResponse> Login(const std::string& email, const std::string& password) const;
  base::Result<std::string> SendCode(const std::string& email) const;
  base::Result<LoginResponse> ConfirmCode(const std::string& email, const std::string& challenge,
                                          const std::string& code) const;
  base::Result<LinkCode> StartLink(const std::string& name, const std::string& platform) const;
  // No value and no error while the other device has not decided yet.
  base::Result<std::optional<LoginResponse>> PollLink(const std::string& challenge) const;
  base::Result<LinkDevice> ShowLink(const std::string& token, const std::string& code) const;
  base::Error DecideLink(const std::string& token, const std::string& code, bool allow) const;

  // Devices of the account.
  base::Result<DeviceEnrollment> VerifyDevice(const std::string& token,
                                              const DeviceReport& report) const;
  base::Result<std::vector<RemoteDevice>> RemoteDevices(const std::string& token) const;
  base::Error RemoveDevice(const std::string& token, const std::string& id) const;
  void Logout(const std::string& token) const;

  // Relayed screen, input and device password.
  base::Result<api::RemoteLookup> RemoteLookup(const std::string& token,
                                               const std::string& code) const;
  // No frame and no error when the service answers 204.
  base::Result<std::optional<ScreenFrame>> RemoteScreen(const base::Context& ctx,
                                                        const std::string& token,
                                                        const std::string& id,
                                                        const std::string& after) const;
  base::Error RequestScreenRetry(const std::string& token, const std::string& id) const;
  base::Error ReadScreenStream(const base::Context& ctx, const std::string& token,
                               const std::string& id, const std::string& after,
                               const FrameFunc& onFrame) const;
  base::Error EndScreenSession(const base::Context& ctx, const std::string& token,
                               const std::string& id) const;
  base::Error RemoteInput(const base::Context& ctx, const std::string& token, const std::string& id,
                          const InputEvent& event) const;
  base::Error RemoteClipboardSet(const std::string& token, const std::string& id,
                                 const std::string& text) const;
  base::Result<std::string> RemoteClipboardGet(const std::string& token,
                                               const std::string& id) const;
  base::Error RemoteSessionEvent(const std::string& token, const std::string& id,
                                 const std::string& event, const std::string& kind) const;
  base::Result<std::unique_ptr<ReadCloser>> OpenDatagramVideo(const base::Context& ctx,
                                                              const std::string& token,
                                                              const std::string& id,
                                                              const std::string& codec) const;
  base::Result<std::unique_ptr<ReadCloser>> OpenHardwareVideo(const base::Context& ctx,
                                                              const std::string& token,
                                                              const std::string& id,
                                                              const std::string& codec) const;
  base::Result<Client> UnlockDevice(const base::Context& ctx, const std::string& token,
                                    const std::string& id, const std::string& fingerprint,
                                    base::ByteView password) const;

  // Relayed shell, files and IDE bridge.
  base::Result<ShellResult> RemoteShell(const std::string& token, const std::string& id,
                                        const std::string& command) const;
  base::Result<FileListResult> RemoteFileList(const std::string& token, const std::string& id,
                                              const std::string& path) const;
  base::Result<FileReadResult> RemoteFileRead(const std::string& token, const std::string& id,
                                              const std::string& path) const;
  base::Result<std::vector<DevicePair>> RemotePairs(const std::string& token,
                                                    const std::string& op) const;
  base::Error CreatePair(const std::string& token, const std::string& op, const std::string& target,
                         const std::string& label, const std::string& key) const;
  base::Error DeletePair(const std::string& token, int64_t pair) const;
  base::Result<IdeSSHConfig> RemoteIdeSSHConfig(const std::string& token,
                                                const std::string& id) const;
  base::Result<PtyTicket> RemotePtyTicket(const std::string& token, const std::string& id) const;
  base::Result<PtyTicket> RemoteSshTicket(const std::string& token, const std::string& id) const;
  base::Result<IdeWorkspace> RemoteIdeWorkspace(const std::string& token, const std::string& id,
                                                const std::string& path) const;

  base::Result<FileChunk> RemoteFileReadChunk(const base::Context& ctx, const std::string& token,
                                              const std::string& id, const std::string& path,
                                              int64_t offset) const;
  base::Result<std::string> BeginFileUpload(const base::Context& ctx, const std::string& token,
                                            const std::string& id, const std::string& path,
                                            int64_t size, bool overwrite) const;
  base::Error UploadFileChunk(const base::Context& ctx, const std::string& token,
                              const std::string& id, const std::string& transfer, int64_t offset,
                              base::ByteView data) const;
  base::Error CommitFileUpload(const base::Context& ctx, const std::string& token,
                               const std::string& id, const std::string& transfer,
                               const std::string& sha256) const;
  base::Error CancelFileUpload(const base::Context& ctx, const std::string& token,
                               const std::string& id, const std::string& transfer) const;
  // The value is the number of bytes written, also when an error ends the download.
  base::Result<int64_t> DownloadFile(const base::Context& ctx, const std::string& token,
                                     const std::string& id, const std::string& path,
                                     base::Writer* writer, int64_t limit,
                                     const ProgressFunc& progress) const;
  base::Error UploadFile(const base::Context& ctx, const std::string& token, const std::string& id,
                         const std::string& path, int64_t size, bool overwrite,
                         base::Reader* reader, const ProgressFunc& progress) const;

  // Request cores shared by the operations.
  base::Result<std::string> accountAnswer(const std::string& path, const base::Json& fields) const;
  base::Result<rawAnswer> authRequest(const std::string& method, const std::string& path,
                                      const std::string& token, const base::Json* body) const;
  base::Error linkAnswer(const std::string& path, const std::string& token, const base::Json& body,
                         const JsonDecoder& out) const;
  base::Error passwordRequest(const base::Context& ctx, const std::string& token,
                              const std::string& path, const base::Json& body,
                              const JsonDecoder& out) const;
  base::Error remoteFileChunkRequest(const base::Context& ctx, const std::string& token,
                                     const std::string& id, const base::Json& body,
                                     const JsonDecoder& out) const;
  // The device path "/v1/remote/devices/<id><suffix>" with the ID escaped as one segment.
  static std::string devicePath(const std::string& id, std::string_view suffix);
};

// A Client on the base URL with a 20-second overall time-out and the default transport.
Client New(std::string base_url);

// "session expired — sign in again" for 401, no error otherwise.
base::Error unauthorizedErr(int status);

// True for a passing failure: the HTTP client could not carry out the request, or the service
// answered 429 or 500 and above.
bool Temporary(const base::Error& err);

// The account check of the command line: "guest", "signed_in", "sign_in_again" or
// "unreachable". The token comes from the saved desktop record and the base URL from the
// configuration.
std::string CheckAccount();
// The same with its inputs given: an empty token answers "guest".
std::string CheckAccountWith(const Client& client, const std::string& token);

}  // namespace api
