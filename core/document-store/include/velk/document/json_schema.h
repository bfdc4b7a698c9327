// A small JSON Schema validator over nlohmann::json: the keywords the type
// schema translation emits (type, properties, required, additionalProperties,
// items, enum, minimum, maximum, minLength, maxLength, pattern) and the two
// custom keywords for byte strings in JSON form, binaryType and binaryLength.
// Every error carries its instance location, kind with details, and message.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velk/base/result.h"

namespace velk::document {

struct JsonSchemaError {
  enum class Kind {
    Type,        // detail: expected type name
    Enum,        // detail: the allowed values (schema "enum" array)
    Maximum,     // detail: the limit as written
    Minimum,
    MaxLength,
    MinLength,
    Pattern,     // detail: the pattern
    Required,    // detail: the missing property
    AdditionalProperties,  // detail: the unexpected property
    Custom,      // detail: the keyword's name
  };
  Kind kind;
  std::string instance_location;  // JSON Pointer, "" for the instance itself
  nlohmann::json detail;
  std::string message;
};

// A compiled schema; immutable and safe to share between threads.
class JsonSchema {
 public:
  // Refuses a schema whose keywords have values of the wrong shape
  // (including the custom keywords), with the reason.
  static Result<std::shared_ptr<const JsonSchema>, std::string> compile(const nlohmann::json& schema);

  // Every error, in schema order; empty when the instance is valid.
  std::vector<JsonSchemaError> validate(const nlohmann::json& instance) const;

  struct Node;
  explicit JsonSchema(std::unique_ptr<Node> root);
  ~JsonSchema();

 private:
  std::unique_ptr<Node> root_;
};

// True for {"__buf": <even-length hex text>}; `length` gets the byte count.
bool is_json_buffer(const nlohmann::json& value, std::size_t* length = nullptr);

}  // namespace velk::document
