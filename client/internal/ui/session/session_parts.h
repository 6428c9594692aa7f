// The parts of the session windows that the screen view is built from: the device label and
// the viewport in which the remote picture is shown.
#pragma once

#include <QLabel>
#include <QWidget>
#include <string>

#include "client/internal/ui/kit/kit.h"

namespace ui {

struct appState;

// A 12-character device ID in four groups of three separated by blanks; other texts give "".
std::string groupedID(const std::string& id);

// The name of a device as the interface shows it: the user's own name for it, else the
// account's name for it, else the grouped ID.
std::string deviceLabel(appState& s, const std::string& id);

// The viewport of the remote picture: a rounded black panel stacking the background, the
// place of the picture (the live surface goes into it) and the message.
struct remoteViewport {
  QWidget* viewport = nullptr;
  QWidget* picture = nullptr;  // a stack: the live surface is added to it
  QLabel* message = nullptr;
};
remoteViewport newRemoteScreenViewport(appState& s, const std::string& message);

// The message row over the viewport: 58 high (at most the height), centred vertically, 14 in
// from each side (at most half the width).
class remoteMessageLayout final : public kit::Layout {
 protected:
  QSize minimum(const std::vector<Item>& items) const override;
  void place(QSize size, const std::vector<Item>& items, std::vector<QRect>& out) const override;
};

}  // namespace ui
