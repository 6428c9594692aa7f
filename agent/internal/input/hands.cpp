/*
 * Turns pointer and keyboard requests into events posted through out_, and remembers what is held
 * so that it can be let go again. The public methods take mu_ and then call the lower-case
 * helpers, which rely on the lock being held; pauses also run under it, so a stroke is not
 * interleaved with another call. mods_ holds modifiers pressed through Key, while lent_ holds
 * those pressed only to match the modifiers an event carries.
 */
#include <cstdlib>
#include <thread>

#include "agent/internal/input/input.h"

namespace input {
namespace {

// Timing of click counting and of synthetic key and button strokes.
constexpr auto clickWindow = std::chrono::milliseconds(600);
constexpr int clickSlop = 8;  // points
constexpr auto clickHold = std::chrono::milliseconds(12);
constexpr auto tapHold = std::chrono::milliseconds(4);

// The modifier keys a shortcut presses, in pressing order.
struct modKey {
  uint16_t usage;
  Mods bit;
};
// releaseLent walks this backward from index 3, so a change of length must be made there too.
constexpr modKey shortcutOrder[] = {
    {224, modControl}, {226, modOption}, {225, modShift}, {227, modCommand}};

// Keeps the earliest error while later cleanup steps still run.
void keep(base::Error& first, base::Error err) {
  if (!first && err) first = std::move(err);
}

}  // namespace

Hands::Hands(std::shared_ptr<platform::InputPoster> out, base::Clock& clock,
             std::function<void(base::Duration)> pause, bool real)
    : out_(std::move(out)), real_(real), clock_(clock), pause_(std::move(pause)) {
  if (!pause_) pause_ = [](base::Duration d) { std::this_thread::sleep_for(d); };
}

// Posts nothing when the place is unchanged. With buttons 0 and 2 held, the move is posted as a
// drag of button 0. The place is stored only after success, so a failed move can be tried again.
base::Error Hands::place(int x, int y, Mods mods) {
  if (placed_ && x == x_ && y == y_) return {};
  Button b = 0;
  bool dragging = false;
  for (int i = 0; i < 3; i++) {
    if (buttons_[size_t(i)]) {
      b = Button(i);
      dragging = true;
      break;
    }
  }
  if (auto err = out_->Move(x, y, b, dragging, mods)) return err;
  x_ = x;
  y_ = y;
  placed_ = true;
  return {};
}

// Makes lent_ match the modifiers the event wants beyond mods_. Letting go is always allowed,
// pressing only with pressing set: if Control is lent and the event carries Shift, Control goes
// up, and Shift goes down only when pressing.
base::Error Hands::lend(Mods eventMods, bool pressing) {
  if (!real_) return {};
  base::Error first;
  for (const auto& k : shortcutOrder) {
    bool wanted = (eventMods & k.bit) && !(mods_ & k.bit);
    bool isLent = lent_ & k.bit;
    if (wanted != isLent && (!wanted || pressing)) {
      lent_ ^= k.bit;
      keep(first, out_->Key(k.usage, wanted, Mods(lent_ | mods_)));
    }
  }
  return first;
}

// Callers pass the lent_ they started with, so only what they added goes up; modifiers that lend
// let go meanwhile are not pressed again.
base::Error Hands::releaseLent(Mods keepBits) {
  base::Error first;
  for (int i = 3; i >= 0; i--) {
    const auto& k = shortcutOrder[i];
    if ((lent_ & k.bit) && !(keepBits & k.bit)) {
      lent_ &= Mods(~k.bit);
      keep(first, out_->Key(k.usage, false, Mods(lent_ | mods_)));
    }
  }
  return first;
}

base::Error Hands::press(Button b, int x, int y, Mods mods) {
  if (b > 2) return {};
  if (auto err = place(x, y, mods)) return err;
  // A repeated press of a held button still moves the pointer, but posts no second button event.
  if (buttons_[b]) return {};
  if (auto err = lend(mods, true)) return err;
  auto now = clock_.Now();
  // Compared with the previous press, up to 8 points on each axis and 600 ms later. Quick presses
  // count 1, 2, 3 and then 1 again.
  if (b == clickButton_ && std::abs(x - clickX_) <= clickSlop &&
      std::abs(y - clickY_) <= clickSlop && (clicks_ == 1 || clicks_ == 2) &&
      now - clickAt_ <= clickWindow) {
    clicks_++;
  } else {
    clicks_ = 1;
  }
  clickButton_ = b;
  clickAt_ = now;
  clickX_ = x;
  clickY_ = y;
  if (auto err = out_->Button(b, true, x, y, clicks_, mods)) return err;
  buttons_[b] = true;
  return {};
}

base::Error Hands::lift(Button b, int x, int y, Mods mods) {
  if (b > 2 || !buttons_[b]) return {};
  if (auto err = place(x, y, mods)) return err;
  buttons_[b] = false;
  // Restart may have zeroed clicks_ while the button was down, so at least 1 is sent.
  if (auto err = out_->Button(b, false, x, y, std::max(clicks_, 1), mods)) return err;
  return lend(mods, false);
}

base::Error Hands::Move(int x, int y, Mods mods) {
  std::lock_guard<std::mutex> l(mu_);
  if (auto err = lend(mods, false)) return err;
  return place(x, y, Mods(mods | mods_));
}

base::Error Hands::Press(Button b, int x, int y, Mods mods) {
  std::lock_guard<std::mutex> l(mu_);
  return press(b, x, y, Mods(mods | mods_));
}

base::Error Hands::Lift(Button b, int x, int y, Mods mods) {
  std::lock_guard<std::mutex> l(mu_);
  return lift(b, x, y, Mods(mods | mods_));
}

base::Error Hands::Click(Button b, int x, int y, int count, Mods mods) {
  std::lock_guard<std::mutex> l(mu_);
  // A count of 0 becomes 1, and 7 becomes 3.
  count = std::clamp(count, 1, 3);
  Mods before = lent_;
  base::Error first;
  for (int i = 0; i < count && !first; i++) {
    keep(first, press(b, x, y, Mods(mods | mods_)));
    if (first) break;
    pause_(clickHold);
    keep(first, lift(b, x, y, Mods(mods | mods_)));
  }
  keep(first, releaseLent(before));
  return first;
}

base::Error Hands::Wheel(int x, int y, int dx, int dy, bool lines, Mods mods) {
  std::lock_guard<std::mutex> l(mu_);
  mods |= mods_;
  Mods before = lent_;
  base::Error first = place(x, y, mods);
  if (!first) first = lend(mods, true);
  if (!first) first = out_->Wheel(dx, dy, lines, mods);
  keep(first, releaseLent(before));
  return first;
}

base::Error Hands::Key(uint16_t usage, bool down, Mods mods) {
  std::lock_guard<std::mutex> l(mu_);
  if (Mods bit = UsageMods(usage)) {
    // The real key takes over a lent modifier, so the bit is dropped without posting a release.
    lent_ &= Mods(~bit);
    if (down)
      mods_ |= bit;
    else
      mods_ &= Mods(~bit);
  } else if (down) {
    if (auto err = lend(mods, true)) return err;
  }
  if (down)
    keys_.insert(usage);
  else
    keys_.erase(usage);
  return out_->Key(usage, down, Mods(mods_ | mods));
}

// When real_ is set, lend has already pressed the modifiers and pressed stays empty. Otherwise
// Control+Shift with nothing held posts 224 and 225 down, the key down and up, then 225 and 224
// up.
base::Error Hands::tap(uint16_t usage, Mods mods) {
  Mods before = lent_;
  base::Error first = lend(mods, true);
  Mods m = Mods(mods_ | lent_);
  std::vector<modKey> pressed;
  if (!first) {
    for (const auto& k : shortcutOrder) {
      if ((mods & k.bit) && !(m & k.bit)) {
        m |= k.bit;
        // Recorded before posting, so a modifier whose press failed is also released below.
        pressed.push_back(k);
        if (auto err = out_->Key(k.usage, true, m)) {
          first = err;
          break;
        }
      }
    }
  }
  if (!first) {
    first = out_->Key(usage, true, m);
    if (!first) {
      pause_(tapHold);
      first = out_->Key(usage, false, m);
    }
  }
  for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) {
    m &= Mods(~it->bit);
    keep(first, out_->Key(it->usage, false, m));
  }
  keep(first, releaseLent(before));
  return first;
}

base::Error Hands::Tap(uint16_t usage, Mods mods) {
  std::lock_guard<std::mutex> l(mu_);
  return tap(usage, mods);
}

base::Error Hands::Chord(char32_t c, Mods mods) {
  std::lock_guard<std::mutex> l(mu_);
  auto k = out_->Char(c);
  // A character without a key is skipped and reported as success.
  if (!k.ok) return {};
  return tap(k.usage, Mods(mods | k.mods));
}

base::Error Hands::Type(const std::string& text) {
  std::lock_guard<std::mutex> l(mu_);
  // Lent modifiers must not combine with the typed text.
  if (auto err = releaseLent(0)) return err;
  size_t from = 0;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    // "ab\r\ncd" posts "ab", one tap of 40, then "cd"; the carriage return only splits the text.
    // These bytes never occur inside a multi-byte UTF-8 character, so no character is cut.
    if (c != '\t' && c != '\n' && c != '\r') continue;
    if (i > from) {
      if (auto err = out_->Text(text.substr(from, i - from))) return err;
    }
    from = i + 1;
    if (c == '\t') {
      if (auto err = tap(43, 0)) return err;
    } else if (c == '\n') {
      if (auto err = tap(40, 0)) return err;
    }
  }
  if (from < text.size()) return out_->Text(text.substr(from));
  return {};
}

void Hands::Release() {
  std::lock_guard<std::mutex> l(mu_);
  // Buttons go up first, while mods_ still describes the held modifiers. Errors are ignored so
  // that one failure does not leave the rest down.
  for (int b = 0; b < 3; b++) {
    if (buttons_[size_t(b)]) (void)lift(Button(b), x_, y_, mods_);
  }
  for (uint16_t usage : keys_) {
    mods_ &= Mods(~UsageMods(usage));
    (void)out_->Key(usage, false, mods_);
  }
  keys_.clear();
  mods_ = 0;
  (void)releaseLent(0);
}

void Hands::Restart() {
  std::lock_guard<std::mutex> l(mu_);
  // Zero fails the test for 1 or 2 in press, so the next press counts as a first click however
  // soon it comes.
  clicks_ = 0;
}

}  // namespace input
