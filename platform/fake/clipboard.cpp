/*
 * Keeps one clip in memory under a mutex, with marks and counters for the tests. Write checks what
 * it is given, but Copy stores content unchecked, so Read makes its own checks. Both advance the
 * stamp when they store something.
 */
#include "platform/clipboard.h"
#include "platform/fake/clipboard.h"

namespace platform {

std::pair<Clip, bool> FakeClipboard::Read() {
  std::lock_guard<std::mutex> l(mu_);
  // Counted before the checks, so refused reads count too.
  reads_++;
  if (secret_ || files_ || clip_.empty()) return {Clip{}, false};
  size_t size = clip_.PNG.empty() ? clip_.Text.size() : clip_.PNG.size();
  if (size > kClipMax) return {Clip{}, false};
  return {clip_, true};
}

int64_t FakeClipboard::Stamp() {
  std::lock_guard<std::mutex> l(mu_);
  return stamp_;
}

base::Error FakeClipboard::Write(const Clip& clip) {
  std::lock_guard<std::mutex> l(mu_);
  // An empty clip succeeds even while refusing, and leaves content, stamp and write count alone.
  if (clip.empty()) return {};
  if (refuse_) return ErrClipboardRefused;
  // Built aside so that a refusal keeps the old content; with both a PNG and text, only the PNG is
  // stored.
  Clip c;
  if (!clip.PNG.empty()) {
    c.PNG = clip.PNG;
  } else {
    if (!ValidUTF8(clip.Text)) return ErrClipboardRefused;
    c.Text = clip.Text;
  }
  clip_ = std::move(c);
  secret_ = files_ = false;
  stamp_++;
  writes_++;
  return {};
}

void FakeClipboard::Copy(Clip c, bool secret, bool files) {
  std::lock_guard<std::mutex> l(mu_);
  clip_ = std::move(c);
  secret_ = secret;
  files_ = files;
  stamp_++;
}

void FakeClipboard::Refuse(bool refuse) {
  std::lock_guard<std::mutex> l(mu_);
  refuse_ = refuse;
}

Clip FakeClipboard::Content() {
  std::lock_guard<std::mutex> l(mu_);
  return clip_;
}

int FakeClipboard::Reads() {
  std::lock_guard<std::mutex> l(mu_);
  return reads_;
}

int FakeClipboard::Writes() {
  std::lock_guard<std::mutex> l(mu_);
  return writes_;
}

}  // namespace platform
