/*
 * Loads embedded files from the Qt resources and prepares the logo from them. A file is read anew
 * on each request, while the two logo pictures are kept after first use. The dark one is derived
 * from the plain one, with a single transparent pixel in its place if the logo cannot be decoded.
 */
#include "client/internal/ui/look/assets.h"

#include <QFile>

namespace ui {

staticResource resource(const std::string& name) {
  QFile f(QString(":/zeduvor/") + QString::fromStdString(name));
  staticResource r{name, {}};
  if (f.open(QIODevice::ReadOnly)) r.data = f.readAll();
  return r;
}

const QImage& brandLogo() {
  static const QImage logo = [] {
    QImage img;
    img.loadFromData(resource("original-orvu-logo.png").data, "PNG");
    return img;
  }();
  return logo;
}

QImage lightenGrey(const QImage& src) {
  // Colours must not be premultiplied here, or the channel gaps compared below would shrink at
  // soft edges.
  QImage img = src.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < img.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < img.width(); ++x) {
      QRgb p = row[x];
      int a = qAlpha(p);
      if (a == 0) continue;
      int r = qRed(p), g = qGreen(p), b = qBlue(p);
      // The gaps are signed: grey (90, 95, 100) is recoloured, and so is red (200, 30, 30), while
      // blue (20, 90, 200) is kept.
      if (g - r < 28 && b - r < 28) row[x] = qRgba(231, 246, 253, a);
    }
  }
  return img;
}

const QImage& logoOnDark() {
  static const QImage dark = [] {
    const QImage& logo = brandLogo();
    if (logo.isNull()) {
      QImage empty(1, 1, QImage::Format_ARGB32);
      empty.fill(Qt::transparent);
      return empty;
    }
    return lightenGrey(logo);
  }();
  return dark;
}

}  // namespace ui
