#include "agent/terminal/pen_filter.h"

#include <cstring>
#include <vector>

namespace terminal {

namespace {

constexpr char ESC = 0x1b, BEL = 0x07, CAN = 0x18, SUB = 0x1a;
// A longer parameter list is passed on untouched (the emulator ignores it anyway).
constexpr size_t maxParams = 256;

bool isFinal(unsigned char b) { return b >= 0x40 && b <= 0x7e; }
bool isParam(unsigned char b) { return b >= 0x20 && b <= 0x3f; }

// The value of a plain decimal parameter ("" is 0); -1 for anything else.
int number(std::string_view p) {
  if (p.size() > 5) return -1;
  int n = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

void penFilter::escape(char b, std::string& out) {
  // ESC was seen and not passed on yet.
  unsigned char u = static_cast<unsigned char>(b);
  if (b == '[') {
    params_.clear();
    state_ = state::csi;
    return;
  }
  if (b == ESC) {
    out += ESC;  // the first one came to nothing
    return;
  }
  if (u < 0x20 && b != CAN && b != SUB) {
    out += b;  // a control inside an escape sequence is carried out at once
    return;
  }
  out += ESC;
  out += b;
  if (b == ']' || b == 'P' || b == 'X' || b == '^' || b == '_') {
    state_ = state::string;
    return;
  }
  if (b == 'c') faint_ = conceal_ = false;  // full reset
  state_ = state::ground;
}

void penFilter::finishCsi(char final, std::string& out) {
  state_ = state::ground;
  bool plain = true;  // no leader, no intermediate: an SGR sequence when final is 'm'
  for (char c : params_) {
    if (c < '0' || c > ';') plain = false;
  }
  if (final == 'p' && params_ == "!") faint_ = conceal_ = false;  // soft reset
  if (final != 'm' || !plain) {
    out += ESC;
    out += '[';
    out += params_;
    out += final;
    return;
  }

  std::vector<std::string_view>& ps = ps_;
  ps.clear();
  std::string_view all(params_);
  for (size_t start = 0;;) {
    size_t semi = all.find(';', start);
    ps.push_back(all.substr(start, semi == std::string_view::npos ? semi : semi - start));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  bool touched = false;
  std::vector<std::string_view>& keep = keep_;
  keep.clear();
  for (size_t i = 0; i < ps.size(); ++i) {
    std::string_view p = ps[i];
    int n = p.find(':') == std::string_view::npos ? number(p) : -1;
    switch (n) {
      case 0:
        faint_ = conceal_ = false;  // the emulator resets the font itself
        keep.push_back(p);
        break;
      case 2:
        faint_ = touched = true;
        break;
      case 8:
        conceal_ = touched = true;
        break;
      case 22:  // normal intensity: neither bold nor faint
        faint_ = false;
        touched = true;
        keep.push_back(p);
        break;
      case 28:
        conceal_ = false;
        touched = true;
        break;
      case 38:
      case 48:
      case 58: {
        // Extended colours carry their arguments as further parameters; none of them is an
        // attribute of its own.
        keep.push_back(p);
        size_t args = 0;
        if (i + 1 < ps.size()) {
          int kind = number(ps[i + 1]);
          args = kind == 5 ? 2 : kind == 2 ? 4 : 0;
        }
        for (size_t k = 0; k < args && i + 1 < ps.size(); ++k) keep.push_back(ps[++i]);
        break;
      }
      default:
        if (n >= 10 && n <= 19) {
          touched = true;
        } else {
          keep.push_back(p);
        }
    }
  }
  out += ESC;
  out += '[';
  if (!touched) {
    out += params_;
    out += final;
    return;
  }
  for (auto p : keep) {
    out.append(p);
    out += ';';
  }
  out += '1';
  out += char('0' + (faint_ ? fontFaint : 0) + (conceal_ ? fontConceal : 0));
  out += final;
}

void penFilter::Feed(std::string_view in, std::string& out) {
  size_t i = 0;
  while (i < in.size()) {
    if (state_ == state::ground) {
      const void* e = std::memchr(in.data() + i, ESC, in.size() - i);
      size_t at = e ? static_cast<const char*>(e) - in.data() : in.size();
      out.append(in.substr(i, at - i));
      i = at;
      if (i < in.size()) {
        state_ = state::esc;
        ++i;
      }
      continue;
    }
    char b = in[i++];
    unsigned char u = static_cast<unsigned char>(b);
    switch (state_) {
      case state::esc:
        escape(b, out);
        break;
      case state::csi:
        if (isParam(u)) {
          params_ += b;
          if (params_.size() > maxParams) {
            out += ESC;
            out += '[';
            out += params_;
            state_ = state::csiPass;
          }
        } else if (isFinal(u)) {
          finishCsi(b, out);
        } else if (b == ESC) {
          out += ESC;
          out += '[';
          out += params_;
          state_ = state::esc;
        } else if (u < 0x20 && b != CAN && b != SUB) {
          out += b;
        } else {
          out += ESC;
          out += '[';
          out += params_;
          out += b;
          state_ = state::ground;
        }
        break;
      case state::csiPass:
        if (b == ESC) {
          state_ = state::esc;
        } else {
          out += b;
          if (isFinal(u) || b == CAN || b == SUB) state_ = state::ground;
        }
        break;
      case state::string:
        if (b == ESC) {
          state_ = state::esc;  // the string's terminator, or the start of something new
        } else {
          out += b;
          if (b == BEL || b == CAN || b == SUB) state_ = state::ground;
        }
        break;
      case state::ground:
        break;
    }
  }
}

}  // namespace terminal
