// The file manager's picture for `make screens`: a fixed remote computer, a selection and a
// copy under way, over the main window.
#include <QLineEdit>

#include "client/internal/ui/app/state.h"
#include "client/internal/ui/files/files_window.h"
#include "client/internal/ui/screens/screen.h"
#include "client/internal/ui/screens/screen_cover.h"

namespace ui {

namespace {

// Takes the time in milliseconds, as the entries below show: `day` is 86400000.
attended::Entry entry(std::string name, bool dir, int64_t size, int64_t modified) {
  attended::Entry e;
  e.Name = std::move(name);
  e.Dir = dir;
  e.Size = size;
  e.Modified = modified;
  return e;
}

// A fixed remote computer for the pictures.
class pictureFiles final : public fileCopier {
 public:
  base::Result<attended::Folder> List(const base::Context&, const std::string& p) override {
    attended::Folder f;
    f.Path = p;
    // Fixed whatever path is asked for. It fits because both folders shown, Downloads and Desktop,
    // lie directly in /Users/ada.
    f.Parent = "/Users/ada";
    // A constant base time instead of the clock, so that no entry's stored time changes from run
    // to run. For example, t - 7200000 is two hours before it.
    const int64_t t = 1767000000000, day = 86400000;
    f.Entries = {entry("Projects", true, 0, t - day),
                 entry("Invoices 2026", true, 0, t - 3 * day),
                 entry("report-final.pdf", false, 2480000, t - 7200000),
                 entry("holiday photo 2.jpg", false, 4200000, t - 40 * day),
                 entry("holiday photo 10.jpg", false, 3900000, t - 39 * day),
                 entry("notes.md", false, 1234, t - 600000),
                 entry("song.flac", false, 31000000, t - 400 * day),
                 entry("setup.exe", false, 88000000, t - 20 * day),
                 entry("budget.csv", false, 18000, t - 5 * day)};
    return {f, {}};
  }
  base::Error MakeFolder(const base::Context&, const std::string&, const std::string&) override {
    return {};
  }
  base::Result<std::vector<attended::Place>> Places(const base::Context&) override {
    return {{{"desktop", "/Users/ada/Desktop"}}, {}};
  }
  base::Error Remove(const base::Context&, const std::string&) override { return {}; }
  base::Error Rename(const base::Context&, const std::string&, const std::string&) override {
    return {};
  }
  base::Result<attended::CopyProgress> Download(const base::Context& ctx,
                                                const std::vector<std::string>&, const std::string&,
                                                const attended::CopyOptions& o) override {
    // Reports one step, then blocks until the context ends and returns the context's error. The
    // copy therefore never completes by itself and stays under way for as long as the picture
    // needs it.
    attended::CopyProgress p;
    p.AllFiles = 3;
    p.Files = 1;
    p.AllBytes = 9000000;
    p.Bytes = 3100000;
    if (o.Progress) o.Progress(p);
    ctx.Wait();
    return {p, ctx.Err()};
  }
  base::Result<attended::CopyProgress> Upload(const base::Context&, const std::vector<std::string>&,
                                              const std::string&,
                                              const attended::CopyOptions&) override {
    attended::CopyProgress p;
    // Unlike Download, this ends at once, with done and total equal.
    p.AllFiles = p.Files = 1;
    p.AllBytes = p.Bytes = 2480000;
    return {p, {}};
  }
};

// Shows a folder at once (pictures are taken before listings would arrive).
void showNow(fileSide& side, const std::string& path) {
  // The side's storage must be set before this call. The value is taken without looking at the
  // error, since pictureFiles::List reports none.
  side.folder = side.storage->List(base::Background(), path).value;
  side.path->setText(kit::Q(path));
  // Comes last because it lays out the folder stored just above.
  side.arrange();
}

screen filesScreen{"files-window",
                   [](appState& s) {
                     // Static, so the context outlives this function, which returns while the
                     // window is still to be drawn. Its cancel half is not called here, which
                     // keeps Download waiting.
                     static auto session = base::WithCancel(base::Background());
                     auto* w = new filesWindow(s, session.first, std::make_shared<pictureFiles>(),
                                               "Ada's MacBook");
                     w->ownStorage = std::make_unique<pictureFiles>();
                     // A plain pointer: the window's ownStorage holds the object. It has to be in
                     // place before showNow lists through it.
                     w->nearSide->storage = w->ownStorage.get();
                     // Makes the window an ordinary child of the main window, so that it is drawn
                     // inside it. The parent must be set before coverWindow, which gives the
                     // geometry in the parent's coordinates.
                     w->setWindowFlags(Qt::Widget);
                     w->setParent(s.window);
                     coverWindow(s.window, w);
                     showNow(*w->nearSide, "/Users/ada/Downloads");
                     showNow(*w->farSide, "/Users/ada/Desktop");
                     w->farSide->choose(2, Qt::NoModifier);
                     // Chosen with Ctrl, as a click that adds to a selection, so that row 2 stays
                     // chosen too.
                     w->farSide->choose(4, Qt::ControlModifier);
                     // Needs the selection made above, and must come before copies.back(), which
                     // needs a copy in the list.
                     w->transfer(w->farSide.get());
                     // The same numbers as Download reports: 1 of 3 files and 3.1 of 9 million
                     // bytes, about 34 percent. Setting them by hand spares the picture from
                     // waiting for that report; keep both sets equal.
                     attended::CopyProgress p;
                     p.AllFiles = 3;
                     p.Files = 1;
                     p.AllBytes = 9000000;
                     p.Bytes = 3100000;
                     w->copies.back()->show(p, base::SteadyClock::now());
                   },
                   680};

}  // namespace
}  // namespace ui
