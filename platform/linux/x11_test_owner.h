// Test support: a plain X client that owns the CLIPBOARD selection with targets and bytes of
// the test's choosing, answers requests for them (whole, never by INCR) and writes down every
// target it was asked for. It stands for another program's copy: a password manager's secret,
// a file manager's file list, or anything a test needs.
#pragma once

#include <poll.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/x11_link.h"

namespace platform {

class TestClipboardOwner {
 public:
  ~TestClipboardOwner() {
    stop_ = true;
    if (t_.joinable()) t_.join();
  }

  // Takes the selection with target name -> bytes; false when the display cannot be reached.
  bool Own(const std::string& display, std::map<std::string, std::string> content) {
    if (!link_.Connect(display)) return false;
    auto* c = link_.conn();
    for (auto& [name, bytes] : content) data_[atom(name)] = {name, bytes};
    clipboard_ = atom("CLIPBOARD");
    targets_ = atom("TARGETS");
    atomType_ = atom("ATOM");
    win_ = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win_, link_.root(), 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_set_selection_owner(c, win_, clipboard_, XCB_CURRENT_TIME);
    xcb_flush(c);
    t_ = std::thread([this] { serve(); });
    return true;
  }

  // The target names asked for, in order.
  std::vector<std::string> Asked() {
    std::lock_guard<std::mutex> l(mu_);
    return asked_;
  }

 private:
  xcb_atom_t atom(const std::string& name) {
    auto* c = link_.conn();
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(name.size()), name.c_str()),
                                    nullptr);
    xcb_atom_t a = r ? r->atom : XCB_NONE;
    free(r);
    return a;
  }

  void serve() {
    auto* c = link_.conn();
    while (!stop_) {
      xcb_generic_event_t* e = xcb_poll_for_event(c);
      if (!e) {
        pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
        poll(&p, 1, 20);
        continue;
      }
      if ((e->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
        auto* r = reinterpret_cast<xcb_selection_request_event_t*>(e);
        xcb_atom_t prop = r->property == XCB_NONE ? r->target : r->property;
        std::string name = "?";
        bool ok = false;
        if (r->target == targets_) {
          name = "TARGETS";
          std::vector<xcb_atom_t> list = {targets_};
          for (auto& [a, d] : data_) list.push_back(a);
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, prop, atomType_, 32,
                              uint32_t(list.size()), list.data());
          ok = true;
        } else if (auto it = data_.find(r->target); it != data_.end()) {
          name = it->second.first;
          const std::string& bytes = it->second.second;
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, prop, r->target, 8,
                              uint32_t(bytes.size()), bytes.data());
          ok = true;
        }
        {
          std::lock_guard<std::mutex> l(mu_);
          asked_.push_back(name);
        }
        xcb_selection_notify_event_t n{};
        n.response_type = XCB_SELECTION_NOTIFY;
        n.time = r->time;
        n.requestor = r->requestor;
        n.selection = r->selection;
        n.target = r->target;
        n.property = ok ? prop : XCB_NONE;
        xcb_send_event(c, 0, r->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<char*>(&n));
        xcb_flush(c);
      }
      free(e);
    }
  }

  X11Link link_;
  xcb_window_t win_ = 0;
  xcb_atom_t clipboard_ = 0, targets_ = 0, atomType_ = 0;
  std::map<xcb_atom_t, std::pair<std::string, std::string>> data_;
  std::mutex mu_;
  std::vector<std::string> asked_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

}  // namespace platform
