// Relayed shell, files, transfers and IDE-bridge operations.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/crypto.h"
#include "base/scope.h"
#include "base/text.h"
#include "client/internal/api/api.h"
#include "client/internal/api/records.h"

namespace api {
namespace {

// Time limit for the cancel request that UploadFile sends when it gives up. That request runs on a
// context of its own, so the caller's cancellation does not bound it.
constexpr auto kCleanupTimeout = std::chrono::seconds(3);

base::Json obj() { return base::Json::object(); }

// Two digits per byte, high half first, so the byte 0xA7 becomes "a7".
std::string hexLower(base::ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Two errors at once: the text of both, and Is sees either.
class joinedError : public base::ErrorRep {
 public:
  joinedError(base::Error a, base::Error b) : a_(std::move(a)), b_(std::move(b)) {}
  std::string Text() const override { return a_.Message() + "\n" + b_.Message(); }
  // An error has one cause, so the first error is reached by following it and the second is
  // offered through Matches. With only one of the two in place, Is would miss the other.
  const base::Error* Cause() const override { return &a_; }
  bool Matches(const base::Error& target) const override { return base::Is(b_, target); }

 private:
  base::Error a_, b_;
};

// Running SHA-256 over content that passes by in chunks, so a whole file never has to be held in
// memory. The object owns its OpenSSL context for as long as it lives.
class sha256 {
 public:
  sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~sha256() { EVP_MD_CTX_free(ctx_); }
  void Update(base::ByteView b) { EVP_DigestUpdate(ctx_, b.data(), b.size()); }
  // Finishing ends the calculation, so this is called once, after the last Update. Without any
  // Update it gives the digest of empty input, which is what a file of size 0 needs.
  base::Bytes Sum() {
    base::Bytes out(32);
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &n);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// The service's answer to the upload actions. ok starts as false, so success needs an explicit
// true in the answer.
struct uploadResult {
  bool ok = false;
  std::string transfer_id;
  std::string error;
};

// The decoder keeps a reference to r, so r must outlive it. The callers hold r on the stack and
// use the decoder within a single blocking request.
JsonDecoder uploadDecoder(uploadResult& r) {
  return [&r](const base::Json& d) {
    base::JsonFields f(d);
    f.Bool("ok", r.ok).String("transfer_id", r.transfer_id).String("error", r.error);
    return f.err();
  };
}

// A 200 answer decoded into a record; any other status is the formatted failure.
template <class T, class F>
base::Result<T> decodeOn200(const rawAnswer& a, F decode, const base::Error& failure) {
  // The status decides before the body is looked at, so an error page is never parsed. The caller
  // builds the failure text beforehand, even when it turns out not to be needed.
  if (a.status != 200) return failure;
  T out;
  if (auto err = decodeText(a.body, out, decode); err) return err;
  return out;
}

}  // namespace

// Unlike its neighbours, a failure here carries the service's own words without a prefix or the
// status code.
base::Result<ShellResult> Client::RemoteShell(const std::string& token, const std::string& id,
                                              const std::string& command) const {
  base::Json body = obj();
  body["command"] = command;
  auto [a, err] = authRequest("POST", devicePath(id, "/shell"), token, &body);
  if (err) return err;
  if (a.status == 200) {
    ShellResult r;
    if (auto derr = decodeText(a.body, r, decodeShell); derr) return derr;
    return r;
  }
  // The decoding error is dropped on purpose: a failure body need not be JSON, and then the
  // message stays empty and the raw body is used. A body of {"message":"denied"} gives "denied",
  // while {} gives "{}". An empty body gives an error with an empty text, so callers must test the
  // error and not its message.
  std::string message;
  (void)decodeText(a.body, message, [](const base::Json& d, std::string& o) {
    return decodeStringField(d, "message", o);
  });
  return base::NewError(message.empty() ? a.body : message);
}

base::Result<FileListResult> Client::RemoteFileList(const std::string& token, const std::string& id,
                                                    const std::string& path) const {
  std::string p = devicePath(id, "/files");
  // An empty path leaves the parameter out altogether, so the service sees a request without a
  // path and not one with an empty path.
  if (!path.empty()) p += "?path=" + QueryValueEscape(path);
  auto [a, err] = authRequest("GET", p, token, nullptr);
  if (err) return err;
  return decodeOn200<FileListResult>(a, decodeFileList, errorf("file list failed (%d)", a.status));
}

// Reads without an offset and without a caller's context. RemoteFileReadChunk uses the same action
// for reading piece by piece, with stricter checks on the answer.
base::Result<FileReadResult> Client::RemoteFileRead(const std::string& token, const std::string& id,
                                                    const std::string& path) const {
  base::Json body = obj();
  body["action"] = "read";
  body["path"] = path;
  auto [a, err] = authRequest("POST", devicePath(id, "/files"), token, &body);
  if (err) return err;
  return decodeOn200<FileReadResult>(a, decodeFileRead, errorf("file read failed (%d)", a.status));
}

base::Result<std::vector<DevicePair>> Client::RemotePairs(const std::string& token,
                                                          const std::string& op) const {
  // The id goes into a query string and must be escaped: "op 1" is sent as op%201.
  auto [a, err] = authRequest("GET", "/v1/remote/pairs?operator_device_id=" + QueryValueEscape(op),
                              token, nullptr);
  if (err) return err;
  return decodeOn200<std::vector<DevicePair>>(
      a,
      [](const base::Json& d, std::vector<DevicePair>& o) { return decodeList(d, o, decodePair); },
      errorf("pairs list failed (%d)", a.status));
}

base::Error Client::CreatePair(const std::string& token, const std::string& op,
                               const std::string& target, const std::string& label,
                               const std::string& key) const {
  base::Json body = obj();
  body["operator_device_id"] = op;
  // The key is optional. When it is empty the member is absent from the request, not sent as an
  // empty string.
  if (!key.empty()) body["operator_public_key"] = key;
  body["pair_label"] = label;
  body["target_device_id"] = target;
  auto [a, err] = authRequest("POST", "/v1/remote/pairs", token, &body);
  if (err) return err;
  if (a.status == 200 || a.status == 201) return {};
  // The raw body is kept in the text because it holds the reason, such as a 409 for a pair that
  // exists already.
  return errorf("pair create failed (%d): %s", a.status, a.body.c_str());
}

base::Error Client::DeletePair(const std::string& token, int64_t pair) const {
  auto [a, err] = authRequest("DELETE", "/v1/remote/pairs/" + std::to_string(pair), token, nullptr);
  if (err) return err;
  // Nothing but 200 counts as deleted; even another success status such as 204 is reported as a
  // failure.
  if (a.status == 200) return {};
  return errorf("pair delete failed (%d)", a.status);
}

base::Result<IdeSSHConfig> Client::RemoteIdeSSHConfig(const std::string& token,
                                                      const std::string& id) const {
  auto [a, err] = authRequest("GET", devicePath(id, "/ide/ssh-config"), token, nullptr);
  if (err) return err;
  return decodeOn200<IdeSSHConfig>(a, decodeSSHConfig,
                                   errorf("ide ssh-config failed (%d)", a.status));
}

namespace {

// Shared by both ticket calls. The kind is the last part of the path and also the name in the
// failure text: "pty-ticket" posts to the device's /pty-ticket and fails as "pty-ticket failed
// (403)".
base::Result<PtyTicket> ticket(const Client& c, const std::string& token, const std::string& id,
                               const std::string& kind) {
  // There is nothing to say in the body, yet an empty object is passed so that the POST carries {}
  // as JSON.
  base::Json body = base::Json::object();
  auto [a, err] = c.authRequest("POST", Client::devicePath(id, "/" + kind), token, &body);
  if (err) return err;
  return decodeOn200<PtyTicket>(a, decodeTicket, errorf("%s failed (%d)", kind.c_str(), a.status));
}

}  // namespace

base::Result<PtyTicket> Client::RemotePtyTicket(const std::string& token,
                                                const std::string& id) const {
  return ticket(*this, token, id, "pty-ticket");
}

base::Result<PtyTicket> Client::RemoteSshTicket(const std::string& token,
                                                const std::string& id) const {
  return ticket(*this, token, id, "ssh-ticket");
}

base::Result<IdeWorkspace> Client::RemoteIdeWorkspace(const std::string& token,
                                                      const std::string& id,
                                                      const std::string& path) const {
  base::Json body = obj();
  body["path"] = path;
  auto [a, err] = authRequest("POST", devicePath(id, "/ide/workspace"), token, &body);
  if (err) return err;
  return decodeOn200<IdeWorkspace>(a, decodeWorkspace,
                                   errorf("ide workspace failed (%d)", a.status));
}

// The one way to the service for the chunked file operations, which differ in their body and
// decoder. It ends with the caller's context and calls the decoder at most once, for a 200 answer
// that parses as JSON. A refusal inside such an answer is not seen here; each caller checks its
// own ok member.
base::Error Client::remoteFileChunkRequest(const base::Context& ctx, const std::string& token,
                                           const std::string& id, const base::Json& body,
                                           const JsonDecoder& out) const {
  auto [req, err] = NewRequest(ctx, "POST", BaseURL + devicePath(id, "/files"), dump(body));
  if (err) return err;
  req.header.Set("Accept", "application/json");
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Authorization", "Bearer " + token);
  // The HTTP client is copied so that switching redirects off holds for this request alone. A
  // redirect then comes back as a plain status, for example 307, and fails below, so neither the
  // token nor file content is sent on to another place.
  HTTPClient hc = HTTP;
  hc.redirects = Redirects::kNever;
  auto [resp, derr] = hc.Do(std::move(req));
  if (derr) return derr;
  // Registered right after the answer arrives, so the body is closed on each return below,
  // including those that never read it.
  base::ScopeExit closeBody([&] { (void)resp.body->Close(); });
  if (resp.status == 200) {
    // One byte more than the limit is asked for, which tells an answer of exactly the limit from a
    // longer one without reading the rest of it.
    auto [data, rerr] = ReadUpTo(*resp.body, kFileAnswerLimit + 1);
    if (rerr) return rerr;
    if (data.size() > kFileAnswerLimit) return ErrFileResponseTooLarge;
    auto [doc, perr] = base::ParseJson(data);
    // A syntax error and a decoder's complaint take the same wrapper, and the original error can
    // still be found with Is.
    if (!perr) perr = out(doc);
    if (perr) return base::Wrap(perr, "invalid remote file response");
    return {};
  }
  // The expired session has an error of its own so that callers can recognise it without comparing
  // texts.
  if (resp.status == 401) return ErrSessionExpired;
  return errorf("remote file request failed (%d)", resp.status);
}

// Fetches one piece and keeps no position between calls: the caller moves the offset on by the
// size of Data. The answer is checked against the offset and the limits before anything is
// returned.
base::Result<FileChunk> Client::RemoteFileReadChunk(const base::Context& ctx,
                                                    const std::string& token, const std::string& id,
                                                    const std::string& path, int64_t offset) const {
  if (offset < 0 || path.empty() || id.empty()) return ErrInvalidFileRead;
  base::Json body = obj();
  body["action"] = "read";
  body["offset"] = offset;
  body["path"] = path;
  FileReadResult r;
  if (auto err = remoteFileChunkRequest(ctx, token, id, body,
                                        [&](const base::Json& d) { return decodeFileRead(d, r); });
      err) {
    return err;
  }
  if (!r.OK) return base::NewError("remote file read failed: " + r.Error);
  // An offset equal to the size is allowed and means the end of the file. Sizes below the offset
  // stop here, which keeps the subtraction further down from going negative.
  if (r.TotalSize < 0 || r.TotalSize < offset) return ErrInvalidFileSize;
  // Checked on the encoded text first, so an overlong answer is refused before it is decoded.
  if (r.ContentB64.size() > kReadChunkB64) return ErrInvalidFileChunk;
  auto [data, berr] = base::Base64Decode(r.ContentB64, base::Base64Kind::Std);
  // The data may not reach past the stated size. At offset 4 with a total of 9, five bytes fit
  // exactly; with a total of 8 the same five are refused.
  if (berr || data.size() > kReadChunk ||
      static_cast<int64_t>(data.size()) > r.TotalSize - offset) {
    return ErrInvalidFileChunk;
  }
  // An empty piece before the end would leave the offset where it is, and a loop such as the one
  // in DownloadFile would ask for it again without end.
  if (data.empty() && offset < r.TotalSize) return ErrReadNoProgress;
  FileChunk c;
  c.Data = std::move(data);
  c.TotalSize = r.TotalSize;
  return c;
}

base::Result<std::string> Client::BeginFileUpload(const base::Context& ctx,
                                                  const std::string& token, const std::string& id,
                                                  const std::string& path, int64_t size,
                                                  bool overwrite) const {
  if (id.empty() || path.empty() || size < 0) return ErrInvalidUploadTarget;
  base::Json body = obj();
  body["action"] = "upload_begin";
  body["overwrite"] = overwrite;
  body["path"] = path;
  body["size"] = size;
  uploadResult r;
  if (auto err = remoteFileChunkRequest(ctx, token, id, body, uploadDecoder(r)); err) return err;
  // Success without an id is treated as a failure, since chunks, commit and cancel all need the
  // id.
  if (!r.ok || r.transfer_id.empty()) return base::NewError("could not begin upload: " + r.error);
  return r.transfer_id;
}

base::Error Client::UploadFileChunk(const base::Context& ctx, const std::string& token,
                                    const std::string& id, const std::string& transfer,
                                    int64_t offset, base::ByteView data) const {
  // An empty chunk is refused because it moves nothing forward; an empty file is uploaded with no
  // chunk at all.
  if (id.empty() || transfer.empty() || offset < 0 || data.empty() || data.size() > kUploadChunk) {
    return ErrInvalidUploadChunk;
  }
  base::Json body = obj();
  body["action"] = "upload_chunk";
  body["content_b64"] = base::Base64Encode(data, base::Base64Kind::Std);
  body["offset"] = offset;
  body["transfer_id"] = transfer;
  uploadResult r;
  if (auto err = remoteFileChunkRequest(ctx, token, id, body, uploadDecoder(r)); err) return err;
  if (!r.ok) return base::NewError("upload chunk failed: " + r.error);
  return {};
}

base::Error Client::CommitFileUpload(const base::Context& ctx, const std::string& token,
                                     const std::string& id, const std::string& transfer,
                                     const std::string& sha256) const {
  // The digest is decoded to check it and encoded again to give it one form. Upper-case input is
  // accepted and sent in lower case, and 32 bytes means exactly 64 digits.
  auto [digest, herr] = base::HexDecode(sha256);
  if (id.empty() || transfer.empty() || herr || digest.size() != 32) return ErrInvalidUploadDigest;
  base::Json body = obj();
  body["action"] = "upload_commit";
  body["sha256"] = hexLower(digest);
  body["transfer_id"] = transfer;
  uploadResult r;
  if (auto err = remoteFileChunkRequest(ctx, token, id, body, uploadDecoder(r)); err) return err;
  if (!r.ok) return base::NewError("upload could not be completed: " + r.error);
  return {};
}

base::Error Client::CancelFileUpload(const base::Context& ctx, const std::string& token,
                                     const std::string& id, const std::string& transfer) const {
  if (id.empty() || transfer.empty()) return ErrInvalidUploadTransfer;
  base::Json body = obj();
  body["action"] = "upload_cancel";
  body["transfer_id"] = transfer;
  uploadResult r;
  if (auto err = remoteFileChunkRequest(ctx, token, id, body, uploadDecoder(r)); err) return err;
  if (!r.ok) return base::NewError("upload could not be cancelled: " + r.error);
  return {};
}

// Asks first for the size and digest of the file, then reads pieces until that size is reached and
// compares the digest of what arrived. The count returned is what the writer took, on failure too.
// Data is written before the digest can be checked, so after an error the caller must discard the
// output.
base::Result<int64_t> Client::DownloadFile(const base::Context& ctx, const std::string& token,
                                           const std::string& id, const std::string& path,
                                           base::Writer* writer, int64_t limit,
                                           const ProgressFunc& progress) const {
  if (!writer || limit < 0 || limit > kDownloadLimit || id.empty() || path.empty()) {
    return {int64_t{0}, ErrInvalidDownload};
  }
  base::Json body = obj();
  body["action"] = "digest";
  body["limit"] = limit;
  body["path"] = path;
  bool ok = false;
  int64_t total = 0;
  std::string sha, why;
  if (auto err = remoteFileChunkRequest(
          ctx, token, id, body,
          [&](const base::Json& d) {
            base::JsonFields f(d);
            f.Bool("ok", ok).Int("total_size", total).String("sha256", sha).String("error", why);
            return f.err();
          });
      err) {
    return {int64_t{0}, err};
  }
  // The limit went out with the request and is applied to the answer as well, so a file that is
  // too large is refused before anything is written.
  if (!ok || total < 0 || total > limit) {
    return {int64_t{0}, base::NewError("remote download snapshot unavailable: " + why)};
  }
  auto [want, herr] = base::HexDecode(sha);
  if (herr || want.size() != 32) return {int64_t{0}, ErrDownloadNoDigest};

  class sha256 digest;
  int64_t written = 0;
  // The body runs at least once, so an empty file still gets one read at offset 0 that confirms
  // its size. The loop ends because a piece before the end is never empty and never reaches past
  // the total.
  do {
    if (ctx.IsDone()) return {written, ctx.Err()};
    auto [chunk, err] = RemoteFileReadChunk(ctx, token, id, path, written);
    if (err) return {written, err};
    // A change of size shows at the next piece. A change of content at the same size shows only in
    // the digest at the end.
    if (chunk.TotalSize != total) return {written, ErrDownloadSizeChanged};
    auto [n, werr] = writer->Write(chunk.Data);
    // Counted before the error is looked at, so a write that failed halfway still reports the
    // bytes it took.
    written += static_cast<int64_t>(n);
    if (werr) return {written, base::Wrap(werr, "local file write failed")};
    // A writer may take less without reporting an error. Going on would put the whole piece into
    // the digest although part of it was never stored.
    if (n < chunk.Data.size()) return {written, base::ErrShortWrite};
    digest.Update(chunk.Data);
    if (progress) progress(written, total);
  } while (written < total);
  base::Bytes got = digest.Sum();
  if (CRYPTO_memcmp(got.data(), want.data(), 32) != 0) return {written, ErrDownloadContentChanged};
  return written;
}

// Opens a transfer, sends the source in chunks, makes sure that the source ends where promised,
// and commits with the digest of what was sent. The reader must deliver exactly size bytes.
base::Error Client::UploadFile(const base::Context& ctx, const std::string& token,
                               const std::string& id, const std::string& path, int64_t size,
                               bool overwrite, base::Reader* reader,
                               const ProgressFunc& progress) const {
  if (!reader || size < 0) return ErrInvalidUploadSource;
  auto [transfer, err] = BeginFileUpload(ctx, token, id, path, size, overwrite);
  if (err) return err;
  // Every way out without a confirmed commit removes the transfer at the service.
  auto abandon = [&](base::Error cause) -> base::Error {
    // The caller's context may be the very reason for giving up. A cancel request on it would end
    // before it did its work, so the cleanup starts from a fresh one.
    auto [cctx, cancel] = base::WithTimeout(base::Background(), kCleanupTimeout);
    base::Error cerr = CancelFileUpload(cctx, token, id, transfer);
    cancel();
    if (!cerr) return cause;
    return base::Error(std::make_shared<joinedError>(
        cause, base::Wrap(cerr, "temporary upload cleanup could not be confirmed")));
  };
  class sha256 digest;
  int64_t sent = 0;
  base::Bytes buf;
  while (sent < size) {
    if (ctx.IsDone()) return abandon(ctx.Err());
    // The last chunk takes what is left: with a chunk limit of 524288, a size of 525288 gives
    // chunks of 524288 and 1000.
    size_t n =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kUploadChunk), size - sent));
    buf.resize(n);
    // Fills the buffer completely or fails, so a source that ends before the promised size stops
    // here and no partly filled chunk is sent.
    if (auto rerr = base::ReadFull(*reader, buf); rerr) {
      return abandon(base::Wrap(rerr, "local file changed or could not be read"));
    }
    if (auto uerr = UploadFileChunk(ctx, token, id, transfer, sent, buf); uerr)
      return abandon(uerr);
    digest.Update(buf);
    sent += static_cast<int64_t>(n);
    if (progress) progress(sent, size);
  }
  // One more byte is requested past the promised size. Getting one means that the source grew, and
  // committing would store a cut-off file.
  uint8_t extra[1];
  auto [n, rerr] = reader->Read(extra);
  // Data is checked before the error, since a read can return both. The end of the source is the
  // expected result here.
  if (n > 0) return abandon(ErrUploadGrew);
  if (rerr && !base::Is(rerr, base::ErrEOF))
    return abandon(base::Wrap(rerr, "could not verify local file size"));
  if (ctx.IsDone()) return abandon(ctx.Err());
  // A failed commit leaves it open whether the service completed the upload, for instance when
  // just the answer was lost. Hence the separate error; the commit's own error survives only as
  // text.
  if (auto cerr = CommitFileUpload(ctx, token, id, transfer, hexLower(digest.Sum())); cerr) {
    return abandon(base::WrapAs(ErrUploadUnconfirmed,
                                "upload completion could not be confirmed: " + cerr.Message()));
  }
  return {};
}

}  // namespace api
