// Interface texts of host-side access and notes, display picker, sound button, ports window, chat window.
// Same shape as catalogue_data.cpp: the 18 language codes in the order of Languages(), each
// mapping the same English keys, in the same order, to that language's text ("{}" while empty).
#include <string_view>

namespace i18n::internal {

extern const std::string_view kCatalogue_extras;
const std::string_view kCatalogue_extras = R"catalogue({})catalogue";

}  // namespace i18n::internal
