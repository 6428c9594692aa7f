// Interface texts of the remote tab: workspace, desk records, news cards, own ID card, wake-on-LAN.
// Same shape as catalogue_data.cpp: the 18 language codes in the order of Languages(), each
// mapping the same English keys, in the same order, to that language's text ("{}" while empty).
#include <string_view>

namespace i18n::internal {

extern const std::string_view kCatalogue_remote;
const std::string_view kCatalogue_remote = R"catalogue({})catalogue";

}  // namespace i18n::internal
