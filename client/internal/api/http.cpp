/*
 * Sends HTTP requests through a libcurl that is opened at run time, and follows redirects itself.
 * HTTPClient::Do puts a time-out around the caller's context and calls a transport once per hop;
 * the curl transport starts an exchange and returns as soon as the final header block is in. From
 * then on the transfer advances only inside the reader's calls to Read, so an unread body stalls.
 * Exchanges of one transport share its libcurl share handle and keep the transport alive until
 * they are closed. A returned body must be closed or destroyed to end its transfer and its
 * time-out context.
 */
#include "client/internal/api/http.h"
#include "base/text.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace api {
namespace {

// An answer body is buffered up to this much before the transfer is paused.
constexpr size_t kBodyBuffer = 1 << 20;
// A poll wait is capped so a missed wake-up costs little.
constexpr int kPollMillis = 100;
// Bytes of a redirect answer's body that are read before the next request.
constexpr size_t kRedirectDrain = 2048;
constexpr int kMaxRedirects = 10;
// The library opened for requests (a test names a missing one before the first transport).
const char* curlLibrary = "libcurl.so.4";

// Strips blanks and line ends from both sides; text made only of them gives an empty string.
std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
    --e;
  return std::string(s.substr(b, e - b));
}

// libcurl is opened with the first transport, not with the program: the interface starts
// without it, and the many libraries it brings (TLS, Kerberos, LDAP, SSH, IDN ...) are loaded only
// once a request is made.
struct curlApi {
  // decltype does not evaluate its operand, so the exact signatures come from curl.h without a
  // link-time reference to libcurl. A table is handed out only when every pointer in it was found,
  // so callers need no null checks.
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_easy_pause) easy_pause = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  decltype(&::curl_share_setopt) share_setopt = nullptr;
  decltype(&::curl_share_cleanup) share_cleanup = nullptr;
};

// The functions of the named libcurl, or why it could not be opened.
std::pair<std::optional<curlApi>, std::string> openCurl(const char* library) {
  // RTLD_NOW resolves the library's own undefined functions here, so a broken dependency shows up
  // as an error string rather than at some later call.
  void* h = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = ::dlerror();
    return {{}, e ? std::string(e) : std::string(library) + " could not be opened"};
  }
  curlApi a;
  std::string why;
  // Looks up one function and casts it to the field's own type. The first missing name ends
  // openCurl, so the reason tells of that one.
  auto take = [&](auto& f, const char* name) {
    f = reinterpret_cast<std::remove_reference_t<decltype(f)>>(::dlsym(h, name));
    if (!f) why = std::string(library) + " has no " + name;
    return f != nullptr;
  };
  if (!take(a.global_init, "curl_global_init")) return {{}, why};
  if (!take(a.easy_strerror, "curl_easy_strerror")) return {{}, why};
  if (!take(a.multi_init, "curl_multi_init")) return {{}, why};
  if (!take(a.easy_init, "curl_easy_init")) return {{}, why};
  if (!take(a.easy_setopt, "curl_easy_setopt")) return {{}, why};
  if (!take(a.slist_append, "curl_slist_append")) return {{}, why};
  if (!take(a.multi_add_handle, "curl_multi_add_handle")) return {{}, why};
  if (!take(a.multi_wakeup, "curl_multi_wakeup")) return {{}, why};
  if (!take(a.easy_pause, "curl_easy_pause")) return {{}, why};
  if (!take(a.multi_perform, "curl_multi_perform")) return {{}, why};
  if (!take(a.multi_info_read, "curl_multi_info_read")) return {{}, why};
  if (!take(a.multi_poll, "curl_multi_poll")) return {{}, why};
  if (!take(a.multi_remove_handle, "curl_multi_remove_handle")) return {{}, why};
  if (!take(a.easy_cleanup, "curl_easy_cleanup")) return {{}, why};
  if (!take(a.multi_cleanup, "curl_multi_cleanup")) return {{}, why};
  if (!take(a.slist_free_all, "curl_slist_free_all")) return {{}, why};
  if (!take(a.share_init, "curl_share_init")) return {{}, why};
  if (!take(a.share_setopt, "curl_share_setopt")) return {{}, why};
  if (!take(a.share_cleanup, "curl_share_cleanup")) return {{}, why};
  // Runs after the last lookup, so a library that lacks a function is not initialised. loadCurl's
  // once_flag keeps this to a single run in the process.
  a.global_init(CURL_GLOBAL_DEFAULT);
  return {a, {}};
}

// The process's libcurl, opened on first use; nullptr with the reason when it cannot be.
const curlApi* loadCurl(std::string* why) {
  static std::once_flag once;
  static std::optional<curlApi> api;
  static std::string failure;
  // The outcome is kept for good, failure included: a later call gets the same reason and does not
  // try again. Threads that arrive during the first load wait for it here.
  std::call_once(once, [] {
    auto [a, err] = openCurl(curlLibrary);
    api = a;
    failure = std::move(err);
  });
  if (!api && why) *why = failure;
  return api ? &*api : nullptr;
}

// The loaded libcurl (a transport exists only once it is).
const curlApi& lib() { return *loadCurl(nullptr); }

// Turns a failed transfer's code into an error callers can test for. The text in errbuf is
// preferred as it is more specific; libcurl's general wording for the code stands in when it is
// empty.
base::Error classify(CURLcode code, const char* errbuf) {
  std::string detail = errbuf && *errbuf ? std::string(errbuf) : lib().easy_strerror(code);
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return base::WrapAs(ErrTLSCertificate, "tls: failed to verify certificate: " + detail);
    case CURLE_SSL_CONNECT_ERROR:
      // libcurl has one code for many handshake failures, so the TLS library's wording is what
      // singles out a peer that did not answer in TLS, for example a plain HTTP server behind an
      // https URL.
      if (detail.find("wrong version number") != std::string::npos ||
          detail.find("packet length too long") != std::string::npos ||
          detail.find("record layer failure") != std::string::npos) {
        return base::WrapAs(ErrTLSRecordHeader,
                            "tls: first record does not look like a TLS handshake");
      }
      return base::NewError("tls: " + detail);
    case CURLE_OPERATION_TIMEDOUT:
      return base::NewError(detail, /*timeout=*/true);
    default:
      return base::NewError(detail);
  }
}

// Wakes a transfer's poll when its context ends; safe against the transfer going away.
struct waker {
  std::mutex mu;
  CURLM* multi = nullptr;
};

class curlTransport;

// One exchange: the easy handle in a multi handle of its own, driven by the reader.
class exchange final : public Body {
 public:
  exchange(std::shared_ptr<const void> owner, CURLSH* share, const std::string& ca_pem,
           const Request& req);
  ~exchange() override { (void)Close(); }

  base::Error Start();
  base::Error WaitHeaders();
  base::Result<size_t> Read(base::MutableByteView buf) override;
  base::Error Close() override;

  int status = 0;
  Headers header;

 private:
  static size_t onHeader(char* data, size_t size, size_t n, void* self);
  static size_t onWrite(char* data, size_t size, size_t n, void* self);
  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  base::Error pump(bool want_headers);
  base::Error finalError();

  std::shared_ptr<const void> owner_;  // keeps the share handle alive
  CURLSH* share_;
  // Refers to the string inside the transport, which owner_ keeps alive.
  const std::string& ca_pem_;
  // A copy, because libcurl reads the body straight from it during the transfer.
  Request req_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* slist_ = nullptr;
  // Body bytes received so far; those before off_ have already been handed to the reader.
  std::string buf_;
  size_t off_ = 0;
  // Set when onWrite refused data that libcurl still holds, so the body is not complete even if
  // the buffer is empty.
  bool paused_ = false;
  bool headers_done_ = false;
  bool done_ = false;
  bool closed_ = false;
  CURLcode result_ = CURLE_OK;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::shared_ptr<waker> waker_ = std::make_shared<waker>();
  base::StopFunc stop_;
};

exchange::exchange(std::shared_ptr<const void> owner, CURLSH* share, const std::string& ca_pem,
                   const Request& req)
    : owner_(std::move(owner)), share_(share), ca_pem_(ca_pem), req_(req) {}

base::Error exchange::Start() {
  multi_ = lib().multi_init();
  easy_ = lib().easy_init();
  // This and the later early return leave cleanup to Close, which the destructor runs and which
  // copes with handles that were not made.
  if (!multi_ || !easy_) return base::NewError("curl: out of memory");
  std::string url = req_.url.String();
  lib().easy_setopt(easy_, CURLOPT_URL, url.c_str());
  lib().easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  // Do handles redirects, so that it can check each target and drop credentials. Numbers are
  // passed as long because easy_setopt is variadic and would read a plain int with the wrong
  // width.
  lib().easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
  // Sends the path as written; libcurl would otherwise fold "/a/../b" into "/b".
  lib().easy_setopt(easy_, CURLOPT_PATH_AS_IS, 1L);
  // Keeps libcurl from using signals for time-outs, which do not mix with threads.
  lib().easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  // Without this a proxy's "200" to CONNECT and its blank line would reach onHeader and pass for
  // the end of the real answer's headers.
  lib().easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  lib().easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  lib().easy_setopt(easy_, CURLOPT_SHARE, share_);
  lib().easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &exchange::onHeader);
  lib().easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  lib().easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &exchange::onWrite);
  lib().easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  // Progress is off by default, and onProgress would then not be called to stop a cancelled
  // transfer.
  lib().easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
  lib().easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &exchange::onProgress);
  lib().easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
  if (!ca_pem_.empty()) {
    // CURL_BLOB_COPY makes libcurl take its own copy, so the blob may be a local.
    curl_blob blob{const_cast<char*>(ca_pem_.data()), ca_pem_.size(), CURL_BLOB_COPY};
    lib().easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &blob);
  }
  std::string hostname = req_.url.Hostname();
  if (IsLoopbackLiteral(hostname) || base::EqualFoldASCII(hostname, "localhost")) {
    lib().easy_setopt(easy_, CURLOPT_NOPROXY, "*");  // loopback is never proxied
  }

  const std::string& m = req_.method;
  // A POST, PUT or PATCH without a body is still sent as one of zero length. A body given with
  // another method, HEAD aside, is sent too.
  bool sends_body = req_.body.has_value() || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    lib().easy_setopt(easy_, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    const std::string& b = req_.body ? *req_.body : std::string();
    // The explicit size lets the body hold zero bytes, which would otherwise end it early.
    lib().easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
    // libcurl does not copy these bytes, so they must come from req_ and not from a local.
    lib().easy_setopt(easy_, CURLOPT_POSTFIELDS, req_.body ? req_.body->data() : "");
    // POSTFIELDS makes the request a POST; this changes just the method word, so a PUT travels
    // with the same body handling.
    if (m != "POST") lib().easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    lib().easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    if (m != "GET") lib().easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  for (const auto& f : req_.header.fields()) {
    // "Name;" is how libcurl sends a field with an empty value.
    std::string line = f.value.empty() ? f.name + ";" : f.name + ": " + f.value;
    slist_ = lib().slist_append(slist_, line.c_str());
  }
  if (sends_body && !req_.header.Has("Content-Type")) {
    slist_ = lib().slist_append(slist_, "Content-Type:");  // no form type of libcurl's own
  }
  if (!req_.header.Has("Accept")) slist_ = lib().slist_append(slist_, "Accept:");
  // Stops libcurl from sending "Expect: 100-continue" and holding a larger body back until the
  // server answers.
  slist_ = lib().slist_append(slist_, "Expect:");
  lib().easy_setopt(easy_, CURLOPT_HTTPHEADER, slist_);

  if (req_.ctx.IsDone()) return req_.ctx.Err();
  lib().multi_add_handle(multi_, easy_);
  // No lock is needed yet: the callback that reads this from another thread is registered below.
  waker_->multi = multi_;
  std::shared_ptr<waker> w = waker_;
  // The callback holds the waker and not the exchange, so it touches no freed memory if it runs
  // late. It cuts a poll short; the pump that follows then sees the finished context.
  stop_ = base::AfterFunc(req_.ctx, [w] {
    std::lock_guard<std::mutex> l(w->mu);
    if (w->multi) lib().multi_wakeup(w->multi);
  });
  return {};
}

// libcurl calls this once per header line, line end included. Returning anything but the full size
// would fail the transfer.
size_t exchange::onHeader(char* data, size_t size, size_t n, void* self) {
  auto* x = static_cast<exchange*>(self);
  std::string_view line(data, size * n);
  // A status line starts a new block and discards the fields of the one before. For "HTTP/1.1 100
  // Continue" and then "HTTP/1.1 200 OK", the three characters after the first blank give 100,
  // then 200, and only the second block's fields remain.
  if (line.substr(0, 5) == "HTTP/") {
    size_t sp = line.find(' ');
    x->status =
        sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    x->header = Headers();
  } else if (line == "\r\n" || line == "\n") {
    // The blank line after an interim 1xx answer does not count, so WaitHeaders goes on to the
    // final one.
    if (x->status >= 200) x->headers_done_ = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    x->header.Add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return size * n;
}

size_t exchange::onWrite(char* data, size_t size, size_t n, void* self) {
  auto* x = static_cast<exchange*>(self);
  // The test comes before the append, so the buffer may pass the limit by one chunk: with 1048575
  // bytes unread a chunk of 16384 is still taken, and the next is refused. libcurl keeps a refused
  // chunk and delivers it again after the pause, so nothing is lost.
  if (x->buf_.size() - x->off_ >= kBodyBuffer) {
    x->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  x->buf_.append(data, size * n);
  return size * n;
}

// A non-zero result makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, which finalError turns
// back into the context's error.
int exchange::onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<exchange*>(self)->req_.ctx.IsDone() ? 1 : 0;
}

// Does one round of work and waits at most once. A return without error does not promise headers
// or data, so callers loop and test their own condition.
base::Error exchange::pump(bool want_headers) {
  if (req_.ctx.IsDone()) return req_.ctx.Err();
  if (paused_ && buf_.size() - off_ < kBodyBuffer) {
    // Cleared before the call, since easy_pause may deliver the held data at once and onWrite may
    // then set it again.
    paused_ = false;
    lib().easy_pause(easy_, CURLPAUSE_CONT);
  }
  int running = 0;
  lib().multi_perform(multi_, &running);
  int left = 0;
  while (CURLMsg* msg = lib().multi_info_read(multi_, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
      done_ = true;
      result_ = msg->data.result;
    }
  }
  // Skips the wait when the caller already has what it needs; polling here would delay data that
  // is ready.
  if (done_ || (want_headers ? headers_done_ : buf_.size() > off_)) return {};
  lib().multi_poll(multi_, nullptr, 0, kPollMillis, nullptr);
  return {};
}

base::Error exchange::finalError() {
  // The abort is only the means by which onProgress stops a transfer, so the caller is told the
  // reason: cancelled or out of time.
  if (result_ == CURLE_ABORTED_BY_CALLBACK && req_.ctx.IsDone()) return req_.ctx.Err();
  // libcurl refuses header lines past its 100 KB with its out-of-memory code.
  if (result_ == CURLE_OUT_OF_MEMORY && !headers_done_) return ErrHeaderTooLarge;
  return classify(result_, errbuf_);
}

base::Error exchange::WaitHeaders() {
  // Headers are tested before done_, so a transfer that fails after its header block still
  // succeeds here, and its error comes from Read.
  while (!headers_done_) {
    if (done_) {
      if (result_ != CURLE_OK) return finalError();
      if (!headers_done_) return base::NewError("malformed HTTP response");
    }
    if (auto err = pump(true); err) return err;
  }
  return {};
}

base::Result<size_t> exchange::Read(base::MutableByteView buf) {
  if (buf.empty()) return size_t{0};
  if (closed_) return base::ErrClosed;
  // Buffered bytes are handed out before any error or end of data. The buffer is reset only when
  // fully read, which lets it start from zero without moving bytes.
  while (off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
    if (done_ && !paused_) {
      if (result_ != CURLE_OK) return finalError();
      return base::ErrEOF;
    }
    if (auto err = pump(false); err) return err;
  }
  // Gives what is there, up to the size asked for, and does not wait to fill buf.
  size_t n = std::min(buf.size(), buf_.size() - off_);
  std::memcpy(buf.data(), buf_.data() + off_, n);
  off_ += n;
  return n;
}

base::Error exchange::Close() {
  if (closed_) return {};
  closed_ = true;
  {
    // Once this lock is released, a late callback finds a null handle and does nothing; one
    // already inside has finished its wake-up. Hence it must come before multi_cleanup.
    std::lock_guard<std::mutex> l(waker_->mu);
    waker_->multi = nullptr;
  }
  if (stop_) stop_();
  // The order matters: the easy handle leaves the multi handle before either is freed, and the
  // header list, which libcurl does not copy, goes after the easy handle that uses it.
  if (multi_ && easy_) lib().multi_remove_handle(multi_, easy_);
  if (easy_) lib().easy_cleanup(easy_);
  if (multi_) lib().multi_cleanup(multi_);
  if (slist_) lib().slist_free_all(slist_);
  easy_ = nullptr;
  multi_ = nullptr;
  slist_ = nullptr;
  buf_.clear();
  // Comes last among the releases, as it may destroy the transport and with it the share handle
  // that easy_cleanup still needs.
  owner_.reset();
  return {};
}

// Must be owned by a shared_ptr, because RoundTrip calls shared_from_this; NewCurlTransport sees
// to that.
class curlTransport final : public Transport, public std::enable_shared_from_this<curlTransport> {
 public:
  explicit curlTransport(TLSOptions tls) : tls_(std::move(tls)) {
    // A failed load does not throw: the reason stays in unusable_ and every RoundTrip reports it.
    if (!loadCurl(&unusable_)) return;
    share_ = lib().share_init();
    lib().share_setopt(share_, CURLSHOPT_LOCKFUNC, &curlTransport::lock);
    lib().share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &curlTransport::unlock);
    lib().share_setopt(share_, CURLSHOPT_USERDATA, this);
    // Each exchange has a multi handle of its own, so without the share, looked-up names, TLS
    // sessions and open connections would end with it.
    lib().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    lib().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    lib().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~curlTransport() override {
    if (share_) lib().share_cleanup(share_);
  }

  base::Result<Response> RoundTrip(const Request& req) override {
    if (!unusable_.empty()) return base::NewError("HTTP client unavailable: " + unusable_);
    auto x = std::make_unique<exchange>(shared_from_this(), share_, tls_.ca_pem, req);
    // On either early return x is destroyed, and its destructor ends the transfer.
    if (auto err = x->Start(); err) return err;
    if (auto err = x->WaitHeaders(); err) return err;
    Response resp;
    resp.status = x->status;
    resp.header = x->header;
    resp.url = req.url;
    resp.body = std::move(x);
    return resp;
  }

 private:
  // libcurl names the kind of data it wants guarded, and each kind has its own mutex. The access
  // argument is ignored, so readers exclude one another too.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<curlTransport*>(self)->locks_[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<curlTransport*>(self)->locks_[data].unlock();
  }

  TLSOptions tls_;
  std::string unusable_;  // why libcurl could not be opened
  CURLSH* share_ = nullptr;
  std::mutex locks_[CURL_LOCK_DATA_LAST];
};

// A body that ends the exchange's time-out context when closed and reports the time-out as
// the client's own.
class timedBody final : public Body {
 public:
  timedBody(std::unique_ptr<Body> inner, base::CancelFunc cancel, base::Context parent,
            std::string method, std::string url)
      : inner_(std::move(inner)),
        cancel_(std::move(cancel)),
        parent_(std::move(parent)),
        method_(std::move(method)),
        url_(std::move(url)) {}
  ~timedBody() override { (void)Close(); }
  base::Result<size_t> Read(base::MutableByteView buf) override {
    // A time-out or cancellation while the parent is still live can only come from the client's
    // own context, so it becomes ErrClientTimeout. If the parent is done, its error passes
    // unchanged.
    auto r = inner_->Read(buf);
    if (r.err && !base::Is(r.err, base::ErrEOF) &&
        (base::Is(r.err, base::ErrDeadlineExceeded) || base::Is(r.err, base::ErrCanceled)) &&
        !parent_.IsDone()) {
      r.err = base::WrapAs(ErrClientTimeout,
                           "Client.Timeout exceeded while reading the answer: it stopped "
                           "arriving before it was complete");
    }
    return r;
  }
  base::Error Close() override {
    auto err = inner_->Close();
    // Cleared after use, so closing by hand and again from the destructor cancels once.
    if (cancel_) {
      cancel_();
      cancel_ = nullptr;
    }
    return err;
  }

 private:
  std::unique_ptr<Body> inner_;
  base::CancelFunc cancel_;
  base::Context parent_;
  std::string method_, url_;
};

// For "api.example.com" (15) under "example.com" (11), the character at 15 - 11 - 1 = 3 is a dot
// and the rest matches. "badexample.com" has a "d" at index 2 and fails. The size test keeps that
// index from wrapping below zero.
bool isDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (base::EqualFoldASCII(sub, parent)) return true;
  if (sub.size() <= parent.size()) return false;
  return sub[sub.size() - parent.size() - 1] == '.' &&
         base::EqualFoldASCII(sub.substr(sub.size() - parent.size()), parent);
}

// Makes a port left out equal to the default one written out. A redirect from http to https on
// default ports compares 80 with 443 and so counts as another port.
std::string canonicalPort(const URL& u) {
  if (!u.port.empty()) return u.port;
  return u.scheme == "https" ? "443" : "80";
}

}  // namespace

namespace internal {
// Stores the pointer, not a copy, so the string must live until the library is loaded; after that
// first load a call changes nothing.
void UseCurlLibrary(const char* library) { curlLibrary = library; }
}  // namespace internal

std::shared_ptr<Transport> NewCurlTransport(TLSOptions tls) {
  return std::make_shared<curlTransport>(std::move(tls));
}

std::shared_ptr<Transport> DefaultTransport() {
  static std::shared_ptr<Transport> t = NewCurlTransport();
  return t;
}

std::string RequestError::Text() const { return op_ + " \"" + url_ + "\": " + cause_.Message(); }

// Writes the method as a word, so "POST" to some URL reads: Post "url": cause.
base::Error NewRequestError(std::string_view method, std::string url, base::Error cause) {
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) {
    op += static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(method[i]))
                                   : std::tolower(static_cast<unsigned char>(method[i])));
  }
  return base::Error(
      std::make_shared<RequestError>(std::move(op), std::move(url), std::move(cause)));
}

Transport& HTTPClient::transport_or_default() const {
  if (transport) return *transport;
  static std::shared_ptr<Transport> d = DefaultTransport();
  return *d;
}

// One time-out covers all hops and the reading of the body, since the context is made once, before
// the loop.
base::Result<Response> HTTPClient::Do(Request req) const {
  base::Context parent = req.ctx;
  auto [ctx, cancel] = timeout > base::Duration::zero() ? base::WithTimeout(parent, timeout)
                                                        : base::WithCancel(parent);
  req.ctx = ctx;
  Transport& t = transport_or_default();
  // Ends the context and settles which cause to report. The client's own time-out is named as
  // such, while a finished parent outranks whatever error the transport gave.
  auto fail = [&](base::Error cause) -> base::Error {
    cancel();
    if ((base::Is(cause, base::ErrDeadlineExceeded) || base::Is(cause, base::ErrCanceled)) &&
        !parent.IsDone() && ctx.IsDone()) {
      cause = ErrClientTimeout;
    } else if (parent.IsDone() && !base::Is(cause, parent.Err())) {
      cause = parent.Err();
    }
    return NewRequestError(req.method, req.url.String(), cause);
  };
  for (int hops = 0;; ++hops) {
    // Tested on every hop, so a redirect cannot lead a secure_only client to a URL that
    // SecureEnough rejects.
    if (secure_only && !SecureEnough(req.url)) {
      cancel();
      return ErrSecureConnection;
    }
    if (req.url.scheme != "http" && req.url.scheme != "https") {
      return fail(base::NewError("unsupported protocol scheme \"" + req.url.scheme + "\""));
    }
    if (req.url.host.empty()) return fail(base::NewError("no Host in request URL"));
    if (parent.IsDone()) return fail(parent.Err());
    auto [resp, err] = t.RoundTrip(req);
    if (err) return fail(err);
    int s = resp.status;
    bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    std::string location = resp.header.Get("Location");
    // A redirect that is not to be followed, or has no Location, is returned as an ordinary
    // answer.
    if (redirects == Redirects::kNever || !redirect || location.empty()) {
      // The context must outlive this function for the body to be read, so cancel passes to the
      // body, which calls it on Close.
      resp.body = std::make_unique<timedBody>(std::move(resp.body), cancel, parent, req.method,
                                              req.url.String());
      return std::move(resp);
    }
    // Ten redirects are followed: hops is 0 for the first request and 10 for the eleventh, whose
    // redirect is refused.
    if (hops >= kMaxRedirects) {
      (void)resp.body->Close();
      return fail(ErrTooManyRedirects);
    }
    auto [next, perr] = ResolveReference(req.url, location);
    if (perr) {
      (void)resp.body->Close();
      return fail(base::Wrap(perr, "failed to parse Location header"));
    }
    (void)ReadUpTo(*resp.body, kRedirectDrain);
    (void)resp.body->Close();
    // These three turn a POST into a GET without a body, so the fields that described the body go
    // too. 307 and 308 repeat the method and body unchanged.
    if (s == 301 || s == 302 || s == 303) {
      if (req.method != "GET" && req.method != "HEAD") {
        req.method = "GET";
        req.body.reset();
        req.header.Del("Content-Type");
        req.header.Del("Content-Length");
      }
    }
    // Credentials go only to the same host or one of its subdomains, on the same port.
    URL from = req.url;
    // The comparison is with the previous hop. Fields deleted here are gone from req, so a later
    // redirect back to the first host does not bring them back.
    if (!isDomainOrSubdomain(next.Hostname(), from.Hostname()) ||
        canonicalPort(next) != canonicalPort(from)) {
      req.header.Del("Authorization");
      req.header.Del("Cookie");
      req.header.Del("Www-Authenticate");
    }
    next.fragment.clear();
    req.url = next;
  }
}

base::Result<std::string> ReadUpTo(Body& body, size_t limit) {
  std::string out;
  char tmp[16384];
  while (out.size() < limit) {
    // With a limit of 20000 the first read asks for 16384 bytes; if it is filled, the next asks
    // for 3616.
    size_t want = std::min(sizeof(tmp), limit - out.size());
    auto [n, err] = body.Read(base::MutableByteView(reinterpret_cast<uint8_t*>(tmp), want));
    // Appended before the error is looked at, so bytes that come with an error or the end are
    // kept.
    out.append(tmp, n);
    if (err) {
      if (base::Is(err, base::ErrEOF)) break;
      return {std::move(out), err};
    }
  }
  return out;
}

base::Result<std::string> ReadRest(Body& body) { return ReadUpTo(body, SIZE_MAX); }

CappedBody ReadCapped(Body& body, size_t limit) {
  CappedBody c;
  // The extra byte tells a full body from an oversized one: with a limit of 10, ten bytes are
  // accepted, while an eleventh sets tooLarge and drops the data.
  auto [data, err] = ReadUpTo(body, limit + 1);  // a read failure keeps what arrived
  c.data = std::move(data);
  c.err = err;
  if (c.data.size() > limit) {
    c.data = std::string();
    c.tooLarge = true;
    c.err = {};
  }
  return c;
}

// Checks only that the URL parses; scheme and host are checked by Do. A failure has the same form
// as one from Do and quotes the URL as given.
base::Result<Request> NewRequest(const base::Context& ctx, std::string method, std::string_view url,
                                 std::optional<std::string> body) {
  auto [u, err] = ParseURL(url);
  if (err) return NewRequestError(method, std::string(url), err);
  Request r;
  r.method = std::move(method);
  r.url = std::move(u);
  r.body = std::move(body);
  r.ctx = ctx;
  return r;
}

}  // namespace api
