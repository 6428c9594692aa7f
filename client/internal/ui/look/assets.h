// The program's embedded pictures, fonts and texts.
#pragma once

#include <QByteArray>
#include <QImage>
#include <string>

namespace ui {

// A toolkit resource: a name and its bytes.
struct staticResource {
  std::string name;
  QByteArray data;
  const std::string& Name() const { return name; }
  const QByteArray& Content() const { return data; }
};

// The named embedded file ("app-icon.png", "menu-bar.svg", "tray-icon.png",
// "original-orvu-logo.png", "zeduvor-wordmark.svg", "terminal.svg", "Play-Regular.ttf",
// "Play-Bold.ttf", "Play-LICENSE.txt"); empty data for an unknown name.
staticResource resource(const std::string& name);

// The brand logo (600 × 159) and its light-on-dark copy, made once on first use.
const QImage& brandLogo();
const QImage& logoOnDark();
// The recolouring of logoOnDark, for one picture: every pixel with alpha whose green and blue
// exceed its red by less than 28 becomes (231, 246, 253), alpha kept.
QImage lightenGrey(const QImage& src);

}  // namespace ui
