// Translation of a type's field specifications into JSON Schema, and the
// per-type compiled validators the store checks documents against.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "velk/base/result.h"
#include "velk/document/errors.h"
#include "velk/document/json_schema.h"
#include "velk/document/type_schema.h"

namespace velk::document {

// The JSON Schema of one field; fails only for an enum without values.
Result<nlohmann::json, std::string> type_schema_to_json_schema(const FieldSpec& spec);

// {"type": "object", "properties", ["required"], "additionalProperties": true}.
Result<nlohmann::json, std::string> type_schema_document(const TypeSchema& schema);

class DocumentStore;
class SchemaValidators;

// (errors, valid) of a document of `type` in JSON form; no validator for the
// type: ({}, true). Holds the validators' mutex for the whole run.
std::pair<std::vector<SchemaValidationError>, bool> run_schema_validator(
    const SchemaValidators& validators, const std::string& type, const nlohmann::json& instance);

// The compiled validator of each type, behind one mutex held for a whole
// validation run. Filled by DocumentStore::compile_type_schema. A type whose
// schema failed to compile is remembered with the reason, so its documents
// are refused rather than let through unchecked.
class SchemaValidators {
 public:
  bool has_validator(const std::string& type) const;
  // The compile failure text of a type, when its schema was refused.
  std::optional<std::string> compile_failure(const std::string& type) const;

 private:
  friend class DocumentStore;
  friend std::pair<std::vector<SchemaValidationError>, bool> run_schema_validator(
      const SchemaValidators&, const std::string&, const nlohmann::json&);

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const JsonSchema>> validators_;
  std::map<std::string, TypeSchema> schemas_;  // as compiled
  std::map<std::string, std::string> failures_;
};

// Maps one validator error to the store's record (field, code, message).
SchemaValidationError to_schema_validation_error(const JsonSchemaError& error);

}  // namespace velk::document
