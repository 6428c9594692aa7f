/*
 * Picks the folder for captures, writes a picture there as a PNG, and answers a request for a
 * system tool with a dialog.
 */
#include "client/internal/ui/capture_standin.h"

#include <QBuffer>
#include <QDateTime>

#include "base/fs.h"
#include "client/internal/config/config.h"
#include "client/internal/ui/prefs.h"
#include "client/internal/ui/state.h"

namespace ui {

std::string captureDirectory(appState& s) {
  std::string folder = s.app->Prefs().String(key::captureFolder);
  // Only an absolute path is taken: "/tmp/shots" is used as it stands, while "shots" or an empty
  // preference falls back to Captures.
  if (!folder.empty() && folder.front() == '/') return folder;
  return config::JoinPath(config::Dir(), "Captures");
}

base::Error saveDesktopStill(const std::string& folder, const QImage& picture) {
  if (base::Error err = base::fs::MkdirAll(folder, 0700)) return err;
  // The time goes down to the second, so two pictures taken at 14:05:09 share the 140509 stem and
  // differ only in what replaces the star.
  std::string name =
      "ORVU-" + QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss").toStdString() + "-*.png";
  auto [file, err] = base::fs::TempFile::Create(folder, name, 0600);
  if (err) return err;
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (picture.isNull() || !picture.save(&buffer, "PNG"))
    return base::NewError("png: the picture could not be encoded");
  (void)file.Write(std::string_view(png.constData(), static_cast<size_t>(png.size())));
  if (base::Error cerr = file.Close()) return cerr;
  // Reached only once Close has succeeded; the error returns above leave the file unreleased.
  file.Release();
  return {};
}

void openSystemTool(appState& s, const std::string&) {
  if (!s.window) return;
  kit::ShowInformation(s.window, "ORVU ZEDUVOR",
                       s.tr("Could not open the system tool. Open it from your operating system.",
                            "Sistem aracı açılamadı. İşletim sisteminizden açın."),
                       s.tr("OK", "Tamam"));
}

}  // namespace ui
