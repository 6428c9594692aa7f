#include "platform/linux/wayland_clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/mutter_session.h"
#include "platform/linux/portal_session.h"
#include "platform/linux/x11_link.h"

namespace platform {
namespace {

using clk = std::chrono::steady_clock;

constexpr auto kReadWait = std::chrono::seconds(2);  // for one type's content
constexpr auto kPollEvery = std::chrono::milliseconds(10);
constexpr const char* kUtf8Text = "text/plain;charset=utf-8";
constexpr const char* kPNG = "image/png";
constexpr const char* kSecretMark = "x-kde-passwordManagerHint";

const uint8_t kPNGSignature[4] = {0x89, 'P', 'N', 'G'};

// Reads a descriptor to its end, at most limit + 1 bytes, within the time; closes it.
bool readAll(int fd, size_t limit, std::string* out) {
  if (fd < 0) return false;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto until = clk::now() + kReadWait;
  char buf[65536];
  bool ok = false;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out->append(buf, size_t(n));
      if (out->size() > limit) break;
      continue;
    }
    if (n == 0) {
      ok = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clk::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, int(left));
  }
  close(fd);
  return ok;
}

// Writes all bytes to a descriptor as the reader takes them, giving up when it takes nothing
// for the time; closes it.
bool writeAll(int fd, const uint8_t* data, size_t size) {
  if (fd < 0) return false;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) break;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, int(std::chrono::milliseconds(kReadWait).count())) <= 0) break;
  }
  close(fd);
  return done == size;
}

// The clipboard's state; the session's events reach it while it lives (the session may be
// polled by the capture and the poster too, and outlive it).
class clipCore : public std::enable_shared_from_this<clipCore> {
 public:
  explicit clipCore(std::shared_ptr<WaylandSession> s) : session_(std::move(s)) {}
  ~clipCore() {
    stop_ = true;
    // The last reference may go on the polling thread itself, at the end of an event.
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else if (thread_.joinable())
      thread_.join();
    session_->DisableClipboard();
  }

  bool start() {
    std::weak_ptr<clipCore> me = weak_from_this();
    session_->OnClipboard(WaylandSession::ClipboardEvents{
        [me](const std::vector<std::string>& types, bool ours) {
          if (auto c = me.lock()) c->owner(types, ours);
        },
        [me](const std::string& type, uint32_t serial) {
          if (auto c = me.lock()) c->transfer(type, serial);
        }});
    if (!session_->EnableClipboard()) return false;
    // The compositor's signals are taken on this thread (and by whoever else polls the
    // session); a program that pastes waits for the answer to its transfer.
    thread_ = std::thread([this] {
      while (!stop_) {
        session_->Poll();
        std::this_thread::sleep_for(kPollEvery);
      }
    });
    return true;
  }

  std::pair<Clip, bool> Read() {
    std::vector<std::string> types;
    {
      std::lock_guard l(mu_);
      if (ours_) return {own_, !own_.empty()};
      types = types_;
    }
    auto has = [&](const char* t) { return std::find(types.begin(), types.end(), t) != types.end(); };
    if (types.empty() || has("text/uri-list") || has("x-special/gnome-copied-files"))
      return {Clip{}, false};
    if (has(kSecretMark)) {
      std::string mark;
      if (!readAll(session_->SelectionRead(kSecretMark), 64, &mark)) return {Clip{}, false};
      if (mark == "secret") return {Clip{}, false};
    }
    for (const char* t : {kUtf8Text, "UTF8_STRING", "text/plain"}) {
      if (!has(t)) continue;
      std::string text;
      if (!readAll(session_->SelectionRead(t), kClipMax, &text) || text.empty() ||
          text.size() > kClipMax || !ValidUTF8(text))
        return {Clip{}, false};
      return {Clip{text, {}}, true};
    }
    if (has(kPNG)) {
      std::string png;
      if (!readAll(session_->SelectionRead(kPNG), kClipMax, &png) || png.size() < 4 ||
          png.size() > kClipMax || std::memcmp(png.data(), kPNGSignature, 4) != 0)
        return {Clip{}, false};
      return {Clip{{}, std::vector<uint8_t>(png.begin(), png.end())}, true};
    }
    return {Clip{}, false};
  }

  int64_t Stamp() {
    std::lock_guard l(mu_);
    return stamp_;
  }

  base::Error Write(const Clip& clip) {
    if (clip.empty()) return {};
    if (clip.PNG.empty() && !ValidUTF8(clip.Text)) return ErrClipboardRefused;
    std::vector<std::string> types =
        clip.PNG.empty() ? std::vector<std::string>{kUtf8Text, "UTF8_STRING", "text/plain"}
                         : std::vector<std::string>{kPNG};
    {
      std::lock_guard l(mu_);
      own_ = clip.PNG.empty() ? Clip{clip.Text, {}} : Clip{{}, clip.PNG};
      ours_ = true;
      types_ = types;
      stamp_++;
      awaitOwn_ = true;  // the owner change this brings is counted here already
    }
    if (!session_->SetSelection(types)) {
      std::lock_guard l(mu_);
      ours_ = false;
      own_ = {};
      return ErrClipboardRefused;
    }
    return {};
  }

 private:
  void owner(const std::vector<std::string>& types, bool ours) {
    std::lock_guard l(mu_);
    if (ours && awaitOwn_) {
      awaitOwn_ = false;
      return;
    }
    ours_ = ours;
    if (!ours) {
      own_ = {};
      awaitOwn_ = false;
    }
    types_ = types;
    stamp_++;
  }

  void transfer(const std::string& type, uint32_t serial) {
    Clip c;
    {
      std::lock_guard l(mu_);
      c = own_;
    }
    bool png = type == kPNG;
    bool text = type == kUtf8Text || type == "UTF8_STRING" || type == "text/plain";
    if ((png && c.PNG.empty()) || (text && c.Text.empty()) || (!png && !text)) {
      session_->SelectionWriteDone(serial, false);
      return;
    }
    int fd = session_->SelectionWrite(serial);
    bool ok = png ? writeAll(fd, c.PNG.data(), c.PNG.size())
                  : writeAll(fd, reinterpret_cast<const uint8_t*>(c.Text.data()), c.Text.size());
    session_->SelectionWriteDone(serial, ok);
  }

  std::shared_ptr<WaylandSession> session_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;  // guards the fields below
  std::vector<std::string> types_;  // what the current owner offers
  bool ours_ = false, awaitOwn_ = false;
  Clip own_;  // this clipboard's content while it owns the clipboard
  int64_t stamp_ = 0;
};

class waylandClipboard final : public Clipboard {
 public:
  explicit waylandClipboard(std::shared_ptr<clipCore> c) : core_(std::move(c)) {}
  std::pair<Clip, bool> Read() override { return core_->Read(); }
  int64_t Stamp() override { return core_->Stamp(); }
  base::Error Write(const Clip& clip) override { return core_->Write(clip); }

 private:
  std::shared_ptr<clipCore> core_;
};

}  // namespace

std::unique_ptr<Clipboard> NewWaylandClipboard(std::shared_ptr<WaylandSession> session) {
  if (!session) return nullptr;
  auto c = std::make_shared<clipCore>(std::move(session));
  if (!c->start()) {
    BackendLog("wayland: the session offers no clipboard");
    return nullptr;
  }
  return std::make_unique<waylandClipboard>(std::move(c));
}

std::unique_ptr<Clipboard> NewWaylandClipboard() {
  std::string why;
  std::shared_ptr<WaylandSession> s;
  if (PortalAnswers()) {
    // The portal's session is not started for the clipboard alone while its dialog would
    // show: the live one, or one the kept grant starts without asking.
    s = WaylandSession::Live();
    if (!s && CurrentPortalGrant().Screen()) s = WaylandSession::Shared("", &why);
  } else {
    s = WaylandSession::Shared("", &why);
  }
  if (!s) {
    BackendLog("wayland: no remote-desktop session for the clipboard" +
               (why.empty() ? std::string() : ": " + why));
    return nullptr;
  }
  return NewWaylandClipboard(std::move(s));
}

}  // namespace platform
