/*
 * Shows a fullscreen Wayland window of two coloured halves, with a box and a frame stamp over them
 * on request, and records the input it receives. Start connects, sets the window up and waits
 * until a first picture is committed. From then on one thread dispatches the events and does the
 * drawing. The public methods only change fields under mu and then set redraw or nextFrame, which
 * the thread looks at on each turn. Stop joins the thread before it destroys the Wayland objects
 * the thread works with.
 */
#include "platform/fake/synthetic_capture.h"
#include "platform/linux/wayland_test_client.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <functional>
#include <thread>

#include "platform/screen_capture.h"
#include "xdg-shell-client-protocol.h"

namespace platform {

// The Wayland objects are set up by Start and the listeners, then used by the client's thread
// alone until Stop has joined it, so they need no lock.
struct TestClient::state {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* wm = nullptr;
  wl_seat* seat = nullptr;
  wl_pointer* pointer = nullptr;
  wl_keyboard* keyboard = nullptr;
  wl_surface* surface = nullptr;
  wl_surface* cursor = nullptr;
  wl_buffer* cursorBuffer = nullptr;
  xdg_surface* xsurface = nullptr;
  xdg_toplevel* toplevel = nullptr;
  xkb_context* xkb = nullptr;
  xkb_keymap* keymap = nullptr;
  xkb_state* xstate = nullptr;

  std::thread thread;
  std::atomic<bool> stop{false}, redraw{false};
  mutable std::mutex mu;  // guards the fields below
  int w = 0, h = 0;       // configured size
  bool shown = false, keyFocus = false;
  uint32_t left = 0xff0000, right = 0x0000ff;
  struct rect {
    int x = 0, y = 0, w = 0, h = 0;
  };
  rect box;  // over the halves, when it has a size
  uint32_t boxRGB = 0;
  bool hasStamp = false;
  uint32_t stamp = 0;                           // the frame number the stamp shows
  // Empty while redraw is set means the whole window; Box and Stamp depend on that.
  std::vector<rect> changes;                    // what the next redraw changes
  std::function<void(uint32_t)> committed;      // while animating
  // Set by the compositor's frame callback, or by Animate for the first frame; the thread clears
  // it.
  std::atomic<bool> nextFrame{false};
  uint32_t mods = 0;
  std::vector<ClientInput> input;
  std::string typed;

  void add(ClientInput e) {
    std::lock_guard lock(mu);
    input.push_back(e);
  }

  // Buffers are reused once the compositor released them.
  struct shmBuffer {
    wl_buffer* buffer = nullptr;
    uint32_t* px = nullptr;
    size_t bytes = 0;
    int w = 0, h = 0;
    // Set in draw and cleared by the release event, both on the client's thread, so it needs no
    // lock.
    bool busy = false;
  };
  // Held by pointer because the release listener keeps each buffer's address, which must not move
  // when the vector grows.
  std::vector<std::unique_ptr<shmBuffer>> pool;
  wl_callback* frameCallback = nullptr;
  uint32_t frames = 0;  // animation frames drawn

  // Returns an idle buffer of the asked size, dropping idle ones of other sizes on the way, or
  // makes a new one; nullptr when the memory cannot be had. After a resize, a buffer the
  // compositor still holds stays in the pool until a later call finds it released.
  shmBuffer* freeBuffer(int bw, int bh) {
    for (auto it = pool.begin(); it != pool.end();) {
      auto& b = **it;
      if (!b.busy && b.w == bw && b.h == bh) return &b;
      if (!b.busy && (b.w != bw || b.h != bh)) {
        wl_buffer_destroy(b.buffer);
        munmap(b.px, b.bytes);
        it = pool.erase(it);
        continue;
      }
      ++it;
    }
    auto b = std::make_unique<shmBuffer>();
    b->w = bw;
    b->h = bh;
    // Four bytes a pixel without row padding: 1920 x 1080 takes 8294400 bytes.
    b->bytes = size_t(bw) * bh * 4;
    int fd = memfd_create("vz-test-client", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, off_t(b->bytes)) != 0) {
      if (fd >= 0) close(fd);
      return nullptr;
    }
    void* px = mmap(nullptr, b->bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (px == MAP_FAILED) {
      close(fd);
      return nullptr;
    }
    b->px = static_cast<uint32_t*>(px);
    wl_shm_pool* p = wl_shm_create_pool(shm, fd, int32_t(b->bytes));
    b->buffer = wl_shm_pool_create_buffer(p, 0, bw, bh, bw * 4, WL_SHM_FORMAT_XRGB8888);
    // The buffer keeps the shared memory alive on the compositor's side and px stays mapped here,
    // so neither the pool nor the descriptor is needed any more.
    wl_shm_pool_destroy(p);
    close(fd);
    static const wl_buffer_listener release = {
        [](void* d, wl_buffer*) { static_cast<shmBuffer*>(d)->busy = false; }};
    wl_buffer_add_listener(b->buffer, &release, b.get());
    pool.push_back(std::move(b));
    return pool.back().get();
  }

  // Clips the rectangle to the buffer. One wholly to the left, such as x -50 and width 20, gives
  // x0 = 0 and x1 = -30; the max in the end pointer turns that into an empty row instead of a
  // range running backwards.
  static void fill(uint32_t* px, int bw, int bh, rect r, uint32_t rgb) {
    int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
    int x1 = std::min(r.x + r.w, bw), y1 = std::min(r.y + r.h, bh);
    for (int y = y0; y < y1; y++)
      std::fill(px + size_t(y) * bw + x0, px + size_t(y) * bw + std::max(x0, x1),
                0xff000000u | rgb);
  }

  // Draws the whole picture into a free buffer and commits it, telling the compositor that
  // only the given rectangles changed (all of it when there are none).
  void draw(const std::vector<rect>& changed) {
    // Copied out under the lock so that the painting below does not hold up the public methods.
    int bw, bh;
    uint32_t l, r;
    rect bx;
    uint32_t boxColour;
    bool stamped;
    uint32_t stampFrame;
    {
      std::lock_guard lock(mu);
      bw = w;
      bh = h;
      l = left;
      r = right;
      bx = box;
      boxColour = boxRGB;
      stamped = hasStamp;
      stampFrame = stamp;
    }
    // No size has been configured yet; nothing is committed and shown stays false.
    if (bw <= 0 || bh <= 0) return;
    shmBuffer* b = freeBuffer(bw, bh);
    if (!b) return;
    // The right half takes the odd pixel: a width of 1921 gives 960 and 961.
    fill(b->px, bw, bh, {0, 0, bw / 2, bh}, l);
    fill(b->px, bw, bh, {bw / 2, 0, bw - bw / 2, bh}, r);
    if (bx.w > 0) fill(b->px, bw, bh, bx, boxColour);
    // One square block per bit along the top edge, the highest bit (31) leftmost, light for 1 and
    // dark for 0. Painted last, so the box cannot cover it.
    if (stamped) {
      uint32_t word = StampWord(stampFrame);
      for (int i = 0; i < StampBits; i++)
        fill(b->px, bw, bh, {i * StampBlock, 0, StampBlock, StampBlock},
             (word >> (31 - i)) & 1 ? 0xebebeb : 0x101010);
    }
    b->busy = true;
    wl_surface_attach(surface, b->buffer, 0, 0);
    if (changed.empty()) {
      wl_surface_damage_buffer(surface, 0, 0, bw, bh);
    } else {
      // Only the damage is limited to these. The pixels were all painted anew, since a reused
      // buffer may hold a picture several frames old.
      for (auto& c : changed) wl_surface_damage_buffer(surface, c.x, c.y, c.w, c.h);
    }
    bool animating;
    {
      std::lock_guard lock(mu);
      animating = bool(committed);
    }
    // One callback is outstanding at a time, so a redraw in between does not speed the animation
    // up. It is asked for before the commit because the request takes effect with the next commit.
    if (animating && !frameCallback) {
      frameCallback = wl_surface_frame(surface);
      static const wl_callback_listener done = {[](void* d, wl_callback* cb, uint32_t) {
        auto* s = static_cast<state*>(d);
        // A frame callback fires once; clearing the pointer lets the next draw ask again and keeps
        // Stop from destroying it twice.
        wl_callback_destroy(cb);
        s->frameCallback = nullptr;
        s->nextFrame = true;
      }};
      wl_callback_add_listener(frameCallback, &done, this);
    }
    wl_surface_commit(surface);
    std::lock_guard lock(mu);
    // Start is waiting for this.
    shown = true;
  }

  // The next frame of the animation: a new stamp, the box a step further.
  void animate() {
    std::function<void(uint32_t)> told;
    std::vector<rect> changed;
    uint32_t frame;
    {
      std::lock_guard lock(mu);
      // Animate was given an empty function since the frame was asked for: the animation ends
      // here, as no draw follows to ask for another.
      if (!committed || w <= 0) return;
      // A copy, so that it can be called below without mu and may itself use the client's methods.
      told = committed;
      frame = ++frames;
      rect old = box;
      // Eight pixels a frame, wrapping before the box leaves the window: at width 1920, frame 1 is
      // at x 8, frame 214 at 1712, and frame 215 at 1720 % 1720 = 0. The max keeps the divisor
      // above zero in windows of 200 pixels or less.
      box = {int((frame * 8) % uint32_t(std::max(w - 200, 1))), h / 3, 200, 200};
      boxRGB = 0x3080e0;
      hasStamp = true;
      stamp = frame;
      // The box's old place is included, or the compositor could go on showing the box there.
      changed = {old, box, {0, 0, StampBits * StampBlock, StampBlock}};
    }
    draw(changed);
    // Flushed first, so the commit is normally on its way when the callback hears of the frame.
    wl_display_flush(display);
    told(frame);
  }
};

namespace {

using S = TestClient::state;

// Wayland's fixed-point numbers count 1/256 of a pixel; 10.5 becomes 11.
int rnd(wl_fixed_t v) { return int(std::lround(wl_fixed_to_double(v))); }

// A buffer of w x h pixels of one colour (0xAARRGGBB, premultiplied).
wl_buffer* solidBuffer(wl_shm* shm, int w, int h, uint32_t argb) {
  size_t bytes = size_t(w) * h * 4;
  int fd = memfd_create("vz-test-cursor", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  if (ftruncate(fd, off_t(bytes)) != 0) {
    close(fd);
    return nullptr;
  }
  auto* px =
      static_cast<uint32_t*>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  // Without the mapping the new memory stays zero, which is a fully transparent cursor.
  if (px != MAP_FAILED) {
    for (size_t i = 0; i < size_t(w) * h; i++) px[i] = argb;
    munmap(px, bytes);
  }
  wl_shm_pool* pool = wl_shm_create_pool(shm, fd, int32_t(bytes));
  wl_buffer* b = wl_shm_pool_create_buffer(pool, 0, w, h, w * 4, WL_SHM_FORMAT_ARGB8888);
  wl_shm_pool_destroy(pool);
  close(fd);
  return b;
}

// Entering the window puts the pointer at a place, as a motion does. Over the window the
// cursor is the client's own: a TestCursorSide square in TestCursorColour.
void pointerEnter(void* d, wl_pointer* p, uint32_t serial, wl_surface*, wl_fixed_t x,
                  wl_fixed_t y) {
  auto* s = static_cast<S*>(d);
  // Made on the first entry and kept for the later ones.
  if (!s->cursor) {
    s->cursor = wl_compositor_create_surface(s->compositor);
    s->cursorBuffer = solidBuffer(s->shm, TestCursorSide, TestCursorSide, TestCursorColour);
    wl_surface_attach(s->cursor, s->cursorBuffer, 0, 0);
    wl_surface_damage(s->cursor, 0, 0, TestCursorSide, TestCursorSide);
    wl_surface_commit(s->cursor);
  }
  // Needed on every entry: the compositor forgets the cursor when the pointer leaves, and takes a
  // new one only with the serial of the current enter event.
  wl_pointer_set_cursor(p, serial, s->cursor, TestCursorHotX, TestCursorHotY);
  s->add({ClientInput::motion, rnd(x), rnd(y)});
}
void pointerLeave(void*, wl_pointer*, uint32_t, wl_surface*) {}
void pointerMotion(void* d, wl_pointer*, uint32_t, wl_fixed_t x, wl_fixed_t y) {
  static_cast<S*>(d)->add({ClientInput::motion, rnd(x), rnd(y)});
}
void pointerButton(void* d, wl_pointer*, uint32_t, uint32_t, uint32_t button, uint32_t st) {
  ClientInput e;
  e.kind = ClientInput::button;
  e.code = button;
  e.down = st == WL_POINTER_BUTTON_STATE_PRESSED;
  static_cast<S*>(d)->add(e);
}
void pointerAxis(void* d, wl_pointer*, uint32_t, uint32_t axis, wl_fixed_t v) {
  // The axis goes where a motion has x, and the distance where it has y. The fraction is cut
  // towards zero: 10.7 is recorded as 10 and -10.7 as -10.
  static_cast<S*>(d)->add({ClientInput::axis, int(axis), wl_fixed_to_int(v)});
}
void pointerFrame(void*, wl_pointer*) {}
void pointerSource(void*, wl_pointer*, uint32_t) {}
void pointerStop(void*, wl_pointer*, uint32_t, uint32_t) {}
void pointerDiscrete(void* d, wl_pointer*, uint32_t axis, int32_t steps) {
  static_cast<S*>(d)->add({ClientInput::axisDiscrete, int(axis), steps});
}

void keymapEvent(void* d, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
  auto* s = static_cast<S*>(d);
  if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
    void* m = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (m != MAP_FAILED) {
      auto* km = xkb_keymap_new_from_string(s->xkb, static_cast<const char*>(m),
                                            XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
      munmap(m, size);
      // The old keymap is let go only once the new one has compiled, so a bad one leaves the keys
      // working as before.
      if (km) {
        if (s->xstate) xkb_state_unref(s->xstate);
        if (s->keymap) xkb_keymap_unref(s->keymap);
        s->keymap = km;
        s->xstate = xkb_state_new(km);
      }
    }
  }
  // The descriptor belongs to the client whatever the format, so it is closed on every path.
  close(fd);
}
void keyEnter(void* d, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {
  auto* s = static_cast<S*>(d);
  std::lock_guard lock(s->mu);
  s->keyFocus = true;
}
void keyLeave(void* d, wl_keyboard*, uint32_t, wl_surface*) {
  auto* s = static_cast<S*>(d);
  std::lock_guard lock(s->mu);
  s->keyFocus = false;
}
void keyEvent(void* d, wl_keyboard*, uint32_t, uint32_t, uint32_t key, uint32_t st) {
  auto* s = static_cast<S*>(d);
  ClientInput e;
  e.kind = ClientInput::key;
  e.code = key;
  e.down = st == WL_KEYBOARD_KEY_STATE_PRESSED;
  std::string text;
  // Releases are recorded too, but only presses give text, and only once a keymap has come.
  if (e.down && s->xstate) {
    char buf[16] = {};
    // XKB key codes are the evdev ones plus 8: the A key, evdev 30, is looked up as 38.
    xkb_state_key_get_utf8(s->xstate, key + 8, buf, sizeof buf);
    text = buf;
  }
  std::lock_guard lock(s->mu);
  e.mods = s->mods;
  s->input.push_back(e);
  // Printable text only; control characters (Return, Backspace ...) are left out.
  if (!text.empty() && uint8_t(text[0]) >= 0x20 && text[0] != 0x7f) s->typed += text;
}
void keyMods(void* d, wl_keyboard*, uint32_t, uint32_t dep, uint32_t lat, uint32_t lock,
             uint32_t group) {
  auto* s = static_cast<S*>(d);
  if (s->xstate) xkb_state_update_mask(s->xstate, dep, lat, lock, 0, 0, group);
  std::lock_guard l(s->mu);
  // Only the modifiers held down are recorded with the keys. Latched and locked ones, such as Caps
  // Lock, still shape the typed text through xstate.
  s->mods = dep;
}
void keyRepeat(void*, wl_keyboard*, int32_t, int32_t) {}

void seatCaps(void* d, wl_seat* seat, uint32_t caps) {
  auto* s = static_cast<S*>(d);
  // Filled in by name, so events that newer protocol headers add stay null. The seat is bound at
  // version 5 at most, which does not send those.
  static const wl_pointer_listener pl = [] {
    wl_pointer_listener l{};
    l.enter = pointerEnter;
    l.leave = pointerLeave;
    l.motion = pointerMotion;
    l.button = pointerButton;
    l.axis = pointerAxis;
    l.frame = pointerFrame;
    l.axis_source = pointerSource;
    l.axis_stop = pointerStop;
    l.axis_discrete = pointerDiscrete;
    return l;
  }();
  static const wl_keyboard_listener kl = {keymapEvent, keyEnter, keyLeave,
                                          keyEvent,    keyMods,  keyRepeat};
  // Capabilities can be announced again; the null checks keep the first pointer and keyboard
  // instead of adding second ones that would record input twice.
  if ((caps & WL_SEAT_CAPABILITY_POINTER) && !s->pointer) {
    s->pointer = wl_seat_get_pointer(seat);
    wl_pointer_add_listener(s->pointer, &pl, s);
  }
  if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !s->keyboard) {
    s->keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(s->keyboard, &kl, s);
  }
}
void seatName(void*, wl_seat*, const char*) {}

// A client that leaves pings unanswered may be treated as hung by the compositor.
void wmPing(void*, xdg_wm_base* wm, uint32_t serial) { xdg_wm_base_pong(wm, serial); }

void global(void* d, wl_registry* r, uint32_t name, const char* iface, uint32_t version) {
  auto* s = static_cast<S*>(d);
  if (std::strcmp(iface, wl_compositor_interface.name) == 0) {
    // Binding above the advertised version is a protocol error, hence the min; damage_buffer,
    // which draw uses, came with version 4.
    s->compositor = static_cast<wl_compositor*>(
        wl_registry_bind(r, name, &wl_compositor_interface, std::min(version, 4u)));
  } else if (std::strcmp(iface, wl_shm_interface.name) == 0) {
    s->shm = static_cast<wl_shm*>(wl_registry_bind(r, name, &wl_shm_interface, 1));
  } else if (std::strcmp(iface, xdg_wm_base_interface.name) == 0) {
    s->wm = static_cast<xdg_wm_base*>(wl_registry_bind(r, name, &xdg_wm_base_interface, 1));
    static const xdg_wm_base_listener wl = {wmPing};
    xdg_wm_base_add_listener(s->wm, &wl, s);
  } else if (std::strcmp(iface, wl_seat_interface.name) == 0 && !s->seat) {
    // Only the first seat is used; the input of others is not recorded.
    s->seat =
        static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, std::min(version, 5u)));
    static const wl_seat_listener sl = {seatCaps, seatName};
    wl_seat_add_listener(s->seat, &sl, s);
  }
}
void globalRemove(void*, wl_registry*, uint32_t) {}

void surfaceConfigure(void* d, xdg_surface* xs, uint32_t serial) {
  auto* s = static_cast<S*>(d);
  // Acknowledged before the commit that answers it. The size came just before, in
  // toplevelConfigure, so the redraw already uses it.
  xdg_surface_ack_configure(xs, serial);
  s->redraw = true;
}
void toplevelConfigure(void* d, xdg_toplevel*, int32_t w, int32_t h, wl_array*) {
  auto* s = static_cast<S*>(d);
  // Zero leaves the size to the client; the last known one is kept.
  if (w <= 0 || h <= 0) return;
  std::lock_guard lock(s->mu);
  s->w = w;
  s->h = h;
}
void toplevelClose(void*, xdg_toplevel*) {}

}  // namespace

TestClient::TestClient() : s_(std::make_unique<state>()) {}
TestClient::~TestClient() { Stop(); }

// After a failure the objects made so far stay in the state until Stop or the destructor frees
// them.
bool TestClient::Start(std::string* why) {
  auto* s = s_.get();
  s->display = wl_display_connect(nullptr);
  if (!s->display) {
    *why = "no Wayland display";
    return false;
  }
  s->xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  s->registry = wl_display_get_registry(s->display);
  static const wl_registry_listener rl = {global, globalRemove};
  wl_registry_add_listener(s->registry, &rl, s);
  // The first round trip brings the globals, which are bound as they arrive; the second brings
  // what the bound objects send in reply, such as the seat's capabilities.
  wl_display_roundtrip(s->display);
  wl_display_roundtrip(s->display);
  if (!s->compositor || !s->shm || !s->wm) {
    *why = "the compositor lacks wl_compositor, wl_shm or xdg_wm_base";
    return false;
  }
  s->surface = wl_compositor_create_surface(s->compositor);
  s->xsurface = xdg_wm_base_get_xdg_surface(s->wm, s->surface);
  static const xdg_surface_listener xl = {surfaceConfigure};
  xdg_surface_add_listener(s->xsurface, &xl, s);
  s->toplevel = xdg_surface_get_toplevel(s->xsurface);
  static const xdg_toplevel_listener tl = [] {
    xdg_toplevel_listener l{};
    l.configure = toplevelConfigure;
    l.close = toplevelClose;
    return l;
  }();
  xdg_toplevel_add_listener(s->toplevel, &tl, s);
  xdg_toplevel_set_title(s->toplevel, "vz test client");
  xdg_toplevel_set_fullscreen(s->toplevel, nullptr);
  // A commit without a buffer: xdg_shell sends the first configure only after it, and no buffer
  // may be attached before that.
  wl_surface_commit(s->surface);
  wl_display_flush(s->display);

  s->thread = std::thread([s] {
    int fd = wl_display_get_fd(s->display);
    while (!s->stop) {
      while (wl_display_prepare_read(s->display) != 0) wl_display_dispatch_pending(s->display);
      wl_display_flush(s->display);
      // Waits 10 ms at most, so stop, redraw and nextFrame are noticed even when the compositor is
      // silent.
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10) > 0) {
        if (wl_display_read_events(s->display) < 0) break;
      } else {
        // Each successful prepare_read has to end in a read or a cancel.
        wl_display_cancel_read(s->display);
      }
      wl_display_dispatch_pending(s->display);
      // The flag is cleared before the changes are taken. A change added between the two is drawn
      // now, and its own request then finds the list empty and merely redraws everything.
      if (s->redraw.exchange(false)) {
        std::vector<S::rect> changes;
        {
          std::lock_guard lock(s->mu);
          changes.swap(s->changes);
        }
        s->draw(changes);
      }
      if (s->nextFrame.exchange(false)) s->animate();
      wl_display_flush(s->display);
    }
  });
  // The window counts as shown at its first commit. If that does not come within ten seconds the
  // thread goes on running until Stop.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(s->mu);
      if (s->shown) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  *why = "the window was not shown";
  return false;
}

// Works after a failed or missing Start too, since what was not made is null. No other thread may
// be using the client meanwhile, as the state is replaced at the end.
void TestClient::Stop() {
  auto* s = s_.get();
  s->stop = true;
  if (s->thread.joinable()) s->thread.join();
  if (s->pointer) wl_pointer_destroy(s->pointer);
  if (s->keyboard) wl_keyboard_destroy(s->keyboard);
  // xdg_shell wants this order: the toplevel before its xdg_surface, that before the wl_surface,
  // and all of them before xdg_wm_base.
  if (s->toplevel) xdg_toplevel_destroy(s->toplevel);
  if (s->xsurface) xdg_surface_destroy(s->xsurface);
  if (s->surface) wl_surface_destroy(s->surface);
  if (s->cursor) wl_surface_destroy(s->cursor);
  if (s->cursorBuffer) wl_buffer_destroy(s->cursorBuffer);
  if (s->frameCallback) wl_callback_destroy(s->frameCallback);
  for (auto& b : s->pool) {
    wl_buffer_destroy(b->buffer);
    munmap(b->px, b->bytes);
  }
  s->pool.clear();
  if (s->seat) wl_seat_destroy(s->seat);
  if (s->wm) xdg_wm_base_destroy(s->wm);
  if (s->shm) wl_shm_destroy(s->shm);
  if (s->compositor) wl_compositor_destroy(s->compositor);
  if (s->registry) wl_registry_destroy(s->registry);
  // Last of the Wayland objects, because destroying the others still goes through this connection.
  if (s->display) wl_display_disconnect(s->display);
  if (s->xstate) xkb_state_unref(s->xstate);
  if (s->keymap) xkb_keymap_unref(s->keymap);
  if (s->xkb) xkb_context_unref(s->xkb);
  // Fresh and empty, so the client can be started again and the destructor's Stop finds nothing
  // left to free.
  s_ = std::make_unique<state>();
}

// Zero until the compositor has configured a size.
int TestClient::Width() const {
  std::lock_guard lock(s_->mu);
  return s_->w;
}
int TestClient::Height() const {
  std::lock_guard lock(s_->mu);
  return s_->h;
}

void TestClient::Show(uint32_t left, uint32_t right) {
  {
    std::lock_guard lock(s_->mu);
    s_->left = left;
    s_->right = right;
    s_->box = {};
    s_->hasStamp = false;
    // An empty list makes the next redraw cover the whole window, which both halves need.
    s_->changes.clear();
  }
  s_->redraw = true;
}

// Moving a box from x 0 to x 50 marks both places as changed, so the old one is shown in the
// halves' colours again.
void TestClient::Box(int x, int y, int w, int h, uint32_t rgb) {
  {
    std::lock_guard lock(s_->mu);
    // Adding a rectangle to a pending whole redraw would narrow it to that rectangle, so the list
    // is left empty.
    bool full = s_->changes.empty() && s_->redraw;  // a whole redraw is already asked for
    if (!full) {
      if (s_->box.w > 0) s_->changes.push_back(s_->box);
      s_->changes.push_back({x, y, w, h});
    }
    s_->box = {x, y, w, h};
    s_->boxRGB = rgb;
  }
  s_->redraw = true;
}

void TestClient::Stamp(uint32_t frame) {
  {
    std::lock_guard lock(s_->mu);
    // The same rule as in Box: a pending whole redraw covers the stamp already.
    bool full = s_->changes.empty() && s_->redraw;
    if (!full) s_->changes.push_back({0, 0, StampBits * StampBlock, StampBlock});
    s_->hasStamp = true;
    s_->stamp = frame;
  }
  s_->redraw = true;
}

// The function is called on the client's thread; an empty one stops the animation, though a call
// already under way may still arrive. Frame numbers go on from the last one until Stop.
void TestClient::Animate(std::function<void(uint32_t frame)> committed) {
  bool start;
  {
    std::lock_guard lock(s_->mu);
    // Only a start from standstill needs the first push. When one function replaces another, the
    // frame callback already asked for carries the animation on.
    start = committed && !s_->committed;
    s_->committed = std::move(committed);
  }
  if (start) s_->nextFrame = true;
}

std::vector<ClientInput> TestClient::Input() const {
  std::lock_guard lock(s_->mu);
  return s_->input;
}
std::string TestClient::Typed() const {
  std::lock_guard lock(s_->mu);
  return s_->typed;
}
// Focus and the held modifiers stay, since they describe the present and not what was recorded.
void TestClient::Clear() {
  std::lock_guard lock(s_->mu);
  s_->input.clear();
  s_->typed.clear();
}
bool TestClient::Focused() const {
  std::lock_guard lock(s_->mu);
  return s_->keyFocus;
}

}  // namespace platform
