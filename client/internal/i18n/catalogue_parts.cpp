// The list of catalogue parts. Each part is one JSON object shaped like catalogue_data.cpp; a
// text's key lives in exactly one part (catalogue_test.cpp checks this). A new part is a new
// file with its own variable, listed here and in CMakeLists.txt. Each part's view is constinit:
// the lookup decodes the parts before main, so a part must be ready before any code runs. A
// text too long for the compiler's constant evaluation fails to compile then; give it the
// array form of catalogue_pages.cpp.
#include <span>
#include <string_view>

namespace i18n::internal {

extern const std::string_view kCatalogueJSON;
extern const std::string_view kCatalogue_runner;
extern const std::string_view kCatalogue_files;
extern const std::string_view kCatalogue_remote;
extern const std::string_view kCatalogue_reception;
extern const std::string_view kCatalogue_extras;
extern const std::string_view kCatalogue_agent;
extern const std::string_view kCatalogue_pages;
extern const std::string_view kCatalogue_words;

std::span<const std::string_view> CatalogueParts() {
  static const std::string_view parts[] = {
      kCatalogueJSON,       kCatalogue_runner, kCatalogue_files, kCatalogue_remote,
      kCatalogue_reception, kCatalogue_extras, kCatalogue_agent, kCatalogue_pages,
      kCatalogue_words,
  };
  return parts;
}

}  // namespace i18n::internal
