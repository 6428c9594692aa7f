// The remote tab's workspace: one widget in the content pane that owns the six sections (the
// home page, the news board and the four desk boards), the page of the current section with the
// sidebar and the dock around it, and the home page it keeps while another section shows. Every
// widget a section builds is a descendant of the workspace, so the actions of its buttons may
// hold the workspace by plain pointer. Everything runs on the UI thread.
#pragma once

#include <QLineEdit>
#include <QWidget>
#include <functional>
#include <string>

#include "client/internal/ui/app/state.h"
#include "client/internal/ui/kit/kit.h"

namespace ui {

// The sections of the workspace, in the order of their titles (desk.h).
enum class deskSection { workspace, news, favorites, recent, discovered, invitations };
inline constexpr int kDeskSections = 6;

class desktopWorkspace : public QWidget {
 public:
  explicit desktopWorkspace(appState& s);

  appState* const state;
  std::string id;  // this device's 12-digit ID, empty when loading it failed
  deskSection section = deskSection::workspace;
  QWidget* root = nullptr;          // the current section's page: sidebar, page and dock
  QWidget* home = nullptr;          // the home page, kept while other sections show
  kit::Layout* dashboard = nullptr;  // the home page's layout
  QLineEdit* entry = nullptr;       // the device-ID entry of the connection form
  QLineEdit* address = nullptr;     // the other computer's local address
  kit::Circle* indicator = nullptr;  // the incoming-status dot of the identity card
  kit::Scroll* scroll = nullptr;    // the current section's scroller
  std::string savedID;              // the saved local device, empty when none
  // The directory's redraw, the saved device's use and the connection form's Zeduvor (or its
  // test): set by the home page's parts, replaced by tests.
  std::function<void()> refreshDevices;
  std::function<void()> useSaved;
  std::function<void(bool testOnly)> zeduvor;

  // Shows a section: builds its page and drops the previous one (does nothing for a value out
  // of range, or when this is not the current workspace).
  void showSection(deskSection section);
  // Builds the current section's page (the caller places it).
  QWidget* buildPage();
  // Re-lays out the home page while it shows (the connect page calls it after changing its form).
  void refreshForm();
  // Shows the home page, scrolls it to its top and focuses the ID entry.
  void focusAddress();
};

}  // namespace ui
