// Texts of the background service's pages that name the product's web site or support address.
#include <string>

#include "client/internal/config/product.h"
#include "client/internal/i18n/i18n.h"

namespace i18n {

std::string UI::DiagnosticCopied() const {
  return Fill(T.S("Diagnostic report copied — paste into email to %s"), {config::SupportEmail});
}

std::string_view UI::UninstallMessage() const {
  return T.S(
      "Remove ORVU ZEDUVOR, its background agent and all its local data from this computer? You "
      "may be asked for your administrator password.");
}

}  // namespace i18n
