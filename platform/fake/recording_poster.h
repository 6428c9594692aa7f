// The recording poster: the tests' input posting (library platform_fakes).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/input_poster.h"

namespace platform {

// One posted event as the recording poster keeps it.
struct PostedEvent {
  enum Kind { buttonEvent, keyEvent, moveEvent, textEvent, wheelEvent } kind = moveEvent;
  int x = 0, y = 0;    // button, move: position; wheel: dx, dy
  uint8_t button = 0;  // button, move
  bool down = false;   // button, key; move: dragging; wheel: lines
  int clicks = 0;      // button
  uint16_t usage = 0;  // key
  uint8_t mods = 0;
  std::string text;  // text

  // A short readable form, e.g. "button 0 down 10,20 x1 m0", "key 4 up m1", "text hi".
  std::string String() const;
  bool operator==(const PostedEvent&) const = default;
};

// A poster that records every event instead of posting it. Thread-safe, so a test can read
// the record while a session runs. Char knows the US letters, digits and space unless a
// layout entry is set; Fail makes every posting operation return ErrInputUnavailable.
class RecordingPoster final : public InputPoster {
 public:
  base::Error Button(uint8_t button, bool down, int x, int y, int clicks, uint8_t mods) override;
  KeyFor Char(char32_t c) override;
  base::Error Key(uint16_t usage, bool down, uint8_t mods) override;
  base::Error Move(int x, int y, uint8_t button, bool dragging, uint8_t mods) override;
  base::Error Text(const std::string& text) override;
  base::Error Wheel(int dx, int dy, bool lines, uint8_t mods) override;

  std::vector<PostedEvent> Events() const;
  std::vector<std::string> Strings() const;
  size_t Count() const;
  void Clear();
  void Fail(bool fail);
  void SetLayout(char32_t c, KeyFor k);
  // Called (outside the lock) after every recorded event; lets a test wait for events.
  void OnEvent(std::function<void()> f);

 private:
  base::Error add(PostedEvent e);
  mutable std::mutex mu_;
  std::vector<PostedEvent> events_;
  std::unordered_map<char32_t, KeyFor> layout_;
  bool fail_ = false;
  std::function<void()> onEvent_;
};

}  // namespace platform
