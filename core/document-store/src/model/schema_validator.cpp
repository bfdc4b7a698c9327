/*
 * Turns the declared fields of a type into a JSON Schema, compiles it and checks documents against
 * it. Building is recursive: object_schema and type_schema_to_json_schema call one another for
 * nested arrays and objects, and the first error ends the whole build. The outcome, a validator or
 * a failure text, is kept by type name in SchemaValidators under its mutex. A type must be
 * compiled before run_schema_validator can find anything wrong with its documents, since a type
 * without a validator counts as valid. Raw errors are then rewritten into a field, a short code
 * and the message.
 */
#include "velk/document/schema_validator.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "velk/document/store.h"

namespace velk::document {

using nlohmann::json;

namespace {

// JSON has no infinity or NaN, so a bound that is not finite is written as null.
json limit(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// Builds the schema of a field map, either a whole type or a nested object. The "required" list is
// left out when no field needs it.
Result<json, std::string> object_schema(const FieldMap& props) {
  json properties = json::object();
  json required = json::array();
  for (const auto& [name, spec] : props) {
    auto sub = type_schema_to_json_schema(spec);
    if (!sub) return sub;
    properties[name] = std::move(sub).value();
    if (spec.required) required.push_back(name);  // FieldMap iterates in ascending order
  }
  json out = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) out["required"] = std::move(required);
  // Fields that were not declared pass, at the top level and in nested objects alike.
  out["additionalProperties"] = true;
  return out;
}

// Pointer "/a/b" -> "a.b"; escapes stay as written; the empty pointer is "".
std::string dotted(const std::string& pointer) {
  std::string out = pointer.starts_with('/') ? pointer.substr(1) : pointer;
  std::replace(out.begin(), out.end(), '/', '.');
  return out;
}

// The first space-separated word that is a whole number (optionally "+").
std::optional<std::uint64_t> first_number_word(const std::string& message) {
  // Words are split at single spaces and must be digits throughout: "needs +32 bytes" gives 32,
  // while "32-byte" is not a number. Two spaces in a row make an empty word, which is passed over.
  std::size_t i = 0;
  while (i < message.size()) {
    std::size_t end = message.find(' ', i);
    if (end == std::string::npos) end = message.size();
    std::string_view word(message.data() + i, end - i);
    if (word.starts_with('+')) word.remove_prefix(1);
    bool digits = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
      return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
    if (digits) {
      std::uint64_t v = 0;
      bool fits = true;
      for (char c : word) {
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tests whether v * 10 + d would overflow before computing it. For 18446744073709551616
        // the last step has v = 1844674407370955161 and d = 6, and the bound is
        // 1844674407370955160, so the word does not fit.
        if (v > (UINT64_MAX - d) / 10) {
          fits = false;
          break;
        }
        v = v * 10 + d;
      }
      // A number too large for 64 bits is skipped like any other word, and the search goes on
      // after it.
      if (fits) return v;
    }
    i = end + 1;
  }
  return std::nullopt;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// dump() would put quotes around a string, so strings are taken as they are: the code reads
// type:string, not type:"string".
std::string detail_text(const json& d) { return d.is_string() ? d.get<std::string>() : d.dump(); }

}  // namespace

// The one error raised here is an enum without values; it passes up unchanged through the arrays
// and objects around it. Optional limits become keywords only when they are set.
Result<json, std::string> type_schema_to_json_schema(const FieldSpec& spec) {
  json out = json::object();
  switch (spec.kind) {
    case FieldKind::String:
      out["type"] = "string";
      if (spec.max_length) out["maxLength"] = *spec.max_length;
      if (spec.min_length) out["minLength"] = *spec.min_length;
      if (spec.pattern) out["pattern"] = *spec.pattern;
      break;
    case FieldKind::Number:
      out["type"] = "number";
      if (spec.minimum) out["minimum"] = limit(*spec.minimum);
      if (spec.maximum) out["maximum"] = limit(*spec.maximum);
      break;
    case FieldKind::Boolean: out["type"] = "boolean"; break;
    // A date is checked as a plain number, so a date written as text is refused.
    case FieldKind::Date: out["type"] = "number"; break;
    case FieldKind::Uid:
    // No "type" is set here, so the check rests on the binaryLength keyword alone. That keyword is
    // not part of standard JSON Schema; its errors are handled under Custom in
    // to_schema_validation_error.
    case FieldKind::Hash: out["binaryLength"] = 32; break;
    case FieldKind::Array:
      out["type"] = "array";
      if (spec.items) {
        // Items are described either by one field spec or by a map of properties, which is treated
        // as an object. Without an items spec the elements are not checked.
        auto items = spec.items->kind() == ItemsSpec::Kind::Schema
                         ? type_schema_to_json_schema(spec.items->spec())
                         : object_schema(spec.items->props());
        if (!items) return items;
        out["items"] = std::move(items).value();
      }
      break;
    case FieldKind::Object:
      out["type"] = "object";
      if (spec.properties) {
        auto obj = object_schema(**spec.properties);
        if (!obj) return obj;
        // Replaces the object started above as a whole, since object_schema sets "type" itself.
        // Without declared properties any object passes.
        out = std::move(obj).value();
      }
      break;
    case FieldKind::Enum:
      if (!spec.values) return err(std::string("enum field declared without `values` — invalid schema"));
      out["type"] = "string";
      out["enum"] = *spec.values;
      break;
  }
  return out;
}

Result<json, std::string> type_schema_document(const TypeSchema& schema) {
  return object_schema(schema.fields);
}

// Builds and compiles without holding the lock, then stores the outcome under it. A failure leaves
// an earlier validator and schema of the same name in place and records the reason beside them, so
// compile_failure has to be asked before the validator is used. A success erases the recorded
// failure.
Result<std::monostate, std::string> DocumentStore::compile_type_schema(SchemaValidators& validators,
                                                                        TypeSchema schema) {
  auto fail = [&](const std::string& reason) -> Result<std::monostate, std::string> {
    std::string text = fmt::format("failed to compile schema for '{}': {}", schema.name, reason);
    // Takes the mutex itself, so this lambda may run only before the lock further down is taken.
    std::lock_guard lock(validators.mutex_);
    validators.failures_[schema.name] = text;
    return err(std::move(text));
  };
  auto document = type_schema_document(schema);
  if (!document) return fail(document.error());
  auto compiled = JsonSchema::compile(*document);
  if (!compiled) return fail(compiled.error());

  std::lock_guard lock(validators.mutex_);
  validators.failures_.erase(schema.name);
  validators.validators_[schema.name] = std::move(compiled).value();
  // The key is copied out first, because the schema that holds it is moved away in the next call.
  std::string name = schema.name;
  validators.schemas_.insert_or_assign(std::move(name), std::move(schema));
  return std::monostate{};
}

bool SchemaValidators::has_validator(const std::string& type) const {
  std::lock_guard lock(mutex_);
  return validators_.count(type) != 0;
}

// Returns a copy of the text, so the caller may keep it after the lock is released and the type is
// compiled again.
std::optional<std::string> SchemaValidators::compile_failure(const std::string& type) const {
  std::lock_guard lock(mutex_);
  auto it = failures_.find(type);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

// The second value is true when the instance is valid, which includes a type without a validator.
// The lock is held during the whole validation, so a compile cannot replace the validator in use,
// and runs on the same SchemaValidators wait for each other.
std::pair<std::vector<SchemaValidationError>, bool> run_schema_validator(
    const SchemaValidators& validators, const std::string& type, const json& instance) {
  std::lock_guard lock(validators.mutex_);
  auto it = validators.validators_.find(type);
  if (it == validators.validators_.end()) return {{}, true};
  auto errors = it->second->validate(instance);
  if (errors.empty()) return {{}, true};
  std::vector<SchemaValidationError> out;
  out.reserve(errors.size());
  for (const auto& e : errors) out.push_back(to_schema_validation_error(e));
  return {std::move(out), false};
}

SchemaValidationError to_schema_validation_error(const JsonSchemaError& e) {
  using K = JsonSchemaError::Kind;
  std::string location = dotted(e.instance_location);
  // An empty location means the document itself, which is reported as "root".
  std::string field = location.empty() ? "root" : location;
  std::string code;
  switch (e.kind) {
    case K::Custom: {
      std::string keyword = detail_text(e.detail);
      if (keyword == "binaryLength") {
        // The length is recovered from the message text: if its first whole number is 32, the code
        // is binaryLength:32. Without a number the bare keyword remains.
        auto n = first_number_word(e.message);
        code = n ? fmt::format("binaryLength:{}", *n) : "binaryLength";
      } else {
        code = keyword;
      }
      break;
    }
    case K::Enum: {
      std::vector<std::string> texts;
      for (const auto& v : e.detail) {
        // Values that are not strings are left out of the code; "a" and "b" give enum:a,b.
        if (v.is_string()) texts.push_back(v.get<std::string>());
      }
      code = fmt::format("enum:{}", fmt::join(texts, ","));
      break;
    }
    case K::Maximum: code = fmt::format("max:{}", detail_text(e.detail)); break;
    case K::Minimum: code = fmt::format("min:{}", detail_text(e.detail)); break;
    case K::MaxLength: code = fmt::format("maxLength:{}", detail_text(e.detail)); break;
    case K::MinLength: code = fmt::format("minLength:{}", detail_text(e.detail)); break;
    case K::Pattern: code = "pattern"; break;
    case K::Required: {
      std::string name = detail_text(e.detail);
      code = "required";
      // The error is located at the object that lacks the field, so the missing name is added to
      // the path: "/address" lacking "zip" gives address.zip, and at the top level just zip.
      field = location.empty() ? name : fmt::format("{}.{}", location, name);
      break;
    }
    case K::Type: code = fmt::format("type:{}", lower(detail_text(e.detail))); break;
    case K::AdditionalProperties:
      code = lower(fmt::format("additionalProperties:{}", detail_text(e.detail)));
      break;
  }
  return {std::move(field), std::move(code), e.message};
}

}  // namespace velk::document
