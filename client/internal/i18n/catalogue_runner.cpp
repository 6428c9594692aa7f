// Interface texts of the connect page, the session runner, session windows, request and password pages.
// Same shape as catalogue_data.cpp: the 18 language codes in the order of Languages(), each
// mapping the same English keys, in the same order, to that language's text ("{}" while empty).
#include <string_view>

namespace i18n::internal {

extern const std::string_view kCatalogue_runner;
const std::string_view kCatalogue_runner = R"catalogue({})catalogue";

}  // namespace i18n::internal
