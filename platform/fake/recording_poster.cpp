/*
 * Turns each posting call into a PostedEvent and appends it to a list that tests read as events or
 * as strings. The posting methods only fill in the fields of their kind and hand over to add, the
 * one place that checks the failure switch, stores the event and runs the callback. Char posts
 * nothing; it only looks up a key. One mutex guards the list, the layout, the switch and the
 * callback.
 */
#include "platform/fake/recording_poster.h"
#include "platform/input_poster.h"

namespace platform {

std::string PostedEvent::String() const {
  // The modifiers end every form except text, which has none.
  auto m = " m" + std::to_string(mods);
  switch (kind) {
    case buttonEvent:
      return "button " + std::to_string(button) + (down ? " down " : " up ") + std::to_string(x) +
             "," + std::to_string(y) + " x" + std::to_string(clicks) + m;
    case keyEvent:
      return "key " + std::to_string(usage) + (down ? " down" : " up") + m;
    case moveEvent:
      // Here down means dragging: button 0 at 10,20 gives "drag 0 10,20 m0", while a plain move
      // gives "move 10,20 m0" and leaves the button out.
      return std::string(down ? "drag " + std::to_string(button) + " " : "move ") +
             std::to_string(x) + "," + std::to_string(y) + m;
    case textEvent:
      return "text " + text;
    case wheelEvent:
      return std::string("wheel ") + std::to_string(x) + "," + std::to_string(y) +
             (down ? " lines" : " pixels") + m;
  }
  return "";
}

base::Error RecordingPoster::add(PostedEvent e) {
  std::function<void()> f;
  {
    std::lock_guard<std::mutex> l(mu_);
    // A refused event is neither recorded nor announced to the callback.
    if (fail_) return ErrInputUnavailable;
    events_.push_back(std::move(e));
    // Copied under the lock and run after it, so the callback may call Events() or even OnEvent()
    // without deadlocking.
    f = onEvent_;
  }
  if (f) f();
  return {};
}

base::Error RecordingPoster::Button(uint8_t button, bool down, int x, int y, int clicks,
                                    uint8_t mods) {
  PostedEvent e;
  e.kind = PostedEvent::buttonEvent;
  e.button = button;
  e.down = down;
  e.x = x;
  e.y = y;
  e.clicks = clicks;
  e.mods = mods;
  return add(std::move(e));
}

KeyFor RecordingPoster::Char(char32_t c) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Entries from SetLayout come first, so a test can override the built-in keys below as well as
    // add new ones.
    auto it = layout_.find(c);
    if (it != layout_.end()) return it->second;
  }
  // Usages follow the alphabet from 4: 'c' gives 6 with modifiers 0, and 'C' gives 6 with
  // modifiers 1.
  if (c >= 'a' && c <= 'z') return {uint16_t(4 + (c - 'a')), 0, true};
  if (c >= 'A' && c <= 'Z') return {uint16_t(4 + (c - 'A')), 1, true};
  if (c >= '1' && c <= '9') return {uint16_t(30 + (c - '1')), 0, true};
  // Zero comes after '9' (30 + 8 = 38), so it cannot share the formula for the other digits.
  if (c == '0') return {39, 0, true};
  if (c == ' ') return {44, 0, true};
  return {};
}

base::Error RecordingPoster::Key(uint16_t usage, bool down, uint8_t mods) {
  PostedEvent e;
  e.kind = PostedEvent::keyEvent;
  e.usage = usage;
  e.down = down;
  e.mods = mods;
  return add(std::move(e));
}

base::Error RecordingPoster::Move(int x, int y, uint8_t button, bool dragging, uint8_t mods) {
  PostedEvent e;
  e.kind = PostedEvent::moveEvent;
  e.x = x;
  e.y = y;
  e.button = button;
  e.down = dragging;
  e.mods = mods;
  return add(std::move(e));
}

base::Error RecordingPoster::Text(const std::string& text) {
  PostedEvent e;
  e.kind = PostedEvent::textEvent;
  e.text = text;
  return add(std::move(e));
}

base::Error RecordingPoster::Wheel(int dx, int dy, bool lines, uint8_t mods) {
  PostedEvent e;
  e.kind = PostedEvent::wheelEvent;
  e.x = dx;
  e.y = dy;
  e.down = lines;
  e.mods = mods;
  return add(std::move(e));
}

std::vector<PostedEvent> RecordingPoster::Events() const {
  std::lock_guard<std::mutex> l(mu_);
  return events_;
}

std::vector<std::string> RecordingPoster::Strings() const {
  std::vector<std::string> out;
  // Events() returns a copy, so the formatting runs without the lock and later events do not
  // disturb the loop.
  for (const auto& e : Events()) out.push_back(e.String());
  return out;
}

size_t RecordingPoster::Count() const {
  std::lock_guard<std::mutex> l(mu_);
  return events_.size();
}

void RecordingPoster::Clear() {
  std::lock_guard<std::mutex> l(mu_);
  // Only the record is emptied; the layout, the failure switch and the callback stay set.
  events_.clear();
}

void RecordingPoster::Fail(bool fail) {
  std::lock_guard<std::mutex> l(mu_);
  fail_ = fail;
}

void RecordingPoster::SetLayout(char32_t c, KeyFor k) {
  std::lock_guard<std::mutex> l(mu_);
  layout_[c] = k;
}

void RecordingPoster::OnEvent(std::function<void()> f) {
  std::lock_guard<std::mutex> l(mu_);
  onEvent_ = std::move(f);
}

}  // namespace platform
