/*
 * Compiles a JSON schema once and then validates values against it, boiling valijson's list of
 * failures down to one short text. The constructor fills the compiled schema and Check reads it
 * for each value. Both first copy the base::Json into a plain nlohmann::json, the type the adapter
 * takes. Exceptions stop here: the constructor aborts, while Check turns them into a failure text.
 */
#include "client/internal/mcp/schema.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

namespace mcp {

// Held through a pointer so that the header needs no valijson include; the destructor is therefore
// defined below, where this type is complete.
struct schemaCheck::compiled {
  valijson::Schema schema;
};

schemaCheck::schemaCheck(const base::Json& schema) : c_(std::make_unique<compiled>()) {
  try {
    nlohmann::json doc(schema);
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
    valijson::adapters::NlohmannJsonAdapter adapter(doc);
    parser.populateSchema(adapter, c_->schema);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mcp: a tool schema does not compile: %s\n", e.what());
    std::abort();
  }
}

schemaCheck::~schemaCheck() = default;

std::string schemaCheck::Check(const base::Json& value) const {
  try {
    nlohmann::json doc(value);
    // Strong types means no conversion between types: the string "5" does not pass as a number.
    valijson::Validator validator(valijson::Validator::kStrongTypes);
    valijson::ValidationResults results;
    valijson::adapters::NlohmannJsonAdapter adapter(doc);
    if (validator.validate(c_->schema, adapter, &results)) return {};
    // The innermost failure names the member; report the first one.
    valijson::ValidationResults::Error first;
    bool have = false;
    valijson::ValidationResults::Error e;
    while (results.popError(e)) {
      // The strict comparison keeps the failure popped first among those of equal depth.
      if (!have || e.context.size() > first.context.size()) {
        first = e;
        have = true;
      }
    }
    if (!have) return "does not fit the schema";
    std::string where;
    // Starts at 1 because the first element stands for the root. A context of root, [entries], [0]
    // gives "entries.0", and a failure at the root leaves where empty.
    for (size_t i = 1; i < first.context.size(); ++i) {
      std::string part = first.context[i];
      // valijson writes members as [name] and array items as [n].
      if (part.size() >= 2 && part.front() == '[' && part.back() == ']') {
        part = part.substr(1, part.size() - 2);
        if (part.size() >= 2 && part.front() == '"' && part.back() == '"') {
          part = part.substr(1, part.size() - 2);
        }
      }
      if (!where.empty()) where += ".";
      where += part;
    }
    std::string what = first.description;
    return where.empty() ? what : where + ": " + what;
  } catch (const std::exception& e) {
    return std::string("does not fit the schema: ") + e.what();
  }
}

}  // namespace mcp
