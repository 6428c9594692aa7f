// Checks JSON values against a JSON schema (draft 7), with valijson.
#pragma once

#include <memory>
#include <string>

#include "base/json.h"

namespace mcp {

class schemaCheck {
 public:
  // Compiles the schema; a schema that cannot be compiled is a program error and aborts.
  explicit schemaCheck(const base::Json& schema);
  ~schemaCheck();
  schemaCheck(const schemaCheck&) = delete;
  schemaCheck& operator=(const schemaCheck&) = delete;

  // "" when the value fits the schema, else the first failure: "member: what" or "what".
  std::string Check(const base::Json& value) const;

 private:
  struct compiled;
  std::unique_ptr<compiled> c_;
};

}  // namespace mcp
