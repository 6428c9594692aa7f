// The X11 clipboard: the CLIPBOARD selection, owned and read by one thread with its own
// connection and a hidden window.
//
// - The thread counts every change of the selection's owner that XFixes reports (the change
//   counter), serves the content while this clipboard owns the selection (TARGETS, TIMESTAMP,
//   the text targets or image/png; INCR in chunks for content larger than one chunk) and runs
//   the callers' reads and writes one at a time.
// - A read asks the owner for its TARGETS first. The secret mark (x-kde-passwordManagerHint
//   saying "secret") is read alone, and the content only when the mark is absent; file lists
//   are not read at all. Text comes as UTF8_STRING or text/plain;charset=utf-8, images as
//   image/png, either whole or by INCR; each step has one second, and content over kClipMax
//   bytes is given up.
// - While waiting for an owner's answer the thread keeps serving its own selection, so two
//   clipboards of one process can read each other.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <thread>

#include "platform/clipboard.h"
#include "platform/linux/x11_link.h"

namespace platform {
namespace {

using clk = std::chrono::steady_clock;

constexpr auto kStepWait = std::chrono::seconds(1);  // per answer of another owner
constexpr auto kJobWait = std::chrono::seconds(5);   // a caller's wait for one job
constexpr size_t kChunk = 262144;                    // INCR chunks, and larger replies
constexpr std::string_view kSecretWord = "secret";

const uint8_t kPNGSignature[4] = {0x89, 'P', 'N', 'G'};

template <class T>
struct freeing {
  void operator()(T* p) const { free(p); }
};
template <class T>
using owned = std::unique_ptr<T, freeing<T>>;

class x11Clipboard final : public Clipboard {
 public:
  explicit x11Clipboard(std::string display) : name_(std::move(display)) {}
  ~x11Clipboard() override {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    if (wakeFd_ >= 0) close(wakeFd_);
  }

  bool open() {
    if (!link_.Connect(name_)) return false;
    c_ = link_.conn();
    auto* xf = xcb_get_extension_data(c_, &xcb_xfixes_id);
    if (!xf || !xf->present) return false;
    xfixesEvent_ = xf->first_event;
    free(xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 5, 0), nullptr));
    const char* names[] = {"CLIPBOARD",
                           "TARGETS",
                           "TIMESTAMP",
                           "MULTIPLE",
                           "INCR",
                           "ATOM",
                           "INTEGER",
                           "UTF8_STRING",
                           "text/plain;charset=utf-8",
                           "image/png",
                           "x-kde-passwordManagerHint",
                           "text/uri-list",
                           "x-special/gnome-copied-files",
                           "VZ_CLIPBOARD_0",
                           "VZ_CLIPBOARD_1",
                           "VZ_CLIPBOARD_2",
                           "VZ_CLIPBOARD_3"};
    xcb_atom_t* out[] = {&clipboard_,  &targets_,  &timestamp_, &multiple_, &incr_,    &atom_,
                         &integer_,    &utf8_,     &textPlain_, &png_,      &secret_,  &uriList_,
                         &gnomeFiles_, &props_[0], &props_[1],  &props_[2], &props_[3]};
    xcb_intern_atom_cookie_t ck[std::size(names)];
    for (size_t i = 0; i < std::size(names); i++)
      ck[i] = xcb_intern_atom(c_, 0, uint16_t(strlen(names[i])), names[i]);
    for (size_t i = 0; i < std::size(names); i++) {
      owned<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c_, ck[i], nullptr));
      if (!r) return false;
      *out[i] = r->atom;
    }
    win_ = xcb_generate_id(c_);
    uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, win_, link_.root(), -1, -1, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    xcb_xfixes_select_selection_input(c_, win_, clipboard_,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    uint32_t maxReq = xcb_get_maximum_request_length(c_);
    chunk_ = std::min<size_t>(kChunk, size_t(maxReq) * 4 / 2);
    xcb_flush(c_);
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0 || !link_.Alive()) return false;
    thread_ = std::thread([this] { run(); });
    return true;
  }

  std::pair<Clip, bool> Read() override {
    std::pair<Clip, bool> out{Clip{}, false};
    if (!runJob([&] { out = readNow(); })) return {Clip{}, false};
    return out;
  }

  int64_t Stamp() override { return stamp_.load(); }

  base::Error Write(const Clip& clip) override {
    if (clip.empty()) return {};
    Clip c;
    if (!clip.PNG.empty()) {
      c.PNG = clip.PNG;
    } else {
      if (!ValidUTF8(clip.Text)) return ErrClipboardRefused;
      c.Text = clip.Text;
    }
    bool ok = false;
    if (!runJob([&] { ok = writeNow(std::move(c)); })) return ErrClipboardRefused;
    return ok ? base::Error() : ErrClipboardRefused;
  }

 private:
  struct job {
    std::function<void()> work;
    bool done = false;
  };

  // An INCR transfer to one requestor.
  struct sending {
    xcb_window_t requestor;
    xcb_atom_t property, target;
    std::shared_ptr<const std::vector<uint8_t>> data;
    size_t offset = 0;
    bool finished = false;  // the zero-length end was written
    clk::time_point touched;
  };

  // Runs work on the clipboard thread and waits for it; false when the thread is gone or did
  // not get to it in time.
  bool runJob(std::function<void()> work) {
    auto j = std::make_shared<job>();
    j->work = std::move(work);
    std::unique_lock<std::mutex> l(mu_);
    if (stop_ || dead_) return false;
    jobs_.push_back(j);
    l.unlock();
    wake();
    l.lock();
    if (!cv_.wait_for(l, kJobWait, [&] { return j->done || dead_; })) {
      // Too late: the work must not run after the caller's data is gone.
      for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
        if (*it == j) {
          jobs_.erase(it);
          return false;
        }
      }
      cv_.wait(l, [&] { return j->done || dead_; });
    }
    return j->done;
  }

  void wake() {
    if (wakeFd_ < 0) return;
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
  }

  void run() {
    for (;;) {
      std::shared_ptr<job> j;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (stop_) break;
        if (!jobs_.empty()) {
          j = jobs_.front();
          jobs_.pop_front();
        }
      }
      if (j) {
        j->work();
        std::lock_guard<std::mutex> l(mu_);
        j->done = true;
        cv_.notify_all();
        continue;
      }
      (void)pump(clk::now() + std::chrono::milliseconds(500), nullptr);
      if (!link_.Alive()) break;
    }
    std::lock_guard<std::mutex> l(mu_);
    dead_ = true;
    cv_.notify_all();
  }

  // Handles events until want (when given) takes one: true. False at the deadline, when the
  // link is gone, or (without want) as soon as a job or the end is asked for.
  bool pump(clk::time_point until, const std::function<bool(xcb_generic_event_t*)>& want) {
    for (;;) {
      while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
        owned<xcb_generic_event_t> ev(e);
        if (want && want(e)) return true;
        handle(e);
      }
      if (!link_.Alive()) return false;
      dropStaleSends();
      if (!want) {
        std::lock_guard<std::mutex> l(mu_);
        if (stop_ || !jobs_.empty()) return false;
      }
      auto now = clk::now();
      if (now >= until) return false;
      int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) + 1;
      pollfd fds[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      if (poll(fds, want ? 1 : 2, ms) > 0 && (fds[1].revents & POLLIN)) {
        uint64_t n;
        (void)!read(wakeFd_, &n, sizeof n);
      }
    }
  }

  void handle(xcb_generic_event_t* e) {
    uint8_t type = e->response_type & 0x7f;
    if (type == xfixesEvent_ + XCB_XFIXES_SELECTION_NOTIFY) {
      auto* n = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(e);
      if (n->selection != clipboard_) return;
      stamp_++;
      if (n->owner == win_) {
        ownTime_ = n->selection_timestamp;
      } else {
        owning_ = false;
      }
      return;
    }
    switch (type) {
      case XCB_SELECTION_CLEAR:
        if (reinterpret_cast<xcb_selection_clear_event_t*>(e)->selection == clipboard_)
          owning_ = false;
        break;
      case XCB_SELECTION_REQUEST:
        serve(reinterpret_cast<xcb_selection_request_event_t*>(e));
        break;
      case XCB_PROPERTY_NOTIFY:
        continueSend(reinterpret_cast<xcb_property_notify_event_t*>(e));
        break;
      default:
        break;
    }
  }

  // ---- Owner side ----

  std::vector<xcb_atom_t> ownTargets() const {
    std::vector<xcb_atom_t> t = {targets_, timestamp_};
    if (!own_->PNG.empty()) {
      t.push_back(png_);
    } else {
      t.push_back(utf8_);
      t.push_back(textPlain_);
    }
    return t;
  }

  void notify(const xcb_selection_request_event_t* r, xcb_atom_t property) {
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = r->time;
    n.requestor = r->requestor;
    n.selection = r->selection;
    n.target = r->target;
    n.property = property;
    xcb_send_event(c_, 0, r->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<char*>(&n));
    xcb_flush(c_);
  }

  void serve(const xcb_selection_request_event_t* r) {
    xcb_atom_t property = r->property == XCB_NONE ? r->target : r->property;
    if (r->selection != clipboard_ || !owning_ || !own_ || r->owner != win_) {
      notify(r, XCB_NONE);
      return;
    }
    if (r->target == targets_) {
      auto t = ownTargets();
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r->requestor, property, atom_, 32,
                          uint32_t(t.size()), t.data());
      notify(r, property);
      return;
    }
    if (r->target == timestamp_) {
      uint32_t t = ownTime_;
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r->requestor, property, integer_, 32, 1, &t);
      notify(r, property);
      return;
    }
    std::shared_ptr<const std::vector<uint8_t>> data;
    if (!own_->PNG.empty() && r->target == png_) {
      data = ownBytes_;
    } else if (own_->PNG.empty() && (r->target == utf8_ || r->target == textPlain_)) {
      data = ownBytes_;
    }
    if (!data) {
      notify(r, XCB_NONE);
      return;
    }
    if (data->size() <= chunk_) {
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r->requestor, property, r->target, 8,
                          uint32_t(data->size()), data->data());
      notify(r, property);
      return;
    }
    // INCR: the size first, then a chunk after each deletion of the property.
    uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c_, r->requestor, XCB_CW_EVENT_MASK, &mask);
    uint32_t size = uint32_t(data->size());
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r->requestor, property, incr_, 32, 1, &size);
    sends_.push_back(sending{r->requestor, property, r->target, data, 0, false, clk::now()});
    notify(r, property);
  }

  void continueSend(const xcb_property_notify_event_t* p) {
    if (p->state != XCB_PROPERTY_DELETE) return;
    for (auto it = sends_.begin(); it != sends_.end(); ++it) {
      if (it->requestor != p->window || it->property != p->atom) continue;
      if (it->finished) {
        sends_.erase(it);
        return;
      }
      size_t n = std::min(chunk_, it->data->size() - it->offset);
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, it->requestor, it->property, it->target, 8,
                          uint32_t(n), it->data->data() + it->offset);
      it->offset += n;
      it->finished = n == 0;
      it->touched = clk::now();
      xcb_flush(c_);
      if (it->finished) sends_.erase(it);
      return;
    }
  }

  void dropStaleSends() {
    auto now = clk::now();
    sends_.remove_if([&](const sending& s) { return now - s.touched > std::chrono::seconds(10); });
  }

  bool writeNow(Clip c) {
    own_ = std::make_shared<Clip>(std::move(c));
    const auto& bytes =
        own_->PNG.empty() ? std::vector<uint8_t>(own_->Text.begin(), own_->Text.end()) : own_->PNG;
    ownBytes_ = std::make_shared<const std::vector<uint8_t>>(bytes);
    int64_t before = stamp_.load();
    xcb_set_selection_owner(c_, win_, clipboard_, XCB_CURRENT_TIME);
    owned<xcb_get_selection_owner_reply_t> r(
        xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, clipboard_), nullptr));
    if (!r || r->owner != win_) return false;
    owning_ = true;
    // The change is counted before the write returns, so a caller that reads the counter
    // right after sees its own write in it.
    (void)pump(clk::now() + kStepWait, [&](xcb_generic_event_t* e) {
      handle(e);
      return stamp_.load() != before;
    });
    return owning_;
  }

  // ---- Reader side ----

  // Asks the owner for target; the property's bytes, or false (no answer, refused, too large).
  bool convert(xcb_atom_t target, std::vector<uint8_t>* out, xcb_atom_t* type = nullptr) {
    prop_ = props_[nextProp_++ % std::size(props_)];
    xcb_delete_property(c_, win_, prop_);
    xcb_convert_selection(c_, win_, clipboard_, target, prop_, XCB_CURRENT_TIME);
    xcb_flush(c_);
    xcb_atom_t got = XCB_NONE;
    bool answered = false;
    pump(clk::now() + kStepWait, [&](xcb_generic_event_t* e) {
      if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
      auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e);
      if (n->requestor != win_ || n->selection != clipboard_ || n->target != target ||
          (n->property != prop_ && n->property != XCB_NONE))
        return false;
      got = n->property;
      answered = true;
      return true;
    });
    if (!answered || got == XCB_NONE) return false;
    xcb_atom_t kind = XCB_NONE;
    if (!take(out, &kind, true)) return false;
    if (kind == incr_) return takeIncr(out, type);
    if (type) *type = kind;
    return true;
  }

  // Reads and deletes our property; false when it is missing or larger than kClipMax.
  bool take(std::vector<uint8_t>* out, xcb_atom_t* type, bool first) {
    out->clear();
    uint32_t offset = 0;
    for (;;) {
      owned<xcb_get_property_reply_t> r(
          xcb_get_property_reply(c_,
                                 xcb_get_property(c_, 0, win_, prop_, XCB_GET_PROPERTY_TYPE_ANY,
                                                  offset, uint32_t(chunk_ / 4)),
                                 nullptr));
      if (!r) return false;
      if (first && r->type == XCB_NONE) return false;
      *type = r->type;
      int len = xcb_get_property_value_length(r.get());
      auto* v = static_cast<const uint8_t*>(xcb_get_property_value(r.get()));
      if (out->size() + size_t(len) > kClipMax + 1) return false;
      out->insert(out->end(), v, v + len);
      offset += uint32_t(len / 4);
      if (r->bytes_after == 0) break;
      if (out->size() + r->bytes_after > kClipMax + 1) {
        xcb_delete_property(c_, win_, prop_);
        return false;
      }
    }
    xcb_delete_property(c_, win_, prop_);
    xcb_flush(c_);
    return true;
  }

  bool takeIncr(std::vector<uint8_t>* out, xcb_atom_t* type) {
    std::vector<uint8_t> all, piece;
    for (;;) {
      bool fresh = false;
      pump(clk::now() + kStepWait, [&](xcb_generic_event_t* e) {
        if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
        if (p->window != win_ || p->atom != prop_ || p->state != XCB_PROPERTY_NEW_VALUE)
          return false;
        fresh = true;
        return true;
      });
      if (!fresh) return false;
      xcb_atom_t kind = XCB_NONE;
      if (!take(&piece, &kind, false)) return false;
      if (piece.empty()) break;
      if (all.size() + piece.size() > kClipMax) return false;  // given up; the owner times out
      all.insert(all.end(), piece.begin(), piece.end());
      if (type) *type = kind;
    }
    *out = std::move(all);
    return true;
  }

  std::pair<Clip, bool> readNow() {
    owned<xcb_get_selection_owner_reply_t> o(
        xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, clipboard_), nullptr));
    if (!o || o->owner == XCB_NONE) return {Clip{}, false};
    if (o->owner == win_ && own_) return {*own_, true};
    std::vector<uint8_t> raw;
    if (!convert(targets_, &raw)) return {Clip{}, false};
    std::vector<xcb_atom_t> offered(raw.size() / 4);
    std::memcpy(offered.data(), raw.data(), offered.size() * 4);
    auto has = [&](xcb_atom_t a) {
      return std::find(offered.begin(), offered.end(), a) != offered.end();
    };
    if (has(uriList_) || has(gnomeFiles_)) return {Clip{}, false};  // files are not shared
    if (has(secret_)) {
      std::vector<uint8_t> mark;
      if (!convert(secret_, &mark)) return {Clip{}, false};  // unknown: treated as secret
      if (std::string_view(reinterpret_cast<const char*>(mark.data()), mark.size()) == kSecretWord)
        return {Clip{}, false};
    }
    std::vector<uint8_t> data;
    for (xcb_atom_t t : {utf8_, textPlain_}) {
      if (!has(t)) continue;
      if (!convert(t, &data) || data.empty() || data.size() > kClipMax) return {Clip{}, false};
      Clip c;
      c.Text.assign(data.begin(), data.end());
      return {std::move(c), true};
    }
    if (has(png_)) {
      if (!convert(png_, &data) || data.size() < 4 || data.size() > kClipMax ||
          std::memcmp(data.data(), kPNGSignature, 4) != 0)
        return {Clip{}, false};
      Clip c;
      c.PNG = std::move(data);
      return {std::move(c), true};
    }
    return {Clip{}, false};
  }

  std::string name_;
  X11Link link_;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t win_ = 0;
  uint8_t xfixesEvent_ = 0;
  xcb_atom_t clipboard_ = 0, targets_ = 0, timestamp_ = 0, multiple_ = 0, incr_ = 0, atom_ = 0,
             integer_ = 0, utf8_ = 0, textPlain_ = 0, png_ = 0, secret_ = 0, uriList_ = 0,
             gnomeFiles_ = 0, prop_ = 0;
  // Each conversion uses the next of these properties, so what an abandoned transfer still
  // writes never meets the next one.
  xcb_atom_t props_[4] = {};
  size_t nextProp_ = 0;
  size_t chunk_ = kChunk;
  int wakeFd_ = -1;

  // Thread-owned.
  bool owning_ = false;
  std::shared_ptr<Clip> own_;
  std::shared_ptr<const std::vector<uint8_t>> ownBytes_;
  uint32_t ownTime_ = 0;
  std::list<sending> sends_;

  std::atomic<int64_t> stamp_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<job>> jobs_;
  bool stop_ = false, dead_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Clipboard> NewX11Clipboard(const std::string& display) {
  auto c = std::make_unique<x11Clipboard>(display);
  if (!c->open()) return nullptr;
  return c;
}

}  // namespace platform
