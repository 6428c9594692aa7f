// The emulator (libvterm 0.1.4) keeps no faint (SGR 2) and no conceal (SGR 8) attribute.
// penFilter sits in front of it: it takes those two out of every SGR sequence of the remote
// output, keeps its own faint and conceal state, and hands that state on as the pen's font
// (SGR 10 + the bits below), which the emulator keeps per cell and nothing else uses. The
// remote program's own font selections (SGR 10 to 19) are dropped; a terminal draws one font.
//
// The filter follows the escape-sequence grammar just far enough to find SGR sequences:
// strings (OSC, DCS, ...) pass unchanged, and a sequence split across writes is held until it
// is complete. Everything else passes byte for byte and in order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace terminal {

class penFilter {
 public:
  static constexpr int fontFaint = 1, fontConceal = 2;

  // Appends the filtered form of in to out.
  void Feed(std::string_view in, std::string& out);

 private:
  enum class state : unsigned char { ground, esc, csi, csiPass, string };
  void finishCsi(char final, std::string& out);
  void escape(char b, std::string& out);

  state state_ = state::ground;
  std::string params_;  // the parameter and intermediate bytes of the CSI sequence read so far
  bool faint_ = false, conceal_ = false;
  // The parameters of an SGR sequence and those passed on (views of params_), kept between
  // sequences so that coloured output is filtered without allocating.
  std::vector<std::string_view> ps_, keep_;
};

}  // namespace terminal
