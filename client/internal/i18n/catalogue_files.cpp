// Interface texts of the file manager and terminal windows.
// Same shape as catalogue_data.cpp: the 18 language codes in the order of Languages(), each
// mapping the same English keys, in the same order, to that language's text ("{}" while empty).
#include <string_view>

namespace i18n::internal {

extern const std::string_view kCatalogue_files;
const std::string_view kCatalogue_files = R"catalogue({})catalogue";

}  // namespace i18n::internal
